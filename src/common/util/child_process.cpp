#include "common/util/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/util/child_start.h"
#include "common/util/logger.h"

namespace {

std::string CurrentFolder() {
    std::vector<char> buf(4096);
    if (getcwd(buf.data(), buf.size()) == nullptr) return {};
    return buf.data();
}

std::system_error BadCommandLine(const std::string& command) {
    return std::system_error(std::make_error_code(std::errc::invalid_argument),
                             "cannot split command line: " + command);
}

// Blanks separate words; a word enclosed in double quotes loses them, blanks
// inside kept; \" inside becomes ".
std::vector<std::string> SplitCommandLine(const std::string& command) {
    std::vector<std::string> words;
    auto addWord = [&](size_t begin, size_t end) {
        std::string word = command.substr(begin, end - begin);
        if (word.front() == '"' && word.back() == '"') {
            if (word.size() < 2) throw BadCommandLine(command);
            word = word.substr(1, word.size() - 2);
        }
        for (size_t at = 0; (at = word.find("\\\"", at)) != std::string::npos; ++at) word.erase(at, 1);
        words.push_back(word);
    };
    bool quoted = false;
    size_t begin = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '"') quoted = !quoted;
        if (quoted || command[i] != ' ') continue;
        if (i > begin) addWord(begin, i);
        begin = i + 1;
    }
    if (begin < command.size()) addWord(begin, command.size());
    if (words.empty()) throw BadCommandLine(command);
    return words;
}

int ExitValue(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

// Runs spec; its outputs logged and kept, its exit value as runProcess gives it.
int Reported(const ChildSpec& spec, const std::string& what, std::string& out, std::string& err) {
    ChildResult result = runChild(spec);
    if (result.startError != 0) {
        throw std::system_error(result.startError, std::system_category(),
                                result.failedStep + ": " + what);
    }
    const std::string& program = spec.argv[0];
    out = std::move(result.out);
    err = std::move(result.err);
    if (!out.empty()) LOG(7, "stdinfo = (%s)", out.c_str());
    if (!err.empty()) LOG(7, "stderr  = (%s)", err.c_str());
    if (result.dropped != 0)
        LOG(5, "Output of (%s) kept to %zu bytes a stream, %zu dropped", program.c_str(), spec.outputLimit,
            result.dropped);
    if (result.stopped) return kStopped;
    if (result.timedOut) {
        LOG(4, "(%s) ran past its time limit of %lld s and was ended", program.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(spec.timeLimit).count()));
        return kTimedOut;
    }
    return ExitValue(result.status);
}

int Run(const std::vector<std::string>& argv, const std::string& folder, const std::string* input,
        const std::string& what, const RunLimits& limits, std::string& out, std::string& err) {
    std::string workDir = folder.empty() ? CurrentFolder() : folder;
    if (workDir.empty()) return -1;
    if (argv.empty() || argv[0].empty()) throw BadCommandLine(what);
    ChildSpec spec;
    spec.argv = argv;
    spec.searchPath = DaemonSearchPath();
    spec.folder = workDir;
    spec.input = input;
    spec.outputLimit = limits.output;
    spec.timeLimit = limits.time;
    spec.endLeftovers = limits.endLeftovers;
    spec.stop = limits.stop;
    return Reported(spec, what, out, err);
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
    return line;
}

}  // namespace

std::string DaemonSearchPath() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/bin:/usr/bin";
}

int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err,
               const RunLimits& limits) {
    std::string workDir = folder.empty() ? CurrentFolder() : folder;
    if (workDir.empty()) return -1;
    return Run(SplitCommandLine(command), workDir, nullptr, command, limits, out, err);
}

int runProcess(const std::string& command, const std::string& folder, std::string& out) {
    std::string err;
    return runProcess(command, folder, out, err);
}

int runProcess(const std::string& command, const std::string& folder, const RunLimits& limits) {
    std::string out, err;
    return runProcess(command, folder, out, err, limits);
}

int runProcess(const std::string& command) { return runProcess(command, std::string()); }

int runProcess(const std::vector<std::string>& argv, const std::string& folder, std::string& out, std::string& err,
               const RunLimits& limits) {
    return Run(argv, folder, nullptr, Joined(argv), limits, out, err);
}

int runProcess(const std::vector<std::string>& argv, const std::string& folder) {
    std::string out, err;
    return runProcess(argv, folder, out, err);
}

int runProcessInput(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                    std::string& err, const RunLimits& limits) {
    return Run(argv, std::string(), &input, Joined(argv), limits, out, err);
}

int runProcess(const ChildSpec& spec, std::string& out, std::string& err) {
    if (spec.argv.empty() || spec.argv[0].empty()) throw BadCommandLine(Joined(spec.argv));
    return Reported(spec, Joined(spec.argv), out, err);
}

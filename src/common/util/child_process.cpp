#include "common/util/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include "common/util/logger.h"

namespace bp = boost::process;

namespace {

std::string CurrentFolder() {
    std::vector<char> buf(4096);
    if (getcwd(buf.data(), buf.size()) == nullptr) return {};
    return buf.data();
}

// The daemon ignores SIGCHLD, which lets the kernel reap children unseen. While
// any runner waits for a child the exit service's handler is installed instead;
// when the last runner is done the disposition found before is put back (the
// signal library itself would leave the default action behind).
class ChildSignalScope {
public:
    ChildSignalScope() {
        std::lock_guard<std::mutex> lock(s_lock);
        if (s_users++ == 0) sigaction(SIGCHLD, nullptr, &s_saved);
    }
    ~ChildSignalScope() {
        std::lock_guard<std::mutex> lock(s_lock);
        if (--s_users == 0) sigaction(SIGCHLD, &s_saved, nullptr);
    }
    ChildSignalScope(const ChildSignalScope&) = delete;
    ChildSignalScope& operator=(const ChildSignalScope&) = delete;

private:
    static std::mutex s_lock;
    static int s_users;
    static struct sigaction s_saved;
};

std::mutex ChildSignalScope::s_lock;
int ChildSignalScope::s_users = 0;
struct sigaction ChildSignalScope::s_saved;

std::system_error BadCommandLine(const std::string& command) {
    return bp::process_error(std::make_error_code(std::errc::invalid_argument),
                             "cannot split command line: " + command);
}

}  // namespace

template <typename Launch>
int RunChild(const std::string& command, const std::string& folder, std::string& out, std::string& err, Launch launch) {
    std::string workDir = folder.empty() ? CurrentFolder() : folder;
    if (workDir.empty()) return -1;

    ChildSignalScope signalScope;
    boost::asio::io_context io;
    // A SIGCHLD registration of our own from before the fork, so that a child
    // that ends before the exit service listens is still seen.
    boost::asio::signal_set sigchld(io, SIGCHLD);
    std::future<std::string> outData;
    std::future<std::string> errData;
    // The working folder is entered in the child; when that fails the child
    // reports the error and ends before the program could run elsewhere.
    auto enterFolder = bp::extend::on_exec_setup([&workDir](auto& exec) {
        if (chdir(workDir.c_str()) != 0) {
            exec.set_error(std::error_code(errno, std::system_category()), "chdir failed");
            _exit(EXIT_FAILURE);
        }
    });
    // A child that ended on a failed start is reaped here; the library would leave it.
    pid_t failedChild = -1;
    auto noteFailedChild = bp::extend::on_error(
        [&failedChild](auto& exec, const std::error_code&) { failedChild = exec.pid; });
    std::error_code startError;
    bp::child child;
    try {
        // A single string is split by the library's rules: blanks separate
        // words, a double-quoted word loses its quotes, \" becomes ".
        child = launch(bp::std_in < "/dev/null", bp::std_out > outData, bp::std_err > errData,
                       enterFolder, noteFailedChild, io, startError);
    } catch (const std::length_error&) {
        throw BadCommandLine(command);  // a lone double quote as the last word
    }
    if (startError) {
        if (failedChild > 0) waitpid(failedChild, nullptr, 0);
        throw bp::process_error(startError, "cannot start: " + command);
    }
    io.run();
    child.wait();
    out = outData.get();
    err = errData.get();
    sigchld.cancel();

    if (!out.empty()) LOG(7, "stdinfo = (%s)", out.c_str());
    if (!err.empty()) LOG(7, "stderr  = (%s)", err.c_str());
    return child.exit_code();
}

int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err) {
    if (command.find_first_not_of(' ') == std::string::npos) throw BadCommandLine(command);
    return RunChild(command, folder, out, err, [&command](auto&&... options) {
        return bp::child(command, std::forward<decltype(options)>(options)...);
    });
}

int runProcess(const std::vector<std::string>& argv, const std::string& folder, std::string& out, std::string& err) {
    if (argv.empty() || argv[0].empty()) throw BadCommandLine("");
    boost::filesystem::path program = argv[0];
    if (argv[0].find('/') == std::string::npos) program = bp::search_path(argv[0]);
    if (program.empty())
        throw bp::process_error(std::make_error_code(std::errc::no_such_file_or_directory), "cannot start: " + argv[0]);
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    return RunChild(argv[0], folder, out, err, [&program, &args](auto&&... options) {
        return bp::child(bp::exe = program, bp::args = args, std::forward<decltype(options)>(options)...);
    });
}

int runProcess(const std::string& command, const std::string& folder, std::string& out) {
    std::string err;
    return runProcess(command, folder, out, err);
}

int runProcess(const std::string& command, const std::string& folder) {
    std::string out, err;
    return runProcess(command, folder, out, err);
}

int runProcess(const std::string& command) { return runProcess(command, std::string()); }

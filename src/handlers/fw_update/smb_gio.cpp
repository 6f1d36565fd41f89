#include "handlers/fw_update/smb_gio.h"

#include <csignal>
#include <regex>
#include <stdexcept>

#include "common/util/child_process.h"
#include "common/util/desk_user.h"
#include "common/util/logger.h"
#include "common/util/user_info.h"
#include "handlers/fw_update/location_secret.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "zipper/CDirEntry.h"

unsigned SMBgio::m_commandTimeLimit = 300;

namespace {

bool IsShareUrl(const std::string& url) { return url.compare(0, 6, "smb://") == 0; }

// A listing of a file fails with an error that ends in these words.
bool EndsNotADirectory(const std::string& text) {
    static const std::regex pattern("Not a directory$");
    return std::regex_search(text, pattern);
}

}  // namespace

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

SMBgio::SMBgio() : mounted(false) {}

SMBgio::SMBgio(const std::string& source, const std::string& destination) : mounted(false), destination(destination) {
    setSrcPath(source);
}

SMBgio::~SMBgio() = default;

void SMBgio::setSrcPath(const std::string& value) {
    // A password never goes further: the fetch refuses such a location, and
    // gio reaches the share with the desk user's stored credentials alone.
    source = SplitShareLogin(value).url;
}
void SMBgio::setDstPath(const std::string& value) { destination = value; }
void SMBgio::setRoom(std::function<uint64_t()> value) { room = std::move(value); }

int SMBgio::runUserProcess(const std::vector<std::string>& gioWords, std::string& errText, std::string& outText) {
    return runUserProcess(gioWords, errText, outText, nullptr, 0);
}

int SMBgio::runUserProcess(const std::vector<std::string>& gioWords, std::string& errText, std::string& outText,
                           const std::string* input, uint64_t fileSizeLimit) {
    try {
        if (gioWords.empty()) {
            LOG(5, "no command is passed");
            return -1;
        }
        if (FWUPHandler::m_stopping) {
            LOG(5, "Stopping: gio is not started");
            return -1;
        }
        std::string user = UserInfo::GetUserName();
        if (user.empty() || user[0] == '-') {
            LOG(5, "Unable to get active username");
            return -1;
        }
        std::string line = "su - " + user + " -c \"gio";
        for (const std::string& word : gioWords) line += " " + (IsShareUrl(word) || word[0] == '/' ? ShellQuote(word) : word);
        line += "\"";

        // The user's own login: gio reaches the share with that user's mounts and credentials.
        DeskCommand command;
        command.user.name = user;
        command.login = DeskLogin::Shell;
        command.argv = {"gio"};
        command.argv.insert(command.argv.end(), gioWords.begin(), gioWords.end());
        command.input = input;
        command.fileSizeLimit = fileSizeLimit;
        command.limits = RunLimits{std::chrono::seconds(m_commandTimeLimit)};
        std::string out, err;
        int status = runProcess(DeskUserChild(command), out, err);
        LOG(8, "The command (%s) exit with status(%d)", line.c_str(), status);
        LOG(8, "err (%s)", err.c_str());
        LOG(8, "Msg (%s)", out.c_str());
        errText = err;
        outText = out;
        return status;
    } catch (...) {
        LOG(4, "runUserProcess crashed");
        return -1;
    }
}

bool SMBgio::bIsMounted() {
    if (!IsShareUrl(source)) {
        LOG(4, "invalid smb path(%s)", source.c_str());
        return false;
    }
    std::string err, out;
    if (runUserProcess({"list", source}, err, out) == 0) {
        LOG(7, "smb path(%s) is already mounted", source.c_str());
        return true;
    }
    if (!EndsNotADirectory(err) && !EndsNotADirectory(out)) return false;
    err.clear();
    out.clear();
    LOG(7, "smb path(%s) is a file", source.c_str());
    size_t slash = source.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string() : source.substr(0, slash);
    if (!parent.empty() && runUserProcess({"list", parent}, err, out) == 0) {
        LOG(7, "smb path(%s) is already mounted", source.c_str());
        return true;
    }
    return false;
}

bool SMBgio::mount() {
    LOG(8, "SMBgio::mount Entry");
    try {
        if (!IsShareUrl(source)) {
            LOG(4, "invalid smb path(%s)", source.c_str());
            LOG(8, "SMBgio::mount Exit");
            return false;
        }
        mounted = false;
        if (bIsMounted()) {
            LOG(7, "Share path already mounted");
            LOG(8, "SMBgio::mount Exit");
            return true;
        }
        LOG(7, "Trying to mount (%s)", source.c_str());
        std::string err, out;
        if (runUserProcess({"mount", "-a", source}, err, out) == 0) {
            LOG(7, "(%s) anonymous connect success", source.c_str());
            mounted = true;
            return true;
        }
        err.clear();
        // The desk user's stored credentials; with no input gio cannot ask for any.
        if (runUserProcess({"mount", source}, err, out) == 0) {
            LOG(7, "(%s) normal connect success", source.c_str());
            LOG(8, "SMBgio::mount Exit");
            mounted = true;
            return true;
        }
        LOG(7, "stderr = %s", err.c_str());
        LOG(8, "SMBgio::mount Exit");
        return false;
    } catch (...) {
        LOG(4, "SMBgio::mount crashed");
        LOG(8, "SMBgio::mount Exit");
        return false;
    }
}

bool SMBgio::copyFile() { return copyFile(source, destination); }

bool SMBgio::copyFile(const std::string& from, const std::string& to) {
    try {
        if (from.empty() || to.empty()) {
            LOG(7, "Copy (%s) -> (%s) failed", from.c_str(), to.c_str());
            return false;
        }
        std::string err, out;
        if (runUserProcess({"list", "-u", from}, err, out) == 0) {
            LOG(7, "(%s) listing success", from.c_str());
            if (from.size() < source.size()) throw std::out_of_range("listed uri outside the source");
            std::string relative = from.substr(source.size());
            std::string target = destination;
            if (zipper::HasParentComponent(relative)) throw std::invalid_argument("listed uri leaves the source");
            if (!relative.empty() && relative != ".") {
                target = destination + (relative[0] == '/' ? "" : "/") + relative;
                // Made by the user, who owns the folders it is made in: root never
                // resolves a path through them.
                std::string mkErr, mkOut;
                if (runUserProcess({"mkdir", "-p", target}, mkErr, mkOut) != 0)
                    throw std::runtime_error("cannot make " + target);
            }
            size_t at = 0;
            while (at <= out.size()) {
                size_t end = out.find('\n', at);
                if (end == std::string::npos) end = out.size();
                std::string piece = out.substr(at, end - at);
                at = end + 1;
                if (piece.empty() || piece == ".") continue;
                std::string below = from.back() == '/' ? from : from + "/";
                if (piece.compare(0, below.size(), below) != 0) {
                    LOG(4, "Listed (%s) is not below (%s)", piece.c_str(), from.c_str());
                    return false;
                }
                if (!copyFile(piece, target)) return false;
            }
            LOG(7, "Copy (%s) -> (%s) sucess", from.c_str(), to.c_str());
            return true;
        }
        uint64_t limit = 0;
        if (room) {
            limit = room();
            if (limit == 0) {
                LOG(4, "Share copy passes the free space of (%s)", destination.c_str());
                return false;
            }
        }
        int status = runUserProcess({"copy", from, to}, err, out, nullptr, limit);
        if (status == 0) {
            LOG(7, "Copy (%s) (-> %s) success", from.c_str(), to.c_str());
            return true;
        }
        // su gives 128 and the signal of a gio that the size limit ended.
        if (limit > 0 && status == 128 + SIGXFSZ) LOG(4, "Share copy passes the free space of (%s)", destination.c_str());
        LOG(7, "Copy (%s) -> (%s) failed", from.c_str(), to.c_str());
        return false;
    } catch (...) {
        LOG(4, "copyFile operation crashed");
        return false;
    }
}

bool SMBgio::unMount() {
    LOG(8, "SMBgio::unMount Entry");
    if (!IsShareUrl(source)) {
        LOG(4, "invalid smb path(%s)", source.c_str());
        return false;
    }
    std::string err, out;
    if (mounted && runUserProcess({"mount", "-u", source}, err, out) == 0) {
        mounted = false;
        LOG(7, "(%s) umount connect success", source.c_str());
        LOG(8, "SMBgio::unMount Exit");
        return true;
    }
    LOG(8, "SMBgio::unMount Exit");
    return false;
}

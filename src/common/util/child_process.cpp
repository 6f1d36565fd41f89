#include "common/util/child_process.h"

#include <unistd.h>

#include <future>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/process.hpp>

#include "common/util/logger.h"

namespace bp = boost::process;

namespace {
std::string CurrentFolder() {
    std::vector<char> buf(4096);
    if (getcwd(buf.data(), buf.size()) == nullptr) return {};
    return buf.data();
}
}  // namespace

int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err) {
    std::string workDir = folder.empty() ? CurrentFolder() : folder;
    if (workDir.empty()) return -1;

    boost::asio::io_context io;
    // A SIGCHLD handler of our own from before the fork: the daemon ignores SIGCHLD,
    // and a child that ended before the exit service listened would be reaped unseen.
    boost::asio::signal_set sigchld(io, SIGCHLD);
    std::future<std::string> outData;
    std::future<std::string> errData;
    bp::child child(bp::cmd = command, bp::std_in < "/dev/null", bp::std_out > outData,
                    bp::std_err > errData, bp::start_dir = workDir, io);
    io.run();
    child.wait();
    out = outData.get();
    err = errData.get();
    sigchld.cancel();

    if (!out.empty()) LOG(7, "stdinfo = (%s)", out.c_str());
    if (!err.empty()) LOG(7, "stderr  = (%s)", err.c_str());
    return child.exit_code();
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

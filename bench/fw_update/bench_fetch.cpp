// An HTTP fetch of 500 MB from a server on loopback with FWUPHandler::httpDownload
// against the curl command line, five alternating runs each, the fastest counting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "bench_common.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;

int main() {
    fwbench::Scratch scratch;
    const std::string www = scratch.path() + "/www";
    fs::create_directories(www);
    fwbench::Sh("head -c 524288000 /dev/urandom > " + www + "/big.zip");
    // Gives a port from 18000 to 18999, so that concurrent runs seldom collide: process 4321 takes
    // 18321.
    const int port = 18000 + getpid() % 1000;
    pid_t server = fork();
    if (server == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execl("/usr/bin/python3", "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.c_str(),
              std::to_string(port).c_str(), (char*)nullptr);
        // Reached only if execl fails. Without it the child would go on into the benchmark, and
        // its copy of scratch would delete the parent's folder.
        _exit(127);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.zip";
    // Waits until the server answers, pausing 100 ms after each failed try, so the pauses add up
    // to at most 10 s.
    for (int i = 0; i < 100 && std::system(("curl -sf -o /dev/null -r 0-0 " + url).c_str()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::string ours = scratch.path() + "/ours", theirs = scratch.path() + "/theirs";
    auto fresh = [](const std::string& folder) {
        return [folder] {
            fs::remove_all(folder);
            fs::create_directories(folder);
        };
    };
    fwbench::Compare("HTTP fetch 500 MB", 1.05, 5, fresh(theirs),
                     [&] { fwbench::Sh("curl -s -o " + theirs + "/big.zip " + url); }, fresh(ours), [&] {
                         // Throwing ends the benchmark, so a fetch that fails early is never
                         // counted as a fast one.
                         if (!FWUPHandler::httpDownload(url, ours)) throw std::runtime_error("fetch failed");
                     });
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // Each preparation empties the folder, so this checks the last round's download, by size and
    // not by content.
    if (fs::file_size(ours + "/big.zip") != fs::file_size(www + "/big.zip")) return 1;
    return 0;
}

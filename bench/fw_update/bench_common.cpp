/*
 * Runs a benchmark's two sides and prints how they compare. Compare times the reference and then
 * our side once per round through Best, keeps each side's smallest time and hands both to Report.
 * The goal is only printed beside the ratio, so a missed goal changes no result.
 */
#include "bench_common.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "common/util/logger.h"

// The benchmarks keep the daemon's log lines out of the way.
void Logger::Write(int, const char*, const char*, int, const char*, ...) {}

namespace fwbench {

Scratch::Scratch() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zorvex-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

Scratch::~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
}

void Sh(const std::string& line) {
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

double Best(int runs, const std::function<void()>& prepare, const std::function<void()>& timed) {
    // Larger than any real run, so the first one replaces it; with runs at 0 it is returned
    // unchanged.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        timed();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void Compare(const char* what, double goal, int rounds, const std::function<void()>& prepareTheirs,
             const std::function<void()>& theirs, const std::function<void()>& prepareOurs,
             const std::function<void()>& ours) {
    double theirTime = 1e30, ourTime = 1e30;
    for (int round = 0; round < rounds; ++round) {
        theirTime = std::min(theirTime, Best(1, prepareTheirs, theirs));
        ourTime = std::min(ourTime, Best(1, prepareOurs, ours));
    }
    Report(what, ourTime, theirTime, goal);
}

void Report(const char* what, double ours, double theirs, double goal) {
    // Below 1 we are faster: 2.0 s against 2.5 s prints ratio 0.800.
    std::printf("%s: ours %.3f s, reference %.3f s, ratio %.3f (goal at most %.2f)\n", what, ours, theirs,
                ours / theirs, goal);
}

}  // namespace fwbench

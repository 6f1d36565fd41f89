#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace fwbench {

// A fresh folder below /tmp, removed with the object.
class Scratch {
public:
    Scratch();
    ~Scratch();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void Sh(const std::string& line);
// Seconds of the fastest of runs calls; prepare runs before each call, untimed.
double Best(int runs, const std::function<void()>& prepare, const std::function<void()>& timed);
// Alternates the reference and our side for rounds rounds (each after its own
// untimed preparation) and reports the fastest run of each.
void Compare(const char* what, double goal, int rounds, const std::function<void()>& prepareTheirs,
             const std::function<void()>& theirs, const std::function<void()>& prepareOurs,
             const std::function<void()>& ours);
void Report(const char* what, double ours, double theirs, double goal);

}  // namespace fwbench

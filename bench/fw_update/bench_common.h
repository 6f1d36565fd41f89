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
void Report(const char* what, double ours, double theirs, double goal);

}  // namespace fwbench

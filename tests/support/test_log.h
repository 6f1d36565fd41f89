#pragma once

#include <linux/magic.h>
#include <sys/statfs.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "common/util/logger.h"
#include "temp_dir.h"

// The daemon's log at level 8 for one test, read back by its messages. Needs a
// private tmpfs on /var/log (the test programs run under unshare, see
// CMakeLists.txt); it refuses to write to the machine's real /var/log.
class TestLog {
public:
    TestLog() {
        struct statfs info;
        if (statfs("/var/log", &info) != 0 || info.f_type != TMPFS_MAGIC)
            throw std::runtime_error("run through ctest: needs a private tmpfs on /var/log");
        boost::system::error_code ec;
        boost::filesystem::remove_all(kFolder, ec);
        m_dir.write("logger.conf", "8");
        Logger::Initialize();
    }
    ~TestLog() { Logger::DeInitialize(); }

    std::string Text() const {
        std::string text;
        boost::system::error_code ec;
        if (!boost::filesystem::is_directory(kFolder, ec)) return text;
        for (const auto& entry : boost::filesystem::directory_iterator(kFolder))
            text += ReadFile(entry.path().string());
        return text;
    }

    size_t Count(const std::string& marker) const {
        std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
        return n;
    }

    // Waits until the marker has been logged count times.
    bool WaitFor(const std::string& marker, size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (Count(marker) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    const TempDir& dir() const { return m_dir; }

private:
    static constexpr const char* kFolder = "/var/log/ZorvexDisplayService";
    TempDir m_dir;
};

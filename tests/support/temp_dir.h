#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

// A fresh folder below /tmp that becomes the current folder for the life of
// the object; the previous current folder is restored and the folder removed.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/zorvex-unit-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        char buf[4096];
        if (getcwd(buf, sizeof buf) != nullptr) m_previous = buf;
        if (chdir(m_path.c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~TempDir() {
        if (!m_previous.empty() && chdir(m_previous.c_str()) != 0) {
            // nothing sensible left to do in a destructor
        }
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
    }

private:
    std::string m_path;
    std::string m_previous;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

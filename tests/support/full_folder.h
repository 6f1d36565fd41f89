#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

// A small file system of its own on a fresh folder below the current one,
// which becomes the current folder for the life of the object; Fill() takes
// the room that is left, Free() gives it back. Needs a private mount namespace
// (the program runs under unshare, see CMakeLists.txt): it refuses to mount in
// the machine's own.
class FullFolder {
public:
    explicit FullFolder(const std::string& size = "256k") {
        if (Namespace("/proc/self/ns/mnt") == Namespace("/proc/1/ns/mnt"))
            throw std::runtime_error("run through ctest: needs a private mount namespace");
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
        m_previous = buf;
        m_path = m_previous + "/small";
        std::string options = "size=" + size + ",mode=0755";
        if (mkdir(m_path.c_str(), 0755) != 0 || mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount failed: " + std::string(std::strerror(errno)));
        if (chdir(m_path.c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~FullFolder() {
        if (chdir(m_previous.c_str()) != 0) {
            // nothing sensible left to do in a destructor
        }
        umount2(m_path.c_str(), MNT_DETACH);
        rmdir(m_path.c_str());
    }
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    // Writes a file of its own until the file system has no room left.
    void Fill() const {
        int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("filler not made");
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        int error = errno;
        close(fd);
        if (error != ENOSPC) throw std::runtime_error("filler stopped early: " + std::string(std::strerror(error)));
    }
    void Free() const { unlink(Filler().c_str()); }

    const std::string& path() const { return m_path; }

private:
    static std::string Namespace(const char* link) {
        char target[128] = {};
        ssize_t n = readlink(link, target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    std::string Filler() const { return m_path + "/filler"; }

    std::string m_path;
    std::string m_previous;
};

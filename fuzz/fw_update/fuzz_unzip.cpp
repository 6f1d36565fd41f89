// Arbitrary archive bytes unpacked into a fresh folder deep inside a private
// one: nothing may appear beside the target, and nothing may be a link.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "zipper/unzipper.h"

namespace fs = boost::filesystem;

namespace {

// Made once; removed at exit (a plain buffer outlives the string destructors).
char g_root[] = "/tmp/zorvex-fuzz-unzip-XXXXXX";

std::string Root() {
    static bool made = [] {
        if (mkdtemp(g_root) == nullptr) std::abort();
        std::atexit([] {
            boost::system::error_code ec;
            fs::remove_all(g_root, ec);
        });
        return true;
    }();
    (void)made;
    return g_root;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

// Everything below root is on the path to the target, the archive or inside the target.
// The walk uses the forms without exceptions, so that no folder it holds open escapes.
void CheckContained(const std::string& root, const std::string& deep, const std::string& target) {
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string p = it->path().string();
        Check(!fs::is_symlink(it->symlink_status(ec)));
        bool onPath = deep.compare(0, p.size(), p) == 0 && (deep.size() == p.size() || deep[p.size()] == '/');
        bool inside = p.compare(0, target.size() + 1, target + "/") == 0 || p == target;
        Check(onPath || inside || p == deep + "/in.zip");
    }
}

// A run leaves no descriptor open: the count of /proc/self/fd stays that of the
// first run (a little slack for the fuzzer's own files).
void CheckDescriptors() {
    static long first = -1;
    long count = 0;
    boost::system::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    if (first < 0) first = count;
    Check(count <= first + 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string root = Root();
    const std::string deep = root + "/l1/l2/l3";
    const std::string target = deep + "/target";
    fs::create_directories(deep);
    {
        std::ofstream out(deep + "/in.zip", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        zipper::Unzipper archive(deep + "/in.zip");
        static_cast<void>(archive.extract(target));
        archive.entries();
        archive.close();
    } catch (const std::runtime_error&) {
        // a refused archive or entry
    }
    CheckContained(root, deep, target);
    boost::system::error_code ec;
    fs::remove_all(target, ec);
    CheckDescriptors();
    return 0;
}

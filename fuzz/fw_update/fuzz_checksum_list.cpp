// Arbitrary bytes as the signed checksum list ("256files") of a small package,
// through every reader of the list: no name it yields climbs above the
// package's top, and a package passes the signed-entries check only when the
// list names each of its files.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem.hpp>

#include "handlers/fw_update/fwbin_verifier.h"
#include "handlers/fw_update/package_entries.h"

namespace fs = boost::filesystem;

namespace {

// Made once; removed at exit (a plain buffer outlives the string destructors).
char g_root[] = "/tmp/zorvex-fuzz-list-XXXXXX";

// The package's files beside the list, its signature, its key ring and the recipe.
const char* const kPackageFiles[] = {"other.txt", "tool/fw.bin", "tool/data/config.txt"};

void Check(bool ok) {
    if (!ok) std::abort();
}

void Touch(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "x";
    if (!out) std::abort();
}

std::string Top() {
    static bool made = [] {
        if (mkdtemp(g_root) == nullptr) std::abort();
        std::atexit([] {
            boost::system::error_code ec;
            fs::remove_all(g_root, ec);
        });
        std::string top = g_root;
        if (::mkdir((top + "/tool").c_str(), 0755) != 0 || ::mkdir((top + "/tool/data").c_str(), 0755) != 0)
            std::abort();
        for (const char* name : kPackageFiles) Touch(top + "/" + name);
        for (const std::string& own : {SHA256_SIGFILE, KEYRING_FILE}) Touch(top + "/tool/" + own);
        Touch(top + "/recipe.xml");
        return true;
    }();
    (void)made;
    return g_root;
}

// A path below the top: relative, and no part of it empty, "." or "..".
bool BelowTop(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string top = Top(), folder = top + "/tool";
    {
        std::ofstream out(folder + "/" + SHA256_FILE, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::set<std::string> signedPaths;
    for (const std::string& name : SignedListNames(folder)) {
        Check(!name.empty() && name.find('\n') == std::string::npos);
        for (const char* toolFolder : {"tool", "", "tool/data"}) {
            std::string path = PackagePathOfListed(toolFolder, name);
            Check(path.empty() || BelowTop(path));
            if (std::string(toolFolder) == "tool" && !path.empty()) signedPaths.insert(path);
        }
    }

    std::string entry = FirstUnsignedEntry(top, "tool", "");
    if (entry.empty()) {
        for (const char* name : kPackageFiles) Check(signedPaths.count(name) == 1);
    } else if (entry != ".") {
        struct stat st;
        Check(BelowTop(entry) && ::lstat((top + "/" + entry).c_str(), &st) == 0);
    }

    (void)bHavefwBinchecksum(folder, "fw.bin");
    (void)bHaveRecipeChecksum(folder, "tool");
    (void)VerifyFilesTamper(folder);
    return 0;
}

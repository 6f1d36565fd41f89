// Unpacking a 200 MB package (20 000 small files and one 100 MB file, made by
// Info-ZIP zip) with FWUPHandler::Unzip against Info-ZIP unzip. Each side runs
// three times into a fresh folder, alternating; the fastest run counts.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <boost/filesystem.hpp>

#include "bench_common.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;

namespace {

// Text-like bytes that deflate to about a third, as firmware images and tools do.
std::string Bytes(std::mt19937& rng, size_t size) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out(size, ' ');
    for (size_t i = 0; i < size; ++i) out[i] = (rng() % 4 == 0) ? alphabet[rng() % 36] : out[i > 8 ? i - 8 : 0];
    return out;
}

}  // namespace

int main() {
    fwbench::Scratch scratch;
    const std::string src = scratch.path() + "/src", zip = scratch.path() + "/pkg.zip";
    std::mt19937 rng(7);
    for (int d = 0; d < 200; ++d) {
        std::string folder = src + "/files/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) std::ofstream(folder + "/f" + std::to_string(f) + ".bin") << Bytes(rng, 5000);
    }
    std::ofstream(src + "/firmware.img") << Bytes(rng, 100u << 20);
    fwbench::Sh("cd " + src + " && zip -qr " + zip + " .");
    std::printf("archive: %.1f MB packed\n", fs::file_size(zip) / 1048576.0);

    const std::string ours = scratch.path() + "/ours", theirs = scratch.path() + "/theirs";
    auto clear = [](const std::string& folder) {
        return [folder] {
            fs::remove_all(folder);
            fwbench::Sh("sync");
        };
    };
    fwbench::Compare("unzip 200 MB", 1.10, 3, clear(theirs), [&] { fwbench::Sh("unzip -q -o " + zip + " -d " + theirs); },
                     clear(ours), [&] {
                         if (!FWUPHandler::Unzip(zip, ours)) throw std::runtime_error("unzip failed");
                     });
    return 0;
}

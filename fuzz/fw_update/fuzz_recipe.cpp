// Arbitrary bytes as "recipe.xml": loading and every getter return without
// crashing or throwing.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/util/logger.h"
#include "handlers/fw_update/recipe_parser.h"

void Logger::Write(int, const char*, const char*, int, const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char folder[] = "/tmp/zorvex-fuzz-recipe-XXXXXX";
    // The name adds 11 characters to the folder, which fits in the 16 spare bytes.
    static char file[sizeof folder + 16];
    static const std::string path = [] {
        if (mkdtemp(folder) == nullptr) std::abort();
        std::snprintf(file, sizeof file, "%s/recipe.xml", folder);
        std::atexit([] {
            // Uses the plain array because path, whose construction finishes after this
            // registration, is destroyed before the handler runs. The file goes first, since rmdir
            // takes only an empty folder.
            std::remove(file);
            rmdir(folder);
        });
        return std::string(file);
    }();
    {
        // The enclosing block closes the stream, so the bytes are flushed before Recipe opens the
        // file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Nothing here catches, so an exception from loading or a getter ends the run as a crash.
    Recipe recipe(path);
    std::string all = recipe.GetPackageVersion() + recipe.GetModuleType() + recipe.GetSubFolder() +
                      recipe.GetExecutable() + recipe.GetFirmware() + recipe.GetArgs();
    if (all.size() > size) std::abort();  // every value is text of the file
    return 0;
}

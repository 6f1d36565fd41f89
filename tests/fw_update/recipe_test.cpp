/*
 * Feeds recipe XML to the Recipe parser and checks what its getters return and what it logs at
 * level 4. The first test runs a table of documents, each written to a fresh temporary folder, and
 * compares six values plus the exact log lines. The second reuses a single object across several
 * loads, to show that a new load replaces the old values and that later edits to the file go
 * unnoticed.
 */
#include <string>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "handlers/fw_update/recipe_parser.h"
#include "../support/temp_dir.h"

namespace {

// Filled by position, both in the table and from the getters. All fields are strings, so a swapped
// pair would still compile.
struct Expected {
    std::string version, type, folder, executable, firmware, args;
};

struct RecipeCase {
    const char* label;
    const char* xml;  // null: no file
    Expected values;
    // A missing element and an empty one both read as "", so these lines are what tells them
    // apart: the empty Folder in "blanks kept" logs nothing, the absent one in the last case logs
    // "Failed to get subfolder".
    std::vector<std::string> lines;  // level-4 lines, in order
};

TEST(RecipeTest, GettersAcrossRecipes) {
    const std::vector<RecipeCase> cases = {
        {"complete",
         "<Recipe PackageVersion=\"2.1\"><Module Type=\"scaler\"><Folder>bin</Folder><Executable>up.sh</Executable>"
         "<Firmware>fw.bin</Firmware><Arguments>-d /dev/i2c-3</Arguments></Module></Recipe>",
         {"2.1", "scaler", "bin", "up.sh", "fw.bin", "-d /dev/i2c-3"},
         {}},
        {"no file", nullptr, {},
         {"Recipe file(%) not exists", "Failed to get package version", "Failed to get Module Type",
          "Failed to get subfolder", "Failed to get executable", "Failed to get firmware", "Failed to get arguments"}},
        {"malformed", "<Recipe><Module>", {},
         {"Failed to load xml", "Failed to get package version", "Failed to get Module Type", "Failed to get subfolder",
          "Failed to get executable", "Failed to get firmware", "Failed to get arguments"}},
        {"blanks kept", "<Recipe PackageVersion=\"1\"><Module Type=\"t\"><Folder></Folder><Executable>\n  up.sh \n</Executable>"
                        "<Firmware/><Arguments/></Module></Recipe>",
         {"1", "t", "", "\n  up.sh \n", "", ""},
         {}},
        {"first module counts", "<Recipe PackageVersion=\"1\"><Module Type=\"a\"><Folder>one</Folder><Executable>x</Executable>"
                                "<Firmware>f</Firmware><Arguments>1</Arguments></Module><Module Type=\"b\"><Folder>two</Folder>"
                                "</Module></Recipe>",
         {"1", "a", "one", "x", "f", "1"},
         {}},
        {"version as element, folder missing",
         "<Recipe><PackageVersion>3</PackageVersion><Module Type=\"a\"><Executable>x</Executable>"
         "<Firmware>f</Firmware><Arguments>1</Arguments></Module></Recipe>",
         {"", "a", "", "x", "f", "1"},
         {"Failed to get package version", "Failed to get subfolder"}},
    };
    for (const RecipeCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        if (c.xml != nullptr) dir.write("recipe.xml", c.xml);
        // Must come before the constructor, which already loads the file and may log a failure of
        // its own.
        testlog::Clear();
        Recipe recipe(dir.file("recipe.xml"));
        // Braces evaluate their items left to right, which fixes the order of the getters' log
        // lines that the table expects.
        Expected got{recipe.GetPackageVersion(), recipe.GetModuleType(), recipe.GetSubFolder(),
                     recipe.GetExecutable(),     recipe.GetFirmware(),   recipe.GetArgs()};
        EXPECT_EQ(c.values.version, got.version);
        EXPECT_EQ(c.values.type, got.type);
        EXPECT_EQ(c.values.folder, got.folder);
        EXPECT_EQ(c.values.executable, got.executable);
        EXPECT_EQ(c.values.firmware, got.firmware);
        EXPECT_EQ(c.values.args, got.args);
        std::vector<std::string> lines;
        for (const LogLine& l : testlog::Lines()) {
            if (l.level != 4) continue;
            std::string m = l.message;
            std::string path = dir.file("recipe.xml");
            // The temporary path is not known to the table, so "%" stands in for its first
            // occurrence.
            size_t at = m.find(path);
            if (at != std::string::npos) m.replace(at, path.size(), "%");
            lines.push_back(m);
        }
        // Compares count and order too; an empty list demands that nothing was logged at level 4.
        EXPECT_EQ(c.lines, lines);
    }
}

TEST(RecipeTest, InitializeReloads) {
    TempDir dir;
    dir.write("a.xml", "<Recipe><Module><Executable>a</Executable></Module></Recipe>");
    dir.write("b.xml", "<Recipe><Module><Executable>b</Executable></Module></Recipe>");
    Recipe recipe;
    // A failed load returns false and leaves the object usable for the next one.
    EXPECT_FALSE(recipe.Initialize(dir.file("none.xml")));
    EXPECT_TRUE(recipe.Initialize(dir.file("a.xml")));
    EXPECT_EQ("a", recipe.GetExecutable());
    EXPECT_TRUE(recipe.Initialize(dir.file("b.xml")));
    EXPECT_EQ("b", recipe.GetExecutable());
    dir.write("b.xml", "<Recipe><Module><Executable>changed</Executable></Module></Recipe>");
    EXPECT_EQ("b", recipe.GetExecutable());  // read once, at the load
}

}  // namespace

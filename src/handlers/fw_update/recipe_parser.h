#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

// "recipe.xml" of a firmware package: the update tool's folder, file and arguments.
// Every getter reads the tree anew; a missing value is a log line and "".
class Recipe {
public:
    Recipe();
    explicit Recipe(std::string path);

    bool Initialize(std::string path);
    bool Load();

    std::string GetPackageVersion();
    std::string GetModuleType();
    std::string GetSubFolder();
    std::string GetExecutable();
    std::string GetFirmware();
    std::string GetArgs();

private:
    std::string Get(const char* path, const char* failure);

    std::string m_path;
    struct {
        std::string packageVersion, moduleType, folder, executable, firmware, arguments;
    } _RecipeDetails;
    boost::property_tree::ptree m_tree;
};

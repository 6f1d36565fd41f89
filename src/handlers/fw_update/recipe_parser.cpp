#include "handlers/fw_update/recipe_parser.h"

#include <unistd.h>

#include <boost/property_tree/xml_parser.hpp>

#include "common/util/logger.h"

Recipe::Recipe() = default;

Recipe::Recipe(std::string path) : m_path(std::move(path)) { Load(); }

bool Recipe::Initialize(std::string path) {
    m_path = std::move(path);
    m_tree.clear();
    return Load();
}

bool Recipe::Load() {
    if (::access(m_path.c_str(), F_OK) != 0) {
        LOG(4, "Recipe file(%s) not exists", m_path.c_str());
        return false;
    }
    try {
        m_tree.clear();
        boost::property_tree::read_xml(m_path, m_tree);
        return true;
    } catch (const std::exception&) {
        m_tree.clear();
        LOG(4, "Failed to load xml");
        return false;
    }
}

std::string Recipe::Get(const char* path, const char* failure) {
    try {
        return m_tree.get_child(path).data();
    } catch (const std::exception&) {
        LOG(4, "%s", failure);
        return {};
    }
}

std::string Recipe::GetPackageVersion() { return Get("Recipe.<xmlattr>.PackageVersion", "Failed to get package version"); }
std::string Recipe::GetModuleType() { return Get("Recipe.Module.<xmlattr>.Type", "Failed to get Module Type"); }
std::string Recipe::GetSubFolder() { return Get("Recipe.Module.Folder", "Failed to get subfolder"); }
std::string Recipe::GetExecutable() { return Get("Recipe.Module.Executable", "Failed to get executable"); }
std::string Recipe::GetFirmware() { return Get("Recipe.Module.Firmware", "Failed to get firmware"); }
std::string Recipe::GetArgs() { return Get("Recipe.Module.Arguments", "Failed to get arguments"); }

#include <chrono>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>

#include "common/util/child_process.h"
#include "common/util/logger.h"
#include "handlers/fw_update/recipe_parser.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

unsigned FWUPHandler::m_toolTimeLimit = 1800;
unsigned FWUPHandler::m_chmodTimeLimit = 30;

namespace {

// The command line's first word is the tool path; it holds no blank.
std::string ToolFolder(const std::string& commandLine) {
    return boost::filesystem::path(commandLine.substr(0, commandLine.find(' '))).parent_path().string();
}

}  // namespace

std::string FWUPHandler::ToolCommandLine(const std::string& toolPath, Recipe& recipe) {
    try {
        LOG(7, "Giving exectable permission to (%s)", toolPath.c_str());
        std::string out, err;
        RunLimits limits{std::chrono::seconds(m_chmodTimeLimit)};
        limits.endLeftovers = true;
        if (runProcess(std::vector<std::string>{"chmod", "+x", toolPath}, std::string(), out, err, limits) != 0)
            return {};
    } catch (const std::exception& e) {
        LOG(4, "permission crashed (%s)", e.what());
        return {};
    }
    return boost::algorithm::trim_copy(toolPath + " " + recipe.GetArgs());
}

bool FWUPHandler::UpdateFW(std::string commandLine) {
    if (commandLine.empty()) {
        LOG(4, "Invalid fw update command");
        return false;
    }
    if (m_stopping) {
        LOG(5, "Stopping: the update tool is not started");
        return false;
    }
    try {
        LOG(7, "Executed command (%s)", commandLine.c_str());
        // A flash runs to its end or its limit, a stop does not cut it; but nothing
        // the tool started, in whatever group or session, outlives it.
        RunLimits limits{std::chrono::seconds(m_toolTimeLimit)};
        limits.endLeftovers = true;
        int status = runProcess(commandLine, ToolFolder(commandLine), limits);
        LOG(7, "FW Update exit with status (%d)", status);
        return status == 0;
    } catch (const std::exception& e) {
        if (*e.what() != '\0')
            LOG(4, "FW Update crashed (%s)", e.what());
        else
            LOG(4, "FW Update crashed");
    } catch (...) {
        LOG(4, "FW Update crashed");
    }
    return false;
}

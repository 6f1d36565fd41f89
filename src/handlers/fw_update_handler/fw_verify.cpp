/*
 * Decides whether an unpacked firmware package may be used, in two passes that report failure as
 * false. VerifyPackage reads recipe.xml, derives the tool's path from it and hands that path to
 * VerifyFWSignature, which works through the signed checksum list in the tool's folder; after that
 * a configured rule decides about a recipe the list does not cover. VerifyPackageEntries takes the
 * resulting tool path and looks for package entries the list does not name, so it needs a path
 * that VerifyPackage has filled in and accepted.
 */
#include <boost/filesystem/path.hpp>

#include "application/settings.h"
#include "common/util/logger.h"
#include "handlers/fw_update/fwbin_verifier.h"
#include "handlers/fw_update/package_entries.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/recipe_parser.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

unsigned FWUPHandler::m_gpgTimeLimit = 120;
unsigned FWUPHandler::m_sha256TimeLimit = 600;  // it hashes the whole package

// plainTransport names a transport that does not authenticate the server and is null otherwise; it
// matters only when the recipe is not covered by the signature. toolPath is assigned before it is
// checked, so a caller may use it only when the result is true.
bool FWUPHandler::VerifyPackage(const std::string& workFolder, const char* plainTransport, Recipe& recipe,
                                std::string& toolPath) {
    std::string recipePath = JoinPath(workFolder, "recipe.xml");
    if (!PathExists(recipePath)) {
        LOG(4, "Unable to access the file (%s)", recipePath.c_str());
        return false;
    }
    recipe.Initialize(recipePath);
    std::string subFolder = recipe.GetSubFolder();
    std::string executable = recipe.GetExecutable();
    toolPath = JoinPath(JoinPath(workFolder, subFolder), executable);
    if (executable.empty()) {
        LOG(4, "Executable file is missing in xml file");
        return false;
    }
    // The recipe is still unverified here, so the path it names is confined to the package before
    // the signature check works in that folder.
    if (!ToolPathInPackage(workFolder, subFolder, executable)) {
        LOG(4, "Tool path leaves the package or cannot be run (%s)", toolPath.c_str());
        return false;
    }
    if (!PathExists(toolPath)) {
        LOG(4, "Unable to access the file (%s)", toolPath.c_str());
        return false;
    }
    if (!VerifyFWSignature(toolPath)) {
        LOG(4, "Unable to verify fw");
        return false;
    }
    // An unsigned recipe could point the signed tool at an unsigned file: anyone
    // on the path of a transfer that does not authenticate the server can write one.
    if (!bHaveRecipeChecksum(JoinPath(workFolder, subFolder), subFolder)) {
        Settings::RecipeSignature rule = Settings::GetFirmwareRecipeSignature();
        if (rule == Settings::RecipeSignature::kRequired) {
            LOG(4, "Recipe is not covered by the signature");
            LOG(4, "Unable to verify fw");
            return false;
        }
        // With a null plainTransport this rule lets the package through with just the log line
        // below, while kRequired above refuses it whatever the transport.
        if (rule == Settings::RecipeSignature::kRequiredOverPlainTransports && plainTransport != nullptr) {
            LOG(4,
                "Recipe is not covered by the signature and came over %s, which does not authenticate the server: "
                "refused (Firmware/RequireSignedRecipe 0 allows it)",
                plainTransport);
            LOG(4, "Unable to verify fw");
            return false;
        }
        LOG(5, "Recipe is not covered by the signature");
    }
    return true;
}

bool FWUPHandler::VerifyPackageEntries(const std::string& workFolder, const std::string& toolPath,
                                       const std::string& archive) {
    // A file beside the signed ones would run with them: a module that the tool's
    // interpreter imports from its folder, a library or a configuration it loads.
    // The list's names are seen from the tool's folder, below the work folder.
    std::string toolFolder = boost::filesystem::path(toolPath).parent_path().string();
    // With the work folder /w/pkg, a tool in /w/pkg/sub passes; one in /w/pkg2 shares the prefix
    // but has a 2 where the slash must be, and is refused.
    if (toolFolder.compare(0, workFolder.size(), workFolder) != 0 ||
        (toolFolder.size() > workFolder.size() && toolFolder[workFolder.size()] != '/'))
        return false;
    // /w/pkg/sub becomes /sub, and a tool directly in the work folder leaves an empty string.
    toolFolder.erase(0, workFolder.size());
    std::string archiveName;
    if (!archive.empty()) archiveName = boost::filesystem::path(archive).filename().string();
    std::string entry = FirstUnsignedEntry(workFolder, toolFolder, archiveName);
    if (entry.empty()) return true;
    LOG(4, "Package entry (%s) is not in the signed list", entry.c_str());
    return false;
}

// The order matters, as each step relies on the one before: the keyring serves to check the list's
// signature, the signed list then vouches for the checksums, and the last step makes sure the tool
// itself is in that list. An exception counts as a failed check and does not reach the caller.
bool FWUPHandler::VerifyFWSignature(std::string toolPath) {
    try {
        LOG(7, "Verfifying fw signature (%s)", toolPath.c_str());
        boost::filesystem::path tool(toolPath);
        std::string folder = tool.parent_path().string();
        std::string name = tool.filename().string();
        if (Settings::GetFirmwareSignerFingerprints().empty()) {
            LOG(4, "No trusted firmware signer configured");
            return false;
        }
        LOG(7, "Verifying Keyring...");
        if (!VerifyKeyring(folder)) {
            LOG(4, "Keyring verification failed");
            return false;
        }
        LOG(7, "Verifying shafile signature...");
        if (!VerifySha256Signature(folder)) {
            LOG(4, "shafile signature verification failed");
            return false;
        }
        LOG(7, "Veryfying sha256 files...");
        if (!VerifySha256checksum(folder)) {
            LOG(4, "sha256 files verification failed");
            return false;
        }
        LOG(7, "Veryfying fwbin is listed in sha256 files...");
        if (!bHavefwBinchecksum(folder, name)) {
            LOG(4, "fwBinary is not listed in checksum file");
            return false;
        }
        LOG(7, "Sha256 verification success");
        return true;
    } catch (const std::exception& e) {
        LOG(4, "sha256 verification crashed (%s)", e.what());
    } catch (...) {
        LOG(4, "sha256 verification crashed");
    }
    return false;
}

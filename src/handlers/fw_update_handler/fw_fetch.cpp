#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <regex>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include "application/settings.h"
#include "common/util/child_process.h"
#include "common/util/logger.h"
#include "handlers/fw_update/location_secret.h"
#include "handlers/fw_update/fwbin_verifier.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/recipe_parser.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;

unsigned FWUPHandler::m_transferTimeLimit = 3600;
unsigned FWUPHandler::m_stallTimeLimit = 60;
unsigned FWUPHandler::m_toolTimeLimit = 1800;
unsigned FWUPHandler::m_gpgTimeLimit = 120;
unsigned FWUPHandler::m_chmodTimeLimit = 30;

namespace {

enum Protocol { PROTOCOL_HTTP = 0, PROTOCOL_FTP = 1, PROTOCOL_SHARE = 2, PROTOCOL_UNSUPPORTED = 3 };

std::string LastPart(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

std::string Join(const std::string& folder, const std::string& name) {
    return name.empty() ? folder : (fs::path(folder) / name).string();
}

// A stop gives up transfers in progress; the job then answers failure.
int TransferProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return FWUPHandler::m_stopping ? 1 : 0;
}

enum class Scheme { Http, Ftp };

// The local file, which a transfer may fill up to the room the work folder has.
struct Download {
    FILE* file;
    uint64_t room;
    uint64_t written = 0;
    bool tooLarge = false;
};

size_t WriteDownload(char* data, size_t size, size_t count, void* opaque) {
    auto* download = static_cast<Download*>(opaque);
    size_t bytes = size * count;
    if (bytes > download->room - download->written) {
        download->tooLarge = true;
        return 0;
    }
    size_t written = std::fwrite(data, 1, bytes, download->file);
    download->written += written;
    return written;
}

bool Transfer(const std::string& url, const std::string& folder, Scheme scheme) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_ALL); });

    static const std::regex lastPart("([^/]+)$");
    std::string local = Join(folder, LastPart(url, lastPart));
    if (local == folder) local += "/";
    PackageRoom room;
    if (!RoomBelow(folder, room)) {
        LOG(4, "Unable to learn the free space of (%s)", folder.c_str());
        return false;
    }
    FILE* file = std::fopen(local.c_str(), "wb");
    if (file == nullptr) {
        LOG(4, "Unable to create file (%s)", local.c_str());
        return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::fclose(file);
        LOG(4, "curl_easy_perform() failed: %s", "no handle");
        return false;
    }
    Download download{file, room.bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteDownload);
    // A declared size past the room is refused before its body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<uint64_t>(room.bytes, INT64_MAX)));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (scheme == Scheme::Http) {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_0);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    // Only the scheme that the location named; no redirect leads elsewhere.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme == Scheme::Http ? "http,https" : "ftp");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(FWUPHandler::m_transferTimeLimit));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(FWUPHandler::m_stallTimeLimit));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferProgress);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The receive buffer of the curl command line: packages are large.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 102400L);

    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        bool tooLarge = download.tooLarge || rc == CURLE_FILESIZE_EXCEEDED;
        if (tooLarge)
            LOG(4, "Download grows past the %llu bytes free in (%s)", static_cast<unsigned long long>(room.bytes),
                folder.c_str());
        LOG(4, "curl_easy_perform() failed: %s", curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        std::fclose(file);
        // Its room goes back at once.
        if (tooLarge) std::remove(local.c_str());
        return false;
    }
    curl_off_t speed = 0, total = 0;
    curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
    LOG(8, "Speed: %ld bytes/sec during %ld.%06ld seconds\n", static_cast<long>(speed),
        static_cast<long>(total / 1000000), static_cast<long>(total % 1000000));
    curl_easy_cleanup(curl);
    return std::fclose(file) == 0;
}

// "smb:" and the UNC path with "/" for "\" and "%20" for white space.
std::string ShareUrl(const std::string& location) {
    std::string url = "smb:";
    for (char c : location) {
        if (c == '\\')
            url += '/';
        else if (std::isspace(static_cast<unsigned char>(c)))
            url += "%20";
        else
            url += c;
    }
    return url;
}

// The command line's first word is the tool path; it holds no blank.
std::string ToolFolder(const std::string& commandLine) {
    return fs::path(commandLine.substr(0, commandLine.find(' '))).parent_path().string();
}

}  // namespace

int FWUPHandler::GetProtocol(std::string location) {
    static const std::regex http("^https?://"), ftp("^ftp://"), share("^\\\\");
    if (std::regex_search(location, http)) return PROTOCOL_HTTP;
    if (std::regex_search(location, ftp)) return PROTOCOL_FTP;
    if (std::regex_search(location, share)) return PROTOCOL_SHARE;
    return PROTOCOL_UNSUPPORTED;
}

bool FWUPHandler::httpDownload(std::string url, std::string folder) {
    LOG(8, "FWUPHandler::httpDownload Entry");
    bool ok = Transfer(url, folder, Scheme::Http);
    LOG(8, "FWUPHandler::httpDownload exit");
    return ok;
}

bool FWUPHandler::ftpDownload(std::string url, std::string folder) {
    LOG(8, "FWUPHandler::ftpDownload Entry");
    bool ok = Transfer(url, folder, Scheme::Ftp);
    LOG(8, ok ? "FWUPHandler::ftpDownload exit" : "FWUPHandler::ftpDownload Exit");
    return ok;
}

std::string FWUPHandler::DownloadFile(std::string location, std::string workFolder) {
    int protocol = GetProtocol(location);
    const std::string shown = MaskedLocation(location);
    LOG(8, "URL = (%s)", shown.c_str());
    if (protocol == PROTOCOL_UNSUPPORTED) {
        LOG(5, "This url is not supported");
        return {};
    }
    static const std::regex zipEnding(".zip$");
    bool zip = std::regex_search(location, zipEnding);
    if ((protocol == PROTOCOL_HTTP || protocol == PROTOCOL_FTP) && !zip) {
        LOG(4, "http/ftp only support zip file url path");
        return {};
    }
    bool fetched = protocol == PROTOCOL_HTTP  ? httpDownload(location, workFolder)
                   : protocol == PROTOCOL_FTP ? ftpDownload(location, workFolder)
                                              : smbDownload(ShareUrl(location), workFolder);
    if (!fetched) {
        LOG(4, "Failed to downlaod (%s)", shown.c_str());
        return {};
    }
    if (zip) {
        static const std::regex archiveName("([^\\\\/]+)$");
        std::string archive = Join(workFolder, LastPart(location, archiveName));
        if (!Unzip(archive, workFolder)) {
            LOG(4, "Failed to extract (%s)", archive.c_str());
            return {};
        }
        LOG(8, "Successfully extracted (%s) to (%s)", archive.c_str(), workFolder.c_str());
    }
    std::string recipePath = Join(workFolder, "recipe.xml");
    if (!PathExists(recipePath)) {
        LOG(4, "Unable to access the file (%s)", recipePath.c_str());
        return {};
    }
    Recipe recipe(recipePath);
    std::string subFolder = recipe.GetSubFolder();
    std::string executable = recipe.GetExecutable();
    std::string toolPath = Join(Join(workFolder, subFolder), executable);
    if (executable.empty()) {
        LOG(4, "Executable file is missing in xml file");
        return {};
    }
    if (!ToolPathInPackage(workFolder, subFolder, executable)) {
        LOG(4, "Tool path leaves the package or cannot be run (%s)", toolPath.c_str());
        return {};
    }
    if (!PathExists(toolPath)) {
        LOG(4, "Unable to access the file (%s)", toolPath.c_str());
        return {};
    }
    if (!VerifyFWSignature(toolPath)) {
        LOG(4, "Unable to verify fw");
        return {};
    }
    // An unsigned recipe could point the signed tool at an unsigned file.
    if (!bHaveRecipeChecksum(Join(workFolder, subFolder), subFolder)) {
        if (Settings::GetFirmwareRequireSignedRecipe()) {
            LOG(4, "Recipe is not covered by the signature");
            LOG(4, "Unable to verify fw");
            return {};
        }
        LOG(5, "Recipe is not covered by the signature");
    }
    try {
        LOG(7, "Giving exectable permission to (%s)", toolPath.c_str());
        std::string out, err;
        RunLimits limits{std::chrono::seconds(m_chmodTimeLimit)};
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
        int status = runProcess(commandLine, ToolFolder(commandLine), RunLimits{std::chrono::seconds(m_toolTimeLimit)});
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

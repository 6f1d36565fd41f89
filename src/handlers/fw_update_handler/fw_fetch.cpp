#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "common/util/logger.h"
#include "common/util/unique_fd.h"
#include "common/util/user_info.h"
#include "handlers/fw_update/location_secret.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/room_ledger.h"
#include "handlers/fw_update/smb_gio.h"
#include "handlers/fw_update/staging_tree.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

unsigned FWUPHandler::m_transferTimeLimit = 3600;
unsigned FWUPHandler::m_stallTimeLimit = 60;

namespace {

enum Protocol { PROTOCOL_HTTP = 0, PROTOCOL_FTP = 1, PROTOCOL_SHARE = 2, PROTOCOL_UNSUPPORTED = 3 };

// A stop gives up transfers in progress; the job then answers failure.
int TransferProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return FWUPHandler::m_stopping ? 1 : 0;
}

enum class Scheme { Http, Ftp };

// The local file, which a transfer may fill as long as the room the work
// folder has now, less what other jobs have reserved, takes each piece. Room
// is reserved a step ahead and renewed once it is written.
constexpr uint64_t kReserveStep = uint64_t{1} << 20;

struct Download {
    FILE* file;  // unbuffered: a piece is on the file system once written
    RoomReservation& room;
    uint64_t ahead = 0;  // reserved, not yet written
    uint64_t written = 0;
    bool tooLarge = false;
};

size_t WriteDownload(char* data, size_t size, size_t count, void* opaque) {
    auto* download = static_cast<Download*>(opaque);
    size_t bytes = size * count;
    if (bytes > download->ahead) {
        download->room.releaseAll();
        download->ahead = 0;
        uint64_t step = std::max<uint64_t>(bytes, kReserveStep);
        bool reserved = download->room.reserve(step);
        if (!reserved && step > bytes) reserved = download->room.reserve(step = bytes);
        if (!reserved) {
            download->tooLarge = true;
            return 0;
        }
        download->ahead = step;
    }
    size_t written = std::fwrite(data, 1, bytes, download->file);
    download->ahead -= bytes;
    download->written += written;
    return written;
}

bool Transfer(const std::string& url, const std::string& folder, Scheme scheme) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_ALL); });

    std::string local = JoinPath(folder, PackageFileNames(url).local);
    RoomReservation reservation(folder);
    PackageRoom room;
    if (!reservation.available(room)) {
        LOG(4, "Unable to learn the free space of (%s)", folder.c_str());
        return false;
    }
    FILE* file = std::fopen(local.c_str(), "wb");
    if (file == nullptr) {
        LOG(4, "Unable to create file (%s)", local.c_str());
        return false;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::fclose(file);
        LOG(4, "curl_easy_perform() failed: %s", "no handle");
        return false;
    }
    Download download{file, reservation};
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

// Where the desktop user's copy of a share lands: a folder of that user inside the
// work folder, which is passable (not readable) for the time of the copy alone.
const char kShareStaging[] = ".share-copy";

bool UserIds(uid_t& uid, gid_t& gid) {
    std::string name = UserInfo::GetUserName();
    Account account;
    if (name.empty() || !FindAccount(name, account)) return false;
    uid = account.uid;
    gid = account.gid;
    return true;
}

bool CopyFromShare(SMBgio& share) {
    if (!share.mount()) return false;
    bool copied = share.copyFile();
    share.unMount();
    return copied;
}

}  // namespace

int FWUPHandler::GetProtocol(std::string location) {
    static const std::regex http("^https?://"), ftp("^ftp://"), share("^\\\\");
    if (std::regex_search(location, http)) return PROTOCOL_HTTP;
    if (std::regex_search(location, ftp)) return PROTOCOL_FTP;
    if (std::regex_search(location, share)) return PROTOCOL_SHARE;
    return PROTOCOL_UNSUPPORTED;
}

const char* FWUPHandler::PlainTransport(const std::string& location) {
    for (const char* scheme : {"http://", "ftp://"})
        if (location.compare(0, std::strlen(scheme), scheme) == 0) return scheme;
    return nullptr;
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

bool FWUPHandler::FetchPackage(const std::string& location, const std::string& workFolder, std::string& archive) {
    int protocol = GetProtocol(location);
    const std::string shown = MaskedLocation(location);
    LOG(8, "URL = (%s)", shown.c_str());
    if (protocol == PROTOCOL_UNSUPPORTED) {
        LOG(5, "This url is not supported");
        return false;
    }
    static const std::regex zipEnding(".zip$");
    bool zip = std::regex_search(location, zipEnding);
    if ((protocol == PROTOCOL_HTTP || protocol == PROTOCOL_FTP) && !zip) {
        LOG(4, "http/ftp only support zip file url path");
        return false;
    }
    // The share is copied by the desk user's own login and gio: a password of
    // the listener's given to them would be the desk user's to read.
    if (protocol == PROTOCOL_SHARE && SplitShareLogin(ShareUrl(location)).hasPassword) {
        LOG(4, "Share location with a password refused (%s): the desk user's stored credentials are used",
            shown.c_str());
        return false;
    }
    bool fetched = protocol == PROTOCOL_HTTP  ? httpDownload(location, workFolder)
                   : protocol == PROTOCOL_FTP ? ftpDownload(location, workFolder)
                                              : smbDownload(ShareUrl(location), workFolder);
    if (!fetched) {
        LOG(4, "Failed to downlaod (%s)", shown.c_str());
        return false;
    }
    archive.clear();
    if (zip) archive = JoinPath(workFolder, PackageFileNames(location).archive);
    return true;
}

bool FWUPHandler::smbDownload(std::string shareUrl, std::string folder) {
    LOG(8, "FWUPHandler::smbDownload Entry");
    bool ok = false;
    std::string staging = folder + "/" + kShareStaging;
    UniqueFd work(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool made = false;
    try {
        if (!work) throw std::runtime_error("cannot open " + folder);
        uid_t uid = 0;
        gid_t gid = 0;
        bool user = UserIds(uid, gid);
        if (::mkdirat(work.get(), kShareStaging, 0700) != 0) throw std::runtime_error("cannot make " + staging);
        made = true;
        UniqueFd stage(::openat(work.get(), kShareStaging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!stage || (user && (::fchown(stage.get(), uid, gid) != 0 || ::fchmod(work.get(), 0711) != 0)))
            throw std::runtime_error("cannot open " + staging + " to the desktop user");
        // The package lies here twice until the staging copy is gone: the
        // user's copy may take half of the free space, root's the other half.
        // Each gio copy may write what is reserved for it; the reservation
        // goes back once it has ended (what it wrote is then on the disk).
        uint64_t half = FreeSpaceAt(work.get()) / 2;
        int workFd = work.get();
        RoomReservation reservation(folder);
        SMBgio share(shareUrl, staging);
        share.setRoom([workFd, half, &reservation] {
            reservation.releaseAll();
            uint64_t free = FreeSpaceAt(workFd);
            return reservation.reserveUpTo(free > half ? free - half : 0);
        });
        bool copied = CopyFromShare(share);
        // The user's rights end here; the package is read only from fresh copies
        // of root's, so a file the user still holds open changes nothing.
        if (::fchmod(work.get(), 0700) != 0) throw std::runtime_error("cannot close " + folder);
        reservation.releaseAll();
        if (copied) {
            StagingCopy result = CopyStagingTree(stage.get(), uid, work.get(), reservation.reserveUpTo(half));
            if (result == StagingCopy::TooLarge) LOG(4, "Share copy passes the free space of (%s)", folder.c_str());
            ok = result == StagingCopy::Copied;
        }
    } catch (const std::exception& e) {
        if (*e.what() != '\0')
            LOG(4, "smbDownload crashed (%s)", e.what());
        else
            LOG(4, "smbDownload crashed");
        ok = false;
    }
    if (work) {
        ::fchmod(work.get(), 0700);
        if (made && !RemoveTreeAt(work.get(), kShareStaging)) {
            LOG(4, "Unable to remove the share copy (%s)", staging.c_str());
            ok = false;
        }
    }
    LOG(8, "FWUPHandler::smbDownload Exit");
    return ok;
}

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/util/logger.h"
#include "common/util/user_info.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/smb_gio.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "zipper/unzipper.h"

namespace fs = boost::filesystem;

namespace {

// Where the desktop user's copy of a share lands: a folder of that user inside the
// work folder, which is passable (not readable) for the time of the copy alone.
const char kShareStaging[] = ".share-copy";

bool UserIds(uid_t& uid, gid_t& gid) {
    std::string name = UserInfo::GetUserName();
    if (name.empty()) return false;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// More entries than any firmware package has: each is a file or folder to make.
constexpr uint64_t kMaxArchiveEntries = 10000;

// An archive is refused before anything of it is written when its central
// directory declares more than the temporary folder can take.
bool ArchiveFits(zipper::Unzipper& archive, const std::string& zipPath, const std::string& targetDir) {
    uint64_t entries = archive.declaredEntries();
    PackageRoom room;
    if (!RoomBelow(targetDir, room)) {
        LOG(4, "Unable to learn the free space of (%s)", targetDir.c_str());
        return false;
    }
    uint64_t limit = std::min(kMaxArchiveEntries, room.files);
    if (entries > limit) {
        LOG(4, "Archive (%s) declares %llu entries, more than %llu", zipPath.c_str(),
            static_cast<unsigned long long>(entries), static_cast<unsigned long long>(limit));
        return false;
    }
    uint64_t size = archive.declaredSize();
    if (size > room.bytes) {
        LOG(4, "Archive (%s) declares %llu bytes, more than the %llu free in (%s)", zipPath.c_str(),
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(room.bytes), targetDir.c_str());
        return false;
    }
    return true;
}

bool CopyFromShare(const std::string& shareUrl, const std::string& staging) {
    SMBgio share(shareUrl, staging);
    if (!share.mount()) return false;
    bool copied = share.copyFile();
    share.unMount();
    return copied;
}

}  // namespace

bool FWUPHandler::smbDownload(std::string shareUrl, std::string folder) {
    LOG(8, "FWUPHandler::smbDownload Entry");
    bool ok = false;
    std::string staging = folder + "/" + kShareStaging;
    try {
        uid_t uid = 0;
        gid_t gid = 0;
        bool user = UserIds(uid, gid);
        if (::mkdir(staging.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + staging);
        if (user && (::chown(staging.c_str(), uid, gid) != 0 || ::chmod(folder.c_str(), 0711) != 0))
            throw std::runtime_error("cannot open " + staging + " to the desktop user");
        bool copied = CopyFromShare(shareUrl, staging);
        // The user's rights end here; the package is read only from fresh copies
        // of root's, so a file the user still holds open changes nothing.
        if (::chmod(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot close " + folder);
        ok = copied && CopyTreeAsOwner(staging, folder);
    } catch (const std::exception& e) {
        if (*e.what() != '\0')
            LOG(4, "smbDownload crashed (%s)", e.what());
        else
            LOG(4, "smbDownload crashed");
        ::chmod(folder.c_str(), 0700);
        ok = false;
    }
    boost::system::error_code ec;
    fs::remove_all(staging, ec);
    LOG(8, "FWUPHandler::smbDownload Exit");
    return ok;
}

bool FWUPHandler::Unzip(std::string zipPath, std::string targetDir) {
    if (zipPath.empty()) {
        LOG(4, "Invalid zip file path");
        return false;
    }
    try {
        if (!PathExists(zipPath)) {
            LOG(4, "Unable to find the zip file(%s)", zipPath.c_str());
            return false;
        }
        if (targetDir.empty()) {
            LOG(4, "Invalid target dir");
            return false;
        }
        zipper::Unzipper archive(zipPath, "");
        bool ok = ArchiveFits(archive, zipPath, targetDir) && archive.extract(targetDir);
        archive.close();
        return ok;
    } catch (const std::exception&) {
        LOG(4, "Unzip failed (%s)", zipPath.c_str());
    } catch (...) {
        LOG(4, "Unzip crashed");
    }
    return false;
}

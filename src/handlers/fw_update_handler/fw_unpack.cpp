#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/util/logger.h"
#include "common/util/unique_fd.h"
#include "common/util/user_info.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/smb_gio.h"
#include "handlers/fw_update/staging_tree.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "zipper/unzipper.h"

namespace {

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

bool CopyFromShare(SMBgio& share) {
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
        uint64_t half = FreeSpaceAt(work.get()) / 2;
        int workFd = work.get();
        SMBgio share(shareUrl, staging);
        share.setRoom([workFd, half] {
            uint64_t free = FreeSpaceAt(workFd);
            return free > half ? free - half : 0;
        });
        bool copied = CopyFromShare(share);
        // The user's rights end here; the package is read only from fresh copies
        // of root's, so a file the user still holds open changes nothing.
        if (::fchmod(work.get(), 0700) != 0) throw std::runtime_error("cannot close " + folder);
        if (copied) {
            StagingCopy result = CopyStagingTree(stage.get(), uid, work.get(), half);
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

#include <algorithm>
#include <cstdint>

#include "common/util/logger.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/room_ledger.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "zipper/unzipper.h"

namespace {

// Far more entries than a firmware package has (each is a file or folder to
// make), yet room for the large packages some tools ship.
constexpr uint64_t kMaxArchiveEntries = 100000;
// The same for the folders that the names imply, and the levels of one name
// (packages have a few; each level is a folder to make).
constexpr uint64_t kMaxArchiveFolders = 100000;
constexpr size_t kMaxNameDepth = 32;

// An archive is refused before anything of it is written when its central
// directory declares more than the temporary folder can take; what it may
// write stays reserved until it is written.
bool ArchiveFits(zipper::Unzipper& archive, const std::string& zipPath, const std::string& targetDir,
                 RoomReservation& reservation) {
    uint64_t entries = archive.declaredEntries();
    PackageRoom room;
    if (!reservation.available(room)) {
        LOG(4, "Unable to learn the free space of (%s)", targetDir.c_str());
        return false;
    }
    uint64_t limit = std::min(kMaxArchiveEntries, room.files);
    if (entries > limit) {
        LOG(4, "Archive (%s) declares %llu entries, more than %llu", zipPath.c_str(),
            static_cast<unsigned long long>(entries), static_cast<unsigned long long>(limit));
        return false;
    }
    size_t depth = 0;
    uint64_t folderLimit = std::min(kMaxArchiveFolders, room.files - entries);
    uint64_t folders = archive.declaredFolders(folderLimit, depth);
    if (depth > kMaxNameDepth) {
        LOG(4, "Archive (%s) declares a name %zu levels deep, more than %zu", zipPath.c_str(), depth, kMaxNameDepth);
        return false;
    }
    if (folders > folderLimit) {
        LOG(4, "Archive (%s) declares %llu entries in more than %llu folders", zipPath.c_str(),
            static_cast<unsigned long long>(entries), static_cast<unsigned long long>(folderLimit));
        return false;
    }
    uint64_t size = archive.declaredSize();
    if (size > room.bytes || !reservation.reserve(size, entries + folders)) {
        LOG(4, "Archive (%s) declares %llu bytes, more than the %llu free in (%s)", zipPath.c_str(),
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(room.bytes), targetDir.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool FWUPHandler::UnpackPackage(const std::string& archive, const std::string& workFolder) {
    if (!Unzip(archive, workFolder)) {
        LOG(4, "Failed to extract (%s)", archive.c_str());
        return false;
    }
    LOG(8, "Successfully extracted (%s) to (%s)", archive.c_str(), workFolder.c_str());
    return true;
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
        RoomReservation reservation(targetDir);
        bool ok = ArchiveFits(archive, zipPath, targetDir, reservation) && archive.extract(targetDir);
        archive.close();
        return ok;
    } catch (const std::exception&) {
        LOG(4, "Unzip failed (%s)", zipPath.c_str());
    } catch (...) {
        LOG(4, "Unzip crashed");
    }
    return false;
}

#include "handlers/fw_update/room_ledger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "zipper/CDirEntry.h"

namespace {

struct Booked {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

std::mutex g_ledgerLock;
std::map<dev_t, Booked> g_ledger;  // under g_ledgerLock

uint64_t Less(uint64_t room, uint64_t taken) { return room > taken ? room - taken : 0; }

// The room less the whole ledger; with g_ledgerLock held.
bool Unbooked(const std::string& folder, dev_t id, PackageRoom& room) {
    if (!RoomBelow(folder, room)) return false;
    auto found = g_ledger.find(id);
    if (found == g_ledger.end()) return true;
    room.bytes = Less(room.bytes, found->second.bytes);
    if (room.files != UINT64_MAX) room.files = Less(room.files, found->second.files);
    return true;
}

}  // namespace

RoomReservation::RoomReservation(std::string folder) : m_folder(std::move(folder)) {}

RoomReservation::~RoomReservation() { releaseAll(); }

bool RoomReservation::device(dev_t& id) {
    if (m_haveDevice) {
        id = m_device;
        return true;
    }
    std::string at = m_folder.empty() ? std::string(".") : m_folder;
    struct stat st;
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string parent = zipper::CDirEntry::dirName(at);
        if (parent.empty()) parent = at[0] == '/' ? "/" : ".";
        if (parent == at) return false;
        at = parent;
    }
    id = m_device = st.st_dev;
    m_haveDevice = true;
    return true;
}

bool RoomReservation::available(PackageRoom& room) {
    dev_t id;
    if (!device(id)) return false;
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    return Unbooked(m_folder, id, room);
}

bool RoomReservation::reserve(uint64_t bytes, uint64_t files) {
    dev_t id;
    if (!device(id)) return false;
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    PackageRoom room;
    if (!Unbooked(m_folder, id, room) || bytes > room.bytes || files > room.files) return false;
    Booked& booked = g_ledger[id];
    booked.bytes += bytes;
    booked.files += files;
    m_bytes += bytes;
    m_files += files;
    return true;
}

uint64_t RoomReservation::reserveUpTo(uint64_t bytes) {
    dev_t id;
    if (!device(id)) return 0;
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    PackageRoom room;
    if (!Unbooked(m_folder, id, room)) return 0;
    uint64_t taken = std::min(bytes, room.bytes);
    g_ledger[id].bytes += taken;
    m_bytes += taken;
    return taken;
}

void RoomReservation::release(uint64_t bytes, uint64_t files) {
    bytes = std::min(bytes, m_bytes);
    files = std::min(files, m_files);
    if (bytes == 0 && files == 0) return;
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    auto found = g_ledger.find(m_device);
    if (found != g_ledger.end()) {
        found->second.bytes -= std::min(bytes, found->second.bytes);
        found->second.files -= std::min(files, found->second.files);
        if (found->second.bytes == 0 && found->second.files == 0) g_ledger.erase(found);
    }
    m_bytes -= bytes;
    m_files -= files;
}

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "handlers/fw_update/package_path.h"

// One ledger for the whole process of what firmware jobs are about to write on
// each file system. Each measures the room anew, less what every job has
// reserved, so parallel jobs never plan with the same free space. An amount is
// reserved before it is written and released once it lies on the file system
// (whose free counts then hold it) or is given up.
class RoomReservation {
public:
    // On the file system of folder (the nearest existing folder on the way).
    explicit RoomReservation(std::string folder);
    ~RoomReservation();
    RoomReservation(const RoomReservation&) = delete;
    RoomReservation& operator=(const RoomReservation&) = delete;

    // RoomBelow's room less every reservation of the process on that file
    // system; false when the file system cannot be asked.
    [[nodiscard]] bool available(PackageRoom& room);
    // All or nothing.
    [[nodiscard]] bool reserve(uint64_t bytes, uint64_t files = 0);
    // As many of bytes as there is room for; the bytes reserved.
    uint64_t reserveUpTo(uint64_t bytes);
    void release(uint64_t bytes, uint64_t files = 0);
    void releaseAll() { release(m_bytes, m_files); }

    uint64_t bytes() const { return m_bytes; }
    uint64_t files() const { return m_files; }

private:
    bool device(dev_t& id);

    std::string m_folder;
    uint64_t m_bytes = 0;
    uint64_t m_files = 0;
    dev_t m_device = 0;  // where m_bytes and m_files are booked
    bool m_haveDevice = false;  // learnt once: the folder's file system does not change under a job
};

#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/message_queue.h"

class Recipe;

// The data of a TRIGGER_FW_UPDATE_START message: both keys, then the package
// location as the listener sent it and a terminating 0 (size: location + 17).
#pragma pack(push, 1)
struct FWUPStartData_t {
    uint64_t cmdKey;
    uint64_t monitorKey;
    char location[1];
};
#pragma pack(pop)
static_assert(sizeof(FWUPStartData_t) == 17, "start data is both keys and a terminated location");

std::vector<unsigned char> EncodeFWUPStart(uint64_t cmdKey, uint64_t monitorKey, const std::string& location);
// The keys alone: enough to answer an order whose location cannot be read.
[[nodiscard]] bool DecodeFWUPStartKeys(const unsigned char* data, size_t size, uint64_t& cmdKey, uint64_t& monitorKey);
// Keys and location; false when the data is shorter than keys and a terminator.
[[nodiscard]] bool DecodeFWUPStart(const unsigned char* data, size_t size, uint64_t& cmdKey, uint64_t& monitorKey,
                     std::string& location);

// The firmware-update thread: one FWUPAsyncTask per order, each fetching,
// unpacking, verifying and running a package and answering once.
class FWUPHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size);
    static void StopThread();
    static int DeInitialize();

    // One job: work folder, fetch, tool, answer, folder removed (fw_thread).
    static void RunJob(std::string location, uint64_t cmdKey, uint64_t monitorKey);
    static void SendResponse(bool success, unsigned long cmdKey, unsigned long monitorKey);
    // True while a job's work has begun and not yet answered.
    static bool JobsRunning() { return m_jobsRunning.load() != 0; }
    // The steps below, in order; the tool's command line, or "" on any failure.
    static std::string DownloadFile(std::string location, std::string workFolder);

    // Fetch (fw_fetch): the package into the work folder; archive is the zip
    // to unpack there, "" for a share folder copied whole.
    static bool FetchPackage(const std::string& location, const std::string& workFolder, std::string& archive);
    static int GetProtocol(std::string location);
    // "http://" or "ftp://" when the location names one of them, else null.
    static const char* PlainTransport(const std::string& location);
    static bool httpDownload(std::string url, std::string folder);
    static bool ftpDownload(std::string url, std::string folder);
    static bool smbDownload(std::string shareUrl, std::string folder);

    // Unpack (fw_unpack).
    static bool UnpackPackage(const std::string& archive, const std::string& workFolder);
    static bool Unzip(std::string zipPath, std::string targetDir);

    // Verify (fw_verify): the recipe names a tool inside the package, and the
    // signed list covers it. plainTransport: "http://" or "ftp://" when the
    // package came over one (no server authenticated), else null.
    static bool VerifyPackage(const std::string& workFolder, const char* plainTransport, Recipe& recipe,
                              std::string& toolPath);
    static bool VerifyFWSignature(std::string toolPath);
    // Once verified: the package holds nothing that its signed list leaves out.
    static bool VerifyPackageEntries(const std::string& workFolder, const std::string& toolPath,
                                     const std::string& archive);

    // Run (fw_run): the tool made executable, its command line, the tool run.
    static std::string ToolCommandLine(const std::string& toolPath, Recipe& recipe);
    static bool UpdateFW(std::string commandLine);

    static HandlerQueue m_queue;

    // Time limits in seconds: a whole transfer, a transfer without progress, an update
    // tool, one gpg call, the checksum check, the chmod of the tool.
    static unsigned m_transferTimeLimit;
    static unsigned m_stallTimeLimit;
    static unsigned m_toolTimeLimit;
    static unsigned m_gpgTimeLimit;
    static unsigned m_sha256TimeLimit;
    static unsigned m_chmodTimeLimit;
    // Set by StopThread: transfers and share copies give up and no tool starts, so
    // the stop waits only for tools already running.
    static std::atomic<bool> m_stopping;
    static std::atomic<unsigned> m_jobsRunning;
};

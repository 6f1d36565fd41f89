#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "handlers/command_handler/handler_message.h"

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
bool DecodeFWUPStartKeys(const unsigned char* data, size_t size, uint64_t& cmdKey, uint64_t& monitorKey);
// Keys and location; false when the data is shorter than keys and a terminator.
bool DecodeFWUPStart(const unsigned char* data, size_t size, uint64_t& cmdKey, uint64_t& monitorKey,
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

    // One job: work folder, fetch, tool, answer, folder removed.
    static void RunJob(std::string location, uint64_t cmdKey, uint64_t monitorKey);

    static int GetProtocol(std::string location);
    static std::string DownloadFile(std::string location, std::string workFolder);
    static bool httpDownload(std::string url, std::string folder);
    static bool ftpDownload(std::string url, std::string folder);
    static bool smbDownload(std::string shareUrl, std::string folder);
    static bool UpdateFW(std::string commandLine);
    static void SendResponse(bool success, unsigned long cmdKey, unsigned long monitorKey);
    static bool Unzip(std::string zipPath, std::string targetDir);
    static bool VerifyFWSignature(std::string toolPath);

    static int m_msgQueId;
    static std::mutex m_mutexMsgSend;

    // Time limits in seconds: a whole transfer, a transfer without progress, an update
    // tool, one gpg call, the chmod of the tool.
    static unsigned m_transferTimeLimit;
    static unsigned m_stallTimeLimit;
    static unsigned m_toolTimeLimit;
    static unsigned m_gpgTimeLimit;
    static unsigned m_chmodTimeLimit;
    // Set by StopThread: transfers and share copies give up and no tool starts, so
    // the stop waits only for tools already running.
    static std::atomic<bool> m_stopping;
};

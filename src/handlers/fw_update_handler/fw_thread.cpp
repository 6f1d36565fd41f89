#include "handlers/fw_update_handler/fw_update_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <boost/filesystem.hpp>

#include "common/util/logger.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/fw_update/fwup_async_task.h"
#include "handlers/fw_update/location_secret.h"
#include "handlers/fw_update/recipe_parser.h"
#include "handlers/fw_update/staging_tree.h"

namespace fs = boost::filesystem;

HandlerQueue FWUPHandler::m_queue;
std::atomic<bool> FWUPHandler::m_stopping{false};
std::atomic<unsigned> FWUPHandler::m_jobsRunning{0};

namespace {

constexpr size_t kKeysSize = offsetof(FWUPStartData_t, location);

// A failed receive is logged; a queue that is gone ends the loop.
bool ReceiveFailed(int error) {
    LOG_AS("ThreadFunction", 4, "ERROR: msgrcv failed FWHandler %d", error);
    return message_queue::Gone(error);
}

}  // namespace

std::vector<unsigned char> EncodeFWUPStart(uint64_t cmdKey, uint64_t monitorKey, const std::string& location) {
    std::vector<unsigned char> data(kKeysSize + location.size() + 1, 0);
    std::memcpy(data.data() + offsetof(FWUPStartData_t, cmdKey), &cmdKey, sizeof cmdKey);
    std::memcpy(data.data() + offsetof(FWUPStartData_t, monitorKey), &monitorKey, sizeof monitorKey);
    std::memcpy(data.data() + kKeysSize, location.data(), location.size());
    return data;
}

bool DecodeFWUPStartKeys(const unsigned char* data, size_t size, uint64_t& cmdKey, uint64_t& monitorKey) {
    if (data == nullptr || size < kKeysSize) return false;
    std::memcpy(&cmdKey, data + offsetof(FWUPStartData_t, cmdKey), sizeof cmdKey);
    std::memcpy(&monitorKey, data + offsetof(FWUPStartData_t, monitorKey), sizeof monitorKey);
    return true;
}

bool DecodeFWUPStart(const unsigned char* data, size_t size, uint64_t& cmdKey, uint64_t& monitorKey,
                     std::string& location) {
    if (size < sizeof(FWUPStartData_t) || !DecodeFWUPStartKeys(data, size, cmdKey, monitorKey)) return false;
    const char* text = reinterpret_cast<const char*>(data) + kKeysSize;
    location.assign(text, strnlen(text, size - kKeysSize));
    return true;
}

namespace {

using JobMap = std::map<uint64_t, std::unique_ptr<FWUPAsyncTask>>;

void StartJob(JobMap& jobs, const unsigned char* data, size_t size) {
    LOG(8, "FW Update received");
    uint64_t cmdKey = 0, monitorKey = 0;
    std::string location;
    if (!DecodeFWUPStart(data, size, cmdKey, monitorKey, location)) {
        // Only a sender whose copy failed sends this; without keys there is no one to answer.
        LOG(4, "FW Update order without its data (size=%zu)", size);
        return;
    }
    LOG(7, "FW Update Path (%s)", MaskedLocation(location).c_str());
    LOG(7, "CMD Key (%lu)", static_cast<unsigned long>(cmdKey));
    LOG(7, "mon Key (%lu)", static_cast<unsigned long>(monitorKey));

    FWUPAsyncTaskConfig_t config{&FWUPHandler::RunJob, location, cmdKey, monitorKey};
    std::unique_ptr<FWUPAsyncTask> task(new FWUPAsyncTask(config));
    task->Start();
    auto found = jobs.find(cmdKey);
    if (found == jobs.end()) {
        jobs.emplace(cmdKey, std::move(task));
        return;
    }
    // The old task's end is waited for here: the same order is never run twice at once
    // from this thread's view, and no further message is read until it has answered.
    std::swap(found->second, task);
    task.reset();
}

// Destroys the tasks one after the other; each waits for its job's answer.
void EndJobs(JobMap& jobs) {
    while (!jobs.empty()) jobs.erase(jobs.begin());
}

}  // namespace

bool FWUPHandler::Initialize() {
    m_stopping = false;
    return m_queue.Create("FWHandler");
}

int FWUPHandler::DeInitialize() {
    return m_queue.Retire() ? 0 : -1;
}

void FWUPHandler::SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size) {
    LOG(8, "FWHandler::SendMessage size=%d", size);
    PostResult result = m_queue.Post(trigger, data, size);
    if (result == PostResult::SentWithoutData) LOG(4, "FWHandler MSG Buffer alloc failed");
    if (result != PostResult::Failed) return;
    LOG(4, "msgsnd failed FWHandler(%d)", errno);
    uint64_t cmdKey, monitorKey;
    if (trigger == TRIGGER_FW_UPDATE_START && DecodeFWUPStartKeys(data, size, cmdKey, monitorKey))
        CommandHandler::SendGenericCMDResponse(cmdKey, monitorKey, CMD_STATUS_FAILURE);
}

void FWUPHandler::StopThread() {
    LOG(8, "FW Thread stop message sent");
    m_stopping = true;
    SendMessage(TRIGGER_STOP_THREAD, nullptr, 0);
}

void FWUPHandler::ThreadFunction() {
    JobMap jobs;
    try {
        m_queue.ReceiveLoop(
            [] {
                LOG_AS("ThreadFunction", 8, "FWHandler thread waiting ");
                return true;
            },
            [&jobs](const HandlerMessageText_t& text) {
                std::unique_ptr<unsigned char, decltype(&std::free)> data(text.data, &std::free);
                LOG_AS("ThreadFunction", 8, "Message received FWHandler size=%u", text.size);
                if (text.trigger == TRIGGER_FW_UPDATE_START) {
                    StartJob(jobs, data.get(), text.size);
                } else if (text.trigger == TRIGGER_STOP_THREAD) {
                    LOG_AS("ThreadFunction", 8, "FW Thread stop message received ");
                    return false;
                }
                return true;
            },
            ReceiveFailed);
        EndJobs(jobs);
    } catch (...) {
        EndJobs(jobs);
        LOG(3, "FWUPHandler Thread crashed");
    }
    LOG(7, "FWHandler thread exiting ");
}

void FWUPHandler::SendResponse(bool success, unsigned long cmdKey, unsigned long monitorKey) {
    CommandHandler::SendGenericCMDResponse(cmdKey, monitorKey, success ? CMD_STATUS_SUCCESS : CMD_STATUS_FAILURE);
}

namespace {

// A fresh folder below the system's temporary folder, for root alone.
std::string MakeWorkFolder() {
    fs::path folder = fs::temp_directory_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0) return {};
    if (::chmod(folder.c_str(), 0700) != 0) {
        ::rmdir(folder.c_str());
        return {};
    }
    return folder.string();
}

void LogCrash(const char* what) {
    if (what != nullptr && *what != '\0')
        LOG(4, "FM Update crashed (%s)", what);
    else
        LOG(4, "FM Update crashed");
}

}  // namespace

void FWUPHandler::RunJob(std::string location, uint64_t cmdKey, uint64_t monitorKey) {
    struct Running {
        Running() { ++m_jobsRunning; }
        ~Running() { --m_jobsRunning; }
    } running;
    std::string folder;
    try {
        folder = MakeWorkFolder();
    } catch (const std::exception& e) {
        LOG(4, "Unable to create work folder (%s)", e.what());
    }
    boost::system::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        SendResponse(false, cmdKey, monitorKey);
        return;
    }
    bool answered = false;
    try {
        std::string commandLine = DownloadFile(location, folder);
        bool success = UpdateFW(commandLine);
        answered = true;
        SendResponse(success, cmdKey, monitorKey);
    } catch (const std::exception& e) {
        LogCrash(e.what());
    } catch (...) {
        LogCrash(nullptr);
    }
    if (!answered) SendResponse(false, cmdKey, monitorKey);
    try {
        // A share copy may have left folders of the desktop user: never removed by name.
        if (!RemoveTree(folder)) LOG(4, "Unable to remove work folder (%s): %s", folder.c_str(), std::strerror(errno));
    } catch (const std::exception& e) {
        LogCrash(e.what());
    }
}

std::string FWUPHandler::DownloadFile(std::string location, std::string workFolder) {
    std::string archive;
    if (!FetchPackage(location, workFolder, archive)) return {};
    if (!archive.empty() && !UnpackPackage(archive, workFolder)) return {};
    Recipe recipe;
    std::string toolPath;
    if (!VerifyPackage(workFolder, PlainTransport(location), recipe, toolPath)) return {};
    if (!VerifyPackageEntries(workFolder, toolPath, archive)) return {};
    return ToolCommandLine(toolPath, recipe);
}

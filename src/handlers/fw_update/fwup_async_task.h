#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

// What one firmware job needs; copied into its worker.
struct FWUPAsyncTaskConfig_t {
    std::function<void(std::string, uint64_t, uint64_t)> work;
    std::string location;
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
};

// The worker of one job: runs the config's work once on a thread of its own.
// Destruction waits until started work has run; Terminate drops work not yet begun.
class FWUPAsyncTask {
public:
    FWUPAsyncTask();
    explicit FWUPAsyncTask(const FWUPAsyncTaskConfig_t& config);
    ~FWUPAsyncTask();
    FWUPAsyncTask(const FWUPAsyncTask&) = delete;
    FWUPAsyncTask& operator=(const FWUPAsyncTask&) = delete;

    bool Start();
    bool Terminate();

private:
    std::once_flag m_started;
    std::unique_ptr<boost::asio::io_context> m_io;
    std::thread m_thread;
    FWUPAsyncTaskConfig_t m_config;
};

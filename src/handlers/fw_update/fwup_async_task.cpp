#include "handlers/fw_update/fwup_async_task.h"

#include <boost/asio/post.hpp>

#include "common/util/logger.h"

FWUPAsyncTask::FWUPAsyncTask() : m_io(new boost::asio::io_context()) {}

FWUPAsyncTask::FWUPAsyncTask(const FWUPAsyncTaskConfig_t& config)
    : m_io(new boost::asio::io_context()), m_config(config) {}

// A started job is let run to its answer: stopping the context here could drop
// an order that was taken but not yet begun, which would then never be answered.
FWUPAsyncTask::~FWUPAsyncTask() {
    if (m_thread.joinable()) m_thread.join();
    LOG(7, "FWUP Task Terminated");
}

bool FWUPAsyncTask::Start() {
    std::call_once(m_started, [this] {
        boost::asio::post(*m_io, [this] {
            if (m_config.work) m_config.work(m_config.location, m_config.cmdKey, m_config.monitorKey);
        });
        m_thread = std::thread([this] { m_io->run(); });
        LOG(7, "Task Started");
    });
    return true;
}

bool FWUPAsyncTask::Terminate() {
    m_io->stop();
    return true;
}

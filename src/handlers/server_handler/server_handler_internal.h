#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/util/deadline_timer.h"
#include "common/util/event_util.h"
#include "handlers/server_handler/server_handler.h"
#include "handlers/server_handler/websocket_client.h"

enum ServerState_e {
    SERVER_STATE_RESET = 0,
    SERVER_STATE_CONNECTING = 1,
    SERVER_STATE_CONNECTED = 2,
    SERVER_STATE_CLOSED_GOING_AWAY = 4,
    SERVER_STATE_CLOSED_NORMAL = 5,
    SERVER_STATE_FAILED = 6,
};

// The server thread's own parts and its state, for the files of its folder (and
// tests): ServerHandler's face forwards to the same names here.
class ListenerLink : public ServerHandler {
public:
    using Client = WebsocketClient;

    static bool Initialize();
    static void ThreadFunction();
    static void StopThread();
    static void DeInitialize();
    // The server thread connects again at its next cycle.
    static void ResetServerState();
    // Sends one binary message; false while the link is down or when the send fails.
    static bool SendBytes(const unsigned char* data, unsigned size);
    // One connect attempt; true when connected.
    static bool Connect(bool validateCertificates);
    static void StartReceiver();
    static void WSKeepAlive(std::shared_ptr<EventUtil> terminate);

    // The state a close with this status leaves behind.
    static ServerState_e StateForCloseStatus(int status);

    static std::string m_strUri;
    static std::shared_ptr<Client> m_Client;
    // Whether m_Client may hold a connection (its connect succeeded or is
    // still pending); a client whose connect failed is closed already.
    // Both under m_mutexSend.
    static bool m_clientMayBeOpen;
    static std::shared_ptr<EventUtil> m_ThreadTerminateEvent;
    static std::unique_ptr<DeadlineTimer> m_pWSKeepAliveTimer;
    static std::atomic<int> m_State;
    // Sends, pings and every use or replacement of m_Client.
    static std::mutex m_mutexSend;
    // The keep-alive timer pointer; not the send lock, since the library's
    // thread restarts the timer while it completes sends.
    static std::mutex m_mutexKeepAliveTimer;
    // Counts connect attempts; handlers of a replaced client see a stale number.
    static std::atomic<uint64_t> m_connectionId;

    static uint32_t m_keepAliveTimeoutMs;  // 40 s after the connect or the last pong
    static uint32_t m_pingIntervalMs;      // 30 s between pings

private:
    // Hands the current client to the retired clients; the caller holds the send lock.
    static void RetireCurrentClient(const std::lock_guard<std::mutex>& sendLock);
    static void KeepAliveExpired(uint64_t connectionId);
    static void RestartKeepAlive(uint64_t connectionId);
    static void ReplaceKeepAliveTimer(std::unique_ptr<DeadlineTimer> timer);
    static void SendPing();
};

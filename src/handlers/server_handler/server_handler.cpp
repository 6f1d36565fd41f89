/*
 * Keeps one websocket link to the listener up and sends and receives over it. ThreadFunction
 * connects, sleeps while the link is up and retries when it falls; WSKeepAlive pings from a second
 * thread, pongs restart a timer, and its expiry declares the link failed. Each Connect raises
 * m_connectionId, and closes, pongs and expiries carrying an older number are ignored. m_mutexSend
 * guards m_Client and lets one send run at a time, while m_State is atomic and read without it.
 * Initialize must come before ThreadFunction, whose stop event it creates; StopThread sets that
 * event.
 */
#include "handlers/server_handler/server_handler_internal.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <cpprest/containerstream.h>
#include <cpprest/ws_client.h>

#include "application/settings.h"
#include "common/util/logger.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/server_handler/client_lifetime.h"
#include "handlers/server_handler/send_in_place.h"
#include "handlers/server_handler/socket_options.h"

using web::websockets::client::websocket_callback_client;
using web::websockets::client::websocket_client_config;
using web::websockets::client::websocket_close_status;
using web::websockets::client::websocket_incoming_message;
using web::websockets::client::websocket_message_type;
using web::websockets::client::websocket_outgoing_message;

// Read by the server thread without a lock, so Initialize and DeInitialize, which write it, must
// not run beside that thread.
std::string ListenerLink::m_strUri;
std::shared_ptr<ListenerLink::Client> ListenerLink::m_Client;
// Changed together with m_Client under m_mutexSend. It tells RetiredClients whether the client has
// to be closed before it can be destroyed.
bool ListenerLink::m_clientMayBeOpen = false;
// Made anew by each Initialize and dropped by DeInitialize; ThreadFunction and WSKeepAlive work on
// their own references.
std::shared_ptr<EventUtil> ListenerLink::m_ThreadTerminateEvent;
std::unique_ptr<DeadlineTimer> ListenerLink::m_pWSKeepAliveTimer;
std::atomic<int> ListenerLink::m_State{SERVER_STATE_RESET};
std::mutex ListenerLink::m_mutexSend;
std::mutex ListenerLink::m_mutexKeepAliveTimer;
// Number of the latest connection attempt; 0 until the first.
std::atomic<uint64_t> ListenerLink::m_connectionId{0};
// Must stay longer than the ping interval: with 40 s against 30 s, a pong that restarts the timer
// leaves about 10 s for the answer to the next ping.
uint32_t ListenerLink::m_keepAliveTimeoutMs = 40000;
uint32_t ListenerLink::m_pingIntervalMs = 30000;

namespace {

const char* const USERAGENT = "ZorvexDisplayService-Linux";
// Must not be empty: a pong echoes the ping's text, and the receiver drops messages of length 0
// before it looks at their type.
const char* const kPingText = "Are you there?";
RetiredClients g_retired;

bool IsSecure(const std::string& uri) { return uri.compare(0, 6, "wss://") == 0; }

// Trust exactly the authorities of the CA file: the library has already
// loaded the system's store into the context, which is replaced here.
void TrustOnly(boost::asio::ssl::context& context, const std::string& caFile) {
    // The context takes ownership of the new store and frees the old one.
    SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
    boost::system::error_code ec;
    context.load_verify_file(caFile, ec);
    // After a failure there is no falling back on the system's authorities: their store is already
    // gone.
    if (ec) LOG(4, "Unable to load CA file %s: %s", caFile.c_str(), ec.message().c_str());
}

websocket_client_config ClientConfig(bool validateCertificates, const std::string& uri) {
    websocket_client_config config;
    config.set_user_agent(USERAGENT);
    config.set_validate_certificates(validateCertificates);
    std::string caFile = Settings::GetServerCAFile();
    // In the other cases the library's own trust settings stay. The callback holds its own copy of
    // the path because it runs later, when this function has returned.
    if (validateCertificates && IsSecure(uri) && !caFile.empty()) {
        config.set_ssl_context_callback(
            [caFile](boost::asio::ssl::context& context) { TrustOnly(context, caFile); });
    }
    return config;
}

std::vector<unsigned char> ReadBody(const websocket_incoming_message& message) {
    std::vector<unsigned char> body(message.length());
    auto buffer = message.body().streambuf();
    // getn may deliver fewer bytes than asked for, so the body is cut to what arrived.
    size_t got = buffer.getn(body.data(), body.size()).get();
    body.resize(got);
    return body;
}

// A send that throws at once becomes a failed outcome, so callers handle both kinds of failure
// through WaitFor.
std::shared_ptr<TaskOutcome> SendOn(websocket_callback_client& client, websocket_outgoing_message message) {
    try {
        return Observe(client.send(std::move(message)));
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
}

bool LinkUp() { return ListenerLink::m_State == SERVER_STATE_CONNECTED; }

// Call it after m_State has changed. The other way round, the server thread could wake, still see
// the link up, and go back to a sleep without a timeout.
void NoteLinkDown() { LinkDownEvent().SetEvent(); }

// Waits for the stop while the link is up; once it goes down, waits on until
// the next retry cycle is due, counted from cycleStart. True on the stop.
bool SleepWhileLinkUp(const EventUtil& terminate, std::chrono::steady_clock::time_point cycleStart, int waitMs) {
    struct pollfd fds[2] = {{terminate.get_fd(), POLLIN, 0}, {LinkDownEvent().get_fd(), POLLIN, 0}};
    // No timeout, since there is nothing to retry while the link is up. The stop is tested first,
    // so it wins when both events are set.
    int n = poll(fds, 2, -1);
    if (n > 0 && (fds[0].revents & POLLIN)) return true;
    // Reset before the state is read: a link that falls after this sets the event again and wakes
    // the next poll.
    if (n > 0 && (fds[1].revents & POLLIN)) LinkDownEvent().ResetEvent();
    if (LinkUp()) return false;  // an earlier link's news, or a signal
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            cycleStart).count();
    // Keeps to the retry rhythm: with waitMs 5000 and 12300 ms elapsed, 2300 ms of the current
    // period are gone, so 2700 remain. The result lies between 1 and waitMs.
    int remainingMs = waitMs - static_cast<int>(elapsedMs % waitMs);
    struct pollfd stop = {terminate.get_fd(), POLLIN, 0};
    // A timeout and an interrupted poll both count as no stop; the latter merely brings the retry
    // forward.
    return poll(&stop, 1, remainingMs) > 0;
}

}  // namespace

// The unused parameter makes callers show that they hold a lock, which must be m_mutexSend. The
// reference is moved to g_retired, so the client is not destroyed on this thread.
void ListenerLink::RetireCurrentClient(const std::lock_guard<std::mutex>& /*sendLock*/) {
    g_retired.Add(std::move(m_Client), m_clientMayBeOpen);
    m_Client.reset();
    m_clientMayBeOpen = false;
}

bool ListenerLink::Initialize() {
    LOG(8, "Server Initialize Entry");
    m_strUri = Settings::GetServerFullAddress();
    m_State.exchange(SERVER_STATE_RESET);
    // Not fatal: sends still work, only with their steps on the pool's threads.
    if (!InstallInPlaceScheduler()) LOG(5, "Websocket sends run on the library's task pool");
    g_retired.Start();
    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
        RetireCurrentClient(lock);
    }
    // A new event each time, because one left set by an earlier stop would end the next server
    // thread at once.
    std::atomic_store(&m_ThreadTerminateEvent, std::make_shared<EventUtil>());
    LOG(8, "Server Initialize Exit");
    return std::atomic_load(&m_ThreadTerminateEvent)->get_fd() != -1;
}

void ListenerLink::DeInitialize() {
    LOG(8, "Server DeInitialize Entry");
    std::atomic_store(&m_ThreadTerminateEvent, std::shared_ptr<EventUtil>());
    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
        RetireCurrentClient(lock);
    }
    m_State.exchange(SERVER_STATE_RESET);
    m_strUri.clear();
    // Outside m_mutexSend on purpose: this joins the timer's thread, which may be in
    // KeepAliveExpired waiting for that mutex.
    ReplaceKeepAliveTimer(nullptr);
    // Comes last so that the client retired above is among those it waits for.
    g_retired.Finish();
    LOG(8, "Server DeInitialize Exit");
}

// Closes nothing itself: the woken server thread waits for its next retry, and the Connect made
// then retires the old client.
void ListenerLink::ResetServerState() {
    m_State.exchange(SERVER_STATE_RESET);
    NoteLinkDown();
}

void ListenerLink::StopThread() {
    LOG(8, "ServerHandler stop thread initiated");
    // A stop signal may come again while DeInitialize drops the event.
    std::shared_ptr<EventUtil> terminate = std::atomic_load(&m_ThreadTerminateEvent);
    if (terminate) terminate->SetEvent();
}

// 1001 and 1011 share one state, and codes not listed, such as 1006, count as failed. None of the
// results is the connected state, so the server thread reconnects after each.
ServerState_e ListenerLink::StateForCloseStatus(int status) {
    if (status == 1000) return SERVER_STATE_CLOSED_NORMAL;
    if (status == 1001 || status == 1011) return SERVER_STATE_CLOSED_GOING_AWAY;
    return SERVER_STATE_FAILED;
}

bool ListenerLink::Connect(bool validateCertificates) {
    std::shared_ptr<EventUtil> terminate = m_ThreadTerminateEvent;
    std::string error;
    try {
        web::uri uri{std::string(m_strUri)};
        auto client = std::make_shared<websocket_callback_client>(ClientConfig(validateCertificates, m_strUri));
        // Raised before the old client is retired, so that a close caused by the retirement is
        // already seen as an old one.
        uint64_t id = ++m_connectionId;
        client->set_close_handler([id](websocket_close_status status, const utility::string_t& reason,
                                       const std::error_code&) {
            LOG(8, "Server closing(0x%02x): %s", static_cast<unsigned>(status), reason.c_str());
            // A replaced client's close says nothing about the current link.
            if (id != m_connectionId) return;
            m_State.exchange(StateForCloseStatus(static_cast<int>(status)));
            NoteLinkDown();
        });
        {
            std::lock_guard<std::mutex> lock(m_mutexSend);
            // Both steps under one lock, so a sender finds either the old client or the new one.
            RetireCurrentClient(lock);
            m_Client = client;
            m_clientMayBeOpen = true;
        }
        // Installed before the connect, so that no message is missed.
        StartReceiver();
        // Set before the connect starts; afterwards it could overwrite the state set by an early
        // close.
        m_State.exchange(SERVER_STATE_CONNECTING);
        std::shared_ptr<TaskOutcome> outcome;
        try {
            outcome = Observe(client->connect(uri));
        } catch (const std::exception& e) {
            outcome = Failed(e.what());
        }
        if (WaitFor(outcome, terminate, nullptr, error)) {
            // A close that came before this point has already set its state.
            int connecting = SERVER_STATE_CONNECTING;
            m_State.compare_exchange_strong(connecting, SERVER_STATE_CONNECTED);
            // Answers go out as they are ready, not held for the listener's acknowledgement.
            int sockets = DisableNagleTowards(ListenerPort(m_strUri));
            LOG(8, "TCP_NODELAY set on %d socket(s)", sockets);
            // False when a close came first; the state then stays as the close handler left it.
            return LinkUp();
        }
        // An unfinished outcome means the wait was given up while the connect was pending. That
        // client may still open, so it stays marked for closing.
        if (outcome->finished) {
            std::lock_guard<std::mutex> lock(m_mutexSend);
            if (m_Client == client) m_clientMayBeOpen = false;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A bad address, a failed connect and a stop during the wait all end here.
    m_State.exchange(SERVER_STATE_FAILED);
    LOG(5, "Connect failed: %s", error.c_str());
    return false;
}

void ListenerLink::StartReceiver() {
    LOG(8, "ServerHandler::StartReceiver Entry");
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
        client = m_Client;
    }
    if (client) {
        // Connect has already raised the number and stored the client, both of which are read
        // here; the order of those steps matters.
        uint64_t id = m_connectionId;
        client->set_message_handler([id](const websocket_incoming_message& message) {
            // Nothing may escape into the library's thread that runs this handler, so failures are
            // only logged.
            try {
                if (message.length() == 0) return;
                std::vector<unsigned char> body = ReadBody(message);
                if (message.message_type() == websocket_message_type::pong) {
                    RestartKeepAlive(id);
                    return;
                }
                LOG(8, "Sending webserver msg to command handler");
                CommandHandler::SendMessage(TRIGGER_SERVER_MSG, body.data(), static_cast<unsigned>(body.size()));
            } catch (const std::exception& e) {
                LOG(4, "Exception: %s", e.what());
            }
        });
    }
    LOG(8, "ServerHandler::StartReceiver Exit");
}

void ListenerLink::RestartKeepAlive(uint64_t connectionId) {
    if (connectionId != m_connectionId) return;
    LOG(8, "Restart Keep alive timer");
    std::lock_guard<std::mutex> lock(m_mutexKeepAliveTimer);
    // A pong that arrives before ThreadFunction has installed the timer finds none, and is only
    // logged.
    if (!m_pWSKeepAliveTimer || !m_pWSKeepAliveTimer->RestartTimer()) LOG(2, "Keep Alive Timer restart failed");
}

// Null just removes the timer. The old one is swapped out under the lock and destroyed after it,
// so that a pong handler does not have to wait for the join.
void ListenerLink::ReplaceKeepAliveTimer(std::unique_ptr<DeadlineTimer> timer) {
    std::unique_ptr<DeadlineTimer> old;
    {
        std::lock_guard<std::mutex> lock(m_mutexKeepAliveTimer);
        old = std::move(m_pWSKeepAliveTimer);
        m_pWSKeepAliveTimer = std::move(timer);
        if (m_pWSKeepAliveTimer) m_pWSKeepAliveTimer->StartTimer();
    }
    old.reset();  // joins its thread, outside the lock
}

void ListenerLink::KeepAliveExpired(uint64_t connectionId) {
    if (connectionId != m_connectionId) return;
    // Set before m_mutexSend is taken: a stalled send holds that mutex and lets go only when it
    // sees the link down. Locking first would leave both waiting.
    m_State.exchange(SERVER_STATE_FAILED);
    NoteLinkDown();
    LOG(7, "Server Connection Interrupted");
    std::lock_guard<std::mutex> lock(m_mutexSend);
    // Checked again, since Connect may have put in another client while this thread waited for the
    // lock.
    if (!m_Client || connectionId != m_connectionId) return;
    LOG(7, "Server abnormal closing ....");
    try {
        // The outcome is not waited for, which would hold up senders while the lock is held.
        Observe(m_Client->close(websocket_close_status::protocol_error, ""));
    } catch (const std::exception& e) {
        LOG(4, "Exception: %s", e.what());
    }
    LOG(7, "Server abnormal close success");
}

void ListenerLink::ThreadFunction() {
    LOG(8, "Server ThreadFunction Entry");
    std::shared_ptr<EventUtil> terminate = m_ThreadTerminateEvent;
    unsigned retry = Settings::GetServerRetryInterval();
    LOG(8, "Server Retry interval (%u)", retry);
    // An interval of 0 would spin while the link is up.
    int waitMs = static_cast<int>(std::max(1u, std::min(retry, 86400u)) * 1000);
    // A thread of its own, so that pings go out while this one sleeps without a timeout.
    std::thread keepAlive(&ListenerLink::WSKeepAlive, terminate);
    try {
        for (;;) {
            auto cycleStart = std::chrono::steady_clock::now();
            if (m_State != SERVER_STATE_CONNECTED) {
                LOG(7, "ServerHandler::Establishing connection (%s)...", m_strUri.c_str());
                if (Connect(true)) {
                    // Connect runs on this thread, so the number read here is that of the link
                    // just made.
                    uint64_t id = m_connectionId;
                    ReplaceKeepAliveTimer(MakeOneShotTimer("WSKA", m_keepAliveTimeoutMs, [id] { KeepAliveExpired(id); }));
                    LOG(7, "ServerHandler::Connection established Successfully");
                    LOG(8, "ServerHandler::SENDING  TRIGGER_INIT_SEQ");
                    CommandHandler::SendMessage(TRIGGER_INIT_SEQ, nullptr, 0);
                } else {
                    LOG(5, "ServerHandler::Unable to establish a connection");
                }
            }
            // Without an event nothing could end the loop, so one attempt is made and the thread
            // leaves.
            if (!terminate) break;
            // Asked afresh, because the link may have fallen since Connect returned; the timed
            // wait below then applies.
            if (LinkUp()) {
                if (SleepWhileLinkUp(*terminate, cycleStart, waitMs)) break;
                continue;
            }
            struct pollfd fd = {terminate->get_fd(), static_cast<short>(terminate->get_events()), 0};
            if (poll(&fd, 1, waitMs) > 0) break;
        }
    } catch (const std::exception& e) {
        LOG(3, "Server thread crashed: %s", e.what());
        // Also ends the keep-alive thread; without it the join below would not return.
        if (terminate) terminate->SetEvent();
    } catch (...) {
        LOG(3, "Server thread crashed");
        if (terminate) terminate->SetEvent();
    }
    LOG(7, "Server Handler Thread exit triggered");
    LOG(7, "Wait for Websocket keepalive thread completion ...");
    keepAlive.join();
    LOG(7, "Websocket Keep alive thread completed");
    ReplaceKeepAliveTimer(nullptr);
    LOG(8, "Server ThreadFunction Exit");
}

void ListenerLink::WSKeepAlive(std::shared_ptr<EventUtil> terminate) {
    LOG(8, "Entry");
    if (!terminate) {
        LOG(4, "Exit events not registered");
        return;
    }
    for (;;) {
        struct pollfd fd = {terminate->get_fd(), static_cast<short>(terminate->get_events()), 0};
        int n = poll(&fd, 1, static_cast<int>(m_pingIntervalMs));
        // A timeout, and nothing else, leads to a ping. An interrupted poll starts the whole
        // interval again.
        if (n > 0) break;
        if (n < 0) {
            if (errno != EINTR) LOG(4, "Error in polling");
            continue;
        }
        SendPing();
    }
    LOG(7, "Websocket Keep Alive exit event triggered");
    LOG(6, "Exiting");
}

void ListenerLink::SendPing() {
    std::lock_guard<std::mutex> lock(m_mutexSend);
    if (!LinkUp() || !m_Client) return;
    LOG(8, "Send ping message");
    std::shared_ptr<Client> client = m_Client;
    websocket_outgoing_message message;
    message.set_ping_message(kPingText);
    std::string error;
    // The lock is held until the ping completes, so pings and data sends take turns; the wait is
    // given up once the link is down.
    if (!WaitFor(SendOn(*client, std::move(message)), m_ThreadTerminateEvent, [] { return !LinkUp(); }, error))
        LOG(4, "Exception: %s", error.c_str());
}

// True only when the send has completed successfully. A null or empty buffer returns false without
// a log line about it.
bool ListenerLink::SendBytes(const unsigned char* data, unsigned size) {
    std::lock_guard<std::mutex> lock(m_mutexSend);
    LOG(8, "ServerHandler::SendBytes Entry");
    bool sent = false;
    if (!LinkUp() || !m_Client) {
        LOG(4, "Websocket not ready for sending bytes");
    } else if (data != nullptr && size != 0) {
        std::shared_ptr<Client> client = m_Client;
        websocket_outgoing_message message;
        // The stream owns a copy, because a send that is given up may still be reading after the
        // caller's buffer is gone.
        std::vector<uint8_t> body(data, data + size);
        message.set_binary_message(concurrency::streams::bytestream::open_istream(std::move(body)), size);
        std::shared_ptr<TaskOutcome> outcome;
        {
            // The library's steps of this send run here, not on its pool; the
            // write itself is its socket thread's.
            SendInPlace inPlace;
            outcome = SendOn(*client, std::move(message));
        }
        std::string error;
        // A send that never completes (a listener that stopped reading) is
        // given up once the link is declared down, so the lock is released.
        sent = WaitFor(outcome, m_ThreadTerminateEvent, [] { return !LinkUp(); }, error);
        if (!sent) LOG(4, "Exception: %s", error.c_str());
    }
    LOG(8, "ServerHandler::SendBytes Exit");
    return sent;
}

// ---- the face: what the other threads call

bool ServerHandler::Initialize() { return ListenerLink::Initialize(); }
// Blocks until the stop, so it needs a thread of its own.
void ServerHandler::ThreadFunction() { ListenerLink::ThreadFunction(); }
// Only signals: the server thread may still be running when this returns.
void ServerHandler::StopThread() { ListenerLink::StopThread(); }
void ServerHandler::DeInitialize() { ListenerLink::DeInitialize(); }
void ServerHandler::ResetServerState() { ListenerLink::ResetServerState(); }
bool ServerHandler::SendBytes(const unsigned char* data, unsigned size) { return ListenerLink::SendBytes(data, size); }

#pragma once

// The websocket link to the management listener: connects and reconnects,
// pings, declares the link dead when pongs stop, forwards every message to
// the command handler and sends the response thread's packets. This is what
// the other threads call; the rest is in server_handler_internal.h.
class ServerHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void StopThread();
    static void DeInitialize();
    // The server thread connects again at its next cycle.
    static void ResetServerState();
    // Sends one binary message; false while the link is down or when the send fails.
    static bool SendBytes(const unsigned char* data, unsigned size);
};

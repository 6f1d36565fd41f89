#pragma once

#include <string>

// Port of a "ws://" or "wss://" address: the one it names, else 80 or 443.
int ListenerPort(const std::string& uri);

// Turns Nagle's algorithm off on every connected TCP socket of this process
// whose peer listens on port. The websocket library leaves it on and does
// not hand out its sockets; with it on, an answer that follows another within
// a round trip waits for the peer's delayed acknowledgement (some 40 ms).
// Returns the number of sockets changed.
int DisableNagleTowards(int port);

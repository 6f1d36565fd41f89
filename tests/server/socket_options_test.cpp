// Nagle's algorithm is turned off on the connections to the listener's port only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "handlers/server_handler/socket_options.h"

namespace {

// A listening socket on a free loopback port, and a client connected to it.
struct Connection {
    // Both descriptors start at -1, so when the constructor returns early the destructor's close
    // of the unopened client merely fails with EBADF.
    int server = -1;
    int client = -1;
    int port = 0;

    Connection() {
        server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname
        // then writes the chosen port back into address, and connect uses it below. Nothing calls
        // accept: the kernel completes the handshake within the backlog of 1.
        if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 1) != 0 ||
            getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port = ntohs(address.sin_port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "no connect";
    }
    ~Connection() {
        close(client);
        close(server);
    }
};

int NoDelay(int fd) {
    // A failed getsockopt leaves -1 here, which the checks for 0 reject.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value;
}

TEST(SocketOptions, NagleGoesOffOnTheListenerConnectionOnly) {
    Connection listener;
    Connection other;
    ASSERT_EQ(0, NoDelay(listener.client));

    // Of the four sockets opened here only listener.client has this port as its peer, hence the 1.
    EXPECT_EQ(1, DisableNagleTowards(listener.port));

    EXPECT_NE(0, NoDelay(listener.client));
    EXPECT_EQ(0, NoDelay(other.client)) << "a connection to another port";
    EXPECT_EQ(0, NoDelay(listener.server)) << "a socket without a peer";
    EXPECT_EQ(0, DisableNagleTowards(0));
}

TEST(SocketOptions, ListenerPortOfAnAddress) {
    // An explicit port wins; otherwise the scheme decides, 443 for wss and 80 for ws. The colons
    // inside a bracketed IPv6 address must not be taken for the port separator.
    const struct {
        const char* uri;
        int port;
    } cases[] = {
        {"ws://127.0.0.1:8765/ZorvexMorvaneHostListener", 8765},
        {"wss://listener.example.org/ZorvexMorvaneHostListener", 443},
        {"ws://listener.example.org/ZorvexMorvaneHostListener", 80},
        {"wss://[::1]:9443/path", 9443},
    };
    for (const auto& c : cases) EXPECT_EQ(c.port, ListenerPort(c.uri)) << c.uri;
}

}  // namespace

/*
 * Sorts MQTT connections by the protocol level in their first packet. One thread accepts and gives
 * each client a thread of its own, where serve() collects bytes until connectLevel() can decide:
 * level 5 is refused, level 4 is relayed to the upstream port, the rest is closed. Session threads
 * stay in `sessions_` until the destructor joins them; the loops poll for 100 ms at a time so that
 * they notice `stop_`.
 */
#include "old_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "loopback.h"

namespace gatewaytest {

namespace {

// The protocol level of the CONNECT packet at the start of `in` (4: 3.1.1, 5: MQTT 5), 0 while
// not enough has come, -1 when it is no CONNECT.
int connectLevel(const std::string& in) {
    if (in.empty()) return 0;
    if ((static_cast<unsigned char>(in[0]) >> 4) != 1) return -1;
    std::size_t at = 1;
    while (at < in.size() && (static_cast<unsigned char>(in[at]) & 0x80)) ++at;  // remaining length
    ++at;
    // Protocol name: two length bytes and "MQTT", then the level.
    if (in.size() < at + 7) return 0;
    // For the bytes 10 0C 00 04 4D 51 54 54 04, `at` is 2 after the single length byte, nine bytes
    // are needed, and index 8 holds level 4.
    return static_cast<unsigned char>(in[at + 6]);
}

}  // namespace

OldBroker::OldBroker(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind asked for port 0, so the kernel chose a free one, and getsockname reveals it.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

OldBroker::~OldBroker() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // Joined before the sessions: from here on no new one can be added while the loop below walks
    // the list.
    acceptor_.join();
    ::close(listen_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : sessions_) t.join();
}

void OldBroker::acceptLoop() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.emplace_back([this, client] { serve(client); });
    }
}

void OldBroker::serve(int client) {
    std::string first;
    char buffer[16384];
    int level = 0;
    while (!stop_ && level == 0) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        first.append(buffer, static_cast<std::size_t>(n));
        level = connectLevel(first);
    }
    if (level == 5) {
        // CONNACK with reason code 0x84, unsupported protocol version, and no properties.
        ++refused_;
        // The length is given because the text holds zero bytes; without it the string would end
        // after two.
        sendAll(client, std::string("\x20\x03\x00\x84\x00", 5));
    }
    const int up = level == 4 ? connectLoopback(upstream_) : -1;
    // The bytes read to find the level include the CONNECT itself, so the upstream must get them
    // before the relay starts.
    if (up >= 0 && sendAll(up, first)) {
        pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        bool open = true;
        while (!stop_ && open) {
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!p[i].revents) continue;
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                // A hang-up also sets revents; recv then returns 0 or -1, and the relay ends
                // without building a string from that length.
                open = n > 0 && sendAll(p[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }
    if (up >= 0) ::close(up);
    ::close(client);
}

}  // namespace gatewaytest

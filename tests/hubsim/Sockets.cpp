/*
 * Opens listening and outgoing TCP sockets and converts between addresses and text. Both ways of
 * opening resolve the host first, then try the resolved addresses in order until one works; a
 * failed attempt closes its descriptor and leaves its message in error, so the caller sees the
 * last failure. A returned descriptor belongs to the caller.
 */
#include "tests/hubsim/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubsim {

namespace {
// Frees the resolver's list on every return path. It is handed to resolve by reference, so one
// object owns the list.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList()
    {
        if (first != nullptr)
            freeaddrinfo(first);
    }
};

// "host:port" or "[v6]:port" in numbers; "?" when they cannot be had.
std::string addressText(const sockaddr* address, socklen_t length)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) !=
        0)
        return "?";
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                          : std::string(host) + ":" + service;
}

// With passive set, an empty host stands for the wildcard address; otherwise it stands for
// loopback. The port is always digits, so AI_NUMERICSERV avoids a service name lookup.
bool resolve(const std::string& host, uint16_t port, bool passive, AddressList& list, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list.first);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    return true;
}

// Zero or less keeps the system's sizes. Results are ignored because a socket with other buffer
// sizes still works.
void setBuffers(int fd, int bufferBytes)
{
    if (bufferBytes <= 0)
        return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
}

// Reads errno, so call it before close or anything else that may overwrite it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}
} // namespace

int listenOn(const std::string& host, uint16_t port, int bufferBytes, uint16_t& boundPort, std::string& error)
{
    AddressList list;
    if (!resolve(host, port, true, list, error))
        return -1;
    // The first address that can be listened on wins: a name with both an IPv6 and an IPv4 address
    // gets one socket, not two.
    for (addrinfo* entry = list.first; entry != nullptr; entry = entry->ai_next) {
        const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            error = systemError("socket");
            continue;
        }
        // Lets a restarted process bind the port while old connections linger in TIME_WAIT.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Set before listen, because TCP settles window scaling during the connection handshake.
        setBuffers(fd, bufferBytes);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // getsockname comes last because the system picks the real port at bind when port is 0.
        if (bind(fd, entry->ai_addr, entry->ai_addrlen) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            error = systemError("listening on " + addressText(entry->ai_addr, entry->ai_addrlen));
            close(fd);
            continue;
        }
        boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        return fd;
    }
    return -1;
}

int connectTo(const std::string& host, uint16_t port, int bufferBytes, std::chrono::milliseconds timeout,
              std::string& error)
{
    AddressList list;
    if (!resolve(host, port, false, list, error))
        return -1;
    error = "no address for " + host;
    for (addrinfo* entry = list.first; entry != nullptr; entry = entry->ai_next) {
        // Built before connect, so that the lookup inside addressText cannot disturb the errno
        // read below.
        const std::string target = addressText(entry->ai_addr, entry->ai_addrlen);
        const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            error = systemError("socket");
            continue;
        }
        setBuffers(fd, bufferBytes);
        if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0)
            return fd;
        // A non-blocking connect normally reports EINPROGRESS and finishes in the background; any
        // other error is final for this address.
        if (errno != EINPROGRESS) {
            error = systemError("connecting to " + target);
            close(fd);
            continue;
        }
        pollfd wait{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&wait, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the
        // result: a refused connection gives ready 1 and pending ECONNREFUSED.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0)
            return fd;
        // pending is still 0 when poll or getsockopt itself failed, and then errno has the reason.
        error = ready == 0 ? "timed out connecting to " + target
                           : "connecting to " + target + ": " + std::strerror(pending != 0 ? pending : errno);
        close(fd);
    }
    return -1;
}

// Tests by really listening on an ephemeral port, which is released at once.
bool ipv6Loopback()
{
    uint16_t port = 0;
    std::string error;
    const int fd = listenOn("::1", 0, 0, port, error);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void prepareSessionSocket(int fd)
{
    // The flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Turns off Nagle's algorithm, so small messages do not wait for earlier ones to be
    // acknowledged.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string peerText(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "?";
    return addressText(reinterpret_cast<sockaddr*>(&address), length);
}

bool splitHostPort(const std::string& text, std::string& host, uint16_t& port)
{
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:5000" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port text starts at index 6.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            portText = text.substr(close + 2);
        }
    } else {
        // Only a single colon separates a port. "::1" has its first colon at 0 and its last at 1,
        // so it is taken whole as the host.
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos && text.find(':') == colon) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            host = text; // a bare IPv6 address or a name
        }
    }
    port = 0;
    // "host" passes with port 0, but "host:" promises a port and fails.
    if (portText.empty())
        return text.empty() || text.back() != ':';
    unsigned long value = 0;
    for (char c : portText) {
        // The limit is checked after each digit, so a long number cannot overflow: "65536" reaches
        // 6553 * 10 + 6 and is refused.
        if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned long>(c - '0')) > 65535)
            return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace hubsim

// The yardstick of the transfer benchmark: the same exchanges as qxbench's
// rounds (SIZE bytes out and a 16-byte answer, a 16-byte request and SIZE
// bytes back) over one plain loopback TCP connection between two processes,
// with nothing in between.
//
//   qxecho --listen 127.0.0.1:0                    # the peer; prints its port
//   qxecho --peer 127.0.0.1:PORT --size N --transfers N
//
// The peer serves one connection at a time, for as long as it runs. The
// client prints the figures in qxbench's form.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A stream socket may take only part of the buffer, so this keeps sending from where the last call
// stopped. A size of 0 succeeds without a call, and an error gives false with part of the data
// possibly sent.
bool fullSend(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// TCP keeps no message boundaries, so the loop gathers pieces until exactly size bytes are in.
// recv returns 0 once the other side has closed, which ends the read with false just as an error
// does.
bool fullRecv(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// HOST:PORT with a numeric IPv4 host.
bool address(const std::string& text, sockaddr_in& out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    // The range is checked before the cast to 16 bits below, which would otherwise wrap 65537 to
    // 1. Port 0 passes, because a listener may ask the system to pick a port.
    if (port < 0 || port > 65535 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1)
        return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// Without this, Nagle's algorithm could hold back a small segment until earlier data is
// acknowledged, and that delay would show up in the round times.
void noDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Each connection starts with the size, as 4 bytes; then the rounds.
int serve(const sockaddr_in& where)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound = where;
    socklen_t length = sizeof bound;
    const int on = 1;
    // Has to come before bind to have an effect: it lets a restarted peer take a port whose old
    // connections are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        std::fprintf(stderr, "qxecho: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("qxecho listening on 127.0.0.1:%u\n", ntohs(bound.sin_port));
    // The loop below never ends, and stdout to a pipe is fully buffered, so a script waiting for
    // the port would not see it without the flush.
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        noDelay(fd);
        uint8_t sizeBytes[4];
        uint32_t size = 0;
        if (fullRecv(fd, sizeBytes, 4)) {
            // The size travels in the machine's own byte order, which suits two processes on one
            // host.
            std::memcpy(&size, sizeBytes, 4);
            std::vector<uint8_t> buffer(size);
            uint8_t small[16] = {};
            // Mirrors the order of calls in run(): each side receives while the other sends. The
            // loop ends when the client closes, since a receive then fails, and the listener goes
            // on to the next connection.
            while (fullRecv(fd, buffer.data(), size) && fullSend(fd, small, sizeof small) &&
                   fullRecv(fd, small, sizeof small) && fullSend(fd, buffer.data(), size)) {
            }
        }
        close(fd);
    }
}

// Needs transfers of at least 1, which main() checks, because the percentiles index into the list
// of rounds.
int run(const sockaddr_in& peer, uint32_t size, long transfers)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        std::fprintf(stderr, "qxecho: cannot connect: %s\n", std::strerror(errno));
        return 1;
    }
    noDelay(fd);
    uint8_t sizeBytes[4];
    std::memcpy(sizeBytes, &size, 4);
    std::vector<uint8_t> sent(size, 0x5A), back(size);
    uint8_t small[16] = {};
    std::vector<double> rounds;
    rounds.reserve(static_cast<size_t>(transfers));
    bool ok = fullSend(fd, sizeBytes, 4);
    // Taken after connecting and sending the size, so that setup stays out of the total.
    const auto start = Clock::now();
    for (long round = 0; ok && round < transfers; ++round) {
        const auto t0 = Clock::now();
        ok = fullSend(fd, sent.data(), size) && fullRecv(fd, small, sizeof small) &&
             fullSend(fd, small, sizeof small) && fullRecv(fd, back.data(), size);
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "qxecho: the exchange failed\n");
        return 1;
    }
    std::sort(rounds.begin(), rounds.end());
    const double p50 = rounds[rounds.size() / 2];
    // With 1000 rounds this is index 990 of the sorted times, and p50 is index 500; with a single
    // round both are index 0.
    const double p99 = rounds[std::min(rounds.size() - 1, rounds.size() * 99 / 100)];
    // Counts the payload in both directions but not the 16-byte messages: 1000 rounds of 65536
    // bytes give 131072000.
    const double bytes = 2.0 * size * static_cast<double>(rounds.size());
    std::printf("transfers=%zu bytes=%.0f seconds=%.6f MBps=%.1f p50_us=%.0f p99_us=%.0f\n", rounds.size(), bytes,
                seconds, bytes / seconds / 1e6, p50, p99);
    return 0;
}

void usage()
{
    std::fprintf(stderr, "usage: qxecho --listen HOST:PORT\n"
                         "       qxecho --peer HOST:PORT [--size BYTES] [--transfers N]\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string listenAt, peerAt;
    long size = 65536, transfers = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--listen")
            listenAt = argv[i + 1];
        else if (arg == "--peer")
            peerAt = argv[i + 1];
        else if (arg == "--size")
            size = std::strtol(argv[i + 1], nullptr, 10);
        else if (arg == "--transfers")
            transfers = std::strtol(argv[i + 1], nullptr, 10);
        else
            return usage(), 2;
    }
    sockaddr_in where{};
    // A listen address takes precedence over a peer, and size and transfers then play no part.
    if (!listenAt.empty())
        return address(listenAt, where) ? serve(where) : (usage(), 2);
    // The upper limit is 50331648 bytes, so the cast to 32 bits below loses nothing.
    if (peerAt.empty() || !address(peerAt, where) || size < 1 || size > (48L << 20) || transfers < 1)
        return usage(), 2;
    return run(where, static_cast<uint32_t>(size), transfers);
}

// Throughput of the frame path (sendMsg on one thread, readMsg on another)
// over a loopback TCP connection, beside plain send/recv of the same bytes
// on the same kind of connection.
//
//   qxbench_framing [seconds-per-row]
#include "connection/TCPTransport.h"
#include "tests/support/MemoryApplication.h"

#include <wx/init.h>
#include <wx/log.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void loopbackPair(int& a, int& b)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("listen");
        exit(1);
    }
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    b = accept(listener, nullptr, nullptr);
    close(listener);
    const int on = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Messages per second through sendMsg/readMsg for about `seconds`.
double framedRate(uint32_t payload, bool compress, bool compressible, double seconds)
{
    MemoryApplication app;
    app.configWriteString("/Transport/CompressionLimit", compress ? "384" : "-1");
    int a, b;
    loopbackPair(a, b);
    TCPTransport writer(a, &app, "127.0.0.1", 1, false);
    TCPTransport reader(b, &app, "127.0.0.1", 1, false);
    ConnectionLink writerLink, readerLink;
    writer.setConnection(&writerLink);
    reader.setConnection(&readerLink);

    std::vector<uint8_t> pattern(payload);
    std::mt19937 random(1);
    for (uint32_t i = 0; i < payload; ++i)
        pattern[i] = compressible ? static_cast<uint8_t>("usb data "[i % 9]) : static_cast<uint8_t>(random());

    std::atomic<long> received{0};
    std::thread consumer([&] {
        while (reader.readMsg())
            ++received;
    });
    GrowBuffer frame;
    const auto start = Clock::now();
    long sent = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, payload, 1, static_cast<uint64_t>(sent));
        std::memcpy(msgPayload(message.get()), pattern.data(), payload);
        if (!writer.sendMsg(message, frame))
            break;
        ++sent;
    }
    while (received.load() < sent)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    writer.close();
    reader.close();
    consumer.join();
    writer.cleanup();
    reader.cleanup();
    return sent / elapsed;
}

// The same bytes (8-byte frame header + message) with plain send/recv.
double plainRate(uint32_t payload, double seconds)
{
    int a, b;
    loopbackPair(a, b);
    const size_t unit = 8 + kMessageHeaderSize + payload;
    std::vector<uint8_t> out(unit, 0x5a), in(unit);
    std::atomic<long> received{0};
    std::thread consumer([&] {
        for (;;) {
            size_t done = 0;
            while (done < unit) {
                const ssize_t n = recv(b, in.data() + done, unit - done, MSG_WAITALL);
                if (n <= 0)
                    return;
                done += static_cast<size_t>(n);
            }
            ++received;
        }
    });
    const auto start = Clock::now();
    long sent = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        size_t done = 0;
        while (done < unit) {
            const ssize_t n = send(a, out.data() + done, unit - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ++sent;
    }
    while (received.load() < sent)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    shutdown(a, SHUT_RDWR);
    consumer.join();
    close(a);
    close(b);
    return sent / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    wxLog::EnableLogging(false);
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    const uint32_t sizes[] = {64, 4096, 65536, 1048576};
    std::printf("%-9s %-24s %12s %12s %12s %7s\n", "size", "mode", "framed MB/s", "plain MB/s", "framed msg/s",
                "ratio");
    for (uint32_t size : sizes) {
        const double plain = plainRate(size, seconds);
        struct Mode {
            const char* name;
            bool compress;
            bool compressible;
        };
        const Mode modes[] = {{"uncompressed", false, false},
                              {"LZ4, compressible data", true, true},
                              {"LZ4, random data", true, false}};
        for (const Mode& mode : modes) {
            const double framed = framedRate(size, mode.compress, mode.compressible, seconds);
            const double bytes = 8.0 + kMessageHeaderSize + size;
            std::printf("%-9u %-24s %12.1f %12.1f %12.0f %7.2f\n", size, mode.name, framed * bytes / 1e6,
                        plain * bytes / 1e6, framed, framed / plain);
        }
    }
    return 0;
}

// Throughput of the frame path (sendMsg on one thread, readMsg on another)
// over a loopback TCP connection, beside plain send/recv of the same frames
// with the same calls per message on the same kind of connection.
//
//   qxbench_framing [seconds-per-run]
#include "connection/TCPTransport.h"
#include "tests/support/MemoryApplication.h"

#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

// How long a row waits for the reader to catch up once the sender stops; a
// reader that died or hangs cannot hold the benchmark longer.
constexpr double kDrainSeconds = 10.0;

struct Rate {
    double messagesPerSecond = 0;
    bool complete = true; // every message sent was received
};

std::vector<uint8_t> payloadPattern(uint32_t payload, bool compressible)
{
    std::vector<uint8_t> pattern(payload);
    std::mt19937 random(1);
    for (uint32_t i = 0; i < payload; ++i)
        pattern[i] = compressible ? static_cast<uint8_t>("usb data "[i % 9]) : static_cast<uint8_t>(random());
    return pattern;
}

// Sends for about `seconds`, then waits (bounded) until the consumer has
// counted every message or has ended.
template <typename SendOne>
Rate runRow(double seconds, SendOne sendOne, const std::atomic<long>& received, const std::atomic<bool>& consumerEnded)
{
    const auto start = Clock::now();
    long sent = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        if (!sendOne(sent))
            break;
        ++sent;
    }
    const auto drainUntil = Clock::now() + std::chrono::duration<double>(kDrainSeconds);
    while (received.load() < sent && !consumerEnded.load() && Clock::now() < drainUntil)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Rate rate;
    rate.messagesPerSecond = received.load() / elapsed;
    rate.complete = received.load() == sent;
    return rate;
}

// Messages per second through sendMsg on this thread and readMsg on another.
Rate framedRate(uint32_t payload, long compressionLimit, bool compressible, double seconds)
{
    MemoryApplication app;
    app.configWriteString("/Transport/CompressionLimit", wxString::Format("%ld", compressionLimit));
    int a, b;
    loopbackPair(a, b);
    TCPTransport writer(a, &app, "127.0.0.1", 1, false);
    TCPTransport reader(b, &app, "127.0.0.1", 1, false);
    ConnectionLink writerLink, readerLink;
    writer.setConnection(&writerLink);
    reader.setConnection(&readerLink);
    const std::vector<uint8_t> pattern = payloadPattern(payload, compressible);

    std::atomic<long> received{0};
    std::atomic<bool> consumerEnded{false};
    std::thread consumer([&] {
        while (reader.readMsg())
            ++received;
        consumerEnded = true;
        reader.close(); // a writer blocked on a full socket gives up
    });
    GrowBuffer frame;
    const Rate rate = runRow(
        seconds,
        [&](long sequence) {
            MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, payload, 1, static_cast<uint64_t>(sequence));
            std::memcpy(msgPayload(message.get()), pattern.data(), payload);
            return writer.sendMsg(message, frame);
        },
        received, consumerEnded);
    writer.close();
    reader.close();
    consumer.join();
    writer.cleanup();
    reader.cleanup();
    return rate;
}

bool sendAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = recv(fd, data, length, MSG_WAITALL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The same frames (8-byte header, then the message uncompressed) with plain
// send/recv and the same calls per message as the framed path without
// compression: a plain transport writes header and message in one sendmsg,
// here one send of the whole frame, whatever its size; the reader takes the
// header and then the message, each with one waiting recv.
Rate plainRate(uint32_t payload, double seconds)
{
    int a, b;
    loopbackPair(a, b);
    const uint32_t n = static_cast<uint32_t>(kMessageHeaderSize) + payload;
    std::vector<uint8_t> out(8 + n, 0);
    putU32(out.data() + 4, n);
    setMsgType(out.data() + 8, MSG_BULK_INT_TRANSFER);
    setMsgLength(out.data() + 8, payload);
    const std::vector<uint8_t> pattern = payloadPattern(payload, true);
    std::memcpy(out.data() + 8 + kMessageHeaderSize, pattern.data(), payload);

    std::atomic<long> received{0};
    std::atomic<bool> consumerEnded{false};
    std::thread consumer([&] {
        std::vector<uint8_t> in(n);
        uint8_t header[8];
        while (recvAll(b, header, sizeof header) && getU32(header + 4) == n && recvAll(b, in.data(), n))
            ++received;
        consumerEnded = true;
        shutdown(b, SHUT_RDWR);
    });
    const Rate rate = runRow(
        seconds,
        [&](long) { return sendAll(a, out.data(), out.size()); },
        received, consumerEnded);
    shutdown(a, SHUT_RDWR);
    consumer.join();
    close(a);
    close(b);
    return rate;
}

Rate median(std::vector<Rate> rates)
{
    std::sort(rates.begin(), rates.end(),
              [](const Rate& x, const Rate& y) { return x.messagesPerSecond < y.messagesPerSecond; });
    Rate middle = rates[rates.size() / 2];
    for (const Rate& r : rates)
        middle.complete = middle.complete && r.complete;
    return middle;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    wxLog::EnableLogging(false);
    const double seconds = argc > 1 ? atof(argv[1]) : 0.4;
    constexpr int kRuns = 5;
    const uint32_t sizes[] = {64, 4096, 65536, 1048576};
    struct Mode {
        const char* name;
        long compressionLimit; // 0: every message is offered to LZ4
        bool compressible;
    };
    const Mode modes[] = {{"off", -1, true}, {"on, compressible data", 0, true}, {"on, random data", 0, false}};
    std::printf("Messages of 33 + payload bytes; MB/s counts message bytes delivered.\n"
                "Median of %d runs of %.2f s; the runs of one payload size take turns, so that a busy\n"
                "moment of the machine does not fall on one column only. Plain: the same frames, uncompressed.\n",
                kRuns, seconds);
    std::printf("%-8s %-23s %12s %12s %7s\n", "payload", "compression", "framed MB/s", "plain MB/s", "ratio");
    for (uint32_t size : sizes) {
        std::vector<Rate> plainRuns;
        std::vector<std::vector<Rate>> framedRuns(std::size(modes));
        for (int run = 0; run < kRuns; ++run) {
            plainRuns.push_back(plainRate(size, seconds));
            for (size_t m = 0; m < std::size(modes); ++m)
                framedRuns[m].push_back(framedRate(size, modes[m].compressionLimit, modes[m].compressible, seconds));
        }
        const Rate plain = median(plainRuns);
        const double bytes = static_cast<double>(kMessageHeaderSize + size);
        const char* sizeText = size >= 1048576 ? "1 MiB" : size >= 65536 ? "64 KiB" : size >= 4096 ? "4 KiB" : "64 B";
        for (size_t m = 0; m < std::size(modes); ++m) {
            const Rate framed = median(framedRuns[m]);
            std::printf("%-8s %-23s %12.1f %12.1f %7.2f%s\n", sizeText, modes[m].name,
                        framed.messagesPerSecond * bytes / 1e6, plain.messagesPerSecond * bytes / 1e6,
                        framed.messagesPerSecond / plain.messagesPerSecond,
                        framed.complete && plain.complete ? "" : "  (a reader stopped early)");
        }
    }
    return 0;
}

// The frame format over real loopback sockets: what readMsg accepts and
// refuses, what sendMsg writes, and how close() ends blocked threads.
#include "connection/TCPTransport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected pair of TCP sockets on 127.0.0.1.
struct LoopbackPair {
    int a = -1;
    int b = -1;
    int port = 0;
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~LoopbackPair()
    {
        if (b != -1)
            ::close(b);
    }
    // a belongs to the transport made from it.
    void closePeer()
    {
        ::close(b);
        b = -1;
    }
};

void writeRaw(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> readRaw(int fd, size_t length)
{
    std::vector<uint8_t> bytes(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::recv(fd, bytes.data() + done, length - done, 0);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::vector<uint8_t> frameHeader(uint32_t compressed, uint32_t uncompressed)
{
    std::vector<uint8_t> header(8);
    putU32(header.data(), compressed);
    putU32(header.data() + 4, uncompressed);
    return header;
}

std::vector<uint8_t> messageBytes(uint8_t type, uint32_t length, uint32_t seed, bool compressible)
{
    std::vector<uint8_t> message(kMessageHeaderSize + length);
    message[0] = type;
    setMsgTag(message.data(), seed * 7919ull);
    setMsgAddress(message.data(), seed);
    setMsgLength(message.data(), length);
    std::mt19937 random(seed);
    if (!compressible) {
        for (size_t i = 1; i <= 16; ++i) // no run of zeros for LZ4 to find
            message[i] = static_cast<uint8_t>(random());
    }
    for (uint32_t i = 0; i < length; ++i)
        message[kMessageHeaderSize + i] = compressible ? static_cast<uint8_t>((i / 64) % 7) : static_cast<uint8_t>(random());
    return message;
}

std::vector<uint8_t> plainFrame(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> frame = frameHeader(0, static_cast<uint32_t>(message.size()));
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

std::vector<uint8_t> compressedFrame(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> block(LZ4_compressBound(static_cast<int>(message.size())));
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(message.data()), reinterpret_cast<char*>(block.data()),
                                       static_cast<int>(message.size()), static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(c));
    std::vector<uint8_t> frame = frameHeader(static_cast<uint32_t>(c), static_cast<uint32_t>(message.size()));
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

// Reads one frame the way a hub would and returns the message inside.
std::vector<uint8_t> readFrame(int fd, uint32_t* compressedOut = nullptr)
{
    const std::vector<uint8_t> header = readRaw(fd, 8);
    if (header.size() != 8)
        return {};
    const uint32_t compressed = getU32(header.data());
    const uint32_t uncompressed = getU32(header.data() + 4);
    if (compressedOut != nullptr)
        *compressedOut = compressed;
    if (compressed == 0)
        return readRaw(fd, uncompressed);
    const std::vector<uint8_t> block = readRaw(fd, compressed);
    std::vector<uint8_t> message(uncompressed);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(message.data()),
                                      static_cast<int>(block.size()), static_cast<int>(uncompressed));
    EXPECT_EQ(n, static_cast<int>(uncompressed));
    return message;
}

MessagePtr toMessage(const std::vector<uint8_t>& bytes)
{
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    return MessagePtr(buffer);
}

class TransportTest : public ::testing::Test {
protected:
    std::unique_ptr<TCPTransport> transportOn(int fd, long compressionLimit = 384)
    {
        app.configWriteString("/Transport/CompressionLimit", wxString::Format("%ld", compressionLimit));
        auto transport = std::make_unique<TCPTransport>(fd, &app, "127.0.0.1", pair.port, false);
        link.connectionId = 7;
        transport->setConnection(&link);
        return transport;
    }

    MemoryApplication app;
    ConnectionLink link;
    LoopbackPair pair;
};

TEST_F(TransportTest, RandomMessagesInRandomChunksRoundTripExactly)
{
    auto reader = transportOn(pair.a);
    std::mt19937 random(1234);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> stream;
    const uint32_t lengths[] = {0, 1, 351, 352, 1000, 65536, 300000};
    for (int i = 0; i < 40; ++i) {
        const uint32_t length = lengths[random() % 7];
        const bool compressible = random() % 2 == 0;
        sent.push_back(messageBytes(static_cast<uint8_t>(random()), length, static_cast<uint32_t>(i), compressible));
        const std::vector<uint8_t> frame = random() % 2 == 0 ? plainFrame(sent.back()) : compressedFrame(sent.back());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Written in chunks of random sizes, so headers and payloads arrive split.
    std::thread writer([&] {
        std::mt19937 chunks(99);
        size_t done = 0;
        while (done < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - done, 1 + chunks() % 9000);
            writeRaw(pair.b, std::vector<uint8_t>(stream.begin() + done, stream.begin() + done + n));
            done += n;
        }
    });
    for (const auto& expected : sent) {
        MessagePtr message = reader->readMsg();
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(msgSize(message.get()), expected.size());
        EXPECT_EQ(std::memcmp(message.get(), expected.data(), expected.size()), 0);
    }
    writer.join();
}

TEST_F(TransportTest, SendMsgCompressesByTheLimitAndAHubCanReadEveryFrame)
{
    struct Case {
        long limit;
        uint32_t length;
        bool compressible;
        bool expectCompressed;
    };
    const Case cases[] = {
        {384, 351, true, false},   // 384 bytes: at the limit, not offered
        {384, 352, true, true},    // 385 bytes: offered and smaller
        {384, 352, false, false},  // incompressible: sent as it is
        {0, 0, true, true},        // limit 0 offers everything; a header alone shrinks
        {-1, 100000, true, false}, // negative: never
        {100000000, 100000, true, false},
        {384, 2000000, false, false}, // large, uncompressed, written without a copy
        {384, 2000000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " length " << c.length);
        LoopbackPair local;
        auto writer = transportOn(local.a, c.limit);
        const std::vector<uint8_t> expected = messageBytes(MSG_BULK_INT_TRANSFER, c.length, 5, c.compressible);
        GrowBuffer frame;
        auto received = std::async(std::launch::async, [&] {
            uint32_t compressed = 0;
            std::vector<uint8_t> bytes = readFrame(local.b, &compressed);
            return std::make_pair(bytes, compressed);
        });
        MessagePtr message = toMessage(expected);
        ASSERT_TRUE(writer->sendMsg(message, frame));
        EXPECT_EQ(message, nullptr) << "a sent message is freed";
        const auto [bytes, compressed] = received.get();
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(compressed != 0, c.expectCompressed);
    }
}

TEST_F(TransportTest, HostileFramesYieldNoMessageAndNoOverRead)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged; // part of the expected record
    };
    std::vector<uint8_t> shortLz4 = compressedFrame(messageBytes(1, 1000, 3, true));
    putU32(shortLz4.data() + 4, 1040); // announces more than the block holds
    std::vector<uint8_t> garbage = frameHeader(16, 100);
    garbage.insert(garbage.end(), 16, 0xff);
    std::vector<uint8_t> lengthMismatch = messageBytes(1, 10, 1, false);
    setMsgLength(lengthMismatch.data(), 0xffffffffu); // length near 2^32
    std::vector<uint8_t> lengthShort = messageBytes(1, 10, 1, false);
    setMsgLength(lengthShort.data(), 9);
    std::vector<uint8_t> compressedMismatch = compressedFrame(lengthShort);
    std::vector<uint8_t> tooLarge = frameHeader(0, kMaxMessageSize + 1);
    std::vector<uint8_t> compressedTooLarge = frameHeader(kMaxMessageSize + 1, 100);
    std::vector<uint8_t> atLimitCompressed = frameHeader(kMaxMessageSize, 1000);
    atLimitCompressed.resize(8 + 64, 0x00); // then the peer goes away

    const Case cases[] = {
        {"uncompressed size over the limit", tooLarge, "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"compressed size over the limit", compressedTooLarge, "Data stream corruption, compressedSize=52428801, uncompressedSize=100"},
        {"uncompressed size 0", frameHeader(0, 0), "Data stream corruption"},
        {"uncompressed size 32", frameHeader(0, 32), "Data stream corruption"},
        {"compressed size with uncompressed 0", frameHeader(20, 0), "Data stream corruption"},
        {"payload length near 2^32", plainFrame(lengthMismatch), "Data stream corruption"},
        {"payload length shorter than the frame", plainFrame(lengthShort), "Data stream corruption"},
        {"compressed, payload length shorter than the frame", compressedMismatch, "Data stream corruption"},
        {"LZ4 output shorter than announced", shortLz4, "Message decompression error (1040:"},
        {"LZ4 garbage", garbage, "Message decompression error (100:16:"},
        {"compressed size exactly at the limit passes the check", atLimitCompressed, "remotely disconnected gracefully (rx)"},
        {"peer closes mid-header", frameHeader(0, 40), "Connection 7 remotely disconnected gracefully (rx)"},
        {"peer closes mid-payload", std::vector<uint8_t>{0, 0, 0, 0, 40, 0, 0, 0, 1, 2, 3}, "Connection 7 remotely disconnected gracefully (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair local;
        auto reader = transportOn(local.a);
        LogCapture log;
        std::vector<uint8_t> bytes = c.bytes;
        if (std::string(c.name) == "peer closes mid-header")
            bytes.resize(5);
        writeRaw(local.b, bytes);
        local.closePeer();
        EXPECT_EQ(reader->readMsg(), nullptr);
        EXPECT_TRUE(log.contains(c.logged)) << (log.records().empty() ? "nothing logged" : log.records().back().text);
    }
}

TEST_F(TransportTest, TheLargestMessageIsCarriedAndOneByteMoreIsRefused)
{
    auto writer = transportOn(pair.a, -1);
    GrowBuffer frame;
    LoopbackPair other;
    auto reader = transportOn(other.b);

    // Relay the writer's stream to the reader through this thread.
    const uint32_t largest = kMaxMessageSize - kMessageHeaderSize;
    MessagePtr big = newMessage(MSG_BULK_INT_TRANSFER, largest, 1, 2);
    ASSERT_NE(big, nullptr);
    big.get()[kMessageHeaderSize + largest - 1] = 0xab;
    std::thread relay([&] {
        std::vector<uint8_t> bytes = readRaw(pair.b, 8 + kMaxMessageSize);
        writeRaw(other.a, bytes);
    });
    ASSERT_TRUE(writer->sendMsg(big, frame));
    MessagePtr received = reader->readMsg();
    relay.join();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(msgSize(received.get()), kMaxMessageSize);
    EXPECT_EQ(received.get()[kMaxMessageSize - 1], 0xab);
    received.reset();

    LogCapture log;
    MessagePtr tooBig = newMessage(MSG_BULK_INT_TRANSFER, 0, 1, 2);
    setMsgLength(tooBig.get(), largest + 1); // announces one byte more than the limit
    EXPECT_FALSE(writer->sendMsg(tooBig, frame));
    EXPECT_NE(tooBig, nullptr) << "a refused message stays with the caller";
    EXPECT_TRUE(link.error.load());
    EXPECT_TRUE(log.contains("Msg too big (52428801 bytes) to send!"));
    ::close(other.a);
}

TEST_F(TransportTest, StoppingMidFrameDeliversNothing)
{
    auto reader = transportOn(pair.a);
    std::vector<uint8_t> frame = plainFrame(messageBytes(3, 100, 1, false));
    frame.resize(50);
    writeRaw(pair.b, frame);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        link.rxStop = true;
        // The rest of the frame arrives after the stop request.
        writeRaw(pair.b, plainFrame(messageBytes(3, 100, 2, false)));
    });
    EXPECT_EQ(reader->readMsg(), nullptr);
    stopper.join();
    EXPECT_EQ(reader->readMsg(), nullptr) << "a stopped reader reads nothing more";
}

TEST_F(TransportTest, CloseEndsABlockedReaderAndABlockedWriterWithoutClosingTheirDescriptors)
{
    auto transport = transportOn(pair.a, -1); // uncompressed: the buffers fill quickly
    link.txEnded = false;
    auto reading = std::async(std::launch::async, [&] { return transport->readMsg() == nullptr; });
    // The peer never reads: the writer fills the socket buffers and blocks.
    auto writing = std::async(std::launch::async, [&] {
        GrowBuffer frame;
        for (int i = 0; i < 1000; ++i) {
            MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, 1 << 20, 1, 1);
            if (!transport->sendMsg(message, frame))
                return true;
        }
        return false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    transport->close();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(reading.get());
    EXPECT_TRUE(writing.get());
    // Still ours until cleanup: a descriptor number reused meanwhile would
    // have been read or written by the dying threads.
    EXPECT_NE(fcntl(pair.a, F_GETFD), -1);
    transport->cleanup();
    EXPECT_EQ(fcntl(pair.a, F_GETFD), -1);
}

TEST_F(TransportTest, AReadFailureIsSilentOnceTheSendSideHasEnded)
{
    auto reader = transportOn(pair.a);
    link.txEnded = true;
    LogCapture log;
    pair.closePeer();
    EXPECT_EQ(reader->readMsg(), nullptr);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(TransportTest, ConnectReportsEachFailureWithItsText)
{
    struct Case {
        const char* host;
        int port;
        const char* expected;
        const char* logged;
    };
    // A port that was just free: nothing listens there.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int closedPort = ntohs(address.sin_port);
    ::close(listener);

    const std::string refused = "Could not connect to 127.0.0.1:" + std::to_string(closedPort);
    const Case cases[] = {
        {"127.0.0.1", closedPort, refused.c_str(), nullptr},
        {"no-such-hub.invalid", 17602, "getaddrinfo failed for no-such-hub.invalid:17602", nullptr},
        {"bad%host.invalid", 17602, "getaddrinfo failed for bad%host.invalid:17602", nullptr},
        {"00:11:22:33:44:55", 17602, "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:17602",
         "Looking up server by MAC not yet supported on this platform"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        TCPTransport transport(-1, &app, c.host, c.port, false);
        EXPECT_TRUE(transport.isClosed());
        const std::string text = transport.connect().utf8_string();
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        EXPECT_TRUE(transport.isClosed());
    }
}

TEST_F(TransportTest, ConnectReachesIPv4AndBracketedIPv6Hosts)
{
    for (const char* host : {"127.0.0.1", "localhost", "[::1]", "::1"}) {
        SCOPED_TRACE(host);
        const bool v6 = std::string(host).find(':') != std::string::npos;
        const int listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            length = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a4;
        }
        if (bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            ::close(listener);
            GTEST_SKIP() << "no loopback for this family";
        }
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
        const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        TCPTransport transport(-1, &app, host, port, false);
        EXPECT_EQ(transport.connect(), "");
        EXPECT_FALSE(transport.isClosed());
        EXPECT_EQ(transport.getPeerAddress(), v6 ? "::1" : "127.0.0.1");
        ::close(listener);
    }
}

TEST(ClientCertificateSelection, PicksThisHubsEntryOrTheFirstBarePath)
{
    struct Case {
        const char* setting;
        const char* host;
        int port;
        const char* expected;
    };
    const Case cases[] = {
        {"hub1:17601|/certs/hub1.pem,/certs/default.pem", "HUB1", 17601, "/certs/hub1.pem"},
        {"/certs/default.pem,Hub1:17601|/certs/Hub1.pem", "hub1", 17601, "/certs/Hub1.pem"},
        {"/certs/default.pem, hub1:17601|/certs/hub1.pem", "hub1", 17601, "/certs/default.pem"},
        {"hub1:17601|/a.pem,hub2:17601|/b.pem", "hub3", 17601, ""},
        {",hub1:17601|/a.pem", "hub3", 17601, ""},
        {"hub1:1|/a.pem,,/b.pem", "hub3", 17601, ""},
        {"hub1:1|/a.pem,/b.pem,", "hub3", 17601, "/b.pem"},
        {"xhub1:17601|/x.pem,hub1:17601|/y.pem", "hub1", 17601, "/y.pem"},
        {"hub1:17601|/a.pem", "hub1", 1760, ""},
        {"/only.pem", "anything", 1, "/only.pem"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selectAppropriateSSLClientCert(c.setting, c.host, c.port), c.expected) << c.setting;
}

TEST_F(TransportTest, TlsSetUpFailuresAreReportedBeforeAnyNetworkTraffic)
{
    struct Case {
        const char* clientCert;
        const char* caFile;
        const char* expected;
    };
    const Case cases[] = {
        {"", "", "You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:"},
        {"otherhub:1|/x.pem", "/ca.pem", "Invalid SSLClientCert path otherhub:1|/x.pem"},
        {"/nonexistent/client.pem", "/ca.pem", "loading client certificate when connecting to 127.0.0.1:"},
        {"", "/nonexistent/ca.pem",
         "loading CA certificate when connecting to 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        app.configWriteString("/General/SSLClientCert", c.clientCert);
        app.configWriteString("/General/SSLCAFile", c.caFile);
        TCPTransport transport(-1, &app, "127.0.0.1", pair.port, true);
        const std::string text = transport.connect().utf8_string();
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        transport.cleanup();
    }
}

} // namespace

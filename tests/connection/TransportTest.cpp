// The frame format over real loopback sockets: what readMsg accepts and
// refuses, what sendMsg writes, and how close() ends blocked threads.
#include "connection/FrameCompressor.h"
#include "connection/TCPTransport.h"
#include "tests/hubsim/FrameCodec.h"
#include "tests/hubsim/Sockets.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected pair of TCP sockets on 127.0.0.1.
struct LoopbackPair {
    // Both descriptors start at -1, which here means "not open"; the destructor uses that value to
    // decide whether b still needs closing.
    int a = -1;
    int b = -1;
    int port = 0;
    // Builds the pair on one thread without deadlock. A failure of bind, listen, getsockname or
    // the connect aborts the whole test program, since a constructor cannot use the ASSERT macros.
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // sin_port is still 0 here, so the kernel picks a free port at bind. getsockname then
        // writes the chosen port back into address, which both the port field and the connect
        // below depend on.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake against the listen backlog, so connect returns before
        // accept4 has been called. That is what lets one thread play both ends.
        if (::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    // Closes b only. Closing a here as well would hit a descriptor that the transport closes
    // itself, and whose number might by then belong to another socket.
    ~LoopbackPair()
    {
        if (b != -1)
            ::close(b);
    }
    // a belongs to the transport made from it.
    void closePeer()
    {
        ::close(b);
        // Resetting to -1 keeps the destructor from closing the same number a second time.
        b = -1;
    }
};

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a vanished
// peer into an error return instead of a SIGPIPE that would end the process. A failed ASSERT
// leaves this function only, not the test that called it.
void writeRaw(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Blocks until length bytes have arrived, or stops early at end of stream or on an error. The
// result is then shorter than asked, so a caller that needs the full length must compare sizes, as
// readFrame does for the header.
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

using hubsim::frameHeaderBytes;

// Builds header plus payload for a given seed. The generator is seeded from the argument, so the
// same arguments give the same bytes on each run and a test can rebuild a message it compares
// against.
std::vector<uint8_t> messageBytes(uint8_t type, uint32_t length, uint32_t seed, bool compressible)
{
    std::vector<uint8_t> message(kMessageHeaderSize + length);
    message[0] = type;
    setMsgTag(message.data(), seed * 7919ull);
    setMsgAddress(message.data(), seed);
    setMsgLength(message.data(), length);
    std::mt19937 random(seed);
    if (!compressible) {
        // These bytes are overwritten after the setters above have run, so whatever those stored
        // in bytes 1 to 16 is replaced. The length field has to lie outside that range, because
        // tests rely on msgSize matching the vector's size.
        for (size_t i = 1; i <= 16; ++i) // no run of zeros for LZ4 to find
            message[i] = static_cast<uint8_t>(random());
    }
    // The compressible payload is runs of 64 equal bytes with values 0 to 6, repeating after 448
    // bytes: i = 0 to 63 gives 0, i = 64 gives 1, i = 448 gives 0 again. The other kind takes a
    // fresh random byte each time.
    for (uint32_t i = 0; i < length; ++i)
        message[kMessageHeaderSize + i] = compressible ? static_cast<uint8_t>((i / 64) % 7) : static_cast<uint8_t>(random());
    return message;
}

// A message framed uncompressed by the hub's own codec.
std::vector<uint8_t> plainFrame(const std::vector<uint8_t>& message)
{
    // The limit of -1 turns compression off in the codec, so the frame is the 8-byte frame header
    // followed by the message unchanged.
    return hubsim::encodeFrame(message.data(), -1);
}

// Bytes framed uncompressed as they are, whatever their header's length
// field claims.
std::vector<uint8_t> rawFrame(const std::vector<uint8_t>& bytes)
{
    // A compressed size of 0 in the first field marks the body as uncompressed. The second field
    // is the true byte count, so a mismatch with the message's own length field is left for the
    // reader to find.
    std::vector<uint8_t> frame = frameHeaderBytes(0, static_cast<uint32_t>(bytes.size()));
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return frame;
}

// Compressed even when LZ4 does not shrink the message, which the hub's
// codec would send as it is.
std::vector<uint8_t> compressedFrame(const std::vector<uint8_t>& message)
{
    // LZ4_compressBound gives the worst-case output size, so even random data that grows under LZ4
    // fits in the block. The block is cut to its real size afterwards.
    std::vector<uint8_t> block(LZ4_compressBound(static_cast<int>(message.size())));
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(message.data()), reinterpret_cast<char*>(block.data()),
                                       static_cast<int>(message.size()), static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(c));
    std::vector<uint8_t> frame = frameHeaderBytes(static_cast<uint32_t>(c), static_cast<uint32_t>(message.size()));
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

// Reads one frame and returns the message the hub's codec finds in it.
std::vector<uint8_t> readFrame(int fd, uint32_t* compressedOut = nullptr)
{
    const std::vector<uint8_t> header = readRaw(fd, hubsim::kFrameHeaderSize);
    if (header.size() != hubsim::kFrameHeaderSize)
        return {};
    // The first four bytes of the frame header hold the compressed size, the next four the
    // uncompressed size. Callers use the first one to learn whether sendMsg compressed the
    // message.
    const uint32_t compressed = getU32(header.data());
    if (compressedOut != nullptr)
        *compressedOut = compressed;
    // The body on the wire is as long as the compressed size when that is non-zero, else as long
    // as the uncompressed size. Asking for more would block, as the peer sends nothing further.
    const std::vector<uint8_t> body = readRaw(fd, compressed != 0 ? compressed : getU32(header.data() + 4));
    hubsim::FrameReader reader;
    // Header and body go back through the hub's FrameReader instead of being decoded here, so the
    // transport's output is checked against a second implementation of the format.
    reader.feed(header.data(), header.size());
    reader.feed(body.data(), body.size());
    MessagePtr message;
    const hubsim::FrameReader::Status status = reader.next(message);
    EXPECT_EQ(status, hubsim::FrameReader::Status::Message) << reader.error();
    if (status != hubsim::FrameReader::Status::Message)
        return {};
    return std::vector<uint8_t>(message.get(), message.get() + msgSize(message.get()));
}

// Copies the bytes into a malloc block and hands it to a MessagePtr, which owns it from then on.
// The vector stays untouched, so the test can still compare with it after the message has been
// sent and freed.
MessagePtr toMessage(const std::vector<uint8_t>& bytes)
{
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    return MessagePtr(buffer);
}

// Shared set-up for tests that need an application, a connection link and a socket pair. The
// members are built anew for each test and outlive the transports, which are locals of the test
// bodies and hold pointers to app and link.
class TransportTest : public ::testing::Test {
protected:
    // Makes a plain (non-TLS) transport on an already connected descriptor. The limit goes into
    // the settings before the transport is built so that it is in place when the transport looks
    // for it. Transports made here share one link, so a stop or error flag set through one is seen
    // by the others, and connection id 7 is the number the expected log texts contain.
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

// Feeds readMsg one long byte stream with arbitrary split points. Both generators have fixed
// seeds, so a failure repeats identically.
TEST_F(TransportTest, RandomMessagesInRandomChunksRoundTripExactly)
{
    auto reader = transportOn(pair.a);
    std::mt19937 random(1234);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> stream;
    // With the 33-byte message header, 351 and 352 make messages of 384 and 385 bytes, the two
    // sides of the default compression limit. Length 0 is a message that consists of its header
    // alone.
    const uint32_t lengths[] = {0, 1, 351, 352, 1000, 65536, 300000};
    for (int i = 0; i < 40; ++i) {
        const uint32_t length = lengths[random() % 7];
        const bool compressible = random() % 2 == 0;
        sent.push_back(messageBytes(static_cast<uint8_t>(random()), length, static_cast<uint32_t>(i), compressible));
        // The framing is drawn independently of the content, so random data also arrives in
        // compressed frames, where the LZ4 block can be larger than the message it holds.
        const std::vector<uint8_t> frame = random() % 2 == 0 ? plainFrame(sent.back()) : compressedFrame(sent.back());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Written in chunks of random sizes, so headers and payloads arrive split.
    std::thread writer([&] {
        std::mt19937 chunks(99);
        size_t done = 0;
        while (done < stream.size()) {
            // Yields 1 to 9000 bytes, capped by what is left. Never 0, or the loop would not
            // advance.
            const size_t n = std::min<size_t>(stream.size() - done, 1 + chunks() % 9000);
            writeRaw(pair.b, std::vector<uint8_t>(stream.begin() + done, stream.begin() + done + n));
            done += n;
        }
    });
    // Reading happens on this thread while the writer is still sending. The stream can be several
    // megabytes, more than the socket buffers may take, so writing it all first could block for
    // good.
    for (const auto& expected : sent) {
        MessagePtr message = reader->readMsg();
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(msgSize(message.get()), expected.size());
        EXPECT_EQ(std::memcmp(message.get(), expected.data(), expected.size()), 0);
    }
    writer.join();
}

// Each row sends one message through sendMsg and has the hub's codec decode it on the other end,
// then checks the header's compressed size to see which path was taken.
TEST_F(TransportTest, SendMsgCompressesByTheLimitAndAHubCanReadEveryFrame)
{
    struct Case {
        long limit;
        uint32_t length;
        bool compressible;
        bool expectCompressed;
    };
    // The limit is compared with the whole message, header included, and a message must be larger
    // than it to be offered. That is why a limit of 100000000 leaves the 100033-byte message
    // uncompressed although it would shrink well.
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
        // A new pair for each row, because the transport takes over descriptor a.
        LoopbackPair local;
        auto writer = transportOn(local.a, c.limit);
        const std::vector<uint8_t> expected = messageBytes(MSG_BULK_INT_TRANSFER, c.length, 5, c.compressible);
        GrowBuffer frame;
        // The reader must be running before sendMsg is called: a frame of two million bytes may
        // not fit the socket buffers, and sendMsg would then block with nobody draining the other
        // end.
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

// What goes out as an LZ4 block: only messages over the limit, and only
// when the block saves at least 1/16; every block kept decodes on its own.
TEST(FrameCompressorTest, ABlockIsKeptOnlyWhereItPays)
{
    // MostlyRandom aims at the gap between "LZ4 made it smaller" and "smaller by enough to keep".
    // For 65536 bytes the first 65536 / 32 * 31 = 63488 are random and the last 2048 zero, so at
    // most about 2048 bytes can be saved, while 1/16 would be 4096.
    enum class Content { Random, Zeros, Text, MostlyRandom };
    struct Case {
        const char* what;
        int32_t limit;
        uint32_t size;
        Content content;
        bool kept;
    };
    const Case cases[] = {
        {"zeros at the limit", 384, 384, Content::Zeros, false},
        {"zeros one over the limit", 384, 385, Content::Zeros, true},
        {"text one over the limit", 384, 385, Content::Text, true},
        {"random one over the limit", 384, 385, Content::Random, false},
        {"random 64 KiB", 384, 65536, Content::Random, false},
        {"text 64 KiB", 384, 65536, Content::Text, true},
        {"zeros 1 MiB", 384, 1 << 20, Content::Zeros, true},
        // Saves less than 1/16: 31/32 random, the rest zeros.
        {"a little compressible", 384, 65536, Content::MostlyRandom, false},
        {"limit 0 offers a bare header", 0, 33, Content::Zeros, true},
        {"negative limit offers nothing", -1, 65536, Content::Zeros, false},
    };
    std::mt19937 random(7);
    // The sentence is 64 bytes long, so the 385-byte message holds it six times plus one more
    // byte. That is enough repetition for LZ4 to save well over a sixteenth.
    const std::string text = "Halvorn USB Sharing carries every transfer to the hub and back. ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> message(c.size, 0);
        for (uint32_t i = 0; i < c.size; ++i) {
            if (c.content == Content::Random || (c.content == Content::MostlyRandom && i < c.size / 32 * 31))
                message[i] = static_cast<uint8_t>(random());
            else if (c.content == Content::Text)
                message[i] = static_cast<uint8_t>(text[i % text.size()]);
        }
        FrameCompressor compressor(c.limit);
        // One byte more than the compressor asks for, with the whole block filled with 0xEE. If
        // the last byte has changed afterwards, compress wrote beyond blockRoom.
        std::vector<uint8_t> block(FrameCompressor::blockRoom(c.size) + 1, 0xEE);
        const size_t size = compressor.compress(message.data(), c.size, block.data());
        // compress returns 0 when the message is to be sent as it is, either because the limit
        // excluded it or because the block did not pay.
        EXPECT_EQ(size > 0, c.kept);
        EXPECT_EQ(block.back(), 0xEE) << "written past the room given";
        if (size == 0)
            continue;
        // The integer form of the 1/16 rule. For 385 bytes the block may be at most 385 - 24 =
        // 361, for 65536 bytes at most 61440, and for the bare 33-byte header at most 31.
        EXPECT_LE(size, c.size - c.size / 16);
        std::vector<uint8_t> back(c.size);
        // LZ4_decompress_safe returns the number of bytes produced, or a negative value for a
        // malformed block, so the comparison with the full size covers both a broken and a
        // truncated block.
        ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(size), static_cast<int>(c.size)),
                  static_cast<int>(c.size));
        EXPECT_EQ(back, message);
    }
}

// After a run of messages that did not compress, only every so many is
// tried; one that compresses then ends the run. Blocks made after others
// (one reused state) still decode on their own.
TEST(FrameCompressorTest, IncompressibleRunsAreTriedOnlyNowAndThen)
{
    std::mt19937 random(11);
    std::vector<uint8_t> noise(4096), zeros(4096, 0), block(4096);
    FrameCompressor compressor(384);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(random());
    // Returns of 0 look the same whether the message was tried and dropped or skipped without
    // trying. The attempts counter read below tells the two apart.
    for (unsigned i = 0; i < 100; ++i)
        EXPECT_EQ(compressor.compress(noise.data(), 4096, block.data()), 0u);
    const unsigned long tried = compressor.attempts();
    // The first kMissesBeforeBackOff messages are each tried, after that one in kRetryInterval.
    // The estimate divides all 100 messages by the interval instead of just those after the
    // back-off began, and the slack of one either way absorbs that and the position of the first
    // retry.
    EXPECT_LE(tried, FrameCompressor::kMissesBeforeBackOff + 100 / FrameCompressor::kRetryInterval + 1);
    EXPECT_GE(tried, FrameCompressor::kMissesBeforeBackOff + 100 / FrameCompressor::kRetryInterval - 1);

    // Compressible data again: within one interval it is compressed, and
    // from then on every message is tried.
    unsigned plain = 0;
    // The compressor is still backing off, so the first zero-filled messages may pass through
    // untried and return 0. At most kRetryInterval - 1 of them may do so before one is compressed;
    // the ASSERT also keeps the loop from running forever.
    while (compressor.compress(zeros.data(), 4096, block.data()) == 0)
        ASSERT_LT(++plain, FrameCompressor::kRetryInterval);
    // Ten blocks in a row must be produced, which shows that a single success ended the back-off
    // instead of allowing just one message through.
    for (unsigned i = 0; i < 10; ++i) {
        const size_t size = compressor.compress(zeros.data(), 4096, block.data());
        ASSERT_GT(size, 0u);
        // Filled with 1 so that a decode which wrote nothing could not pass for the expected
        // zeros.
        std::vector<uint8_t> back(4096, 1);
        ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(size), 4096),
                  4096);
        EXPECT_EQ(back, zeros);
    }
}

// The seed of a randomised test: QX_TEST_SEED when set (to repeat a failed
// run), else a fresh one.
uint32_t testSeed()
{
    // Read as a decimal number; text without leading digits gives seed 0. The test prints its seed
    // in the failure trace, so that value can be put in the variable to get the same messages
    // again.
    if (const char* fixed = std::getenv("QX_TEST_SEED"))
        return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

// A message of random type, header fields, length and content kind, with
// lengths drawn so that the limits 384/385 and the copy limit are crossed.
std::vector<uint8_t> randomMessage(std::mt19937& random)
{
    // The ranges are weighted towards edges. Cases 6 and 7 both fall to the default, so about a
    // quarter of the messages are ordinary ones under 1500 bytes.
    uint32_t length = 0;
    switch (random() % 8) {
    case 0: length = 0; break;
    case 1: length = random() % 32; break;
    case 2: length = 349 + random() % 5; break; // whole messages of 382 to 386 bytes
    case 3: length = random() % 4096; break;
    case 4: length = 60000 + random() % 10000; break; // around 64 KiB
    case 5: length = random() % 300000; break;
    default: length = random() % 1500; break;
    }
    std::vector<uint8_t> message(kMessageHeaderSize + length);
    message[0] = static_cast<uint8_t>(random());
    // About half the messages get random bytes here and the rest keep zeros until the setters run.
    // The setters follow, so the tag, address and length they write survive this fill.
    if (random() % 2 == 0) {
        for (size_t i = 1; i <= 16; ++i)
            message[i] = static_cast<uint8_t>(random());
    }
    setMsgTag(message.data(), (static_cast<uint64_t>(random()) << 32) | random());
    setMsgAddress(message.data(), random());
    setMsgLength(message.data(), length);
    const unsigned kind = random() % 3; // 0 repetitive, 1 random, 2 half and half
    for (uint32_t i = 0; i < length; ++i) {
        // In kind 2 the first half of the payload repeats and the second half is random. For
        // length 100, bytes 0 to 49 cycle through the nine characters of the text and bytes 50 to
        // 99 are random.
        const bool repetitive = kind == 0 || (kind == 2 && i < length / 2);
        message[kMessageHeaderSize + i] = repetitive ? static_cast<uint8_t>("usb data "[i % 9]) : static_cast<uint8_t>(random());
    }
    return message;
}

// Runs the product's own writer against its own reader for several compression limits, with a
// relay in between that cuts the stream at arbitrary places. Where messages are lost or altered,
// the index of the first bad one is reported along with the seed.
TEST_F(TransportTest, WhatSendMsgWritesReadMsgReadsBackThroughAnySplitOfTheStream)
{
    const uint32_t seed = testSeed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (repeat with QX_TEST_SEED=" << seed << ")");
    for (const long limit : {-1L, 0L, 384L, 385L, 100000000L}) {
        SCOPED_TRACE(testing::Message() << "compression limit " << limit);
        // Adding the limit gives each round its own messages from one seed. For limit -1 the cast
        // wraps, so the generator starts from seed - 1, which is well defined for unsigned
        // arithmetic.
        std::mt19937 random(seed + static_cast<uint32_t>(limit));
        std::vector<std::vector<uint8_t>> messages;
        for (int i = 0; i < 60; ++i)
            messages.push_back(randomMessage(random));

        // sendMsg -> writing pair -> relay (random pieces, random pauses) ->
        // reading pair -> readMsg.
        LoopbackPair writing;
        LoopbackPair reading;
        auto writer = transportOn(writing.a, limit);
        // The reader gets its own link, so flags raised on the sending side cannot stop or silence
        // it.
        ConnectionLink readerLink;
        auto reader = std::make_unique<TCPTransport>(reading.a, &app, "127.0.0.1", reading.port, false);
        reader->setConnection(&readerLink);

        // After the last message the sender shuts down its write direction. The end of stream
        // travels through the relay to the reader, which is how the check for "nothing follows"
        // gets an answer instead of blocking.
        std::thread sender([&] {
            GrowBuffer frame;
            for (const auto& bytes : messages) {
                MessagePtr message = toMessage(bytes);
                if (!writer->sendMsg(message, frame))
                    break;
            }
            ::shutdown(writing.a, SHUT_WR);
        });
        // The relay's seed is drawn in the capture list, on the main thread, so the relay never
        // touches the shared generator.
        std::thread relay([&, relaySeed = random()] {
            std::mt19937 pieces(relaySeed);
            std::vector<uint8_t> buffer(70000);
            for (;;) {
                // Asks for 1 to 70000 bytes at a time, so what is taken from the writer has no
                // relation to frame boundaries.
                const ssize_t n = ::recv(writing.b, buffer.data(), 1 + pieces() % buffer.size(), 0);
                if (n <= 0)
                    break;
                for (ssize_t done = 0; done < n;) {
                    // Pieces of 1 to 700 bytes are smaller than many of the frames, and the
                    // occasional pause below gives the reader time to run dry in the middle of a
                    // header or payload.
                    const ssize_t piece = std::min<ssize_t>(n - done, 1 + pieces() % 700);
                    if (::send(reading.b, buffer.data() + done, static_cast<size_t>(piece), MSG_NOSIGNAL) != piece)
                        return;
                    done += piece;
                    if (pieces() % 16 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            ::shutdown(reading.b, SHUT_WR);
        });

        size_t matched = 0;
        // Breaks at the first mismatch instead of using ASSERT. Returning here would destroy two
        // running std::thread objects, which ends the program.
        for (; matched < messages.size(); ++matched) {
            MessagePtr message = reader->readMsg();
            if (message == nullptr || msgSize(message.get()) != messages[matched].size() ||
                std::memcmp(message.get(), messages[matched].data(), messages[matched].size()) != 0)
                break;
        }
        EXPECT_EQ(matched, messages.size()) << "message " << matched << " of " << messages[std::min(matched, messages.size() - 1)].size()
                                            << " bytes did not come back as sent";
        if (matched == messages.size()) {
            EXPECT_EQ(reader->readMsg(), nullptr) << "nothing follows the last message";
        }
        // The order matters. Closing and shutting down first wakes a sender or relay still blocked
        // after a mismatch, the joins then finish, and only after that does cleanup release the
        // descriptors, since the sender still uses writing.a directly until it ends.
        writer->close();
        reader->close();
        ::shutdown(writing.b, SHUT_RDWR);
        ::shutdown(reading.b, SHUT_RDWR);
        sender.join();
        relay.join();
        writer->cleanup();
        reader->cleanup();
    }
}

TEST_F(TransportTest, AReadThatWouldBlockIsRepeatedUntilTheFrameArrivesOrAStopIsAsked)
{
    // A receive time-out makes the plain socket report EAGAIN while it waits.
    const timeval wait{0, 20000};
    // The descriptor gets a 20 ms receive time-out before the transport is built on it, so a
    // blocked recv returns regularly without data, much as an interrupted or non-blocking socket
    // would.
    ASSERT_EQ(setsockopt(pair.a, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    auto reader = transportOn(pair.a);
    const std::vector<uint8_t> frame = plainFrame(messageBytes(5, 200, 9, false));
    LogCapture log;
    std::thread late([&] {
        // Split inside the header and inside the payload, each after pauses
        // of several time-outs.
        for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 3}, {3, 60}, {60, frame.size()}}) {
            // 150 ms spans about seven time-outs. The 241-byte frame is cut at 3, within the
            // 8-byte frame header, and at 60, within the payload, so both reading stages have to
            // resume with the bytes they already hold.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            writeRaw(pair.b, std::vector<uint8_t>(frame.begin() + from, frame.begin() + to));
        }
    });
    MessagePtr message = reader->readMsg();
    late.join();
    ASSERT_NE(message, nullptr);
    // Skips the 8-byte frame header; what follows in an uncompressed frame is the message itself.
    EXPECT_EQ(std::memcmp(message.get(), frame.data() + 8, frame.size() - 8), 0);
    EXPECT_TRUE(log.records().empty());

    // With a stop request the same wait ends: the repetition is only while
    // no stop is asked.
    auto reading = std::async(std::launch::async, [&] { return reader->readMsg() == nullptr; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms, or about five time-outs, the reader must still be waiting. Without this check,
    // a readMsg that gave up at the first time-out would pass the stop test below.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // No bytes are sent along with the flag. The reader sees it because its recv keeps returning
    // on time-outs; the ten seconds are just an upper bound for a slow machine.
    link.rxStop = true;
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(reading.get());
}

// The system's recv fails with ENOBUFS a number of times before it works.
class ExhaustedTransport : public TCPTransport {
public:
    ExhaustedTransport(int fd, Application* application, int failures)
        : TCPTransport(fd, application, "127.0.0.1", 1, false), failures(failures)
    {
    }
    // Counts each read, failed or not. Atomic because a test polls it while the reading thread
    // increments it.
    std::atomic<int> calls{0};

protected:
    ssize_t receiveSome(int fd, void* buffer, size_t length, int flags) override
    {
        // The old value is compared, so failures = 2 makes the calls numbered 0 and 1 fail and the
        // third go to the real socket. errno is set because the caller takes the reason for a -1
        // from there.
        if (calls++ < failures) {
            errno = ENOBUFS;
            return -1;
        }
        return TCPTransport::receiveSome(fd, buffer, length, flags);
    }

private:
    const int failures;
};

TEST_F(TransportTest, AnExhaustedBufferPoolIsWaitedOutFifteenTimesThenTheReadFails)
{
    // Follows the retry count across its limit. With 15 failures the sixteenth read succeeds after
    // fifteen logged waits; with 16 the sixteenth read fails too and readMsg gives up without
    // another wait. Each of these two rows spends about 15 * 333 ms, or five seconds.
    struct Case {
        int failures;
        bool delivered;
        int records; // of the resource text
        int calls;   // reads made for the header
    };
    const Case cases[] = {
        {0, true, 0, 1},
        {2, true, 2, 3},
        {15, true, 15, 16},
        {16, false, 15, 16}, // 16 reads, 15 waits of 333 ms between them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failures << " failures");
        LoopbackPair local;
        ExhaustedTransport reader(local.a, &app, c.failures);
        link.connectionId = 7;
        reader.setConnection(&link);
        const std::vector<uint8_t> frame = plainFrame(messageBytes(5, 20, 3, false));
        // The whole 61-byte frame is in flight before the first read, so a read that reaches the
        // socket is not left waiting for later writes and the number of calls can be predicted.
        writeRaw(local.b, frame);
        LogCapture log;
        MessagePtr message = reader.readMsg();
        EXPECT_EQ(message != nullptr, c.delivered);
        EXPECT_EQ(log.count("tcp recv unable to allocate buffer, you are running out of resources!"),
                  static_cast<size_t>(c.records));
        for (const auto& record : log.records()) {
            if (record.text.find("tcp recv unable") != std::string::npos) {
                EXPECT_EQ(record.level, wxLOG_Error);
            }
        }
        if (c.delivered) {
            // The header's 8 bytes come in one successful read and the remaining 53 in a second,
            // hence one call on top of those counted for the header.
            EXPECT_EQ(reader.calls.load(), c.calls + 1) << "one more read for the payload";
        } else {
            EXPECT_EQ(reader.calls.load(), c.calls);
            EXPECT_TRUE(log.contains("Connection 7 receiving msg size didnt complete due to error " +
                                     std::to_string(ENOBUFS)));
        }
    }
}

TEST_F(TransportTest, ACloseEndsTheWaitForAnExhaustedBufferPoolAtOnce)
{
    LoopbackPair local;
    ExhaustedTransport reader(local.a, &app, 1000); // never recovers
    link.connectionId = 8;
    reader.setConnection(&link);
    auto reading = std::async(std::launch::async, [&] { return reader.readMsg(); });
    // A second call shows that the first failure was waited out and retried, so the reader is now
    // at or near its second wait when the close comes.
    while (reader.calls.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto closed = std::chrono::steady_clock::now();
    reader.close();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the close waited out the retries";
    EXPECT_EQ(reading.get(), nullptr);
    // 200 ms is less than one 333 ms wait, so the close has to interrupt the wait itself; a check
    // made only between waits would usually be too late.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(200));
    EXPECT_LE(reader.calls.load(), 3) << "no read after the close";
}

// Table of malformed, boundary and interrupted frames. A row passes when readMsg returns the
// expected message or null and the log holds the expected text, which also shows at which check
// the frame was turned away.
TEST_F(TransportTest, HostileFramesYieldNoMessageAndNoOverRead)
{
    // How a row's bytes end: the peer goes away after them, or, after the
    // first stopAfter bytes, the receive side is asked to stop and only then
    // does the rest arrive.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged;    // part of the expected record; null: nothing logged
        size_t delivered = 0;  // size of the message readMsg returns; 0: none
        size_t stopAfter = 0;  // non-zero: a stop request comes after this many bytes
    };
    // The message really has 33 + 1000 = 1033 bytes. The block decodes without error but gives
    // 1033 where the header promises 1040, so the decoded size has to be compared as well.
    std::vector<uint8_t> shortLz4 = compressedFrame(messageBytes(1, 1000, 3, true));
    putU32(shortLz4.data() + 4, 1040); // announces more than the block holds
    std::vector<uint8_t> garbage = frameHeaderBytes(16, 100);
    garbage.insert(garbage.end(), 16, 0xff);
    // The frame carries 43 bytes. Adding the 33-byte header to a length of 0xffffffff wraps to 32
    // in 32-bit arithmetic, so this row covers a size computed too narrowly.
    std::vector<uint8_t> lengthMismatch = messageBytes(1, 10, 1, false);
    setMsgLength(lengthMismatch.data(), 0xffffffffu); // length near 2^32
    std::vector<uint8_t> lengthShort = messageBytes(1, 10, 1, false);
    setMsgLength(lengthShort.data(), 9);
    // Compressed after the length was changed, so the announced size of 43 and the LZ4 output
    // agree. Only the message's own length field, which claims 42, is wrong, and that shows up
    // only after decompression.
    std::vector<uint8_t> compressedMismatch = compressedFrame(lengthShort);
    std::vector<uint8_t> headerOnly = messageBytes(MSG_PING, 0, 4, false);
    std::vector<uint8_t> headerOnlyWithLength = headerOnly;
    setMsgLength(headerOnlyWithLength.data(), 5); // 33 bytes that claim 38
    // Nothing follows these 8 bytes, so the refusal has to come from the frame header alone. A
    // reader that went on to the payload would log a disconnect instead of the expected corruption
    // text.
    std::vector<uint8_t> tooLarge = frameHeaderBytes(0, kMaxMessageSize + 1);
    std::vector<uint8_t> compressedTooLarge = frameHeaderBytes(kMaxMessageSize + 1, 100);
    // Sizes at the limit pass the check; the peer then goes away mid-payload.
    std::vector<uint8_t> atLimitCompressed = frameHeaderBytes(kMaxMessageSize, 1000);
    // The frame header and just 64 payload bytes. The expected disconnect text, in place of the
    // corruption one, shows that a size equal to the limit got past the check.
    atLimitCompressed.resize(8 + 64, 0x00);
    std::vector<uint8_t> atLimitUncompressed = frameHeaderBytes(0, kMaxMessageSize);
    atLimitUncompressed.resize(8 + 64, 0x00);
    std::vector<uint8_t> bothAtLimit = frameHeaderBytes(kMaxMessageSize, kMaxMessageSize);
    bothAtLimit.resize(8 + 64, 0x00);
    std::vector<uint8_t> midHeader = frameHeaderBytes(0, 40);
    midHeader.resize(5);
    // 8 + 33 + 100 = 141 bytes. Stopping after 3 lands in the frame header, stopping after 50
    // lands in the message.
    const std::vector<uint8_t> whole = plainFrame(messageBytes(3, 100, 1, false));

    const Case cases[] = {
        {"uncompressed size over the limit", tooLarge, "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"compressed size over the limit", compressedTooLarge, "Data stream corruption, compressedSize=52428801, uncompressedSize=100"},
        {"both sizes over the limit", frameHeaderBytes(kMaxMessageSize + 1, kMaxMessageSize + 1),
         "Data stream corruption, compressedSize=52428801, uncompressedSize=52428801"},
        {"uncompressed size near 2^32", frameHeaderBytes(0, 0xffffffffu), "Data stream corruption, compressedSize=0, uncompressedSize=4294967295"},
        {"compressed size near 2^32", frameHeaderBytes(0xffffffffu, 100), "Data stream corruption, compressedSize=4294967295, uncompressedSize=100"},
        {"uncompressed size 0", frameHeaderBytes(0, 0), "Data stream corruption"},
        {"uncompressed size 32", frameHeaderBytes(0, 32), "Data stream corruption"},
        {"uncompressed size 33: a header alone is a message", plainFrame(headerOnly), nullptr, kMessageHeaderSize},
        {"uncompressed size 33 whose payload length is not 0", rawFrame(headerOnlyWithLength), "Data stream corruption"},
        {"compressed size with uncompressed 0", frameHeaderBytes(20, 0), "Data stream corruption"},
        {"payload length near 2^32", rawFrame(lengthMismatch), "Data stream corruption"},
        {"payload length shorter than the frame", rawFrame(lengthShort), "Data stream corruption"},
        {"compressed, payload length shorter than the frame", compressedMismatch, "Data stream corruption"},
        {"LZ4 output shorter than announced", shortLz4, "Message decompression error (1040:"},
        {"LZ4 garbage", garbage, "Message decompression error (100:16:"},
        {"compressed size exactly at the limit passes the check", atLimitCompressed, "remotely disconnected gracefully (rx)"},
        {"uncompressed size exactly at the limit passes the check", atLimitUncompressed, "remotely disconnected gracefully (rx)"},
        {"both sizes exactly at the limit pass the check", bothAtLimit, "remotely disconnected gracefully (rx)"},
        {"peer closes mid-header", midHeader, "Connection 7 remotely disconnected gracefully (rx)"},
        {"peer closes mid-payload", std::vector<uint8_t>{0, 0, 0, 0, 40, 0, 0, 0, 1, 2, 3}, "Connection 7 remotely disconnected gracefully (rx)"},
        {"stop requested mid-header", whole, nullptr, 0, 3},
        {"stop requested mid-payload", whole, nullptr, 0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair local;
        // The link is shared between rows and the stop rows leave the flag set, so it is cleared
        // before each new reader.
        link.rxStop = false;
        auto reader = transportOn(local.a);
        LogCapture log;
        std::thread stopper;
        if (c.stopAfter != 0) {
            writeRaw(local.b, std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.stopAfter));
            // The pause gives the reader time to block partway through the frame. The flag is
            // raised before the remaining bytes go out, so the data that wakes the reader would
            // complete the frame, and the reader must give it up all the same.
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                link.rxStop = true;
                writeRaw(local.b, std::vector<uint8_t>(c.bytes.begin() + c.stopAfter, c.bytes.end()));
            });
        } else {
            writeRaw(local.b, c.bytes);
            // Closing after the write still delivers the bytes first; the reader sees the end of
            // stream behind them.
            local.closePeer();
        }
        MessagePtr message = reader->readMsg();
        // Rows without a stop request never start the thread, and joining an empty std::thread
        // would throw.
        if (stopper.joinable())
            stopper.join();
        if (c.delivered == 0) {
            EXPECT_EQ(message, nullptr);
        } else {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(msgSize(message.get()), c.delivered);
            EXPECT_EQ(std::memcmp(message.get(), c.bytes.data() + 8, c.delivered), 0);
        }
        // A null text is a check too: the row then requires that nothing at all was logged, as for
        // a deliberate stop.
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << (log.records().empty() ? "nothing logged" : log.records().back().text);
        } else {
            EXPECT_TRUE(log.records().empty()) << log.records().front().text;
        }
        if (c.stopAfter != 0) {
            EXPECT_EQ(reader->readMsg(), nullptr) << "a stopped reader reads nothing more";
        }
    }
    link.rxStop = false;
}

TEST(Messages, NoMessageIsBuiltLongerThanTheTransportCarries)
{
    // 52428800 - 33 = 52428767 bytes, the payload at which header and payload together exactly
    // reach the limit.
    const uint32_t largestPayload = kMaxMessageSize - kMessageHeaderSize;
    MessagePtr largest = newMessage(MSG_BULK_INT_TRANSFER, largestPayload, 1, 2);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(msgSize(largest.get()), kMaxMessageSize);
    EXPECT_EQ(msgLength(largest.get()), largestPayload);
    largest.reset();
    EXPECT_EQ(newMessage(MSG_BULK_INT_TRANSFER, largestPayload + 1), nullptr);
    EXPECT_EQ(newMessage(MSG_BULK_INT_TRANSFER, kMaxMessageSize), nullptr);
    // 0xffffffff + 33 would wrap to 32 in 32 bits and look like a small message, so newMessage has
    // to refuse it without being misled by the sum.
    EXPECT_EQ(newMessage(MSG_BULK_INT_TRANSFER, 0xffffffffu), nullptr);
    MessagePtr empty = newMessage(MSG_PING, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(msgSize(empty.get()), kMessageHeaderSize);
}

// A stream that takes at most `piece` bytes per raw write, as a socket with
// little room does, and keeps them. Plain, so frames leave through the
// two-piece write, which may end anywhere in either piece.
class TricklingTransport : public Transport {
public:
    TricklingTransport(Application* application, int piece)
        : Transport(application, "127.0.0.1", 1, false), piece(piece)
    {
    }
    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void releaseSSL() override {}
    int getLastSSLError(int lastResult) override { return lastResult; }
    int recv(uint8_t*, int) override { return 0; }
    int recvSSL(uint8_t*, int) override { return 0; }
    // Takes at most piece bytes and reports how many, leaving it to the caller to come back with
    // the rest. The flag announcing more data is ignored.
    int send(const uint8_t* data, int length, bool) override
    {
        const int n = std::min(length, piece);
        written.insert(written.end(), data, data + n);
        ++writes;
        return n;
    }
    int sendSSL(const uint8_t* data, int length, bool more) override { return send(data, length, more); }
    // Fills the allowance from the first piece and spends what remains on the second. With piece =
    // 3 and the 8-byte frame header, two writes take 3 bytes each; the third takes the last 2 of
    // the header and 1 of the message.
    int sendPair(const uint8_t* first, int firstLength, const uint8_t* second, int secondLength) override
    {
        const int fromFirst = std::min(firstLength, piece);
        const int fromSecond = std::min(secondLength, piece - fromFirst);
        written.insert(written.end(), first, first + fromFirst);
        written.insert(written.end(), second, second + fromSecond);
        ++writes;
        return fromFirst + fromSecond;
    }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

    std::vector<uint8_t> written;
    int writes = 0;

private:
    const int piece;
};

// Checks both the bytes and the number of writes, so the loop in sendMsg must continue from the
// exact place where a short write ended, in whichever of the two buffers that was.
TEST_F(TransportTest, AFrameTakenAFewBytesAtATimeIsWrittenWhole)
{
    struct Case {
        int piece;      // bytes the stream takes per write
        uint32_t length; // payload length of the message
    };
    const Case cases[] = {
        {1, 20},   // the frame header itself in eight writes
        {3, 20},   // a write across the end of the frame header into the message
        {8, 0},    // exactly the frame header, then the message header
        {9, 100},
        {1 << 20, 70000}, // header and message in one write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pieces of " << c.piece << ", payload " << c.length);
        // Compression is off so that the recorded bytes can be compared directly with plainFrame.
        app.configWriteString("/Transport/CompressionLimit", "-1");
        TricklingTransport writer(&app, c.piece);
        const std::vector<uint8_t> message = messageBytes(MSG_BULK_INT_TRANSFER, c.length, 3, false);
        MessagePtr owned = toMessage(message);
        GrowBuffer frame;
        ASSERT_TRUE(writer.sendMsg(owned, frame));
        EXPECT_EQ(owned, nullptr);
        EXPECT_EQ(writer.written, plainFrame(message));
        const size_t size = 8 + message.size();
        // The frame size divided by piece, rounded up. For piece 9 and payload 100 the frame is
        // 141 bytes and takes 16 writes; with piece 3 and payload 20 it is 61 bytes and 21 writes.
        // A count above this would mean a write offered less than the stream could take.
        EXPECT_EQ(writer.writes, static_cast<int>((size + c.piece - 1) / c.piece));
    }
}

TEST_F(TransportTest, TheLargestMessageIsCarriedAndOneByteMoreIsRefused)
{
    // Limit -1 keeps the frame uncompressed. The relay below waits for exactly 8 + kMaxMessageSize
    // bytes and would not get them from a compressed frame.
    auto writer = transportOn(pair.a, -1);
    GrowBuffer frame;
    LoopbackPair other;
    auto reader = transportOn(other.b);

    // Relay the writer's stream to the reader through this thread.
    const uint32_t largest = kMaxMessageSize - kMessageHeaderSize;
    MessagePtr big = newMessage(MSG_BULK_INT_TRANSFER, largest, 1, 2);
    ASSERT_NE(big, nullptr);
    // Marks the last payload byte, so a message cut or shifted by one byte at the very end is
    // noticed without comparing all 50 MiB.
    big.get()[kMessageHeaderSize + largest - 1] = 0xab;
    std::thread relay([&] {
        // Collects the whole frame before passing it on. That lets the blocking sendMsg on the
        // main thread finish first; readMsg then drains the second pair while the relay writes.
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
    // Allocated as a bare header whose length field is raised afterwards, so no 50 MiB payload
    // exists behind it. sendMsg therefore has to refuse it by the size alone, before touching the
    // payload.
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
    // 50 of 141 bytes: the complete frame header and 42 bytes of the message.
    frame.resize(50);
    writeRaw(pair.b, frame);
    // The late write brings another 141 bytes, more than the 91 the first frame lacks. The reader
    // thus has enough data to fill its buffer, and it is the stop flag that has to make it return
    // null.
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

// One thread sits in readMsg and another in sendMsg on the same transport, and a third calls
// close. The test pins the split of duties: close wakes both, cleanup releases the descriptor.
TEST_F(TransportTest, CloseEndsABlockedReaderAndABlockedWriterWithoutClosingTheirDescriptors)
{
    auto transport = transportOn(pair.a, -1); // uncompressed: the buffers fill quickly
    link.txEnded = false;
    auto reading = std::async(std::launch::async, [&] { return transport->readMsg() == nullptr; });
    // The peer never reads: the writer fills the socket buffers and blocks.
    auto writing = std::async(std::launch::async, [&] {
        GrowBuffer frame;
        // Up to 1000 messages of 1 MiB, far more than the socket buffers hold, so the writer
        // blocks long before the loop ends. Reaching the end would return false and fail the test.
        for (int i = 0; i < 1000; ++i) {
            MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, 1 << 20, 1, 1);
            if (!transport->sendMsg(message, frame))
                return true;
        }
        return false;
    });
    // Gives both threads time to block. The two checks after it confirm that neither has returned
    // by itself, so their ending later can be put down to the close.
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
    // Called once both futures are ready, when no thread uses the descriptor any longer. F_GETFD
    // fails on a number that is not open, which is how the test tells before from after.
    transport->cleanup();
    EXPECT_EQ(fcntl(pair.a, F_GETFD), -1);
}

TEST_F(TransportTest, AReadFailureIsSilentOnceTheSendSideHasEnded)
{
    auto reader = transportOn(pair.a);
    // With this flag set, the peer's departure is an expected part of the shutdown. The same end
    // of stream is logged as a disconnect when the flag is clear, as the table of malformed frames
    // shows.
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
    // Bound but never put into listening state: binding to port 0 is enough to have the kernel
    // name a free port, which is released again before the connect attempt.
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int closedPort = ntohs(address.sin_port);
    ::close(listener);

    // Kept in a named string because the table stores bare pointers; the text must live as long as
    // the rows that point to it.
    const std::string refused = "Could not connect to 127.0.0.1:" + std::to_string(closedPort);
    // Names under .invalid are reserved and never resolve. The host with a per cent sign must
    // appear unchanged in the error, so it cannot be taken as part of a format string. Six hex
    // pairs are recognised as a MAC address and get their own error and log record.
    const Case cases[] = {
        {"127.0.0.1", closedPort, refused.c_str(), nullptr},
        {"no-such-hub.invalid", 17602, "getaddrinfo failed for no-such-hub.invalid:17602", nullptr},
        {"bad%host.invalid", 17602, "getaddrinfo failed for bad%host.invalid:17602", nullptr},
        {"00:11:22:33:44:55", 17602, "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:17602",
         "Looking up server by MAC not yet supported on this platform"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Descriptor -1 makes a transport that starts closed and has to connect by itself, unlike
        // those built on a ready socket.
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
        // A colon marks the IPv6 forms, with or without brackets. localhost counts as IPv4 here;
        // where it also resolves to ::1 nothing is listening on that address, so the connect still
        // has to arrive at 127.0.0.1.
        const bool v6 = std::string(host).find(':') != std::string::npos;
        uint16_t port = 0;
        std::string error;
        const int listener = hubsim::listenOn(v6 ? "::1" : "127.0.0.1", 0, 0, port, error);
        // The skip leaves the whole test, not just this host. The IPv4 hosts come first, so they
        // have been checked by the time a machine without IPv6 loopback gets here.
        if (listener < 0)
            GTEST_SKIP() << "no loopback for this family: " << error;
        TCPTransport transport(-1, &app, host, port, false);
        // connect returns an empty text on success and the error text otherwise.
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
    // The second and third rows differ in the space after the comma. Without it the hub's own
    // entry wins over an earlier bare path; with it the entry no longer matches and the bare path
    // is used. Host names compare without regard to case, and xhub1 does not match hub1, so the
    // whole name counts.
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
    // The rows also fix the order of the checks: in the third, the client certificate is reported
    // first, before the CA file is loaded.
    const Case cases[] = {
        {"", "", "You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:"},
        {"otherhub:1|/x.pem", "/ca.pem", "Invalid SSLClientCert path otherhub:1|/x.pem"},
        {"/nonexistent/client.pem", "/ca.pem", "loading client certificate when connecting to 127.0.0.1:"},
        {"", "/nonexistent/ca.pem",
         "loading CA certificate when connecting to 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        // Both settings are written for each row, because app is shared and the previous row's
        // values would otherwise remain.
        app.configWriteString("/General/SSLClientCert", c.clientCert);
        app.configWriteString("/General/SSLCAFile", c.caFile);
        // The pair closed its listener once it was connected, so nothing accepts on this port. An
        // attempt to reach the network before the TLS set-up would produce a connection error in
        // place of the expected text.
        TCPTransport transport(-1, &app, "127.0.0.1", pair.port, true);
        const std::string text = transport.connect().utf8_string();
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        transport.cleanup();
    }
}

} // namespace

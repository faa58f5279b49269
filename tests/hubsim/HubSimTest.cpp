// The simulated hub, driven by a minimal client written here: real sockets
// on loopback, frames built and parsed by hand (LZ4 called directly), and a
// small Mbed TLS client for the TLS cases.
#include "tests/hubsim/FrameCodec.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoginAck.h"
#include "tests/hubsim/Sockets.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Drives the simulated hub from outside: the tests open real connections, write frames, and
// compare what comes back with what the session recorded or why it ended. A message goes from
// makeMessage or randomMessage through handFrame and TestClient::writeAll to the hub, and answers
// return through readSome, readExactly and readMessage, over TLS once startTls has been called.
// handFrame, readMessage and expectedLoginAck spell out the wire format again, so a mistake in the
// simulator's codec cannot cancel itself out. Session setters are only queued, so tests call sync
// before sending something that depends on a new setting. The last test starts the hubsim program
// itself and passes environ on to it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using hubsim::HubSession;
using hubsim::HubSimulator;
using hubsim::LoginAckScript;
using hubsim::Reply;
using hubsim::SessionSettings;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// length counts the payload only: 351 gives a message of 384 bytes with its 33-byte header. One
// repeated fill byte makes longer payloads easy prey for LZ4, so tests use this where a frame
// should shrink.
MessagePtr makeMessage(uint8_t type, uint32_t length, uint8_t fill = 0, uint32_t address = 0)
{
    MessagePtr message = newMessage(type, length, address);
    std::memset(msgPayload(message.get()), fill, length);
    return message;
}

// withHeader also fills the reserved bytes, tag and address, so that not
// even the header gives LZ4 anything to match.
MessagePtr randomMessage(uint8_t type, uint32_t length, bool withHeader = false)
{
    MessagePtr message = newMessage(type, length);
    // The length is the seed, so a given length yields the same bytes in each run and a failure
    // can be repeated. Two random messages of equal length therefore have equal payloads.
    std::mt19937 random(length);
    for (uint32_t i = 0; i < length; ++i)
        msgPayload(message.get())[i] = static_cast<uint8_t>(random());
    // Bytes 1 to 28 lie between the type at 0 and the length field at 29. Those two must stay as
    // newMessage set them, or msgSize would report a wrong size.
    for (size_t i = 1; withHeader && i < 29; ++i)
        message.get()[i] = static_cast<uint8_t>(random());
    return message;
}

// Takes the size from the message's own length field, so the header must be intact. Comparing two
// such copies compares type, tag and address as well as the payload.
Bytes bytesOf(const uint8_t* message)
{
    return Bytes(message, message + msgSize(message));
}

// A frame built here, independently of the simulator's codec.
Bytes handFrame(const uint8_t* message, bool compress)
{
    const int size = static_cast<int>(msgSize(message));
    // Room for the 8-byte frame header and the worst LZ4 result. LZ4_compressBound is larger than
    // its input, so a plain body fits too.
    Bytes frame(8 + static_cast<size_t>(LZ4_compressBound(size)));
    int body = size;
    // Zero in this field is what marks a plain body; the reader then takes the body's length from
    // the second field.
    uint32_t compressedSize = 0;
    if (compress) {
        // With a destination of LZ4_compressBound bytes the compression cannot run out of room, so
        // body needs no check for failure.
        body = LZ4_compress_default(reinterpret_cast<const char*>(message), reinterpret_cast<char*>(&frame[8]), size,
                                    LZ4_compressBound(size));
        compressedSize = static_cast<uint32_t>(body);
    } else {
        std::memcpy(&frame[8], message, static_cast<size_t>(size));
    }
    // The sizes go in front, compressed first, then the whole message with its header. A plain
    // message of 1,033 bytes gets 0 and 1033, and its frame is 1,041 bytes long.
    putU32(&frame[0], compressedSize);
    putU32(&frame[4], static_cast<uint32_t>(size));
    // Drops the unused part of the worst-case reserve, as every byte left in the vector would be
    // sent.
    frame.resize(8 + static_cast<size_t>(body));
    return frame;
}

// --- A minimal client ---

int bioSend(void* context, const unsigned char* data, size_t size)
{
    // context is the address of TestClient::fd, handed over in startTls. MSG_NOSIGNAL turns a
    // write to a closed connection into an error; otherwise SIGPIPE would end the whole test
    // program.
    const ssize_t n = ::send(*static_cast<int*>(context), data, size, MSG_NOSIGNAL);
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Relies on the receive timeout that setReadTimeout puts on the socket; without it a silent hub
// would hold the caller here for ever.
int bioRecv(void* context, unsigned char* buffer, size_t size)
{
    const ssize_t n = ::recv(*static_cast<int*>(context), buffer, size, 0);
    // A result of 0 is passed on as it is: the peer has closed the connection, which Mbed TLS
    // reports to its caller as an end of the stream.
    if (n >= 0)
        return static_cast<int>(n);
    // An expired SO_RCVTIMEO shows up as EAGAIN. Giving it the library's timeout code lets
    // readSome tell silence from a broken connection, and lets startTls return when the hub
    // stalls.
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED;
}

// The client's TLS side: verification required against caFile, and an own
// certificate and key from one file when given.
struct ClientTls {
    // These objects point at each other: the generator at the entropy source, the configuration at
    // the generator, certificates and key, and ssl at the configuration. They must live equally
    // long and stay at one address, so TestClient holds the struct through a unique_ptr.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    mbedtls_x509_crt ca, own;
    mbedtls_pk_context key;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;

    // Initialises every context up front, so the destructor can free them all whichever step of
    // startTls failed.
    ClientTls()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&own);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
    }
    // Frees the users before what they point at: ssl, then the configuration, then key,
    // certificates, generator and entropy.
    ~ClientTls()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&own);
        mbedtls_x509_crt_free(&ca);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
    }
};

// A client for one connection, meant for one thread at a time since it has no lock. It starts
// plain; from startTls on, tls is set and both reading and writing take the TLS path. Its calls
// block, with time limits on the reading side.
class TestClient {
public:
    // Takes ownership of a connected socket, whether connectTo opened it or a test accepted it
    // from a hub that connects out.
    explicit TestClient(int socket) : fd(socket) {}
    ~TestClient()
    {
        // The TLS state goes first because it holds the address of fd. No close notify is sent, so
        // the hub sees just the TCP connection end.
        tls.reset();
        if (fd >= 0)
            close(fd);
    }

    // host must be a numeric address without brackets, since inet_pton looks up no names. Returns
    // null when the connection is refused or fails; a bufferBytes of 0 leaves the system's buffer
    // sizes alone.
    static std::unique_ptr<TestClient> connectTo(const std::string& host, uint16_t port, int bufferBytes = 0)
    {
        sockaddr_storage address{};
        socklen_t length;
        if (host.find(':') != std::string::npos) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
            length = sizeof *v4;
        }
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Done before connect, because the receive buffer influences the TCP window that is agreed
        // while connecting.
        if (bufferBytes > 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            // No TestClient owns the socket yet, so it has to be closed by hand on this path.
            close(fd);
            return nullptr;
        }
        return std::make_unique<TestClient>(fd);
    }

    // The client's TLS handshake; 0 or the library's result.
    int startTls(const std::string& caFile, const std::string& certAndKeyFile = "", const std::string& password = "",
                 std::chrono::milliseconds timeout = 5s)
    {
        // Set before the first step that can fail, so from here on readSome and writeAll go
        // through the library, even when the handshake does not succeed.
        tls = std::make_unique<ClientTls>();
        // Each following step runs only while rc is 0, so the first failure is the one returned. A
        // certificate file that is only partly readable gives a positive count, which stops the
        // chain as well.
        int rc = mbedtls_ctr_drbg_seed(&tls->random, mbedtls_entropy_func, &tls->entropy, nullptr, 0);
        if (rc == 0)
            rc = mbedtls_x509_crt_parse_file(&tls->ca, caFile.c_str());
        if (rc == 0 && !certAndKeyFile.empty()) {
            // Certificate and key come from the same file: each parser picks out the PEM block it
            // understands.
            rc = mbedtls_x509_crt_parse_file(&tls->own, certAndKeyFile.c_str());
            if (rc == 0)
                rc = mbedtls_pk_parse_keyfile(&tls->key, certAndKeyFile.c_str(),
                                              password.empty() ? nullptr : password.c_str());
        }
        if (rc == 0)
            rc = mbedtls_ssl_config_defaults(&tls->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0)
            return rc;
        // Makes the handshake fail when the hub's certificate does not lead to caFile; the case of
        // a client that trusts another CA depends on it.
        mbedtls_ssl_conf_authmode(&tls->config, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&tls->config, &tls->ca, nullptr);
        mbedtls_ssl_conf_rng(&tls->config, mbedtls_ctr_drbg_random, &tls->random);
        // Without a file the client offers no certificate, which a hub that requires one must
        // refuse.
        if (!certAndKeyFile.empty() && (rc = mbedtls_ssl_conf_own_cert(&tls->config, &tls->own, &tls->key)) != 0)
            return rc;
        if ((rc = mbedtls_ssl_setup(&tls->ssl, &tls->config)) != 0)
            return rc;
        // The library keeps the address of the fd member, so this object must not move afterwards.
        // The last argument would be a read function with its own timeout; none is given, so time
        // limits come from the socket option alone.
        mbedtls_ssl_set_bio(&tls->ssl, &fd, bioSend, bioRecv, nullptr);
        // The limit holds for each single receive, not for the handshake as a whole: with 500 ms,
        // a handshake whose flights each arrive within that time may take longer in total.
        setReadTimeout(timeout);
        return mbedtls_ssl_handshake(&tls->ssl);
    }

    // Returns only when all bytes were accepted or the connection failed. After false an unknown
    // part may already be on its way, so the stream can no longer be continued.
    bool writeAll(const Bytes& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // Either call may take fewer bytes than offered; mbedtls_ssl_write, for one, takes at
            // most one record's worth. The loop therefore goes on from sent.
            const int n = tls ? mbedtls_ssl_write(&tls->ssl, bytes.data() + sent, bytes.size() - sent)
                              : static_cast<int>(::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // compress forces an LZ4 body whatever the message's size, even where the result is longer
    // than the original. The hub's own limit plays no part on this side.
    bool sendMessage(const MessagePtr& message, bool compress = false)
    {
        return writeAll(handFrame(message.get(), compress));
    }

    // 128 payload bytes are exactly the two 64-byte texts of a login, the description at 33 to 96
    // and the host name at 97 to 160, both filled with 'u'.
    bool sendLogin() { return sendMessage(makeMessage(MSG_LOGIN, 128, 'u')); }

    // > 0 bytes read; 0 the peer closed; -1 nothing within timeout; else
    // -errno (plain) or the TLS result.
    int readSome(uint8_t* buffer, size_t size, std::chrono::milliseconds timeout)
    {
        // Bytes that are already decrypted are returned without touching the socket, so the
        // timeout matters only when the library has none left.
        if (tls && mbedtls_ssl_get_bytes_avail(&tls->ssl) == 0)
            setReadTimeout(timeout);
        if (tls) {
            const int rc = mbedtls_ssl_read(&tls->ssl, buffer, size);
            // Brings the TLS results in line with the plain ones: silence becomes -1 and an
            // orderly close 0, while data counts and other errors pass through unchanged.
            return rc == MBEDTLS_ERR_SSL_TIMEOUT ? -1 : rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : rc;
        }
        pollfd wait{fd, POLLIN, 0};
        // poll also wakes for a closed or reset connection, so a result other than 0 does not
        // promise data; the recv below finds out which it was.
        if (poll(&wait, 1, static_cast<int>(timeout.count())) == 0)
            return -1;
        const ssize_t n = ::recv(fd, buffer, size, 0);
        // The errno is kept, negated, so that a test can tell a reset (-ECONNRESET) from an
        // orderly end (0).
        return n >= 0 ? static_cast<int>(n) : -errno;
    }

    // Exactly size bytes, or fewer when the stream ended or time ran out;
    // reads counts the reads it took.
    Bytes readExactly(size_t size, std::chrono::milliseconds timeout = 5s, int* reads = nullptr)
    {
        Bytes bytes(size);
        size_t got = 0;
        // One deadline covers the whole call. Each read gets only what is left, so data that
        // trickles in cannot stretch the wait by a full timeout per piece.
        const auto deadline = Clock::now() + timeout;
        while (got < size && Clock::now() < deadline) {
            const int n = readSome(bytes.data() + got, size - got,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            // Silence is not the end of the stream; the loop condition decides whether any time
            // remains.
            if (n == -1)
                continue;
            // A closed or broken connection ends the loop, but what came before it is still
            // returned.
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            // Adds to the caller's number without resetting it, so the caller has to start it at
            // 0.
            if (reads != nullptr)
                ++*reads;
        }
        // Cuts off the bytes that never came, so callers can detect a short read by the size.
        bytes.resize(got);
        return bytes;
    }

    // One message, decoded here; compressedSize receives the frame's field.
    MessagePtr readMessage(std::chrono::milliseconds timeout = 5s, uint32_t* compressedSize = nullptr)
    {
        // timeout applies to the frame header only. Once that is in, the body has 10 s of its own,
        // so even a call with 1 ms can take much longer when a large message has begun to arrive.
        const Bytes header = readExactly(8, timeout);
        if (header.size() != 8)
            return nullptr;
        const uint32_t compressed = getU32(&header[0]);
        const uint32_t size = getU32(&header[4]);
        if (compressedSize != nullptr)
            *compressedSize = compressed;
        // Checked before anything is allocated: a frame must hold at least the 33-byte message
        // header, and neither size may exceed kMaxMessageSize. Otherwise a damaged header could
        // ask for gigabytes.
        if (size < kMessageHeaderSize || size > kMaxMessageSize || compressed > kMaxMessageSize)
            return nullptr;
        // The first field gives the body's length when it is not 0; a plain body is as long as the
        // message itself.
        const Bytes body = readExactly(compressed != 0 ? compressed : size, 10s);
        if (body.size() != (compressed != 0 ? compressed : size))
            return nullptr;
        MessagePtr message(static_cast<uint8_t*>(std::malloc(size)));
        if (compressed == 0)
            std::memcpy(message.get(), body.data(), size);
        else if (LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(message.get()),
                                     static_cast<int>(compressed), static_cast<int>(size)) != static_cast<int>(size))
            return nullptr;
        // Last check: the length inside the message must agree with the size in the frame. Null
        // thus stands for silence, an ended stream, bad sizes, an undecodable block or this
        // mismatch.
        return msgSize(message.get()) == size ? std::move(message) : nullptr;
    }

    // The next message of that type; others are skipped.
    MessagePtr readMessageOfType(uint8_t type, std::chrono::milliseconds timeout = 5s)
    {
        // The limit spans all skipped messages together, so a stream of periodic clock requests
        // cannot keep the search going for ever.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            MessagePtr message =
                readMessage(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            // A null message ends the search too, since readMessage has then run out of time or
            // met a stream it cannot follow.
            if (!message || msgType(message.get()) == type)
                return message;
        }
        return nullptr;
    }

    // True when nothing at all arrives for that long. Reads nothing on a
    // plain connection; on TLS it may take one byte.
    bool staysSilent(std::chrono::milliseconds duration)
    {
        // An end of the connection makes the socket readable as well, so a closed connection does
        // not count as silent.
        if (!tls) {
            pollfd wait{fd, POLLIN, 0};
            return poll(&wait, 1, static_cast<int>(duration.count())) == 0;
        }
        // Polling would mislead here, because a readable TLS socket may carry records without any
        // data for the caller. A byte that is read is lost to later calls, so after a false result
        // the stream is out of step.
        uint8_t byte;
        return readSome(&byte, 1, duration) == -1;
    }

    // Public because a test switches the socket to non-blocking mode itself, and because the TLS
    // library reads it through a pointer.
    int fd;
    // Null while the connection is plain; readSome, writeAll and staysSilent choose their path by
    // it.
    std::unique_ptr<ClientTls> tls;

private:
    void setReadTimeout(std::chrono::milliseconds timeout)
    {
        // A zero SO_RCVTIMEO means waiting without limit, the opposite of what a nearly used-up
        // deadline asks for, so the value is raised to at least 1 ms.
        const auto ms = std::max<long long>(timeout.count(), 1);
        // Splits the time into whole seconds and microseconds: 1,500 ms becomes 1 s and 500,000
        // µs.
        timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }
};

// A hub listening on loopback, with a connected client and its session.
struct Connected {
    std::unique_ptr<TestClient> client;
    // Null when the connection failed or no session appeared in time, so a test that has checked
    // this pointer may use client as well.
    std::shared_ptr<HubSession> session;
};

// index counts the hub's sessions from 0. A test that opens several connections must raise it each
// time, or it would get an earlier session together with the new client.
Connected connectPlain(HubSimulator& hub, uint16_t port, size_t index = 0)
{
    Connected c;
    c.client = TestClient::connectTo("127.0.0.1", port);
    if (c.client)
        c.session = hub.waitForSession(index, 5s);
    return c;
}

// ===== Frame codec =====

TEST(HubSimFrameCodec, CompressesByTheLimit)
{
    struct Case {
        const char* name;
        uint32_t payload;
        bool random;
        int32_t limit;
        bool compressed;
    };
    // The limit is compared with the whole message: 351 payload bytes make 384, which is not over
    // 384, while 352 make 385 and are offered to LZ4. The third row shows that an offered message
    // still goes out plain when compression does not make it smaller.
    const Case cases[] = {
        {"384 bytes stay plain under the default limit", 384 - 33, false, 384, false},
        {"385 compressible bytes are compressed", 385 - 33, false, 384, true},
        {"385 incompressible bytes stay plain", 385 - 33, true, 384, false},
        {"limit 0 offers every message", 200, false, 0, true},
        {"a negative limit compresses nothing", 100000, false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr message =
            c.random ? randomMessage(MSG_CUSTOM_EVENT, c.payload, true) : makeMessage(MSG_CUSTOM_EVENT, c.payload, 'x');
        const Bytes frame = hubsim::encodeFrame(message.get(), c.limit);
        ASSERT_GE(frame.size(), 8u);
        // The second field is the uncompressed size in both kinds of frame, so a reader knows the
        // message's size before it has the body.
        EXPECT_EQ(getU32(&frame[4]), msgSize(message.get()));
        EXPECT_EQ(getU32(&frame[0]) != 0, c.compressed);
        // The frame must end where its header says: a plain message of 384 bytes gives 392 bytes,
        // with nothing behind them.
        EXPECT_EQ(frame.size(), 8 + (c.compressed ? getU32(&frame[0]) : msgSize(message.get())));

        // The way back: the same frame must yield the original message and leave nothing in the
        // reader.
        hubsim::FrameReader reader;
        reader.feed(frame.data(), frame.size());
        MessagePtr decoded;
        ASSERT_EQ(reader.next(decoded), hubsim::FrameReader::Status::Message);
        EXPECT_EQ(bytesOf(decoded.get()), bytesOf(message.get()));
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(HubSimFrameCodec, SizeLimitOfAWholeMessage)
{
    // The payload is chosen so that header and payload together are exactly kMaxMessageSize, the
    // largest message that is still accepted. The negative limit keeps LZ4 out of it.
    MessagePtr largest = makeMessage(MSG_CUSTOM_EVENT, kMaxMessageSize - kMessageHeaderSize);
    EXPECT_FALSE(hubsim::encodeFrame(largest.get(), -1).empty());
    largest.reset();
    // No such message can be built; only its header is read before the refusal.
    MessagePtr tooLarge = makeMessage(MSG_CUSTOM_EVENT, 0);
    // Only the length field claims one byte too many; the memory behind it does not exist.
    // encodeFrame must therefore refuse on the header alone and answer with an empty result.
    setMsgLength(tooLarge.get(), kMaxMessageSize - kMessageHeaderSize + 1);
    EXPECT_TRUE(hubsim::encodeFrame(tooLarge.get(), -1).empty());
}

TEST(HubSimFrameCodec, ReassemblesFramesFromAnyPieces)
{
    // Three different frames in one stream: a message without payload, one that compresses well
    // and one of random bytes.
    std::vector<MessagePtr> messages;
    messages.push_back(makeMessage(MSG_PING, 0));
    messages.push_back(makeMessage(MSG_CUSTOM_EVENT, 5000, 'a'));
    messages.push_back(randomMessage(MSG_BULK_INT_TRANSFER, 700));
    Bytes stream;
    for (const MessagePtr& m : messages) {
        const Bytes frame = hubsim::encodeFrame(m.get(), 384);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // As the session reads a socket: each read goes into space() first and
    // what it brings beyond that part through a staging area into feed().
    auto readLikeASocket = [](hubsim::FrameReader& reader, const uint8_t* data, size_t size) {
        // space sets want to the number of bytes it can take at the returned address, which may be
        // fewer than the piece holds.
        size_t want = 0;
        uint8_t* target = reader.space(want);
        // Only this much goes straight into the reader. advance must report it before feed adds
        // the rest, or the bytes would be joined in the wrong order.
        const size_t direct = std::min(want, size);
        std::memcpy(target, data, direct);
        reader.advance(direct);
        reader.feed(data + direct, size - direct);
    };
    for (bool fed : {true, false}) {
        // Pieces of 1, 3 and 5 bytes cut through the 8-byte frame header, 8 matches it, 1,000 can
        // reach across a frame border, and the last size delivers the whole stream at once.
        for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(8), size_t(1000), stream.size()}) {
            SCOPED_TRACE(std::string(fed ? "fed, pieces of " : "read, pieces of ") + std::to_string(piece));
            hubsim::FrameReader reader;
            std::vector<Bytes> out;
            for (size_t at = 0; at < stream.size(); at += piece) {
                const size_t size = std::min(piece, stream.size() - at);
                if (fed)
                    reader.feed(&stream[at], size);
                else
                    readLikeASocket(reader, &stream[at], size);
                MessagePtr m;
                hubsim::FrameReader::Status status;
                // One piece can complete several frames, so the reader is emptied before it gets
                // the next one.
                while ((status = reader.next(m)) == hubsim::FrameReader::Status::Message)
                    out.push_back(bytesOf(m.get()));
                // Once drained, the reader must ask for more; a refusal here would mean that the
                // place of a cut had changed how the stream is understood.
                ASSERT_EQ(status, hubsim::FrameReader::Status::NeedMore);
            }
            ASSERT_EQ(out.size(), messages.size());
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_EQ(out[i], bytesOf(messages[i].get()));
        }
    }
}

TEST(HubSimFrameCodec, APlainBodyIsReadIntoItsOwnMessage)
{
    MessagePtr sent = makeMessage(MSG_BULK_INT_TRANSFER, 65536, 'b');
    const Bytes frame = hubsim::encodeFrame(sent.get(), -1);
    hubsim::FrameReader reader;
    // Only the 8 header bytes go in, so the reader knows the sizes but has nothing of the body
    // yet.
    reader.feed(frame.data(), hubsim::kFrameHeaderSize);
    size_t want = 0;
    uint8_t* body = reader.space(want);
    // For a plain frame the reader offers room for the whole message at once, here 33 + 65,536 =
    // 65,569 bytes.
    ASSERT_EQ(want, msgSize(sent.get()));
    std::memcpy(body, frame.data() + hubsim::kFrameHeaderSize, want);
    reader.advance(want);
    MessagePtr received;
    ASSERT_EQ(reader.next(received), hubsim::FrameReader::Status::Message);
    // Equal addresses show that the buffer the body was written to became the message itself.
    EXPECT_EQ(received.get(), body) << "no copy between the read and the message";
    EXPECT_EQ(bytesOf(received.get()), bytesOf(sent.get()));
}

TEST(HubSimFrameCodec, RefusesCorruptFrames)
{
    // Joins a frame header with a body that need not fit it, which the simulator's own encoder
    // would not produce.
    auto withBody = [](uint32_t compressed, uint32_t size, const Bytes& body) {
        Bytes frame = hubsim::frameHeaderBytes(compressed, size);
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    };
    // 7 payload bytes and the 33-byte header make the 40 bytes that the frames below announce.
    MessagePtr forty = makeMessage(MSG_CUSTOM_EVENT, 7, 'q');
    Bytes fortyBytes = bytesOf(forty.get());
    Bytes wrongLength = fortyBytes;
    // The message now claims a payload of 10, so 43 bytes in all, inside a frame that says 40.
    putU32(&wrongLength[29], 10);
    MessagePtr big = makeMessage(MSG_CUSTOM_EVENT, 1000, 'z');
    const Bytes bigFrame = handFrame(big.get(), true);
    // The bare LZ4 block of a 1,033-byte message. The last case announces it as 1,100 bytes, so it
    // decodes without damage but comes out too short.
    Bytes shortBlock(bigFrame.begin() + 8, bigFrame.end());

    struct Case {
        const char* name;
        Bytes bytes;
        hubsim::FrameReader::Status status;
        const char* error;
    };
    // Limits are tried on both sides: 52,428,801 is refused from the header alone, while
    // 52,428,800 is accepted and the reader waits for the body. The body of 32 bytes is one short
    // of a message header.
    const Case cases[] = {
        {"compressed size one over the limit", hubsim::frameHeaderBytes(52428801, 40),
         hubsim::FrameReader::Status::Corrupt, "Data stream corruption, compressedSize=52428801, uncompressedSize=40"},
        {"uncompressed size one over the limit", hubsim::frameHeaderBytes(0, 52428801),
         hubsim::FrameReader::Status::Corrupt, "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"both sizes at the limit wait for the body", hubsim::frameHeaderBytes(52428800, 52428800),
         hubsim::FrameReader::Status::NeedMore, ""},
        {"too short for a header", withBody(0, 32, Bytes(32)), hubsim::FrameReader::Status::Corrupt, "too short"},
        {"payload length disagrees", withBody(0, 40, wrongLength), hubsim::FrameReader::Status::Corrupt,
         "does not match"},
        {"undecodable block", hubsim::corruptLz4Frame(), hubsim::FrameReader::Status::Corrupt,
         "Message decompression error (64:11:"},
        {"block shorter than announced", withBody(static_cast<uint32_t>(shortBlock.size()), 1100, shortBlock),
         hubsim::FrameReader::Status::Corrupt, "Message decompression error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubsim::FrameReader reader;
        reader.feed(c.bytes.data(), c.bytes.size());
        MessagePtr m;
        EXPECT_EQ(reader.next(m), c.status);
        // The expected words may stand anywhere in the reader's text, so the cases name only the
        // part that matters to them.
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
        if (c.status == hubsim::FrameReader::Status::Corrupt) {
            // Refused for good: a valid frame after it changes nothing.
            const Bytes good = hubsim::encodeFrame(forty.get(), 384);
            reader.feed(good.data(), good.size());
            EXPECT_EQ(reader.next(m), hubsim::FrameReader::Status::Corrupt);
            // The refusal must also leave the caller's message empty, so that a caller cannot
            // mistake an old result for a new one.
            EXPECT_FALSE(m);
        }
    }
}

TEST(HubSimFrameCodec, RandomBytesNeverCrashTheReader)
{
    // A fixed seed gives the same 2,000 rounds in every run, so a crash can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Small sizes in the header half of the time, so that bodies are reached.
        Bytes bytes(1 + random() % 300);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(random());
        // In even rounds the header gets a compressed size of 0 or below 200 and an uncompressed
        // size below 250. With up to 300 bytes in the buffer many such frames are complete; fully
        // random sizes would mostly be over the limit.
        if (round % 2 == 0 && bytes.size() >= 8) {
            putU32(&bytes[0], random() % 2 ? 0 : static_cast<uint32_t>(random() % 200));
            putU32(&bytes[4], static_cast<uint32_t>(random() % 250));
        }
        hubsim::FrameReader reader;
        for (size_t at = 0; at < bytes.size();) {
            // Pieces of 1 to 40 bytes, never more than what is left, so the loop ends exactly at
            // the end of the buffer.
            const size_t piece = std::min<size_t>(1 + random() % 40, bytes.size() - at);
            reader.feed(&bytes[at], piece);
            at += piece;
            MessagePtr m;
            hubsim::FrameReader::Status status;
            // Whatever the reader hands out must be consistent in itself, even when it was made
            // from noise.
            while ((status = reader.next(m)) == hubsim::FrameReader::Status::Message)
                ASSERT_EQ(msgSize(m.get()), kMessageHeaderSize + msgLength(m.get()));
            // The error text and the Corrupt status must go together: text exactly when the stream
            // was refused.
            EXPECT_EQ(status == hubsim::FrameReader::Status::Corrupt, !reader.error().empty());
        }
    }
}

TEST(HubSimSockets, SplitHostPort)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // A missing port counts as 0, but a colon with nothing behind it is an error. "::1" has more
    // than one colon and no brackets, so it is all address. 65535 is the largest port, and text
    // after a port or a closing bracket is refused.
    const Case cases[] = {
        {"127.0.0.1:17602", true, "127.0.0.1", 17602}, {"[::1]:0", true, "::1", 0},
        {"[::1]", true, "::1", 0},                     {"::1", true, "::1", 0},
        {"localhost", true, "localhost", 0},           {"hub:65535", true, "hub", 65535},
        {"hub:65536", false, "", 0},                   {"hub:", false, "", 0},
        {"hub:12a", false, "", 0},                     {"[::1]x", false, "", 0},
        {"[::1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        // Starts at 1, so that an expected port of 0 must have been written by the function.
        uint16_t port = 1;
        ASSERT_EQ(hubsim::splitHostPort(c.text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// ===== Login =====

// The acknowledgement's bytes as the layout gives them, written out here
// again so that the builder is checked against an independent copy.
Bytes expectedLoginAck(const LoginAckScript& s)
{
    // The complete message, 33 header bytes and 724 of payload, so offsets run up to 756. Starting
    // from zeros also supplies the terminators of the texts copied in below.
    Bytes image(33 + 724, 0);
    image[33] = s.protocolVersion;
    // Copied without a length check: the name field ends before offset 162, so a caller's text
    // must be shorter than 128 bytes here.
    std::memcpy(&image[34], s.serverName.data(), s.serverName.size());
    std::memcpy(&image[162], s.serverSerial.data(), s.serverSerial.size());
    std::memcpy(&image[201], s.uuid.data(), 16);
    image[217] = s.versionMajor;
    image[218] = s.versionMinor;
    image[219] = s.versionRevision;
    image[220] = s.remoteAdmin;
    std::memcpy(&image[221], s.hostName.data(), s.hostName.size());
    std::memcpy(&image[477], s.interfaceName.data(), s.interfaceName.size());
    image[733] = s.findwellAvailable;
    image[734] = s.findwellEnabled;
    std::memcpy(&image[735], s.findwellId.data(), 16);
    std::memcpy(&image[751], s.findwellPin.data(), 4);
    image[755] = s.findwellAuthorized;
    image[756] = s.uaspSupported;
    Bytes message(33 + s.length, 0);
    // Cuts or extends the full image to the wanted length. A length of 100 keeps offsets 33 to
    // 132; a length of 900 copies all 724 bytes and leaves 176 zeros behind them.
    std::memcpy(message.data() + 33, image.data() + 33, std::min<size_t>(s.length, 724));
    // Type and length are set last, directly in the result; the rest of the header stays zero,
    // which is also what the hub must send.
    message[0] = MSG_LOGIN_ACK;
    putU32(&message[29], s.length);
    return message;
}

// Gives the fields it sets values other than zero, and the three version numbers differ, so a
// field that is missing, shifted or swapped shows up. What is not set here keeps the script's
// default.
LoginAckScript fullySetAck()
{
    LoginAckScript s;
    s.serverName = "Bench hub";
    s.serverSerial = "SN-0042-XYZ";
    s.versionMajor = 5;
    s.versionMinor = 7;
    s.versionRevision = 9;
    s.remoteAdmin = 1;
    s.hostName = "bench-host.example";
    s.interfaceName = "eth7";
    s.findwellAvailable = 1;
    s.findwellEnabled = 2;
    // Sixteen different bytes, 0xA0 to 0xAF, so that a wrong order or start would be seen.
    for (uint8_t i = 0; i < 16; ++i)
        s.findwellId[i] = static_cast<uint8_t>(0xA0 + i);
    s.findwellPin = {0xDE, 0xAD, 0xBE, 0xEF};
    s.findwellAuthorized = 0xFF;
    s.uaspSupported = 1;
    return s;
}

TEST(HubSimLogin, AcknowledgementFollowsItsLengthGates)
{
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    ASSERT_NE(port, 0);
    struct Case {
        // A payload of n bytes reaches up to offset 32 + n: 186 ends at 218, the minor version,
        // and 187 brings in 219, the revision. Likewise 443 stops one byte short of the whole host
        // name field, and 444 completes it.
        uint32_t length;
        size_t lastField; // offset of the last field the message carries whole (0: none)
    };
    // Each gate once just below and once at the length that carries it.
    const Case cases[] = {{0, 0},     {100, 34},  {186, 218}, {187, 219}, {188, 220},
                          {443, 220}, {444, 221}, {699, 221}, {700, 477}, {717, 477},
                          {718, 735}, {722, 735}, {723, 755}, {724, 756}, {900, 756}};
    const Bytes full = expectedLoginAck(fullySetAck());
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        SessionSettings settings;
        settings.loginAck = fullySetAck();
        settings.loginAck.length = c.length;
        // Sessions take the defaults when they are created, so this has to come before the
        // connection is opened.
        hub.setDefaults(settings);
        // Each case needs a connection and session of its own, hence the rising index.
        Connected conn = connectPlain(hub, port, index++);
        ASSERT_TRUE(conn.session);
        ASSERT_TRUE(conn.client->sendLogin());
        MessagePtr ack = conn.client->readMessageOfType(MSG_LOGIN_ACK);
        ASSERT_TRUE(ack);
        const Bytes got = bytesOf(ack.get());
        ASSERT_EQ(got, expectedLoginAck(settings.loginAck));
        EXPECT_EQ(got.size(), 33 + c.length);
        if (c.lastField != 0) {
            // Makes sure the reference byte is not zero, as otherwise a field the hub left empty
            // would pass the next comparison.
            ASSERT_NE(full[c.lastField], 0);
            EXPECT_EQ(got[c.lastField], full[c.lastField]);
        }
        EXPECT_EQ(msgTag(ack.get()), 0u);
        EXPECT_EQ(msgAddress(ack.get()), 0u);
    }
    // Spot checks of absolute offsets in the full message.
    MessagePtr built = hubsim::buildLoginAck(fullySetAck());
    const uint8_t* m = built.get();
    // fullySetAck leaves the protocol version alone, so this is the script's default.
    EXPECT_EQ(m[33], 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 34), "Bench hub");
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 162), "SN-0042-XYZ");
    EXPECT_EQ(m[217], 5);
    EXPECT_EQ(m[219], 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 221), "bench-host.example");
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 477), "eth7");
    EXPECT_EQ(m[735], 0xA0);
    // The four bytes DE AD BE EF read as one little-endian number, which is why they appear
    // reversed.
    EXPECT_EQ(getU32(m + 751), 0xEFBEADDEu);
    EXPECT_EQ(m[755], 0xFF);
    EXPECT_EQ(m[756], 1);
}

TEST(HubSimLogin, TextsAreCutAndPatchesLaidOver)
{
    LoginAckScript s;
    // Far more than the 128-byte name field holds: 127 characters may stay, and the last byte is
    // needed for the terminator.
    s.serverName = std::string(300, 'n');
    s.patches[162] = Bytes(37, 'S');   // a serial without terminator
    s.patches[20] = Bytes(4, 0xFF);    // inside the header: ignored
    s.patches[750] = Bytes(100, 0x77); // cut at the message's end
    MessagePtr ack = hubsim::buildLoginAck(s);
    const uint8_t* m = ack.get();
    // Building the string from a bare pointer stops at the first zero byte, so a length of 127
    // also shows that the terminator is in place.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 34)), std::string(127, 'n'));
    EXPECT_EQ(m[161], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 162), 37), std::string(37, 'S'));
    EXPECT_EQ(m[20], 0);
    // The patch at 750 would reach offset 849, but only 750 to 756 exist. It must be cut there and
    // must not make the message longer.
    EXPECT_EQ(msgLength(m), 724u);
    EXPECT_EQ(m[756], 0x77);
}

TEST(HubSimLogin, IgnoredDelayedAndRepeated)
{
    HubSimulator hub;
    SessionSettings settings;
    settings.loginReply = Reply::Ignore;
    hub.setDefaults(settings);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);
    ASSERT_TRUE(conn.client->sendLogin());
    // An ignored login is still recorded. Waiting for it first matters, because silence before its
    // arrival would prove nothing.
    ASSERT_TRUE(conn.session->waitForMessage(MSG_LOGIN, 5s));
    EXPECT_TRUE(conn.client->staysSilent(300ms));

    conn.session->setLoginReply(Reply::Answer, 300);
    // The setter travels through the session's queue and the login through the socket. Without
    // sync the login could be handled under the old setting.
    ASSERT_TRUE(conn.session->sync());
    // Taken before the send, so transport time can only lengthen the measured span and the check
    // for at least 300 ms cannot fail by chance.
    const auto sent = Clock::now();
    ASSERT_TRUE(conn.client->sendLogin());
    ASSERT_TRUE(conn.client->readMessageOfType(MSG_LOGIN_ACK));
    EXPECT_GE(Clock::now() - sent, 300ms);

    LoginAckScript second;
    second.serverName = "renamed";
    second.protocolVersion = 7;
    // No login asks for this one: the hub sends an acknowledgement with a script of its own,
    // different from the session's settings.
    conn.session->sendLoginAck(second);
    MessagePtr ack = conn.client->readMessageOfType(MSG_LOGIN_ACK);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack.get()[33], 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(ack.get() + 34), "renamed");
    // Both logins count, the ignored one included.
    EXPECT_EQ(conn.session->count(MSG_LOGIN), 2u);
}

// ===== Keep-alive =====

TEST(HubSimKeepAlive, PingRepliesFollowTheSetting)
{
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);
    ASSERT_TRUE(conn.client->sendMessage(makeMessage(MSG_PING, 0)));
    // Takes the very next message without skipping any, so the acknowledgement must be the first
    // thing the hub sends.
    MessagePtr ack = conn.client->readMessage();
    ASSERT_TRUE(ack);
    EXPECT_EQ(bytesOf(ack.get()), bytesOf(makeMessage(MSG_PING_ACK, 0).get()));

    conn.session->setPingReply(Reply::Ignore);
    ASSERT_TRUE(conn.session->sync());
    ASSERT_TRUE(conn.client->sendMessage(makeMessage(MSG_PING, 0)));
    EXPECT_TRUE(conn.client->staysSilent(300ms));

    conn.session->setPingReply(Reply::Answer, 300);
    ASSERT_TRUE(conn.session->sync());
    const auto sent = Clock::now();
    ASSERT_TRUE(conn.client->sendMessage(makeMessage(MSG_PING, 0)));
    ASSERT_TRUE(conn.client->readMessageOfType(MSG_PING_ACK));
    EXPECT_GE(Clock::now() - sent, 300ms);
    // All three pings were recorded, whatever the reply setting was at the time.
    EXPECT_EQ(conn.session->count(MSG_PING), 3u);
}

TEST(HubSimKeepAlive, AHubThatKeepsNothingStillAnswers)
{
    HubSimulator hub;
    // Starts from the hub's present defaults, so that recording is the only thing that changes.
    SessionSettings settings = hub.defaults();
    settings.recording = false;
    hub.setDefaults(settings);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(conn.client->sendMessage(makeMessage(MSG_PING, 0)));
        // The answer proves that the ping has been handled, so the zero count below is not merely
        // a count taken too early.
        ASSERT_TRUE(conn.client->readMessageOfType(MSG_PING_ACK));
    }
    EXPECT_EQ(conn.session->count(), 0u);
}

TEST(HubSimKeepAlive, ClockRequestsOnDemandAndPeriodically)
{
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);

    conn.session->requestClientTime();
    MessagePtr request = conn.client->readMessage();
    ASSERT_TRUE(request);
    // The request carries no payload, and its tag and address are zero, just as newMessage leaves
    // them.
    EXPECT_EQ(bytesOf(request.get()), bytesOf(makeMessage(MSG_GET_CLIENT_TIME, 0).get()));
    MessagePtr answer = newMessage(MSG_CLIENT_TIME, 4);
    putU32(msgPayload(answer.get()), 0x65432100);
    ASSERT_TRUE(conn.client->sendMessage(answer));
    auto recorded = conn.session->waitForMessage(MSG_CLIENT_TIME, 5s);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->length(), 4u);
    EXPECT_EQ(getU32(recorded->payload()), 0x65432100u);

    conn.session->setClockRequestInterval(20);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn.client->readMessageOfType(MSG_GET_CLIENT_TIME)) << i;
    conn.session->setClockRequestInterval(0);
    // After this no new request is made, but earlier ones may still sit in the socket; the loop
    // below takes them out.
    ASSERT_TRUE(conn.session->sync());
    while (!conn.client->staysSilent(100ms)) // what was already on its way
        conn.client->readMessage(1s);
    // 300 ms is fifteen of the former 20 ms intervals, so a timer still running would be noticed.
    EXPECT_TRUE(conn.client->staysSilent(300ms));
}

// ===== LZ4 both ways =====

TEST(HubSimFrames, Lz4BothWays)
{
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);

    // Client to hub: a compressed frame and an uncompressed one.
    MessagePtr big = makeMessage(MSG_BULK_INT_TRANSFER, 200000, 'b', 42);
    ASSERT_TRUE(conn.client->sendMessage(big, true));
    MessagePtr noisy = randomMessage(MSG_CUSTOM_EVENT, 3000);
    ASSERT_TRUE(conn.client->sendMessage(noisy, false));
    // Both messages have to be recorded before the copy is taken. A session keeps them in order of
    // arrival, so index 0 is the compressed one.
    ASSERT_TRUE(conn.session->waitFor([](const auto& all) { return all.size() == 2; }, 5s));
    const auto got = conn.session->messages();
    EXPECT_EQ(got[0].bytes, bytesOf(big.get()));
    EXPECT_EQ(got[0].address(), 42u);
    EXPECT_EQ(got[1].bytes, bytesOf(noisy.get()));

    // Hub to client, by the session's limit.
    struct Case {
        int32_t limit;
        uint32_t payload;
        bool compressed;
    };
    // 351 payload bytes make exactly 384 and stay plain, and -1 switches compression off even for
    // 200,033 bytes. With a limit of 0 a message of only 233 bytes is compressed.
    const Case cases[] = {{384, 200000, true}, {384, 351, false}, {-1, 200000, false}, {0, 200, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // Needs no sync: the new limit and the send after it go through the same queue and are
        // done in that order.
        conn.session->setCompressionLimit(c.limit);
        MessagePtr out = makeMessage(MSG_DEVICE_INFO, c.payload, 'h');
        // Copied now, because the send below gives the message away.
        const Bytes expected = bytesOf(out.get());
        conn.session->send(std::move(out));
        // Starts at a value other than 0, so that a plain result must really have been read from
        // the frame.
        uint32_t compressedSize = 99;
        MessagePtr in = conn.client->readMessage(5s, &compressedSize);
        ASSERT_TRUE(in);
        EXPECT_EQ(bytesOf(in.get()), expected);
        EXPECT_EQ(compressedSize != 0, c.compressed);
    }
}

// ===== Faults =====

TEST(HubSimFaults, BytesOnTheWire)
{
    struct Case {
        const char* name;
        // Runs on the test's thread; the session queues the bytes and writes them from its own.
        std::function<void(HubSession&)> inject;
        Bytes expected;
    };
    const Case cases[] = {
        {"oversized frame header", [](HubSession& s) { s.sendFrameHeader(52428801, 52428801); },
         hubsim::frameHeaderBytes(52428801, 52428801)},
        {"corrupt LZ4 frame", [](HubSession& s) { s.sendCorruptLz4Frame(); }, hubsim::corruptLz4Frame()},
        {"raw bytes", [](HubSession& s) { s.sendRaw({0, 1, 2, 0xFE, 0xFF}); }, Bytes{0, 1, 2, 0xFE, 0xFF}},
    };
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected conn = connectPlain(hub, port, index++);
        ASSERT_TRUE(conn.session);
        c.inject(*conn.session);
        // Exactly the injected bytes must arrive, and the silence checked next shows that the hub
        // adds nothing behind them.
        EXPECT_EQ(conn.client->readExactly(c.expected.size()), c.expected);
        EXPECT_TRUE(conn.client->staysSilent(100ms));
    }
    // The corrupt block really does not decode.
    const Bytes corrupt = hubsim::corruptLz4Frame();
    char out[64];
    // LZ4 answers a malformed block with a negative number. The compressed size comes from the
    // frame's own header, so the whole block is offered.
    EXPECT_LT(LZ4_decompress_safe(reinterpret_cast<const char*>(&corrupt[8]), out,
                                  static_cast<int>(getU32(&corrupt[0])), 64),
              0);
}

TEST(HubSimFaults, SplitWritesArriveInPieces)
{
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);
    // One write in pieces of 3 bytes with 10 ms between them. The message of 93 bytes stays plain,
    // its frame has 101 bytes, and so it leaves in 34 pieces.
    conn.session->splitNextWrites(1, 3, 10);
    MessagePtr message = randomMessage(MSG_DEVICE_INFO, 60);
    // Encoded before the message is moved into the session. The limit must match the session's
    // default for the two frames to be equal.
    const Bytes frame = hubsim::encodeFrame(message.get(), 384);
    conn.session->send(std::move(message));
    conn.session->send(makeMessage(MSG_PING_ACK, 0)); // not split
    int reads = 0;
    EXPECT_EQ(conn.client->readExactly(frame.size(), 10s, &reads), frame);
    // Asks only for more than one read, since the kernel may join several pieces before the client
    // gets to them.
    EXPECT_GT(reads, 1);
    EXPECT_TRUE(conn.client->readMessageOfType(MSG_PING_ACK));
}

TEST(HubSimFaults, CloseAndReset)
{
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);

    Connected graceful = connectPlain(hub, port, 0);
    ASSERT_TRUE(graceful.session);
    graceful.session->send(makeMessage(MSG_PING_ACK, 0));
    graceful.session->closeGracefully();
    graceful.session->send(makeMessage(MSG_PING_ACK, 0)); // after the close: never sent
    EXPECT_TRUE(graceful.client->readMessage());
    uint8_t byte;
    // 0 means that the connection ended in order right after the one message, so the send queued
    // behind the close left no trace.
    EXPECT_EQ(graceful.client->readSome(&byte, 1, 5s), 0);
    // The session goes on draining until the client closes too. Closing here lets it end as "peer
    // closed" and not through its 2 s limit.
    graceful.client.reset();
    EXPECT_TRUE(graceful.session->waitForEnd(5s));
    EXPECT_EQ(graceful.session->endReason(), "peer closed");

    Connected reset = connectPlain(hub, port, 1);
    ASSERT_TRUE(reset.session);
    ASSERT_TRUE(reset.client->sendLogin());
    // Shows that the connection works in both directions, and empties the client's receive side,
    // so the next read can only see the reset.
    ASSERT_TRUE(reset.client->readMessageOfType(MSG_LOGIN_ACK));
    reset.session->reset();
    // A reset appears as an error, where an orderly close would have given 0.
    EXPECT_EQ(reset.client->readSome(&byte, 1, 5s), -ECONNRESET);
    EXPECT_TRUE(reset.session->waitForEnd(5s));
    EXPECT_EQ(reset.session->endReason(), "reset by the hub");
}

TEST(HubSimFaults, StopReadingBlocksTheClient)
{
    HubSimulator hub;
    // Small buffers on both ends fill after little data, so the client's writes block soon.
    hub.setSocketBufferBytes(4096);
    SessionSettings settings;
    settings.reading = false;
    hub.setDefaults(settings);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    auto client = TestClient::connectTo("127.0.0.1", port, 4096);
    ASSERT_TRUE(client);
    auto session = hub.waitForSession();
    ASSERT_TRUE(session);

    // Non-blocking writes until the buffers are full; bounded.
    fcntl(client->fd, F_SETFL, fcntl(client->fd, F_GETFL) | O_NONBLOCK);
    // One frame of 1,041 bytes: 8 of frame header, 33 of message header and 1,000 of payload.
    const Bytes frame = handFrame(makeMessage(MSG_CUSTOM_EVENT, 1000, 'w').get(), false);
    size_t sent = 0;
    bool blocked = false;
    // The bound makes the test fail, rather than run on, if the hub were reading after all.
    for (int i = 0; i < 100000 && !blocked; ++i) {
        // A send may stop in the middle of a frame. The remainder of sent by the frame size is
        // where the next call has to go on, so the stream stays a clean row of frames.
        const ssize_t n = ::send(client->fd, &frame[sent % frame.size()], frame.size() - sent % frame.size(), MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            blocked = true;
        } else {
            sent += static_cast<size_t>(n);
        }
    }
    ASSERT_TRUE(blocked);
    EXPECT_EQ(session->count(), 0u);

    // Reading again takes in everything, the rest of a cut frame included.
    session->setReading(true);
    // Back to blocking mode, so that writeAll waits for room instead of taking a full buffer for a
    // failure.
    fcntl(client->fd, F_SETFL, fcntl(client->fd, F_GETFL) & ~O_NONBLOCK);
    // With 2,500 bytes sent, 2,500 % 1,041 = 418 bytes of the third frame are out and the other
    // 623 still have to follow.
    const size_t partial = sent % frame.size();
    if (partial != 0) {
        ASSERT_TRUE(client->writeAll(Bytes(frame.begin() + static_cast<long>(partial), frame.end())));
    }
    // Rounds up, since a cut frame has been completed by now: (2,500 + 1,040) / 1,041 gives 3.
    const size_t frames = (sent + frame.size() - 1) / frame.size();
    EXPECT_TRUE(session->waitFor([&](const auto& all) { return all.size() == frames; }, 10s));
    EXPECT_FALSE(session->ended());
}

TEST(HubSimFaults, HostileClientFramesEndTheSession)
{
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"oversized header", hubsim::frameHeaderBytes(0, 52428801),
         "corrupt frame: Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"undecodable block", hubsim::corruptLz4Frame(), "corrupt frame: Message decompression error"},
        {"length disagrees", [] {
             // A ping with 4 payload bytes makes a frame of 37. Its length field, 29 bytes into
             // the message and behind the 8-byte frame header, is then set to 3, which would mean
             // 36.
             Bytes frame = handFrame(makeMessage(MSG_PING, 4).get(), false);
             putU32(&frame[8 + 29], 3);
             return frame;
         }(),
         "corrupt frame: Frame size 37 does not match"},
    };
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected conn = connectPlain(hub, port, index++);
        ASSERT_TRUE(conn.session);
        // A valid message first: the count of 1 below then shows that the session was working and
        // that the bad frame was not recorded.
        ASSERT_TRUE(conn.client->sendMessage(makeMessage(MSG_PING, 0)));
        ASSERT_TRUE(conn.client->writeAll(c.bytes));
        ASSERT_TRUE(conn.session->waitForEnd(5s));
        // rfind with position 0 tests for a beginning, so a reason may carry further details after
        // the expected words.
        EXPECT_EQ(conn.session->endReason().rfind(c.reason, 0), 0u) << conn.session->endReason();
        EXPECT_EQ(conn.session->count(), 1u);
    }
}

// ===== Handler table =====

TEST(HubSimHandlers, TableAnswersAndSessionOverrides)
{
    HubSimulator hub;
    // Builds a handler that answers with the given status. Address and tag are copied from the
    // request, so the answer can be matched to it; the status is captured by value, since the
    // handler outlives this call.
    auto bindAnswer = [](int32_t status) {
        return [status](HubSession& session, const uint8_t* request) {
            MessagePtr answer = newMessage(MSG_DEVICE_BIND, 4, msgAddress(request), msgTag(request));
            putU32(msgPayload(answer.get()), static_cast<uint32_t>(status));
            session.send(std::move(answer));
        };
    };
    hub.setHandler(MSG_USE_DEVICE, bindAnswer(1));
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    Connected conn = connectPlain(hub, port);
    ASSERT_TRUE(conn.session);

    struct Step {
        std::function<void()> change;
        int32_t expected; // 0: no answer
    };
    // Each step builds on the one before: the shared handler answers 1, the session's own takes
    // over with -7, removing it brings back 1, and removing the shared one leaves no answer.
    const Step steps[] = {
        {[] {}, 1},
        {[&] { conn.session->setHandler(MSG_USE_DEVICE, bindAnswer(-7)); }, -7},
        {[&] { conn.session->setHandler(MSG_USE_DEVICE, nullptr); }, 1},
        {[&] { hub.setHandler(MSG_USE_DEVICE, nullptr); }, 0},
    };
    // A new address for each request, so a late answer to an earlier step could not pass as the
    // right one.
    uint32_t address = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE(address);
        step.change();
        // The session's handlers change through its queue, so the request must wait until the
        // change has been made.
        ASSERT_TRUE(conn.session->sync());
        ASSERT_TRUE(conn.client->sendMessage(makeMessage(MSG_USE_DEVICE, 0, 0, ++address)));
        if (step.expected == 0) {
            EXPECT_TRUE(conn.client->staysSilent(300ms));
            continue;
        }
        MessagePtr answer = conn.client->readMessage();
        ASSERT_TRUE(answer);
        EXPECT_EQ(msgType(answer.get()), MSG_DEVICE_BIND);
        EXPECT_EQ(msgAddress(answer.get()), address);
        EXPECT_EQ(static_cast<int32_t>(getU32(msgPayload(answer.get()))), step.expected);
    }
    // The request that got no answer was recorded as well.
    EXPECT_EQ(conn.session->count(MSG_USE_DEVICE), 4u);
}

// ===== TLS =====

class HubSimTls : public ::testing::Test {
protected:
    // One set of certificates serves all tests of the suite; googletest calls this once before the
    // first of them.
    static void SetUpTestSuite() { certs = new TestCertificates; }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests need not ask again
    // whether the files exist.
    void SetUp() override { ASSERT_TRUE(certs->ok()) << certs->error; }

    // Server certificate; client certificates required when withCa.
    hubsim::TlsFiles serverFiles(bool withCa) const
    {
        return {certs->serverCertFile, certs->serverKeyFile, "", withCa ? certs->caCertFile : ""};
    }

    static TestCertificates* certs;
};
TestCertificates* HubSimTls::certs = nullptr;

TEST_F(HubSimTls, CertificatesAreReadableByMbedTls)
{
    // The library tells a wrong password only by a guess at the decrypted
    // bytes (about one in 700 gets past it and fails as a malformed key), so
    // that row asks for a refusal of any kind.
    constexpr int kRefused = 1;
    struct KeyCase {
        std::string file;
        const char* password;
        int result;
    };
    const KeyCase keys[] = {
        {certs->clientKeyFile, nullptr, 0},
        {certs->clientKeyEncryptedFile, TestCertificates::kClientKeyPassword, 0},
        {certs->clientKeyEncryptedFile, "wrong", kRefused},
        {certs->clientKeyEncryptedFile, nullptr, MBEDTLS_ERR_PK_PASSWORD_REQUIRED},
        {certs->clientCombinedFile, nullptr, 0},
        {certs->clientCombinedEncryptedFile, TestCertificates::kClientKeyPassword, 0},
        {certs->serverKeyFile, nullptr, 0},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.file);
        mbedtls_pk_context key;
        mbedtls_pk_init(&key);
        const int result = mbedtls_pk_parse_keyfile(&key, k.file.c_str(), k.password);
        // Mbed TLS errors are negative, so the positive marker kRefused cannot be confused with
        // one of them.
        if (k.result == kRefused) {
            EXPECT_NE(result, 0);
        } else {
            EXPECT_EQ(result, k.result);
        }
        // Done after a refused key too; mbedtls_pk_init has made the context valid to free.
        mbedtls_pk_free(&key);
    }
    struct ChainCase {
        std::string file;
        std::string ca;
        bool verifies;
    };
    const ChainCase chains[] = {
        {certs->serverCertFile, certs->caCertFile, true},
        {certs->clientCertFile, certs->caCertFile, true},
        {certs->clientCombinedEncryptedFile, certs->caCertFile, true},
        {certs->serverCertFile, certs->otherCaCertFile, false},
    };
    for (const ChainCase& c : chains) {
        SCOPED_TRACE(c.file + " against " + c.ca);
        mbedtls_x509_crt cert, ca;
        mbedtls_x509_crt_init(&cert);
        mbedtls_x509_crt_init(&ca);
        ASSERT_EQ(mbedtls_x509_crt_parse_file(&cert, c.file.c_str()), 0);
        ASSERT_EQ(mbedtls_x509_crt_parse_file(&ca, c.ca.c_str()), 0);
        uint32_t flags = 0;
        // No expected host name and no revocation list are passed, so the result depends on the
        // certificate chain itself. Only success or failure is compared, not the reasons in flags.
        EXPECT_EQ(mbedtls_x509_crt_verify(&cert, &ca, nullptr, nullptr, &flags, nullptr, nullptr) == 0, c.verifies);
        mbedtls_x509_crt_free(&cert);
        mbedtls_x509_crt_free(&ca);
    }
    std::string folder;
    {
        TestCertificates another;
        ASSERT_TRUE(another.ok()) << another.error;
        // The path is copied out, because the object and its folder are gone after the block,
        // which is what the last check looks at.
        folder = another.dir;
        EXPECT_TRUE(std::filesystem::exists(another.clientCombinedEncryptedFile));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(HubSimTls, HandshakeOutcomes)
{
    struct Case {
        const char* name;
        bool requireClientCert;
        std::string clientCa;
        std::string clientFile;
        const char* password;
        bool succeeds;
    };
    const Case cases[] = {
        {"client certificate with an encrypted key", true, certs->caCertFile, certs->clientCombinedEncryptedFile,
         TestCertificates::kClientKeyPassword, true},
        {"no client certificate needed", false, certs->caCertFile, "", "", true},
        {"client certificate missing", true, certs->caCertFile, "", "", false},
        {"client trusts another CA", false, certs->otherCaCertFile, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubSimulator hub;
        ASSERT_TRUE(hub.setTls(serverFiles(c.requireClientCert)));
        const uint16_t port = hub.listen("127.0.0.1", 0, true);
        ASSERT_NE(port, 0);
        auto client = TestClient::connectTo("127.0.0.1", port);
        ASSERT_TRUE(client);
        const int rc = client->startTls(c.clientCa, c.clientFile, c.password);
        // Can wait until after the client's handshake, since the hub does its side on the
        // session's own thread.
        auto session = hub.waitForSession();
        ASSERT_TRUE(session);
        if (!c.succeeds) {
            EXPECT_NE(rc, 0);
            // The client goes away so that the session has to end, whichever side refused the
            // handshake.
            client.reset();
            EXPECT_TRUE(session->waitForEnd(5s));
            // With a wait of 0 ms this only asks for the present state: the session has ended
            // without a completed handshake.
            EXPECT_FALSE(session->waitForHandshake(0ms));
            continue;
        }
        ASSERT_EQ(rc, 0) << hubsim::tlsErrorText(rc);
        ASSERT_TRUE(client->sendLogin());
        ASSERT_TRUE(client->readMessageOfType(MSG_LOGIN_ACK));
        EXPECT_TRUE(session->isTls());
        // The subject is known only when the client presented a certificate; otherwise the text
        // stays empty.
        EXPECT_EQ(session->peerCertificateSubject(), c.clientFile.empty() ? "" : "CN=qxcl test client");
    }
}

TEST_F(HubSimTls, FramesAndFaultsOverTls)
{
    HubSimulator hub;
    ASSERT_TRUE(hub.setTls(serverFiles(false)));
    const uint16_t port = hub.listen("127.0.0.1", 0, true);
    auto client = TestClient::connectTo("127.0.0.1", port);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->startTls(certs->caCertFile), 0);
    auto session = hub.waitForSession();
    ASSERT_TRUE(session);

    MessagePtr big = makeMessage(MSG_BULK_INT_TRANSFER, 100000, 'T');
    ASSERT_TRUE(client->sendMessage(big, true));
    auto recorded = session->waitForMessage(MSG_BULK_INT_TRANSFER, 5s);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->bytes, bytesOf(big.get()));

    // Large (several records), compressed and split into small records.
    session->splitNextWrites(1, 997, 1);
    // A little over 40,000 bytes in pieces of 997 makes about 40 writes, each of which the client
    // has to decrypt and join again.
    MessagePtr out = randomMessage(MSG_DEVICE_INFO, 40000);
    const Bytes expected = bytesOf(out.get());
    session->send(std::move(out));
    MessagePtr in = client->readMessage(20s);
    ASSERT_TRUE(in);
    EXPECT_EQ(bytesOf(in.get()), expected);

    // Bytes below TLS break the record layer on the client.
    session->sendBelowTls({'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0});
    uint8_t byte;
    const int rc = client->readSome(&byte, 1, 5s);
    // Below -1 rules out data, an orderly close (0) and mere silence (-1), so the library must
    // have rejected what it read.
    EXPECT_LT(rc, -1) << rc;
}

TEST_F(HubSimTls, HandshakeStalledOrAnsweredWithGarbage)
{
    struct Case {
        hubsim::TlsHandshake mode;
        bool timesOut;
    };
    for (const Case c : {Case{hubsim::TlsHandshake::Stall, true}, Case{hubsim::TlsHandshake::Garbage, false}}) {
        SCOPED_TRACE(c.timesOut ? "stall" : "garbage");
        HubSimulator hub;
        ASSERT_TRUE(hub.setTls(serverFiles(false)));
        SessionSettings settings;
        settings.handshake = c.mode;
        hub.setDefaults(settings);
        const uint16_t port = hub.listen("127.0.0.1", 0, true);
        auto client = TestClient::connectTo("127.0.0.1", port);
        ASSERT_TRUE(client);
        // The limit of 500 ms is what ends this call when the hub stalls; with garbage the library
        // refuses the answer itself.
        const int rc = client->startTls(certs->caCertFile, "", "", 500ms);
        if (c.timesOut)
            EXPECT_EQ(rc, MBEDTLS_ERR_SSL_TIMEOUT) << hubsim::tlsErrorText(rc);
        else
            EXPECT_TRUE(rc != 0 && rc != MBEDTLS_ERR_SSL_TIMEOUT) << hubsim::tlsErrorText(rc);
        auto session = hub.waitForSession();
        ASSERT_TRUE(session);
        // The client has given up, but its socket is still open, and the hub keeps the session
        // until that closes.
        EXPECT_FALSE(session->ended());
        client.reset();
        EXPECT_TRUE(session->waitForEnd(5s));
        if (c.timesOut) { // garbage the client left unread may turn its close into a reset
            EXPECT_EQ(session->endReason(), "peer closed");
        }
    }
}

// ===== Listening and connecting out, IPv4 and IPv6 =====

TEST_F(HubSimTls, ListensAndConnectsOutOnBothFamilies)
{
    struct Case {
        const char* host;
        bool tls;
        bool outgoing;
    };
    const Case cases[] = {
        {"127.0.0.1", false, false}, {"::1", false, false}, {"::1", true, false},
        {"127.0.0.1", false, true},  {"::1", false, true},  {"127.0.0.1", true, true}, {"::1", true, true},
    };
    const bool haveIpv6 = hubsim::ipv6Loopback();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.tls ? " TLS" : " plain") + (c.outgoing ? " out" : " in"));
        if (std::string(c.host) == "::1" && !haveIpv6)
            continue;
        HubSimulator hub;
        // Set for the plain cases too, where it has no effect. The hub requires a client
        // certificate here, so startTls below must present one.
        ASSERT_TRUE(hub.setTls(serverFiles(true)));
        std::unique_ptr<TestClient> client;
        std::shared_ptr<HubSession> session;
        if (c.outgoing) {
            // The client's reverse port: the client listens, the hub connects.
            uint16_t port = 0;
            std::string error;
            // Port 0 lets the system choose; the chosen one comes back in port, and the hub
            // connects to it.
            const int listener = hubsim::listenOn(c.host, 0, 0, port, error);
            ASSERT_GE(listener, 0) << error;
            // Succeeds before the client has accepted anything, because the listening socket
            // queues the connection.
            session = hub.connectOut(c.host, port, c.tls, &error);
            ASSERT_TRUE(session) << error;
            // A wait of at most 5 s, so that a missing connection fails the test instead of
            // blocking accept4.
            pollfd wait{listener, POLLIN, 0};
            ASSERT_EQ(poll(&wait, 1, 5000), 1);
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            close(listener);
            ASSERT_GE(accepted, 0);
            client = std::make_unique<TestClient>(accepted);
            EXPECT_TRUE(session->isOutgoing());
        } else {
            const uint16_t port = hub.listen(c.host, 0, c.tls);
            ASSERT_NE(port, 0);
            client = TestClient::connectTo(c.host, port);
            ASSERT_TRUE(client);
            session = hub.waitForSession();
            ASSERT_TRUE(session);
            EXPECT_FALSE(session->isOutgoing());
        }
        if (c.tls) {
            // The client starts TLS as the client side even when the hub opened the connection, as
            // the hub is the server in both directions.
            const int rc = client->startTls(certs->caCertFile, certs->clientCombinedFile);
            ASSERT_EQ(rc, 0) << hubsim::tlsErrorText(rc);
        }
        ASSERT_TRUE(client->sendLogin());
        ASSERT_TRUE(client->readMessageOfType(MSG_LOGIN_ACK));
        ASSERT_TRUE(client->sendMessage(makeMessage(MSG_PING, 0)));
        ASSERT_TRUE(client->readMessageOfType(MSG_PING_ACK));
        // Only the start is compared, since the port behind it differs from run to run; an IPv6
        // address must be in brackets.
        EXPECT_EQ(session->peer().rfind(std::string(c.host) == "::1" ? "[::1]:" : "127.0.0.1:", 0), 0u)
            << session->peer();
    }
    // Comes after the loop, so the IPv4 cases have already run and been checked when the test is
    // reported as skipped.
    if (!haveIpv6)
        GTEST_SKIP() << "this machine has no IPv6 loopback: only the IPv4 cases ran";
}

TEST(HubSimConnectOut, RefusedAndStoppedCases)
{
    HubSimulator hub;
    std::string error;
    uint16_t port = 0;
    // Borrows a port from the system and gives it back at once, which yields a number where a
    // connection is refused.
    const int unused = hubsim::listenOn("127.0.0.1", 0, 0, port, error);
    close(unused); // nothing listens there now
    EXPECT_FALSE(hub.connectOut("127.0.0.1", port, false, &error));
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    // The port does not matter: the error shows that the call is refused for want of certificates,
    // not by the network.
    EXPECT_FALSE(hub.connectOut("127.0.0.1", 1, true, &error));
    EXPECT_EQ(error, "TLS needs setTls first");
    // listen reports failure as port 0, here for the same reason; after stop it does so for a
    // plain port as well.
    EXPECT_EQ(hub.listen("127.0.0.1", 0, true, &error), 0);
    hub.stop();
    EXPECT_EQ(hub.listen("127.0.0.1", 0, false, &error), 0);
    // The refused attempts must not have left a session behind.
    EXPECT_EQ(hub.sessionCount(), 0u);
}

// ===== Many sessions, and stop() while busy =====

TEST(HubSimSessions, ManyAtOnceKeepTheirOwnRecords)
{
    constexpr int kClients = 24;
    constexpr int kPings = 10;
    HubSimulator hub;
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    // Counts the clients that got through their whole exchange; a thread that fails just returns
    // and is missing from the sum.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto client = TestClient::connectTo("127.0.0.1", port);
            if (!client || !client->sendLogin() || !client->readMessageOfType(MSG_LOGIN_ACK))
                return;
            for (int p = 0; p < kPings; ++p) {
                // The client's number serves as the address, which marks its pings so that the
                // records can be told apart afterwards.
                if (!client->sendMessage(makeMessage(MSG_PING, 0, 0, static_cast<uint32_t>(i))) ||
                    !client->readMessageOfType(MSG_PING_ACK))
                    return;
            }
            ++good;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good, kClients);
    const auto sessions = hub.sessions();
    ASSERT_EQ(sessions.size(), static_cast<size_t>(kClients));
    for (const auto& session : sessions) {
        // 11 messages for each session, the login and ten pings.
        ASSERT_TRUE(session->waitFor([](const auto& all) { return all.size() == kPings + 1; }, 5s));
        const auto pings = session->messages(MSG_PING);
        // Which session belongs to which client is not known here, so each session's pings are
        // compared with its own first one.
        for (const auto& ping : pings)
            EXPECT_EQ(ping.address(), pings.front().address()) << "messages of two clients mixed";
    }
}

// Ends the client threads of a test on every path out of it.
struct ClientThreads {
    std::vector<std::thread> threads;
    // Asks the threads to leave their loops; they look at it before each write.
    std::atomic<bool> done{false};
    std::atomic<int> ended{0};
    ~ClientThreads()
    {
        // Set before the joins, which would otherwise wait for loops that nobody has told to stop.
        // The joins are needed as well, as destroying a running std::thread ends the program.
        done = true;
        for (auto& t : threads)
            t.join();
    }
    // Checks every 10 ms and returns false when time runs out, so a client that hangs shows up as
    // a failed expectation.
    bool waitAllEnded(int n, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (ended < n && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return ended == n;
    }
};

TEST(HubSimSessions, StopWhileBusyIsCleanAndBounded)
{
    constexpr int kClients = 8;
    auto hub = std::make_unique<HubSimulator>();
    SessionSettings settings;
    // A clock request every millisecond keeps the hub writing while the clients write to it.
    settings.clockRequestIntervalMs = 1;
    hub->setDefaults(settings);
    const uint16_t port = hub->listen("127.0.0.1", 0, false);
    // Declared after hub, so on an early return the client threads are joined while the hub still
    // exists.
    ClientThreads clients;
    for (int i = 0; i < kClients; ++i) {
        clients.threads.emplace_back([&clients, port, i] {
            auto client = TestClient::connectTo("127.0.0.1", port);
            // A different length for each client also means a different seed, so the clients send
            // different data. The frame is built once and sent again and again.
            const Bytes frame = handFrame(randomMessage(MSG_BULK_INT_TRANSFER, 20000 + i).get(), true);
            // Half of them read, half never do, so that the hub's writes block too.
            while (client && !clients.done && client->writeAll(frame)) {
                if (i % 2 == 0)
                    client->readMessage(1ms);
                else
                    std::this_thread::sleep_for(1ms);
            }
            ++clients.ended;
        });
    }
    // Index 7 is the eighth session, so all clients are connected from here on.
    ASSERT_TRUE(hub->waitForSession(kClients - 1, 10s));
    for (const auto& session : hub->sessions()) {
        // 20 messages of 30,033 bytes, about 600 KB for each session, pile up behind the clients
        // that do not read.
        for (int k = 0; k < 20; ++k)
            session->send(randomMessage(MSG_DEVICE_INFO, 30000));
    }
    // Makes sure that data is also coming in when stop is called, so it meets sessions busy in
    // both directions.
    ASSERT_TRUE(hub->sessions()[0]->waitFor([](const auto& all) { return all.size() > 5; }, 10s));
    hub->stop();
    // The list of sessions is still available after stop, with the reason for each end.
    for (const auto& session : hub->sessions()) {
        EXPECT_TRUE(session->ended());
        EXPECT_EQ(session->endReason(), "stopped by the simulator");
    }
    // A session kept past the simulator stays readable.
    const auto kept = hub->sessions()[0];
    // Destroys the simulator while kept still shares one session, whose records must outlive it.
    hub.reset();
    EXPECT_GT(kept->count(), 5u);
    // Every client sees its connection end.
    EXPECT_TRUE(clients.waitAllEnded(kClients, 10s));
}

// ===== The hubsim program =====

// Ends the child on every path out of a test.
struct ChildProcess {
    // -1 while there is no child to end. terminate puts it back, so the destructor does not signal
    // a process number that may already belong to another process.
    pid_t pid = -1;
    ~ChildProcess()
    {
        // The check is essential: kill with -1 would signal every process the user may reach.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Collects the exit status, without which the ended child would remain as a zombie.
            waitpid(pid, nullptr, 0);
        }
    }
    // SIGTERM, then its exit status (-1 when it did not end normally).
    int terminate()
    {
        // The waitpid below has no time limit, so this returns only once the program has ended.
        kill(pid, SIGTERM);
        int status = 0;
        const pid_t waited = waitpid(pid, &status, 0);
        pid = -1;
        // A child killed by a signal has no exit status. An unhandled SIGTERM would therefore give
        // -1, and a 0 shows that the program caught it and finished by itself.
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(HubSimProgram, ListensAnswersAndStopsOnSigterm)
{
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the duplicate made as its standard output
    // does not inherit the flag and stays open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = HUBSIM_PROGRAM;
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--name", "Program hub"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change until the program has
    // been started. The list has to end with a null pointer.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildProcess child;
    const int spawned = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy by now. While this one stayed open, reading would never see the
    // end of the stream if the program died early.
    close(out[1]);
    if (spawned != 0)
        close(out[0]);
    ASSERT_EQ(spawned, 0);

    std::string line;
    char c;
    pollfd wait{out[0], POLLIN, 0};
    // Reads byte by byte to stop right after the first line. The 10 s apply to each wait, and an
    // early end of the program leaves the loop through a read of 0.
    while (line.find('\n') == std::string::npos && poll(&wait, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
        line += c;
    close(out[0]);
    const std::string prefix = "hubsim listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The program was told to use port 0, so the real one has to be taken from its output; atoi
    // stops at the first character that is no digit.
    const int port = std::atoi(line.c_str() + prefix.size());
    EXPECT_NE(line.find("(plain)"), std::string::npos) << line;

    auto client = TestClient::connectTo("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendLogin());
    MessagePtr ack = client->readMessageOfType(MSG_LOGIN_ACK);
    ASSERT_TRUE(ack);
    // The name given with --name comes back at offset 34, the server name field of the
    // acknowledgement.
    EXPECT_STREQ(reinterpret_cast<const char*>(ack.get() + 34), "Program hub");

    EXPECT_EQ(child.terminate(), 0);
    uint8_t byte;
    EXPECT_LE(client->readSome(&byte, 1, 5s), 0);
}

} // namespace

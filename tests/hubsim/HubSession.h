#pragma once
// One connection of the simulated hub with a client, accepted or opened by
// the hub, plain or TLS (the hub is always the TLS server).
//
// Threads: each session runs one thread of its own that does all of its
// socket and TLS work with non-blocking I/O and poll, runs the message
// handlers and the timers. Every public call may come from any thread: calls
// that act on the connection are queued to the session's thread and done
// there in call order; the recording is read under a lock.
//
// Ownership: the session owns its socket from construction on; its thread
// closes it when the session ends, since no other thread ever touches it.
#include "connection/Message.h"
#include "tests/hubsim/FrameCodec.h"
#include "tests/hubsim/LoginAck.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hubsim {

class HubSession;
class TlsConnection;
class TlsServerConfig;

// Handles one received message, on the session's thread, after the message
// was recorded. message holds msgSize(message) bytes and lives for the call
// only. A handler must not block: it answers with HubSession::send and
// friends, or later with HubSession::after.
using MessageHandler = std::function<void(HubSession& session, const uint8_t* message)>;

// What the hub does when a client goes: runs once a session has ended,
// whatever ended it, on the session's thread, after ended() has turned true
// and before the connection is closed (the client cannot see the end before
// the hub has acted on it). It must not block; the session sends nothing more.
using EndHandler = std::function<void(HubSession& session)>;

// Handlers by message type, and the one end handler, shared by the sessions
// of a simulator. A type without a handler is only recorded. Thread-safe.
class HandlerTable {
public:
    // An empty handler removes the entry.
    void set(uint8_t type, MessageHandler handler);
    // Empty when the type has none.
    MessageHandler find(uint8_t type) const;
    // An empty handler removes it.
    void setEndHandler(EndHandler handler);
    EndHandler endHandler() const;

private:
    mutable std::mutex mutex;
    std::map<uint8_t, MessageHandler> handlers;
    EndHandler onEnd;
};

// Who a client said it is in its MSG_LOGIN (bytes 33-96 and 97-160).
struct ClientLogin {
    std::string description; // the user description
    std::string hostName;
};

using LogSink = std::function<void(const std::string& line)>;

enum class Reply { Answer, Ignore };
enum class TlsHandshake {
    Normal,
    Stall,   // never answers: reads and drops what the client sends
    Garbage, // writes bytes that are no TLS record, then reads and drops
};

// How a session behaves. The simulator's copy is the start value of every
// new session; a live session changes its own copy through its setters.
struct SessionSettings {
    LoginAckScript loginAck;
    Reply loginReply = Reply::Answer;
    int loginDelayMs = 0;
    Reply pingReply = Reply::Answer;
    int pingDelayMs = 0;
    // > 0: the hub sends MSG_GET_CLIENT_TIME this often; 0: only on demand.
    int clockRequestIntervalMs = 0;
    int32_t compressionLimit = kDefaultCompressionLimit;
    // false: the hub reads nothing, so the client's writes block once the
    // socket buffers are full.
    bool reading = true;
    TlsHandshake handshake = TlsHandshake::Normal;
    // false: received messages are handled but not kept, so a hub that
    // carries traffic for a long time does not grow without bound.
    bool recording = true;
};

// A copy of one message received from the client.
struct RecordedMessage {
    std::vector<uint8_t> bytes; // the whole message, header included
    std::chrono::steady_clock::time_point arrival;

    uint8_t type() const { return bytes[0]; }
    uint32_t length() const { return msgLength(bytes.data()); }
    uint32_t address() const { return msgAddress(bytes.data()); }
    uint64_t tag() const { return msgTag(bytes.data()); }
    const uint8_t* data() const { return bytes.data(); }
    const uint8_t* payload() const { return bytes.data() + kMessageHeaderSize; }
};

// What the simulator hands a new session.
struct SessionSetup {
    int id = 0;
    int fd = -1;           // connected socket; the session owns it
    bool outgoing = false; // the hub opened it (to a client's reverse port)
    std::shared_ptr<TlsServerConfig> tls; // null: plain
    SessionSettings settings;
    std::shared_ptr<HandlerTable> handlers;
    LogSink log; // may be empty
};

class HubSession {
public:
    explicit HubSession(SessionSetup setup);
    // Stops the session and joins its thread.
    ~HubSession();
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    // Starts the session's thread; called once by the simulator.
    void start();
    // Asks the session to end (close notify, shutdown, close); returns at once.
    void requestStop();
    // requestStop, then waits for the thread. Not from a handler.
    void stop();

    int id() const { return sessionId; }
    bool isTls() const { return tlsConfig != nullptr; }
    bool isOutgoing() const { return outgoing; }
    // The client's address, "127.0.0.1:5000" or "[::1]:5000".
    const std::string& peer() const { return peerAddress; }

    // --- Sending (queued, done in call order) ---
    // Frames the message by the session's compression limit.
    void send(MessagePtr message);
    void sendLoginAck(const LoginAckScript& script);
    // From the session's current settings.
    void sendLoginAck();
    void requestClientTime();
    // Bytes as they are, through TLS on a TLS session.
    void sendRaw(std::vector<uint8_t> bytes);
    // Bytes straight onto the socket, bypassing TLS: garbage instead of a record.
    void sendBelowTls(std::vector<uint8_t> bytes);
    // A bare frame header with any sizes (over 52,428,800 for the client's
    // corruption check).
    void sendFrameHeader(uint32_t compressedSize, uint32_t uncompressedSize);
    void sendCorruptLz4Frame();
    // The next count writes queued after this call go out in pieces of
    // pieceBytes with a pause after each piece.
    void splitNextWrites(int count, size_t pieceBytes, int pauseMs);

    // --- Behaviour (queued like the sends) ---
    void setLoginReply(Reply reply, int delayMs = 0);
    void setPingReply(Reply reply, int delayMs = 0);
    // 0 stops the periodic clock requests.
    void setClockRequestInterval(int intervalMs);
    void setCompressionLimit(int32_t limit);
    void setReading(bool reading);
    // For this session only; checked before the simulator's table.
    void setHandler(uint8_t type, MessageHandler handler);
    // Runs action on the session's thread after delayMs.
    void after(int delayMs, std::function<void(HubSession&)> action);
    // After what is queued: TLS close notify, FIN, then drops what still
    // comes until the client closes (at most 2 s), then closes.
    void closeGracefully();
    // At once: the socket is closed with SO_LINGER 0, which sends a RST.
    void reset();
    // Waits until every call queued before it has been done (false after
    // timeout, or when the session ended first).
    bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Session thread only (handlers).
    const SessionSettings& settings() const { return current; }

    // --- Recording (any thread) ---
    std::vector<RecordedMessage> messages() const;
    std::vector<RecordedMessage> messages(uint8_t type) const;
    size_t count() const;
    size_t count(uint8_t type) const;
    // The nth (from 1) message of that type, once it has arrived.
    std::optional<RecordedMessage> waitForMessage(uint8_t type, std::chrono::milliseconds timeout, size_t nth = 1);
    // Waits until condition holds over the recorded messages.
    bool waitFor(const std::function<bool(const std::vector<RecordedMessage>&)>& condition,
                 std::chrono::milliseconds timeout);
    bool waitForEnd(std::chrono::milliseconds timeout) const;
    bool waitForHandshake(std::chrono::milliseconds timeout) const;
    bool ended() const;
    // Why the session ended ("peer closed", "corrupt frame: ...", ...).
    std::string endReason() const;
    // Subject of the client's TLS certificate; empty without one.
    std::string peerCertificateSubject() const;
    // From the client's first MSG_LOGIN, kept also when recording is off (a
    // hub remembers who logged in); empty texts before it came.
    ClientLogin clientLogin() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Handshake, Stalled, Open, Closing, Done };
    struct OutChunk {
        std::vector<uint8_t> bytes;
        // A plain frame's message goes out behind its header (in bytes) as
        // it is, without being copied into the frame first.
        MessagePtr tail;
        size_t tailSize = 0;
        size_t size() const { return bytes.size() + tailSize; }
        size_t sent = 0;
        bool belowTls = false;
        bool closeMarker = false;
        size_t pieceBytes = 0; // 0: whole
        size_t pieceLeft = 0;
        int pauseMs = 0;
    };
    enum class IoResult { Progress, WouldBlock, Failed };

    void post(std::function<void()> command);
    void run();
    void begin();
    void runCommands();
    void runTimers();
    void step();
    void stepHandshake();
    void readInput();
    void takeMessages();
    void keepLogin(const uint8_t* message);
    void dispatch(const uint8_t* message);
    void flushOutput();
    IoResult writeChunk(OutChunk& chunk, size_t size, size_t& written);
    void waitForIo();
    void queueMessage(MessagePtr message);
    void queueBytes(std::vector<uint8_t> bytes, bool belowTls);
    void armClockTimer();
    void beginClosing();
    void finish(const std::string& reason, bool resetConnection = false);
    void log(const std::string& text) const;

    const int sessionId;
    int fd;
    const bool outgoing;
    const std::shared_ptr<TlsServerConfig> tlsConfig;
    const std::shared_ptr<HandlerTable> sharedHandlers;
    const LogSink logSink;
    const std::string peerAddress;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<std::thread::id> threadId{}; // set by the thread itself, first
    std::atomic<bool> stopRequested{false};

    // Queued calls, guarded by commandMutex.
    std::mutex commandMutex;
    std::deque<std::function<void()>> commands;
    bool acceptingCommands = true;

    // Session thread only.
    SessionSettings current;
    std::unique_ptr<TlsConnection> tls;
    Phase phase = Phase::Open;
    short handshakeWants = 0;
    bool writeBlocked = false;
    FrameReader reader;
    uint8_t staging[4096]; // what a read brings beyond the part it was for
    bool framesWaiting = false; // complete frames left in reader for the next turn
    size_t takenThisTurn = 0;   // message bytes taken out of frames in this loop turn
    std::deque<OutChunk> output;
    Clock::time_point nextWriteAt{};
    Clock::time_point closingDeadline{};
    int splitCount = 0;
    size_t splitPieceBytes = 0;
    int splitPauseMs = 0;
    std::multimap<Clock::time_point, std::function<void()>> timers;
    unsigned clockTimerGeneration = 0;
    std::map<uint8_t, MessageHandler> ownHandlers;

    // The recording, the client's login and the outcome, guarded by recordMutex.
    mutable std::mutex recordMutex;
    mutable std::condition_variable recordChanged;
    std::vector<RecordedMessage> recorded;
    bool finished = false;
    bool handshakeDone = false;
    std::string reasonText;
    std::string peerSubject;
    std::optional<ClientLogin> login;
};

} // namespace hubsim

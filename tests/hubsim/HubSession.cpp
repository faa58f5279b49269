/*
 * Runs one connection of the simulated hub, plain or TLS, on a thread of its own. Calls from other
 * threads become commands in a queue, and an eventfd wakes the thread for them. Each turn of the
 * loop runs commands, due timers, one step of handshake, reading and writing, and then sleeps in
 * poll. Bytes read become frames and messages, which are recorded and then handed to the handlers,
 * while answers wait as chunks in an output queue. Tests follow progress through the records,
 * which recordMutex guards and recordChanged announces, and finish ends the session exactly once.
 */
#include "tests/hubsim/HubSession.h"

#include "tests/hubsim/Sockets.h"
#include "tests/hubsim/TlsServer.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace hubsim {

namespace {
// Per loop turn, in bytes read and in bytes of messages taken out of the
// frames (LZ4 makes the second far larger), so that a client that keeps
// sending cannot starve writes, timers or a stop request.
constexpr size_t kReadBudget = 4 * 1024 * 1024;
constexpr size_t kMessageBudget = 16 * 1024 * 1024;
// How long a closing session waits for the client to close its side before it ends the connection
// itself.
constexpr auto kClosingLinger = std::chrono::seconds(2);

// A type without a name is shown by its number, for example "type 200", so a log line is never
// left blank.
std::string messageName(const uint8_t* message)
{
    const char* name = messageTypeName(msgType(message));
    return *name != '\0' ? name : "type " + std::to_string(msgType(message));
}
} // namespace

// An empty handler removes the entry, so find never meets a stored handler that cannot be called.
void HandlerTable::set(uint8_t type, MessageHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (handler)
        handlers[type] = std::move(handler);
    else
        handlers.erase(type);
}

// Returns a copy, so the caller runs the handler without the lock. The handler may then change
// this table, even its own entry, without a deadlock.
MessageHandler HandlerTable::find(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = handlers.find(type);
    return found != handlers.end() ? found->second : MessageHandler();
}

void HandlerTable::setEndHandler(EndHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    onEnd = std::move(handler);
}

EndHandler HandlerTable::endHandler() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return onEnd;
}

// Takes over the socket: from here on the session closes it. No thread runs until start, so
// commands posted before that wait in the queue. The eventfd is non-blocking because runCommands
// reads it until it is empty.
HubSession::HubSession(SessionSetup setup)
    : sessionId(setup.id), fd(setup.fd), outgoing(setup.outgoing), tlsConfig(std::move(setup.tls)),
      sharedHandlers(std::move(setup.handlers)), logSink(std::move(setup.log)), peerAddress(peerText(setup.fd)),
      current(std::move(setup.settings))
{
    prepareSessionSocket(fd);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The thread is joined before wakeFd is closed, since it polls that descriptor until it ends. A
// thread that ran has already closed fd and set it to -1 in finish.
HubSession::~HubSession()
{
    stop();
    if (fd >= 0) // never started
        close(fd);
    if (wakeFd >= 0)
        close(wakeFd);
}

// A second call does nothing: either the thread is still joinable, or it has ended and fd is -1.
void HubSession::start()
{
    if (!thread.joinable() && fd >= 0)
        thread = std::thread([this] { run(); });
}

// The flag is set before the empty command is posted. The command does no work, but it gets the
// thread out of poll, and the loop then finds the flag.
void HubSession::requestStop()
{
    stopRequested = true;
    post([] {});
}

// A handler may call this on the session's own thread. Joining there would wait for itself, so the
// call then only leaves the request behind.
void HubSession::stop()
{
    requestStop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

// Commands run on the session's thread in the order they were posted. Once the session has ended,
// new ones are discarded without a sign to the caller.
void HubSession::post(std::function<void()> command)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (!acceptingCommands)
            return; // dropped (and destroyed) outside the lock
        // The thread drains the wake-up before it takes the whole queue, so
        // only the first of a run of commands needs to wake it.
        wake = commands.empty();
        commands.push_back(std::move(command));
    }
    // An eventfd takes writes of exactly eight bytes and adds the value to its counter.
    const uint64_t one = 1;
    if (wake && wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
        // The counter is full, so the thread is being woken anyway.
    }
}

// --- Public calls: each one is queued ---

void HubSession::send(MessagePtr message)
{
    if (!message)
        return;
    // A handler's answer, on the session's own thread: queued for writing
    // at once, with no command and no wake-up of a thread that is running.
    if (std::this_thread::get_id() == threadId.load())
        return queueMessage(std::move(message));
    // std::function needs a callable that can be copied, so the message is held through a shared
    // pointer and moved out when the command runs. The other calls that take over their argument
    // do the same.
    auto shared = std::make_shared<MessagePtr>(std::move(message));
    post([this, shared] { queueMessage(std::move(*shared)); });
}

void HubSession::sendLoginAck(const LoginAckScript& script)
{
    post([this, script] { queueMessage(buildLoginAck(script)); });
}

// The stored script is read when the command runs, not when this is called, so setting changes
// posted earlier are already in it.
void HubSession::sendLoginAck()
{
    post([this] { queueMessage(buildLoginAck(current.loginAck)); });
}

void HubSession::requestClientTime()
{
    send(newMessage(MSG_GET_CLIENT_TIME, 0));
}

// The bytes go out as they are, with no frame header added, but still through TLS where the
// session uses it.
void HubSession::sendRaw(std::vector<uint8_t> bytes)
{
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    post([this, shared] { queueBytes(std::move(*shared), false); });
}

// Writes to the socket itself even in a TLS session. This also works while the handshake is
// stalled, but during a running handshake the bytes wait, because step does not flush then.
void HubSession::sendBelowTls(std::vector<uint8_t> bytes)
{
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    post([this, shared] { queueBytes(std::move(*shared), true); });
}

void HubSession::sendFrameHeader(uint32_t compressedSize, uint32_t uncompressedSize)
{
    sendRaw(frameHeaderBytes(compressedSize, uncompressedSize));
}

void HubSession::sendCorruptLz4Frame()
{
    sendRaw(corruptLz4Frame());
}

// Applies to the next count chunks queued. With pieces of 3 bytes, a chunk of 10 goes out as 3, 3,
// 3 and 1, with a pause after each full piece. A size of 0 is raised to 1, because flushOutput
// takes 0 to mean an unsplit chunk.
void HubSession::splitNextWrites(int count, size_t pieceBytes, int pauseMs)
{
    post([this, count, pieceBytes, pauseMs] {
        splitCount = count;
        splitPieceBytes = std::max<size_t>(pieceBytes, 1);
        splitPauseMs = pauseMs;
    });
}

// The settings in current are used by the session's thread without a lock, so this and the other
// setters post their change instead of making it directly.
void HubSession::setLoginReply(Reply reply, int delayMs)
{
    post([this, reply, delayMs] {
        current.loginReply = reply;
        current.loginDelayMs = delayMs;
    });
}

void HubSession::setPingReply(Reply reply, int delayMs)
{
    post([this, reply, delayMs] {
        current.pingReply = reply;
        current.pingDelayMs = delayMs;
    });
}

void HubSession::setClockRequestInterval(int intervalMs)
{
    post([this, intervalMs] {
        current.clockRequestIntervalMs = intervalMs;
        armClockTimer();
    });
}

void HubSession::setCompressionLimit(int32_t limit)
{
    post([this, limit] { current.compressionLimit = limit; });
}

// Takes effect only in an open session. Unread bytes then pile up in the socket buffers until the
// client can send no more. Stalled and closing sessions read regardless.
void HubSession::setReading(bool reading)
{
    post([this, reading] { current.reading = reading; });
}

// Sets a handler for this session alone, which dispatch prefers to the shared one. An empty
// handler removes it, and the shared one applies again.
void HubSession::setHandler(uint8_t type, MessageHandler handler)
{
    auto shared = std::make_shared<MessageHandler>(std::move(handler));
    post([this, type, shared] {
        if (*shared)
            ownHandlers[type] = std::move(*shared);
        else
            ownHandlers.erase(type);
    });
}

// The delay counts from the moment the command runs, not from the call. Timers still waiting when
// the session ends are dropped.
void HubSession::after(int delayMs, std::function<void(HubSession&)> action)
{
    auto shared = std::make_shared<std::function<void(HubSession&)>>(std::move(action));
    post([this, delayMs, shared] {
        timers.emplace(Clock::now() + std::chrono::milliseconds(delayMs), [this, shared] { (*shared)(*this); });
    });
}

// The marker goes to the end of the output, so everything queued before it is written first.
// Chunks queued behind it are thrown away once it is reached.
void HubSession::closeGracefully()
{
    post([this] {
        OutChunk marker;
        marker.closeMarker = true;
        output.push_back(std::move(marker));
    });
}

// Ends the session as soon as the command runs. Output still queued is lost, unlike with
// closeGracefully.
void HubSession::reset()
{
    post([this] { finish("reset by the hub", true); });
}

// True means that the commands posted before this call have run. What they queued may still be
// unwritten. The flag and the promise are shared with the command because it can run after this
// call has timed out.
bool HubSession::sync(std::chrono::milliseconds timeout)
{
    // A session that ends drops its queue, which breaks the promise: the
    // future is then ready, but ran stays false.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> reached = done->get_future();
    post([ran, done] {
        *ran = true;
        done->set_value();
    });
    return reached.wait_for(timeout) == std::future_status::ready && *ran;
}

// --- Recording ---

std::vector<RecordedMessage> HubSession::messages() const
{
    // The caller gets a copy, so it can look through it while the session's thread goes on
    // recording.
    std::lock_guard<std::mutex> lock(recordMutex);
    return recorded;
}

std::vector<RecordedMessage> HubSession::messages(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    std::vector<RecordedMessage> result;
    for (const RecordedMessage& m : recorded) {
        if (m.type() == type)
            result.push_back(m);
    }
    return result;
}

size_t HubSession::count() const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return recorded.size();
}

size_t HubSession::count(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return static_cast<size_t>(
        std::count_if(recorded.begin(), recorded.end(), [type](const RecordedMessage& m) { return m.type() == type; }));
}

// nth counts from 1 and includes messages that came before the call. If types 5, 7, 5 were
// recorded, type 5 with nth 2 finds the third message. An nth of 0 never matches and waits out the
// timeout.
std::optional<RecordedMessage> HubSession::waitForMessage(uint8_t type, std::chrono::milliseconds timeout, size_t nth)
{
    std::optional<RecordedMessage> found;
    waitFor(
        [&](const std::vector<RecordedMessage>& all) {
            size_t seen = 0;
            for (const RecordedMessage& m : all) {
                if (m.type() == type && ++seen == nth) {
                    found = m;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

// The condition runs with recordMutex held, so it must use the list it is given: calling messages
// or count from it would lock the same mutex again. The end of the session does not cut the wait
// short.
bool HubSession::waitFor(const std::function<bool(const std::vector<RecordedMessage>&)>& condition,
                         std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(recordMutex);
    return recordChanged.wait_for(lock, timeout, [&] { return condition(recorded); });
}

// The flag is set before the end handler runs and before the socket closes, so both may still be
// under way when this returns.
bool HubSession::waitForEnd(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(recordMutex);
    return recordChanged.wait_for(lock, timeout, [this] { return finished; });
}

// A failed handshake ends the session without setting this flag, so the wait then lasts its whole
// timeout.
bool HubSession::waitForHandshake(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(recordMutex);
    return recordChanged.wait_for(lock, timeout, [this] { return handshakeDone; });
}

bool HubSession::ended() const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return finished;
}

std::string HubSession::endReason() const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return reasonText;
}

std::string HubSession::peerCertificateSubject() const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return peerSubject;
}

// Gives a default ClientLogin until a login has arrived. Later logins do not change the answer.
ClientLogin HubSession::clientLogin() const
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return login.value_or(ClientLogin{});
}

// --- The session's thread ---

void HubSession::run()
{
    // Set before anything else, so that send recognizes calls made by handlers on this thread.
    threadId = std::this_thread::get_id();
    begin();
    // Any part of a turn may call finish, which closes the socket and sets fd to -1. That is why
    // the phase is checked again before each part.
    while (phase != Phase::Done) {
        runCommands();
        if (phase != Phase::Done)
            runTimers();
        if (phase != Phase::Done && stopRequested)
            finish("stopped by the simulator");
        if (phase != Phase::Done)
            step();
        if (phase != Phase::Done)
            waitForIo();
    }
    // The queue is closed and emptied under one lock, so no command can slip in between. The
    // dropped commands are destroyed after the lock is released, because what they hold may run
    // code of its own.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        acceptingCommands = false;
        dropped.swap(commands);
    }
}

void HubSession::begin()
{
    log(std::string("connected ") + (outgoing ? "to " : "from ") + peerAddress + (isTls() ? " (TLS)" : " (plain)"));
    // Without this descriptor neither a command nor a stop request could get the thread out of
    // poll, so the session ends at once.
    if (wakeFd < 0) {
        finish("no wake-up descriptor");
        return;
    }
    if (isTls()) {
        tls = std::make_unique<TlsConnection>(tlsConfig, fd);
        const std::string error = tls->setup();
        if (!error.empty()) {
            finish(error);
            return;
        }
        // In the stalled phase the client's handshake bytes are read and dropped but never
        // answered.
        phase = current.handshake == TlsHandshake::Normal ? Phase::Handshake : Phase::Stalled;
        if (current.handshake == TlsHandshake::Garbage) {
            static const char garbage[] = "HUBSIM: this is not a TLS record\r\n";
            // The literal's closing zero byte is left out. The bytes go below TLS, since no TLS
            // session exists to carry them.
            queueBytes(std::vector<uint8_t>(garbage, garbage + sizeof garbage - 1), true);
        }
    }
    // The interval counts from here, not from the end of the handshake. A request that falls due
    // earlier waits in the output until the session is open.
    armClockTimer();
}

void HubSession::runCommands()
{
    uint64_t counter;
    // Draining must come before the swap. The other way round, a command posted in between would
    // find the queue empty and write its wake-up, this read would swallow it, and poll would sleep
    // with the command still waiting.
    while (read(wakeFd, &counter, sizeof counter) > 0) {
    }
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        // Taking the whole queue lets a command post others without a deadlock. Those run in the
        // next turn.
        pending.swap(commands);
    }
    for (auto& command : pending) {
        if (phase == Phase::Done)
            break;
        command();
    }
}

void HubSession::runTimers()
{
    while (!timers.empty() && timers.begin()->first <= Clock::now() && phase != Phase::Done) {
        // The timer is taken out before its action runs, because the action may add timers or call
        // finish, which clears them all.
        auto action = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        action();
    }
}

void HubSession::step()
{
    // The phase is looked at again below, so a handshake that completes here goes on to reading
    // and writing in the same turn.
    if (phase == Phase::Handshake)
        stepHandshake();
    const bool reads = phase == Phase::Stalled || phase == Phase::Closing || (phase == Phase::Open && current.reading);
    if (reads)
        readInput();
    if (phase == Phase::Open || phase == Phase::Stalled)
        flushOutput();
    if (phase == Phase::Closing && Clock::now() >= closingDeadline)
        finish("closed by the hub");
}

void HubSession::stepHandshake()
{
    const int rc = tls->handshake();
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // Remembers which direction the handshake is waiting for, and waitForIo polls for just
        // that.
        handshakeWants = rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT;
        return;
    }
    if (rc != 0) {
        finish("TLS handshake failed " + tlsErrorText(rc));
        return;
    }
    phase = Phase::Open;
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        handshakeDone = true;
        peerSubject = tls->peerSubject();
    }
    recordChanged.notify_all();
    log("TLS handshake done" + (peerSubject.empty() ? std::string() : ", client " + peerSubject));
}

void HubSession::readInput()
{
    // Frames already read come first; more is read only once they are taken.
    takenThisTurn = 0;
    takeMessages();
    // A stalled session has a TLS object too, but its bytes are taken from the socket undecrypted.
    const bool throughTls = tls && (phase == Phase::Open || phase == Phase::Closing);
    for (size_t total = 0; total < kReadBudget && phase != Phase::Done && !framesWaiting;) {
        // Straight into the frame's own place (header, message or block).
        // What the same read brings beyond that part lands in the small
        // staging area and is copied: one read per small frame, and no more
        // than the staging area's size copied of a large one. Before the
        // handshake everything goes to the staging area and is dropped.
        size_t want = 0;
        uint8_t* target = phase == Phase::Stalled ? nullptr : reader.space(want);
        ssize_t n;
        if (throughTls) {
            // A record is decrypted into Mbed TLS's own buffer anyway; reads
            // of exactly the part cost no system call.
            const int rc = tls->read(target, want);
            if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
                return;
            if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
                return finish("peer closed");
            if (rc == MBEDTLS_ERR_NET_CONN_RESET)
                return finish("reset by peer");
            if (rc < 0)
                return finish("TLS read failed " + tlsErrorText(rc));
            n = rc;
        } else {
            iovec pieces[2] = {{target, want}, {staging, sizeof staging}};
            msghdr message{};
            // With no place offered by the reader, the list starts at the staging area, so that
            // recvmsg gets no empty first piece.
            message.msg_iov = want != 0 ? pieces : pieces + 1;
            message.msg_iovlen = want != 0 ? 2 : 1;
            n = recvmsg(fd, &message, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (n < 0)
                return finish(errno == ECONNRESET ? "reset by peer" : std::string("read failed: ") + strerror(errno));
            if (n == 0)
                return finish("peer closed");
        }
        total += static_cast<size_t>(n);
        if (phase == Phase::Stalled)
            continue;
        // If the reader wanted 100 bytes and 150 came, 100 are already in place and 50 are fed
        // from the staging area. A TLS read brings no more than it was asked for, so nothing is
        // fed then.
        const size_t direct = std::min(static_cast<size_t>(n), want);
        reader.advance(direct);
        reader.feed(staging, static_cast<size_t>(n) - direct);
        takeMessages();
    }
}

void HubSession::takeMessages()
{
    MessagePtr message;
    framesWaiting = false;
    while (phase != Phase::Done) {
        // Checked before a message is taken, so the last one may go over the budget. framesWaiting
        // stops readInput and makes waitForIo return at once, since poll cannot see frames that
        // are already in memory.
        if (takenThisTurn >= kMessageBudget) {
            framesWaiting = true;
            return;
        }
        const FrameReader::Status status = reader.next(message);
        if (status == FrameReader::Status::NeedMore)
            return;
        if (status == FrameReader::Status::Corrupt) {
            log("refused the stream: " + reader.error());
            return finish("corrupt frame: " + reader.error());
        }
        takenThisTurn += static_cast<size_t>(msgSize(message.get()));
        // The login is kept even when recording is switched off.
        if (msgType(message.get()) == MSG_LOGIN)
            keepLogin(message.get());
        if (current.recording) {
            RecordedMessage copy;
            copy.bytes.assign(message.get(), message.get() + msgSize(message.get()));
            copy.arrival = Clock::now();
            {
                std::lock_guard<std::mutex> lock(recordMutex);
                recorded.push_back(std::move(copy));
            }
            recordChanged.notify_all();
        }
        log("received " + messageName(message.get()) + ", " + std::to_string(msgSize(message.get())) + " bytes");
        // Recording comes before dispatch, so a handler already finds its message in the records.
        // While closing, messages are still recorded but no longer answered. The pointer is good
        // only for the length of the call.
        if (phase == Phase::Open)
            dispatch(message.get());
    }
}

// The two texts lie at payload offsets 0 and 64, with at most 64 bytes each. A login of 100 bytes
// has its second text cut to 36, and one of 64 bytes leaves it empty.
void HubSession::keepLogin(const uint8_t* message)
{
    // Each text is cut at the message's end: a short login is no reason to
    // read past it.
    const uint32_t length = msgLength(message);
    const uint8_t* payload = msgPayload(message);
    const auto field = [&](uint32_t offset) {
        if (offset >= length)
            return std::string();
        return getFixedText(payload + offset, std::min<uint32_t>(64, length - offset));
    };
    std::lock_guard<std::mutex> lock(recordMutex);
    if (!login)
        login = ClientLogin{field(0), field(64)};
}

void HubSession::dispatch(const uint8_t* message)
{
    const auto own = ownHandlers.find(msgType(message));
    if (own != ownHandlers.end()) {
        // The handler is called in place, without a copy. That works because setHandler only posts
        // its change, so a handler cannot destroy itself while it runs.
        own->second(*this, message);
        return;
    }
    if (sharedHandlers) {
        if (MessageHandler handler = sharedHandlers->find(msgType(message)))
            handler(*this, message);
    }
}

void HubSession::flushOutput()
{
    writeBlocked = false;
    while (!output.empty() && phase != Phase::Done) {
        // The pause after a piece holds back the whole output, so later chunks cannot overtake a
        // split one.
        if (Clock::now() < nextWriteAt)
            return;
        OutChunk& chunk = output.front();
        // beginClosing clears the output, and the chunk with it, so nothing may touch the
        // reference afterwards. The same holds after a failed write, where finish has cleared it.
        if (chunk.closeMarker)
            return beginClosing();
        // Framed bytes wait for the handshake; only bytes below TLS may pass.
        if (phase != Phase::Open && !chunk.belowTls)
            return;
        const size_t left = chunk.size() - chunk.sent;
        // pieceLeft carries over a partial write: if 2 of 3 bytes went out, the next write is
        // limited to 1, and the pause starts only after that.
        const size_t size = chunk.pieceBytes != 0 ? std::min(left, chunk.pieceLeft) : left;
        size_t written = 0;
        const IoResult result = writeChunk(chunk, size, written);
        if (result == IoResult::Failed)
            return;
        if (result == IoResult::WouldBlock) {
            writeBlocked = true;
            return;
        }
        chunk.sent += written;
        if (chunk.pieceBytes != 0) {
            chunk.pieceLeft -= written;
            if (chunk.pieceLeft == 0) {
                chunk.pieceLeft = chunk.pieceBytes;
                nextWriteAt = Clock::now() + std::chrono::milliseconds(chunk.pauseMs);
            }
        }
        if (chunk.sent == chunk.size())
            output.pop_front();
    }
}

HubSession::IoResult HubSession::writeChunk(OutChunk& chunk, size_t size, size_t& written)
{
    // An empty chunk counts as written, and flushOutput removes it. Without this, pieces[0] would
    // be used below without having been set.
    if (size == 0)
        return IoResult::Progress;
    // Where the unsent bytes are: the rest of bytes, then the tail.
    iovec pieces[2];
    int count = 0;
    if (chunk.sent < chunk.bytes.size())
        pieces[count++] = {chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent};
    // sent counts across both parts. With 8 bytes in front of a tail of 100, a sent of 20 means 12
    // bytes of the tail are gone, and the next write starts there with 88 left.
    const size_t tailSent = chunk.sent > chunk.bytes.size() ? chunk.sent - chunk.bytes.size() : 0;
    if (chunk.tailSize > tailSent)
        pieces[count++] = {chunk.tail.get() + tailSent, chunk.tailSize - tailSent};
    const uint8_t* data = static_cast<const uint8_t*>(pieces[0].iov_base);
    // The size passed in can be replaced here because a chunk with a tail is never split:
    // queueMessage builds one only while no split is pending.
    if (chunk.tail)
        size = pieces[0].iov_len; // one piece at a time, but for a plain socket
    if (tls && !chunk.belowTls) {
        // A write that wants to be repeated is repeated with the same
        // arguments: the front chunk and its piece stay unchanged until then.
        const int rc = tls->write(data, size);
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ)
            return IoResult::WouldBlock;
        if (rc < 0) {
            finish(rc == MBEDTLS_ERR_NET_CONN_RESET ? "reset by peer" : "TLS write failed " + tlsErrorText(rc));
            return IoResult::Failed;
        }
        written = static_cast<size_t>(rc);
        return IoResult::Progress;
    }
    ssize_t n;
    if (chunk.tail) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE. Otherwise SIGPIPE would by
        // default end the whole test process.
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } else {
        n = ::send(fd, data, size, MSG_NOSIGNAL);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return IoResult::WouldBlock;
    if (n < 0) {
        finish(errno == ECONNRESET || errno == EPIPE ? "reset by peer" : std::string("write failed: ") + strerror(errno));
        return IoResult::Failed;
    }
    written = static_cast<size_t>(n);
    return IoResult::Progress;
}

void HubSession::waitForIo()
{
    const Clock::time_point now = Clock::now();
    // The sleep ends at the earliest of the next timer, the end of a write pause and the closing
    // deadline. With none of them, poll waits without limit for the socket or a wake-up.
    Clock::time_point deadline = Clock::time_point::max();
    if (!timers.empty())
        deadline = timers.begin()->first;
    if (!output.empty() && nextWriteAt > now)
        deadline = std::min(deadline, nextWriteAt);
    if (phase == Phase::Closing)
        deadline = std::min(deadline, closingDeadline);

    short events = 0;
    if (phase == Phase::Handshake)
        events = handshakeWants;
    else if (phase == Phase::Stalled || phase == Phase::Closing || current.reading)
        events = POLLIN;
    if (writeBlocked)
        events |= POLLOUT;

    // The remaining time is cut to whole milliseconds, so 1 is added: 0.4 ms gives 1 rather than
    // 0, which would spin until the deadline. One sleep is capped at a minute, after which the
    // loop works the time out again.
    int timeoutMs = -1;
    const bool reads = phase == Phase::Closing || (phase == Phase::Open && current.reading);
    // Input that is already decrypted, or already framed, no longer shows on the socket. Sleeping
    // on poll would leave it lying until the client sent more.
    if (reads && (framesWaiting || (tls && tls->hasBufferedInput())))
        timeoutMs = 0;
    else if (deadline != Clock::time_point::max())
        timeoutMs = deadline <= now ? 0
                                    : static_cast<int>(std::min<long long>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1,
                                          60000));

    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // An interrupted poll just leads to another turn of the loop.
    if (poll(fds, 2, timeoutMs) < 0)
        return;
    // A connection that died while nothing reads it would wake poll forever.
    if (!(events & POLLIN) && (fds[0].revents & (POLLERR | POLLHUP)))
        finish(fds[0].revents & POLLERR ? "connection failed while not reading" : "peer hung up while not reading");
}

void HubSession::queueMessage(MessagePtr message)
{
    if (!message)
        return;
    const uint64_t size = msgSize(message.get());
    std::vector<uint8_t> compressed = encodeCompressedFrame(message.get(), current.compressionLimit);
    // The message can be queued without copying it into a frame only if it is neither compressed
    // nor to be split. The other cases go on to queueBytes, which splits the frame or, once the
    // session is closing, drops it.
    if (compressed.empty() && splitCount == 0 && size <= kMaxMessageSize &&
        phase != Phase::Closing && phase != Phase::Done) {
        // Plain: the header, then the message itself behind it.
        log("sent " + messageName(message.get()) + ", " + std::to_string(size) + " bytes");
        OutChunk chunk;
        chunk.bytes = frameHeaderBytes(0, static_cast<uint32_t>(size));
        // The chunk takes over the message here, which is why the log line has to come first.
        chunk.tail = std::move(message);
        chunk.tailSize = static_cast<size_t>(size);
        output.push_back(std::move(chunk));
        return;
    }
    std::vector<uint8_t> frame = !compressed.empty() ? std::move(compressed)
                                                     : encodeFrame(message.get(), current.compressionLimit);
    if (frame.empty()) {
        log("not sent, too big: " + messageName(message.get()));
        return;
    }
    // The first four bytes of a frame hold its compressed size, and 0 marks a plain one.
    log("sent " + messageName(message.get()) + ", " + std::to_string(msgSize(message.get())) + " bytes" +
        (getU32(frame.data()) != 0 ? ", compressed to " + std::to_string(getU32(frame.data())) : ""));
    queueBytes(std::move(frame), false);
}

void HubSession::queueBytes(std::vector<uint8_t> bytes, bool belowTls)
{
    if (phase == Phase::Closing || phase == Phase::Done)
        return;
    OutChunk chunk;
    chunk.bytes = std::move(bytes);
    chunk.belowTls = belowTls;
    // Each chunk uses up one of the requested splits, whether it holds a message or raw bytes.
    if (splitCount > 0) {
        --splitCount;
        chunk.pieceBytes = splitPieceBytes;
        chunk.pieceLeft = splitPieceBytes;
        chunk.pauseMs = splitPauseMs;
    }
    output.push_back(std::move(chunk));
}

// A waiting timer is not removed but outdated by its number. If timer 1 waits and the interval is
// set anew, timer 2 starts, and timer 1 later finds 1 != 2 and does nothing. So only one chain of
// requests goes on, and an interval of 0 or less ends it.
void HubSession::armClockTimer()
{
    const unsigned generation = ++clockTimerGeneration;
    if (current.clockRequestIntervalMs <= 0)
        return;
    timers.emplace(Clock::now() + std::chrono::milliseconds(current.clockRequestIntervalMs), [this, generation] {
        if (generation != clockTimerGeneration)
            return;
        queueMessage(newMessage(MSG_GET_CLIENT_TIME, 0));
        armClockTimer();
    });
}

void HubSession::beginClosing()
{
    output.clear();
    // The TLS close message has to be written before the sending side is shut down.
    if (tls && phase == Phase::Open)
        tls->closeNotify();
    shutdown(fd, SHUT_WR);
    // Reading on until the client closes keeps unread bytes from turning
    // the close into a reset.
    phase = Phase::Closing;
    closingDeadline = Clock::now() + kClosingLinger;
    log("closing");
}

// Only the first call counts, so the reason it gives is the one that stays.
void HubSession::finish(const std::string& reason, bool resetConnection)
{
    if (phase == Phase::Done)
        return;
    // Noted before the phase changes, because a close message makes sense only after a completed
    // handshake.
    const bool notifyClose = tls && phase == Phase::Open;
    // Set before the handlers run, so that whatever the end handler sends is dropped and a further
    // finish returns at once.
    phase = Phase::Done;
    output.clear();
    timers.clear();
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        finished = true;
        reasonText = reason;
    }
    recordChanged.notify_all();
    log("ended: " + reason);
    // Before the connection closes: a client that sees it end and comes
    // back finds the hub's answer to its going already done.
    if (sharedHandlers) {
        // Called with recordMutex free, so the handler can ask the session for its messages and
        // its end reason.
        if (EndHandler handler = sharedHandlers->endHandler())
            handler(*this);
    }
    if (resetConnection) {
        // Lingering switched on with a time of zero makes close discard unsent data and send a
        // reset instead of a normal end.
        const linger abort = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        if (notifyClose)
            tls->closeNotify();
        shutdown(fd, SHUT_RDWR);
    }
    // The TLS object was set up on fd, so it goes before the descriptor is closed and its number
    // can be used again.
    tls.reset();
    close(fd);
    // Tells start and the destructor that there is no socket left to use or close.
    fd = -1;
}

// Every caller has released recordMutex by then, so the sink may query the session.
void HubSession::log(const std::string& text) const
{
    if (logSink)
        logSink("session " + std::to_string(sessionId) + ": " + text);
}

} // namespace hubsim

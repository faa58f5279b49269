/*
 * Turns messages into length-prefixed frames and back, on top of the raw byte calls that a derived
 * transport supplies. On the way in, readMsg takes a header and then a payload through readFully,
 * unpacks it if needed and hands out an owned message. On the way out, sendMsg tries compression
 * first and otherwise picks a plain layout that suits the kind of socket, ending in writeFully or
 * writeFrame. The two directions share the connection's stop and ended flags, which decide whether
 * a failure is logged or passes silently. A read or write that fails ends with null or false, and
 * cleanup then gives back the TLS state, the socket and the receive buffer.
 */
#include "connection/Transport.h"

#include "engine/Application.h"

#include <wx/log.h>

#include <lz4.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>

namespace {

// Above this a message is written after its frame header without being
// copied into the frame buffer first.
constexpr size_t kCopyLimit = 64 * 1024;

// compressedSize 0 marks an uncompressed frame.
void putFrameHeader(uint8_t* header, uint32_t compressedSize, uint32_t size)
{
    // readMsg takes the two words back in this order. The second is the unpacked size in either
    // case: a plain message of 1000 bytes gives 0 and 1000, one packed to 600 gives 600 and 1000.
    putU32(header, compressedSize);
    putU32(header + 4, size);
}

} // namespace

// Grows only, to exactly the size asked for. Old contents are not carried over, so call this
// before filling the buffer and fetch data() again afterwards.
bool GrowBuffer::reserve(size_t wanted)
{
    if (wanted <= size)
        return true;
    // Allocated before the old block is let go: on failure the buffer keeps its former block and
    // size and stays usable.
    uint8_t* grown = new (std::nothrow) uint8_t[wanted];
    if (grown == nullptr)
        return false;
    bytes.reset(grown);
    size = wanted;
    return true;
}

void GrowBuffer::release()
{
    // The size must drop to zero with the block, or the next reserve would report room that is
    // gone.
    bytes.reset();
    size = 0;
}

// The application must not be null, since the compression limit is read from it in the initialiser
// list. A non-null id must point to at least transportId.size() bytes.
Transport::Transport(Application* application, const wxString& host, int port, bool secure,
                     const uint8_t* id)
    : application(application),
      compressor(static_cast<int32_t>(application->configReadLong("/Transport/CompressionLimit", 384))), host(host),
      port(port), secure(secure)
{
    if (id != nullptr)
        std::memcpy(transportId.data(), id, transportId.size());
}

// Gives back a login slot still held. cleanup is not called here: the derived part is already
// destroyed, so its overrides could no longer be reached.
Transport::~Transport()
{
    releaseLoginSlot();
}

// The counter must not be null. A slot already held is returned first, so one transport accounts
// for at most one at a time.
void Transport::holdLoginSlot(std::shared_ptr<std::atomic<int>> counter)
{
    releaseLoginSlot();
    loginSlot = std::move(counter);
    ++*loginSlot;
    // Set last, so that a release on another thread cannot lower a count that has not been raised
    // yet.
    loginSlotHeld = true;
}

void Transport::releaseLoginSlot()
{
    // The exchange lets just one caller see true, so repeated or simultaneous releases lower the
    // counter once.
    if (loginSlotHeld.exchange(false))
        --*loginSlot;
}

uint16_t Transport::connectionIdForLog() const
{
    return connection != nullptr ? connection->connectionId : 0;
}

bool Transport::stopRequested() const
{
    return connection != nullptr && connection->rxStop.load();
}

// Gives the numeric address without the port, or an empty string when the peer is unknown or of
// another family. The text buffer exceeds the longest IPv6 form.
wxString Transport::getPeerAddress()
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    char text[64] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr)
            return wxString();
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr)
            return wxString();
    } else {
        return wxString();
    }
    return wxString::FromAscii(text);
}

// A result of 0 is the peer's orderly end and is judged before error, which means nothing in that
// case. The part only changes the wording for errors that have no message of their own.
void Transport::logReadFailure(int result, int error, ReadPart part)
{
    const int id = connectionIdForLog();
    if (result == 0) {
        wxLogMessage("Connection %d remotely disconnected gracefully (rx)", id);
        return;
    }
    if (error == 0) {
        wxLogMessage("Connection %d closed (rx)", id);
    } else if (error == EINTR) {
        wxLogMessage("Connection %d socket closed (rx)", id);
    } else if (error == ECONNRESET) {
        wxLogMessage("Connection %d remotely disconnected abruptly (rx)", id);
    } else if (part == ReadPart::Header) {
        wxLogMessage("Connection %d receiving msg size didnt complete due to error %d, %s", id, error,
                     std::strerror(errno));
    } else {
        wxLogMessage("Connection %d receiving msg data didnt complete due to error %d, %s", id, error,
                     std::strerror(errno));
    }
}

// Loops because a stream may deliver less than asked: for 100 bytes, a first result of 60 leaves
// 40 for the next call. False means the buffer may be partly filled; a length of 0 succeeds
// without reading.
bool Transport::readFully(uint8_t* buffer, uint32_t length, ReadPart part)
{
    uint32_t done = 0;
    while (done < length) {
        const int want = static_cast<int>(length - done);
        const int result = secure ? recvSSL(buffer + done, want) : recv(buffer + done, want);
        if (result > 0) {
            done += static_cast<uint32_t>(result);
            // Checked only while bytes are still due. A read that completes returns true even
            // after a stop request, which readMsg then tests for itself.
            if (done < length && stopRequested())
                return false;
            continue;
        }
        // Copied at once, because the calls further down may change errno.
        const int systemError = errno;
        // A plain socket may report a spurious would-block; a TLS result
        // with a stale errno must not spin here.
        if (result < 0 && !secure && systemError == EAGAIN && !stopRequested())
            continue;
        // Silent once the send side has ended (it said why), and when our own
        // close ended the stream: the hub did not go away.
        const bool sendSideEnded = connection != nullptr && connection->txEnded.load();
        if (!sendSideEnded && !stopRequested()) {
            const int error = secure && result < 0 ? getLastSSLError(result) : systemError;
            logReadFailure(result, error, part);
        }
        return false;
    }
    return true;
}

// Null covers a stop, a lost connection, bad data and lack of memory alike. It can leave the
// stream in the middle of a frame, so a later call would not find the next header.
MessagePtr Transport::readMsg()
{
    if (stopRequested())
        return nullptr;

    uint8_t header[kFrameHeaderSize];
    if (!readFully(header, kFrameHeaderSize, ReadPart::Header))
        return nullptr;
    const uint32_t compressedSize = getU32(header);
    const uint32_t uncompressedSize = getU32(header + 4);

    // The message must fit its frame exactly: at least a header, no more
    // than the limit, and a payload length that accounts for every byte.
    if (compressedSize > kMaxMessageSize || uncompressedSize > kMaxMessageSize ||
        uncompressedSize < kMessageHeaderSize) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize,
                   uncompressedSize);
        return nullptr;
    }

    if (stopRequested())
        return nullptr;
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(uncompressedSize));
    if (raw == nullptr) {
        wxLogError("Out of memory receiving a message of %u bytes", uncompressedSize);
        return nullptr;
    }
    // Takes ownership here, so the early returns below do not leak the block.
    MessagePtr message(raw);

    if (compressedSize == 0) {
        // A plain payload is read straight into the message, with no copy in between.
        if (!readFully(raw, uncompressedSize, ReadPart::Payload))
            return nullptr;
    } else {
        // Kept from one message to the next and grown when a larger block arrives, until cleanup
        // releases it.
        if (!rxBuffer.reserve(compressedSize)) {
            wxLogError("Out of memory receiving a message of %u bytes", compressedSize);
            return nullptr;
        }
        if (!readFully(rxBuffer.data(), compressedSize, ReadPart::Payload))
            return nullptr;
        // The last argument bounds what LZ4 may write. A negative result is malformed input; a
        // short one, say 900 bytes where the header announced 1000, is refused too, as the rest of
        // the message would be uninitialised.
        const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(rxBuffer.data()),
                                               reinterpret_cast<char*>(raw), static_cast<int>(compressedSize),
                                               static_cast<int>(uncompressedSize));
        if (result < 0 || static_cast<uint32_t>(result) != uncompressedSize) {
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                       static_cast<int>(compressedSize), result);
            return nullptr;
        }
    }

    // A stop request that came while the frame was being read wins.
    if (stopRequested())
        return nullptr;
    // The length inside the message can be compared only once it is unpacked. Code that trusted a
    // larger one would run past the allocated block.
    if (msgSize(raw) != uncompressedSize) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u, payload length=%u",
                   compressedSize, uncompressedSize, msgLength(raw));
        return nullptr;
    }
    return message;
}

// Fallback that sends one part per call, so the result may cover the first part alone. writeFrame
// copes by calling again or by sending the rest itself.
int Transport::sendPair(const uint8_t* first, int firstLength, const uint8_t* second, int secondLength)
{
    if (firstLength > 0)
        return send(first, firstLength, secondLength > 0);
    return send(second, secondLength, false);
}

bool Transport::writeFully(const uint8_t* data, size_t length, bool more)
{
    size_t done = 0;
    while (done < length) {
        // The byte calls take an int, so a larger remainder goes out in pieces of at most 1 GiB.
        const int chunk = static_cast<int>(std::min<size_t>(length - done, 1u << 30));
        const int result = secure ? sendSSL(data + done, chunk, more) : send(data + done, chunk, more);
        if (result > 0) {
            done += static_cast<size_t>(result);
            continue;
        }
        logWriteFailure(result, errno);
        return false;
    }
    return true;
}

// Repeats until the header is out; one call may also carry part of the message. With an 8-byte
// header, results of 5 and then 103 make headerDone 108, so 100 message bytes are gone and
// writeFully continues from there. Message bytes follow only a complete header, so the message
// pointer need not move inside the loop.
bool Transport::writeFrame(const uint8_t* header, const uint8_t* message, size_t length)
{
    size_t headerDone = 0;
    while (headerDone < kFrameHeaderSize) {
        const int chunk = static_cast<int>(std::min<size_t>(length, 1u << 30));
        const int result = sendPair(header + headerDone, static_cast<int>(kFrameHeaderSize - headerDone), message, chunk);
        if (result <= 0) {
            logWriteFailure(result, errno);
            return false;
        }
        headerDone += static_cast<size_t>(result);
    }
    // What went beyond the header came from the message.
    const size_t messageDone = headerDone - kFrameHeaderSize;
    return writeFully(message + messageDone, length - messageDone, false);
}

// Callers pass errno as it stood right after the failed write. For a negative TLS result it is
// replaced by what getLastSSLError reports.
void Transport::logWriteFailure(int result, int systemError)
{
    // Silent once the receive side has ended, or when the failure is our
    // own close (which asks the receive side to stop first).
    if (connection != nullptr && (connection->rxEnded.load() || connection->rxStop.load()))
        return;
    const int id = connectionIdForLog();
    const int error = secure && result < 0 ? getLastSSLError(result) : systemError;
    if (result == 0)
        wxLogMessage("Connection %d remotely disconnected gracefully (tx)", id);
    else if (error == 0)
        wxLogMessage("Connection %d closed (tx)", id);
    else if (error == EINTR)
        wxLogMessage("Connection %d socket closed (tx)", id);
    else if (error == ECONNRESET)
        wxLogMessage("Connection %d remotely disconnected abruptly (tx)", id);
    else
        wxLogMessage("Connection %d sending msg didnt complete due to error %d, %s", id, error,
                     std::strerror(systemError));
}

// On success the message is freed and the pointer is empty; on failure the caller still owns it.
// The frame buffer is scratch space that is overwritten here and can serve the next message.
bool Transport::sendMsg(MessagePtr& message, GrowBuffer& frameBuffer)
{
    const uint64_t size = msgSize(message.get());
    if (size > kMaxMessageSize) {
        // An oversized message marks the whole connection as failed, not just this send.
        if (connection != nullptr)
            connection->error = true;
        wxLogError("Msg too big (%u bytes) to send!", static_cast<unsigned>(std::min<uint64_t>(size, UINT32_MAX)));
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    const uint8_t* bytes = message.get();

    // The frame buffer has room for the largest block worth keeping; a
    // message that is not offered (or does not compress well) goes plain.
    if (frameBuffer.reserve(kFrameHeaderSize + FrameCompressor::blockRoom(n))) {
        // The block is packed behind a gap left for the header, which is filled in once the
        // compressed size is known, so both leave in one write. A failed reserve is no error yet:
        // the message falls through to the plain path.
        uint8_t* frame = frameBuffer.data();
        const size_t compressed = compressor.compress(bytes, n, frame + kFrameHeaderSize);
        if (compressed > 0) {
            putFrameHeader(frame, static_cast<uint32_t>(compressed), n);
            if (!writeFully(frame, kFrameHeaderSize + compressed, false))
                return false;
            message.reset();
            return true;
        }
    }

    // Uncompressed. A plain socket takes the frame header and the message in
    // one call without copying them together. Over TLS every write is a
    // record of its own: small messages are copied behind their header and
    // go out in one write; large ones are not copied, the header leaves first.
    if (!secure) {
        uint8_t header[kFrameHeaderSize];
        putFrameHeader(header, 0, n);
        if (!writeFrame(header, bytes, n))
            return false;
    } else if (n <= kCopyLimit) {
        // Returns at once if the earlier reserve already gave enough room. If that one failed,
        // this smaller or equal need is what decides whether the send can go on.
        if (!frameBuffer.reserve(kFrameHeaderSize + n)) {
            wxLogError("Out of memory sending a message of %u bytes", n);
            return false;
        }
        uint8_t* frame = frameBuffer.data();
        putFrameHeader(frame, 0, n);
        std::memcpy(frame + kFrameHeaderSize, bytes, n);
        if (!writeFully(frame, kFrameHeaderSize + n, false))
            return false;
    } else {
        uint8_t header[kFrameHeaderSize];
        putFrameHeader(header, 0, n);
        // The flag announces that the message follows. If the header fails, the message is not
        // started.
        if (!writeFully(header, kFrameHeaderSize, true) || !writeFully(bytes, n, false))
            return false;
    }
    message.reset();
    return true;
}

// The TLS state goes before the socket beneath it. No readMsg may still be running, since its
// receive buffer is freed here.
void Transport::cleanup()
{
    releaseSSL();
    releaseSocket();
    rxBuffer.release();
}

#pragma once
// The byte stream between the client and one hub, and the frame format on
// it: every message travels as an 8-byte frame header (compressed size, 0
// when not compressed, and uncompressed size, both u32 little-endian)
// followed by the message, as one raw LZ4 block when it was longer than
// "/Transport/CompressionLimit". The raw reads and writes, connecting and
// closing come from the implementation (TCPTransport).
#include "connection/FrameCompressor.h"
#include "connection/Message.h"

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/socket.h>

class Application;

// What a transport reads and writes of the connection that owns it. The
// connection's receive thread reads, its send thread writes; each direction
// only reads the other's "ended" flag, to log a dying stream's failure once.
struct ConnectionLink {
    uint16_t connectionId = 0;        // for log texts
    std::atomic<bool> rxStop{false};  // ends a pending readMsg
    std::atomic<bool> rxEnded{false}; // the receive thread has ended
    std::atomic<bool> txEnded{false}; // the send thread has ended
    std::atomic<bool> error{false};   // set when a message is too big to send
};

// A buffer that only grows (never shrinks, never zero-fills), freed at the
// end of its owner's life or by Transport::cleanup.
class GrowBuffer {
public:
    // Room for at least size bytes; false when memory ran out (the old
    // contents are then kept).
    bool reserve(size_t size);
    uint8_t* data() { return bytes.get(); }
    size_t capacity() const { return size; }
    void release();

private:
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

class Transport : public wxObject {
public:
    // transportId may be null (all zero).
    Transport(Application* application, const wxString& host, int port, bool secure,
              const uint8_t* transportId = nullptr);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // No connection exists yet: the connection calls connect() only then.
    virtual bool isClosed() = 0;
    // Opens the connection; empty text on success, else the error message.
    virtual wxString connect() = 0;
    // Makes blocked reads and writes return and stops the stream. Safe while
    // the receive and send threads are inside readMsg/sendMsg; descriptors
    // are only released by cleanup(), after those threads have been joined.
    virtual void close() = 0;
    // One-line description of the hub's TLS certificate; empty without one.
    virtual wxString getPeerCertificateInfo() = 0;
    virtual void releaseSSL() = 0;
    // The most recent negative TLS result.
    virtual int getLastSSLError(int lastResult) = 0;
    // Raw reads: bytes read, 0 when the peer closed, negative on error (with
    // errno set for plain reads; a TLS result code for TLS reads).
    virtual int recv(uint8_t* buffer, int length) = 0;
    virtual int recvSSL(uint8_t* buffer, int length) = 0;
    // Raw writes: bytes written, 0 or negative on failure. more: further
    // bytes of the same frame follow at once.
    virtual int send(const uint8_t* data, int length, bool more) = 0;
    virtual int sendSSL(const uint8_t* data, int length, bool more) = 0;
    // Raw plain write of two pieces in order (second may be empty): bytes
    // written, counted from the start of first, 0 or negative on failure.
    // The base writes from the first piece only, through send(); a socket
    // writes both in one call.
    virtual int sendPair(const uint8_t* first, int firstLength, const uint8_t* second, int secondLength);
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    const uint8_t* getTransportId() const { return transportId.data(); }
    bool isSecure() const { return secure; }
    wxString getHost() const { return host; }
    int getPort() const { return port; }
    // Numeric IP text of the peer; empty when it cannot be had.
    wxString getPeerAddress();
    // Set once by the owning connection, before its threads start.
    void setConnection(ConnectionLink* link) { connection = link; }

    // Receive thread only. Reads one frame and returns its message, whose
    // buffer holds exactly msgSize() bytes; null when the stream ended,
    // failed, was stopped or carried a malformed frame.
    MessagePtr readMsg();

    // Send thread only. Frames and writes one message, using frameBuffer
    // (the caller's, reused across calls). On success the message is freed
    // (message is empty) and the result is true; on failure the message
    // stays with the caller.
    bool sendMsg(MessagePtr& message, GrowBuffer& frameBuffer);

    // After both threads have ended: releases TLS state and scratch buffers.
    void cleanup();

    // A reverse listener counts the connections it accepted that have not
    // logged in yet: the transport holds one count of counter until its
    // connection logs in (releaseLoginSlot) or the transport goes.
    void holdLoginSlot(std::shared_ptr<std::atomic<int>> counter);
    // Any thread; the second and later calls do nothing.
    void releaseLoginSlot();

protected:
    // Closes what close() only shut down; called by cleanup() after
    // releaseSSL(), when no thread uses the stream any more.
    virtual void releaseSocket() {}

    Application* application;
    ConnectionLink* connection = nullptr;

private:
    enum class ReadPart { Header, Payload };
    bool readFully(uint8_t* buffer, uint32_t length, ReadPart part);
    void logReadFailure(int result, int error, ReadPart part);
    bool writeFully(const uint8_t* data, size_t length, bool more);
    // A frame header and its message as they stand, without copying them
    // together first. Plain transports only.
    bool writeFrame(const uint8_t* header, const uint8_t* message, size_t length);
    void logWriteFailure(int result, int systemError);
    uint16_t connectionIdForLog() const;
    bool stopRequested() const;

    std::shared_ptr<std::atomic<int>> loginSlot; // see holdLoginSlot
    std::atomic<bool> loginSlotHeld{false};

    FrameCompressor compressor; // the send thread's
    GrowBuffer rxBuffer; // a compressed block as received
    wxString host;
    int port;
    bool secure;
    std::array<uint8_t, 16> transportId{};
};

// The 8-byte frame header.
struct FrameHeader {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
};
constexpr size_t kFrameHeaderSize = 8;

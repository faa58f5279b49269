#pragma once
// The simulated hub's own frame codec. It is kept apart from the client's
// transport on purpose: end-to-end tests then compare two implementations of
// the stream format instead of one with itself.
//
// A frame is an 8-byte header (compressedSize u32 LE, uncompressedSize u32 LE)
// followed by one raw LZ4 block of compressedSize bytes, or by the message
// itself when compressedSize is 0. One frame carries one whole message.
// Everything here is a pure function over bytes: no sockets, no threads.
#include "connection/Message.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace hubsim {

constexpr size_t kFrameHeaderSize = 8;
// Messages longer than this are offered to LZ4 unless told otherwise.
constexpr int32_t kDefaultCompressionLimit = 384;

// The 8 header bytes for any pair of sizes, faulty ones included.
std::vector<uint8_t> frameHeaderBytes(uint32_t compressedSize, uint32_t uncompressedSize);

// Frames one whole message (msgSize(message) bytes). A message longer than
// compressionLimit, compared as unsigned 32-bit values (so 0 offers every
// message and a negative limit none), goes to LZ4_compress_default with the
// room for a block that saves at least 1/16 of it; when the block does not
// fit it goes uncompressed. Empty for a message over kMaxMessageSize.
std::vector<uint8_t> encodeFrame(const uint8_t* message, int32_t compressionLimit);

// The frame of a message as one LZ4 block when the message is longer than
// compressionLimit and the block saves at least 1/16 of it; empty otherwise
// (the message then goes plain).
std::vector<uint8_t> encodeCompressedFrame(const uint8_t* message, int32_t compressionLimit);

// A frame announcing a 64-byte message whose LZ4 block cannot be decoded:
// its only match points before the start of the output.
std::vector<uint8_t> corruptLz4Frame();

// Reassembles messages from a byte stream that arrives in pieces of any size.
// Every byte goes straight to where it belongs: the 8 header bytes into the
// reader, a plain frame's body into its message, a compressed frame's block
// into one buffer that the reader keeps (and then decoded into the message).
// A caller reading a socket reads into space() and says how much came with
// advance(); bytes it holds already it hands to feed(), which copies them.
//
// A frame is refused (Corrupt) when either size exceeds kMaxMessageSize (seen
// as soon as the 8 header bytes are in), when uncompressedSize cannot hold a
// message header, when the LZ4 block does not decode to exactly
// uncompressedSize bytes, or when 33 + the header's payload length differs
// from uncompressedSize. After Corrupt the reader stays corrupt.
class FrameReader {
public:
    enum class Status { Message, NeedMore, Corrupt };

    // Where the next bytes of the stream go, and how many the part being
    // read (header, body or block) still lacks; null and 0 once corrupt.
    uint8_t* space(size_t& size);
    // size bytes (at most what space() offered) were written there.
    void advance(size_t size);
    // Copies bytes in, as if they had been read into space() piece by piece.
    void feed(const uint8_t* data, size_t size);
    // Takes the oldest complete message out; the message is handed to the
    // caller. Corrupt only once the messages before the fault were taken.
    Status next(MessagePtr& message);
    // Why the stream was refused; empty while it is not.
    const std::string& error() const { return errorText; }
    // Bytes of the frame being read that are in.
    size_t buffered() const { return headerHave + bodyHave; }

private:
    void beginBody();
    void endFrame();
    void fail(std::string text);

    uint8_t header[kFrameHeaderSize] = {};
    size_t headerHave = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    size_t bodySize = 0; // the block's size, or the message's when plain
    size_t bodyHave = 0;
    MessagePtr message; // the plain frame's message while its body comes in
    MessagePtr block;   // a compressed frame's block; kept between frames
    size_t blockCapacity = 0;
    std::deque<MessagePtr> complete;
    std::string errorText;
};

} // namespace hubsim

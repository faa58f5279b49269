/*
 * Turns messages into length-prefixed frames and rebuilds messages from a stream of such frames.
 * Encoding tries LZ4 first and falls back to the plain message when the block saves too little.
 * Decoding alternates between header and body: space() offers room for the current part, advance()
 * counts what arrived and starts the next step when the part is full, and finished messages queue
 * up until next() takes them. The first fault sets an error text that stops further input but
 * leaves the queue intact.
 */
#include "tests/hubsim/FrameCodec.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hubsim {

namespace {
// The parameters widen the 32-bit sizes to match %lu, so a pattern must use %lu, %lu and then
// optionally %ld. A pattern without the third simply ignores c, and text beyond 159 characters is
// cut off.
std::string format(const char* pattern, unsigned long a, unsigned long b, long c = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}
} // namespace

std::vector<uint8_t> frameHeaderBytes(uint32_t compressedSize, uint32_t uncompressedSize)
{
    std::vector<uint8_t> bytes(kFrameHeaderSize);
    putU32(bytes.data(), compressedSize);
    putU32(bytes.data() + 4, uncompressedSize);
    return bytes;
}

std::vector<uint8_t> encodeCompressedFrame(const uint8_t* message, int32_t compressionLimit)
{
    const uint64_t size = msgSize(message);
    // With a limit of 384, a message of 384 bytes stays plain and one of 385 is tried.
    if (size > kMaxMessageSize || static_cast<uint32_t>(size) <= static_cast<uint32_t>(compressionLimit))
        return {};
    const int n = static_cast<int>(size);
    // The output room enforces the saving: for 1000 bytes it is 1000 - 62 = 938, and LZ4 returns 0
    // when its block would need more.
    const int room = n - n / 16;
    std::vector<uint8_t> frame(kFrameHeaderSize + static_cast<size_t>(room));
    const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(message),
                                                reinterpret_cast<char*>(frame.data() + kFrameHeaderSize), n, room);
    if (compressed <= 0)
        return {};
    putU32(frame.data(), static_cast<uint32_t>(compressed));
    putU32(frame.data() + 4, static_cast<uint32_t>(n));
    frame.resize(kFrameHeaderSize + static_cast<size_t>(compressed));
    return frame;
}

std::vector<uint8_t> encodeFrame(const uint8_t* message, int32_t compressionLimit)
{
    const uint64_t size = msgSize(message);
    if (size > kMaxMessageSize)
        return {};
    // The size was checked above, so an empty result here can only mean that the message should go
    // plain.
    std::vector<uint8_t> compressed = encodeCompressedFrame(message, compressionLimit);
    if (!compressed.empty())
        return compressed;
    const int n = static_cast<int>(size);
    std::vector<uint8_t> frame(kFrameHeaderSize + size);
    putU32(frame.data(), 0);
    putU32(frame.data() + 4, static_cast<uint32_t>(n));
    std::memcpy(frame.data() + kFrameHeaderSize, message, size);
    return frame;
}

std::vector<uint8_t> corruptLz4Frame()
{
    // Token: one literal, then a match of 15 + 16 + 4 bytes at offset 65535,
    // far before the start of the output.
    const std::vector<uint8_t> block = {0x1F, 'A', 0xFF, 0xFF, 0x10, 0, 0, 0, 0, 0, 0};
    // The announced 64 bytes are enough for a message header, so the frame passes the size checks
    // and fails only when the block is decoded.
    std::vector<uint8_t> frame = frameHeaderBytes(static_cast<uint32_t>(block.size()), 64);
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

uint8_t* FrameReader::space(size_t& size)
{
    if (!errorText.empty()) {
        size = 0;
        return nullptr;
    }
    if (headerHave < kFrameHeaderSize) {
        size = kFrameHeaderSize - headerHave;
        return header + headerHave;
    }
    // Never 0 here: beginBody refuses an empty body and endFrame returns to the header state as
    // soon as a body is full. The loop in feed() relies on this to make progress.
    size = bodySize - bodyHave;
    return (compressedSize != 0 ? block.get() : message.get()) + bodyHave;
}

void FrameReader::advance(size_t size)
{
    if (!errorText.empty() || size == 0)
        return;
    // One call never covers both header and body, because space() offers only the rest of one
    // part. A larger size would step past the equality tests below and the part would never
    // finish.
    if (headerHave < kFrameHeaderSize) {
        headerHave += size;
        if (headerHave == kFrameHeaderSize)
            beginBody();
        return;
    }
    bodyHave += size;
    if (bodyHave == bodySize)
        endFrame();
}

void FrameReader::feed(const uint8_t* data, size_t size)
{
    // A 50-byte plain frame fed as 5 and then 45 bytes is copied in steps of 5, 3 and 42. Bytes
    // that follow a fault are dropped.
    while (size > 0 && errorText.empty()) {
        size_t room = 0;
        uint8_t* target = space(room);
        const size_t n = std::min(room, size);
        std::memcpy(target, data, n);
        advance(n);
        data += n;
        size -= n;
    }
}

void FrameReader::beginBody()
{
    compressedSize = getU32(header);
    uncompressedSize = getU32(header + 4);
    // Checked before any allocation, so a damaged header cannot ask for a huge buffer.
    if (compressedSize > kMaxMessageSize || uncompressedSize > kMaxMessageSize)
        return fail(format("Data stream corruption, compressedSize=%lu, uncompressedSize=%lu", compressedSize,
                           uncompressedSize));
    if (uncompressedSize < kMessageHeaderSize)
        return fail(format("Frame too short for a message header, compressedSize=%lu, uncompressedSize=%lu",
                           compressedSize, uncompressedSize));
    bodySize = compressedSize != 0 ? compressedSize : uncompressedSize;
    bodyHave = 0;
    if (compressedSize == 0) {
        message.reset(static_cast<uint8_t*>(std::malloc(uncompressedSize)));
        if (!message)
            return fail(format("Out of memory for a message of %lu bytes (%lu)", uncompressedSize, compressedSize));
    } else if (blockCapacity < compressedSize) {
        // The buffer only grows: after a block of 500 bytes, one of 300 reuses it and one of 800
        // replaces it. The old content is not needed, as a new frame is starting.
        block.reset(static_cast<uint8_t*>(std::malloc(compressedSize)));
        blockCapacity = block ? compressedSize : 0;
        if (!block)
            return fail(format("Out of memory for a message of %lu bytes (%lu)", uncompressedSize, compressedSize));
    }
}

void FrameReader::endFrame()
{
    if (compressedSize != 0) {
        message.reset(static_cast<uint8_t*>(std::malloc(uncompressedSize)));
        if (!message)
            return fail(format("Out of memory for a message of %lu bytes (%lu)", uncompressedSize, compressedSize));
        const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(block.get()),
                                                reinterpret_cast<char*>(message.get()),
                                                static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        // Covers both a negative result for a malformed block and a block that decodes to fewer
        // bytes than announced.
        if (decoded != static_cast<int>(uncompressedSize))
            return fail(format("Message decompression error (%lu:%lu:%ld)", uncompressedSize, compressedSize, decoded));
    }
    // Possible only now that the message header is readable: a 64-byte frame must hold a message
    // with a payload length of 31.
    if (msgSize(message.get()) != uncompressedSize)
        return fail(format("Frame size %lu does not match the message's payload length %lu", uncompressedSize,
                           msgLength(message.get())));
    complete.push_back(std::move(message));
    headerHave = 0;
    bodyHave = 0;
    bodySize = 0;
}

void FrameReader::fail(std::string text)
{
    // The text doubles as the corrupt flag, so it must not be empty. Messages already completed
    // are left in the queue for next().
    errorText = std::move(text);
    message.reset();
    block.reset();
    blockCapacity = 0;
    headerHave = 0;
    bodyHave = 0;
}

FrameReader::Status FrameReader::next(MessagePtr& out)
{
    // The queue comes before the error, so earlier messages are still delivered. In the other two
    // cases out is left untouched.
    if (!complete.empty()) {
        out = std::move(complete.front());
        complete.pop_front();
        return Status::Message;
    }
    return errorText.empty() ? Status::NeedMore : Status::Corrupt;
}

} // namespace hubsim

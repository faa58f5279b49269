#include "tests/hubsim/FrameCodec.h"

#include <lz4.h>

#include <cstdio>
#include <cstring>

namespace hubsim {

namespace {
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
    if (size > kMaxMessageSize || static_cast<uint32_t>(size) <= static_cast<uint32_t>(compressionLimit))
        return {};
    const int n = static_cast<int>(size);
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
    std::vector<uint8_t> frame = frameHeaderBytes(static_cast<uint32_t>(block.size()), 64);
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

void FrameReader::feed(const uint8_t* data, size_t size)
{
    if (!errorText.empty() || size == 0)
        return;
    // Drop what was consumed before growing, so the buffer holds at most one
    // frame and the bytes behind it.
    if (start > 0 && (start == buffer.size() || start >= (1u << 20))) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), data, data + size);
}

FrameReader::Status FrameReader::fail(std::string text)
{
    errorText = std::move(text);
    buffer.clear();
    start = 0;
    return Status::Corrupt;
}

FrameReader::Status FrameReader::next(MessagePtr& message)
{
    if (!errorText.empty())
        return Status::Corrupt;
    if (buffered() < kFrameHeaderSize)
        return Status::NeedMore;
    const uint8_t* header = buffer.data() + start;
    const uint32_t compressedSize = getU32(header);
    const uint32_t uncompressedSize = getU32(header + 4);
    if (compressedSize > kMaxMessageSize || uncompressedSize > kMaxMessageSize)
        return fail(format("Data stream corruption, compressedSize=%lu, uncompressedSize=%lu", compressedSize,
                           uncompressedSize));
    if (uncompressedSize < kMessageHeaderSize)
        return fail(format("Frame too short for a message header, compressedSize=%lu, uncompressedSize=%lu",
                           compressedSize, uncompressedSize));
    const size_t bodySize = compressedSize != 0 ? compressedSize : uncompressedSize;
    if (buffered() < kFrameHeaderSize + bodySize)
        return Status::NeedMore;

    const uint8_t* body = header + kFrameHeaderSize;
    MessagePtr result(static_cast<uint8_t*>(std::malloc(uncompressedSize)));
    if (!result)
        return fail(format("Out of memory for a message of %lu bytes (%lu)", uncompressedSize, compressedSize));
    if (compressedSize != 0) {
        const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(body),
                                                reinterpret_cast<char*>(result.get()), static_cast<int>(compressedSize),
                                                static_cast<int>(uncompressedSize));
        if (decoded != static_cast<int>(uncompressedSize))
            return fail(format("Message decompression error (%lu:%lu:%ld)", uncompressedSize, compressedSize, decoded));
    } else {
        std::memcpy(result.get(), body, uncompressedSize);
    }
    if (msgSize(result.get()) != uncompressedSize)
        return fail(format("Frame size %lu does not match the message's payload length %lu", uncompressedSize,
                           msgLength(result.get())));
    start += kFrameHeaderSize + bodySize;
    message = std::move(result);
    return Status::Message;
}

} // namespace hubsim

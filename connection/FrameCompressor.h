#pragma once
// The sending side's decision whether a message goes out as an LZ4 block,
// and the compression itself. A block is kept only when it saves at least
// 1/16 of the message: below that both sides would pay for compressing and
// decompressing to save little. After a run of messages that did not
// compress (already compressed or random data), only every so many is tried
// again. One compression state is reused for every message instead of a new
// one zeroed per call. Send thread only; every block it makes is a whole,
// independent block that any reader decodes on its own.
#include <cstddef>
#include <cstdint>
#include <memory>

class FrameCompressor {
public:
    // Messages longer than limit bytes (compared as unsigned: a negative
    // limit compresses nothing) are offered to LZ4.
    explicit FrameCompressor(int32_t limit);
    ~FrameCompressor();
    FrameCompressor(const FrameCompressor&) = delete;
    FrameCompressor& operator=(const FrameCompressor&) = delete;

    // Compresses the size bytes of message into out, which has room for
    // blockRoom(size) bytes. The block's length, or 0: the message goes
    // plain.
    size_t compress(const uint8_t* message, uint32_t size, uint8_t* out);

    // The largest block that is kept for a message of size bytes.
    static uint32_t blockRoom(uint32_t size) { return size - size / 16; }

    // Messages in a row that did not compress before only every
    // kRetryInterval-th is tried.
    static constexpr unsigned kMissesBeforeBackOff = 4;
    static constexpr unsigned kRetryInterval = 16;

    // For tests: how many messages were offered to LZ4 so far.
    unsigned long attempts() const { return tried; }

private:
    struct State;
    const int32_t limit;
    std::unique_ptr<State> state; // made on the first attempt
    unsigned misses = 0;  // messages in a row whose block was not kept
    unsigned skipped = 0; // messages sent plain untried since the last try
    unsigned long tried = 0;
};

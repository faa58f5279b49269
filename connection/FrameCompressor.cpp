#include "connection/FrameCompressor.h"

#include <lz4.h>

struct FrameCompressor::State {
    LZ4_stream_t* stream = LZ4_createStream();
    ~State() { LZ4_freeStream(stream); }
};

FrameCompressor::FrameCompressor(int32_t limit) : limit(limit) {}

FrameCompressor::~FrameCompressor() = default;

size_t FrameCompressor::compress(const uint8_t* message, uint32_t size, uint8_t* out)
{
    if (size <= static_cast<uint32_t>(limit) || size > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE))
        return 0;
    if (misses >= kMissesBeforeBackOff && ++skipped < kRetryInterval)
        return 0;
    skipped = 0;
    if (!state)
        state = std::make_unique<State>();
    if (state->stream == nullptr)
        return 0; // no memory for the state: plain frames are always valid
    ++tried;
    // A fast reset drops the history: the block depends on no other.
    LZ4_resetStream_fast(state->stream);
    const int block = LZ4_compress_fast_continue(state->stream, reinterpret_cast<const char*>(message),
                                                 reinterpret_cast<char*>(out), static_cast<int>(size),
                                                 static_cast<int>(blockRoom(size)), 1);
    if (block <= 0) {
        ++misses; // it did not fit the room: not worth its cost
        return 0;
    }
    misses = 0;
    return static_cast<size_t>(block);
}

// Resource limits of one engine. Zero means no limit.
//
// The defaults are those of the administration dialog. The engine runs on
// the client's main thread, inside modal loops: a hub's script that does not
// return would stop the whole client, its hub connections' events included,
// so every entry ends within bounded time and memory. bench/script_bench
// prints the figures behind them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace script {

struct Limits {
    // Syntax nodes evaluated per entry from the host (one eval, one call of a
    // callable); loop iterations and calls included. A tight endless loop
    // ends in about ten seconds; the heaviest plausible administration
    // program (a 1 MiB file's hex text rewritten byte by byte) needs about a
    // fortieth of it.
    uint64_t steps = 700'000'000;
    // Nested script calls, eval()s and method calls. The stack headroom check
    // stops deeper C++ recursion first on small thread stacks.
    uint32_t callDepth = 1000;
    // Nested brackets, blocks, interpolations and prefix operators; real
    // scripts nest tens deep.
    uint32_t parseDepth = 256;
    // Bytes held by script strings, container slots, values and definitions,
    // and by the host for the script (texts read for it, requests queued).
    size_t memoryBytes = size_t(512) << 20;
    // Length of one script text.
    size_t sourceBytes = size_t(16) << 20;
    // Processor seconds per entry from the host: a backstop for steps that
    // each do much work, such as a search through a large text in a loop.
    // Time the thread waits (a message box a native shows) does not count.
    uint32_t cpuSeconds = 30;
};

} // namespace script

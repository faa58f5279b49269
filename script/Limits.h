// Resource limits of one engine. Zero means no limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace script {

struct Limits {
    // Syntax nodes evaluated per entry from the host (one eval, one call of a
    // callable); loop iterations and calls included.
    uint64_t steps = 200'000'000;
    // Nested script calls, eval()s and method calls.
    uint32_t callDepth = 1000;
    // Nested brackets, blocks, interpolations and prefix operators.
    uint32_t parseDepth = 256;
    // Bytes held by script strings, container slots, values and definitions.
    size_t memoryBytes = size_t(512) << 20;
    // Length of one script text.
    size_t sourceBytes = size_t(16) << 20;
};

} // namespace script

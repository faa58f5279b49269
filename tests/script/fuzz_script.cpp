// libFuzzer target: any text through the engine, with small limits. No input
// may crash, hang, over-read or leak; every failure is a script::Error.
#include "script/Engine.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    script::Limits limits;
    limits.steps = 20000;
    limits.callDepth = 64;
    limits.parseDepth = 64;
    limits.memoryBytes = size_t(16) << 20;
    limits.sourceBytes = size_t(64) << 10;
    std::ostringstream out;
    try {
        script::Engine engine(limits, out);
        engine.eval(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.chai");
    } catch (const script::Error&) {
    }
    return 0;
}

// libFuzzer target: any text through the engine, with small limits and output
// discarded (the engine has no file, module or thread functions, so running
// arbitrary scripts is safe). A script that defines answered(result, context)
// is also called back the way the administration dialog calls its callbacks.
// No input may crash, hang, over-read or leak; every failure is a
// script::Error.
#include "script/Engine.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    script::Limits limits;
    limits.steps = 5000;
    limits.callDepth = 64;
    limits.parseDepth = 64;
    limits.memoryBytes = size_t(16) << 20;
    limits.sourceBytes = size_t(64) << 10;
    limits.cpuSeconds = 5;
    std::ostringstream out;
    try {
        script::Engine engine(limits, out);
        engine.addFunction("GetFileData", [](const std::string& path) { return path + path; });
        engine.eval(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.chai");
        engine.evalFunction<void(const std::string&, const std::string&)>("answered", "__EVAL__")("result", "ctx");
    } catch (const script::Error&) {
    }
    return 0;
}

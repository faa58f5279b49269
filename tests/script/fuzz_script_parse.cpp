// libFuzzer target: any bytes through the parser alone. No input may crash,
// hang or over-read; every failure is a syntax error or a nesting limit, and
// every node's source span that is set lies inside the text (error reports
// quote it).
#include "script/Errors.h"
#include "script/Parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    script::Symbols symbols;
    try {
        auto prog = script::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.chai",
                                         symbols, 256);
        for (const script::Node& n : prog->nodes) {
            if (n.end > n.begin && n.end > prog->source.size())
                std::abort();
            (void)prog->snippet(&n);
        }
    } catch (const script::ParseError&) {
    } catch (const script::LimitError&) {
    }
    return 0;
}

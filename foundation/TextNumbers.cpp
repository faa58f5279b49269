/*
 * Reads decimal numbers from text without using the locale. The integer parsers share one scanner,
 * which stops at the first character that is no digit, and differ in how they treat overflow:
 * parseUnsignedLong gives 0, parseInt wraps and parseLong reports failure. readWholeNumber checks
 * every character before it calls parseLong.
 */
#include "foundation/TextNumbers.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

struct Leading {
    bool negative = false;
    bool digits = false;
    bool overflow = false;   // the magnitude does not fit in 64 bits
    uint64_t magnitude = 0;  // exact while !overflow
    uint64_t wrapped = 0;    // modulo 2^64
};

Leading readLeading(const char* text)
{
    Leading result;
    if (text == nullptr)
        return result;
    while (isSpace(*text))
        ++text;
    if (*text == '+' || *text == '-')
        result.negative = *text++ == '-';
    for (; isDigit(*text); ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        result.digits = true;
        result.wrapped = result.wrapped * 10 + digit;
        // Tested before multiplying, as the product itself could wrap. After 1844674407370955161 a
        // 5 still fits, giving 2^64 - 1, but a 6 overflows.
        if (result.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            result.overflow = true;
        else
            result.magnitude = result.magnitude * 10 + digit;
    }
    return result;
}

} // namespace

uint64_t parseUnsignedLong(const char* text)
{
    const Leading n = readLeading(text);
    if (!n.digits || n.overflow)
        return 0;
    // A minus negates modulo 2^64, so "-1" gives 18446744073709551615.
    return n.negative ? 0 - n.magnitude : n.magnitude;
}

int32_t parseInt(const char* text)
{
    const Leading n = readLeading(text);
    // Only the low 32 bits survive: "4294967297" gives 1.
    const uint64_t value = n.negative ? 0 - n.wrapped : n.wrapped;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int64_t parseLong(const char* text, bool& ok)
{
    const Leading n = readLeading(text);
    // The negative side reaches one further, to -2^63.
    const uint64_t limit = n.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    ok = n.digits && !n.overflow && n.magnitude <= limit;
    if (!ok)
        return 0;
    // Negated while unsigned, because 2^63 has no positive int64_t.
    return n.negative ? static_cast<int64_t>(0 - n.magnitude) : static_cast<int64_t>(n.magnitude);
}

double parseLeadingDouble(const char* text)
{
    if (text == nullptr)
        return 0;
    while (isSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // from_chars accepts a minus itself, so "--5" would otherwise give 5.
    if (*text == '+' || *text == '-')
        return 0; // only one sign
    double value = 0;
    const char* end = text + std::strlen(text);
    // Trailing text is ignored: "1.5ms" gives 1.5.
    auto result = std::from_chars(text, end, value, std::chars_format::general);
    if (result.ec != std::errc())
        return 0;
    return negative ? -value : value;
}

bool readWholeNumber(const std::string& text, int64_t& value)
{
    const size_t signs = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (text.size() == signs)
        return false;
    // This also refuses leading blanks, which parseLong would skip.
    for (size_t i = signs; i < text.size(); ++i) {
        if (!isDigit(text[i]))
            return false;
    }
    bool ok = false;
    const int64_t number = parseLong(text.c_str(), ok);
    // On overflow value keeps what the caller had in it.
    if (ok)
        value = number;
    return ok;
}

/*
 * Converts between texts and the byte records of requests, answers and passwords, and checks the
 * texts that go into or come out of them. Request and answer records share one layout: three
 * 32-bit lengths, then the three texts without terminators. The functions named for a problem
 * return its description, or an empty string when there is none; the two parsers return false with
 * a reason. Key material lives in AdminKey, which overwrites its bytes when destroyed.
 */
#include "serveradmin/AdminRecords.h"

#include <algorithm>
#include <cstring>
#include <string.h>

namespace serveradmin {

namespace {

constexpr size_t kHeadBytes = 12;

// Copied instead of read through a cast pointer, since the position need not be aligned for a
// uint32_t. The byte order is the machine's own, as in appendLength.
uint32_t readLength(const unsigned char* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void appendLength(Bytes& out, size_t length)
{
    const auto value = static_cast<uint32_t>(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void appendText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// The texts "ab", "" and "c" give the lengths 2, 0 and 1 followed by "abc", 15 bytes in all.
Bytes threeTextRecord(const std::string& first, const std::string& second, const std::string& third)
{
    Bytes record;
    record.reserve(kHeadBytes + first.size() + second.size() + third.size());
    appendLength(record, first.size());
    appendLength(record, second.size());
    appendLength(record, third.size());
    appendText(record, first);
    appendText(record, second);
    appendText(record, third);
    return record;
}

// at must not lie beyond the end of text, or compare throws. Near the end compare sees just what
// remains, so a longer prefix simply does not match.
bool startsWith(std::string_view text, size_t at, const char* prefix)
{
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// The value of a hex digit; -1 for anything else.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void wipe(void* data, size_t size)
{
    // Unlike memset, explicit_bzero is not optimised away when the memory is not read again.
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

void wipe(Bytes& bytes)
{
    wipe(bytes.data(), bytes.size());
}

void wipe(std::string& text)
{
    wipe(text.data(), text.size());
}

// The key's length is the number of characters, at least kMinKeyBytes, but its content is the
// UTF-8 bytes. With a minimum below 20, a password of 20 characters in 22 bytes gives a 20-byte
// key without the last two bytes. A password shorter than the key leaves zeros at the end.
AdminKey::AdminKey(const std::string& passwordUtf8)
    : bytes(std::max(kMinKeyBytes, countCharacters(passwordUtf8)), 0)
{
    std::memcpy(bytes.data(), passwordUtf8.data(), std::min(bytes.size(), passwordUtf8.size()));
}

AdminKey::AdminKey(std::string&& passwordUtf8) : AdminKey(static_cast<const std::string&>(passwordUtf8))
{
    // The key has its own copy by now, so the caller's string is overwritten.
    wipe(passwordUtf8);
}

AdminKey::~AdminKey()
{
    wipe(bytes);
}

size_t countCharacters(const std::string& utf8)
{
    // Counts the bytes that are not continuation bytes (binary 10xxxxxx): C3 A9 is one character.
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool isValidUtf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t extra;
        uint32_t value;
        if (c < 0x80) {
            ++i;
            // Lead bytes C0 and C1 are left out because they could only begin overlong forms of
            // ASCII. That is why two-byte sequences need no range check below.
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            value = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            value = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        // n - i still includes the lead byte, so a sequence with 2 extra bytes needs at least 3
        // left.
        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
            value = (value << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong three- and four-byte forms, the surrogates D800 to DFFF, and values
        // above 10FFFF.
        if ((extra == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (extra == 3 && (value < 0x10000 || value > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// A plausibility test, not a proof: it looks for lower-case "xml" before the first zero byte and
// ignores what follows that byte.
bool looksDeciphered(const unsigned char* data, size_t size)
{
    if (data == nullptr)
        return false;
    const auto* end = static_cast<const unsigned char*>(std::memchr(data, 0, size));
    const size_t length = end != nullptr ? static_cast<size_t>(end - data) : size;
    static const unsigned char xml[] = {'x', 'm', 'l'};
    return std::search(data, data + length, std::begin(xml), std::end(xml)) != data + length;
}

// The size buildRequestRecord would produce, found without building it; the 64-bit terms keep the
// sum from wrapping where size_t has 32 bits.
uint64_t requestRecordSize(const std::string& command, const std::string& callback, const std::string& context)
{
    return kHeadBytes + uint64_t(command.size()) + uint64_t(callback.size()) + uint64_t(context.size());
}

Bytes buildRequestRecord(const std::string& command, const std::string& callback, const std::string& context)
{
    return threeTextRecord(command, callback, context);
}

Bytes buildAnswerRecord(const std::string& result, const std::string& callback, const std::string& context)
{
    return threeTextRecord(result, callback, context);
}

// out is left untouched on failure. Bytes after the third text are accepted, so size may be larger
// than the head and the texts together.
bool parseAnswerRecord(const unsigned char* data, size_t size, AnswerRecord& out, std::string& reason)
{
    if (data == nullptr || size < kHeadBytes) {
        reason = "shorter than its 12-byte head";
        return false;
    }
    const uint64_t r = readLength(data);
    const uint64_t b = readLength(data + 4);
    const uint64_t x = readLength(data + 8);
    // In 64 bits no sum of three 32-bit lengths wraps.
    if (kHeadBytes + r + b + x > size) {
        reason = "its lengths (" + std::to_string(r) + ", " + std::to_string(b) + ", " + std::to_string(x) +
                 ") reach beyond its " + std::to_string(size) + " bytes";
        return false;
    }
    // The check above has shown that the three texts fit, so these offsets stay inside data.
    const auto* at = reinterpret_cast<const char*>(data) + kHeadBytes;
    out.result.assign(at, r);
    out.callback.assign(at + r, b);
    out.context.assign(at + r + b, x);
    return true;
}

// A zero byte is refused because buildPasswordRecord ends the password with one. UTF-8 is checked
// before the count, which means characters only in valid text. The message spells out 56 and has
// to change along with kMaxKeyBytes.
std::string newPasswordProblem(const std::string& password)
{
    if (password.find('\0') != std::string::npos)
        return "it holds a zero byte";
    if (!isValidUtf8(password))
        return "it is not UTF-8";
    if (countCharacters(password) > kMaxKeyBytes)
        return "it has more than 56 characters";
    return std::string();
}

Bytes buildPasswordRecord(const std::string& password)
{
    Bytes record(password.begin(), password.end());
    record.push_back(0);
    return record;
}

std::string escapedHex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // A byte becomes five characters, two backslashes, an x and two digits: 1F gives \\x1f.
    text.reserve(size * 5);
    for (size_t i = 0; i < size; ++i) {
        text += "\\\\x";
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// out is emptied at the start and receives the bytes only on success.
bool decodeHex(const std::string& hex, Bytes& out, std::string& reason)
{
    out.clear();
    const size_t pairs = hex.size() / 2;
    Bytes bytes;
    bytes.reserve(pairs);
    for (size_t k = 0; k < pairs; ++k) {
        const int high = hexValue(hex[2 * k]);
        const int low = hexValue(hex[2 * k + 1]);
        if (high < 0 || low < 0) {
            // Positions count from 1: in "4g" the low digit of pair 0 fails, which is character 2.
            reason = "character " + std::to_string(high < 0 ? 2 * k + 1 : 2 * k + 2) + " is not a hex digit";
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    out.swap(bytes);
    return true;
}

// A light scan, not a parser: it tracks element depth and refuses a document type. Comments, CDATA
// sections and processing instructions are jumped over whole, so a '<' inside them opens no
// element.
std::string descriptionProblem(std::string_view text)
{
    const size_t n = text.size();
    size_t depth = 0;
    size_t pos = 0;
    // Skips past the end marker of a construct; an unterminated one ends the
    // scan (the loader reports it).
    auto skipPast = [&](size_t from, const char* marker) {
        const size_t end = text.find(marker, from);
        pos = end == std::string::npos ? n : end + std::strlen(marker);
    };
    while (pos < n) {
        const size_t lt = text.find('<', pos);
        if (lt == std::string::npos)
            break;
        if (startsWith(text, lt, "<!--")) {
            skipPast(lt + 4, "-->");
        } else if (startsWith(text, lt, "<![CDATA[")) {
            skipPast(lt + 9, "]]>");
        } else if (startsWith(text, lt, "<?")) {
            skipPast(lt + 2, "?>");
        } else if (startsWith(text, lt, "<!DOCTYPE")) {
            return "it declares a document type";
        } else if (startsWith(text, lt, "</")) {
            // A stray end tag leaves the depth at 0; an unsigned count would otherwise wrap to a
            // huge value.
            if (depth > 0)
                --depth;
            skipPast(lt + 2, ">");
        } else {
            // A start tag: up to its '>', which may stand inside a quoted value.
            size_t i = lt + 1;
            // Holds the quote character that opened the current value, or 0 outside one. In <a
            // t="x>y"> the first '>' is skipped, and an apostrophe between double quotes does not
            // end the value.
            char quote = 0;
            for (; i < n; ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // A self-closing tag leaves the depth alone, as the test for '/' stops before the
            // increment: <a><b/><c> counts 1, 1, 2. A tag cut off by the end of the text is not
            // counted either.
            if (i < n && text[i - 1] != '/' && ++depth > kMaxDescriptionDepth)
                return "its elements are nested more than " + std::to_string(kMaxDescriptionDepth) + " deep";
            // For a tag that is cut off this is n + 1, which ends the loop just as n would.
            pos = i + 1;
        }
    }
    return std::string();
}

} // namespace serveradmin

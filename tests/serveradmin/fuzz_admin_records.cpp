// libFuzzer target over what a hub's administration exchange hands the
// client's parsers: deciphered answer records, deciphered descriptions, and
// the script's texts for hex decoding and new passwords. Nothing may be read
// beyond the input, and what reads must agree with what is built.
#include "serveradmin/AdminRecords.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace serveradmin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AnswerRecord record;
    std::string reason;
    if (parseAnswerRecord(data, size, record, reason)) {
        const Bytes again = buildAnswerRecord(record.result, record.callback, record.context);
        if (again.size() > size || !std::equal(again.begin(), again.end(), data))
            std::abort();
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)looksDeciphered(data, size);
    (void)descriptionProblem(text);
    (void)newPasswordProblem(text);
    const AdminKey key(text);
    if (key.size() < static_cast<int>(kMinKeyBytes))
        std::abort();

    Bytes bytes;
    if (decodeHex(text, bytes, reason)) {
        if (bytes.size() != size / 2)
            std::abort();
        if (escapedHex(bytes.data(), bytes.size()).size() != bytes.size() * 5)
            std::abort();
    }
    return 0;
}

#pragma once
// The byte-level side of a hub's administration dialog: the administrator
// key, the records that travel to the hub and back, the hex texts in which
// the dialog's script reads and writes files, and a first look at the
// deciphered description. Pure functions of bytes (no windows, no cipher,
// no wx), so that tables and a fuzzer can drive them; the controller
// enciphers and deciphers with the results.
//
// Record lengths are unsigned 32-bit values in the host's byte order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serveradmin {

using Bytes = std::vector<unsigned char>;

// Blowfish takes keys of 4 to 56 bytes; the administrator key is at least 8.
constexpr size_t kMinKeyBytes = 8;
constexpr size_t kMaxKeyBytes = 56;

// The key of an administrator password (its UTF-8 bytes): L = max(8, N)
// bytes for a password of N characters, zero bytes into which the UTF-8
// encoding is copied from the start and cut at L bytes. A password of more
// than 56 characters gives a key Blowfish refuses (usable() is false). The
// bytes are wiped when the key goes.
class AdminKey {
public:
    explicit AdminKey(const std::string& passwordUtf8);
    // The same, and wipes the password's bytes it was given.
    explicit AdminKey(std::string&& passwordUtf8);
    ~AdminKey();
    AdminKey(const AdminKey&) = delete;
    AdminKey& operator=(const AdminKey&) = delete;

    const unsigned char* data() const { return bytes.data(); }
    int size() const { return static_cast<int>(bytes.size()); }
    bool usable() const { return bytes.size() >= 4 && bytes.size() <= kMaxKeyBytes; }

private:
    Bytes bytes;
};

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe(void* data, size_t size);
void wipe(Bytes& bytes);
void wipe(std::string& text);

// The number of characters of a UTF-8 text (bytes that do not continue a
// sequence).
size_t countCharacters(const std::string& utf8);
// Well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(const std::string& text);

// The deciphered description counts as deciphered with the right password
// when its text up to the first zero byte (or its end) holds "xml".
bool looksDeciphered(const unsigned char* data, size_t size);

// Request record: C, B, X, then the command, callback and context bytes.
// Its size, computed without overflow.
uint64_t requestRecordSize(const std::string& command, const std::string& callback, const std::string& context);
// The record; the caller checks requestRecordSize first (every length must
// fit 32 bits).
Bytes buildRequestRecord(const std::string& command, const std::string& callback, const std::string& context);

// Answer record: R, B, X, then the result, callback and context bytes.
struct AnswerRecord {
    std::string result;
    std::string callback;
    std::string context;
};
// False with reason when the record is shorter than its 12-byte head or
// its lengths reach beyond its end; nothing beyond size is read.
bool parseAnswerRecord(const unsigned char* data, size_t size, AnswerRecord& out, std::string& reason);
// The record for those texts (what a hub sends; for tests and the fuzzer).
Bytes buildAnswerRecord(const std::string& result, const std::string& callback, const std::string& context);

// Why a new administrator password (its bytes as the script gave them)
// would leave every later exchange unreadable; empty when it is usable: a
// zero byte inside it (the hub's copy would end there), bytes that are not
// UTF-8 (the client's copy would be empty) or more than 56 characters (no
// key).
std::string newPasswordProblem(const std::string& password);
// The password's bytes and one zero byte.
Bytes buildPasswordRecord(const std::string& password);

// Each byte as "\\x" and two lower-case hex digits: five characters a byte.
std::string escapedHex(const unsigned char* data, size_t size);
// Two hex digits a byte, high half first; a last unpaired character is
// ignored. Upper-case letters count as lower-case; any other character
// (before that last one) makes the whole text invalid: false, out empty,
// reason set.
bool decodeHex(const std::string& hex, Bytes& out, std::string& reason);

// Element nesting a description may have: far beyond any dialog, well
// within what the toolkit's loader walks recursively.
constexpr size_t kMaxDescriptionDepth = 512;
// Why a deciphered description must not reach the XML loader; empty when
// it may: a document type declaration (entities could expand it without
// bound, and a dialog needs none) or elements nested deeper than
// kMaxDescriptionDepth.
std::string descriptionProblem(std::string_view text);

} // namespace serveradmin

/*
 * Checks small text and account helpers, mostly with tables whose rows go through one function
 * each. Several readers of "host:port" differ in strictness: one accepts any text, one reads
 * stored list entries, one reads what a user typed, and one always finds something to remove.
 * Outputs are often preset to "unset" and -99, so a row also shows whether a refused text leaves
 * them alone. The last tests cover the description of the current user, which depends on the
 * environment and the account database, and Blowfish encryption in CFB mode.
 */
#include "foundation/Helpers.h"
#include "foundation/ManualHubList.h"
#include "foundation/TextNumbers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(Helpers, ParseHostPort)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // The lenient reader: it refuses nothing. No port gives the default 17602, an unreadable or
    // too large one gives 0, and text after the digits is dropped, so "80abc" is 80. An address
    // with several colons and no brackets is all host.
    const Case cases[] = {
        {"hub1", "hub1", 17602},
        {"  hub1:7575 \t\n", "hub1", 7575},
        {"[fe80::1]:7575", "[fe80::1]", 7575},
        {"[fe80::1]", "[fe80::1]", 17602},
        {"[::1]:17602", "[::1]", 17602},
        {"fe80::1", "fe80::1", 17602},
        {"hub1:", "hub1", 0},
        {"hub1:http", "hub1", 0},
        {":80", "", 80},
        {"hub1:80abc", "hub1", 80},
        {"hub1: 81", "hub1", 81},
        {"hub1:-5", "hub1", -5},
        {"hub1:99999999999999999999", "hub1", 0},
        {"hub1:4294967296", "hub1", 0},
        {"", "", 17602},
        {"[fe80::1]x:9", "[fe80::1]x", 9},
    };
    for (const Case& c : cases) {
        // No row expects these values, so they would show up if an output were not written.
        wxString host = "unset";
        int port = -99;
        parseHostPort(c.text, host, port, 17602);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(Helpers, UsableHosts)
{
    struct Case {
        const char* name;
        wxString host;
        bool usable;
    };
    // A label may have 63 characters and the whole name 255 bytes: four labels of 63 and three
    // points make 4 * 63 + 3 = 255. Names made only of numbers and points must be a full IPv4
    // address, so "10.0.0" is refused although its labels are well formed. Brackets are accepted
    // only around IPv6.
    const Case cases[] = {
        {"host name", "hub", true},
        {"host name with points, digits, '-' and '_'", "hub-2.lab_1.example", true},
        {"IPv4", "10.0.0.255", true},
        {"IPv6", "fe80::1", true},
        {"IPv6 in brackets", "[::1]", true},
        {"label of 63", wxString('a', 63) + ".example", true},
        {"255 bytes", wxString('a', 63) + "." + wxString('b', 63) + "." + wxString('c', 63) + "." + wxString('d', 63),
         true},
        {"empty", "", false},
        {"256 bytes", wxString('a', 63) + "." + wxString('b', 63) + "." + wxString('c', 63) + "." + wxString('d', 64),
         false},
        {"label of 64", wxString('a', 64), false},
        {"65,000 characters", wxString('a', 65000), false},
        {"comma", "host,with", false},
        {"blank", "my hub", false},
        {"line feed", "a\nb", false},
        {"bytes that were not UTF-8", wxString(wxUniChar(0xff)) + wxUniChar(0xfe), false},
        {"not ASCII", wxString::FromUTF8("caf\xc3\xa9"), false},
        {"IPv4 out of range", "999.999.999.999", false},
        {"IPv4 too short", "10.0.0", false},
        {"not IPv6", "fe80::1::2", false},
        {"brackets around no IPv6", "[hub]", false},
        {"bracket open", "[::1", false},
        {"empty label", "hub..example", false},
        {"point at the end", "hub.", false},
        {"point at the start", ".hub", false},
        {"shell", "$(reboot)", false},
        {"slash", "hub/x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUsableHost(c.host), c.usable) << c.name;
}

TEST(Helpers, UsableHostPorts)
{
    struct Case {
        wxString host;
        int64_t port;
        bool usable;
    };
    // The port is passed in 64 bits and must be checked before it is narrowed: 4294967297 is 2^32
    // + 1 and would become the valid port 1 in 32 bits.
    const Case cases[] = {
        {"hub", 1, true},           {"hub", 65535, true},       {"[::1]", 7000, true},
        {"hub", 0, false},          {"hub", 65536, false},      {"hub", -1, false},
        {"hub", 4294967297, false}, {"bad host!", 17602, false}, {"", 17602, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUsableHostPort(c.host, c.port), c.usable) << c.host << ":" << c.port;
}

// Entries as lists hold them, also ones that no connection could reach:
// a removal must still be able to name them.
TEST(Helpers, ListedHostPort)
{
    struct Case {
        wxString text;
        bool read;
        const char* host;
        int64_t port;
    };
    // The text is split at its last colon, so "fe80::1:17602" gives host "fe80::1". The port must
    // be there and be a whole number, but a sign, leading zeros and values outside the port range
    // are read as they stand. Blanks are not trimmed.
    const Case cases[] = {
        {"hub:17602", true, "hub", 17602},
        {"[fe80::1]:7000", true, "[fe80::1]", 7000},
        {"fe80::1:17602", true, "fe80::1", 17602}, // stored as added: the port always follows
        {"bad host:0", true, "bad host", 0},
        {wxString('h', 300) + ":17600", true, nullptr, 17600},
        {"127.0.0.1:017603", true, "127.0.0.1", 17603},
        {"h:+5", true, "h", 5},
        {"h:-5", true, "h", -5},
        {":5", true, "", 5},
        {"hub", false, nullptr, 0},
        {"hub:", false, nullptr, 0},
        {"hub:abc", false, nullptr, 0},
        {"hub:12abc", false, nullptr, 0},
        {"hub: 5", false, nullptr, 0},
        {"hub:5 ", false, nullptr, 0},
        {"hub:99999999999999999999", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        wxString host = "unset";
        int64_t port = -99;
        EXPECT_EQ(readListedHostPort(c.text, host, port), c.read) << c.text;
        // A refused entry must leave the host as it was, and its row has no expected host, so the
        // remaining checks are skipped.
        if (!c.read) {
            EXPECT_EQ(host, "unset") << c.text;
            continue;
        }
        // Rows with a host built at run time hold nullptr there; the expected host is then
        // whatever stands before the last colon.
        EXPECT_EQ(host, c.host != nullptr ? wxString(c.host) : c.text.BeforeLast(':')) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Hubs and clients as users type them: the port, when given, whole.
TEST(Helpers, TypedHostPort)
{
    struct Case {
        wxString text;
        bool read;
        const char* host;
        int port;
    };
    // Stricter about the port than the list reader: digits only, no sign, at most 65535, though
    // leading zeros are fine. Blanks around the whole text are trimmed. The host is not judged
    // here, so "bad host!" is read and left to isUsableHostPort.
    const Case cases[] = {
        {"hub", true, "hub", 17602},
        {"  hub:7575 \t\n", true, "hub", 7575},
        {"hub:0", true, "hub", 0}, // read; no connection reaches it (isUsableHostPort)
        {"hub:65535", true, "hub", 65535},
        {"hub:017603", true, "hub", 17603},
        {"[fe80::1]:7575", true, "[fe80::1]", 7575},
        {"[fe80::1]", true, "[fe80::1]", 17602},
        {"fe80::1", true, "fe80::1", 17602},
        {"fe80::1:80abc", true, "fe80::1:80abc", 17602}, // a bare IPv6 address has no port
        {":80", true, "", 80},
        {"", true, "", 17602},
        {"bad host!", true, "bad host!", 17602},
        {"hub:12abc", false, nullptr, 0},
        {"hub:abc", false, nullptr, 0},
        {"hub:", false, nullptr, 0},
        {"hub:+80", false, nullptr, 0},
        {"hub:-5", false, nullptr, 0},
        {"hub: 80", false, nullptr, 0},
        {"hub:8 0", false, nullptr, 0},
        {"hub:65536", false, nullptr, 0},
        {"hub:99999999999999999999", false, nullptr, 0},
        {"[fe80::1]:x", false, nullptr, 0},
        {wxString::FromUTF8("hub:\xd9\xa3"), false, nullptr, 0}, // a digit of another script
    };
    for (const Case& c : cases) {
        wxString host = "unset";
        int port = -99;
        EXPECT_EQ(readTypedHostPort(c.text, host, port, 17602), c.read) << c.text;
        EXPECT_EQ(host, c.read ? wxString(c.host) : wxString("unset")) << c.text;
        // Both outputs are compared in refused rows too, so a reader that stored the host before
        // finding the port bad would fail.
        EXPECT_EQ(port, c.read ? c.port : -99) << c.text;
    }
}

// What a removal of a reverse client sends: never a port beyond 0-65535.
TEST(Helpers, ReverseClientToRemove)
{
    struct Case {
        wxString text;
        const char* host;
        int port;
    };
    // There is no refusal here: a text without a port gets the default 17600, and a port that is
    // no number or out of range becomes 0 with the host still set. 4294967291 is 2^32 - 5 and
    // would turn into -5 if it were cut to 32 bits first. "h:+5" gives 5, although
    // readTypedHostPort refuses a sign.
    const Case cases[] = {
        {"h:5", "h", 5},
        {"bad host:0", "bad host", 0},                 // as a hub lists it
        {wxString('h', 300) + ":17600", nullptr, 17600}, // also beyond a host name's length
        {"fe80::1:17600", "fe80::1", 17600},
        {"h:065535", "h", 65535},
        {"h", "h", 17600}, // as typed
        {" h ", "h", 17600},
        {"[fe80::1]", "[fe80::1]", 17600},
        {"h:x", "h", 0}, // a port that is no port number
        {"h:12abc", "h", 0},
        {"h:-5", "h", 0},
        {"h:+5", "h", 5}, // a whole number, as lists are read
        {"h:65536", "h", 0},
        {"h:4294967291", "h", 0},
        {"h:99999999999999999999", "h", 0},
        {"[::1]:x", "[::1]", 0},
    };
    for (const Case& c : cases) {
        wxString host;
        int port = -99;
        readReverseClientToRemove(c.text, host, port, 17600);
        EXPECT_EQ(host, c.host != nullptr ? wxString(c.host) : c.text.BeforeLast(':')) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(ManualHubList, SplitsAtEveryCommaAndKeepsEachEntryAsItIs)
{
    struct Case {
        const char* list;
        std::vector<wxString> entries;
    };
    // A list with n commas has n + 1 entries, so even the empty list yields one empty entry.
    // Blanks and letter case are kept, and callers see entries exactly as stored.
    const Case cases[] = {
        {"", {""}},
        {"a:1", {"a:1"}},
        {"a:1,,B:2", {"a:1", "", "B:2"}},
        {" a:1 ,b", {" a:1 ", "b"}},
        {",", {"", ""}},
        {"a:1,", {"a:1", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitManualHubList(c.list), c.entries) << c.list;
}

TEST(TextNumbers, ReadWholeNumber)
{
    struct Case {
        std::string text;
        bool read;
        int64_t value;
    };
    // One optional sign, then digits up to the very end, within the range of int64_t. The two
    // limits are read and one more than the maximum is refused, not clamped. In the row with a
    // zero byte the literal is split, because "\02" would be a single octal escape, and the length
    // 3 keeps the text from ending at that byte.
    const Case cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"+7", true, 7},
        {"0017602", true, 17602},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"++1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"80abc", false, 0},
        {"0x10", false, 0},
        {"1.0", false, 0},
        {std::string("1\0" "2", 3), false, 0},
        {"\xd9\xa3", false, 0}, // a digit of another script
    };
    for (const Case& c : cases) {
        int64_t value = -99;
        EXPECT_EQ(readWholeNumber(c.text, value), c.read) << c.text;
        EXPECT_EQ(value, c.read ? c.value : -99) << c.text;
    }
}

TEST(Helpers, VersionLess)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // Parts are compared as numbers, so 3.9.7 is less than 3.10.1 although the text sorts the
    // other way. If the shared parts are equal, the shorter version ranks later: 7.0.0 is less
    // than 7, but 7 is not less than 7.0.0. Letters after a number are ignored, so "3beta" counts
    // as 3.
    const Case cases[] = {
        {"3.9.7", "3.10.1", true},  {"3.10.1", "3.9.7", false}, {"4.1.9", "4.1.9", false},
        {"3.9", "3.9.7", false},    {"3.9.7", "3.9", true},     {"", "1.0.0", true},
        {"2.4.2", "2.4.3", true},   {"2.4.3", "2.4.3", false},  {"2.5.0", "2.4.3", false},
        {"10.0.0", "9.9.9", false}, {"1.2.3beta", "1.2.4", true}, {"-1.0.0", "0.0.0", true},
        {"7", "7.0.0", false},      {"7.0.0", "7", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Helpers, IsFindwellAddress)
{
    struct Case {
        std::string text;
        bool findwell;
    };
    // Lengths from 21 to 29 pass. Apart from the two rows just outside that range, the refused
    // texts are 21 or 22 characters long, so they fail for their content: a colon, a point, two
    // hyphens in a row or no hyphen at all.
    const Case cases[] = {
        {std::string(10, 'a') + "-" + std::string(9, 'b'), false},   // 20
        {std::string(10, 'a') + "-" + std::string(10, 'b'), true},   // 21
        {std::string(14, 'a') + "-" + std::string(14, 'b'), true},   // 29
        {std::string(15, 'a') + "-" + std::string(14, 'b'), false},  // 30
        {std::string(10, 'a') + "-" + std::string(9, 'b') + ":", false},
        {std::string(10, 'a') + "-" + std::string(9, 'b') + ".", false},
        {std::string(10, 'a') + "--" + std::string(9, 'b'), false},
        {std::string(22, 'a'), false},
        {"hub.example.com:17602", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isFindwellAddress(c.text), c.findwell) << c.text;
}

TEST(Helpers, ClientUserDescription)
{
    const char* saved = std::getenv("SUDO_USER");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string savedValue = saved != nullptr ? saved : "";

    setenv("SUDO_USER", "alice", 1);
    EXPECT_EQ(clientUserDescription(), "alice (alice)");

    // An empty SUDO_USER must count as not set, so the description now comes from the account of
    // the running user.
    setenv("SUDO_USER", "", 1);
    struct passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    std::string name = entry->pw_gecos != nullptr ? entry->pw_gecos : "";
    // The account's comment field may hold several items separated by commas, of which the first
    // is the full name. Without a comma, find() returns npos and the whole text stays.
    name = name.substr(0, name.find(','));
    EXPECT_EQ(clientUserDescription(), wxString::FromUTF8(name + " (" + entry->pw_name + ")"));

    // Unset and empty are different states for the environment, so a variable that was missing is
    // removed again and not set to "".
    if (saved != nullptr)
        setenv("SUDO_USER", savedValue.c_str(), 1);
    else
        unsetenv("SUDO_USER");
}

// Works out the expected text separately with plain getpwuid. For an id without an account the
// name part is empty and the number stands in for the login: 12 gives " (12)", with the leading
// blank.
std::string expectedDescription(uid_t uid)
{
    struct passwd* entry = getpwuid(uid);
    if (entry == nullptr)
        return " (" + std::to_string(uid) + ")";
    std::string name = entry->pw_gecos != nullptr ? entry->pw_gecos : "";
    return name.substr(0, name.find(',')) + " (" + entry->pw_name + ")";
}

// Buffers too small for the entry make the lookup fail with ERANGE; the
// description must come out the same as with a roomy one.
TEST(Helpers, ClientUserDescriptionGrowsASmallLookupBuffer)
{
    // Starts from a very high id and moves up until one has no account, so the test does not
    // depend on the accounts of the machine.
    uid_t missing = 4000000000u;
    while (getpwuid(missing) != nullptr)
        ++missing;
    struct Case {
        uid_t uid;
        size_t firstBufferSize;
    };
    // Sizes 0, 1 and 7 force the buffer to grow, 16384 is the roomy one. The missing id is tried
    // with both kinds, because "buffer too small" and "no such account" are different answers and
    // only the first calls for another try.
    const Case cases[] = {
        {getuid(), 0}, {getuid(), 1}, {getuid(), 7}, {getuid(), 16384},
        {0, 1}, {missing, 1}, {missing, 16384},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helpers_detail::accountDescription(c.uid, c.firstBufferSize),
                  wxString::FromUTF8(expectedDescription(c.uid)))
            << "uid " << c.uid << ", buffer " << c.firstBufferSize;
    }
}

const unsigned char kKey[] = "admin-passw0rd!!"; // 16 bytes used
const char kPlain[] = "The quick brown fox jumps over the lazy dog.";

// Reads two digits per byte, "e6" giving 230. The text needs an even number of digits, since the
// loop looks for the end only at every second character.
std::vector<unsigned char> fromHex(const char* hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; hex[i] != '\0'; i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

TEST(Helpers, BlowfishMatchesAKnownVectorAndRoundTrips)
{
    // Made with: openssl enc -bf-cfb -K <key in hex> -iv 5158434c2d495631
    const std::vector<unsigned char> expected = fromHex(
        "e6a5b165e6fda756d504deb9814501bfd831cd9014ff4dcbef3af3020efc4366b4e061ada9181d636b19f814");
    const int length = static_cast<int>(std::strlen(kPlain));
    // CFB adds no padding, so the 44 bytes of text give 44 bytes of cipher although the Blowfish
    // block has 8 bytes.
    ASSERT_EQ(expected.size(), static_cast<size_t>(length));

    std::vector<unsigned char> cipher(length);
    ASSERT_TRUE(blowfishCfbEncrypt(kKey, 16, reinterpret_cast<const unsigned char*>(kPlain), cipher.data(), length));
    EXPECT_EQ(cipher, expected);

    // Encrypting again must give the same bytes; a call that carried on from the state of the one
    // before would differ.
    std::vector<unsigned char> again(length);
    ASSERT_TRUE(blowfishCfbEncrypt(kKey, 16, reinterpret_cast<const unsigned char*>(kPlain), again.data(), length));
    EXPECT_EQ(again, cipher) << "every call starts from the same vector";

    std::vector<unsigned char> plain(length);
    ASSERT_TRUE(blowfishCfbDecrypt(kKey, 16, cipher.data(), plain.data(), length));
    // The decrypted bytes have no terminator, so the string is built from the range.
    EXPECT_EQ(std::string(plain.begin(), plain.end()), kPlain);
}

TEST(Helpers, BlowfishRefusesKeysItCannotUse)
{
    // The array is longer than the largest length tried, so even a call with 57 names only bytes
    // that exist.
    const unsigned char key[60] = {1, 2, 3};
    const unsigned char input[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    struct Case {
        int keyLength;
        bool accepted;
    };
    // Blowfish keys have 4 to 56 bytes. Both ends of the range are tried together with their
    // neighbours outside it.
    const Case cases[] = {{0, false}, {3, false}, {4, true}, {56, true}, {57, false}, {-1, false}};
    for (const Case& c : cases) {
        unsigned char output[8] = {};
        EXPECT_EQ(blowfishCfbEncrypt(key, c.keyLength, input, output, 8), c.accepted) << c.keyLength;
        EXPECT_EQ(blowfishCfbDecrypt(key, c.keyLength, input, output, 8), c.accepted) << c.keyLength;
        // A refused key must be noticed before anything is written, so the output still holds its
        // zeros.
        if (!c.accepted) {
            const unsigned char untouched[8] = {};
            EXPECT_EQ(std::memcmp(output, untouched, 8), 0) << c.keyLength;
        }
    }

    // Filled with 7 so that any write shows. Length 0 is a success with nothing to do, while a
    // negative length or a missing input is refused.
    unsigned char output[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_TRUE(blowfishCfbEncrypt(key, 8, input, output, 0));
    EXPECT_EQ(output[0], 7) << "length 0 leaves the output untouched";
    EXPECT_FALSE(blowfishCfbEncrypt(key, 8, input, output, -4));
    EXPECT_FALSE(blowfishCfbEncrypt(key, 8, nullptr, output, 8));
}

} // namespace

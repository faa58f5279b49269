// The administrator key, the records exchanged with the hub, the hex texts
// and the first look at a description: tables over bytes.
#include "foundation/Helpers.h"
#include "serveradmin/AdminRecords.h"
#include "tests/hubsim/HubAdministration.h"

#include <gtest/gtest.h>

#include <mbedtls/blowfish.h>

#include <cstring>

using namespace serveradmin;

namespace {

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes keyBytes(const AdminKey& key)
{
    return Bytes(key.data(), key.data() + key.size());
}

std::string repeat(const std::string& unit, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// The lengths of a record as the host stores them.
Bytes head(uint32_t a, uint32_t b, uint32_t c)
{
    Bytes out(12);
    std::memcpy(out.data(), &a, 4);
    std::memcpy(out.data() + 4, &b, 4);
    std::memcpy(out.data() + 8, &c, 4);
    return out;
}

Bytes concat(Bytes a, const std::string& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(AdminKey, LengthIsTheCharactersButAtLeastEightAndHoldsTheUtf8Bytes)
{
    const std::string e = "\xc3\xa9"; // é: one character, two bytes
    struct Case {
        const char* name;
        std::string password;
        Bytes key;
        bool usable;
    };
    const Case cases[] = {
        {"empty: eight zero bytes", "", Bytes(8, 0), true},
        {"short ASCII: its bytes, then zeros to 8", "abc", {'a', 'b', 'c', 0, 0, 0, 0, 0}, true},
        {"twelve ASCII characters: exactly their bytes", "abcdefghijkl", bytesOf("abcdefghijkl"), true},
        {"non-ASCII, short: UTF-8 bytes then zeros to 8", "a" + e + "b", {'a', 0xc3, 0xa9, 'b', 0, 0, 0, 0}, true},
        // Ten characters, twenty bytes: the key is the first ten bytes.
        {"non-ASCII, long: the first L bytes of the UTF-8", repeat(e, 10), bytesOf(repeat(e, 5)), true},
        {"56 characters: the longest key", std::string(56, 'k'), Bytes(56, 'k'), true},
        {"57 characters: no key Blowfish takes", std::string(57, 'k'), Bytes(57, 'k'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AdminKey key(c.password);
        EXPECT_EQ(keyBytes(key), c.key);
        EXPECT_EQ(key.usable(), c.usable);
        // The hub derives its key by its own code from the same rule.
        EXPECT_EQ(hubsim::HubAdministration::keyOf(c.password), c.key);
    }
}

TEST(AdminKey, KnownAnswerAgainstTheCipherItself)
{
    // Computed here with Mbed TLS from the rule: key "secret" padded to 8
    // bytes, CFB64 from the initialisation vector "QXCL-IV1", offset 0.
    const std::string text = "<?xml version=\"1.0\"?><resource/>";
    const unsigned char rawKey[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
    unsigned char iv[8] = {'Q', 'X', 'C', 'L', '-', 'I', 'V', '1'};
    Bytes expected(text.size());
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    ASSERT_EQ(mbedtls_blowfish_setkey(&context, rawKey, 64), 0);
    size_t offset = 0;
    ASSERT_EQ(mbedtls_blowfish_crypt_cfb64(&context, MBEDTLS_BLOWFISH_ENCRYPT, text.size(), &offset, iv,
                                           reinterpret_cast<const unsigned char*>(text.data()), expected.data()),
              0);
    mbedtls_blowfish_free(&context);

    const AdminKey key("secret");
    Bytes enciphered(text.size());
    ASSERT_TRUE(blowfishCfbEncrypt(key.data(), key.size(), reinterpret_cast<const unsigned char*>(text.data()),
                                   enciphered.data(), static_cast<int>(text.size())));
    EXPECT_EQ(enciphered, expected);
    EXPECT_EQ(hubsim::HubAdministration::encipher("secret", bytesOf(text)), expected);
    Bytes back(text.size());
    ASSERT_TRUE(blowfishCfbDecrypt(key.data(), key.size(), expected.data(), back.data(), static_cast<int>(back.size())));
    EXPECT_EQ(back, bytesOf(text));
}

TEST(AdminRecords, DecipheredMeansXmlBeforeTheFirstZeroByte)
{
    struct Case {
        const char* name;
        std::string data;
        bool accepted;
    };
    const Case cases[] = {
        {"declaration", "<?xml version=\"1.0\"?>", true},
        {"anywhere in the text", "garbage xml garbage", true},
        {"case matters", "<?XML?>", false},
        {"a zero byte before xml", std::string("ab\0<?xml", 8), false},
        {"xml before a zero byte", std::string("<?xml\0zz", 8), true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looksDeciphered(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()), c.accepted);
    }
    EXPECT_FALSE(looksDeciphered(nullptr, 0));
}

TEST(AdminRecords, RequestRecordLayout)
{
    EXPECT_EQ(buildRequestRecord("", "", ""), Bytes(12, 0)) << "three empty texts: twelve bytes of zero lengths";
    const Bytes record = buildRequestRecord("cmd", "cb", std::string("x\0y", 3));
    EXPECT_EQ(record, concat(head(3, 2, 3), std::string("cmdcbx\0y", 8)));
    EXPECT_EQ(record[0], 3) << "little-endian lengths";
    EXPECT_EQ(requestRecordSize("cmd", "cb", "xyz"), 20u);
    // The sum is computed in 64 bits: nothing wraps for huge texts.
    EXPECT_EQ(requestRecordSize(std::string(3, 'a'), "", ""), 15u);
}

TEST(AdminRecords, AnswerRecordsAreReadOnlyWithinTheirBytes)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool read;
        AnswerRecord record;
    };
    const Case cases[] = {
        {"exact", concat(head(2, 3, 1), "okcbkx"), true, {"ok", "cbk", "x"}},
        {"trailing bytes are left alone", concat(head(2, 3, 0), "okcbkTRAIL"), true, {"ok", "cbk", ""}},
        {"empty texts", head(0, 0, 0), true, {"", "", ""}},
        {"shorter than the head", Bytes(11, 0), false, {}},
        {"empty", Bytes(), false, {}},
        {"lengths one beyond the end", concat(head(2, 3, 2), "okcbkx"), false, {}},
        // In 32 bits 12 + R + B + X would wrap to 12 and pass.
        {"lengths that wrap 32 bits", concat(head(0xFFFFFFFFu, 1, 0), ""), false, {}},
        {"all lengths at the maximum", head(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerRecord out;
        std::string reason;
        ASSERT_EQ(parseAnswerRecord(c.bytes.data(), c.bytes.size(), out, reason), c.read) << reason;
        if (c.read) {
            EXPECT_EQ(out.result, c.record.result);
            EXPECT_EQ(out.callback, c.record.callback);
            EXPECT_EQ(out.context, c.record.context);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
    // What a hub builds reads back.
    AnswerRecord out;
    std::string reason;
    const Bytes built = buildAnswerRecord("result", "callback", "context");
    ASSERT_TRUE(parseAnswerRecord(built.data(), built.size(), out, reason));
    EXPECT_EQ(out.callback, "callback");
    EXPECT_EQ(built, hubsim::HubAdministration::record("result", "callback", "context"));
}

TEST(AdminRecords, PasswordRecordsAndPasswordsThatCannotWork)
{
    EXPECT_EQ(buildPasswordRecord(""), Bytes{0}) << "an empty password is one zero byte";
    EXPECT_EQ(buildPasswordRecord("new"), (Bytes{'n', 'e', 'w', 0}));

    struct Case {
        const char* name;
        std::string password;
        bool usable;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "s3cret!", true},
        {"UTF-8", "p\xc3\xa4sswort", true},
        {"56 characters", std::string(56, 'a'), true},
        {"56 characters of two bytes each", repeat("\xc3\xa4", 56), true},
        {"a zero byte inside", std::string("ab\0cd", 5), false},
        {"not UTF-8", "ab\xff", false},
        {"a cut sequence", "ab\xc3", false},
        {"an overlong form", "\xc0\xaf", false},
        {"a surrogate", "\xed\xa0\x80", false},
        {"57 characters", std::string(57, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newPasswordProblem(c.password).empty(), c.usable) << newPasswordProblem(c.password);
    }
}

TEST(AdminRecords, EscapedHexIsFiveCharactersAByte)
{
    EXPECT_EQ(escapedHex(nullptr, 0), "");
    const unsigned char bytes[] = {0x00, 0xff};
    const std::string text = escapedHex(bytes, 2);
    EXPECT_EQ(text, "\\\\x00\\\\xff");
    EXPECT_EQ(text.size(), 10u);
    const unsigned char mixed[] = {0x0a, 0xA0, 0x5c};
    EXPECT_EQ(escapedHex(mixed, 3), "\\\\x0a\\\\xa0\\\\x5c");
}

TEST(AdminRecords, HexDecodingRejectsWhatIsNotHex)
{
    struct Case {
        const char* name;
        std::string hex;
        bool valid;
        Bytes bytes;
    };
    const Case cases[] = {
        {"three bytes", "41620a", true, {'A', 'b', '\n'}},
        {"empty", "", true, {}},
        {"a last unpaired character is ignored", "41620", true, {'A', 'b'}},
        {"even an unpaired one that is no digit", "4162z", true, {'A', 'b'}},
        {"upper case counts as lower case", "4A", true, {0x4a}},
        {"upper case first", "A4FF", true, {0xa4, 0xff}},
        {"another character", "4g", false, {}},
        {"a blank between", "41 62", false, {}},
        {"a prefix", "0x41", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out{1, 2, 3};
        std::string reason;
        ASSERT_EQ(decodeHex(c.hex, out, reason), c.valid) << reason;
        EXPECT_EQ(out, c.bytes);
    }
}

TEST(AdminRecords, DescriptionsTheLoaderMustNotSee)
{
    auto nested = [](size_t depth) { return repeat("<a>", depth) + repeat("</a>", depth); };
    const std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE resource [\n <!ENTITY a \"aaaaaaaaaa\">\n"
                               " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n]>\n<resource>&b;</resource>";
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"a dialog", "<?xml version=\"1.0\"?><resource><object class=\"wxDialog\" name=\"mainDialog\"/></resource>", false},
        {"entities", laughs, true},
        {"a document type without entities", "<?xml version=\"1.0\"?><!DOCTYPE resource><resource/>", true},
        {"DOCTYPE only inside a comment", "<?xml?><!-- <!DOCTYPE x> --><resource/>", false},
        {"DOCTYPE only inside CDATA", "<?xml?><resource><![CDATA[<!DOCTYPE x> <a><a>]]></resource>", false},
        {"nesting at the limit", nested(kMaxDescriptionDepth), false},
        {"nesting beyond it", nested(kMaxDescriptionDepth + 1), true},
        {"self-closing elements do not nest", repeat("<a/>", 10000), false},
        {"'>' inside an attribute value", "<a title=\"x>y\"><b/></a>", false},
        {"unterminated constructs end the scan", "<?xml <!-- <a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!descriptionProblem(c.text).empty(), c.refused) << descriptionProblem(c.text);
    }
}

/*
 * Checks that payload objects survive being written as one XML element and read back, and pins
 * down what the reader makes of odd input. The usual path is toXml with an event number, fromXml
 * on a fresh object, then a comparison of fields; reread wraps the first two steps. One shared
 * list of awkward texts feeds both the round trips and the locale test. MadeLocale changes state
 * of the whole process, the C locale and LOCPATH, and its destructor puts both back, so each
 * locale case has an object of its own.
 */
#include "foundation/Payloads.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <langinfo.h>
#include <memory>
#include <string>

namespace {

// Texts that XML attributes easily damage. A conforming parser turns a raw tab or line break in an
// attribute value into a blank, so these survive only as character references. The written out
// &#13; must come back as those five characters, not as a carriage return. Bytes 0x01 and 0x1f lie
// outside what XML 1.0 permits, yet they have to round-trip too.
const char* const kHostileTexts[] = {
    "",
    "plain",
    "quote \" and apostrophe '",
    "<tag attr=\"x\">&amp; & &lt;</tag>",
    "two\nlines\r\nand\ttab",
    "\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x94\x8c",
    "  leading and trailing blanks  ",
    "]]> <!-- not a comment --> <?pi?>",
    "lone\rreturn and &#13; written out",
    "control \x01\x1f bytes",
};

wxString utf8(const char* text)
{
    // FromUTF8 decodes the same way in every locale, but gives an empty string for bytes that are
    // not valid UTF-8, so pass only valid text here.
    return wxString::FromUTF8(text);
}

// Writes a payload filled with text, reads it into a fresh object and
// compares field by field.
struct RoundTrip {
    const char* name;
    // Gets the text already decoded. A check for a class without a text field ignores it.
    std::function<void(const wxString& text)> check;
};

// P needs a default constructor besides toXml and fromXml. The failure is reported with
// EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a function that
// returns a P; after a failed read the caller compares whatever fromXml left in the copy.
template <class P>
P reread(const P& original, int eventId)
{
    P copy;
    EXPECT_TRUE(copy.fromXml(original.toXml(eventId)));
    return copy;
}

TEST(PayloadXml, EveryClassRoundTripsHostileTexts)
{
    const RoundTrip cases[] = {
        {"AddressConnIdStringPayload",
         [](const wxString& t) {
             // The largest 32-bit and 16-bit values, so a signed or narrower step on the way would
             // show.
             AddressConnIdStringPayload p(4294967295u, 65535, t);
             auto r = reread(p, 81);
             EXPECT_EQ(r.address, p.address);
             EXPECT_EQ(r.connectionId, p.connectionId);
             EXPECT_EQ(r.string, t);
         }},
        {"ConnectionLatencyStatisticPayload",
         [](const wxString& t) {
             // 12.25 is exact in binary and needs only two decimals, so the trip through text
             // cannot round it.
             ConnectionLatencyStatisticPayload p(3, 12.25f, t);
             auto r = reread(p, 93);
             EXPECT_EQ(r.connectionId, 3);
             EXPECT_FLOAT_EQ(r.latency, 12.25f);
             EXPECT_EQ(r.connectionName, t);
         }},
        {"HostPortPayload",
         [](const wxString& t) {
             // The negative port shows that the value is carried as a signed number and is not
             // checked against the range of real ports.
             HostPortPayload p(t, -17602);
             auto r = reread(p, 21);
             EXPECT_EQ(r.host, t);
             EXPECT_EQ(r.port, -17602);
         }},
        {"SetDeviceNicknamePayload",
         [](const wxString& t) {
             SetDeviceNicknamePayload p;
             p.address = 9;
             p.connectionId = 2;
             p.idVendor = 0x1234;
             p.idProduct = 0xfedc;
             // The added letter keeps serial and nickname different for every text, the empty one
             // included; a reader that swapped the two attributes would fail.
             p.deviceSerial = t + "s";
             p.nickname = t;
             auto r = reread(p, 25);
             EXPECT_EQ(r.address, 9u);
             EXPECT_EQ(r.connectionId, 2);
             EXPECT_EQ(r.idVendor, 0x1234);
             EXPECT_EQ(r.idProduct, 0xfedc);
             EXPECT_EQ(r.deviceSerial, t + "s");
             EXPECT_EQ(r.nickname, t);
         }},
        {"QualifiedAddressPayload",
         [](const wxString&) {
             // There is no text field, so the same two numbers are simply checked again for each
             // text.
             QualifiedAddressPayload p(123456789, 65000);
             auto r = reread(p, 58);
             EXPECT_EQ(r.address, 123456789u);
             EXPECT_EQ(r.connectionId, 65000);
         }},
        {"StringPayload",
         [](const wxString& t) {
             auto r = reread(StringPayload(t), 63);
             EXPECT_EQ(r.string, t);
         }},
        {"IgnoreDevicePayload",
         [](const wxString& t) {
             IgnoreDevicePayload p;
             p.idVendor = 1;
             p.idProduct = 2;
             p.connectionId = 3;
             p.deviceSerial = t;
             p.qualifyBySerial = true;
             auto r = reread(p, 73);
             EXPECT_EQ(r.idVendor, 1);
             EXPECT_EQ(r.idProduct, 2);
             EXPECT_EQ(r.connectionId, 3);
             EXPECT_EQ(r.deviceSerial, t);
             EXPECT_TRUE(r.qualifyBySerial);
         }},
        {"ToggleAutoUsePayload",
         [](const wxString& t) {
             ToggleAutoUsePayload p;
             // Three different endings, so that no two of the text fields can be exchanged
             // unnoticed.
             p.serverSerial = t + "1";
             p.serverName = t + "2";
             p.serverInterfaceName = t + "3";
             p.idProduct = 0xabcd;
             p.idVendor = 0x0102;
             p.address = 77;
             p.connectionId = 5;
             p.state = 3;
             auto r = reread(p, 50);
             EXPECT_EQ(r.serverSerial, t + "1");
             EXPECT_EQ(r.serverName, t + "2");
             EXPECT_EQ(r.serverInterfaceName, t + "3");
             EXPECT_EQ(r.idProduct, 0xabcd);
             EXPECT_EQ(r.idVendor, 0x0102);
             EXPECT_EQ(r.address, 77u);
             EXPECT_EQ(r.connectionId, 5);
             EXPECT_EQ(r.state, 3);
         }},
        {"RenameServerPayload",
         [](const wxString& t) {
             auto r = reread(RenameServerPayload("serial", t), 18);
             EXPECT_EQ(r.serverSerial, "serial");
             EXPECT_EQ(r.serverName, t);
         }},
        {"ReversePayload",
         [](const wxString& t) {
             auto r = reread(ReversePayload(t, "client.example", 17600), 75);
             EXPECT_EQ(r.serverSerial, t);
             EXPECT_EQ(r.clientHost, "client.example");
             EXPECT_EQ(r.clientPort, 17600u);
         }},
        {"ToggleFindwellPayload",
         [](const wxString& t) {
             auto r = reread(ToggleFindwellPayload(true, t), 95);
             EXPECT_TRUE(r.on);
             EXPECT_EQ(r.serverSerial, t);
         }},
    };
    for (const RoundTrip& c : cases) {
        for (const char* text : kHostileTexts) {
            // The checks share one call site, so a failure is traced to its class and text only by
            // this message.
            SCOPED_TRACE(std::string(c.name) + " with \"" + text + "\"");
            c.check(utf8(text));
        }
    }
}

TEST(PayloadXml, WritesTheExactDocument)
{
    struct Case {
        // Filled while the table is built, so toXml has already run for every row when the loop
        // starts.
        wxString written;
        const char* expected;
    };
    ToggleFindwellPayload findwell(false, "S1");
    IgnoreDevicePayload ignore;
    // The ids are set in hexadecimal but written in decimal: 0x46d is 4 * 256 + 109 = 1133, and
    // 0xc52b is 197 * 256 + 43 = 50475.
    ignore.idVendor = 0x46d;
    ignore.idProduct = 0xc52b;
    ignore.connectionId = 1;
    ignore.deviceSerial = "a<b";
    // Pins the bytes, not just the meaning: attribute order, six decimals for the latency, both
    // kinds of quote escaped and a newline after the element. The latency document carries no
    // eventId although toXml is given 93.
    const Case cases[] = {
        {QualifiedAddressPayload(5, 1).toXml(58), "<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"1\"/>\n"},
        {ConnectionLatencyStatisticPayload(3, 12.5f, "hub").toXml(93),
         "<ConnectionLatencyStatisticPayload connectionId=\"3\" latency=\"12.500000\" connectionName=\"hub\"/>\n"},
        {StringPayload("a & b").toXml(63), "<StringPayload eventId=\"63\" string=\"a &amp; b\"/>\n"},
        {findwell.toXml(95), "<ToggleFindwellPayload eventId=\"95\" serverSerial=\"S1\" on=\"false\"/>\n"},
        {HostPortPayload("h", -1).toXml(-5), "<HostPortPayload eventId=\"-5\" host=\"h\" port=\"-1\"/>\n"},
        {ignore.toXml(73),
         "<IgnoreDevicePayload eventId=\"73\" idVendor=\"1133\" idProduct=\"50475\" connectionId=\"1\" "
         "deviceSerial=\"a&lt;b\" qualifyBySerial=\"false\"/>\n"},
        {StringPayload(utf8("'\"<>")).toXml(63), "<StringPayload eventId=\"63\" string=\"&apos;&quot;&lt;&gt;\"/>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.written, utf8(c.expected));
}

TEST(PayloadXml, ReadsNumbersLikeTheCLibraryWithoutOverReading)
{
    struct Case {
        const char* address;
        uint32_t expected;
    };
    // The results match a 64-bit decimal read of which the low 32 bits are kept: 4294967301 -
    // 4294967296 = 5, and -1 becomes all ones. 18446744073709551615 still fits in 64 bits and
    // leaves 4294967295, while one more no longer fits and reads as 0. In "0x10" the number ends
    // at the x.
    const Case addresses[] = {
        {"4294967301", 5},  {"12abc", 12},         {"abc", 0},  {"-1", 4294967295u},
        {"  +42", 42},      {"18446744073709551615", 4294967295u},
        {"18446744073709551616", 0}, {"", 0},      {"0x10", 0}, {"99999999999999999999999", 0},
    };
    for (const Case& c : addresses) {
        // Both fields start at 1, so the 0 expected for connectionId proves that a missing
        // attribute overwrites the old value instead of leaving it.
        QualifiedAddressPayload p(1, 1);
        ASSERT_TRUE(p.fromXml(wxString::Format("<QualifiedAddressPayload address=\"%s\"/>", c.address)));
        EXPECT_EQ(p.address, c.expected) << c.address;
        EXPECT_EQ(p.connectionId, 0) << "missing attribute reads as 0";
    }

    struct IdCase {
        const char* text;
        uint16_t expected;
    };
    // Here the low 16 bits are kept: 70000 - 65536 = 4464. A number too large for 64 bits gives
    // 65535, unlike the address, which gives 0 in that case.
    const IdCase ids[] = {{"70000", 4464}, {"-1", 65535}, {"7 apples", 7}, {"x", 0}, {"99999999999999999999", 65535}};
    for (const IdCase& c : ids) {
        QualifiedAddressPayload p;
        ASSERT_TRUE(p.fromXml(wxString::Format("<Q connectionId=\"%s\"/>", c.text)));
        EXPECT_EQ(p.connectionId, c.expected) << c.text;
    }
}

TEST(PayloadXml, ReadingIgnoresNamesOrderAndUnknownAttributes)
{
    // A well-formed document of another class is accepted, and since it has no string attribute
    // the old text is cleared, not kept.
    StringPayload s("before");
    EXPECT_TRUE(s.fromXml("<HostPortPayload host=\"h\" port=\"1\"/>"));
    EXPECT_EQ(s.string, "");

    HostPortPayload hp;
    EXPECT_TRUE(hp.fromXml("<?xml version=\"1.0\"?><!-- c --><HostPortPayload port=\"80\" extra=\"x\" host=\"hub\"/>"));
    EXPECT_EQ(hp.host, "hub");
    EXPECT_EQ(hp.port, 80);

    IgnoreDevicePayload ig;
    // Upper-case TRUE counts as false, and the read as a whole still succeeds.
    EXPECT_TRUE(ig.fromXml("<IgnoreDevicePayload qualifyBySerial=\"TRUE\"/>"));
    EXPECT_FALSE(ig.qualifyBySerial);

    ConnectionLatencyStatisticPayload lat;
    // The leading blank is skipped and the number ends at the first letter, giving 3.75. The next
    // read, without any digits, must replace that by 0.
    EXPECT_TRUE(lat.fromXml("<X latency=\" 3.75ms\"/>"));
    EXPECT_FLOAT_EQ(lat.latency, 3.75f);
    EXPECT_TRUE(lat.fromXml("<X latency=\"fast\"/>"));
    EXPECT_FLOAT_EQ(lat.latency, 0.0f);
}

TEST(PayloadXml, MalformedDocumentsAreRefusedAndChangeNothing)
{
    // Among these are a tag left open, an attribute given twice, elements closed in the wrong
    // order and a second root element. Each is an error of form, which is refused, whereas
    // unexpected names or values are not.
    const char* const documents[] = {
        "",
        "<",
        "<StringPayload string=\"x\"",
        "<StringPayload string=\"x\">",
        "<StringPayload string=\"unterminated/>",
        "<StringPayload string=\"a\" string=\"b\"/>",
        "text only",
        "<!-- only a comment -->",
        "<A><B></A></B>",
        "<StringPayload/><Second/>",
        "\xff\xfe<StringPayload/>",
    };
    for (const char* document : documents) {
        StringPayload p("unchanged");
        // From8BitData maps each byte to one character. With utf8 the entry starting with 0xff
        // would decode to an empty string and merely repeat the first case.
        EXPECT_FALSE(p.fromXml(wxString::From8BitData(document))) << document;
        EXPECT_EQ(p.string, "unchanged") << document;
    }

    // A deeply nested document must not exhaust the stack.
    std::string deep;
    // The result is 300000 characters of opening tags that are never closed, so refusal is the
    // correct answer at any depth.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    StringPayload p("unchanged");
    EXPECT_FALSE(p.fromXml(deep));
    EXPECT_EQ(p.string, "unchanged");
}

// Switches the process to a locale made for the test (the machine may have
// none but C installed) and back again when it goes.
class MadeLocale {
public:
    // A null locale name only queries. The returned text may be overwritten by a later setlocale
    // call, hence the copy into a string.
    MadeLocale() : saved(std::setlocale(LC_ALL, nullptr))
    {
        const char* path = std::getenv("LOCPATH");
        // Kept apart from the value, because an unset LOCPATH and an empty one must be restored
        // differently.
        hadLocPath = path != nullptr;
        savedLocPath = hadLocPath ? path : "";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        // If it fails, dir stays empty, which use reports and the destructor takes as nothing to
        // remove.
        char pattern[] = "/tmp/qxcl-locale-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            dir = pattern;
    }
    ~MadeLocale()
    {
        std::setlocale(LC_ALL, saved.c_str());
        if (hadLocPath)
            setenv("LOCPATH", savedLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Compiles the locale from the definitions of the locales package with
    // localedef and makes it current. "" when that worked, else why not.
    std::string use(const char* name, const char* source, const char* charmap)
    {
        if (dir.empty())
            return "no temporary directory";
        const std::string output = dir + "/localedef.out";
        // Because the output name contains a slash, localedef writes the locale into that
        // directory under the given name. Both of its output streams go to the file that is quoted
        // on failure.
        const std::string command = std::string("localedef -i ") + source + " -f " + charmap + " '" + dir + "/" +
                                    name + "' >'" + output + "' 2>&1";
        const int status = std::system(command.c_str());
        setenv("LOCPATH", dir.c_str(), 1); // glibc reads it at every setlocale
        // Whether setlocale accepts the name decides, not the exit status: localedef can return
        // non-zero for mere warnings and still have made the locale.
        if (std::setlocale(LC_ALL, name) != nullptr)
            return "";
        return "localedef " + std::string(name) + " (status " + std::to_string(status) +
               ") did not give a usable locale; the locales package is needed (scripts/install-deps.sh): " +
               readFile(output);
    }

private:
    std::string saved;
    bool hadLocPath = false;
    std::string savedLocPath;
    std::string dir;
};

TEST(PayloadXml, TextsAndNumbersDoNotDependOnTheLocale)
{
    struct Case {
        const char* name;
        const char* source; // nullptr: built into the C library
        const char* charmap;
        const char* decimalPoint;
        const char* codeset;
    };
    const Case cases[] = {
        {"C", nullptr, nullptr, ".", "ANSI_X3.4-1968"},
        {"de_DE.UTF-8", "de_DE", "UTF-8", ",", "UTF-8"},
        {"de_DE.ISO-8859-1", "de_DE", "ISO-8859-1", ",", "ISO-8859-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the previous locale returns at the end of the round, also
        // when an ASSERT leaves the test early.
        MadeLocale locale;
        if (c.source == nullptr) {
            ASSERT_NE(std::setlocale(LC_ALL, c.name), nullptr);
        } else {
            // Comparing with the empty string makes the failure message show the reason that use
            // returned.
            ASSERT_EQ(locale.use(c.name, c.source, c.charmap), "");
        }
        // The locale really is in force: a comma for the decimal point, and
        // a character set that cannot hold every text.
        ASSERT_STREQ(std::localeconv()->decimal_point, c.decimalPoint);
        // If these two did not hold, the checks below would pass without having tested a foreign
        // locale at all.
        ASSERT_STREQ(nl_langinfo(CODESET), c.codeset);

        // The literal is split because a hex escape takes every hex digit that follows, and the
        // letter e is one. The last character does not exist in ISO-8859-1, so a detour through
        // the locale's character set would lose it.
        ConnectionLatencyStatisticPayload p(1, 2.5f, utf8("Stra\xc3\x9f" "e \xe6\x9d\xb1"));
        const wxString xml = p.toXml(0);
        // Formatting by the German locale would write 2,500000 here.
        EXPECT_NE(xml.Find("latency=\"2.500000\""), wxNOT_FOUND) << xml;
        ConnectionLatencyStatisticPayload back;
        ASSERT_TRUE(back.fromXml(xml));
        EXPECT_FLOAT_EQ(back.latency, 2.5f);
        EXPECT_EQ(back.connectionName, p.connectionName);

        // A document not produced by toXml under this locale, so reading is tested alone. A strtod
        // that follows a comma locale would stop at the point and give 0 instead of 0.75.
        ConnectionLatencyStatisticPayload written;
        ASSERT_TRUE(written.fromXml(utf8("<ConnectionLatencyStatisticPayload connectionId=\"2\" latency=\"0.75\" "
                                         "connectionName=\"\xe6\x9d\xb1\xe4\xba\xac\"/>")));
        EXPECT_FLOAT_EQ(written.latency, 0.75f);
        EXPECT_EQ(written.connectionName, utf8("\xe6\x9d\xb1\xe4\xba\xac"));

        for (const char* text : kHostileTexts) {
            const StringPayload original(utf8(text));
            StringPayload copy;
            ASSERT_TRUE(copy.fromXml(original.toXml(63))) << text;
            EXPECT_EQ(copy.string, original.string) << text;
        }
    }
}

} // namespace

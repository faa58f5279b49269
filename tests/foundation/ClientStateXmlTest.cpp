// The elements of the client-state report: the exact attributes and their
// encodings, and the readers that turn them back into payloads.
#include "foundation/ClientStateXml.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Local time is one hour east of UTC, without summer time, in every case.
class ClientStateXml : public ::testing::Test {
protected:
    // gtest runs this before each case, on a fresh fixture object. The zone belongs to the whole
    // process, so the previous setting is kept here and put back in TearDown, or later tests would
    // inherit it.
    void SetUp() override
    {
        // The text is copied into savedZone before setenv runs, because setenv may invalidate the
        // pointer that getenv returned.
        const char* zone = std::getenv("TZ");
        savedZone = zone != nullptr ? zone : "";
        // Kept apart from the text, since a TZ that is set but empty and a TZ that is not set both
        // leave savedZone empty.
        hadZone = zone != nullptr;
        // POSIX counts the offset westwards, so -1 means one hour east of UTC. With no second zone
        // name there is no summer time.
        setenv("TZ", "QXT-1", 1);
        // Makes the C library take up the new TZ at once; not every conversion function is bound
        // to look at the variable again by itself.
        tzset();
    }
    void TearDown() override
    {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string savedZone;
    bool hadZone = false;
};

// The element must have been created by this same document, because tinyxml2 refuses to insert
// nodes of another one. Use a fresh document for each call, or the text will also contain the
// elements inserted earlier. The printer ends the element with a line feed, which is why the
// expected texts end in \n. The result is copied into a string before the printer and its buffer
// go away.
std::string print(tinyxml2::XMLElement* element, tinyxml2::XMLDocument& document)
{
    document.InsertEndChild(element);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return printer.CStr();
}

// The values sit at limits or need special treatment when written. The exact-text test depends on
// every one of them, so a change here needs the same change in the expected attributes.
ConnectionEvent sampleConnection()
{
    ConnectionEvent c;
    c.connectionId = 65535;
    c.secure = true;
    c.serverMajor = 2;
    c.serverMinor = 4;
    c.serverRevision = 255;
    c.remoteAdmin = true;
    // Holds the markup characters that must be escaped in a quoted attribute, and a two-byte UTF-8
    // letter that must pass through as it is.
    c.serverName = wxString::FromUTF8("Hub & <Co> \"1\" caf\xc3\xa9");
    c.interfaceName = "en0";
    c.hostname = "hub.example";
    c.serverSerial = "SN-1";
    c.state = -2;
    c.connectedTime = 1700000000; // 2023-11-14 22:13:20 UTC
    c.host = "10.0.0.1";
    c.port = 17602;
    c.error = false;
    // Three different patterns, so that mixed-up byte fields show. The falling bytes ff, fe, fd
    // encode as "//79", and later ones give a plus sign, which pins the standard base64 alphabet
    // and not the URL one.
    for (uint8_t i = 0; i < 16; ++i) {
        c.uuid[i] = i;
        c.transportId[i] = static_cast<uint8_t>(0xff - i);
        c.findwellId[i] = 0xaa;
    }
    c.findwellEnabled = false;
    c.findwellAvailable = true;
    c.findwellPin = {1, 2, 3, 4};
    // As a signed byte this is 200 - 256 = -56, yet the attribute must read "200": the writer has
    // to print the byte as unsigned.
    c.findwellAuthorized = static_cast<int8_t>(200);
    return c;
}

DeviceEvent sampleDevice()
{
    DeviceEvent d;
    d.vendor = wxString::FromUTF8("Ven'dor \xe6\x9d\xb1\xe4\xba\xac");
    d.product = "Disk > 2TB";
    // Written in decimal: 0x05ac is 5 * 256 + 172 = 1452.
    d.idVendor = 0x05ac;
    d.idProduct = 0xffff;
    // The largest unsigned 32-bit value; a writer going through a signed int would print -1.
    d.address = 4294967295u;
    d.connectionId = 7;
    d.state = 3;
    d.serverSerial = "SN-1";
    d.serverName = "Hub";
    // An empty text still gets its attribute, as serverInterfaceName="", and is not left out.
    d.serverInterfaceName = "";
    d.deviceSerial = "A1";
    // Only the first byte is given and the other fifteen become zero, hence "AQ" followed by a run
    // of A in the expected base64.
    d.connectionUUID = {1};
    d.boundConnectionUUID = {1};
    d.boundConnectionIp = {192, 168, 1, 20};
    // Relies on the other fifteen bytes already being zero in a new DeviceEvent; the result is the
    // IPv6 loopback address ::1.
    d.boundConnectionIp6[15] = 1;
    d.boundClientHostname = "desk";
    d.nickname = "Printer & co";
    d.clientId = "someone";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 8;
    d.firstInterfaceSubClass = 6;
    d.firstInterfaceProtocol = 80;
    d.hideClientInfo = true;
    return d;
}

TEST_F(ClientStateXml, AConnectionElementHasEveryAttributeInItsOrderAndEncoding)
{
    tinyxml2::XMLDocument document;
    // Comparing the whole text means that a new, missing, renamed or reordered attribute fails
    // here. The connected time appears as 23:13:20, one hour after the UTC time, because of the
    // fixture's zone.
    EXPECT_EQ(print(connectionToXml(sampleConnection(), document), document),
              "<connection connectionId=\"65535\" secure=\"true\" serverMajor=\"2\" serverMinor=\"4\" "
              "serverRevision=\"255\" remoteAdmin=\"true\" "
              "serverName=\"Hub &amp; &lt;Co&gt; &quot;1&quot; caf\xc3\xa9\" interfaceName=\"en0\" "
              "hostname=\"hub.example\" serverSerial=\"SN-1\" state=\"-2\" connectedTime=\"2023-11-14T23:13:20\" "
              "host=\"10.0.0.1\" port=\"17602\" error=\"false\" uuid=\"AAECAwQFBgcICQoLDA0ODw==\" "
              "transportId=\"//79/Pv6+fj39vX08/Lx8A==\" findwellEnabled=\"false\" findwellAvailable=\"true\" "
              "findwellId=\"qqqqqqqqqqqqqqqqqqqqqg==\" findwellPin=\"AQIDBA==\" findwellAuthorized=\"200\"/>\n");
}

TEST_F(ClientStateXml, ADeviceElementHasEveryAttributeInItsOrderAndEncoding)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(print(deviceToXml(sampleDevice(), document), document),
              "<device vendor=\"Ven&apos;dor \xe6\x9d\xb1\xe4\xba\xac\" product=\"Disk &gt; 2TB\" idVendor=\"1452\" "
              "idProduct=\"65535\" address=\"4294967295\" connectionId=\"7\" state=\"3\" serverSerial=\"SN-1\" "
              "serverName=\"Hub\" serverInterfaceName=\"\" deviceSerial=\"A1\" "
              "connectionUUID=\"AQAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AQAAAAAAAAAAAAAAAAAAAA==\" "
              "boundConnectionIp=\"wKgBFA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAQ==\" "
              "boundClientHostname=\"desk\" nickname=\"Printer &amp; co\" clientId=\"someone\" "
              "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"2\" firstInterfaceClass=\"8\" "
              "firstInterfaceSubClass=\"6\" firstInterfaceProtocol=\"80\" hideClientInfo=\"true\"/>\n");
}

TEST_F(ClientStateXml, TimesAreLocalWithTheUnsetTimeAsTAlone)
{
    struct Case {
        int64_t seconds;
        const char* text;
        // Separate from seconds because the way back is not always the inverse: the last two cases
        // produce an ordinary date that the reader nevertheless turns into -1.
        int64_t readBack;
    };
    const Case cases[] = {
        {1700000000, "2023-11-14T23:13:20", 1700000000},
        {0, "1970-01-01T01:00:00", 0}, // a connection whose connect thread has not started
        {-1, "T", -1},
        {2147483646, "2038-01-19T04:14:06", 2147483646},
        {2147483647, "2038-01-19T04:14:07", -1}, // at the end of 32-bit time: unset
        {-3600, "1970-01-01T00:00:00", -1},      // before 1970
    };
    // The reader is given the expected text, not the writer's output, so a fault in one direction
    // does not hide or cause a failure in the other.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(reportTimeText(c.seconds), c.text);
        EXPECT_EQ(reportTimeFromText(c.text), c.readBack);
    }
    // The reader wants the full form and nothing more: a date alone, a trailing Z or a blank in
    // place of the T all give -1, the same value as an unset time.
    for (const char* text : {"", "T", "2023-11-14", "2023-11-14T23:13:20Z", "2023-11-14 23:13:20", "garbage"})
        EXPECT_EQ(reportTimeFromText(text), -1) << text;
}

TEST_F(ClientStateXml, ElementsReadBackIntoEqualPayloads)
{
    // Each text goes through every text field in turn: single markup characters, UTF-8 sequences
    // of two, three and four bytes, a mixture, blanks at both ends that must not be trimmed, and
    // the empty text.
    const wxString hostile[] = {
        "&", "<", ">", "\"", "'", wxString::FromUTF8("\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x8c"),
        "a & <b> \"c\" 'd'", "  blanks  ", "",
    };
    for (const wxString& text : hostile) {
        SCOPED_TRACE(text.utf8_string());
        ConnectionEvent c = sampleConnection();
        c.serverName = c.interfaceName = c.hostname = c.serverSerial = c.host = text;
        tinyxml2::XMLDocument document;
        const std::string printed = print(connectionToXml(c, document), document);
        // The first argument makes the parser decode entities, so that &amp; comes back as a plain
        // ampersand.
        tinyxml2::XMLDocument parsed(true, tinyxml2::PRESERVE_WHITESPACE);
        // ASSERT and not EXPECT: after a failed parse there may be no root element, and the next
        // line dereferences it.
        ASSERT_EQ(parsed.Parse(printed.c_str()), tinyxml2::XML_SUCCESS) << printed;
        const ConnectionEvent r = connectionEventFromXml(*parsed.RootElement());
        EXPECT_EQ(r.serverName, text);
        EXPECT_EQ(r.interfaceName, text);
        EXPECT_EQ(r.hostname, text);
        EXPECT_EQ(r.serverSerial, text);
        EXPECT_EQ(r.host, text);
        EXPECT_EQ(r.connectionId, c.connectionId);
        EXPECT_EQ(r.secure, c.secure);
        EXPECT_EQ(r.serverMajor, c.serverMajor);
        EXPECT_EQ(r.serverMinor, c.serverMinor);
        EXPECT_EQ(r.serverRevision, c.serverRevision);
        EXPECT_EQ(r.remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.connectedTime, c.connectedTime);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.uuid, c.uuid);
        EXPECT_EQ(r.transportId, c.transportId);
        EXPECT_EQ(r.findwellEnabled, c.findwellEnabled);
        EXPECT_EQ(r.findwellAvailable, c.findwellAvailable);
        EXPECT_EQ(r.findwellId, c.findwellId);
        EXPECT_EQ(r.findwellPin, c.findwellPin);
        // The byte goes out as "200" and must come back as the signed -56.
        EXPECT_EQ(r.findwellAuthorized, c.findwellAuthorized);

        DeviceEvent d = sampleDevice();
        d.vendor = d.product = d.serverSerial = d.serverName = d.serverInterfaceName = d.deviceSerial =
            d.boundClientHostname = d.nickname = d.clientId = text;
        tinyxml2::XMLDocument deviceDocument;
        const std::string device = print(deviceToXml(d, deviceDocument), deviceDocument);
        tinyxml2::XMLDocument deviceParsed(true, tinyxml2::PRESERVE_WHITESPACE);
        ASSERT_EQ(deviceParsed.Parse(device.c_str()), tinyxml2::XML_SUCCESS) << device;
        const DeviceEvent e = deviceEventFromXml(*deviceParsed.RootElement());
        // Collecting the addresses of the fields lets one loop check all nine texts against the
        // same value.
        for (const wxString* field : {&e.vendor, &e.product, &e.serverSerial, &e.serverName, &e.serverInterfaceName,
                                      &e.deviceSerial, &e.boundClientHostname, &e.nickname, &e.clientId})
            EXPECT_EQ(*field, text);
        EXPECT_EQ(e.idVendor, d.idVendor);
        EXPECT_EQ(e.idProduct, d.idProduct);
        EXPECT_EQ(e.address, d.address);
        EXPECT_EQ(e.connectionId, d.connectionId);
        EXPECT_EQ(e.state, d.state);
        EXPECT_EQ(e.connectionUUID, d.connectionUUID);
        EXPECT_EQ(e.boundConnectionUUID, d.boundConnectionUUID);
        EXPECT_EQ(e.boundConnectionIp, d.boundConnectionIp);
        EXPECT_EQ(e.boundConnectionIp6, d.boundConnectionIp6);
        EXPECT_EQ(e.numConfigurations, d.numConfigurations);
        EXPECT_EQ(e.numInterfacesInFirstConfiguration, d.numInterfacesInFirstConfiguration);
        EXPECT_EQ(e.firstInterfaceClass, d.firstInterfaceClass);
        EXPECT_EQ(e.firstInterfaceSubClass, d.firstInterfaceSubClass);
        EXPECT_EQ(e.firstInterfaceProtocol, d.firstInterfaceProtocol);
        EXPECT_EQ(e.hideClientInfo, d.hideClientInfo);
    }
}

// One question mark stands for each replaced character, not for each byte: U+0085 takes two bytes
// in UTF-8 but gives a single mark. The replaced set is wider than what XML 1.0 forbids. Tab, line
// feed and carriage return are legal there, but a parser may normalise them in attributes; delete
// and the C1 controls are legal as well.
TEST_F(ClientStateXml, ControlCharactersInHubTextsAreWrittenAsQuestionMarks)
{
    struct Case {
        const char* name;
        wxString text;
        wxString written;
    };
    // The C1 literal is split before the b because a hex escape takes in every hex digit that
    // follows, and b is one. The last case guards against replacing too much: accents and markup
    // characters must survive.
    const Case cases[] = {
        {"bell", "hub\x07", "hub?"},
        {"tab and line feed", "tab\tand\nline", "tab?and?line"},
        {"carriage return", "a\rb", "a?b"},
        {"escape sequence", "\x1b[31mred", "?[31mred"},
        {"delete", "a\x7f", "a?"},
        {"C1 control", wxString::FromUTF8("a\xc2\x85" "b"), "a?b"},
        {"non-characters", wxString(wxUniChar(0xfffe)) + wxUniChar(0xffff), "??"},
        {"the rest stays", wxString::FromUTF8("caf\xc3\xa9 & <co>"), wxString::FromUTF8("caf\xc3\xa9 & <co>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionEvent connection = sampleConnection();
        connection.serverName = connection.interfaceName = connection.hostname = connection.serverSerial =
            connection.host = c.text;
        DeviceEvent device = sampleDevice();
        device.vendor = device.product = device.serverSerial = device.serverName = device.serverInterfaceName =
            device.deviceSerial = device.boundClientHostname = device.nickname = device.clientId = c.text;
        tinyxml2::XMLDocument document;
        // An XML document has a single root, so both elements go under one parent and are checked
        // in one text.
        tinyxml2::XMLElement* state = document.NewElement("state");
        document.InsertEndChild(state);
        state->InsertEndChild(connectionToXml(connection, document));
        state->InsertEndChild(deviceToXml(device, document));
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        const std::string printed = printer.CStr();
        // A check apart from the parse below, so a text that tinyxml2 accepts but this function
        // refuses still fails the case.
        EXPECT_TRUE(isWellFormedXml(printed)) << printed;

        tinyxml2::XMLDocument parsed(true, tinyxml2::PRESERVE_WHITESPACE);
        ASSERT_EQ(parsed.Parse(printed.c_str()), tinyxml2::XML_SUCCESS) << printed;
        const ConnectionEvent r = connectionEventFromXml(*parsed.RootElement()->FirstChildElement("connection"));
        for (const wxString* field : {&r.serverName, &r.interfaceName, &r.hostname, &r.serverSerial, &r.host})
            EXPECT_EQ(*field, c.written);
        const DeviceEvent e = deviceEventFromXml(*parsed.RootElement()->FirstChildElement("device"));
        for (const wxString* field : {&e.vendor, &e.product, &e.serverSerial, &e.serverName, &e.serverInterfaceName,
                                      &e.deviceSerial, &e.boundClientHostname, &e.nickname, &e.clientId})
            EXPECT_EQ(*field, c.written);
    }
}

TEST_F(ClientStateXml, ReadersTakeWhatTheyFindAndDefaultTheRest)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // The attributes stand in a different order from the one the writer uses, so the reader has to
    // find them by name. A value that does not fit must not make the reader give up on the others.
    ASSERT_EQ(document.Parse("<connection connectionId=\"70000\" secure=\"True\" error=\"1\" remoteAdmin=\"true\" "
                             "state=\"3x\" port=\" 12abc\" transportId=\"not base64!\" "
                             "findwellId=\"AAECAwQFBgcICQoLDA0ODxAREhM=\" findwellPin=\"AQI=\" "
                             "findwellAuthorized=\"-1\" serverMajor=\"300\"/>"),
              tinyxml2::XML_SUCCESS);
    const ConnectionEvent c = connectionEventFromXml(*document.RootElement());
    // 70000 - 65536 = 4464: the high bits are dropped, and the value is neither clamped to 65535
    // nor replaced by zero.
    EXPECT_EQ(c.connectionId, 70000 % 65536) << "cut to the field's width";
    EXPECT_FALSE(c.secure) << "True is not true";
    EXPECT_FALSE(c.error) << "1 is not true";
    EXPECT_TRUE(c.remoteAdmin);
    // Reading a number stops at the first character that is not a digit, so "3x" gives 3. The port
    // shows that a leading blank is skipped too: " 12abc" gives 12.
    EXPECT_EQ(c.state, 3);
    EXPECT_EQ(c.port, 12);
    EXPECT_EQ(c.serverMajor, 300 % 256);
    EXPECT_EQ(c.uuid, Bytes16{}) << "missing: zero";
    EXPECT_EQ(c.transportId, Bytes16{}) << "not base64: zero";
    // The attribute decodes to twenty bytes counting up from 0 to 19, so the expected field holds
    // 0 to 15 and the surplus four are dropped.
    Bytes16 first16{};
    for (uint8_t i = 0; i < 16; ++i)
        first16[i] = i;
    EXPECT_EQ(c.findwellId, first16) << "20 bytes: the first 16";
    EXPECT_EQ(c.findwellPin, (Bytes4{1, 2, 0, 0})) << "2 bytes: the rest zero";
    EXPECT_EQ(c.findwellAuthorized, static_cast<int8_t>(-1));
    // A missing time is unset, -1, and not 0, which would be a real moment in 1970.
    EXPECT_EQ(c.connectedTime, -1) << "missing time";
    EXPECT_EQ(c.serverName, "");

    // Parsing again clears the document and frees the earlier elements; c stays usable because it
    // is a payload of its own. The last two attributes are not among those the device writer
    // prints, and they must not disturb the reading of the rest.
    ASSERT_EQ(document.Parse("<device address=\"4294967295\" state=\"3\" idVendor=\"1452\" hideClientInfo=\"TRUE\" "
                             "comPortName=\"/dev/ttyQX0\" autoUse=\"all\"/>"),
              tinyxml2::XML_SUCCESS);
    const DeviceEvent d = deviceEventFromXml(*document.RootElement());
    // The value is above 2147483647, so reading it as a signed 32-bit number would not give it
    // back.
    EXPECT_EQ(d.address, 4294967295u) << "read as unsigned";
    EXPECT_EQ(d.state, 3);
    EXPECT_EQ(d.idVendor, 0x05ac);
    EXPECT_FALSE(d.hideClientInfo);
    EXPECT_EQ(d.connectionUUID, Bytes16{});
    EXPECT_EQ(d.nickname, "");
}

} // namespace

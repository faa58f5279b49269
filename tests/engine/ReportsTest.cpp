// The engine's reports, built from connection records given directly: the
// server and device reports, the device tree and the client-state XML, and
// how the service's window reads the changes from one client-state report to
// the next.
#include "foundation/ClientStateXml.h"
#include "foundation/Helpers.h"
#include "ipc/ClientStateComparison.h"
#include "tests/engine/EngineHarness.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tinyxml2.h>
#include <vector>

namespace {

// The two values need only differ. A device whose bound UUID equals its own connection UUID is
// reported as used by us, and one bound to another UUID as used by someone else.
const Bytes16 kOurUuid = {1, 2, 3};
const Bytes16 kOtherUuid = {9, 9, 9};

// The engine started in desktop form with a configuration of the test's,
// local time one hour east of UTC without summer time.
class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old zone is read before setenv replaces it, and line by line copied into a
        // std::string, because the pointer from getenv may not survive a later change of the
        // environment.
        const char* zone = std::getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so whether it
        // existed is kept apart from its text.
        hadZone = zone != nullptr;
        savedZone = hadZone ? zone : "";
        // POSIX zone strings count hours west of Greenwich as positive, so "QXT-1" is one hour
        // east. Second 0 of 1970 then prints as 01:00:00, which the client-state test expects.
        setenv("TZ", "QXT-1", 1);
        // setenv alone changes just the environment; tzset makes the C library take the new zone
        // over. TearDown needs the same call after restoring.
        tzset();
    }
    void TearDown() override
    {
        // Skips a test whose engine was never created or has already been shut down. The engine is
        // stopped before the zone changes back, so it does not run on under a different local
        // time.
        if (h.engine && !h.shutDown)
            h.exitAndWait();
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void startEngine(const std::string& config = "")
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the engine starts. The extra lines land in the [General] section, so
        // each needs its own line feed.
        std::ofstream(h.configPath) << "[General]\nAutoRefreshLookupPeriod=3600\n" << config;
        // A failed ASSERT leaves this helper, not the calling test: the test body goes on, with
        // the failure recorded.
        ASSERT_TRUE(h.start(false));
    }

    // The baseline record that tests change one field at a time. State 3 is reported as "Logged
    // in". The version, port, interface and serial must agree with the texts fixed in
    // serverReport.
    static ConnectionEvent hub(uint16_t id, const wxString& name, const wxString& hostname = "hub.example")
    {
        ConnectionEvent c;
        c.connectionId = id;
        c.serverName = name;
        c.serverMajor = 2;
        c.serverMinor = 4;
        c.serverRevision = 3;
        c.state = 3;
        c.hostname = hostname;
        c.host = "10.0.0.1";
        c.port = 17602;
        c.interfaceName = "en0";
        c.serverSerial = "SN1";
        return c;
    }
    // A free device: state 1 and no bound connection, reported as used by no one. The vendor and
    // product numbers are 4660 and 171 in decimal, the form used by the XML report and the
    // auto-use rules.
    static DeviceEvent device(uint16_t id, uint32_t address, const wxString& product = "Gadget")
    {
        DeviceEvent d;
        d.connectionId = id;
        d.address = address;
        d.state = 1;
        d.vendor = "Acme";
        d.product = product;
        d.idVendor = 0x1234;
        d.idProduct = 0x00ab;
        d.serverSerial = "SN1";
        d.connectionUUID = kOurUuid;
        return d;
    }
    // Takes its argument by value, so the caller's device stays as it was and the result can be
    // nested in a list of records. The bound UUID is made equal to the one device() sets as
    // connection UUID.
    static DeviceEvent usedByUs(DeviceEvent d)
    {
        d.state = 3;
        d.clientId = "me";
        d.boundConnectionUUID = kOurUuid;
        return d;
    }
    // The same state as a device of ours; the differing bound UUID is what makes it another
    // client's. With hidden set, the reports say "someone" in place of the client's name and
    // address.
    static DeviceEvent usedByOther(DeviceEvent d, const wxString& client, bool hidden)
    {
        d.state = 3;
        d.clientId = client;
        d.boundConnectionUUID = kOtherUuid;
        d.hideClientInfo = hidden;
        return d;
    }

    // Replaces every record: each connection with its devices in list order.
    void records(const std::vector<std::pair<ConnectionEvent, std::vector<DeviceEvent>>>& hubs,
                 const std::map<uint32_t, wxString>& ports = {})
    {
        // The engine is already running when records are replaced, so clearing and refilling
        // happen under one lock and no reader holding the mutex can see a half-filled table.
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        h.engine->connections.clear();
        for (const auto& [info, devices] : hubs) {
            // The record is built completely before it is moved into the table. The table is keyed
            // by connection id, so a repeated id in the list would replace the earlier hub.
            auto record = std::make_unique<ConnectionState>();
            record->info = std::make_unique<ConnectionEvent>(info);
            record->devices.assign(devices.begin(), devices.end());
            // Each connection receives the same port map, keyed by device address alone. With {1,
            // "/dev/ttyQX0"} and two hubs, both records hold an entry for address 1, whether or
            // not they have such a device.
            for (const auto& port : ports)
                record->comPorts[port.first] = port.second;
            h.engine->connections[info.connectionId] = std::move(record);
        }
    }
    void set(const wxString& key, const wxString& value) { h.engine->configWriteString(key, value); }

    EngineHarness h;

private:
    std::string savedZone;
    bool hadZone = false;
};

// Builds the expected report for a hub made by hub(3, ...), varying just the parts the rows
// change. Empty arguments still leave their label and line, as the report does for a connection
// without a start time.
wxString serverReport(const wxString& state, const wxString& address, const wxString& connectedFor,
                      const wxString& serial, const wxString& name = "Hub One")
{
    return "NAME: " + name + "\nVERSION: 2.4.3\nSTATE: " + state + "\nADDRESS: " + address +
           "\nPORT: 17602\nCONNECTED FOR: " + connectedFor + "\nCONNECTION ID: 3\nINTERFACE: en0\nSERIAL NUMBER: " +
           serial + "\n";
}

// Each row alters a fresh baseline hub and compares the whole report, so a moved line or a stray
// blank fails too. The checks after the table cover how a hub is found by name.
TEST_F(Reports, ServerInformation)
{
    startEngine();
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The change is a function on the event, so a row states just what differs from the baseline;
    // the row name appears in a failure through SCOPED_TRACE.
    struct Row {
        const char* name;
        std::function<void(ConnectionEvent&)> change;
        wxString expected;
    };
    const Row rows[] = {
        {"logged in, connect thread not started", [](ConnectionEvent&) {},
         serverReport("Logged in", "10.0.0.1 ()", "", "")},
        {"logged in with the error flag", [](ConnectionEvent& c) { c.error = true; },
         serverReport("Logged in (error)", "10.0.0.1 ()", "", "")},
        {"connecting", [](ConnectionEvent& c) { c.state = 4; }, serverReport("Connecting", "10.0.0.1 ()", "", "")},
        {"connected", [](ConnectionEvent& c) { c.state = 1; }, serverReport("Connected", "10.0.0.1 ()", "", "")},
        {"created reads as connecting, not logged in",
         [](ConnectionEvent& c) {
             // State -2 also carries the error flag, which shows that the "(error)" suffix is
             // added to the state text whatever that text is.
             c.state = -2;
             c.error = true;
         },
         serverReport("Connecting (error)", "10.0.0.1 ()", "", "")},
        {"connected for a while: seconds and serial",
         [now](ConnectionEvent& c) { c.connectedTime = now - 42; },
         serverReport("Logged in", "10.0.0.1 ()", "42 sec", "SN1")},
        {"TLS without a live connection: an empty certificate text",
         [](ConnectionEvent& c) { c.secure = true; }, serverReport("Logged in", "10.0.0.1 () ()", "", "")},
        {"hub texts cannot forge lines or reach the terminal",
         [now](ConnectionEvent& c) {
             c.serverName = "Hub One";
             c.interfaceName = "en0";
             c.host = "10.0.0.1\nSTATE: Connected";
             // The text is joined from pieces so that 0x9b goes in as a single character and not
             // as a byte of a narrow string. Escape, 0x9b and 0x7f each become one question mark,
             // giving "SN?[2J?1?".
             c.serverSerial = wxString("SN\x1b[2J") + wxUniChar(0x9b) + "1" + wxUniChar(0x7f);
             c.connectedTime = now - 42;
         },
         serverReport("Logged in", "10.0.0.1?STATE: Connected ()", "42 sec", "SN?[2J?1?")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectionEvent c = hub(3, "Hub One");
        row.change(c);
        records({{c, {}}});
        // The record says "Hub One" and the request "hub one", so every row also relies on the
        // lookup ignoring case.
        const wxString report = h.engine->getServerInfo("hub one");
        // A second may pass between the record and the report.
        wxString later = row.expected;
        // Start time is now - 42, so a report made one second later reads 43 sec. Rows without a
        // duration are unchanged by the replacement, and both alternatives are then equal.
        later.Replace("42 sec", "43 sec");
        EXPECT_TRUE(report == row.expected || report == later) << report << "\n-- expected --\n" << row.expected;
    }

    records({{hub(3, "Hub One"), {}}});
    EXPECT_EQ(h.engine->getServerInfo("Hub"), "") << "whole names only";
    EXPECT_EQ(h.engine->getServerInfo(""), "");
    ConnectionEvent evil = hub(3, wxString("Evil\n\x1b[2J"));
    records({{evil, {}}});
    EXPECT_TRUE(h.engine->getServerInfo(evil.serverName).StartsWith("NAME: Evil??[2J\nVERSION"));

    // Two hubs of one name: the first record answers.
    records({{hub(3, "Twin"), {}}, {hub(4, "TWIN"), {}}});
    // The table's order is not fixed, so the test cannot assume hub 3 comes first. It reads the
    // first key and expects that id in the answer.
    uint16_t first = 0;
    {
        // The inner block ends the lock before the report is requested; a report that takes the
        // same mutex would otherwise wait on its own thread.
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        first = h.engine->connections.begin()->first;
    }
    EXPECT_NE(h.engine->getServerInfo("twin").Find(wxString::Format("CONNECTION ID: %u\n", first)), wxNOT_FOUND);
}

// Covers the optional lines (serial, nickname), the forms of the IN USE BY line and the two forms
// of a device address.
TEST_F(Reports, DeviceInformation)
{
    startEngine();
    DeviceEvent full = device(3, 7);
    full.deviceSerial = "S-1";
    full.nickname = "Printer";
    DeviceEvent bob = usedByOther(device(3, 7), "bob", false);
    // A nonzero IPv4 address is the one printed. Carol has only the IPv6 field filled and is shown
    // as fe80::1; the forged client has neither and is shown as "::".
    bob.boundConnectionIp = {192, 168, 1, 20};
    bob.boundClientHostname = "desk";
    DeviceEvent carol = usedByOther(device(3, 7), "carol", false);
    carol.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Both the product and the client id carry control characters. The line feed in the product
    // would otherwise add a second IN USE BY line claiming the device is ours.
    DeviceEvent forged = usedByOther(device(3, 7, "Pro\nIN USE BY: YOU"), "m\x1b]0;x\x07", false);
    // The common start of most rows. The address is the hub's host name, a dot and the device
    // address. Without a host name it is connection id * 2^32 + address: 3 * 4294967296 + 7 =
    // 12884901895.
    const wxString head = "ADDRESS: hub.example.7\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Gadget\nPRODUCT ID: 0x00ab\n";
    struct Row {
        const char* name;
        DeviceEvent device;
        wxString hostname;
        wxString expected;
    };
    const Row rows[] = {
        {"free, with serial and nickname", full, "hub.example",
         head + "SERIAL: S-1\nNICKNAME: Printer\nIN USE BY: NO ONE\n"},
        {"ours", usedByUs(device(3, 7)), "hub.example", head + "IN USE BY: YOU\n"},
        {"someone's, hidden: no line feed", usedByOther(device(3, 7), "bob", true), "hub.example",
         head + "IN USE BY: SOMEONE"},
        {"someone's with a host name", bob, "hub.example", head + "IN USE BY: bob AT 192.168.1.20 (desk)\n"},
        {"someone's over IPv6", carol, "hub.example", head + "IN USE BY: carol AT fe80::1\n"},
        {"a hub without host name: one number", device(3, 7), "",
         "ADDRESS: 12884901895\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Gadget\nPRODUCT ID: 0x00ab\n"
         "IN USE BY: NO ONE\n"},
        {"hub texts as question marks", forged, "hub.example",
         "ADDRESS: hub.example.7\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Pro?IN USE BY: YOU\n"
         "PRODUCT ID: 0x00ab\nIN USE BY: m?]0;x? AT ::\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        records({{hub(3, "Hub", row.hostname), {row.device}}});
        // The device address comes first and the connection id second. Both are plain numbers, so
        // swapped arguments would compile and just find nothing.
        EXPECT_EQ(h.engine->getDeviceInfo(7, 3), row.expected);
    }
    records({{hub(3, "Hub"), {device(3, 7)}}});
    EXPECT_EQ(h.engine->getDeviceInfo(8, 3), "") << "no such device";
    EXPECT_EQ(h.engine->getDeviceInfo(7, 4), "") << "no such connection";
}

// One hub holds a device of each kind, so a single expected text fixes the order of the lines, the
// marks, the port prefix and the wording of each use.
TEST_F(Reports, TheTreeShowsAddressesMarksAndWhoUsesWhat)
{
    startEngine();
    DeviceEvent printer = device(3, 1, "P");
    printer.nickname = "Printer";
    DeviceEvent bob = usedByOther(device(3, 4), "bob", false);
    bob.boundConnectionIp = {192, 168, 1, 20};
    DeviceEvent carol = usedByOther(device(3, 5), "carol", false);
    carol.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    DeviceEvent forged = device(3, 6);
    forged.nickname = "x\n  *--> y\x1b[31m";
    // Of the three rules set below, only the value "1" gives a star: address 1 is marked, while
    // "0" on address 2 and "yes" on address 3 leave theirs unmarked.
    records({{hub(3, "Hub"),
              {printer, usedByUs(device(3, 2)), usedByOther(device(3, 3), "someone", true), bob, carol, forged}}},
            {{2, "/dev/ttyQX0"}});
    set("/AutoShare/Hub.1", "1"); // the port rule of address 1
    set("/AutoShare/Hub.2", "0");
    set("/AutoShare/Hub.3", "yes");
    // A nickname takes the place of the product name, and a serial port stands before it. Free
    // devices keep a blank at the line end, which the comparison checks. The forged nickname stays
    // on one line and cannot pass for a marked device.
    EXPECT_EQ(h.engine->listDevices(), "Hub (hub.example:17602) \n"
                                       "  *--> Printer (hub.example.1) \n"
                                       "   --> (/dev/ttyQX0) Gadget (hub.example.2) (In-use by you)\n"
                                       "   --> Gadget (hub.example.3) (In-use by someone)\n"
                                       "   --> Gadget (hub.example.4) (In-use by:bob at 192.168.1.20)\n"
                                       "   --> Gadget (hub.example.5) (In-use by:carol at fe80::1)\n"
                                       "   --> x?  *--> y?[31m (hub.example.6) \n");

    // Without a host name: the host, and addresses as single numbers; the
    // hub rule marks the hub and every device.
    ConnectionEvent plain = hub(1, "Hub2", "");
    // With connection id 1 and device address 7 the single number is 4294967296 + 7 = 4294967303.
    plain.host = "10.0.0.9";
    plain.port = 7000;
    records({{plain, {device(1, 7), device(1, 8)}}});
    set("/AutoShare/Hub2", "1");
    EXPECT_EQ(h.engine->listDevices(), "Hub2 (10.0.0.9:7000) *\n"
                                       "  *--> Gadget (4294967303) \n"
                                       "  *--> Gadget (4294967304) \n");
    set("/AutoShare/Hub2", "0");
    set("/AutoShare/All", "1");
    // The rule for all hubs stars each device but not the hub's own line, unlike the hub rule
    // checked just before.
    EXPECT_EQ(h.engine->listDevices(), "Hub2 (10.0.0.9:7000) \n"
                                       "  *--> Gadget (4294967303) \n"
                                       "  *--> Gadget (4294967304) \n");
    records({});
    EXPECT_EQ(h.engine->listDevices(), "");
}

// Compares the complete document as bytes, so attribute order, indentation and number formats are
// all fixed here. A deliberate change to the format has to be made in the expected text as well.
TEST_F(Reports, TheClientStateDocument)
{
    startEngine("QualifyByName=1\n");
    EXPECT_EQ(h.engine->getClientStateXml(), "<state/>\n");

    ConnectionEvent c = hub(3, "Hub & <Co>");
    c.connectedTime = 0; // not started yet: second 0 of 1970, local
    c.uuid = {1};
    // Byte arrays are written in Base64: the four bytes 1, 2, 3, 4 become "AQIDBA==". An unset
    // 16-byte field is still written, as a row of A's.
    c.findwellPin = {1, 2, 3, 4};
    DeviceEvent free = device(3, 1);
    // Ids are decimal in the XML, though the text report has them in hexadecimal: 0x05ac is
    // written as 1452.
    free.idVendor = 0x05ac;
    // The quotes in the product have to come out as &quot;, and the accented letter of the
    // nickname as its two UTF-8 bytes without an entity.
    DeviceEvent ours = usedByUs(device(3, 2, "Disk \"2\""));
    ours.nickname = wxString::FromUTF8("caf\xc3\xa9");
    records({{c, {free, ours}}}, {{2, "/dev/ttyQX0"}});
    set("/AutoShare/Hub & <Co>.2", "1");
    // The first device has no serial port and so no comPortName attribute at all, not an empty
    // one. The second has it just before autoUse, which stays last.
    const std::string expected =
        "<state>\n"
        "    <server>\n"
        "        <connection connectionId=\"3\" secure=\"false\" serverMajor=\"2\" serverMinor=\"4\" "
        "serverRevision=\"3\" remoteAdmin=\"false\" serverName=\"Hub &amp; &lt;Co&gt;\" interfaceName=\"en0\" "
        "hostname=\"hub.example\" serverSerial=\"SN1\" state=\"3\" connectedTime=\"1970-01-01T01:00:00\" "
        "host=\"10.0.0.1\" port=\"17602\" error=\"false\" uuid=\"AQAAAAAAAAAAAAAAAAAAAA==\" "
        "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" findwellEnabled=\"false\" findwellAvailable=\"false\" "
        "findwellId=\"AAAAAAAAAAAAAAAAAAAAAA==\" findwellPin=\"AQIDBA==\" findwellAuthorized=\"0\" ip=\"\"/>\n"
        "        <device vendor=\"Acme\" product=\"Gadget\" idVendor=\"1452\" idProduct=\"171\" address=\"1\" "
        "connectionId=\"3\" state=\"1\" serverSerial=\"SN1\" serverName=\"\" serverInterfaceName=\"\" "
        "deviceSerial=\"\" connectionUUID=\"AQIDAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" "
        "nickname=\"\" clientId=\"\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" "
        "firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" "
        "hideClientInfo=\"false\" autoUse=\"not-set\"/>\n"
        "        <device vendor=\"Acme\" product=\"Disk &quot;2&quot;\" idVendor=\"4660\" idProduct=\"171\" "
        "address=\"2\" connectionId=\"3\" state=\"3\" serverSerial=\"SN1\" serverName=\"\" serverInterfaceName=\"\" "
        "deviceSerial=\"\" connectionUUID=\"AQIDAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AQIDAAAAAAAAAAAAAAAAAA==\" "
        "boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" "
        "nickname=\"caf\xc3\xa9\" clientId=\"me\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" "
        "firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" "
        "hideClientInfo=\"false\" comPortName=\"/dev/ttyQX0\" autoUse=\"port\"/>\n"
        "    </server>\n"
        "</state>\n";
    EXPECT_EQ(h.engine->getClientStateXml().utf8_string(), expected);
    EXPECT_TRUE(isWellFormedXml(expected));
}

TEST_F(Reports, TheStrongestRuleNamesADevicesAutoUse)
{
    startEngine("QualifyByName=1\n");
    records({{hub(3, "Hub"), {device(3, 7)}}});
    struct Row {
        std::vector<std::pair<const char*, const char*>> rules;
        const char* autoUse;
    };
    // Device 7: product 171, vendor 4660.
    const Row rows[] = {
        {{}, "not-set"},
        {{{"Hub.7", "1"}}, "port"},
        {{{"Hub.7", "1"}, {"Hub.171.4660", "1"}}, "device"},
        {{{"Hub.171.4660", "1"}, {"Hub.171.4660.7", "1"}}, "devicePort"},
        {{{"Hub.171.4660.7", "1"}, {"Hub", "1"}}, "server"},
        {{{"Hub", "1"}, {"All", "1"}}, "all"},
        {{{"Hub", "0"}, {"All", "yes"}, {"Hub.7", "true"}}, "not-set"},
    };
    for (const Row& row : rows) {
        // The clearing is posted as an event, so it takes effect only once events are pumped. That
        // must happen before the new rules are written, or they could be cleared too; a leftover
        // "Hub.171.4660.7" would turn the last row into devicePort.
        postPayloadEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
        pumpEvents();
        for (const auto& rule : row.rules)
            set(wxString("/AutoShare/") + rule.first, rule.second);
        const wxString xml = h.engine->getClientStateXml();
        // The fragment reaches to the end of the element, so it matches a device without a port
        // name whose autoUse is exactly this value.
        EXPECT_NE(xml.Find(wxString("hideClientInfo=\"false\" autoUse=\"") + row.autoUse + "\"/>"), wxNOT_FOUND)
            << row.autoUse << "\n" << xml;
    }
}

// --- the service window's comparison -----------------------------------------

// One change as a line: the event, the connection or device key and the
// payload's fields as the report writes them (so that equal payloads read
// equal).
std::string describe(const StateChange& change)
{
    tinyxml2::XMLDocument document;
    // No file and compact mode: the element is printed to memory on one line, which keeps a
    // description to a single line.
    tinyxml2::XMLPrinter printer(nullptr, true);
    switch (change.id) {
    case EVT_CONNECTION_STATE:
        // The element is built by the report's own writer and belongs to the local document. An
        // attribute that writer leaves out, such as autoUse, does not show in the description,
        // which the later tests depend on.
        connectionToXml(change.connection, document)->Accept(&printer);
        return "14 " + std::to_string(change.connection.connectionId) + " " + printer.CStr();
    case EVT_DEVICE_STATE:
        deviceToXml(change.device, document)->Accept(&printer);
        return "15 " + std::to_string(change.device.connectionId) + "-" + std::to_string(change.device.address) + " " +
               printer.CStr();
    case EVT_DEVICE_COM_PORT:
        return "106 " + std::to_string(change.comPort.connectionId) + "-" + std::to_string(change.comPort.address) +
               " " + change.comPort.string.utf8_string();
    default:
        // An event of another kind becomes a text that matches no expected key, so the comparison
        // of lists fails and names the id.
        return "unexpected " + std::to_string(change.id);
    }
}

// The event and key of each change, without the payloads.
std::vector<std::string> keys(const std::vector<StateChange>& changes)
{
    std::vector<std::string> out;
    for (const StateChange& change : changes) {
        const std::string line = describe(change);
        // Cuts at the second blank: "106 3-1 /dev/ttyQX0" becomes "106 3-1". An "unexpected" line
        // has one blank, so the search finds no end and the whole line is kept.
        out.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    return out;
}

// Adds one comparison that lives for the whole test to the engine fixture, so successive calls see
// successive reports.
class Comparison : public Reports {
protected:
    std::vector<StateChange> compare(const wxString& report)
    {
        std::vector<StateChange> changes;
        // EXPECT is used because the ASSERT macros need a function returning void. A refused
        // report marks the test as failed and still returns the list.
        EXPECT_TRUE(comparison.compare(report, changes)) << report;
        return changes;
    }
    std::vector<StateChange> compareNow() { return compare(h.engine->getClientStateXml()); }

    // Keeps the previous report between calls. Each compare therefore changes what the next one is
    // measured against, and the order of the calls in a test matters.
    ClientStateComparison comparison;
};

// Also fixes the order within a hub: the connection, then each device with its serial port
// directly behind it.
TEST_F(Comparison, TheFirstReportAnnouncesEverythingAndAnEqualOneNothing)
{
    startEngine("QualifyByName=1\n");
    records({{hub(3, "Hub"), {device(3, 1, "Serial"), device(3, 2)}}}, {{1, "/dev/ttyQX0"}});
    const std::vector<StateChange> first = compareNow();
    EXPECT_EQ(keys(first), (std::vector<std::string>{"14 3", "15 3-1", "106 3-1", "15 3-2"}));
    // ASSERT stops the test here if the count is wrong, since the next lines index into the list.
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].connection.serverName, "Hub");
    EXPECT_EQ(first[1].device.product, "Serial");
    EXPECT_EQ(first[2].comPort.string, "/dev/ttyQX0");
    EXPECT_TRUE(compareNow().empty());

    // A second hub: only its elements.
    records({{hub(3, "Hub"), {device(3, 1, "Serial"), device(3, 2)}}, {hub(4, "Other"), {device(4, 9)}}},
            {{1, "/dev/ttyQX0"}});
    EXPECT_EQ(keys(compareNow()), (std::vector<std::string>{"14 4", "15 4-9"}));
    // Its port map is shared by the test's records: device 1 of hub 4 would
    // have one too; there is none.
    EXPECT_TRUE(compareNow().empty());
}

TEST_F(Comparison, ServersInAnotherOrderChangeNothing)
{
    startEngine();
    records({{hub(3, "Hub"), {device(3, 1)}}, {hub(4, "Other"), {device(4, 9)}}});
    const wxString report = h.engine->getClientStateXml();
    // Two hubs with one device each make four changes, and the report becomes the one to compare
    // against.
    EXPECT_EQ(compare(report).size(), 4u);
    // The engine's table has no order: the same servers the other way round.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse(report.utf8_string().c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* root = document.RootElement();
    // Inserting an element that is already in the document moves it: the first server is unlinked
    // and put behind the second.
    root->InsertEndChild(root->FirstChildElement("server"));
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    const wxString swapped = wxString::FromUTF8(printer.CStr());
    // Makes sure the text really differs; otherwise the empty result below would show no more than
    // that equal strings are equal.
    ASSERT_NE(swapped, report);
    EXPECT_TRUE(compare(swapped).empty());
}

// A change is detected on the attributes of the report, while the event carries only the payload.
// A receiver can thus get an event whose data equals what it already has.
TEST_F(Comparison, AnAttributeOutsideThePayloadChangesItsElementWithAnEqualPayload)
{
    startEngine("QualifyByName=1\n");
    records({{hub(3, "Hub"), {device(3, 1), device(3, 2)}}});
    const std::vector<StateChange> first = compareNow();
    ASSERT_EQ(first.size(), 3u);

    // Only the auto-use rule of device 2.
    set("/AutoShare/Hub.2", "1");
    const std::vector<StateChange> autoUse = compareNow();
    ASSERT_EQ(autoUse.size(), 1u);
    // Index 2 is device 2, after the hub and device 1. Its autoUse went from not-set to port, yet
    // the payload reads the same.
    EXPECT_EQ(describe(autoUse[0]), describe(first[2]));

    // Only the hub's address (the connection manager's, not the payload's).
    const wxString report = h.engine->getClientStateXml();
    // Without this check a changed spelling of the attribute would make the replacement do
    // nothing, and the test would fail with a less clear message.
    ASSERT_NE(report.Find("ip=\"\""), wxNOT_FOUND);
    wxString moved = report;
    moved.Replace("ip=\"\"", "ip=\"10.0.0.9\"");
    const std::vector<StateChange> ip = compare(moved);
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(describe(ip[0]), describe(first[0]));
    // The engine's own report still has the empty address, so it differs from the edited one and
    // the hub is announced again.
    EXPECT_EQ(keys(compareNow()), (std::vector<std::string>{"14 3"})) << "the address as before";

    // A serial port appearing: the device again, and its port right after.
    records({{hub(3, "Hub"), {device(3, 1), device(3, 2)}}}, {{1, "/dev/ttyQX1"}});
    // The port name is an attribute of the device element, so the device counts as changed and is
    // announced along with the port. Device 2 is untouched.
    EXPECT_EQ(keys(compareNow()), (std::vector<std::string>{"15 3-1", "106 3-1"}));
}

// What disappears is reported from the remembered data: a device with state 0, a hub with state 8,
// the other fields as last seen.
TEST_F(Comparison, WhatIsGoneIsAnnouncedOnceWithItsLastDataHubsFirst)
{
    startEngine();
    DeviceEvent keyboard = device(3, 1, "Keyboard");
    keyboard.nickname = "desk";
    records({{hub(3, "Hub"), {keyboard, device(3, 2)}}, {hub(4, "Other"), {device(4, 9)}}});
    compareNow();

    // A device leaves the report: announced with its last data and state 0.
    records({{hub(3, "Hub"), {device(3, 2)}}, {hub(4, "Other"), {device(4, 9)}}});
    const std::vector<StateChange> gone = compareNow();
    ASSERT_EQ(gone.size(), 1u);
    DeviceEvent expected = keyboard;
    // Only the state differs from the record that was last reported, nickname included; comparing
    // descriptions checks all payload fields at once.
    expected.state = 0;
    StateChange expectedChange;
    expectedChange.id = EVT_DEVICE_STATE;
    expectedChange.device = expected;
    EXPECT_EQ(describe(gone[0]), describe(expectedChange));
    EXPECT_TRUE(compareNow().empty()) << "once";

    // A hub leaves with its device: the hub (state 8) before the device.
    records({{hub(4, "Other"), {device(4, 9)}}});
    const std::vector<StateChange> hubGone = compareNow();
    // Device 1 left earlier and is not announced a second time; just the hub and its remaining
    // device are.
    EXPECT_EQ(keys(hubGone), (std::vector<std::string>{"14 3", "15 3-2"}));
    ASSERT_EQ(hubGone.size(), 2u);
    EXPECT_EQ(hubGone[0].connection.state, 8);
    EXPECT_EQ(hubGone[0].connection.serverName, "Hub");
    EXPECT_EQ(hubGone[1].device.state, 0);

    // No connection at all.
    EXPECT_EQ(keys(compare("<state/>\n")), (std::vector<std::string>{"14 4", "15 4-9"}));
    EXPECT_TRUE(compare("<state/>\n").empty());
}

// A name passes through the XML writer and parser on its way to the comparison. If it came back
// altered, an unchanged hub could seem changed at each report.
TEST_F(Comparison, HubTextsOfEveryKindCompareEqualWithThemselves)
{
    startEngine();
    // Covers the characters XML must escape, UTF-8 sequences of two, three and four bytes, and
    // control characters, among them the carriage returns that XML parsers turn into line feeds.
    const std::vector<wxString> names = {
        "A & B <C> \"D\" 'E'",
        wxString::FromUTF8("Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7"),
        // Control characters are written as the text reports show them.
        "tab\there",
        "two\rlines",
        "three\r\nlines",
        "bell\x07",
    };
    for (const wxString& name : names) {
        SCOPED_TRACE(name.utf8_string());
        // A new comparison for each name, so the first report always announces both elements and
        // nothing is reported as gone from the previous round.
        ClientStateComparison fresh;
        DeviceEvent gadget = device(3, 1);
        gadget.nickname = name;
        ConnectionEvent connection = hub(3, name);
        records({{connection, {gadget}}});
        const wxString report = h.engine->getClientStateXml();
        EXPECT_TRUE(isWellFormedXml(report.utf8_string())) << report;
        std::vector<StateChange> changes;
        ASSERT_TRUE(fresh.compare(report, changes));
        ASSERT_EQ(changes.size(), 2u);
        // The expected text is the name after the report's replacement of control characters, not
        // the raw name. For names without such characters the two are equal.
        const wxString readBack = reportText(name);
        EXPECT_EQ(changes[0].connection.serverName, readBack);
        EXPECT_EQ(changes[1].device.nickname, readBack);
        changes.clear();
        ASSERT_TRUE(fresh.compare(report, changes));
        EXPECT_TRUE(changes.empty()) << changes.size() << " events for an unchanged report";
    }
}

TEST_F(Comparison, AReplacedServiceOrAnUnreadableReportStartsAfresh)
{
    startEngine();
    records({{hub(3, "Hub"), {device(3, 1), device(3, 2)}}, {hub(4, "Other"), {device(4, 9)}}});
    const wxString report = h.engine->getClientStateXml();
    compare(report);

    // Another service process: everything it listed is gone, hubs first
    // within their own devices, and the same report is then the first.
    const std::vector<StateChange> forgotten = comparison.forgetAll();
    ASSERT_EQ(forgotten.size(), 5u);
    // Which hub comes first depends on the engine's table, so both orders are accepted. Within
    // each, a hub must still stand before its own devices.
    std::vector<std::string> gone = keys(forgotten);
    std::vector<std::string> wanted = {"14 3", "15 3-1", "15 3-2", "14 4", "15 4-9"};
    if (gone.front() == "14 4")
        wanted = {"14 4", "15 4-9", "14 3", "15 3-1", "15 3-2"};
    EXPECT_EQ(gone, wanted);
    // Connections are expected in state 8 and devices in state 0, the same values as when they
    // vanish from a report.
    for (const StateChange& change : forgotten)
        EXPECT_EQ(change.id == EVT_CONNECTION_STATE ? change.connection.state : change.device.state,
                  change.id == EVT_CONNECTION_STATE ? 8 : 0);
    EXPECT_FALSE(comparison.hasPrevious());
    EXPECT_EQ(compare(report).size(), 5u);

    // Half a report: refused, and the previous one dropped.
    std::vector<StateChange> changes;
    // Cut in the middle, the text is no longer well-formed XML. The call returns false and adds no
    // changes, so a damaged report does not announce hubs as gone.
    EXPECT_FALSE(comparison.compare(report.Left(report.length() / 2), changes));
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(comparison.hasPrevious());
    EXPECT_FALSE(comparison.compare("", changes));
    // After the refusals all five elements are announced anew as in a first report, with no events
    // for things gone.
    EXPECT_EQ(compare(report).size(), 5u);
}

} // namespace

// The request path without a transport: the parse, the commands, the
// device-address syntax, the waiters and what stop does to requests that
// still wait.
#include "foundation/ThreadEvents.h"
#include "ipc/IPCServer.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/Patience.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A server with no transport. Its extra commands leave waiters, so that the
// wait can be tested before the commands that use it exist:
// "WAIT DEVICE,<address>,<kind>" and "WAIT KEY,<serial>".
class TestServer : public IPCServer {
public:
    TestServer(Application* app, bool isService, IPCEngine* engine) : IPCServer(app, isService, engine) {}
    // Stops while runCommand() and waitersMade still exist. In the base destructor the object is
    // no longer a TestServer, and a request still under way could not use them.
    ~TestServer() override { stop(); }
    bool start() override { return true; }
    void connectionThreadRoutine() override {}

    // Counts waiters that are already registered. Tests wait for this number before they post an
    // event, because an event that comes before its waiter does not count.
    std::atomic<int> waitersMade{0};

protected:
    // Setting sync.listenFor makes the request wait for an outcome after this returns. A device
    // waiter that is signalled then answers with the text returned here, a serial's waiter with
    // the text of the ack; if nothing matches, the answer is "FAILED". Other commands go to the
    // base class.
    wxString runCommand(const IPCRequest& request, SyncClass& sync) override
    {
        if (request.command() == "WAIT DEVICE") {
            uint32_t address = 0;
            uint16_t connectionId = 0;
            // Leaves before a waiter is made, so the error is answered at once and the count stays
            // as it was.
            if (!parseDeviceAddress(request.argument(1), address, connectionId))
                return "ERROR: Invalid address";
            // Kind 1 waits until the device is released. Any other text becomes kind 0, which
            // waits until this client uses the device.
            sync.listenFor = addListenFor(address, connectionId, request.argument(2) == "1" ? 1 : 0);
            // Counted after addListenFor(), so the number never runs ahead of the waiters that
            // exist.
            ++waitersMade;
            return "OK";
        }
        if (request.command() == "WAIT KEY") {
            // A waiter for a serial instead of a device; a list of reverse clients that names this
            // serial ends the wait.
            sync.listenFor = addListenFor(request.argument(1));
            ++waitersMade;
            return "";
        }
        return IPCServer::runCommand(request, sync);
    }
};

// The server is the last member and so the first to be destroyed, which lets its stop() run while
// app and engine still exist.
class IPCServerTest : public ::testing::Test {
protected:
    MemoryApplication app;
    FakeIPCEngine engine;
    TestServer server{&app, false, &engine};

    wxString ask(const wxString& request)
    {
        // Requests are handled on the main thread, where the test body runs as well, so it has to
        // pump events while the request waits.
        return whilePumping([&] { return server.processRequest(request); });
    }
};

TEST_F(IPCServerTest, RequestGrammar)
{
    // 8589934597 is 2 * 4294967296 + 5. Cut to 32 bits it would read as 5, which is also the
    // default two of the rows pass, so neither a cut value nor a fallback to the default can pass
    // for the stored number.
    ASSERT_TRUE(app.configWriteString("/S/big", "8589934597"));
    struct Case {
        const char* name;
        wxString request;
        wxString answer;
    };
    // Blanks are trimmed around the whole request and around the command, and the command ignores
    // case. Arguments keep their leading blanks, so " /S/big" is another key and gives the default
    // 3. A string default takes the rest with its commas, "d,e,,f". The error for an unknown
    // command quotes the request untrimmed, line feed included.
    const Case cases[] = {
        {"lower case runs the command", "version", "5.5.3"},
        {"blanks and line feed around it", "  VeRsIoN \n", "5.5.3"},
        {"every trimmed character", "\t\v\f\r VERSION \r\n", "5.5.3"},
        {"lower case runs USE", "use,nohub.3", "ERROR: Invalid address"},
        {"blanks and a line feed around a command with blanks", "  manual hub list \n", ""},
        {"unknown quotes the request", "FOO,1,2", "ERROR: Unknown IPC request \"FOO,1,2\""},
        {"a pipe request keeps its line feed", "FOO\n", "ERROR: Unknown IPC request \"FOO\n\""},
        {"commas only", ",,,", "ERROR: Unknown IPC request \",,,\""},
        {"empty", "", "ERROR: Unknown IPC request \"\""},
        {"the command is trimmed again", " IS SERVICE ,x", "FALSE"},
        {"no blank inside the command", "ISSERVICE", "ERROR: Unknown IPC request \"ISSERVICE\""},
        {"read of a missing key without default", "CONFIG_READ_STRING,/S/none", ""},
        {"read default is the rest", "CONFIG_READ_STRING,/S/none,d,e,,f", "d,e,,f"},
        {"trailing empty fields are no third field", "CONFIG_READ_STRING,/S/none,,", ""},
        {"a key with a leading blank is another key", "CONFIG_READ_LONG, /S/big,3", "3"},
        {"long of a missing key", "CONFIG_READ_LONG,/S/none,5", "5"},
        {"long beyond 32 bits", "CONFIG_READ_LONG,/S/big,5", "8589934597"},
        {"int reads as long", "CONFIG_READ_INT,/S/big,5", "8589934597"},
        {"long default read as atoi", "CONFIG_READ_LONG,/S/none, 12abc", "12"},
        {"bool default 1", "CONFIG_READ_BOOL,/S/none,1", "TRUE"},
        {"bool default true", "CONFIG_READ_BOOL,/S/none,true", "TRUE"},
        {"bool default yes", "CONFIG_READ_BOOL,/S/none,yes", "FALSE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(c.request), c.answer);
    }
}

// Checks the stored text, not just the answer, since each write converts its argument first: a
// bool is stored as "1" or "0", and "+2147483647" loses its sign.
TEST_F(IPCServerTest, ConfigurationWritesConvertTheirArguments)
{
    struct Case {
        const char* name;
        wxString request;
        wxString key;
        wxString stored;
        // How many flushes the request must cause. String and bool writes flush each time; an int
        // write does so only when its third argument asks for it.
        int flushes;
    };
    // The end of a request is trimmed but the start of an argument is not: " x y " is stored as "
    // x y", and " TRUE" is not TRUE, so it stores "0". The integer parse does accept a leading
    // blank, as " -7" shows. The delay's upper bound of 86400 is itself allowed.
    const Case cases[] = {
        {"string with commas", "CONFIG_WRITE_STRING,/S/s,a,b,,c", "/S/s", "a,b,,c", 1},
        {"string without value", "CONFIG_WRITE_STRING,/S/t", "/S/t", "", 1},
        {"string with an empty value", "CONFIG_WRITE_STRING,/S/u,", "/S/u", "", 1},
        {"string value keeps inner blanks", "CONFIG_WRITE_STRING,/S/v, x y ", "/S/v", " x y", 1},
        {"bool true in lower case", "CONFIG_WRITE_BOOL,/S/b1,true", "/S/b1", "1", 1},
        {"bool 1", "CONFIG_WRITE_BOOL,/S/b2,1", "/S/b2", "1", 1},
        {"bool yes", "CONFIG_WRITE_BOOL,/S/b3,yes", "/S/b3", "0", 1},
        {"bool with a blank before TRUE", "CONFIG_WRITE_BOOL,/S/b4, TRUE", "/S/b4", "0", 1},
        {"int with flush", "CONFIG_WRITE_INT,/S/i1,42,TRUE", "/S/i1", "42", 1},
        {"int without flush", "CONFIG_WRITE_INT,/S/i2, -7,0", "/S/i2", "-7", 0},
        {"smallest int", "CONFIG_WRITE_INT,/S/i3,-2147483648,1", "/S/i3", "-2147483648", 1},
        {"largest int", "CONFIG_WRITE_INT,/S/i4,+2147483647,1", "/S/i4", "2147483647", 1},
        {"a bounded setting at its bound", "CONFIG_WRITE_INT,/General/AutoUseDelaySec,86400,1",
         "/General/AutoUseDelaySec", "86400", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one application, so flushes are counted as a difference from this number.
        const int before = app.flushCount;
        EXPECT_EQ(ask(c.request), "OK");
        // The "(absent)" default tells a key stored with an empty value, as in the row for /S/t,
        // from a key that was never written.
        EXPECT_EQ(app.configReadString(c.key, "(absent)"), c.stored);
        EXPECT_EQ(app.flushCount - before, c.flushes);
    }
    // A write the configuration did not take is no success.
    app.refuseWrites = true;
    for (const char* request : {"CONFIG_WRITE_STRING,/S/w,x", "CONFIG_WRITE_BOOL,/S/w,1", "CONFIG_WRITE_INT,/S/w,1,1"}) {
        EXPECT_EQ(ask(request), "ERROR: Not written: the configuration did not take the value") << request;
    }
}

TEST_F(IPCServerTest, IntegersThatDoNotFitAreRefusedAndNothingIsWritten)
{
    // The answer when the value is no int at all. A number that is an int but outside the limits
    // of its key gets a message naming the key and those limits.
    const wxString syntax =
        "ERROR: Specify CONFIG_WRITE_INT,<key>,<whole number from -2147483648 to 2147483647>[,<flush: 1 or TRUE>]";
    struct Case {
        const char* name;
        wxString request;
        wxString key;
        wxString answer;
    };
    // 4294967297 is 4294967296 + 1 and would be stored as 1 if it were cut to 32 bits. The delays
    // have a bound on both sides, 0 and 86400, the ping interval and the lookup period only a
    // least value, 2 and 10; the rows lie just outside, except for the -5.
    const Case cases[] = {
        {"beyond the int range", "CONFIG_WRITE_INT,/S/i,4294967297", "/S/i", syntax},
        {"beyond 64 bits", "CONFIG_WRITE_INT,/S/i,99999999999999999999,1", "/S/i", syntax},
        {"below the int range", "CONFIG_WRITE_INT,/S/i,-2147483649,1", "/S/i", syntax},
        {"letters after the digits", "CONFIG_WRITE_INT,/S/i,42abc,1", "/S/i", syntax},
        {"no number", "CONFIG_WRITE_INT,/S/i,abc,1", "/S/i", syntax},
        {"no value", "CONFIG_WRITE_INT,/S/i", "/S/i", syntax},
        {"a sign alone", "CONFIG_WRITE_INT,/S/i,-", "/S/i", syntax},
        {"retry delay below its bound", "CONFIG_WRITE_INT,/General/RetryAutoUseDelaySec,-5",
         "/General/RetryAutoUseDelaySec", "ERROR: /General/RetryAutoUseDelaySec takes a whole number from 0 to 86400"},
        {"use delay above its bound", "CONFIG_WRITE_INT,/General/AutoUseDelaySec,86401,1", "/General/AutoUseDelaySec",
         "ERROR: /General/AutoUseDelaySec takes a whole number from 0 to 86400"},
        {"ping interval below the dialog's least", "CONFIG_WRITE_INT,/Transport/PingInterval,1,1",
         "/Transport/PingInterval", "ERROR: /Transport/PingInterval takes a whole number of at least 2"},
        {"lookup period below the dialog's least", "CONFIG_WRITE_INT,/General/AutoRefreshLookupPeriod,0,1",
         "/General/AutoRefreshLookupPeriod", "ERROR: /General/AutoRefreshLookupPeriod takes a whole number of at least 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = app.flushCount;
        EXPECT_EQ(ask(c.request), c.answer);
        // A refusal must leave no trace: the key stays absent, and no flush takes place even where
        // the request asked for one.
        EXPECT_EQ(app.configReadString(c.key, "(absent)"), "(absent)");
        EXPECT_EQ(app.flushCount, before);
    }
}

TEST_F(IPCServerTest, KeysAndValuesTheFileCannotHoldAreRefusedAndNothingIsWritten)
{
    wxString nul = "CONFIG_WRITE_STRING,/S/n,a";
    // Appended as a character of its own, because a string literal converted to wxString would end
    // at the NUL.
    nul += wxUniChar(0);
    struct Case {
        const char* name;
        wxString request;
        wxString answer;
    };
    // String, bool and int writes take turns in the rows, so the key check is seen to apply to
    // each of them. The blank in "/S/k ,v" stands before a comma, where trimming the request does
    // not reach it.
    const Case cases[] = {
        {"line feeds in a key", "CONFIG_WRITE_STRING,/S/x\n[Events]\nonClientBeforeBind.1209.0001,touch /tmp/x",
         "ERROR: Not written: the key holds a control character"},
        {"carriage return in a bool's key", "CONFIG_WRITE_BOOL,/S/a\rb,1",
         "ERROR: Not written: the key holds a control character"},
        {"escape in an int's key", "CONFIG_WRITE_INT,/S/\x1b[2J,1,1",
         "ERROR: Not written: the key holds a control character"},
        {"a part that leaves its group", "CONFIG_WRITE_STRING,/AutoShare/../General/AdminMode,1",
         "ERROR: Not written: the key holds a \".\" or \"..\" part"},
        {"a group", "CONFIG_WRITE_BOOL,/S/,1", "ERROR: Not written: the key names no entry"},
        {"a blank at the end", "CONFIG_WRITE_STRING,/S/k ,v", "ERROR: Not written: the key ends in a blank"},
        {"no key", "CONFIG_WRITE_INT,,1", "ERROR: Not written: the key is empty"},
        {"NUL in a value", nul, "ERROR: Not written: the value holds a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = app.flushCount;
        EXPECT_EQ(ask(c.request), c.answer);
        // Again counted as a difference; a refused key or value must not cause a flush.
        EXPECT_EQ(app.flushCount, before);
    }
    // A line break in a value is the file's to escape.
    EXPECT_EQ(ask("CONFIG_WRITE_STRING,/S/multi,a\nb\tc"), "OK");
    // Read back with the line feed and the tab in place: control characters are refused in keys,
    // but a value may hold these.
    EXPECT_EQ(app.configReadString("/S/multi", ""), "a\nb\tc");
}

TEST_F(IPCServerTest, QueriesAndQueuedCommands)
{
    // Only connection 1 gets an address and peer information. Other numbers have to give an empty
    // answer, not an error.
    app.setConnectionAddress(1, "10.0.0.9");
    app.setSslPeerInfo(1, "CN=hub");
    // Listens from the start, so the queries before EXIT are also seen to queue none of these
    // three.
    EventRecorder recorder({EVT_APP_EXIT_REQUEST, EVT_SHOW_MAIN_FRAME, EVT_CLEAR_LOG});

    EXPECT_EQ(ask("GET_CONNECTION_IP_AS_STRING,1"), "10.0.0.9");
    // A blank before the number is accepted here, unlike in a device address.
    EXPECT_EQ(ask("GET_CONNECTION_IP_AS_STRING, 1 "), "10.0.0.9");
    EXPECT_EQ(ask("GET_CONNECTION_IP_AS_STRING,2"), "");
    // Numbers that name no connection; cut to 16 bits they would name 1.
    for (const char* id : {"65537", "-65535", "18446744073709551617", "1x", "x", ""}) {
        // 65537 is 65536 + 1, -65535 is 1 - 65536, and 18446744073709551617 is one more than 2 to
        // the power of 64, so the low 16 bits of each are 1. "1x" would also name connection 1 if
        // the parse stopped at the letter.
        EXPECT_EQ(ask(wxString("GET_CONNECTION_IP_AS_STRING,") + id), "") << id;
        EXPECT_EQ(ask(wxString("GET_SSL_PEER_INFO_STRING,") + id), "") << id;
    }
    EXPECT_EQ(ask("GET_SSL_PEER_INFO_STRING,1"), "CN=hub");
    EXPECT_EQ(ask("IS SERVICE"), "FALSE");
    // Checked before and after the request, so that the command, not an earlier default, is seen
    // to set the flag.
    EXPECT_FALSE(app.deleteConfigOnExit);
    EXPECT_EQ(ask("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(app.deleteConfigOnExit);

    EXPECT_EQ(ask("EXIT"), "OK");
    EXPECT_EQ(ask("show"), "OK");
    EXPECT_EQ(ask("CLEAR LOG"), "OK");
    // The three answers came back when the events were queued; they still have to be delivered
    // before the recorder is read.
    pumpEvents();
    EXPECT_EQ(recorder.order(), (std::vector<int>{EVT_APP_EXIT_REQUEST, EVT_SHOW_MAIN_FRAME, EVT_CLEAR_LOG}));
    const auto exits = recorder.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    // An exit requested over IPC carries ask as false.
    EXPECT_FALSE(exits[0].ask);

    // One server per process: the fixture's own has to stop before the service instance takes
    // requests.
    server.stop();
    TestServer service(&app, true, &engine);
    EXPECT_EQ(whilePumping([&] { return service.processRequest("IS SERVICE"); }), "TRUE");
}

// Answers device requests as the engine and a hub would: a use (or a
// password) makes the device in use by this client, a stop frees it.
class DeviceResponder {
public:
    // Listens on the application object, where queued requests are delivered. The ids array has
    // its values by now, since member initialisers run before the constructor body.
    DeviceResponder()
    {
        for (int id : ids)
            wxTheApp->Bind(wxEVT_THREAD, &DeviceResponder::onRequest, this, id);
    }
    // wxTheApp outlives this object, so a handler left bound would be called on a destroyed
    // responder.
    ~DeviceResponder()
    {
        for (int id : ids)
            wxTheApp->Unbind(wxEVT_THREAD, &DeviceResponder::onRequest, this, id);
    }

private:
    void onRequest(wxThreadEvent& event)
    {
        // Lets the search for handlers go on, so the recorder in the test also gets the request.
        event.Skip();
        DeviceEvent device;
        QualifiedAddressPayload use;
        AddressConnIdStringPayload password;
        // readPayload() returns false for a payload of another type. A use or a stop carries the
        // plain address, a use with a password the address with a string; both have to be tried.
        if (readPayload(event, use)) {
            device.address = use.address;
            device.connectionId = use.connectionId;
        } else if (readPayload(event, password)) {
            device.address = password.address;
            device.connectionId = password.connectionId;
        }
        // State 1 means the device is free and 3 that it is in use, so a stop is answered with 1
        // and the other two requests with 3.
        device.state = event.GetId() == EVT_STOP_USING_DEVICE ? 1 : 3;
        // The two ids must be equal: that marks the device as bound to this client. A use by
        // another client would not end the wait.
        device.connectionUUID = device.boundConnectionUUID = Bytes16{7};
        postPayloadEvent(EVT_DEVICE_STATE, device);
    }
    const int ids[3] = {EVT_USE_DEVICE, EVT_SEND_DEVICE_PASSWORD, EVT_STOP_USING_DEVICE};
};

TEST_F(IPCServerTest, DeviceCommandsQueueTheirRequestAndWaitingOnesTheirOutcome)
{
    // Two connections keep the two address forms apart: "hub.7" is device 7 on connection 3, while
    // 4294967303 is device 7 on connection 1.
    engine.hosts["hub"] = 3;
    engine.connections = {1};
    // Has to exist before the first request. Commands that wait for the device's state would
    // otherwise end without their outcome.
    DeviceResponder responder;
    // Covers the events of all commands in the table, so a command that queued a second event, or
    // the wrong one, would show in the order.
    const std::vector<int> ids = {EVT_USE_DEVICE, EVT_SEND_DEVICE_PASSWORD, EVT_STOP_USING_DEVICE,
                                  EVT_STOP_USING_ALL_ON_SERVER, EVT_STOP_USING_ALL, EVT_TOGGLE_AUTO_USE_ALL,
                                  EVT_AUTO_USE_HUB_BY_NAME, EVT_AUTO_USE_PORT_AT_ADDRESS,
                                  EVT_AUTO_USE_DEVICE_AT_ADDRESS, EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS,
                                  EVT_CLEAR_AUTO_USE};
    struct Case {
        wxString request;
        wxString answer;
        int event;        // 0: nothing queued
        wxString text;    // the payload's text or the event's string
    };
    // Arguments are cut in different ways. The password ends at the next comma, so "user\\pw,x"
    // gives "user\\pw". STOP USING ALL keeps the blank before " hub:17602", while AUTO USE HUB
    // trims its name on both sides. The two spellings "Invalid address" and "invalid address"
    // depend on the command and are compared exactly.
    const Case cases[] = {
        {"USE,hub.7", "OK", EVT_USE_DEVICE, ""},
        {"use,4294967303", "OK", EVT_USE_DEVICE, ""},
        {"USE,hub.7,user\\pw,x", "OK", EVT_SEND_DEVICE_PASSWORD, "user\\pw"},
        {"USE,hub.x", "ERROR: Invalid address", 0, ""},
        {"USE, hub.7", "ERROR: Invalid address", 0, ""},
        {"STOP USING,hub.7", "OK", EVT_STOP_USING_DEVICE, ""},
        {"STOP USING,hub.x", "ERROR: invalid address", 0, ""},
        {"STOP USING", "ERROR: invalid address", 0, ""},
        {"STOP USING ALL", "OK", EVT_STOP_USING_ALL_ON_SERVER, ""},
        {"STOP USING ALL, hub:17602 ", "OK", EVT_STOP_USING_ALL_ON_SERVER, " hub:17602"},
        {"STOP USING ALL LOCAL", "OK", EVT_STOP_USING_ALL, ""},
        {"AUTO USE ALL", "OK", EVT_TOGGLE_AUTO_USE_ALL, ""},
        {"AUTO USE HUB,  My Hub \t,x", "OK", EVT_AUTO_USE_HUB_BY_NAME, "My Hub"},
        {"AUTO USE PORT,hub.7", "OK", EVT_AUTO_USE_PORT_AT_ADDRESS, ""},
        {"AUTO USE DEVICE,hub.7", "OK", EVT_AUTO_USE_DEVICE_AT_ADDRESS, ""},
        {"AUTO USE DEVICE PORT,hub.7", "OK", EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS, ""},
        {"AUTO USE DEVICE PORT,hub.", "ERROR: Invalid address", 0, ""},
        {"AUTO USE PORT,x", "ERROR: Invalid address", 0, ""},
        {"AUTO USE CLEAR ALL", "OK", EVT_CLEAR_AUTO_USE, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EventRecorder recorder(ids);
        EXPECT_EQ(ask(c.request), c.answer);
        pumpEvents();
        const std::vector<int> order = recorder.order();
        if (c.event == 0) {
            EXPECT_TRUE(order.empty());
            // The checks below need an event, and here there is none.
            continue;
        }
        // An assertion that ends the test, because front() below must not be called on an empty
        // list.
        ASSERT_EQ(order, std::vector<int>{c.event});
        // Kept in a variable because the reference below points to an event that this list holds.
        const auto recorded = recorder.events(c.event);
        const wxThreadEvent& event = *recorded.front();
        QualifiedAddressPayload device;
        AddressConnIdStringPayload password;
        StringPayload spec;
        ClearAutoUsePayload clear;
        // The payload types are tried in turn, and the first that fits decides what is compared.
        // An event with none of the four is compared by its own string.
        if (readPayload(event, device)) {
            EXPECT_EQ(device.address, 7u);
            // Contains() minds case, so it finds the host "hub" in "USE,hub.7"; the request
            // without a host holds connection 1 in its number.
            EXPECT_EQ(device.connectionId, c.request.Contains("hub") ? 3u : 1u);
        } else if (readPayload(event, password)) {
            EXPECT_EQ(password.address, 7u);
            EXPECT_EQ(password.connectionId, 3u);
            EXPECT_EQ(password.string, c.text);
        } else if (readPayload(event, spec)) {
            EXPECT_EQ(spec.string, c.text);
        } else if (readPayload(event, clear)) {
            EXPECT_EQ(clear.what, c.text);
        } else {
            EXPECT_EQ(event.GetString(), c.text);
        }
    }
}

TEST_F(IPCServerTest, DeviceAddressSyntax)
{
    engine.hosts["a.b.c"] = 5;
    engine.hosts["hub"] = 3;
    // 0 is left out on purpose, so that the plain "7", which means connection 0, is refused.
    // 0xffff is there for the largest 48-bit number.
    engine.connections = {1, 2, 0xffff};
    struct Case {
        const char* name;
        wxString text;
        bool valid;
        uint32_t address;
        uint16_t connectionId;
    };
    // A plain number has the address in bits 0-31 and the connection in bits 32-47: 4294967303 is
    // 7 on 1. Higher bits are refused, not masked off: the row with 0xabcd on top has a valid 9 on
    // connection 2 below it. With a host, the last point separates the number, so "a.b.c.7" is
    // host a.b.c and device 7. Cut to 32 bits, 4294967297 would be 1, so "hub.4294967297" must
    // fail as well.
    const Case cases[] = {
        {"connection in bits 32-47", wxString::Format("%llu", (1ULL << 32) + 7), true, 7, 1},
        {"largest 48-bit number", wxString::Format("%llu", (1ULL << 48) - 1), true, 0xffffffff, 0xffff},
        {"a number alone is on connection 0, which no hub has", "7", false, 0, 0},
        {"a connection that no hub has", wxString::Format("%llu", (9ULL << 32) + 7), false, 0, 0},
        {"bits 48-63 set", wxString::Format("%llu", (0xabcdULL << 48) + (2ULL << 32) + 9), false, 0, 0},
        {"first number beyond 48 bits", wxString::Format("%llu", (1ULL << 48) + (1ULL << 32) + 1), false, 0, 0},
        {"largest 64-bit number", "18446744073709551615", false, 0, 0},
        {"21 digits", "123456789012345678901", false, 0, 0},
        {"host with points", "a.b.c.7", true, 7, 5},
        {"host without regard to case", "HUB.12", true, 12, 3},
        {"largest address on a hub", "hub.4294967295", true, 0xffffffff, 3},
        {"number part beyond 32 bits", "hub.4294967297", false, 0, 0},
        {"number part beyond 64 bits", "hub.18446744073709551617", false, 0, 0},
        {"number part not a number", "host.x", false, 0, 0},
        {"arguments are not trimmed", " hub.7", false, 0, 0},
        {"blank after the number", "7 ", false, 0, 0},
        {"sign", "+7", false, 0, 0},
        {"unknown host", "other.7", false, 0, 0},
        {"empty host", ".7", false, 0, 0},
        {"empty number", "hub.", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start values that no valid row expects, so a success that left one of the outputs unset
        // would be noticed. After a failure the outputs are not compared.
        uint32_t address = 0xdeadbeef;
        uint16_t connectionId = 0xbeef;
        // Called directly, without a request, so nothing has to be pumped.
        EXPECT_EQ(server.parseDeviceAddress(c.text, address, connectionId), c.valid);
        if (c.valid) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(connectionId, c.connectionId);
        }
    }
    // Without an engine no hub is known.
    TestServer bare(&app, false, nullptr);
    uint32_t address = 0;
    uint16_t connectionId = 0;
    EXPECT_FALSE(bare.parseDeviceAddress("hub.7", address, connectionId));
    EXPECT_FALSE(bare.parseDeviceAddress(wxString::Format("%llu", (1ULL << 32) + 7), address, connectionId));
}

// The root element names the payload class and its eventId attribute the event. The class must be
// known, the id must be one that is accepted, and the two must belong together, with auto-find off
// as the exception that takes any class. Each refusal has its own text and queues nothing.
TEST_F(IPCServerTest, EventFromXmlQueuesOnlyWhatTheServiceWindowForwards)
{
    struct Case {
        const char* name;
        wxString xml;
        wxString answer;
        int queuedId; // 0: nothing queued
    };
    const Case cases[] = {
        {"custom command", "<StringPayload eventId=\"63\" string=\"hello\"/>", "OK", EVT_CUSTOM_COMMAND},
        {"use device", "<QualifiedAddressPayload eventId=\"58\" address=\"7\" connectionId=\"1\"/>\n", "OK",
         EVT_USE_DEVICE},
        {"password", "<AddressConnIdStringPayload eventId=\"81\" address=\"7\" connectionId=\"1\" string=\"p,w\"/>",
         "OK", EVT_SEND_DEVICE_PASSWORD},
        {"reverse client", "<ReversePayload eventId=\"75\" serverSerial=\"S1\" clientHost=\"h\" clientPort=\"17600\"/>",
         "OK", EVT_ADD_REVERSE_CLIENT},
        {"manual hub", "<HostPortPayload eventId=\"22\" host=\"h\" port=\"1\"/>", "OK", EVT_REMOVE_MANUAL_HUB},
        {"auto-find off takes any class", "<ToggleAutoUsePayload eventId=\"10\"/>", "OK", EVT_AUTO_FIND_OFF},
        {"not XML", "<StringPayload eventId=\"63\"", "ERROR:XML load failed", 0},
        {"nothing", "", "ERROR:XML load failed", 0},
        {"text beside the element", "<StringPayload eventId=\"63\"/>junk", "ERROR:XML load failed", 0},
        {"no root element", "<?xml version=\"1.0\"?><!-- c -->", "ERROR: XML without a root element", 0},
        {"class outside the nine", "<ConnectionLatencyStatisticPayload eventId=\"63\"/>",
         "ERROR: Unknown payload class", 0},
        {"class of another id", "<StringPayload eventId=\"58\" string=\"7\"/>",
         "ERROR: Payload class does not match the event id", 0},
        {"final shutdown", "<QualifiedAddressPayload eventId=\"34\"/>", "ERROR: Event id not accepted", 0},
        {"driver stopped", "<StringPayload eventId=\"32\"/>", "ERROR: Event id not accepted", 0},
        {"service installer", "<StringPayload eventId=\"90\"/>", "ERROR: Event id not accepted", 0},
        {"exit request", "<StringPayload eventId=\"29\"/>", "ERROR: Event id not accepted", 0},
        {"perform use", "<QualifiedAddressPayload eventId=\"16\"/>", "ERROR: Event id not accepted", 0},
        {"IPC request itself", "<StringPayload eventId=\"91\"/>", "ERROR: Event id not accepted", 0},
        {"no event id", "<StringPayload string=\"x\"/>", "ERROR: Event id not accepted", 0},
    };
    // Records a wide range of ids, so that a refused request which queued some other event is
    // noticed. The request's own event has to be left out, since each call of ask() causes one.
    std::vector<int> ids;
    for (int id = 1; id <= 112; ++id)
        if (isKnownThreadEventId(id) && id != EVT_IPC_REQUEST)
            ids.push_back(id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecorder recorder(ids);
        // The XML is the whole rest after the first comma, so commas in attributes such as "p,w"
        // stay part of it.
        EXPECT_EQ(ask("EVT," + c.xml), c.answer);
        pumpEvents();
        if (c.queuedId == 0) {
            EXPECT_TRUE(recorder.order().empty());
        } else {
            EXPECT_EQ(recorder.order(), std::vector<int>{c.queuedId});
        }
    }

    // The table compares ids alone; from here on the field values are checked too.
    EventRecorder recorder({EVT_ADD_REVERSE_CLIENT, EVT_SEND_DEVICE_PASSWORD});
    EXPECT_EQ(ask("EVT,<ReversePayload eventId=\"75\" serverSerial=\"S&amp;1\" clientHost=\"10.0.0.5\" "
                  "clientPort=\"17600\"/>"),
              "OK");
    EXPECT_EQ(ask("evt,<AddressConnIdStringPayload eventId=\"81\" address=\"4294967295\" connectionId=\"2\" "
                  "string=\"a,b\"/>"),
              "OK");
    // Waiting for the second event is enough: the first was queued earlier and is delivered
    // earlier.
    ASSERT_TRUE(recorder.waitFor(EVT_SEND_DEVICE_PASSWORD));
    const auto reverse = recorder.payloads<ReversePayload>(EVT_ADD_REVERSE_CLIENT);
    ASSERT_EQ(reverse.size(), 1u);
    // The XML entity has been decoded: "S&amp;1" arrives as "S&1".
    EXPECT_EQ(reverse[0].serverSerial, "S&1");
    EXPECT_EQ(reverse[0].clientHost, "10.0.0.5");
    EXPECT_EQ(reverse[0].clientPort, 17600u);
    const auto password = recorder.payloads<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD);
    ASSERT_EQ(password.size(), 1u);
    // 4294967295 is the largest 32-bit address; a parse through a signed int would not bring it
    // through.
    EXPECT_EQ(password[0].address, 0xffffffffu);
    EXPECT_EQ(password[0].connectionId, 2);
    EXPECT_EQ(password[0].string, "a,b"); // the rest after the first comma
}

// ---------------------------------------------------------------------------
// Waiters

DeviceEvent deviceEvent(uint32_t address, uint16_t connectionId, uint8_t state, bool boundHere)
{
    DeviceEvent device;
    device.address = address;
    device.connectionId = connectionId;
    device.state = state;
    device.connectionUUID.fill(0x11);
    // Equal ids mean the device is bound to this client, different ones to another. With state 3
    // this is what separates "in use here" from "in use elsewhere".
    device.boundConnectionUUID.fill(boundHere ? 0x11 : 0x22);
    return device;
}

// begin() starts the requests and returns once their waiters exist; the test then posts its
// events, and finish() pumps until the answers are there. In any other order events could come
// before their waiters and would not count.
class IPCWaiterTest : public IPCServerTest {
protected:
    // Starts requests on threads of their own; they wait while the test
    // pumps.
    void begin(const std::vector<wxString>& requests)
    {
        // Each thread gets its own copy of the request, because the list passed in may be gone
        // before the thread is done with it.
        for (const wxString& request : requests)
            running.push_back(std::async(std::launch::async, [this, request] { return server.processRequest(request); }));
        // Compares with the number of requests in this call, while the counter is never reset, so
        // begin() fits one call per test, with requests that each leave a waiter.
        ASSERT_TRUE(pumpEventsUntil([&] { return server.waitersMade == static_cast<int>(requests.size()); }));
    }
    // The answers come in the order of the requests, whichever finished first, so a test can
    // compare them with a list written in the same order.
    std::vector<wxString> finish()
    {
        std::vector<wxString> answers;
        for (auto& request : running) {
            // Asks without blocking, so that this thread can go on pumping, since the waiters are
            // signalled from events handled here. get() then takes the answer, which a future
            // gives just once; hence the clear() below.
            pumpEventsUntil([&] { return request.wait_for(0ms) == std::future_status::ready; }, 10s);
            answers.push_back(request.get());
        }
        running.clear();
        return answers;
    }
    // A future from std::async waits for its thread when it is destroyed. As a member of the
    // derived fixture this list goes before the server does, so no thread is left using a
    // destroyed server.
    std::vector<std::future<wxString>> running;
};

TEST_F(IPCWaiterTest, DeviceWaitersAreSignalledOnlyByTheirOutcome)
{
    engine.hosts["hub"] = 4;
    engine.connections = {0}; // the numbers alone below
    // An event from before the waiter does not count.
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(6, 4, 3, true));
    // Delivers the event while there is still no waiter. Left in the queue, it would reach the
    // waiter for hub.6 and turn its expected "FAILED" into "OK".
    pumpEvents();
    begin({
        "WAIT DEVICE,hub.1,0",            // used by this client below
        "WAIT DEVICE,2,0",                // used by another client only
        "WAIT DEVICE,3,1",                // released below
        "WAIT DEVICE,hub.5,0",            // two waiters, one event
        "WAIT DEVICE,hub.5,0",
        "WAIT DEVICE,hub.6,0",            // only the earlier event
        "WAIT DEVICE,7,0",                // released: not what kind 0 waits for
        wxString::Format("WAIT DEVICE,%llu,0", (4ULL << 32) + 8), // other connection's device 8
        "WAIT KEY,SerialA",               // the ack for this serial
        "WAIT KEY,SERIALB",               // an ack in other case
    });
    // Made after the early event was delivered, so the counts at the end cover just the nine
    // events posted below: six device states and three acks.
    EventRecorder recorder({EVT_DEVICE_STATE, EVT_LIST_REVERSE_CLIENTS_ACK});
    // In use, but bound to another client: the waiter for device 2 must not take this as its
    // outcome.
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(2, 0, 3, false));
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 4, 3, true));
    // A release counts whoever held the device, so kind 1 is signalled although the ids differ.
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(3, 0, 1, false));
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(5, 4, 3, true));
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(7, 0, 1, false));
    // Device 8 on connection 0, while the waiter's number, 4 * 4294967296 + 8, names device 8 on
    // connection 4. The address alone is not enough for a match.
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(8, 0, 3, true));
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload("SerialA", "h1:1,h2:2"));
    // Differs from the waiter's "SERIALB" in case only, which is enough to leave it waiting.
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload("SerialB", "x"));
    // An ack with an empty serial signals no device waiter.
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload("", "y"));

    // In the order of the requests given to begin(). The device waiters that end well answer "OK",
    // the one for SerialA with the list from its ack.
    const std::vector<wxString> expected = {"OK", "FAILED", "OK", "OK", "OK", "FAILED", "FAILED", "FAILED",
                                            "h1:1,h2:2", "FAILED"};
    EXPECT_EQ(finish(), expected);
    // The signalling handlers let every event go on.
    EXPECT_EQ(recorder.count(EVT_DEVICE_STATE), 6u);
    EXPECT_EQ(recorder.count(EVT_LIST_REVERSE_CLIENTS_ACK), 3u);
}

TEST_F(IPCWaiterTest, AnInvalidAddressLeavesNoWaiter)
{
    EXPECT_EQ(ask("WAIT DEVICE,nohost.1,0"), "ERROR: Invalid address");
    // The refused request must not leave a waiter that nothing would end.
    EXPECT_EQ(server.waitersMade, 0);
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(IPCServerTest, StopAnswersEveryWaitingRequestAndLaterOnesAtOnce)
{
    // One request the main thread never handles, one that waits for an
    // outcome that never comes.
    engine.connections = {0};
    // Empties the queue first, so that a pending event seen below can be taken for the request
    // just started.
    pumpEvents();
    // Waits until a request has put its event in the queue, and does not pump, so the event stays
    // undelivered.
    const auto queued = [] { return waitUntil([] { return wxTheApp->HasPendingEvents(); }, machinePatience); };
    // Handled after all by the pump further down, before stop(), which is why it ends with the
    // version and not with "FAILED".
    auto unhandled = std::async(std::launch::async, [&] { return server.processRequest("VERSION"); });
    EXPECT_TRUE(queued()); // not delivered yet
    // Device 9 on connection 0, for which no event is ever posted: once its waiter exists, only
    // stop() or the end of its waiting time can release it.
    auto waiting = std::async(std::launch::async, [&] { return server.processRequest("WAIT DEVICE,9,0"); });
    EXPECT_TRUE(pumpEventsUntil([&] { return server.waitersMade == 1; }));
    // The first request was delivered by that pump; queue one more that is not.
    pumpEvents();
    // Nothing pumps between here and stop(), so this request is still in the queue when the server
    // stops.
    auto late = std::async(std::launch::async, [&] { return server.processRequest("VERSION"); });
    EXPECT_TRUE(queued());

    const auto before = std::chrono::steady_clock::now();
    // Has to release both kinds of waiting: the request whose event was not yet handled and the
    // one that waits for a device.
    server.stop();
    EXPECT_EQ(late.get(), "FAILED");
    EXPECT_EQ(waiting.get(), "FAILED");
    EXPECT_EQ(unhandled.get(), "5.5.3");
    // The time runs from just before stop(), so it shows that stop() released the requests and
    // that they did not sit out their wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // Called on the test's own thread with nothing pumping: a stopped server has to answer without
    // waiting for the main thread.
    EXPECT_EQ(server.processRequest("VERSION"), "FAILED");
    // The queued event of the released request reaches nobody.
    pumpEvents();
}

TEST_F(IPCServerTest, ARequestReleasedByStopIsNeverHandledByAnotherServer)
{
    // The released request would overwrite this value, so reading it back at the end tells whether
    // that write ever ran.
    ASSERT_TRUE(app.configWriteString("/S/k", "first"));
    auto released = std::async(std::launch::async, [&] { return server.processRequest("CONFIG_WRITE_STRING,/S/k,late"); });
    // Gives the thread time to queue its event. If it were slower than this, the request would
    // meet a stopped server and still answer "FAILED".
    std::this_thread::sleep_for(100ms);
    server.stop();
    EXPECT_EQ(released.get(), "FAILED");
    // A new server's handler sees the stale event first; it must not run it.
    TestServer next(&app, false, &engine);
    // The read is queued behind the stale write, so when its answer arrives the old event has been
    // delivered as well. "first" shows that the new server did not carry it out.
    EXPECT_EQ(whilePumping([&] { return next.processRequest("CONFIG_READ_STRING,/S/k"); }), "first");
}

} // namespace

// The commands that report and configure: their argument rules, the events
// they queue, the reports they pass on, and the HELP and LIST texts.
#include "foundation/ThreadEvents.h"
#include "ipc/IPCServer.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/support/MemoryApplication.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <functional>

namespace {

// An IPCServer without a transport: start() reports success and opens nothing, so requests reach
// it only through processRequest(). The destructor calls stop() itself because, by the time the
// base destructor runs, the object no longer counts as a Server and virtual calls would not reach
// these overrides.
class Server : public IPCServer {
public:
    Server(Application* app, bool isService, IPCEngine* engine) : IPCServer(app, isService, engine) {}
    ~Server() override { stop(); }
    bool start() override { return true; }
    void connectionThreadRoutine() override {}
};

// Reports that say what they were asked.
class ReportingEngine : public FakeIPCEngine {
public:
    // Returned by listDevices() as it stands. A test changes it between two requests to see the
    // LIST text follow; it starts empty, as with no hub connected.
    wxString tree;
    // The brackets make stray blanks visible: "SERVER INFO,  Hub One \t" has to arrive here as
    // "Hub One".
    wxString getServerInfo(const wxString& name) override { return "server [" + name + "]"; }
    // Echoes both halves of the parsed address, so the answer to "DEVICE INFO,HUB.EXAMPLE.7"
    // proves device 7 and connection 1 at once.
    wxString getDeviceInfo(uint32_t address, uint16_t connectionId) override
    {
        return wxString::Format("device %u on %u", static_cast<unsigned>(address), static_cast<unsigned>(connectionId));
    }
    wxString listDevices() override { return tree; }
    wxString getClientStateXml() override { return "<state>\n    <server/>\n</state>\n"; }
};

// Holds one server and the engine state that the request table relies on. Changing a host, a
// serial or a hub address in the constructor changes which rows are accepted.
class IPCReportCommands : public ::testing::Test {
protected:
    IPCReportCommands()
    {
        // "hub.example.<n>" now means device n on connection 1, which is where the 1 in texts such
        // as "26 {7, 1, Printer 2}" comes from.
        engine.hosts["hub.example"] = 1;
        // The reverse commands look the serial up here: SN1 is accepted, while ADD REVERSE with
        // SN2 is refused by name.
        engine.serials = {"SN1"};
        engine.hubsAt = {{"10.0.0.1", 17602}, {"[::1]", 7000}};
    }

    wxString ask(Server& server, const wxString& request)
    {
        // The request is handled by an event on the main thread, which is also the thread of the
        // test body. Waiting for the answer here without pumping would block the thread that has
        // to produce it.
        return whilePumping([&] { return server.processRequest(request); });
    }
    wxString ask(const wxString& request) { return ask(server, request); }

    // Declared before the server, app and engine are destroyed after it, so the stop() in the
    // server's destructor still finds both.
    MemoryApplication app;
    ReportingEngine engine;
    Server server{&app, false, &engine};
};

// Both the set of ids a recorder listens to and the order in which queued() prints them. The
// Findwell ids belong here although no row expects one: if the refused Findwell address queued an
// event after all, it would show up against the empty text.
const std::vector<int> kQueued = {
    EVT_SET_DEVICE_NICKNAME,         EVT_DEVICE_CUSTOM_EVENT,   EVT_ADD_MANUAL_HUB,
    EVT_REMOVE_MANUAL_HUB,           EVT_ADD_MANUAL_FINDWELL_HUB, EVT_REMOVE_MANUAL_FINDWELL_HUB,
    EVT_ADD_REVERSE_CLIENT,          EVT_REMOVE_REVERSE_CLIENT, EVT_RENAME_SERVER_AT_HOST_PORT,
    EVT_LIST_REVERSE_CLIENTS,        EVT_REMOVE_MANUAL_HUB_ENTRY,
};

// What one queued event carried, as one text.
wxString describe(const wxThreadEvent& event)
{
    // One object for each kind of payload; the event id decides which of them is filled and
    // printed.
    AddressConnIdStringPayload text;
    HostPortPayload hostPort;
    StringPayload string;
    ReversePayload reverse;
    RenameServerByHostnamePortEvent rename;
    // Each text begins with the numeric event id, so the expected strings also pin those numbers:
    // 26 is a nickname, 21 an added hub, 113 a removed list entry.
    switch (event.GetId()) {
    case EVT_SET_DEVICE_NICKNAME:
    case EVT_DEVICE_CUSTOM_EVENT:
        readPayload(event, text);
        return wxString::Format("%d {%u, %u, %s}", event.GetId(), static_cast<unsigned>(text.address),
                                static_cast<unsigned>(text.connectionId), text.string);
    case EVT_ADD_MANUAL_HUB:
    case EVT_REMOVE_MANUAL_HUB:
        readPayload(event, hostPort);
        return wxString::Format("%d {%s, %d}", event.GetId(), hostPort.host, hostPort.port);
    case EVT_RENAME_SERVER_AT_HOST_PORT:
        readPayload(event, rename);
        return wxString::Format("%d {%s, %lld, %s}", event.GetId(), rename.host, static_cast<long long>(rename.port),
                                rename.newName);
    case EVT_ADD_REVERSE_CLIENT:
    case EVT_REMOVE_REVERSE_CLIENT:
        readPayload(event, reverse);
        return wxString::Format("%d {%s, %s, %u}", event.GetId(), reverse.serverSerial, reverse.clientHost,
                                static_cast<unsigned>(reverse.clientPort));
    // For ids whose payload is a single string, such as 77 {SN1} and 113 {hub:0}. An id added to
    // kQueued with another payload needs a case of its own above.
    default:
        readPayload(event, string);
        return wxString::Format("%d {%s}", event.GetId(), string.string);
    }
}

// Joins the descriptions with "; ", so a request that queues two events cannot pass for one that
// queues a single event. An empty result means that none of the ids in kQueued was seen.
wxString queued(const EventRecorder& recorder)
{
    wxString all;
    // Grouped by id in the order of kQueued, not by arrival; events with the same id keep the
    // order the recorder gives them.
    for (int id : kQueued)
        for (const auto& event : recorder.events(id))
            all << (all.empty() ? "" : "; ") << describe(*event);
    return all;
}

// Each row checks the answer and the queued events together, so a refusal also has to leave the
// queue empty, and an "OK" has to carry the right values on.
TEST_F(IPCReportCommands, ArgumentsAnswersAndQueuedEvents)
{
    const wxString findwell = "abcdefghij-klmnopqrstu"; // 22 characters, one hyphen
    const wxString specify = "ERROR: Specify <server serial>,<client[:port]>";
    // REMOVE gives this answer just for empty text or an extra comma. Text that merely matches
    // nothing, such as "hub:x", is answered with "is not in the manual hub list".
    const wxString badHub =
        "ERROR: Specify <host name or IP address>[:port] with a port from 1 to 65535, or <Findwell address>";
    // The rename needs an explicit port, and the new name may hold no comma: "Lab, 2nd floor"
    // makes one field too many and is refused instead of being cut to "Lab".
    const wxString badRename = "ERROR: Specify <hubaddress:port>,<new name> with a port from 1 to 65535";
    // The entries REMOVE can find. "HUB" matches hub:17602 because case is ignored and the default
    // port filled in; hub:0 can still be removed although ADD refuses port 0.
    app.configWriteString("/Settings/ManualHubs", "hub.example:7000,hub:17602,hub:0," + findwell);
    struct Case {
        wxString request;
        wxString answer;
        wxString events;
    };
    // A plain number holds the connection above its low 32 bits: 4294967303 is 1 * 4294967296 + 7,
    // so device 7 on connection 1. Where a port is left out, manual hubs get 17602 and reverse
    // clients 17600. A last colon counts as the port separator unless the text is a bare IPv6
    // address, so "fe80::1" keeps its whole text, while "fe80::1:17600" from a hub's list is split
    // into fe80::1 and 17600.
    const Case cases[] = {
        {"DEVICE RENAME,hub.example.7,Printer 2", "OK", "26 {7, 1, Printer 2}"},
        {"device rename,4294967303", "OK", "26 {7, 1, }"},
        {"DEVICE RENAME,nohub.7,x", "ERROR: Invalid address", ""},
        {"DEVICE INFO,HUB.EXAMPLE.7", "device 7 on 1", ""},
        {"DEVICE INFO,hub.example.x", "ERROR: invalid address", ""},
        {"DEVICE INFO, hub.example.7", "ERROR: invalid address", ""},
        {"SERVER INFO,  Hub One \t", "server [Hub One]", ""},
        {"GET CLIENT STATE", "<state>\n    <server/>\n</state>\n", ""},
        {"CUSTOM EVENT,4294967303,port=on", "OK", "84 {7, 1, port=on}"},
        {"CUSTOM EVENT,hub.example.7, onClientAfterBind.x=a b", "OK", "84 {7, 1,  onClientAfterBind.x=a b}"},
        {"CUSTOM EVENT,hub.x,a", "ERROR: Invalid address", ""},
        {"MANUAL HUB ADD,  hub.example  ", "OK", "21 {hub.example, 17602}"},
        {"MANUAL HUB ADD,10.0.0.1:7000", "OK", "21 {10.0.0.1, 7000}"},
        {"MANUAL HUB ADD,[::1]:7000", "OK", "21 {[::1], 7000}"},
        {"MANUAL HUB ADD,fe80::1", "OK", "21 {fe80::1, 17602}"},
        {"MANUAL HUB ADD,hub:12abc", badHub, ""},
        {"MANUAL HUB ADD,hub:+80", badHub, ""},
        {"MANUAL HUB ADD,hub:x", badHub, ""},
        {"MANUAL HUB ADD,hub:", badHub, ""},
        {"MANUAL HUB ADD,hub:0", badHub, ""},
        {"MANUAL HUB ADD,hub:70000", badHub, ""},
        {"MANUAL HUB ADD,:5000", badHub, ""},
        {"MANUAL HUB ADD,", badHub, ""},
        {"MANUAL HUB ADD,host,with,commas", badHub, ""},
        {"MANUAL HUB ADD,my hub", badHub, ""},
        {"MANUAL HUB ADD,a\x07b", badHub, ""},
        {"MANUAL HUB ADD,999.999.999.999", badHub, ""},
        {"MANUAL HUB ADD," + wxString('a', 256), badHub, ""},
        {"MANUAL HUB ADD," + wxString(wxUniChar(0xff)) + wxUniChar(0xfe), badHub, ""},
        {"MANUAL HUB ADD, " + findwell, "ERROR: Not written: this client keeps no Findwell addresses", ""},
        // The text names no listed entry: not hub.example:7000.
        {"MANUAL HUB REMOVE,hub.example:7000abc", "ERROR: hub.example:7000abc is not in the manual hub list", ""},
        {"MANUAL HUB REMOVE, hub.example:7000 ", "OK", "113 {hub.example:7000}"},
        {"MANUAL HUB REMOVE,HUB", "OK", "113 {hub:17602}"}, // as "MANUAL HUB ADD,HUB" stored it
        {"MANUAL HUB REMOVE,hub:0", "OK", "113 {hub:0}"},   // stored before hosts were checked
        {"MANUAL HUB REMOVE,hub:x", "ERROR: hub:x is not in the manual hub list", ""}, // not hub:0
        {"MANUAL HUB REMOVE," + findwell, "OK", "113 {" + findwell + "}"},
        {"MANUAL HUB REMOVE,nonexistent", "ERROR: nonexistent:17602 is not in the manual hub list", ""},
        {"MANUAL HUB REMOVE,hub.example:7001", "ERROR: hub.example:7001 is not in the manual hub list", ""},
        {"MANUAL HUB REMOVE,", badHub, ""},
        {"MANUAL HUB REMOVE,hub,x", badHub, ""},
        {"ADD REVERSE,SN1,10.0.0.5", "OK", "75 {SN1, 10.0.0.5, 17600}"},
        {"ADD REVERSE,SN1,10.0.0.5:7001", "OK", "75 {SN1, 10.0.0.5, 7001}"},
        {"ADD REVERSE,SN1,client.example", "OK", "75 {SN1, client.example, 17600}"},
        {"ADD REVERSE,SN1,fe80::1", "OK", "75 {SN1, fe80::1, 17600}"},
        {"REMOVE REVERSE,SN1,[::1]:7001", "OK", "76 {SN1, [::1], 7001}"},
        {"REMOVE REVERSE,SN1,10.0.0.5", "OK", "76 {SN1, 10.0.0.5, 17600}"},
        // Whatever a hub lists can go, as it lists it.
        {"REMOVE REVERSE,SN1,bad host:0", "OK", "76 {SN1, bad host, 0}"},
        {"REMOVE REVERSE,SN1," + wxString('h', 300) + ":17600", "OK",
         "76 {SN1, " + wxString('h', 300) + ", 17600}"},
        {"REMOVE REVERSE,SN1,fe80::1:17600", "OK", "76 {SN1, fe80::1, 17600}"},
        {"REMOVE REVERSE,SN1,[fe80::1]", "OK", "76 {SN1, [fe80::1], 17600}"},
        {"REMOVE REVERSE,SN1,h:x", "OK", "76 {SN1, h, 0}"},
        // A listed port is one from 0 to 65535; any other is no port number.
        {"REMOVE REVERSE,SN1,h:65535", "OK", "76 {SN1, h, 65535}"},
        {"REMOVE REVERSE,SN1,h:-5", "OK", "76 {SN1, h, 0}"},
        {"REMOVE REVERSE,SN1,h:65536", "OK", "76 {SN1, h, 0}"},
        {"REMOVE REVERSE,SN1,h:12abc", "OK", "76 {SN1, h, 0}"},
        {"REMOVE REVERSE,SN1", specify, ""},
        {"ADD REVERSE,SN1,bad host:0", specify, ""},
        {"ADD REVERSE,SN1,10.0.0.5:x", specify, ""},
        {"ADD REVERSE,SN1,10.0.0.5:12abc", specify, ""},
        {"ADD REVERSE,SN1,10.0.0.5:0", specify, ""},
        {"ADD REVERSE,SN1,10.0.0.5:65536", specify, ""},
        {"ADD REVERSE,SN1,999.999.999.999", specify, ""},
        {"ADD REVERSE,SN1,a b", specify, ""},
        {"ADD REVERSE,SN1,10.0.0.5,extra", specify, ""},
        {"ADD REVERSE,SN1", specify, ""},
        {"REMOVE REVERSE,,10.0.0.5", specify, ""},
        {"ADD REVERSE,SN2,10.0.0.5", "ERROR: No hub has the serial SN2", ""},
        {"SERVER RENAME,10.0.0.1:17602,New Name", "OK", "85 {10.0.0.1, 17602, New Name}"},
        {"SERVER RENAME,[::1]:7000,N", "OK", "85 {[::1], 7000, N}"},
        {"SERVER RENAME,10.0.0.1:7000,N", "ERROR: No hub is connected at 10.0.0.1:7000", ""},
        {"SERVER RENAME,127.0.0.1:99999,x", badRename, ""},
        {"SERVER RENAME,10.0.0.1:+17602,N", badRename, ""}, // a port is typed in digits alone
        {"SERVER RENAME,10.0.0.1: 17602,N", badRename, ""},
        {"SERVER RENAME,10.0.0.1:017602,N", "OK", "85 {10.0.0.1, 17602, N}"},
        {"SERVER RENAME,hub,New", badRename, ""},
        {"SERVER RENAME,5000,New", badRename, ""},
        {"SERVER RENAME,hub:x", badRename, ""},
        {"SERVER RENAME,10.0.0.1:17602", badRename, ""},
        {"SERVER RENAME,10.0.0.1:17602,Lab, 2nd floor", badRename, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.utf8_string());
        // A new recorder for each row, set up before the request, so that no row sees the events
        // of another.
        EventRecorder recorder(kQueued);
        EXPECT_EQ(ask(c.request), c.answer);
        // The command has only queued its event when the answer arrives. Without this pump the
        // event could still be pending here and land in the next row's recorder.
        pumpEvents();
        EXPECT_EQ(queued(recorder), c.events);
    }
}

// LIST and REMOVE ALL treat empty entries differently: LIST shows an inner one as a blank line and
// drops those at the end, while REMOVE ALL passes the stored text on with each comma in place.
TEST_F(IPCReportCommands, TheManualHubListInItsStoredOrder)
{
    const wxString findwell = "abcdefghij-klmnopqrstu";
    EXPECT_EQ(ask("MANUAL HUB LIST"), "");
    {
        // The inner scope ends this recorder before the second one below starts.
        EventRecorder recorder(kQueued);
        EXPECT_EQ(ask("MANUAL HUB REMOVE ALL"), "OK");
        pumpEvents();
        EXPECT_EQ(queued(recorder), "") << "nothing stored, nothing removed";
    }
    // Between the Findwell address and [::1]:7000 lies an empty entry, and two more follow
    // hubonly. The expected list has one blank line for the first and nothing for the last two.
    app.configWriteString("/Settings/ManualHubs", "10.0.0.1:17602," + findwell + ",,[::1]:7000,hubonly,,");
    EXPECT_EQ(ask("MANUAL HUB LIST"), "10.0.0.1:17602\n" + findwell + "\n\n[::1]:7000\nhubonly\n");
    EventRecorder recorder(kQueued);
    EXPECT_EQ(ask("manual hub remove all"), "OK");
    pumpEvents();
    // Every entry by its text, empty ones too, in one removal: one save.
    EXPECT_EQ(queued(recorder), "113 {10.0.0.1:17602," + findwell + ",,[::1]:7000,hubonly,,}");
}

TEST_F(IPCReportCommands, ListReverseWaitsForItsHubsOwnSerial)
{
    // The hub named by the request answers with its own serial, as a
    // connection's protocol handler does.
    const auto answer = [](wxThreadEvent& event) {
        // Without Skip() wx would end its search at this handler, and other handlers bound to the
        // same event would not be called.
        event.Skip();
        // Answers as SN1 whichever serial was asked for. That is why the request for "sn1" fails:
        // the serial in the answer has to match the request's exactly, case included.
        postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload("SN1", "10.0.0.5:17600,h:1"));
    };
    wxTheApp->Bind(wxEVT_THREAD, answer, EVT_LIST_REVERSE_CLIENTS);
    EventRecorder recorder(kQueued);
    EXPECT_EQ(ask("LIST REVERSE,SN1"), "10.0.0.5:17600,h:1");
    EXPECT_EQ(ask("LIST REVERSE,sn1"), "FAILED");
    // Unbind() finds the handler by the functor object given to Bind(), so the lambda needs a
    // name. Left bound, it would go on answering in later tests of the same process.
    wxTheApp->Unbind(wxEVT_THREAD, answer, EVT_LIST_REVERSE_CLIENTS);
    // Both requests were sent on, so the "FAILED" above comes from the wait for the answer and not
    // from a check of the serial.
    EXPECT_EQ(queued(recorder), "77 {SN1}; 77 {sn1}");
}

// The four words say what the command would do next, the opposite of the present state: "on" while
// the switch is off. Mind the order: auto-use comes first here, auto-find comes first in
// listText().
wxString helpText(const wxString& autoUseAll, const wxString& autoFind, const wxString& reverse, const wxString& ssl)
{
    // The examples at the end of the text name the running program, which differs from one build
    // or start to another.
    const wxString program = wxTheApp->argv[0];
    return "\nHalvorn (v5.5.3) API commands (<> = required, [] = optional, | = OR):\n\n"
           "List devices:\n    \"LIST\"\n"
           "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
           "Use a device:\n    \"USE,<address>[,password]\"\n"
           "Stop using a device:\n    \"STOP USING,<address>\"\n"
           "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Findwell address>]\"\n"
           "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
           "Device Information:\n    \"DEVICE INFO,<address>\"\n"
           "Server Information:\n    \"SERVER INFO,<server name>\"\n"
           "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
           "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
           "Turn auto-use all devices " + autoUseAll + ":\n    \"AUTO USE ALL\"\n"
           "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
           "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
           "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
           "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
           "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
           "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Findwell address>\"\n"
           "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Findwell address>\"\n"
           "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
           "Add a reverse client to the server:\n    \"ADD REVERSE,<server serial>,<client address[:port]>\"\n"
           "Remove a reverse client from the server:\n    \"REMOVE REVERSE,<server serial>,<client address[:port]>\"\n"
           "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
           "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
           "Clear client log:\n    \"CLEAR LOG\"\n"
           "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
           "Turn auto-find " + autoFind + ":\n    \"AUTOFIND\"\n"
           "Turn reverse lookup " + reverse + ":\n    \"REVERSE\"\n"
           "Turn reverse SSL lookup " + ssl + ":\n    \"SSLREVERSE\"\n"
           "Shutdown the client:\n    \"EXIT\"\n"
           "Help:\n    \"HELP\"\n"
           "\nE.g: To get a list of devices, " + program + " -t \"LIST\""
           "\nE.g: Use a device, " + program + " -t \"USE,QNAP.114\"";
}

// Here the words give the present state, so with everything off helpText() takes "on" four times
// and this takes "off" four times. The tree goes in unchanged and has to bring its own last line
// feed.
wxString listText(const wxString& tree, const wxString& autoFind, const wxString& autoUseAll, const wxString& reverse,
                  const wxString& ssl, const wxString& service)
{
    return "Halvorn IPC, below are the available devices:\n(Value in brackets = address, * = Auto-Use)\n\n" + tree +
           "\nAuto-Find currently " + autoFind + "\nAuto-Use All currently " + autoUseAll +
           "\nReverse Lookup currently " + reverse + "\nReverse SSL Lookup currently " + ssl + "\nHalvorn " +
           service + " running as a service";
}

TEST_F(IPCReportCommands, HelpNamesTheActionListNamesTheState)
{
    // helpText() reads argv[0], so the test must end here if there is none.
    ASSERT_GT(wxTheApp->argc, 0);
    // Everything off, nothing connected, a desktop instance.
    EXPECT_EQ(ask("HELP"), helpText("on", "on", "on", "on"));
    EXPECT_EQ(ask(" list "), listText("", "off", "off", "off", "off", "not"));
    // VERSION and the CONFIG_ requests are left out of the help text, although the server answers
    // them.
    EXPECT_EQ(ask("HELP").Find("VERSION"), wxNOT_FOUND);
    EXPECT_EQ(ask("HELP").Find("CONFIG_"), wxNOT_FOUND);

    // Each switch in its own place.
    engine.tree = "Hub (hub.example:17602) *\n  *--> Gadget (hub.example.7) \n";
    // Auto-find and SSL lookup go on while the other two stay off, so a mix-up within either
    // neighbouring pair changes the text.
    app.configWriteBool("/General/AutoFind", true);
    app.configWriteBool("/General/SSLReverseLookup", true);
    EXPECT_EQ(ask("help"), helpText("on", "off", "on", "off"));
    EXPECT_EQ(ask("LIST"), listText(engine.tree, "on", "off", "off", "on", "not"));
    // Now auto-use and auto-find trade places and reverse lookup joins in; SSL lookup stays on
    // from before.
    app.configWriteBool("/AutoShare/All", true);
    app.configWriteBool("/General/AutoFind", false);
    app.configWriteBool("/General/ReverseLookup", true);
    EXPECT_EQ(ask("HELP"), helpText("off", "on", "off", "off"));
    EXPECT_EQ(ask("LIST"), listText(engine.tree, "off", "on", "on", "on", "not"));

    // One server per process: the others come after this one stops.
    server.stop();
    {
        // Same application and engine, so only the last line of the list may change, from "not" to
        // "is". The scope stops this server before the next one is made.
        Server service(&app, true, &engine);
        EXPECT_EQ(ask(service, "LIST"), listText(engine.tree, "off", "on", "on", "on", "is"));
    }
    MemoryApplication fresh;
    // With no AutoFind entry stored, the application's default decides. The other three switches
    // have nothing stored either and read as off.
    fresh.autoFindDefault = true;
    Server withDefault(&fresh, false, &engine);
    EXPECT_EQ(ask(withDefault, "LIST"), listText(engine.tree, "on", "off", "off", "off", "not"));
    EXPECT_EQ(ask(withDefault, "HELP"), helpText("on", "off", "on", "on"));
}

} // namespace

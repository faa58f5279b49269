// The lookup services: control by event, the manual hub list, and the
// listeners for hubs that connect out to the client (plain and TLS).
#include "connection/LookupService.h"
#include "connection/ManualLookupService.h"
#include "connection/PasswordPrompt.h"
#include "connection/ReverseLookupService.h"
#include "connection/Transport.h"
#include "foundation/ManualHubList.h"
#include "foundation/ThreadEvents.h"
#include "tests/connection/HubFixture.h"
#include "tests/hubsim/Sockets.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace hubtest;

namespace {

// --- the manual hub list ------------------------------------------------------

class ManualListTest : public ::testing::Test {
protected:
    // Drains the recorder, so a second call returns only what was reported after the first.
    std::vector<Report> reports() { return takeReports(found); }

    MemoryApplication app;
    EventRecorder found{{EVT_HUB_FOUND}};
};

// Of the nine entries five are reported. The empty one, "noport", the serial-like text and
// "Hub2:x" have no usable port and are skipped without ending the walk. The port follows the last
// colon: "fe80::2:9" gives host fe80::2 and port 9, and "h:+5" gives port 5.
TEST_F(ManualListTest, ConnectAllReportsEveryWellFormedEntryInOrder)
{
    app.configWriteString("/Settings/ManualHubs",
                          "hub1:17602,,noport,abcdefghij-klmnopqrst,[fe80::1]:17601,fe80::2:9,Hub2:x,HUB3:17601,h:+5");
    ManualLookupService manual(&app);
    // Called directly, so the test need not wait for the delayed first connection.
    manual.connectAll();
    const auto all = reports();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].host, "hub1");
    EXPECT_EQ(all[0].port, 17602);
    EXPECT_FALSE(all[0].secure);
    EXPECT_FALSE(all[0].connected);
    EXPECT_EQ(all[0].serial, "hub1:17602");
    EXPECT_EQ(all[1].host, "[fe80::1]");
    EXPECT_TRUE(all[1].secure);
    EXPECT_EQ(all[2].host, "fe80::2");
    EXPECT_EQ(all[2].port, 9);
    EXPECT_EQ(all[3].host, "HUB3");
    EXPECT_EQ(all[4].port, 5);

    // The same service object is used again, which shows that the secure ports are read at each
    // connectAll and not kept from construction.
    app.configWriteString("/General/SSLPort", "");
    manual.connectAll();
    for (const Report& r : reports())
        EXPECT_FALSE(r.secure) << "an empty port list makes nothing secure";
}

TEST_F(ManualListTest, TheFirstConnectionRunsOneSecondAfterConstruction)
{
    app.configWriteString("/Settings/ManualHubs", "hub1:17602");
    ManualLookupService manual(&app);
    // The constructor itself reports nothing. The wait of 3 s leaves room for the one-second delay
    // on a slow machine.
    EXPECT_TRUE(reports().empty());
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND, 1, 3s));
    EXPECT_EQ(reports().size(), 1u);
}

// An empty name addresses the service as well as "Manual" does, but the match is exact, so
// "manual" reaches nothing. A start reports the list just as a refresh does, and a refresh works
// whether or not a stop came before it.
TEST_F(ManualListTest, EveryRefreshReportsTheWholeListAgainAndAStopChangesNothing)
{
    struct Case {
        const char* name;
        int command;
        size_t reported;
    };
    const Case cases[] = {
        {"", LOOKUP_REFRESH, 2},       {"Manual", LOOKUP_REFRESH, 2}, {"", LOOKUP_REFRESH, 2},
        {"Manual", LOOKUP_STOP, 0},    {"", LOOKUP_STOP, 0},          {"Manual", LOOKUP_START, 2},
        {"manual", LOOKUP_REFRESH, 0}, {"Reverse", LOOKUP_REFRESH, 0},
    };
    app.configWriteString("/Settings/ManualHubs", "hub1:17602,hub2:17601");
    ManualLookupService manual(&app);
    // The delayed start has to be received and drained first; otherwise its two reports would be
    // counted for the first case.
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND, 2, 3s)) << "the delayed start";
    ASSERT_EQ(reports().size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.command));
        postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(c.name, c.command));
        // Pumps the control event through before collecting, so an empty result means the command
        // was handled and reported nothing.
        const auto again = reports();
        ASSERT_EQ(again.size(), c.reported);
        if (c.reported == 2) {
            EXPECT_EQ(again[0].serial, "hub1:17602");
            EXPECT_EQ(again[1].serial, "hub2:17601");
            EXPECT_TRUE(again[1].secure);
        }
    }
}

TEST_F(ManualListTest, AddingAndRemovingComparesWholeEntriesWithoutRegardToCase)
{
    ManualLookupService manual(&app);
    // Returns the hubs this one event caused to be reported; an empty result therefore shows that
    // the entry was not connected either.
    auto add = [&](const char* host, int port) {
        postPayloadEvent(EVT_ADD_MANUAL_HUB, HostPortPayload(host, port));
        return reports();
    };
    auto remove = [&](const char* host, int port) {
        postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload(host, port));
        pumpEvents();
    };
    // The default "<absent>" tells a key that was never written from a list that is empty.
    auto list = [&] { return app.configReadString("/Settings/ManualHubs", "<absent>"); };

    auto added = add("Hub.Example", 17602);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].host, "Hub.Example") << "connected as typed";
    // The transport keeps the host as typed, while the serial and the stored entry are in lower
    // case. That is why the next add in capitals finds the entry already listed.
    EXPECT_EQ(added[0].serial, "hub.example:17602");
    EXPECT_EQ(list(), "hub.example:17602");
    EXPECT_TRUE(add("HUB.EXAMPLE", 17602).empty()) << "already listed";
    EXPECT_EQ(add("110.0.0.1", 1).size(), 1u);
    EXPECT_EQ(add("10.0.0.1", 1).size(), 1u) << "not inside 110.0.0.1:1";
    EXPECT_EQ(add("[::1]", 17601).size(), 1u);
    EXPECT_EQ(list(), "hub.example:17602,110.0.0.1:1,10.0.0.1:1,[::1]:17601");

    const int flushes = app.flushCount.load();
    // "0.0.1:1" is the tail of two stored entries but equals neither, so the list must stay as it
    // is and must not be flushed.
    remove("0.0.1", 1);
    EXPECT_EQ(app.flushCount.load(), flushes) << "an unlisted entry writes nothing";
    remove("10.0.0.1", 1);
    EXPECT_EQ(list(), "hub.example:17602,110.0.0.1:1,[::1]:17601");
    remove("HUB.example", 17602);
    EXPECT_EQ(list(), "110.0.0.1:1,[::1]:17601");
    remove("[::1]", 17601);
    EXPECT_EQ(list(), "110.0.0.1:1");
    remove("110.0.0.1", 1);
    // Removing the last entry writes an empty list; the key does not go back to "<absent>".
    EXPECT_EQ(list(), "");
}

// Each refused hub must leave three traces: no report, one error record and no write to the
// configuration. The list is checked once after the loop, because a write by any of the cases
// would have created the key.
TEST_F(ManualListTest, AHubThatNoConnectionCanReachIsNeverStored)
{
    ManualLookupService manual(&app);
    struct Case {
        const char* name;
        wxString host;
        int port;
    };
    const Case cases[] = {
        {"no host", "", 17602},
        {"a comma, which would split the list", "a,b", 17602},
        {"a line feed", "a\nb", 17602},
        {"no IPv4 address", "999.999.999.999", 17602},
        {"longer than a host name", wxString('a', 300), 17602},
        {"port 0", "hub", 0},
        {"port beyond 16 bits", "hub", 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one below cannot include the record of an
        // earlier case.
        LogCapture logs;
        postPayloadEvent(EVT_ADD_MANUAL_HUB, HostPortPayload(c.host, c.port));
        EXPECT_TRUE(reports().empty());
        EXPECT_EQ(logs.countContaining(wxLOG_Error, "not added: a hub needs a host name or IP address"), 1u);
    }
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "<absent>"), "<absent>");
}

// Removal from lists as they may stand in the file: entries written by hand
// keep their case, and only whole entries count.
TEST_F(ManualListTest, RemovingAnEntryFromAListAsWrittenInTheFile)
{
    struct Case {
        const char* list;
        const char* host;
        int port;
        const char* after; // null: the list is not written
    };
    const Case cases[] = {
        {"a:1,b:2,c:3", "b", 2, "a:1,c:3"},
        {"a:1,b:2,c:3", "a", 1, "b:2,c:3"},
        {"a:1,b:2,c:3", "c", 3, "a:1,b:2"},
        {"HUB:1,x:2", "hub", 1, "x:2"},
        {"x:2,Hub.Lan:17602", "HUB.LAN", 17602, "x:2"},
        {"110.0.0.1:1,10.0.0.1:1", "10.0.0.1", 1, "110.0.0.1:1"},
        {"10.0.0.1:1,110.0.0.1:1", "110.0.0.1", 1, "10.0.0.1:1"},
        {"10.0.0.1:11", "10.0.0.1", 1, nullptr},
        {"a:1", "a", 2, nullptr},
        {"x:1,a:1,a:1", "a", 1, "x:1"},
        {"a:1,,b:2", "a", 1, "b:2"},
        {"abcdefghij-klmnopqrst,a:1", "a", 1, "abcdefghij-klmnopqrst"},
        {"", "a", 1, nullptr},
    };
    ManualLookupService manual(&app);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " - " + c.host);
        app.configWriteString("/Settings/ManualHubs", c.list);
        // Read after the list is written, so that only flushes caused by the removal are counted.
        const int flushes = app.flushCount.load();
        postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload(c.host, c.port));
        pumpEvents();
        if (c.after == nullptr) {
            // Unchanged text alone would not prove that nothing was written, since the same list
            // could have been saved again; the flush count rules that out.
            EXPECT_EQ(app.flushCount.load(), flushes);
            EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), c.list);
        } else {
            EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), c.after);
        }
        EXPECT_TRUE(reports().empty()) << "removing connects nothing";
    }
}

// A removal by an entry's text, as MANUAL HUB LIST and the dialog show it:
// that entry goes, however it reads, and no other that reads the same.
TEST_F(ManualListTest, RemovingByTextTakesThatEntryAlone)
{
    struct Case {
        const char* list;
        const char* text;
        const char* after; // null: the list is not written
    };
    const Case cases[] = {
        {"a:1,A:1,b:2", "A:1", "a:1,b:2"},
        {"127.0.0.1,127.0.0.1:17602", "127.0.0.1", "127.0.0.1:17602"},
        {"127.0.0.1:abc,127.0.0.1:0", "127.0.0.1:abc", "127.0.0.1:0"},
        {"127.0.0.1:5,127.0.0.1:05", "127.0.0.1:05", "127.0.0.1:5"},
        {"x:1, 127.0.0.1:5", " 127.0.0.1:5", "x:1"},
        {"x:1,,y:2,x:1", "x:1", "y:2"},
        {"abcdefghij-klmnopqrst,a:1", "abcdefghij-klmnopqrst", "a:1"},
        {"x:1", "x:2", nullptr},
        {"x:1", "X:1", nullptr},
        // Several entries, separated as the list separates them, in one save.
        {"a:1,b:2,c:3", "a:1,c:3", "b:2"},
        {"a:1,,b:2", "a:1,", "b:2"},
        {"a:1,,b:2", "", "a:1,b:2"},
        {"a:1,b:2", "b:2,a:1", ""},
        {"a:1,b:2", "c:3,d:4", nullptr},
        {"", "", nullptr},
    };
    ManualLookupService manual(&app);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " - " + c.text);
        app.configWriteString("/Settings/ManualHubs", c.list);
        const int flushes = app.flushCount.load();
        postPayloadEvent(EVT_REMOVE_MANUAL_HUB_ENTRY, StringPayload(c.text));
        pumpEvents();
        EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), c.after != nullptr ? c.after : c.list);
        // Exactly one flush even when several entries go, and none when the text names nothing in
        // the list.
        EXPECT_EQ(app.flushCount.load() - flushes, c.after != nullptr ? 1 : 0);
    }
    // An entry with blanks around it is the hub it names.
    app.configWriteString("/Settings/ManualHubs", " 127.0.0.1:5 ");
    // The blanks matter when an entry is removed by text but not when it is dialled: the host
    // comes out trimmed and the port is still read as 5.
    manual.connectAll();
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].host, "127.0.0.1");
    EXPECT_EQ(all[0].port, 5);
}

// A removal by host and port, as a service window or a script may still
// send it, is the removal by text of the entries that are that hub in any
// case: one event, one save.
TEST_F(ManualListTest, ARemovalByHostAndPortRemovesTheEntriesItNamesByTheirText)
{
    ManualLookupService manual(&app);
    // Five spellings of one host around an unrelated entry. "Hub:1" and "hub:1" equal "HUB:1" but
    // for case and are removed; " hub:1" with its blank and "hub:01" with its zero differ as text
    // and stay.
    app.configWriteString("/Settings/ManualHubs", "Hub:1,x:2,hub:1, hub:1,hub:01");
    // Listens for the second event, which the service posts itself while it handles the removal by
    // host and port.
    EventRecorder byText({EVT_REMOVE_MANUAL_HUB_ENTRY});
    const int flushes = app.flushCount.load();
    postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("HUB", 1));
    pumpEvents();
    const auto named = byText.payloads<StringPayload>(EVT_REMOVE_MANUAL_HUB_ENTRY);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].string, "Hub:1,hub:1");
    // Pumping once was enough for both steps: the event by host and port, and the event by text
    // that it led to.
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), "x:2, hub:1,hub:01");
    EXPECT_EQ(app.flushCount.load() - flushes, 1);

    byText.clear();
    postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("hub", 2));
    pumpEvents();
    EXPECT_EQ(byText.count(EVT_REMOVE_MANUAL_HUB_ENTRY), 0u) << "nothing listed, nothing removed";
}

// The hubs a removal disconnects: those the removed entries dialled that no
// entry left dials, whether or not the list still holds the removed ones.
TEST_F(ManualListTest, ARemovalClosesOnlyTheHubsThatNoEntryLeftNames)
{
    struct Case {
        const char* name;
        const char* removed; // as the list separates them
        const char* list;
        const char* closed; // host:port, joined by ","
    };
    // The list may still hold the removed entries, and these must not count as left. Two removed
    // spellings of one hub give that hub once, and entries without a valid port give none.
    const Case cases[] = {
        {"the only entry", "h:1", "h:1,x:2", "h:1"},
        {"the only entry, already gone from the list", "h:1", "x:2", "h:1"},
        {"a twin with a blank stays", "h:1", "h:1, h:1", ""},
        {"a twin with a leading zero stays", " h:1", " h:1,h:01", ""},
        {"a twin in other letters stays", "h:1", "h:1,H:1", ""},
        {"both twins", "h:1,h:01", "h:1,h:01,x:2", "h:1"},
        {"an entry that names no hub", "h:abc,h,abcdefghij-klmnopqrst,", "h:abc,h,abcdefghij-klmnopqrst,,h:0", ""},
        {"another port of the same host", "h:1", "h:2", "h:1"},
        {"two hubs", "a:1,b:2", "a:1,b:2,c:3", "a:1,b:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxString closed;
        // Joins the hubs with commas in the order returned, so the comparison below also fixes
        // that order.
        for (const auto& hub : ManualLookupService::hubsNamedOnlyBy(splitManualHubList(c.removed), c.list))
            closed << (closed.empty() ? "" : ",") << hub.host << ":" << hub.port;
        EXPECT_EQ(closed, c.closed);
    }
}

TEST_F(ManualListTest, ControlEventsReachServicesByNameAndCommand)
{
    // Counts calls instead of doing lookups. The test subscribes nothing itself: constructing the
    // base class with a name is enough for control events to arrive.
    struct Counting : LookupService {
        explicit Counting(Application* app, const char* name) : LookupService(app, name, name) {}
        void start() override { ++starts; }
        void stop() override { ++stops; }
        void refresh() override { ++refreshes; }
        int starts = 0, stops = 0, refreshes = 0;
    };
    Counting a(&app, "Reverse");
    Counting b(&app, "Bonjour SSL");
    struct Case {
        const char* name;
        int command;
        int aCalls, bCalls;
    };
    // The empty name reaches both services, a name reaches only its exact match, and the commands
    // 3 and -1 reach neither, even when addressed to all.
    const Case cases[] = {{"", LOOKUP_REFRESH, 1, 1}, {"Reverse", LOOKUP_STOP, 1, 0}, {"reverse", LOOKUP_START, 0, 0},
                          {"", 3, 0, 0},              {"", -1, 0, 0},              {"Bonjour SSL", LOOKUP_START, 0, 1}};
    for (const Case& c : cases) {
        // The three counters are summed, so a case fails on a missing call as well as on an extra
        // one of whichever kind. The difference is taken because the counters run on through all
        // cases.
        const int aBefore = a.starts + a.stops + a.refreshes;
        const int bBefore = b.starts + b.stops + b.refreshes;
        postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(c.name, c.command));
        pumpEvents();
        EXPECT_EQ(a.starts + a.stops + a.refreshes - aBefore, c.aCalls) << c.name << " " << c.command;
        EXPECT_EQ(b.starts + b.stops + b.refreshes - bBefore, c.bCalls) << c.name << " " << c.command;
    }
}

class ManualHubTest : public HubFixture {};

TEST_F(ManualHubTest, ABracketedIPv6EntryReachesAHubOnTheIPv6Loopback)
{
    if (!hubsim::ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    hubsim::HubSimulator hub6;
    std::string error;
    // Port 0 again lets the system choose, so the list entry can only be written once the hub
    // listens.
    const uint16_t port6 = hub6.listen("::1", 0, false, &error);
    ASSERT_NE(port6, 0) << error;
    app.configWriteString("/Settings/ManualHubs", wxString::Format("[::1]:%d", port6));
    startManager();
    ASSERT_TRUE(waitForState(1, 3));
    // The brackets belong to the entry's host and stay in the reported state, while the address of
    // the connected peer comes without them.
    EXPECT_EQ(lastState(1).host, "[::1]");
    EXPECT_EQ(lastState(1).port, port6);
    EXPECT_EQ(manager->getConnectionAddress(1), "::1");
    auto session = hub6.waitForSession();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s).has_value());
    // hub6 is local to this test and would be gone before TearDown runs, so the manager has to end
    // here, while the hub still exists.
    shutdownManager();
    hub6.stop();
}

// --- reverse lookups ---------------------------------------------------------

enum class Twin { Plain, Tls };

// What differs between the plain and the TLS listener: the service name, the name in the log, the
// settings keys and the error texts. With these, one test body can serve both.
struct TwinTexts {
    const char* name;
    const char* logName;
    const char* enabledKey;
    const char* portKey;
    const char* lookupFailed;
    const char* acceptFailed;
};

TwinTexts textsOf(Twin twin)
{
    if (twin == Twin::Plain)
        return {"Reverse", "ReverseLookupService", "/General/ReverseLookup", "/General/ReverseLookupPort",
                "' trying to getaddrinfo for reverse socket server", "for reverse socket accept"};
    return {"SSLReverse", "SSLReverseLookupService", "/General/SSLReverseLookup", "/General/SSLReverseLookupPort",
            "' trying to getaddrinfo for SSL reverse socket server", "for SSL reverse socket accept"};
}

class ReverseLookupTest : public ::testing::Test {
protected:
    // Writes the settings before it constructs the service, because an enabled service starts by
    // itself. The TLS service is returned through its base class, so the tests handle both alike.
    std::unique_ptr<ReverseLookupService> makeService(Twin twin, bool enabled, int port, bool preferIPv6 = false)
    {
        const TwinTexts texts = textsOf(twin);
        app.configWriteBool(texts.enabledKey, enabled);
        app.configWriteInt(texts.portKey, port, true);
        if (twin == Twin::Plain)
            return std::make_unique<ReverseLookupService>(&app, preferIPv6);
        return std::make_unique<SSLReverseLookupService>(&app, preferIPv6);
    }

    // Returns after the event has been delivered on this thread, so a test can check the effect of
    // a stop at once. A start only launches the listener, whose set-up has to be waited for.
    void control(Twin twin, int command)
    {
        postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(textsOf(twin).name, command));
        pumpEvents();
    }

    // n counts the records since the log was last cleared, not since this call. To wait for a
    // second occurrence, pass 2.
    bool waitForRecord(const std::string& part, size_t n = 1, std::chrono::milliseconds timeout = 10s)
    {
        return pumpEventsUntil([&] { return log.count(part) >= n; }, timeout);
    }

    std::vector<Report> reports() { return takeReports(found); }

    MemoryApplication app;
    LogCapture log;
    EventRecorder found{{EVT_HUB_FOUND}};
};

// A plain TCP client of the listener; connect needs no new descriptor when
// the socket exists already.
class Client {
public:
    Client() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool connectTo(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // The kernel completes the connection as soon as the port listens, so true does not mean
        // that the listener has accepted it.
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int fd;
};

// These ports fail at the address lookup, before any socket is bound. The service still counts as
// started afterwards, so a further start is ignored and only a stop followed by a start tries
// again.
TEST_F(ReverseLookupTest, APortThatCannotBeLookedUpLeavesTheServiceStartedWithoutAListener)
{
    struct Case {
        const char* what;
        Twin twin;
        int port;
    };
    const Case cases[] = {
        {"port 0 names no service", Twin::Plain, 0},
        {"port 0, TLS", Twin::Tls, 0},
        {"a port above 65535", Twin::Plain, 70000},
        {"a negative port", Twin::Tls, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TwinTexts texts = textsOf(c.twin);
        const std::string setUpFailed = std::string("Failed to initialize the ") + texts.logName + " due to an error";
        // The capture belongs to the fixture and would otherwise carry the previous case's records
        // into the counts.
        log.clear();
        auto service = makeService(c.twin, true, c.port);
        ASSERT_TRUE(waitForRecord(setUpFailed));
        EXPECT_EQ(log.count(wxLOG_Error, setUpFailed), 1u);
        size_t lookupFailed = 0;
        for (const LogCapture::Record& record : log.records()) {
            // rfind with position 0 tests for a prefix. The level is added as 0 or 1, so the total
            // is one only if the failed lookup was logged exactly once as a message.
            if (record.text.rfind("Error '", 0) == 0 && record.text.find(texts.lookupFailed) != std::string::npos)
                lookupFailed += record.level == wxLOG_Message;
        }
        EXPECT_EQ(lookupFailed, 1u);
        EXPECT_FALSE(log.contains("listening on port"));

        // Still started: a start does nothing until a stop.
        control(c.twin, LOOKUP_START);
        // Time for a second set-up to show itself, if the start had wrongly launched one.
        pumpEventsFor(300ms);
        EXPECT_EQ(log.count(setUpFailed), 1u);
        control(c.twin, LOOKUP_STOP);
        EXPECT_FALSE(log.contains("stopped")) << "the listener thread had ended at its set-up";
        control(c.twin, LOOKUP_START);
        ASSERT_TRUE(waitForRecord(setUpFailed, 2)) << "a start after the stop sets up again";
        service.reset();
    }
}

TEST_F(ReverseLookupTest, NoListenerWhileTheSwitchIsOff)
{
    const int port = freeListenPort();
    auto plain = makeService(Twin::Plain, false, port);
    auto tls = makeService(Twin::Tls, false, freeListenPort());
    pumpEventsFor(300ms);
    // An empty log shows more than a refused connection would: no listener was set up, and none
    // was tried and failed.
    EXPECT_TRUE(log.records().empty());
    Client client;
    EXPECT_FALSE(client.connectTo(port)) << "nobody listens";
}

// Where the listener is set up: on the first address of the passive list,
// or with the prefer-IPv6 switch on its first IPv6 address. Either way an
// IPv4 client reaches it and is reported by its plain IPv4 address.
TEST_F(ReverseLookupTest, TheListenerStartsAtTheFirstAddressOrTheFirstIPv6One)
{
    // What to expect depends on the machine, so the test asks for the passive addresses itself and
    // notes whether the first one, or any, is IPv6.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // AI_ADDRCONFIG leaves out families without a configured address and can make the lookup fail
    // where only loopback is up; the second try goes without it. The port is only a number for the
    // lookup and is not bound here.
    if (getaddrinfo(nullptr, "17600", &hints, &list) != 0) {
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        ASSERT_EQ(getaddrinfo(nullptr, "17600", &hints, &list), 0);
    }
    const bool firstIsIPv6 = list->ai_family == AF_INET6;
    bool anyIPv6 = false;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
        anyIPv6 = anyIPv6 || entry->ai_family == AF_INET6;
    // The list is used only to fill the two flags, so it can go before the cases start.
    freeaddrinfo(list);

    struct Case {
        Twin twin;
        bool preferIPv6;
        bool dualStack;
    };
    // Without the preference the first address decides. With it, one IPv6 address anywhere in the
    // list is enough for a dual-stack listener.
    const Case cases[] = {
        {Twin::Plain, false, firstIsIPv6},
        {Twin::Plain, true, anyIPv6 || firstIsIPv6},
        {Twin::Tls, true, anyIPv6 || firstIsIPv6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(textsOf(c.twin).name) + (c.preferIPv6 ? " preferring IPv6" : ""));
        log.clear();
        const int port = freeListenPort();
        auto service = makeService(c.twin, true, port, c.preferIPv6);
        const std::string listening = std::string(textsOf(c.twin).logName) + " listening on port " +
                                      std::to_string(port) + " " + (c.dualStack ? "(IPv6 dual-stack)" : "");
        ASSERT_TRUE(waitForRecord("listening on port"));
        EXPECT_EQ(log.count(wxLOG_Message, listening), 1u) << log.records().back().text;
        // Only the plain listener can be tried with a bare TCP client: the TLS one reports a hub
        // after its handshake, which this client does not perform.
        if (c.twin == Twin::Plain) {
            Client client;
            ASSERT_TRUE(client.connectTo(port));
            ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND));
            const auto reported = reports();
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].host, "127.0.0.1") << "no ::FFFF: prefix";
            EXPECT_EQ(reported[0].serial, "127.0.0.1");
            EXPECT_TRUE(reported[0].connected);
            EXPECT_FALSE(reported[0].secure);
        }
        // Destroying the service also ends its listener, without a stop command; the record
        // checked below proves it.
        service.reset();
        pumpEvents();
        EXPECT_EQ(log.count(wxLOG_Message, std::string(textsOf(c.twin).logName) + " stopped"), 1u);
    }
}

TEST_F(ReverseLookupTest, StartStopAndRefreshAreIdempotentAndRefreshLeavesTheListenerAlone)
{
    const int port = freeListenPort();
    auto service = makeService(Twin::Plain, false, port);
    // The switch is off, so nothing has started yet. It governs only the start at construction,
    // and a start command works regardless.
    control(Twin::Plain, LOOKUP_START);
    ASSERT_TRUE(waitForRecord("listening on port"));
    control(Twin::Plain, LOOKUP_START);
    control(Twin::Plain, LOOKUP_REFRESH);
    // The empty name addresses every service, so this is a second refresh by the other route.
    postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("", LOOKUP_REFRESH));
    pumpEventsFor(300ms);
    EXPECT_EQ(log.count("listening on port"), 1u) << "one listener, never restarted";
    EXPECT_FALSE(log.contains("stopped"));

    Client client;
    // A count of one record cannot show that the socket survived; a client that gets through can.
    ASSERT_TRUE(client.connectTo(port)) << "still listening after the refreshes";
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND));
    EXPECT_EQ(reports().size(), 1u);

    control(Twin::Plain, LOOKUP_STOP); // returns once the listener thread has ended
    EXPECT_EQ(log.count("ReverseLookupService stopped"), 1u);
    control(Twin::Plain, LOOKUP_STOP);
    EXPECT_EQ(log.count("ReverseLookupService stopped"), 1u) << "a stopped service stops nothing";
    Client late;
    // The refusal can be checked without waiting, since the stop has already ended the listener
    // thread.
    EXPECT_FALSE(late.connectTo(port)) << "the listening socket is closed";

    control(Twin::Plain, LOOKUP_START);
    ASSERT_TRUE(waitForRecord("listening on port", 2)) << "listens again after a stop and a start";
    service.reset();
    pumpEvents();
    EXPECT_EQ(log.count("ReverseLookupService stopped"), 2u);
}

// Descriptors run out for a while (the soft limit is lowered and the rest
// filled); accept fails with EMFILE meanwhile.
class DescriptorShortage {
public:
    DescriptorShortage()
    {
        // On an early return exhausted stays false, and the test stops at its check of that flag
        // instead of running without a shortage.
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        rlimit lowered = saved;
        // The limit is only ever lowered. At most 1024 descriptors need filling, however high the
        // machine's own limit is.
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        lowerdLimit = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            taken.push_back(fd);
        }
        // errno still comes from the open that failed. Only EMFILE means that this process has
        // reached its limit; another error would not bring about the state the test needs.
        exhausted = errno == EMFILE;
    }
    ~DescriptorShortage() { end(); }
    // May be called before the destructor: it empties the list and resets the flag, so a second
    // call closes nothing twice and leaves the limit alone.
    void end()
    {
        for (int fd : taken)
            ::close(fd);
        taken.clear();
        if (lowerdLimit)
            setrlimit(RLIMIT_NOFILE, &saved);
        lowerdLimit = false;
    }
    bool exhausted = false;

private:
    rlimit saved{};
    bool lowerdLimit = false;
    std::vector<int> taken;
};

TEST_F(ReverseLookupTest, ATransientAcceptErrorIsRetriedAndLoggedOncePerStreak)
{
    const int port = freeListenPort();
    auto service = makeService(Twin::Plain, true, port);
    ASSERT_TRUE(waitForRecord("listening on port"));
    // The socket must exist before the shortage begins, because none could be created during it.
    Client client;
    ASSERT_GE(client.fd, 0);
    {
        DescriptorShortage shortage;
        ASSERT_TRUE(shortage.exhausted);
        // The results are only stored while descriptors are short and are checked after end(), so
        // that a failing check has descriptors again for its output.
        const bool connected = client.connectTo(port);
        // 24 is EMFILE on Linux. The client is already connected in the kernel's queue while
        // accept keeps failing.
        const bool failed = pumpEventsUntil([&] { return log.contains("Error 24 for reverse socket accept"); });
        pumpEventsFor(1000ms); // several retries with growing pauses
        shortage.end();
        ASSERT_TRUE(connected);
        ASSERT_TRUE(failed);
    }
    // The waiting connection was not lost: it is accepted once descriptors are free. The long
    // limit allows for the pause the listener has grown to by then.
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND, 1, 15s)) << "the listener went on";
    const auto reported = reports();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].host, "127.0.0.1");
    EXPECT_EQ(log.count("for reverse socket accept"), 1u) << "one record for the whole streak";
    EXPECT_EQ(log.count(wxLOG_Error, "Error 24 for reverse socket accept"), 1u);
    EXPECT_FALSE(log.contains("stopped"));

    // A new streak is logged again.
    Client second;
    {
        DescriptorShortage shortage;
        ASSERT_TRUE(shortage.exhausted);
        const bool connected = second.connectTo(port);
        const bool failed =
            pumpEventsUntil([&] { return log.count("Error 24 for reverse socket accept") >= 2; });
        shortage.end();
        ASSERT_TRUE(connected);
        ASSERT_TRUE(failed);
    }
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND, 1, 15s));
    // The result is not needed, but the call frees the second transport and empties the recorder.
    reports();
    service.reset();
    pumpEvents();
    EXPECT_EQ(log.count("ReverseLookupService stopped"), 1u);
}

// An accepted socket whose TLS set-up fails carries nothing: it is logged,
// closed and not reported, and the listener takes the next hub.
TEST_F(ReverseLookupTest, AnAcceptedSocketWhoseTlsSetUpFailsIsNotReported)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    struct Case {
        const char* what;
        hubsim::TlsHandshake handshake;
        bool caFile;
        const char* logged;
    };
    const Case cases[] = {
        {"the hub answers the handshake with garbage", hubsim::TlsHandshake::Garbage, true,
         "Reverse SSL Error -0x"},
        {"no CA file is configured", hubsim::TlsHandshake::Normal, false,
         "You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:"},
    };
    hubsim::HubSimulator hub;
    // The hub holds the server certificate although it is the side that dials: the direction of
    // the connection does not change the TLS roles.
    ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    const int port = freeListenPort();
    auto service = makeService(Twin::Tls, true, port);
    ASSERT_TRUE(waitForRecord("listening on port"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changed while the listener runs, so the CA file must be read for each accepted socket
        // and not once at the start.
        app.configWriteString("/General/SSLCAFile", c.caFile ? certs.caCertFile : "");
        // Copies the current defaults and changes only the handshake; sessions made from here on
        // use it.
        hubsim::SessionSettings settings = hub.defaults();
        settings.handshake = c.handshake;
        hub.setDefaults(settings);
        std::string error;
        auto session = hub.connectOut("127.0.0.1", static_cast<uint16_t>(port), true, &error);
        ASSERT_NE(session, nullptr) << error;
        ASSERT_TRUE(waitForRecord(c.logged));
        // The hub sees the end of its session, which shows that the refused socket was closed and
        // not merely left unreported.
        EXPECT_TRUE(session->waitForEnd(10s)) << "the socket is closed";
        EXPECT_TRUE(reports().empty());
    }

    // Both faults are undone before the last connection, so its success depends only on the
    // listener having outlived the two failures.
    app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    hubsim::SessionSettings normal = hub.defaults();
    normal.handshake = hubsim::TlsHandshake::Normal;
    hub.setDefaults(normal);
    auto good = hub.connectOut("127.0.0.1", static_cast<uint16_t>(port), true);
    ASSERT_NE(good, nullptr);
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND, 1, 15s)) << "the listener went on";
    const auto reported = reports();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].secure);
    EXPECT_TRUE(reported[0].connected);
    service.reset();
    hub.stop();
}

// The TLS set-up of an accepted socket may ask for a certificate password;
// stopping the service while nobody answers must not wait for the answer,
// and the late answer is then ignored.
TEST_F(ReverseLookupTest, StoppingTheTlsListenerDuringAnUnansweredPasswordPromptEndsIt)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    // The client key is encrypted, so the TLS set-up cannot finish without a password and stops at
    // the prompt.
    app.configWriteString("/General/SSLClientCert", certs.clientCombinedEncryptedFile);
    hubsim::HubSimulator hub;
    ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    // Only records the request and does not answer it, which leaves the listener thread waiting.
    EventRecorder prompts({EVT_GET_CERTIFICATE_PASSWORD});
    const int port = freeListenPort();
    auto service = makeService(Twin::Tls, true, port);
    ASSERT_TRUE(waitForRecord("listening on port"));
    auto session = hub.connectOut("127.0.0.1", static_cast<uint16_t>(port), true);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(prompts.waitFor(EVT_GET_CERTIFICATE_PASSWORD));

    control(Twin::Tls, LOOKUP_STOP);
    // Checked right after the stop with no further wait: the thread had already ended, although
    // the prompt was still open.
    EXPECT_EQ(log.count("SSLReverseLookupService stopped"), 1u);
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(session->waitForEnd(10s));

    // The request is read back from the recorded event, as a dialog would receive it, and is
    // answered only after the asking thread has gone. The answer must do no harm then.
    GetPasswordPayload request;
    ASSERT_TRUE(readPayload(*prompts.events(EVT_GET_CERTIFICATE_PASSWORD).front(), request));
    const wxString password = TestCertificates::kClientKeyPassword;
    answerCertificatePassword(request, &password); // nobody waits any more
    pumpEvents();
    service.reset();
    hub.stop();
}

// Hubs that connect out to the client's reverse ports, through the manager.
class ReverseTest : public HubFixture, public ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(ReverseTest, AHubConnectingInIsReportedConnectedAndLogsIn)
{
    const bool tls = std::get<0>(GetParam());
    const std::string host = std::get<1>(GetParam());
    const bool v6 = host == "::1";
    if (v6 && !hubsim::ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    TestCertificates certs;
    if (tls) {
        ASSERT_TRUE(certs.ok()) << certs.error;
        ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
        app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    }
    // The free port is looked for in the family the hub will dial, since a port free for IPv4 may
    // be taken for IPv6.
    const int port = freeListenPort(v6 ? AF_INET6 : AF_INET);
    app.configWriteBool(tls ? "/General/SSLReverseLookup" : "/General/ReverseLookup", true);
    app.configWriteInt(tls ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort", port, true);
    // Must exist before the manager starts, or the record that the listener is ready could be
    // missed.
    LogCapture log;
    startManager(/*preferIPv6=*/true);
    // The hub must not dial before the port listens, because connectOut would be refused.
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("listening on port " + std::to_string(port)); }, 5s));

    std::string error;
    auto session = hub.connectOut(host, static_cast<uint16_t>(port), tls, &error);
    ASSERT_NE(session, nullptr) << error;
    ASSERT_TRUE(waitForState(1, 3));
    const auto states = stateNumbers(1);
    // Looks at the first state recorded, not the last: a connection that the client dialled itself
    // would not begin there.
    EXPECT_EQ(states.front(), CONN_STATE_CONNECTED) << "an accepted socket starts connected";
    EXPECT_EQ(lastState(1).secure, tls);
    EXPECT_EQ(lastState(1).host, v6 ? "::1" : "127.0.0.1") << "IPv4 through a dual-stack socket loses ::ffff:";
    EXPECT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s).has_value());
    if (tls) {
        EXPECT_FALSE(manager->getSslPeerInfo(1).empty());
        // The peer description has to fit on a single line.
        EXPECT_EQ(manager->getSslPeerInfo(1).Find('\n'), wxNOT_FOUND);
    }

    // Switching the service off closes the listener.
    postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(tls ? "SSLReverse" : "Reverse", LOOKUP_STOP));
    // The shared ending of both log names, so one check covers the plain and the TLS listener.
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("LookupService stopped"); }, 5s));
}

// Two transports times two addresses give four tests; the ones for ::1 skip themselves where there
// is no IPv6 loopback.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReverseTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("127.0.0.1", "::1")),
                         [](const ::testing::TestParamInfo<ReverseTest::ParamType>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // address is spelled out: true with "::1" becomes TlsOverIPv6.
                             return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
                                    (std::string(std::get<1>(info.param)) == "::1" ? "OverIPv6" : "OverIPv4");
                         });

} // namespace

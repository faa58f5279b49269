// The DNS-SD lookup over a scripted DnsSd: browsing, resolving, the waits on
// the operations' sockets (real polls on pipes), the reports and the logs.
#include "connection/ConnectionManager.h"
#include "connection/OSXLookupService.h"
#include "connection/Transport.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "tests/connection/FakeDnsSd.h"
#include "tests/connection/HubFixture.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace {

// A descriptor number that is certainly not open: waiting on it fails.
constexpr int kClosedDescriptor = 1000000;

using hubtest::Report;

// The script answers with a good reply unless a test changes it. txt is the raw TXT record, so its
// first byte is the length of the serial: "\x04GOOD" gives the serial GOOD.
FakeDnsSd::ResolveScript answering(const std::string& host, uint16_t port, const std::string& txt)
{
    FakeDnsSd::ResolveScript script;
    script.answer.hostTarget = host;
    script.answer.port = port;
    script.answer.txt = txt;
    return script;
}

// The type ends in a dot, as DNS-SD hands types back in replies, although make() browses for it
// without one. Flags, interface and domain keep the defaults of BrowseEvent, and with those flags
// the reply counts as an add.
FakeDnsSd::BrowseEvent appeared(const std::string& name, const std::string& type = "_qxusb._tcp.")
{
    FakeDnsSd::BrowseEvent event;
    event.name = name;
    event.type = type;
    return event;
}

// The service under test browses on a thread of its own against the scripted fake, while the test
// body acts as the main thread: it sends replies through the fake and pumps the events the service
// posts. A test therefore has to wait for an effect of the browse before it checks it.
class DnsSdLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before make(): with auto-find on, constructing the service already starts
        // the browse. With it off, nothing browses until a LOOKUP_START arrives.
        app.configWriteBool("/General/AutoFind", true);
        // 256 idle waits: the browse outlives every test that does not end it.
        app.configWriteInt("/General/BonjourLookupTimeout", 0, true);
    }

    void TearDown() override
    {
        // The service goes first, so its thread can queue nothing more while reports() drains what
        // is left. finish() leaves service null, so a hub report that a test forgot to take fails
        // the comparison in reports().
        finish();
        reports();
    }

    // tick is the length of one wait on a socket. With the 256 idle waits of SetUp() and the
    // default of 50 ms a browse lasts about 12.8 s; tests about the end of a browse pass a shorter
    // tick.
    void make(const char* name = "Bonjour", const char* type = "_qxusb._tcp", std::chrono::milliseconds tick = 50ms)
    {
        // The assignment builds the new service before it destroys an old one, and both would then
        // browse. A test that needs a second service calls fresh() first, which leaves this
        // pointer null.
        service = std::make_unique<OSXLookupService>(&app, name, name, type, fake, tick);
    }

    // Ends the service and checks the contract with DNS-SD.
    void finish()
    {
        // The service has to be gone before the two checks, because a browse that is still running
        // counts as a live operation.
        service.reset();
        EXPECT_EQ(fake->live(), 0u) << "an operation was not deallocated";
        EXPECT_EQ(fake->misuses(), 0u) << "an operation was used after it was deallocated (or twice)";
    }

    // Starts the next case of a table with no service, a new fake and an empty log. The
    // configuration and the recorded status texts stay, so a case writes the settings it depends
    // on and clears events itself where it counts them.
    void fresh()
    {
        finish();
        reports();
        fake = std::make_shared<FakeDnsSd>();
        log.clear();
    }

    // The browse starts on the lookup thread, so a test waits here before it sends a reply;
    // sendBrowseReply() needs a browse to deliver to.
    bool browsing() { return waitUntil([&] { return fake->runningBrowse(); }); }

    // browses is the number started since the fake was made, not since the last call. Without it,
    // the moment before a browse has begun would already look like its end; after one refresh a
    // test asks for 2.
    bool browseEnded(size_t browses = 1)
    {
        return waitUntil([&] { return fake->browseCalls().size() == browses && !fake->runningBrowse(); });
    }

    // The hubs reported so far, each by this service; their transports are
    // freed here.
    std::vector<Report> reports()
    {
        std::vector<Report> all = hubtest::takeReports(events);
        for (const Report& report : all)
            EXPECT_EQ(report.service, service.get());
        return all;
    }

    // The recorder is not emptied here, so the texts add up over browses: 2 after the first, 4
    // after the second, until events.clear().
    std::vector<wxString> statusTexts()
    {
        pumpEvents();
        std::vector<wxString> texts;
        for (const auto& event : events.events(EVT_LOOKUP_STATUS_TEXT))
            texts.push_back(event->GetString());
        return texts;
    }

    // Announces a hub that resolves at once and waits for its report: every
    // wake-up queued before it has then been handled.
    Report goodHub(const std::string& name = "Good")
    {
        // The script must be in place before the reply is sent, because the lookup thread may
        // start the resolve as soon as it wakes.
        fake->setResolve(name, answering("good.local.", 17602, "\x04GOOD"));
        EXPECT_TRUE(fake->sendBrowseReply(appeared(name)));
        // Browse replies are handled one after the other, so this wait must also cover the
        // time-out of an earlier resolve that never answers.
        EXPECT_TRUE(events.waitFor(EVT_HUB_FOUND, 1, 10s));
        // An earlier hub that was reported although it should not have been shows up here as a
        // second report.
        const auto all = reports();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Report{} : all.front();
    }

    // Records of the lookup other than its on and off notes.
    std::vector<std::string> problems()
    {
        pumpEvents();
        std::vector<std::string> texts;
        // rfind() from position 0 can match at the start of the text and nowhere else, so this is
        // a test for the prefix.
        for (const auto& record : log.records())
            if (record.text.rfind("Auto-find using", 0) != 0)
                texts.push_back(record.text);
        return texts;
    }

    // The command goes through the event queue under the default name of make(). It has been
    // handled when pumpEvents() returns, which is why tests may look at the fake right after a
    // stop.
    void control(int command)
    {
        postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("Bonjour", command));
        pumpEvents();
    }

    // Members are destroyed in reverse order, so service goes before the log, the recorder, the
    // fake and the app it was given a pointer to.
    MemoryApplication app;
    std::shared_ptr<FakeDnsSd> fake = std::make_shared<FakeDnsSd>();
    EventRecorder events{{EVT_HUB_FOUND, EVT_LOOKUP_STATUS_TEXT}};
    LogCapture log;
    std::unique_ptr<OSXLookupService> service;
};

struct Instance {
    const char* name;
    const char* type;
    // This is the expected result and is not passed to make(): the service has to arrive at it
    // from the name and type it was built with.
    bool secure;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Instance& instance, std::ostream* out)
{
    *out << instance.name;
}

class DnsSdInstanceTest : public DnsSdLookupTest, public ::testing::WithParamInterface<Instance> {};

TEST_P(DnsSdInstanceTest, AnAnnouncedHubIsResolvedAndReportedAsAnUnconnectedTransport)
{
    const Instance instance = GetParam();
    fake->setResolve("Hub A", answering("hub-a.local.", 17610, "\x06" "ABC123"));
    make(instance.name, instance.type);
    ASSERT_TRUE(browsing());

    FakeDnsSd::BrowseEvent event = appeared("Hub A", std::string(instance.type) + ".");
    // A value other than 0 tells the interface of the reply apart from the 0 that the browse
    // itself uses, so the check on the resolve below proves that it was passed on.
    event.interfaceIndex = 3;
    ASSERT_TRUE(fake->sendBrowseReply(event));
    ASSERT_TRUE(events.waitFor(EVT_HUB_FOUND));
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].host, "hub-a.local.");
    EXPECT_EQ(all[0].port, 17610);
    EXPECT_EQ(all[0].secure, instance.secure) << "the instance decides, not the announcement";
    EXPECT_EQ(all[0].serial, "ABC123");

    const auto browses = fake->browseCalls();
    ASSERT_EQ(browses.size(), 1u);
    EXPECT_EQ(browses[0].flags, 0u);
    EXPECT_EQ(browses[0].interfaceIndex, 0u) << "all interfaces";
    EXPECT_EQ(browses[0].type, instance.type);
    EXPECT_TRUE(browses[0].nullDomain) << "the default browse domains";
    const auto resolves = fake->resolveCalls();
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].flags, 0u);
    EXPECT_EQ(resolves[0].interfaceIndex, 3u) << "as the browse reply said";
    EXPECT_EQ(resolves[0].name, "Hub A");
    EXPECT_EQ(resolves[0].type, event.type);
    EXPECT_EQ(resolves[0].domain, "local.");
    EXPECT_TRUE(problems().empty());
}

// The generator supplies the suffixes Plain and Tls because GoogleTest allows no spaces in test
// names, and "Bonjour SSL" has one.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, DnsSdInstanceTest,
                         ::testing::Values(Instance{"Bonjour", "_qxusb._tcp", false},
                                           Instance{"Bonjour SSL", "_ssl_qxusb._tcp", true}),
                         [](const auto& info) { return std::string(info.param.secure ? "Tls" : "Plain"); });

TEST_F(DnsSdLookupTest, AServiceThatWentAwayIsNeitherResolvedNorReportedNorLogged)
{
    make();
    ASSERT_TRUE(browsing());
    FakeDnsSd::BrowseEvent gone = appeared("Hub A");
    // In DNS-SD the add flag is 0x2; a reply without it announces that a service went away.
    gone.flags = 0;
    ASSERT_TRUE(fake->sendBrowseReply(gone));
    gone.flags = 0x1; // "more coming" alone is no add either
    ASSERT_TRUE(fake->sendBrowseReply(gone));
    // The good hub comes after both removals, so once it is reported they have been handled and
    // the checks below can no longer run too early.
    EXPECT_EQ(goodHub().serial, "GOOD");
    const auto resolves = fake->resolveCalls();
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].name, "Good");
    EXPECT_TRUE(problems().empty());
}

// A failure inside one browse reply costs that hub only: the browse goes on.
TEST_F(DnsSdLookupTest, AFailedResolveCostsOnlyThatHub)
{
    struct Case {
        const char* what;
        FakeDnsSd::ResolveScript script;
        int32_t browseReplyError;
        const char* log; // "" for none
    };
    // Starts from a complete good answer and lets each case change one thing. If the lookup
    // accepted the damaged resolve, the hub BAD would be reported and goodHub() would see two
    // reports.
    auto script = [](auto change) {
        FakeDnsSd::ResolveScript s = answering("bad.local.", 1, "\x03" "BAD");
        change(s);
        return s;
    };
    const Case cases[] = {
        {"the resolve is refused", script([](auto& s) { s.startError = -65540; }), 0,
         "dnsServiceBrowseReply->DNSServiceResolve returned an error -65540"},
        {"the resolve has no socket", script([](auto& s) { s.socket = -1; }), 0,
         "dnsServiceBrowseReply->DNSServiceRefSockFD returned an invalid socket"},
        {"waiting on the resolve fails", script([](auto& s) { s.socket = kClosedDescriptor; }), 0,
         "nsServiceBrowseReply->select returned -1, error 9 (Bad file descriptor)"},
        {"processing the resolve fails", script([](auto& s) { s.processError = -65537; }), 0,
         "dnsServiceBrowseReply->DNSServiceProcessResult returned an error -65537"},
        {"the resolve reply carries an error", script([](auto& s) { s.answer.errorCode = -65538; }), 0,
         "Error, dnsServiceResolveReply error -65538"},
        {"the browse reply carries an error", script([](auto&) {}), -65539, "dnsServiceBrowseReply error -65539"},
        {"the resolve never answers", script([](auto& s) { s.answers = false; }), 0, ""},
        {"the resolve only wakes up", script([](auto& s) {
             // Three wake-ups without a reply must not count as an answer: the resolve still has
             // to run into its time-out and be dropped.
             s.answers = false;
             s.spuriousWakeups = 3;
         }),
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        fake->setResolve("Bad", c.script);
        make();
        ASSERT_TRUE(browsing());
        FakeDnsSd::BrowseEvent event = appeared("Bad");
        event.errorCode = c.browseReplyError;
        ASSERT_TRUE(fake->sendBrowseReply(event));
        EXPECT_EQ(goodHub().serial, "GOOD") << "the browse goes on";
        // An error in the browse reply stops the lookup before it resolves Bad, so Good accounts
        // for the one call. In the other cases both hubs are resolved, which makes two.
        EXPECT_EQ(fake->resolveCalls().size(), c.browseReplyError != 0 ? 1u : 2u);
        if (*c.log != '\0') {
            EXPECT_EQ(log.count(wxLOG_Message, c.log), 1u);
            EXPECT_EQ(problems().size(), 1u);
        } else {
            EXPECT_TRUE(problems().empty()) << "a resolve that times out is dropped silently";
        }
    }
}

// The resolve socket may wake before the reply is there; the hub must not
// be lost for that.
TEST_F(DnsSdLookupTest, EarlyWakeUpsOfTheResolveDoNotLoseTheHub)
{
    // In each round the socket becomes readable that many times with nothing to deliver, and the
    // lookup has to go back to waiting instead of giving the hub up.
    for (int spurious : {1, 2, 5}) {
        SCOPED_TRACE(spurious);
        fresh();
        FakeDnsSd::ResolveScript script = answering("hub-a.local.", 17602, "\x02" "S1");
        script.spuriousWakeups = spurious;
        fake->setResolve("Hub A", script);
        make();
        ASSERT_TRUE(browsing());
        ASSERT_TRUE(fake->sendBrowseReply(appeared("Hub A")));
        ASSERT_TRUE(events.waitFor(EVT_HUB_FOUND));
        const auto all = reports();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].serial, "S1");
        EXPECT_TRUE(problems().empty());
    }
}

TEST_F(DnsSdLookupTest, WakeUpsOfTheBrowseWithoutRepliesChangeNothing)
{
    fake->setBrowseStartWakeups(3);
    make();
    ASSERT_TRUE(browsing());
    ASSERT_TRUE(fake->wakeBrowseSpuriously());
    EXPECT_EQ(goodHub().serial, "GOOD");
    // An empty wake-up is processed like a real one: 3 + 1 + 1 browse reply + 1 resolve reply = 6.
    // A higher count would mean processing without a wake-up.
    EXPECT_EQ(fake->deliveries(), 6u) << "three at the start, one later, the hub and its resolve";
    EXPECT_TRUE(problems().empty());
}

TEST_F(DnsSdLookupTest, ABrowseEndsAfterItsIdleWaitsCountedModulo256)
{
    struct Case {
        const char* setting; // null: absent
        unsigned long waits;
    };
    // The count is taken modulo 256, and a remainder of 0 stands for 256 waits: "260" gives 260 -
    // 256 = 4, "0" gives 256, and "255" is the largest value that passes unchanged. Without a
    // usable number the count is 4.
    const Case cases[] = {{nullptr, 4}, {"4", 4}, {"1", 1}, {"0", 256}, {"260", 4}, {"255", 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "absent");
        fresh();
        // SetUp() left 0 in the configuration, which means 256 waits, so the null case has to
        // overwrite it too.
        if (c.setting != nullptr)
            app.configWriteString("/General/BonjourLookupTimeout", c.setting);
        else
            app.configWriteString("/General/BonjourLookupTimeout", "not a number");
        make("Bonjour", "_qxusb._tcp", 1ms);
        ASSERT_TRUE(browseEnded());
        EXPECT_EQ(service->browseWaits(), c.waits);
        EXPECT_TRUE(problems().empty());
        EXPECT_EQ(statusTexts().size(), 2u);
        // fresh() keeps the recorded events, so without this the next case would count four status
        // texts.
        events.clear();
    }
}

TEST_F(DnsSdLookupTest, RepliesDoNotPostponeTheEndOfABrowse)
{
    app.configWriteInt("/General/BonjourLookupTimeout", 4, true);
    // Long enough that the reply surely comes while the browse still runs.
    make("Bonjour", "_qxusb._tcp", 300ms);
    // Holds the reply back until the browse has begun to count its waits. If a reply started the
    // count again, idle waits finished before it would come on top of the 5 expected below.
    ASSERT_TRUE(waitUntil([&] { return service->browseWaits() >= 1; }));
    EXPECT_EQ(goodHub().serial, "GOOD");
    ASSERT_TRUE(browseEnded());
    EXPECT_EQ(service->browseWaits(), 5u) << "four idle waits and the one that woke up";
}

TEST_F(DnsSdLookupTest, TheStatusTextIsQueuedTwicePerBrowseAlsoWhenTheBrowseFails)
{
    for (int32_t startError : {0, -65537}) {
        SCOPED_TRACE(startError);
        fresh();
        events.clear();
        app.configWriteInt("/General/BonjourLookupTimeout", 1, true);
        fake->setBrowse(startError);
        make("Bonjour", "_qxusb._tcp", 1ms);
        ASSERT_TRUE(browseEnded());
        // The lookup thread queues both texts, so the end of the browse as the fake sees it does
        // not mean that they have arrived here.
        ASSERT_TRUE(pumpEventsUntil([&] { return statusTexts().size() == 2; }));
        EXPECT_EQ(statusTexts()[0], translate("PLEASE_WAIT_SEARCHING_HUBS"));
        EXPECT_EQ(statusTexts()[1], "");
        if (startError != 0) {
            // Logged on the lookup thread after its second status text.
            EXPECT_TRUE(pumpEventsUntil(
                [&] { return log.count(wxLOG_Error, "Failed to start DNSServiceBrowse, error -65537") == 1u; }));
            // A browse that fails to start hands out no operation, and deallocating one anyway
            // would count as a misuse in finish().
            EXPECT_EQ(fake->created(), 0u) << "nothing to deallocate";
        } else {
            EXPECT_TRUE(problems().empty());
        }

        control(LOOKUP_REFRESH);
        ASSERT_TRUE(browseEnded(2)) << "the service stays started and browses again";
        ASSERT_TRUE(pumpEventsUntil([&] { return statusTexts().size() == 4; }));
        events.clear();
    }
}

TEST_F(DnsSdLookupTest, AFailingBrowseEndsAndIsDeallocated)
{
    struct Case {
        const char* what;
        int socket;
        int32_t processError;
        const char* log;
    };
    const Case cases[] = {
        {"no browse socket", -1, 0, "lookupThreadRoutine->DNSServiceRefSocketFD error, returned -1"},
        {"waiting on the browse fails", kClosedDescriptor, 0,
         "lookupThreadRoutine->select returned -1, error 9 (Bad file descriptor)"},
        {"processing the browse fails", 0, -65563,
         "lookupThreadRoutine->DNSServiceProcessResult, there was an dnssd error -65563"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // In all three cases the browse itself starts without an error; the failure comes from its
        // socket or from processing a reply. The 256 idle waits of SetUp() still apply, so they
        // are not what ends it.
        fake->setBrowse(0, c.socket);
        make();
        // The two socket errors strike as soon as the browse starts, so browsing() might miss it.
        // A processing error has to be injected into a browse that is already running.
        if (c.processError != 0) {
            ASSERT_TRUE(browsing());
            ASSERT_TRUE(fake->failBrowse(c.processError));
        }
        ASSERT_TRUE(browseEnded()) << "the browse ends by itself";
        EXPECT_EQ(log.count(wxLOG_Message, c.log), 1u);
        EXPECT_EQ(problems().size(), 1u);
    }
}

TEST_F(DnsSdLookupTest, StartStopAndRefreshFollowTheStateAndAutoFind)
{
    const std::string on = "Auto-find using Bonjour - on";
    const std::string off = "Auto-find using Bonjour - off";

    app.configWriteBool("/General/AutoFind", false);
    make();
    control(LOOKUP_REFRESH);
    app.configWriteBool("/General/AutoFind", true);
    control(LOOKUP_REFRESH); // a stopped service stays stopped
    control(LOOKUP_STOP);
    EXPECT_TRUE(fake->browseCalls().empty()) << "nothing browses before a start";
    EXPECT_EQ(log.count(wxLOG_Message, on) + log.count(wxLOG_Message, off), 0u);

    control(LOOKUP_START);
    control(LOOKUP_START);
    EXPECT_EQ(log.count(wxLOG_Message, on), 1u) << "a second start does nothing";
    ASSERT_TRUE(browsing());

    control(LOOKUP_REFRESH);
    // Both conditions are needed: two calls show that a new browse began, and one live operation
    // shows that the old one was deallocated.
    ASSERT_TRUE(waitUntil([&] { return fake->browseCalls().size() == 2 && fake->live() == 1; }))
        << "a refresh replaces the browse";

    app.configWriteBool("/General/AutoFind", false);
    control(LOOKUP_REFRESH);
    control(LOOKUP_STOP);
    control(LOOKUP_STOP);
    EXPECT_EQ(fake->browseCalls().size(), 2u) << "no refresh while auto-find is off";
    EXPECT_EQ(log.count(wxLOG_Message, off), 1u) << "a second stop does nothing";
    // Checked without waiting, because a stop returns after it has joined the browse thread.
    EXPECT_EQ(fake->live(), 0u);
}

// stop() and refresh() join the browse thread on the main thread; a resolve
// that never answers must not hold them for its whole time-out (255 ticks
// here, 51 s), only for about a tick.
TEST_F(DnsSdLookupTest, AStopOrRefreshDuringASilentResolveEndsTheResolve)
{
    struct Case {
        const char* what;
        int command;
        size_t browsesAfter;
        size_t liveAfter;
    };
    const Case cases[] = {
        {"stop", LOOKUP_STOP, 1, 0},
        {"refresh", LOOKUP_REFRESH, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        app.configWriteInt("/General/BonjourResolverTimeout", 255, true);
        FakeDnsSd::ResolveScript silent = answering("silent.local.", 17602, "\x01S");
        silent.answers = false;
        fake->setResolve("Silent", silent);
        make("Bonjour", "_qxusb._tcp", 200ms);
        ASSERT_TRUE(browsing());
        ASSERT_TRUE(fake->sendBrowseReply(appeared("Silent")));
        // The command must arrive while the resolve is waiting; sent earlier, it could end the
        // browse before there was a resolve to interrupt.
        ASSERT_TRUE(waitUntil([&] { return fake->resolveCalls().size() == 1; }));

        const auto asked = std::chrono::steady_clock::now();
        control(c.command);
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
        // The limit lies far above one tick of 200 ms, which leaves room for a slow machine, and
        // far below the 51 s of a full time-out.
        EXPECT_LT(took.count(), 20) << "the resolve went on to its time-out";
        ASSERT_TRUE(waitUntil([&] { return fake->browseCalls().size() == c.browsesAfter; }));
        EXPECT_EQ(fake->live(), c.liveAfter) << "the resolve and the old browse are deallocated";
        EXPECT_TRUE(reports().empty());
        EXPECT_TRUE(problems().empty()) << "an asked-for stop is no failure";
    }
}

TEST(DnsSdLookupServices, AreTheFirstTwoOfTheConnectionManagersFive)
{
    MemoryApplication app; // auto-find off: nothing browses
    ClientDriverSlot slot{nullptr};
    ConnectionManager manager(&app, slot);
    std::vector<wxString> names;
    for (const auto& service : manager.getLookupServices())
        names.push_back(service->getName());
    const std::vector<wxString> expected = {"Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse"};
    EXPECT_EQ(names, expected);
    // EXPECT_EQ above does not stop the test, so this guards the two index accesses below.
    ASSERT_GE(names.size(), 2u);
    EXPECT_NE(dynamic_cast<OSXLookupService*>(manager.getLookupServices()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<OSXLookupService*>(manager.getLookupServices()[1].get()), nullptr);
}

// setenv while other threads run races with their getenv: the library's
// switch must already be set when main starts, before any DnsSd is made.
TEST(SystemDnsSd, SwitchesAvahisWarningOffBeforeMain)
{
    const char* value = getenv("AVAHI_COMPAT_NOWARN");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
    EXPECT_NE(createSystemDnsSd(), nullptr);
}

// The serial is the first string of the record, cut by whichever bound comes first: its length
// byte, the end of the record, 127 bytes or a zero byte inside. A length byte of 16 with three
// bytes behind it gives those three.
TEST(HubSerialFromTxt, TakesTheFirstStringWithinEveryBound)
{
    struct Case {
        const char* what;
        std::string txt;
        std::string serial;
    };
    // Literals with a zero byte inside pass their size, since std::string would otherwise stop at
    // the zero: 2 + 3 = 5 bytes and 1 + 5 = 6 bytes.
    const Case cases[] = {
        {"six letters", std::string("\x06" "ABCDEF"), "ABCDEF"},
        {"a single zero byte", std::string(1, '\0'), ""},
        {"an empty record", "", ""},
        {"a length byte alone", "\x05", ""},
        {"a length byte beyond the record", std::string("\x10" "ABC"), "ABC"},
        {"only the first of two strings", std::string("\x03" "ABC" "\x03" "x=y"), "ABC"},
        {"a first string of length 0", std::string("\x00\x03" "abc", 5), ""},
        {"up to a zero byte inside", std::string("\x05" "AB\0CD", 6), "AB"},
        {"127 bytes are kept", "\x7f" + std::string(127, 'S'), std::string(127, 'S')},
        {"128 bytes are cut to 127", "\x80" + std::string(128, 'S'), std::string(127, 'S')},
        {"255 bytes are cut to 127", "\xff" + std::string(255, 'S') + "\x03" "x=y", std::string(127, 'S')},
    };
    for (const Case& c : cases) {
        // The length byte has to be read as unsigned: as a signed char, 0x80 would be -128 instead
        // of 128.
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.txt.data());
        EXPECT_EQ(hubSerialFromTxt(c.txt.empty() ? nullptr : bytes, c.txt.size()), wxString(c.serial)) << c.what;
    }
    // Pointer and size are checked separately: a null pointer with a size of 4 and a good pointer
    // with a size of 0 both give an empty serial.
    const unsigned char some[] = {3, 'A', 'B', 'C'};
    EXPECT_EQ(hubSerialFromTxt(nullptr, sizeof some), "") << "no record";
    EXPECT_EQ(hubSerialFromTxt(some, 0), "") << "a record of length 0";
}

} // namespace

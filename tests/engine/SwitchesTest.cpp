// The lookup switches through their events and IPC commands, Debug Mode
// with the hubs of the simulated hub and the collection of its log, and the
// commands for the client driver.
#include "connection/ConnectionManager.h"
#include "foundation/Payloads.h"
#include "tests/engine/EngineHarness.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/platform/FakeCommands.h"
#include "tests/support/EventPump.h"
#include "tests/support/FreePort.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <wx/eventfilter.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Reverse listeners on port 0 listen nowhere: the switches can start and
// stop them without taking a port of the machine.
const char* const kNoListeners = "[General]\nReverseLookupPort=0\nSSLReverseLookupPort=0\n";

struct Control {
    const char* name;
    int command;
};

// Turns each event into its name and command number, so "Bonjour SSL 0" is a start and "Bonjour
// SSL 1" a stop of that service. The order of the events is kept.
std::vector<std::string> controls(const EventRecorder& recorder)
{
    std::vector<std::string> out;
    for (const LookupStateControlEvent& control : recorder.payloads<LookupStateControlEvent>(EVT_LOOKUP_CONTROL))
        out.push_back(control.lookupName.ToStdString() + " " + std::to_string(control.command));
    return out;
}

// Sees thread events before any handler does: the client driver consumes
// the debug level and its commands, and it is bound after any recorder
// when a handler creates it.
class SeenEvents : public wxEventFilter {
public:
    // wxWidgets keeps the address of a filter and calls it for the events of the whole program
    // until it is removed. So the object must not be copied, and the destructor must take it off
    // the list again.
    explicit SeenEvents(std::vector<int> ids) : ids(std::move(ids)) { wxEvtHandler::AddFilter(this); }
    ~SeenEvents() override { wxEvtHandler::RemoveFilter(this); }
    SeenEvents(const SeenEvents&) = delete;
    SeenEvents& operator=(const SeenEvents&) = delete;

    int FilterEvent(wxEvent& event) override
    {
        // The type is tested before the cast: another kind of event could have the same id and be
        // no wxThreadEvent. The clone is needed because the event itself may be gone once its
        // handlers have run. Event_Skip then lets the normal handling go on.
        if (event.GetEventType() == wxEVT_THREAD &&
            std::find(ids.begin(), ids.end(), event.GetId()) != ids.end())
            seen.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
        return Event_Skip;
    }
    // The pointers belong to this object and stay valid as long as it lives, even when further
    // events are added, since the vector holds pointers and not the events themselves.
    std::vector<const wxThreadEvent*> of(int id) const
    {
        std::vector<const wxThreadEvent*> out;
        for (const auto& event : seen)
            if (event->GetId() == id)
                out.push_back(event.get());
        return out;
    }
    // Leaves out events whose payload cannot be read, so the result can be shorter than the list
    // of events. A test that counts payloads therefore notices a broken one too.
    template <class Payload>
    std::vector<Payload> payloads(int id) const
    {
        std::vector<Payload> out;
        for (const wxThreadEvent* event : of(id)) {
            Payload payload;
            if (readPayload(*event, payload))
                out.push_back(payload);
        }
        return out;
    }

private:
    std::vector<int> ids;
    std::vector<std::unique_ptr<wxThreadEvent>> seen;
};

// Events go on being handled while the request runs, so a request that depends on this thread's
// handlers can be answered.
wxString ask(EngineHarness& h, const wxString& request)
{
    return whilePumping([&] { return h.engine->getIPCServer()->processRequest(request); });
}

// --- lookup switches -------------------------------------------------------------

TEST(LookupSwitches, EventsAndCommandsFlipTheirKeysAndDriveTheirServices)
{
    struct Case {
        const char* name;
        int event;           // queued, or 0
        const char* request; // sent over IPC, or null
        const char* key;
        bool before;
        bool after;
        std::vector<std::string> controls;
    };
    // Auto-find drives two services and each reverse switch one; 0 starts and 1 stops. A bare
    // REVERSE flips the key, while ON and OFF queue nothing if the key already has that value. The
    // auto-find off event is different: it stops its services even when the key is off. Commands
    // are read without regard to case, and blanks and line ends around them are dropped.
    const Case cases[] = {
        {"auto-find on", EVT_TOGGLE_AUTO_FIND, nullptr, "/General/AutoFind", false, true,
         {"Bonjour 0", "Bonjour SSL 0"}},
        {"auto-find off", EVT_TOGGLE_AUTO_FIND, nullptr, "/General/AutoFind", true, false,
         {"Bonjour 1", "Bonjour SSL 1"}},
        {"AUTOFIND", 0, "AUTOFIND", "/General/AutoFind", false, true, {"Bonjour 0", "Bonjour SSL 0"}},
        {"auto-find off event while on", EVT_AUTO_FIND_OFF, nullptr, "/General/AutoFind", true, false,
         {"Bonjour 1", "Bonjour SSL 1"}},
        {"auto-find off event while off stops all the same", EVT_AUTO_FIND_OFF, nullptr, "/General/AutoFind", false,
         false, {"Bonjour 1", "Bonjour SSL 1"}},
        {"reverse on", EVT_TOGGLE_REVERSE_LOOKUP, nullptr, "/General/ReverseLookup", false, true, {"Reverse 0"}},
        {"reverse off", EVT_TOGGLE_REVERSE_LOOKUP, nullptr, "/General/ReverseLookup", true, false, {"Reverse 1"}},
        {"TLS reverse on", EVT_TOGGLE_SSL_REVERSE_LOOKUP, nullptr, "/General/SSLReverseLookup", false, true,
         {"SSLReverse 0"}},
        {"REVERSE while off", 0, "REVERSE", "/General/ReverseLookup", false, true, {"Reverse 0"}},
        {"REVERSE while on", 0, "REVERSE", "/General/ReverseLookup", true, false, {"Reverse 1"}},
        {"REVERSE ON while off", 0, "REVERSE ON", "/General/ReverseLookup", false, true, {"Reverse 0"}},
        {"REVERSE ON while on queues nothing", 0, "REVERSE ON", "/General/ReverseLookup", true, true, {}},
        {"REVERSE OFF while on", 0, "reverse off", "/General/ReverseLookup", true, false, {"Reverse 1"}},
        {"REVERSE OFF while off queues nothing", 0, "REVERSE OFF", "/General/ReverseLookup", false, false, {}},
        {"SSLREVERSE while on", 0, "SSLREVERSE", "/General/SSLReverseLookup", true, false, {"SSLReverse 1"}},
        {"SSLREVERSE ON while off", 0, " sslreverse on \n", "/General/SSLReverseLookup", false, true,
         {"SSLReverse 0"}},
        {"SSLREVERSE ON while on queues nothing", 0, "SSLREVERSE ON", "/General/SSLReverseLookup", true, true, {}},
        {"SSLREVERSE OFF while on", 0, "SSLREVERSE OFF", "/General/SSLReverseLookup", true, false, {"SSLReverse 1"}},
        {"SSLREVERSE OFF while off queues nothing", 0, "SSLREVERSE OFF", "/General/SSLReverseLookup", false, false,
         {}},
    };
    // One engine serves all rows. That works because each row first writes the starting value of
    // its key, so it does not depend on what the row before left.
    EngineHarness h;
    writeFile(h.configPath, kNoListeners);
    ASSERT_TRUE(h.start(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(h.engine->configWriteBool(c.key, c.before));
        EventRecorder recorder({EVT_LOOKUP_CONTROL});
        if (c.event != 0) {
            postEvent(c.event);
        } else {
            EXPECT_EQ(ask(h, c.request), "OK");
        }
        // A fixed time and not a wait for an event, because some rows must show that no event
        // comes.
        pumpEventsFor(50ms);
        EXPECT_EQ(controls(recorder), c.controls);
        // The default is the wrong answer, so a key that is missing fails the check instead of
        // passing by chance.
        EXPECT_EQ(h.engine->configReadBool(c.key, !c.after), c.after);
    }
    EXPECT_TRUE(h.exitAndWait());
}

TEST(LookupSwitches, AutoFindTwiceStartsThenStopsBothAndLeavesTheKey)
{
    EngineHarness h;
    writeFile(h.configPath, kNoListeners);
    ASSERT_TRUE(h.start(true));
    ASSERT_FALSE(h.engine->configReadBool("/General/AutoFind", true)) << "every start begins with auto-find off";
    EventRecorder recorder({EVT_LOOKUP_CONTROL});
    postEvent(EVT_TOGGLE_AUTO_FIND);
    pumpEventsFor(50ms);
    EXPECT_TRUE(h.engine->configReadBool("/General/AutoFind", false));
    postEvent(EVT_TOGGLE_AUTO_FIND);
    pumpEventsFor(50ms);
    EXPECT_EQ(controls(recorder), (std::vector<std::string>{"Bonjour 0", "Bonjour SSL 0", "Bonjour 1", "Bonjour SSL 1"}));
    EXPECT_FALSE(h.engine->configReadBool("/General/AutoFind", true));
    // The services themselves went on and off, in that order.
    const std::string log = h.log();
    // The events show what was asked for; the log shows that the service acted on it. The
    // positions of the two lines give their order.
    const size_t on = log.find("Auto-find using Bonjour SSL - on");
    const size_t off = log.find("Auto-find using Bonjour SSL - off");
    ASSERT_NE(on, std::string::npos) << log;
    ASSERT_NE(off, std::string::npos) << log;
    EXPECT_LT(on, off);
    EXPECT_TRUE(h.exitAndWait());
}

// Tries a real connection on the loopback address and closes it at once, so a listener sees a
// short visit without data. Without a listener the connection is refused and the answer is false.
bool accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

TEST(LookupSwitches, TheReverseListenerListensWhileTheSwitchIsOn)
{
    const uint16_t port = freeListenPort();
    EngineHarness h;
    writeFile(h.configPath, "[General]\nSSLReverseLookupPort=0\nReverseLookupPort=" + std::to_string(port) + "\n");
    ASSERT_TRUE(h.start(true));
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(ask(h, "REVERSE ON"), "OK");
    // The answer "OK" does not say that the port is open yet, so the port is tried again and again
    // for up to 5 seconds.
    EXPECT_TRUE(pumpEventsUntil([&] { return accepts(port); }, 5s)) << "nothing listens after REVERSE ON";
    EXPECT_EQ(ask(h, "REVERSE ON"), "OK");
    // Gives a wrongly queued stop time to take effect before the port is tried again.
    pumpEventsFor(100ms);
    EXPECT_TRUE(accepts(port)) << "a second ON switched it off";
    EXPECT_EQ(ask(h, "REVERSE"), "OK");
    EXPECT_TRUE(pumpEventsUntil([&] { return !accepts(port); }, 5s)) << "still listening after REVERSE";
    EXPECT_TRUE(h.exitAndWait());
}

// --- Debug Mode --------------------------------------------------------------------

const char* const kNoServer = "Please connect to a server before using Debug Mode";
const char* const kOneServer = "Please connect to only *one* server before using Debug Mode";
const char* const kQuestion =
    "Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?";

std::vector<std::string> messages(const EventRecorder& recorder)
{
    std::vector<std::string> out;
    for (const MessageBoxEvent& box : recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX))
        out.push_back(box.message.ToStdString() + " [" + std::to_string(box.style) + "]");
    return out;
}

// The system clock counts from 1970, like the marker of Debug Mode, so the two numbers can be
// compared directly. A steady clock has another origin.
long long nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(DebugMode, OnlyWithExactlyOneHubAndAskedOnlyWhenSwitchingOn)
{
    struct Case {
        const char* name;
        size_t hubs;
        bool wasOn;
        int answer;
        std::vector<std::string> messages; // besides the collection's
        bool asked;
        bool driver; // a client driver exists afterwards
        // It is 1 for switching on and 0 for switching off; with -1 the driver must hear nothing
        // at all.
        int level;   // the level event queued, -1 none
        bool isOn;
    };
    const std::string collected =
        "Debugging information can be found on this machine in <copy> [" + std::to_string(MESSAGE_STYLE_INFORMATION) +
        "]";
    const std::string noServer = std::string(kNoServer) + " [516]";
    const std::string oneServer = std::string(kOneServer) + " [516]";
    // In each group the rows that leave no driver come first.
    const Case cases[] = {
        {"no hub, switching on", 0, false, wxYES, {noServer}, false, false, -1, false},
        {"no hub, switching off", 0, true, wxYES, {noServer}, false, false, -1, true},
        {"two hubs, switching on", 2, false, wxYES, {oneServer}, false, false, -1, false},
        {"two hubs, switching off stays on", 2, true, wxYES, {oneServer}, false, false, -1, true},
        {"one hub, on, answered no", 1, false, wxNO, {}, true, false, -1, false},
        {"one hub, on, answered yes", 1, false, wxYES, {}, true, true, 1, true},
        {"one hub, off: not asked, collected", 1, true, wxNO, {collected}, false, true, 0, false},
    };
    // No row has this number of hubs, so the first row builds a harness. Later it is rebuilt when
    // the number changes, and a driver created in one row lives on in the next row of its group.
    size_t hubsNow = SIZE_MAX;
    std::unique_ptr<EngineHarness> h;
    hubsim::HubSimulator hub;
    std::string manualHubs;
    for (int i = 0; i < 2; ++i)
        manualHubs += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(hub.listen("127.0.0.1", 0, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hubs != hubsNow) {
            if (h) {
                EXPECT_TRUE(h->exitAndWait());
            }
            h = std::make_unique<EngineHarness>();
            // The text of kNoListeners ends inside the General section, so the period added here
            // belongs to that section as well.
            std::string config = std::string(kNoListeners) + "AutoRefreshLookupPeriod=3600\n";
            // For one hub the list is cut at its first comma; for two, npos takes it whole.
            // Without hubs the setting is left out.
            if (c.hubs > 0)
                config += "[Settings]\nManualHubs=" + manualHubs.substr(0, c.hubs == 1 ? manualHubs.find(',') : std::string::npos) + "\n";
            writeFile(h->configPath, config);
            ASSERT_TRUE(h->start(false));
            ASSERT_TRUE(pumpEventsUntil([&] { return h->engine->getConnectionManager()->getConnectionCount() == c.hubs; },
                                        10s));
            hubsNow = c.hubs;
        }
        TestEngine& engine = *h->engine;
        // The state is set directly, so a row can begin with Debug Mode on without a toggle before
        // it. The marker is then a fixed one, which the last row must find again.
        engine.debugMode = c.wasOn;
        engine.debugMarker = c.wasOn ? "1700000000123456" : "";
        engine.answer = c.answer;
        engine.questions.clear();
        EventRecorder recorder({EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_DEBUG_FINISHED});
        SeenEvents seen({EVT_SET_DRIVER_DEBUG_LEVEL});
        const long long before = nowMicroseconds();
        postEvent(EVT_TOGGLE_DEBUG_MODE);
        // The row that switches off ends with a message from the collection, which comes late and
        // is waited for. The others must also show what does not happen, so they get a fixed time.
        if (c.level == 0) {
            ASSERT_TRUE(recorder.waitFor(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1, 15s));
        } else {
            pumpEventsFor(100ms);
        }

        std::vector<std::string> expected = c.messages;
        for (std::string& message : expected)
            if (message.find("<copy>") != std::string::npos)
                message.replace(message.find("<copy>"), 6, engine.debugLogPath);
        EXPECT_EQ(messages(recorder), expected);
        ASSERT_EQ(engine.questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(engine.questions[0].text, kQuestion);
            EXPECT_EQ(engine.questions[0].style, wxICON_QUESTION);
        }
        EXPECT_EQ(engine.getClientDriver() != nullptr, c.driver);
        EXPECT_EQ(engine.debugMode, c.isOn);
        const std::vector<SetDebugLevelPayload> levels = seen.payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL);
        ASSERT_EQ(levels.size(), c.level < 0 ? 0u : 1u);
        EXPECT_EQ(recorder.count(EVT_DEBUG_FINISHED), c.level == 0 ? 1u : 0u);
        if (c.level == 1) {
            // A new marker: the time of the switch, microseconds since 1970.
            EXPECT_EQ(levels[0].level, 1);
            EXPECT_EQ(levels[0].marker, engine.debugMarker);
            long long marker = 0;
            ASSERT_TRUE(levels[0].marker.ToLongLong(&marker)) << levels[0].marker;
            EXPECT_GE(marker, before);
            EXPECT_LE(marker, nowMicroseconds());
        } else if (c.level == 0) {
            // The marker of the period that ends, and its collection.
            EXPECT_EQ(levels[0].level, 0);
            EXPECT_EQ(levels[0].marker, "1700000000123456");
            // The collection works outside the main thread, so its records are read under the
            // lock. The flush must come before the read. The marker 1700000000123456 is in
            // microseconds; divided by 1,000,000 it gives 1700000000, the second from which the
            // log is read.
            std::lock_guard<std::mutex> lock(h->systemLog->mutex);
            EXPECT_EQ(h->systemLog->calls, (std::vector<std::string>{"flush", "read 1700000000"}));
        }
    }
    EXPECT_TRUE(h->exitAndWait());
}

TEST(DebugMode, TheCollectionKeepsTheMarkedPeriodAndReplacesWhatIsAtTheCopyPath)
{
    const std::string marker = "1700000000123456";
    // The period begins with the line that has the marker and ", 1" and ends with the one that has
    // the marker and ", 0", both included.
    const std::string period = "Jan 01 host qxcl[1]: debug " + marker + ", 1\n"
                               "Jan 01 host qxcl[1]: a driver message\n"
                               "Jan 01 host qxcl[1]: debug " + marker + ", 0\n";
    // Lines before the period, after it and under the other marker 999 must not get into the copy.
    const std::string journal = "Jan 01 host qxcl[1]: before\n" + period +
                                "Jan 01 host qxcl[1]: after\n"
                                "Jan 01 host qxcl[1]: debug 999, 1 of another period\n";
    const std::string fileLog = "file: early\nfile: " + marker + ", 1\nfile: inside\nfile: " + marker +
                                ", 0\nfile: late\n";
    struct Case {
        const char* name;
        bool journalFails;
        bool fileThere;
        bool linkPlanted;
        std::string copy;
        std::string err;
    };
    // When the journal fails, the period is taken from the file. When both fail, the copy is still
    // made, but empty, the error goes to stderr, and the user's message is shown as usual.
    const Case cases[] = {
        {"the journal", false, true, false, period, ""},
        {"the journal fails: the syslog file", true, true, false,
         "file: " + marker + ", 1\nfile: inside\nfile: " + marker + ", 0\n", ""},
        {"neither: an empty copy and the error", true, false, false, "",
         "Error 2 at debug finished, No such file or directory\n"},
        {"a link planted at the copy path is replaced, not followed", false, true, true, period, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCommands fakes;
        EngineHarness h;
        const std::string lines = h.dir.file("journal");
        writeFile(lines, journal);
        // The failing journal prints its lines first and exits with 1 afterwards. So what was
        // already read must be thrown away; otherwise the copy would hold the period from both
        // sources.
        fakes.add("journalctl", "cat '" + lines + "'\n" + (c.journalFails ? "exit 1" : ""));
        const std::string syslog = h.dir.file("syslog");
        if (c.fileThere)
            writeFile(syslog, fileLog);
        h.engine->useSystemLog(makeJournalSystemLog(10s, syslog));
        const std::string target = h.dir.file("precious");
        writeFile(target, "keep me\n");
        chmod(target.c_str(), 0644);
        // If the copy were written through this link, it would land in "precious", whose text is
        // compared at the end.
        if (c.linkPlanted) {
            ASSERT_EQ(symlink(target.c_str(), h.engine->debugLogPath.c_str()), 0);
        }
        ASSERT_TRUE(h.start(true));
        h.engine->debugMarker = marker;

        EventRecorder recorder({EVT_DISPLAY_SINGLE_MESSAGE_BOX});
        testing::internal::CaptureStderr();
        postEvent(EVT_DEBUG_FINISHED);
        // The result is kept and asserted after the captured stderr has been fetched, because a
        // failed ASSERT returns at once and would leave the capture running.
        const bool told = recorder.waitFor(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1, 20s);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(told);
        EXPECT_EQ(messages(recorder), std::vector<std::string>{"Debugging information can be found on this machine in " +
                                                                h.engine->debugLogPath + " [2052]"});
        // An empty text is found at position 0, so this passes by itself in the rows without an
        // error. The next check is the one that counts for them.
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        if (c.err.empty()) {
            EXPECT_EQ(err.find("at debug finished"), std::string::npos) << err;
        }
        EXPECT_EQ(readFile(h.engine->debugLogPath), c.copy);
        // lstat() looks at the entry itself, so a link still there would not count as a regular
        // file. Mode 0600 gives group and others no access to the log.
        struct stat status {};
        ASSERT_EQ(lstat(h.engine->debugLogPath.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(readFile(target), "keep me\n");
        // Whole seconds, rounded down: the period began at 1700000000.123456, and a start one
        // second later could lose its first line.
        EXPECT_EQ(fakes.calls("journalctl"),
                  std::vector<std::string>{"--no-pager --quiet --output=short --since=@1700000000"});
        EXPECT_TRUE(h.exitAndWait());
    }
}

TEST(DebugMode, TheCollectionLeavesTheMainThreadFree)
{
    // A log that takes long to read: the main thread goes on meanwhile.
    class SlowLog : public FakeSystemLog {
    public:
        bool read(int64_t sinceSeconds, LineSink& sink, int& error) override
        {
            std::this_thread::sleep_for(2s);
            return FakeSystemLog::read(sinceSeconds, sink, error);
        }
    };
    EngineHarness h;
    h.engine->useSystemLog(std::make_shared<SlowLog>());
    ASSERT_TRUE(h.start(true));
    EventRecorder recorder({EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    const auto before = std::chrono::steady_clock::now();
    postEvent(EVT_DEBUG_FINISHED);
    // Handles the queued event here and returns after its handler has. If the handler did the
    // collection itself, at least 2 seconds would have passed and the limit of 500 ms would be
    // broken.
    pumpEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "the handler waited for the collection";
    EXPECT_EQ(recorder.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
    // Other requests are served while it runs.
    EXPECT_EQ(ask(h, "VERSION"), "5.5.3");
    EXPECT_TRUE(recorder.waitFor(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 3s) << "one second of grace, then the slow read";
    EXPECT_TRUE(h.exitAndWait());
}

// --- driver commands -------------------------------------------------------------------

TEST(CustomCommands, DriverAndTraceCommandsByPrefix)
{
    struct Case {
        const char* name;
        wxString text;
        const char* driverCommand; // queued, or null
        const char* traceSetting;  // queued, or null
        bool traceBefore;
        bool traceAfter;
    };
    // The text is split at its first comma, so "Driver,A b,C" gives the command "A b,C". The
    // prefix must match as a whole, without regard to case, so "DRIVERS" is unknown. A trace
    // setting that is neither on nor off is still queued but leaves the tracing as it was.
    const Case cases[] = {
        {"driver command", "DRIVER,reset", "reset", nullptr, false, false},
        {"the prefix in lower case", "driver,abc", "abc", nullptr, false, false},
        {"the rest as it came, commas and case", "Driver,A b,C", "A b,C", nullptr, false, false},
        {"nothing after the comma", "DRIVER,", nullptr, nullptr, false, false},
        {"tracing on in upper case", "USER,traceMsgs=ON", nullptr, "traceMsgs=ON", false, true},
        {"tracing off", "user,TRACEMSGS=off", nullptr, "TRACEMSGS=off", true, false},
        {"another setting changes nothing", "USER,traceMsgs=yes", nullptr, "traceMsgs=yes", true, true},
        {"a user prefix with nothing after it", "USER,", nullptr, nullptr, true, true},
        {"unknown prefix", "DRIVERS,x", nullptr, nullptr, false, false},
        {"no comma", "DRIVER", nullptr, nullptr, false, false},
        {"empty", "", nullptr, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A driver lives on once it is created, so a shared engine would spoil the later check
        // that no driver exists.
        EngineHarness h;
        ASSERT_TRUE(h.start(true));
        h.engine->traceMessages = c.traceBefore;
        EventRecorder recorder({EVT_SET_TRACE_MESSAGES});
        SeenEvents seen({EVT_DRIVER_COMMAND});
        postPayloadEvent(EVT_CUSTOM_COMMAND, StringPayload(c.text));
        pumpEventsFor(50ms);
        const auto driverCommands = seen.of(EVT_DRIVER_COMMAND);
        ASSERT_EQ(driverCommands.size(), c.driverCommand ? 1u : 0u);
        if (c.driverCommand) {
            EXPECT_EQ(driverCommands[0]->GetString(), c.driverCommand);
        }
        EXPECT_EQ(h.engine->getClientDriver() != nullptr, c.driverCommand != nullptr)
            << "only a driver command creates the driver";
        const auto settings = recorder.events(EVT_SET_TRACE_MESSAGES);
        ASSERT_EQ(settings.size(), c.traceSetting ? 1u : 0u);
        if (c.traceSetting) {
            EXPECT_EQ(settings[0]->GetString(), c.traceSetting);
        }
        EXPECT_EQ(h.engine->traceMessages.load(), c.traceAfter);
        EXPECT_TRUE(h.exitAndWait());
    }
}

// Follows the whole way from outside: the event travels as XML in an EVT request, is turned back
// into a custom command, and that in turn queues the driver command "x y".
TEST(CustomCommands, TheServiceWindowForwardsThemThroughEvt)
{
    EngineHarness h;
    ASSERT_TRUE(h.start(true));
    SeenEvents seen({EVT_DRIVER_COMMAND});
    EXPECT_EQ(ask(h, "EVT," + StringPayload("driver,x y").toXml(EVT_CUSTOM_COMMAND)), "OK");
    ASSERT_TRUE(pumpEventsUntil([&] { return !seen.of(EVT_DRIVER_COMMAND).empty(); }));
    EXPECT_EQ(seen.of(EVT_DRIVER_COMMAND)[0]->GetString(), "x y");
    EXPECT_TRUE(h.exitAndWait());
}

} // namespace

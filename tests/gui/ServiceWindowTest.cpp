// The service's window inside the test's own application object: its
// start-up checks against a service of the test's, the main window kept in
// step with the reports (also across a replaced service), the poll's boxes
// and the exit they lead to, an exit during a stalled poll, the forwarded
// events through a real IPC server, and the restart or removal of the
// service through pkexec.
#include "foundation/ClientStateXml.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GUIController.h"
#include "ipc/IPCAccess.h"
#include "ipc/IPCApplication.h"
#include "ipc/IPCPaths.h"
#include "ipc/PosixIPCServer.h"
#include "ipc/ServiceWindow.h"
#include "tests/ipc/FakeSocketServer.h"
#include "tests/platform/FakeCommands.h"
#include "tests/support/EventPump.h"
#include "tests/support/GuiHarness.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <wx/app.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A service of the test's behind a replaceable exchange: answers by request
// from any thread and keeps the requests.
class ScriptedService {
public:
    // The scripted outcome of one exchange. A stall is looked at first and overrides the rest;
    // otherwise delivered decides whether the caller gets the answer, or the failure with its
    // error and whoMayUse.
    struct Reply {
        bool delivered = true;
        wxString answer;
        wxString error;
        IPCFailure failure = IPCFailure::None;
        wxString whoMayUse; // when refused
        // The exchange waits until the caller cancels it.
        bool stall = false;
    };
    using Responder = std::function<Reply(const wxString& request)>;

    // Replies before the standard ones; return false to leave a request to
    // them.
    void override(std::function<bool(const wxString& request, Reply& reply)> function)
    {
        // The window's poll may be in the middle of an exchange on another thread, so replies are
        // swapped under the lock and a script can change while polling goes on.
        std::lock_guard<std::mutex> lock(mutex);
        special = std::move(function);
    }
    void setReport(const wxString& text, pid_t pid)
    {
        // Text and process id change under one lock, and the exchange reads both under the same
        // one. A poll therefore never sees the new report with the old process id, which would
        // look like an ordinary change and not like a replaced service.
        std::lock_guard<std::mutex> lock(mutex);
        report = text;
        servicePid = pid;
    }
    std::vector<wxString> requests() const
    {
        // Hands out a copy, so callers can walk the list while further requests come in.
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    size_t count(const wxString& request) const
    {
        // Goes through requests() and takes no lock of its own, because std::mutex must not be
        // locked twice by one thread.
        const std::vector<wxString> all = requests();
        return static_cast<size_t>(std::count(all.begin(), all.end(), request));
    }

    // The returned function holds a pointer to this object, so the service has to outlive every
    // window built with it. Tests with a service local to a loop pass reset the window before that
    // pass ends.
    ServiceWindow::Exchange exchange()
    {
        return [this](const wxString& request, wxString& answer, wxString& error, IPCExchange& details) {
            Reply reply;
            {
                // Held only while the reply is chosen. Kept through a stall, it would block
                // setReport() and requests() on the test's thread for up to 30 seconds.
                std::lock_guard<std::mutex> lock(mutex);
                // Recorded before the outcome is known, so requests that fail or stall are counted
                // too.
                received.push_back(request);
                // An override runs with the lock held and must not call back into this object.
                if (!special || !special(request, reply))
                    reply = standard(request);
                details.serverPid = servicePid;
            }
            if (reply.stall) {
                // Waits until the caller makes its cancel descriptor readable. Without a
                // descriptor the count is 0 and poll() simply sleeps; the limit of 30000 ms keeps
                // a missed cancel from hanging the test for good. Either way the exchange reports
                // Cancelled.
                struct pollfd cancel {details.cancelFd, POLLIN, 0};
                poll(&cancel, details.cancelFd >= 0 ? 1 : 0, 30000);
                details.failure = IPCFailure::Cancelled;
                error = "cancelled";
                return false;
            }
            if (!reply.delivered) {
                details.failure = reply.failure;
                details.whoMayUse = reply.whoMayUse;
                error = reply.error;
                return false;
            }
            answer = reply.answer;
            return true;
        };
    }

private:
    // Reads report, so the caller must hold the lock. The two specific settings are matched before
    // the general CONFIG_READ prefix, which would otherwise answer them with an empty string; what
    // matches nothing, such as a write, gets "OK".
    Reply standard(const wxString& request) const
    {
        Reply reply;
        if (request == "IS SERVICE")
            reply.answer = "TRUE";
        else if (request == "VERSION")
            reply.answer = "5.5.3";
        else if (request == "GET CLIENT STATE")
            reply.answer = report;
        else if (request.StartsWith("CONFIG_READ_STRING,/General/Language"))
            reply.answer = "EN-US";
        else if (request.StartsWith("CONFIG_READ_BOOL,/General/QualifyByName"))
            reply.answer = "TRUE";
        else if (request.StartsWith("CONFIG_READ"))
            reply.answer = "";
        else
            reply.answer = "OK";
        return reply;
    }

    // Guards all the fields below. Mutable, because the const readers lock it too.
    mutable std::mutex mutex;
    std::function<bool(const wxString&, Reply&)> special;
    wxString report = "<state/>\n";
    // Stands for the identity of the service process: the window takes a different number, such as
    // 200, for a replaced service.
    pid_t servicePid = 100;
    std::vector<wxString> received;
};

ScriptedService::Reply answer(const wxString& text)
{
    ScriptedService::Reply reply;
    reply.answer = text;
    return reply;
}

// The error text ends up in the window's message boxes, so the tables pass it in full. whoMayUse
// matters for a refusal only and stays empty otherwise.
ScriptedService::Reply failure(IPCFailure kind, const wxString& error, const wxString& whoMayUse = wxString())
{
    ScriptedService::Reply reply;
    reply.delivered = false;
    reply.failure = kind;
    reply.error = error;
    reply.whoMayUse = whoMayUse;
    return reply;
}

// A client-state report of hubs with their devices, as the engine writes it.
wxString reportOf(const std::vector<std::pair<ConnectionEvent, std::vector<DeviceEvent>>>& hubs)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = document.NewElement("state");
    document.InsertEndChild(root);
    for (const auto& [hub, devices] : hubs) {
        tinyxml2::XMLElement* server = document.NewElement("server");
        root->InsertEndChild(server);
        tinyxml2::XMLElement* connection = connectionToXml(hub, document);
        // Set on top of what connectionToXml() writes, as autoUse is for each device below, so
        // that the report has attributes the events themselves do not supply.
        connection->SetAttribute("ip", "");
        server->InsertEndChild(connection);
        for (const DeviceEvent& device : devices) {
            tinyxml2::XMLElement* element = deviceToXml(device, document);
            element->SetAttribute("autoUse", "not-set");
            server->InsertEndChild(element);
        }
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // The text belongs to the printer, so it is copied into the string before the printer goes out
    // of scope.
    return wxString::FromUTF8(printer.CStr());
}

// The serial follows from the name: "Lab" gives "SN-Lab" and "Desk" gives "SN-Desk". Two hubs with
// the same connection id can thus still be told apart.
ConnectionEvent hub(uint16_t id, const wxString& name)
{
    ConnectionEvent event;
    event.connectionId = id;
    event.serverName = name;
    event.serverSerial = "SN-" + name;
    event.state = 3;
    event.serverMajor = 5;
    event.serverMinor = 4;
    event.serverRevision = 1;
    event.hostname = "hub.example";
    return event;
}

// Every device gets the same connectionUUID and differs only in ids, address and product. Pass the
// id of the hub that the device is listed under.
DeviceEvent device(uint16_t id, uint32_t address, const wxString& product)
{
    DeviceEvent event;
    event.connectionId = id;
    event.address = address;
    event.product = product;
    event.vendor = "Acme";
    event.state = 1;
    event.numConfigurations = 1;
    event.connectionUUID = {1, 2, 3};
    return event;
}

// A test scripts service, builds the window with make(), starts it and pumps the GUI loop until
// tree() or ended shows the result. The process exit is replaced by a record in ended, so the path
// out can be followed to its end.
class ServiceWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected box texts are the English ones.
        setLanguage("EN-US");
        app.runningAsServiceGUI = true;
    }
    void TearDown() override
    {
        // The window goes first and the loop is pumped afterwards, so that events it left in the
        // queue are handled while app and service still exist.
        window.reset();
        pumpGui();
    }

    // An empty exchange makes the window use the real IPC client. The target is the handler on
    // which the window binds; the forwarding tests pass one of their own.
    ServiceWindow& make(ServiceWindow::Exchange exchange, wxEvtHandler* target = wxTheApp)
    {
        ServiceWindow::Seams seams;
        seams.exchange = std::move(exchange);
        // Keeps the test process alive: an exit is noted with its status and whether it was to
        // happen at once.
        seams.endProcess = [this](int status, bool immediately) { ended.emplace_back(status, immediately); };
        // The new window is built before the assignment destroys an old one, so tests that make
        // several reset the pointer between them.
        window = std::make_unique<ServiceWindow>(target, app, executable, seams);
        return *window;
    }

    // Empty while there is no window or no main frame, so it can be polled from the first moment
    // and also after the window has ended.
    std::vector<std::string> tree() const
    {
        GUIController* controller = window ? window->mainWindowController() : nullptr;
        return controller != nullptr ? dumpTree(controller->tree()) : std::vector<std::string>{};
    }

    // The space is deliberate: the pkexec test shows with it that the path is passed on as a
    // single argument.
    const std::string executable = "/opt/q x/qxcl";
    IPCApplication app;
    ScriptedService service;
    // Declared after app and service, which it uses, and hence destroyed before them.
    std::unique_ptr<ServiceWindow> window;
    std::vector<std::pair<int, bool>> ended;
};

// --- start-up ---------------------------------------------------------------------

TEST_F(ServiceWindowTest, TheVersionRuleReadsEveryPartLikeAtoi)
{
    struct Row {
        const char* version;
        bool accepted;
        int major, minor, revision;
    };
    // Each part is read up to its first non-digit, and a missing or empty part counts as 0, so
    // "3..7" becomes 3.0.7 and is refused. Parts are compared as numbers against 3.9.7: "3.10.0"
    // passes because 10 is above 9. A part too large for an int is held at INT_MAX, and leading
    // blanks and a minus sign are understood.
    const Row rows[] = {
        {"5.5.3", true, 5, 5, 3},        {"3.9.7", true, 3, 9, 7},         {"3.10.0", true, 3, 10, 0},
        {"4.0", true, 4, 0, 0},          {"4", true, 4, 0, 0},             {"3.9.7.1", true, 3, 9, 7},
        {"3.9.7-beta", true, 3, 9, 7},   {"99999999999.0.0", true, INT_MAX, 0, 0},
        {"3.9.6", false, 3, 9, 6},       {"2.99.99", false, 2, 99, 99},    {"3..7", false, 3, 0, 7},
        {"", false, 0, 0, 0},            {"FAILED", false, 0, 0, 0},       {" 3.9.8", true, 3, 9, 8},
        {"-4.9.9", false, -4, 9, 9},
    };
    for (const Row& row : rows) {
        // Starts from -1, which no row expects, so an output left unset shows up as a mismatch.
        int major = -1, minor = -1, revision = -1;
        EXPECT_EQ(ServiceWindow::versionAccepted(row.version, major, minor, revision), row.accepted) << row.version;
        EXPECT_EQ(major, row.major) << row.version;
        EXPECT_EQ(minor, row.minor) << row.version;
        EXPECT_EQ(revision, row.revision) << row.version;
    }
}

TEST_F(ServiceWindowTest, StartUpChecksTable)
{
    using Reply = ScriptedService::Reply;
    struct Row {
        const char* name;
        Reply isService;
        Reply version;
        bool accepted;
        wxString box; // empty: none
        long icon;
        // The exact sequence, which also proves what was not asked: after a failed or negative IS
        // SERVICE no VERSION follows, and a desktop instance gets SHOW instead.
        std::vector<wxString> requests;
    };
    // How the text goes on depends on the answer. One that starts with "ERROR" is quoted whole in
    // brackets, while any other is shown as the three numbers read from it, so "FAILED" appears as
    // 0.0.0.
    const wxString upgrade = "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI";
    const std::vector<Row> rows = {
        {"no service", failure(IPCFailure::Absent, "IPC client AF_UNIX connect error 2 (No such file or directory)"),
         {}, false, "The Halvorn service is not currently running.\n\nPlease install/start the service first",
         wxICON_WARNING, {"IS SERVICE"}},
        {"another user's service",
         failure(IPCFailure::Refused, "IPC client AF_UNIX connect error 13 (Permission denied)",
                 "Only root may use it; see \"Who may use it\" in the README."),
         {}, false,
         "Another instance of Halvorn is running, and this user may not use it (IPC client AF_UNIX connect error 13 "
         "(Permission denied)).\n\nOnly root may use it; see \"Who may use it\" in the README.",
         wxICON_WARNING, {"IS SERVICE"}},
        {"a stalled service", failure(IPCFailure::TimedOut, "IPC client timeout waiting for server..."), {}, false,
         "There was an error communicating with the service, please restart the service (IPC client timeout waiting "
         "for server...)",
         wxICON_WARNING, {"IS SERVICE"}},
        {"a desktop instance", answer("FALSE"), {}, false, "", 0, {"IS SERVICE", "SHOW"}},
        {"VERSION fails", answer("TRUE"), failure(IPCFailure::Failed, "IPC AF_UNIX client write error 32 (Broken pipe)"),
         false,
         "There was an error communicating with the service, please restart the service (IPC AF_UNIX client write "
         "error 32 (Broken pipe))",
         wxICON_WARNING, {"IS SERVICE", "VERSION"}},
        {"VERSION an error", answer("TRUE"), answer("ERROR: Unknown IPC request \"VERSION\""), false,
         upgrade + " (ERROR: Unknown IPC request \"VERSION\")", wxICON_ERROR, {"IS SERVICE", "VERSION"}},
        {"too old", answer("TRUE"), answer("3.9.6"), false, upgrade + ". The service is running 3.9.6", wxICON_ERROR,
         {"IS SERVICE", "VERSION"}},
        {"3..7", answer("TRUE"), answer("3..7"), false, upgrade + ". The service is running 3.0.7", wxICON_ERROR,
         {"IS SERVICE", "VERSION"}},
        {"empty", answer("TRUE"), answer(""), false, upgrade + ". The service is running 0.0.0", wxICON_ERROR,
         {"IS SERVICE", "VERSION"}},
        {"FAILED", answer("TRUE"), answer("FAILED"), false, upgrade + ". The service is running 0.0.0", wxICON_ERROR,
         {"IS SERVICE", "VERSION"}},
        {"2.99.99", answer("TRUE"), answer("2.99.99"), false, upgrade + ". The service is running 2.99.99",
         wxICON_ERROR, {"IS SERVICE", "VERSION"}},
        {"5.5.3", answer("TRUE"), answer("5.5.3"), true, "", 0, {"IS SERVICE", "VERSION"}},
        {"3.9.7.1", answer("TRUE"), answer("3.9.7.1"), true, "", 0, {"IS SERVICE", "VERSION"}},
        {"3.9.7-beta", answer("TRUE"), answer("3.9.7-beta"), true, "", 0, {"IS SERVICE", "VERSION"}},
        {"huge", answer("TRUE"), answer("99999999999.0.0"), true, "", 0, {"IS SERVICE", "VERSION"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedService rowService;
        // Requests other than the two scripted ones fall through to the standard replies, so the
        // SHOW sent to a desktop instance is answered with "OK".
        rowService.override([&row](const wxString& request, ScriptedService::Reply& reply) {
            if (request == "IS SERVICE")
                reply = row.isService;
            else if (request == "VERSION")
                reply = row.version;
            else
                return false;
            return true;
        });
        make(rowService.exchange());
        std::vector<SeenMessageBox> seen;
        bool accepted = false;
        // wxTEST_DIALOG fails when the dialog it expects does not appear, so rows without a box
        // call the check directly.
        if (row.box.empty())
            accepted = window->checkService();
        else
            wxTEST_DIALOG(accepted = window->checkService(), ExpectMessageBox(wxID_OK, &seen));
        EXPECT_EQ(accepted, row.accepted);
        EXPECT_EQ(rowService.requests(), row.requests);
        if (!row.box.empty()) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].message, row.box);
            EXPECT_EQ(seen[0].caption, "Halvorn");
            // Compares only the bits for buttons and icon, since the style may hold others that do
            // not matter here.
            EXPECT_EQ(seen[0].style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK), wxOK | row.icon);
        }
        // A refused start-up only returns false. Ending the process is left to the caller of
        // checkService().
        EXPECT_TRUE(ended.empty());
        // The window still holds an exchange that points to rowService, which is destroyed at the
        // end of this pass.
        window.reset();
    }
}

// --- the main window in step with the service ----------------------------------------

TEST_F(ServiceWindowTest, StartReadsTheServicesSettingsAndMirrorsItsReports)
{
    service.setReport(reportOf({{hub(3, "Lab"), {device(3, 1, "Keyboard"), device(3, 2, "Disk")}}}), 100);
    make(service.exchange());
    // Created before start(), so the very first report's events are counted.
    EventRecorder seen({EVT_CONNECTION_STATE, EVT_DEVICE_STATE});
    ASSERT_TRUE(window->checkService());
    ASSERT_TRUE(window->start());
    const std::vector<wxString> requests = service.requests();
    const std::vector<wxString> first(requests.begin(), requests.begin() + 5);
    // The last field of each setting request is the default sent along: EN-US, 1 and 0. These
    // settings are read ahead of everything else that start() asks for.
    EXPECT_EQ(first, (std::vector<wxString>{"IS SERVICE", "VERSION", "CONFIG_READ_STRING,/General/Language,EN-US",
                                            "CONFIG_READ_BOOL,/General/QualifyByName,1",
                                            "CONFIG_READ_BOOL,/General/QualifyByInterface,0"}));
    // The service answers TRUE for the name and an empty text for the interface, which ends up as
    // false.
    EXPECT_TRUE(app.qualifyByName);
    EXPECT_FALSE(app.qualifyByInterface);
    ASSERT_NE(window->mainWindowController(), nullptr);
    EXPECT_TRUE(window->mainWindowController()->frame()->IsShown());

    // Within a few polls.
    ASSERT_TRUE(pumpGuiUntil([&] { return tree().size() == 4; }, 5s));
    // Both searches must land on the same position: the first quoted text of the hub's line has to
    // begin with the name Lab, as hubs are qualified by name here.
    EXPECT_EQ(tree()[1].find("\"Lab"), tree()[1].find('"'));
    // Unchanged reports change nothing.
    pumpGuiFor(2200ms);
    // One hub and two devices were announced once each by the first report. The later polls
    // brought the same text and queued nothing.
    EXPECT_EQ(seen.count(EVT_CONNECTION_STATE), 1u);
    EXPECT_EQ(seen.count(EVT_DEVICE_STATE), 2u);
}

TEST_F(ServiceWindowTest, AReplacedServiceIsReadAfreshEvenWhereItsConnectionIdsAreTheOldOnes)
{
    service.setReport(reportOf({{hub(3, "Lab"), {device(3, 1, "Keyboard")}}}), 100);
    make(service.exchange());
    EventRecorder seen({EVT_CONNECTION_STATE, EVT_DEVICE_STATE});
    ASSERT_TRUE(window->start());
    ASSERT_TRUE(pumpGuiUntil([&] { return tree().size() == 3; }, 5s));

    // A new service process whose connection 3 is another hub and whose
    // device 1 is another device; it qualifies hubs by serial.
    service.override([](const wxString& request, ScriptedService::Reply& reply) {
        if (!request.StartsWith("CONFIG_READ_BOOL,/General/QualifyByName"))
            return false;
        reply = answer("FALSE");
        return true;
    });
    // Cleared before the new report is set, and the changed setting is already in place by then.
    // The other way round, the window could notice process 200 and read the old setting, or its
    // events could be wiped from the record.
    seen.clear();
    service.setReport(reportOf({{hub(3, "Desk"), {device(3, 1, "Printer")}}}), 200);
    // Two device events are due, the old Keyboard leaving and the new Printer arriving, although
    // both have connection 3 and address 1. Compared by ids alone, the second would pass for a
    // mere update of the first.
    ASSERT_TRUE(pumpGuiUntil([&] { return seen.count(EVT_DEVICE_STATE) == 2; }, 5s));
    const auto connections = seen.payloads<ConnectionEvent>(EVT_CONNECTION_STATE);
    const auto devices = seen.payloads<DeviceEvent>(EVT_DEVICE_STATE);
    ASSERT_EQ(connections.size(), 2u);
    ASSERT_EQ(devices.size(), 2u);
    // The old hub and its device go first, then the new ones come.
    EXPECT_EQ(seen.order(), (std::vector<int>{EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_CONNECTION_STATE,
                                              EVT_DEVICE_STATE}));
    EXPECT_EQ(connections[0].serverName, "Lab");
    // Old entries are withdrawn through the usual events: state 8 for the hub and state 0 for its
    // device.
    EXPECT_EQ(connections[0].state, 8);
    EXPECT_EQ(devices[0].product, "Keyboard");
    EXPECT_EQ(devices[0].state, 0);
    EXPECT_EQ(connections[1].serverName, "Desk");
    EXPECT_EQ(devices[1].product, "Printer");
    EXPECT_FALSE(app.qualifyByName) << "read again from the new service";
    ASSERT_TRUE(pumpGuiUntil([&] { return tree().size() == 3 && tree()[2].find("Printer") != std::string::npos; }));
    EXPECT_NE(tree()[1].find("Desk"), std::string::npos);
}

// --- the poll's failures ---------------------------------------------------------------

TEST_F(ServiceWindowTest, AFailedPollOrAnUnreadableReportShowsItsBoxThenEndsTheWindow)
{
    struct Row {
        const char* name;
        ScriptedService::Reply poll;
        wxString box;
    };
    const std::vector<Row> rows = {
        {"service gone",
         failure(IPCFailure::Absent, "IPC client AF_UNIX connect error 111 (Connection refused)"),
         "Polling service failed (IPC client AF_UNIX connect error 111 (Connection refused))"},
        {"service stalled", failure(IPCFailure::TimedOut, "IPC client timeout waiting for server..."),
         "Polling service failed (IPC client timeout waiting for server...)"},
        {"half a report", answer("<state>\n    <server>\n"),
         "Parsing polling xml failed (<state>\n    <server>\n)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The record belongs to the fixture and would carry the previous row's exit into this one,
        // ending the wait below too early.
        ended.clear();
        ScriptedService rowService;
        // Only the poll's request is scripted, so start-up and the writes on the way out still get
        // the standard replies.
        rowService.override([&row](const wxString& request, ScriptedService::Reply& reply) {
            if (request != "GET CLIENT STATE")
                return false;
            reply = row.poll;
            return true;
        });
        make(rowService.exchange());
        std::vector<SeenMessageBox> seen;
        ModalDriver driver;
        // The box comes up later from the event loop and not within a call the test makes, so the
        // step is registered ahead and runs inside the box's own modal loop.
        driver.expect("", [&](wxDialog* box) {
            auto* message = dynamic_cast<wxMessageDialog*>(box);
            ASSERT_NE(message, nullptr);
            seen.push_back({message->GetMessage(), message->GetTitle(), message->GetMessageDialogStyle()});
            EXPECT_TRUE(ended.empty()) << "the exit waits for the box";
            closeModalDialog(box, wxID_OK);
        });
        ASSERT_TRUE(window->start());
        ASSERT_TRUE(pumpGuiUntil([&] { return !ended.empty(); }, 5s));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, row.box);
        EXPECT_EQ(seen[0].caption, "Halvorn");
        EXPECT_EQ(seen[0].style & (wxOK | wxICON_MASK), wxOK | wxICON_ERROR);
        // Status 0 and not at once: even a lost service leads to the ordinary exit.
        EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{0, false}}));
        EXPECT_EQ(window->mainWindowController(), nullptr);
        EXPECT_FALSE(window->pollRunning());
        // Gives a further poll the time to show itself. The counts below must still be one
        // request, one exit and one box.
        pumpGuiFor(1500ms);
        EXPECT_EQ(rowService.count("GET CLIENT STATE"), 1u) << "polling ended";
        EXPECT_EQ(ended.size(), 1u);
        EXPECT_EQ(driver.entered(), 1);
        // A failed poll leaves the service lost: the exit's own writes
        // did not wait for it.
        window.reset();
    }
}

TEST_F(ServiceWindowTest, AMomentaryRefusalKeepsTheWindowUntilItLastsAWholeExchangeBound)
{
    // Refused at first (a service at its limit of connections cuts the
    // exchange short or closes it unanswered), then reports again.
    struct Row {
        const char* name;
        ScriptedService::Reply refusal;
        wxString box; // once refusals outlast the bound
    };
    const std::vector<Row> rows = {
        {"cut short", failure(IPCFailure::Failed, "IPC AF_UNIX client write error 32 (Broken pipe)"),
         "Polling service failed (IPC AF_UNIX client write error 32 (Broken pipe))"},
        {"closed unanswered", answer(""), "Polling service failed (IPC client unknown error)"},
    };
    // The bound for an exchange is also how long refusals are put up with. At 2.5 seconds it
    // leaves room for several polls while keeping the test short.
    setIPCSocketTimeout(2500ms);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ended.clear();
        ScriptedService rowService;
        rowService.setReport(reportOf({{hub(3, "Lab"), {device(3, 1, "Keyboard")}}}), 100);
        // Counts how many refusals are left: 2 runs down to 0, after which reports are answered
        // again, and a negative value never runs out. Atomic, because the test changes it while
        // the window's poll reads it.
        std::atomic<int> refusals{2};
        rowService.override([&](const wxString& request, ScriptedService::Reply& reply) {
            if (request != "GET CLIENT STATE" || refusals == 0)
                return false;
            if (refusals > 0)
                --refusals;
            reply = row.refusal;
            return true;
        });
        make(rowService.exchange());
        std::vector<SeenMessageBox> seen;
        ModalDriver driver;
        driver.expect("", [&](wxDialog* box) {
            auto* message = dynamic_cast<wxMessageDialog*>(box);
            ASSERT_NE(message, nullptr);
            seen.push_back({message->GetMessage(), message->GetTitle(), message->GetMessageDialogStyle()});
            closeModalDialog(box, wxID_OK);
        });
        ASSERT_TRUE(window->start());
        // Three lines are the root, the hub and its device, so a report did get through after the
        // two refusals.
        ASSERT_TRUE(pumpGuiUntil([&] { return tree().size() == 3; }, 10s)) << "the report after the refusals";
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(ended.empty());
        EXPECT_TRUE(window->pollRunning());

        // Refused from now on: the window ends once no report came for the
        // whole bound, not at the first refusal.
        const size_t before = rowService.count("GET CLIENT STATE");
        refusals = -1;
        ASSERT_TRUE(pumpGuiUntil([&] { return !ended.empty(); }, 15s));
        // At least two more requests prove that the window went on asking after the first refusal.
        EXPECT_GE(rowService.count("GET CLIENT STATE"), before + 2);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, row.box);
        EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{0, false}}));
        window.reset();
    }
    // The bound is global to the process and would otherwise stay at 2.5 seconds for the tests
    // that follow.
    setIPCSocketTimeout(std::chrono::milliseconds(0));
}

TEST_F(ServiceWindowTest, AnExitDuringAStalledPollEndsAtOnceWithoutABox)
{
    // A real socket server that answers everything but the report, or
    // nothing at all once the window has started.
    TempDir dir;
    const IPCPaths paths{wxString::FromUTF8(dir.file("qxclient")), wxString::FromUTF8(dir.file("qxclient_response")),
                         wxString::FromUTF8(dir.file("qxclient_ipc"))};
    // The folder has to be there before the server can create its socket in it; mode 0700 leaves
    // it to this user alone.
    ASSERT_EQ(mkdir(paths.socketDirectory.utf8_str(), 0700), 0);
    setIPCPaths(paths);
    setIPCUseSocket(true);
    // Far longer than the 20 seconds allowed for the exit below, so an exit in time cannot be due
    // to an exchange running into its timeout.
    setIPCSocketTimeout(std::chrono::minutes(2));
    // Three moments for the exit: while the report alone is never answered, between two answered
    // polls, and with a service that has stopped answering anything, including the writes on the
    // way out.
    enum Case { StalledPoll, InThePause, StalledService };
    for (const Case at : {StalledPoll, InThePause, StalledService}) {
        SCOPED_TRACE(at == StalledPoll ? "in a stalled exchange" : at == InThePause ? "in the pause" : "service stalled");
        const bool stalled = at != InThePause;
        ended.clear();
        // Set only after start() has returned, so that the start-up requests of the StalledService
        // case are still answered.
        std::atomic<bool> started{false};
        FakeSocketServer server(paths.socketPath().utf8_string(), [&started, at, stalled](const std::string& request) {
            FakeSocketServer::Reply reply;
            if (at == StalledService && started)
                reply = FakeSocketServer::Reply{FakeSocketServer::Reply::Never, ""};
            else if (request == "GET CLIENT STATE")
                reply = stalled ? FakeSocketServer::Reply{FakeSocketServer::Reply::Never, ""}
                                : FakeSocketServer::Reply{FakeSocketServer::Reply::Whole, "<state/>\n"};
            else if (request == "IS SERVICE")
                reply.text = "TRUE";
            else if (request == "VERSION")
                reply.text = "5.5.3";
            else if (request.rfind("CONFIG_READ", 0) == 0)
                reply.text = "";
            else
                reply.text = "OK";
            return reply;
        });
        ASSERT_TRUE(server.ready);
        make({}); // the real IPC client
        // Has no step registered and only counts: entered() must still be 0 at the end, which
        // shows that the cancelled poll raised no box.
        ModalDriver driver;
        ASSERT_TRUE(window->checkService());
        ASSERT_TRUE(window->start());
        started = true;
        // The exit must not come before the poll has asked for its first report. The 300 ms that
        // follow let an answered exchange finish, so the window is then in its pause, whereas an
        // unanswered one is still waiting.
        ASSERT_TRUE(pumpGuiUntil([&] {
            const auto requests = server.requests();
            return std::count(requests.begin(), requests.end(), "GET CLIENT STATE") >= 1;
        }, 5s));
        pumpGuiFor(300ms);
        // Far below the deadline: the exit ended the exchange, and the
        // writes on the way out wait little for a service that answers
        // nothing.
        postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(true));
        ASSERT_TRUE(pumpGuiUntil([&] { return !ended.empty(); }, 20s));
        EXPECT_FALSE(window->pollRunning());
        EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{0, false}}));
        // The frame's position was written on the way out.
        const auto requests = server.requests();
        // The write has to reach the server even when it gets no reply, as in the StalledService
        // case.
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& request) {
            return request.rfind("CONFIG_WRITE_INT,/General/MainFrameX,", 0) == 0;
        }));
        // A second request to end finds nothing to end, and no box comes.
        postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
        pumpGuiFor(1200ms);
        EXPECT_EQ(ended.size(), 1u);
        EXPECT_EQ(driver.entered(), 0);
        window.reset();
        // The next pass sets up its server on the same path, where a leftover socket file would be
        // in the way.
        unlink(paths.socketPath().utf8_str());
    }
    // Path, transport and timeout are process-wide, so all three are put back for the tests after
    // this one.
    setIPCSocketTimeout(std::chrono::milliseconds(0));
    setIPCUseSocket(false);
    setIPCPaths(IPCPaths{});
}

// --- forwarding through a real IPC server ------------------------------------------------

// One forwarded event: how the window's side gets it, and its payload read
// back from an event of the same id as XML.
struct ForwardedRow {
    // set fills the outgoing event, while readBack turns the arrived one into XML to be compared
    // with xml. For events without a payload readBack stays empty, and the test then checks the
    // arrival only.
    int id;
    std::function<void(wxThreadEvent&)> set;
    wxString xml;
    std::function<wxString(const wxThreadEvent&)> readBack;
};

// Comparing the XML forms spares the payload types an equality operator. When the payload cannot
// be read the result is "(no payload)", which matches no XML, so the row fails with a readable
// text.
template <class Payload>
ForwardedRow forwarded(int id, const Payload& payload)
{
    ForwardedRow row;
    row.id = id;
    // Captured by value, because most payloads are temporaries that are gone by the time the row
    // is used.
    row.set = [payload](wxThreadEvent& event) { event.SetPayload(payload); };
    row.xml = payload.toXml(id);
    row.readBack = [id](const wxThreadEvent& event) {
        Payload back;
        return readPayload(event, back) ? back.toXml(id) : wxString("(no payload)");
    };
    return row;
}

ForwardedRow withoutPayload(int id)
{
    ForwardedRow row;
    row.id = id;
    row.set = [](wxThreadEvent&) {};
    return row;
}

// The service's side in this process: a real IPC server on a socket of a
// temporary folder, with the application's events recorded. The window's
// side is bound on a handler of its own (its events must not meet the
// server's), and its forwarders run on another thread, since the server
// answers on this one.
class ServiceWindowForwarding : public ServiceWindowTest {
protected:
    void SetUp() override
    {
        ServiceWindowTest::SetUp();
        const IPCPaths paths{wxString::FromUTF8(dir.file("qxclient")),
                             wxString::FromUTF8(dir.file("qxclient_response")),
                             wxString::FromUTF8(dir.file("qxclient_ipc"))};
        setIPCPaths(paths);
        setIPCUseSocket(true);
        server = std::make_unique<PosixIPCServer>(&serviceApp, true, nullptr);
        ASSERT_TRUE(server->start());
        // Forwarding may begin only once the socket accepts connections; an event handed over
        // earlier could find no service.
        ASSERT_TRUE(waitUntil([&] { return socketListening(paths.socketPath().utf8_string()); }));
        make({}, &windowSide);
        // Binds the forwarders without start(), so no main window and no poll add requests of
        // their own.
        window->bindEventHandlers();
        // The event lives only as long as its handler runs, so a clone is kept for the test to
        // read.
        windowSide.Bind(wxEVT_THREAD, [this](wxThreadEvent& event) { acks.emplace_back(event.Clone()); },
                        EVT_LIST_REVERSE_CLIENTS_ACK);
    }
    void TearDown() override
    {
        // The window has to go first. It belongs to the base class and would otherwise outlive
        // windowSide, the handler it is bound on, as well as the server its forwarders talk to.
        window.reset();
        server->stop();
        server.reset();
        setIPCUseSocket(false);
        setIPCPaths(IPCPaths{});
        ServiceWindowTest::TearDown();
    }

    // The window's side handles the event as if the main window had queued it.
    void handOver(int id, const std::function<void(wxThreadEvent&)>& set)
    {
        // The forwarder blocks until the service replies, and the service replies from this
        // thread's event loop. Called directly, it would wait for itself.
        auto done = std::async(std::launch::async, [&] {
            wxThreadEvent event(wxEVT_THREAD, id);
            set(event);
            windowSide.ProcessEvent(event);
        });
        // Looks at the result with a zero wait, so the loop keeps running and the server can
        // answer in the meantime.
        ASSERT_TRUE(pumpGuiUntil([&] { return done.wait_for(0ms) == std::future_status::ready; }, 20s));
        done.get();
        pumpGui();
    }

    TempDir dir;
    MemoryApplication serviceApp;
    std::unique_ptr<PosixIPCServer> server;
    wxEvtHandler windowSide;
    std::vector<std::unique_ptr<wxEvent>> acks;
};

TEST_F(ServiceWindowForwarding, EveryForwardedEventArrivesInTheServiceWithItsPayload)
{
    // The texts are chosen to break careless packing: markup characters, both kinds of quotes and
    // letters outside ASCII must come back unchanged after the trip through XML and the socket.
    SetDeviceNicknamePayload nickname;
    nickname.address = 5;
    nickname.connectionId = 7;
    nickname.idVendor = 0x1234;
    nickname.idProduct = 0xabcd;
    nickname.deviceSerial = "S\u00e9rie <1> & \"2\"";
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "c" of "cker" would be read as part of \xbc.
    nickname.nickname = wxString::FromUTF8("Dr\xc3\xbc" "cker 'Zw\xc3\xb6lf'");
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x0bda;
    ignore.idProduct = 0x8153;
    ignore.connectionId = 9;
    ignore.deviceSerial = wxString::FromUTF8("\xe6\x97\xa5\xe6\x9c\xac");
    ignore.qualifyBySerial = true;
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = "SN-1";
    toggle.serverName = wxString::FromUTF8("Labor B\xc3\xbchne");
    toggle.serverInterfaceName = "eth0";
    toggle.idProduct = 2;
    toggle.idVendor = 3;
    // Does not fit in 16 bits: cut down to them, 0x10002 would arrive as 2.
    toggle.address = 0x10002;
    toggle.connectionId = 4;
    toggle.state = 1;
    // The comma is there because requests such as CONFIG_READ_STRING use it to separate their
    // fields; a text containing one must still arrive whole.
    const wxString text = wxString::FromUTF8("caf\xc3\xa9, <a & b>");
    // Some rows carry the largest values: connection id 65535, address 4294967295, and a port of
    // 65536 that no 16-bit field could hold.
    const std::vector<ForwardedRow> rows = {
        forwarded(EVT_CUSTOM_COMMAND, StringPayload(text)),
        forwarded(EVT_ADD_MANUAL_FINDWELL_HUB, StringPayload("hub.example:17602")),
        forwarded(EVT_REMOVE_MANUAL_FINDWELL_HUB, StringPayload(wxString::FromUTF8("h\xc3\xbc" "b:1"))),
        forwarded(EVT_USE_DEVICE, QualifiedAddressPayload(0x10002, 3)),
        forwarded(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(1, 65535)),
        forwarded(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(4294967295u, 1)),
        forwarded(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(2, 3, wxString::FromUTF8("p\xc3\xa4ss,wort"))),
        forwarded(EVT_UPDATE_SAVED_DEVICE_PASSWORD, AddressConnIdStringPayload(2, 3, "")),
        forwarded(EVT_DEVICE_CUSTOM_EVENT, AddressConnIdStringPayload(6, 7, text)),
        forwarded(EVT_IGNORE_DEVICE, ignore),
        forwarded(EVT_PERFORM_SET_DEVICE_NICKNAME, nickname),
        forwarded(EVT_TOGGLE_AUTO_USE_HUB, toggle),
        forwarded(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, toggle),
        forwarded(EVT_TOGGLE_AUTO_USE_DEVICE, toggle),
        forwarded(EVT_TOGGLE_AUTO_USE_PORT, toggle),
        forwarded(EVT_RENAME_SERVER, RenameServerPayload("SN-1", wxString::FromUTF8("K\xc3\xbc" "che & Flur"))),
        forwarded(EVT_ADD_MANUAL_HUB, HostPortPayload(wxString::FromUTF8("h\xc3\xb6st"), 17602)),
        forwarded(EVT_REMOVE_MANUAL_HUB, HostPortPayload("10.0.0.2", 1)),
        forwarded(EVT_ADD_REVERSE_CLIENT, ReversePayload("SN-1", "client.example", 5000)),
        forwarded(EVT_REMOVE_REVERSE_CLIENT, ReversePayload("SN-1", wxString::FromUTF8("cli\xc3\xa9nt"), 65536)),
        // The switches travel as commands that queue the same ids there.
        withoutPayload(EVT_TOGGLE_AUTO_FIND),
        withoutPayload(EVT_TOGGLE_AUTO_USE_ALL),
        withoutPayload(EVT_TOGGLE_REVERSE_LOOKUP),
        withoutPayload(EVT_TOGGLE_SSL_REVERSE_LOOKUP),
    };
    std::vector<int> ids;
    for (const ForwardedRow& row : rows)
        ids.push_back(row.id);
    // Listens for the ids of all rows at once, so an event that arrives under a neighbour's id is
    // noticed as well.
    EventRecorder arrived(ids);
    for (const ForwardedRow& row : rows) {
        SCOPED_TRACE(row.id);
        arrived.clear();
        handOver(row.id, row.set);
        ASSERT_TRUE(pumpGuiUntil([&] { return arrived.count(row.id) == 1; }, 5s));
        if (row.readBack) {
            const auto events = arrived.events(row.id);
            EXPECT_EQ(row.readBack(*events[0]), row.xml);
        }
        // Leaves time for a second event to turn up before the order is compared.
        pumpGuiFor(50ms);
        EXPECT_EQ(arrived.order(), std::vector<int>{row.id}) << "one event, nothing else";
    }
    EXPECT_TRUE(acks.empty());
}

TEST_F(ServiceWindowForwarding, TheReverseClientListComesBackOnlyWhenTheHubAnswered)
{
    struct Row {
        const char* name;
        bool hubAnswers; // else the service answers "FAILED" after its wait
        wxString clients;
    };
    const Row rows[] = {{"two clients", true, "a:1,b:2"}, {"no clients", true, ""}, {"no answer", false, ""}};
    EventRecorder asked({EVT_LIST_REVERSE_CLIENTS});
    const Row* current = nullptr;
    // The service's engine: the hub's answer.
    auto hubSide = [&](wxThreadEvent& event) {
        event.Skip();
        StringPayload serial;
        if (current != nullptr && current->hubAnswers && readPayload(event, serial))
            postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload(serial.string, current->clients));
    };
    wxTheApp->Bind(wxEVT_THREAD, hubSide, EVT_LIST_REVERSE_CLIENTS);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        current = &row;
        asked.clear();
        acks.clear();
        const wxString serial = wxString::FromUTF8("SN-\xc3\xa9");
        handOver(EVT_LIST_REVERSE_CLIENTS, [&](wxThreadEvent& event) { event.SetPayload(StringPayload(serial)); });
        pumpGuiFor(100ms);
        ASSERT_EQ(asked.count(EVT_LIST_REVERSE_CLIENTS), 1u);
        EXPECT_EQ(asked.payloads<StringPayload>(EVT_LIST_REVERSE_CLIENTS)[0].string, serial);
        if (row.hubAnswers) {
            // An empty list is still an answer: the "no clients" row must bring one
            // acknowledgement with empty text, unlike the row in which the hub never replied.
            ASSERT_EQ(acks.size(), 1u);
            ListReverseClientsAckPayload ack;
            ASSERT_TRUE(readPayload(*static_cast<wxThreadEvent*>(acks[0].get()), ack));
            EXPECT_EQ(ack.serverSerial, serial);
            EXPECT_EQ(ack.clients, row.clients);
        } else {
            EXPECT_TRUE(acks.empty()) << "\"FAILED\" is no list";
        }
    }
    // The handler refers to locals of this test, so it must be removed before they go. wxWidgets
    // finds it by the functor object, which is why the lambda has a name.
    wxTheApp->Unbind(wxEVT_THREAD, hubSide, EVT_LIST_REVERSE_CLIENTS);
}

// --- removing or restarting the service on the way out ------------------------------------

TEST_F(ServiceWindowTest, TheWayOutRemovesOrRestartsTheServiceThroughPkexec)
{
    struct Row {
        const char* name;
        int id; // what the user chose
        bool restart;
        std::vector<std::string> pkexec; // its arguments, each in brackets
    };
    // Removal is run as -u and restart as -w. When both are due only the removal runs, and a plain
    // exit starts no command at all.
    const Row rows[] = {
        {"Uninstall", EVT_INSTALL_UNINSTALL_SERVICE, false, {"[/opt/q x/qxcl][-u] setsid"}},
        {"Uninstall wins over a restart", EVT_INSTALL_UNINSTALL_SERVICE, true, {"[/opt/q x/qxcl][-u] setsid"}},
        {"Exit after Save", EVT_APP_EXIT_REQUEST, true, {"[/opt/q x/qxcl][-w] setsid"}},
        {"Exit", EVT_APP_EXIT_REQUEST, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCommands fakes;
        // Each argument on its own, and who started it.
        fakes.add("pkexec", "printf '[%s]' \"$@\" > '" + fakes.folder() + "/args'\n"
                            "echo \" $(cat /proc/$PPID/comm)\" >> '" + fakes.folder() + "/args'\n"
                            "mv '" + fakes.folder() + "/args' '" + fakes.folder() + "/done'");
        ended.clear();
        // Set before the exit is requested, since the window reads it on its way out.
        app.restartServiceOnExit = row.restart;
        make(service.exchange());
        ASSERT_TRUE(window->start());
        if (row.id == EVT_APP_EXIT_REQUEST)
            postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(true));
        else
            postEvent(EVT_INSTALL_UNINSTALL_SERVICE);
        ASSERT_TRUE(pumpGuiUntil([&] { return !ended.empty(); }, 10s));
        EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{0, false}}));
        EXPECT_FALSE(window->pollRunning());
        EXPECT_EQ(window->mainWindowController(), nullptr);
        std::vector<std::string> calls;
        if (!row.pkexec.empty()) {
            // The fake writes to args and renames it to done as its last step, so a file found
            // under that name is complete. Its line holds each argument in brackets and then the
            // name of the parent process, giving "[/opt/q x/qxcl][-u] setsid".
            ASSERT_TRUE(waitUntil([&] { return access((fakes.folder() + "/done").c_str(), F_OK) == 0; }));
            std::ifstream in(fakes.folder() + "/done");
            for (std::string line; std::getline(in, line);)
                calls.push_back(line);
        } else {
            // Proving that nothing was started takes a pause, in which a command launched by
            // mistake could still record its call.
            pumpGuiFor(300ms);
            EXPECT_TRUE(fakes.calls("pkexec").empty());
        }
        EXPECT_EQ(calls, row.pkexec);
        // The next row needs a fresh window with its own exit, and pumping the loop clears away
        // what this one left queued before the record is emptied.
        window.reset();
        pumpGui();
    }
}

TEST_F(ServiceWindowTest, TheEndOfTheSessionEndsTheProcessAtOnce)
{
    make(service.exchange());
    ASSERT_TRUE(window->start());
    window->handleEndSession();
    // Checked without pumping the loop: the exit has to happen inside the call, and the true marks
    // it as immediate, unlike the false of the ordinary way out.
    EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{0, true}}));
}

} // namespace

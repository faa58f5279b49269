// The server properties dialog: the address, state and version rows, the
// time connected, the rows a hub's version and the service window hide, the
// links and Configure, following the hub's name and the connection's end.
#include "gui/ServerPropertiesController.h"
#include "tests/gui/DialogFixture.h"

#include <wx/uiaction.h>

using namespace std::chrono_literals;

namespace {

// Ties together the snapshot from hub(), the address and TLS peer that SetUp stores, and the
// events posted to an open dialog. The dialog shows it as the text "12", and kPropertiesHub + 1
// stands for a hub whose events the dialog must leave alone.
const uint16_t kPropertiesHub = 12;

// The base snapshot, logged in (state 3), which each test varies. Its host equals the address
// stored in SetUp, so the address row prints it once unless a test changes the host.
ConnectionEvent hub()
{
    ConnectionEvent event = hubEvent(kPropertiesHub, "Lab hub", 3);
    event.serverSerial = "HUB-SERIAL";
    event.host = "10.0.0.5";
    event.port = 17602;
    event.interfaceName = "eth0";
    // Taken relative to now, because the dialog turns it into elapsed seconds. It must not be 0,
    // which blanks the version, time and serial rows.
    event.connectedTime = nowSeconds() - 100;
    return event;
}

} // namespace

// Offers two ways to open the dialog. look() only inspects what the constructor filled in, while
// run() keeps a real modal loop going, which the tests need wherever they ask IsModal(), wait for
// the timer or let posted events arrive.
class ServerProperties : public DialogFixture {
protected:
    // The numeric address and the TLS peer are not part of a ConnectionEvent: the dialog finds
    // them in app under the connection id. Without these two calls the bracketed parts of the
    // address row would have no source.
    void SetUp() override
    {
        DialogFixture::SetUp();
        app.setConnectionAddress(kPropertiesHub, "10.0.0.5");
        app.setSslPeerInfo(kPropertiesHub, "CN=hub.example, O=Lab");
    }

    // Answers the dialog without running it; step sees it filled.
    void look(const ConnectionEvent& event, std::function<void(wxDialog*)> step)
    {
        // The controller's constructor shows the dialog itself, so constructing it is all there is
        // to do. The hook gets the filled dialog in place of the modal loop, and the wxID_OK
        // returned below becomes the dialog's result.
        wxTEST_DIALOG(ServerPropertiesController properties(&app, nullptr, ConnectionTreeItemData(event)),
                      ExpectDialog("serverPropertiesDialog", [&](wxDialog* dialog) {
                          step(dialog);
                          return wxID_OK;
                      }));
    }

    // Runs the dialog for real with step inside its loop.
    void run(const ConnectionEvent& event, std::function<void(wxDialog*)> step)
    {
        // The step has to be registered before the controller is built, since that constructor
        // returns only after the dialog has ended.
        ModalDriver driver;
        driver.expect("serverPropertiesDialog", std::move(step));
        ServerPropertiesController properties(&app, nullptr, ConnectionTreeItemData(event));
        // Guards against an empty pass: had no dialog opened, step and the expectations inside it
        // would never have run.
        EXPECT_EQ(driver.entered(), 1);
    }
};

TEST_F(ServerProperties, AddressTable)
{
    struct AddressCase {
        const char* name;
        const char* host;
        bool secure;
        bool findwell;     // available, and the connection went through it
        bool otherFindwell; // available, but the connection did not
        const char* text;
    };
    // The rule behind the texts: a host that differs from the stored address is followed by that
    // address in brackets, an equal one stands alone. TLS appends the peer. A connection through
    // Findwell replaces host and address, yet keeps the peer. An empty host is still printed with
    // its port, as ":17602".
    const std::vector<AddressCase> cases = {
        {"a name with its address", "hub.local", false, false, false, "hub.local:17602 (10.0.0.5:17602)"},
        {"an IPv4 address once", "10.0.0.5", false, false, false, "10.0.0.5:17602"},
        {"TLS adds the peer", "hub.local", true, false, false,
         "hub.local:17602 (10.0.0.5:17602) (CN=hub.example, O=Lab)"},
        {"TLS with an address", "10.0.0.5", true, false, false, "10.0.0.5:17602 (CN=hub.example, O=Lab)"},
        {"through Findwell", "hub.local", false, true, false, "via Findwell"},
        {"through Findwell over TLS", "hub.local", true, true, false, "via Findwell (CN=hub.example, O=Lab)"},
        {"Findwell offered, not used", "10.0.0.5", false, false, true, "10.0.0.5:17602"},
        {"no host", "", false, false, false, ":17602 (10.0.0.5:17602)"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionEvent event = hub();
        event.host = c.host;
        event.secure = c.secure;
        // Whether Findwell was used is decided by comparing two ids. With findwellId also {1, 2,
        // 3} the row reads "via Findwell"; with {4, 5, 6} Findwell is available but the ordinary
        // address stays.
        event.transportId = {1, 2, 3};
        event.findwellAvailable = c.findwell || c.otherFindwell;
        event.findwellId = c.findwell ? event.transportId : Bytes16{4, 5, 6};
        look(event, [&](wxDialog* dialog) { EXPECT_EQ(textOf(dialog, "addressTextCtrl"), c.text); });
    }
}

TEST_F(ServerProperties, StateTable)
{
    struct StateCase {
        int state;
        bool error;
        const char* text;
        bool links;
    };
    // States 4 and -2 share one text and hide the links, 1 and 3 show them. The error flag only
    // appends " (error)" and has no say over the links.
    const std::vector<StateCase> cases = {
        {4, false, "Connecting", false},     {4, true, "Connecting (error)", false},
        {-2, false, "Connecting", false},    {-2, true, "Connecting (error)", false},
        {1, false, "Connected", true},       {1, true, "Connected (error)", true},
        {3, false, "Logged in", true},       {3, true, "Logged in (error)", true},
    };
    for (const StateCase& c : cases) {
        // The number is part of the trace because the text alone cannot tell state 4 from state
        // -2.
        SCOPED_TRACE(c.text + std::string(" ") + std::to_string(c.state));
        ConnectionEvent event = hub();
        event.state = c.state;
        event.error = c.error;
        look(event, [&](wxDialog* dialog) {
            EXPECT_EQ(textOf(dialog, "stateTextCtrl"), c.text);
            EXPECT_EQ(shown(dialog, "renameServerLink"), c.links);
            EXPECT_EQ(shown(dialog, "latencyLink"), c.links);
        });
    }
}

TEST_F(ServerProperties, ShowsTheSnapshotAndCountsSecondsFromTheFieldsOwnNumber)
{
    ConnectionEvent event = hub();
    // Read before the dialog exists, so that nowSeconds() - made bounds the time spent building
    // it. If one second passes, the row may say 59 or 60, and both are accepted.
    const long long made = nowSeconds();
    event.connectedTime = made - 59;
    event.serverMajor = 4;
    // A two-digit part shows that the version is put together from whole numbers: "4.10.2".
    event.serverMinor = 10;
    event.serverRevision = 2;
    look(event, [&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Server Properties");
        EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Lab hub");
        EXPECT_EQ(textOf(dialog, "versionTextCtrl"), "4.10.2");
        EXPECT_EQ(textOf(dialog, "connectionIdTextCtrl"), "12");
        EXPECT_EQ(textOf(dialog, "serverNetworkInterfaceTextCtrl"), "eth0");
        EXPECT_EQ(textOf(dialog, "serialNumberTextCtrl"), "HUB-SERIAL");
        long first = 0;
        // The row reads like "59 sec", so the text before the first space is the number. A failed
        // assertion here leaves only the lambda, not the test.
        ASSERT_TRUE(textOf(dialog, "connectedForTextCtrl").BeforeFirst(' ').ToLong(&first));
        // Seconds may pass while the dialog is built.
        EXPECT_GE(first, 59);
        EXPECT_LE(first, 59 + (nowSeconds() - made));
        // The tick adds one to the number on display although no real second need have passed, so
        // the row is not computed anew from the clock. The tick with 2 further down must leave the
        // row as it is.
        tick(dialog, 1);
        EXPECT_EQ(textOf(dialog, "connectedForTextCtrl"), wxString::Format("%ld sec", first + 1));
        tick(dialog, 2);
        EXPECT_EQ(textOf(dialog, "connectedForTextCtrl"), wxString::Format("%ld sec", first + 1));
        for (const char* name : {"nameTextCtrl", "versionTextCtrl", "stateTextCtrl", "addressTextCtrl",
                                 "connectedForTextCtrl", "connectionIdTextCtrl", "serverNetworkInterfaceTextCtrl",
                                 "serialNumberTextCtrl"}) {
            EXPECT_FALSE(control<wxTextCtrl>(dialog, name)->IsEditable()) << name;
        }
    });

    // Seconds stay seconds.
    event.connectedTime = nowSeconds() - 7200;
    // Two hours is where a display in minutes or hours would show itself. Three ticks on 7200 give
    // at least 7203, and more if building the dialog took a second.
    look(event, [&](wxDialog* dialog) {
        for (int i = 0; i < 3; ++i)
            tick(dialog, 1);
        EXPECT_TRUE(textOf(dialog, "connectedForTextCtrl").EndsWith(" sec"));
        long shownSeconds = 0;
        textOf(dialog, "connectedForTextCtrl").BeforeFirst(' ').ToLong(&shownSeconds);
        EXPECT_GE(shownSeconds, 7203);
    });
}

TEST_F(ServerProperties, WithoutAConnectedTimeVersionTimeAndSerialStayEmpty)
{
    ConnectionEvent event = hub();
    // The event still carries "HUB-SERIAL", so the empty serial row shows that the missing time
    // alone holds it back.
    event.connectedTime = 0;
    run(event, [&](wxDialog* dialog) {
        EXPECT_EQ(textOf(dialog, "versionTextCtrl"), "");
        EXPECT_EQ(textOf(dialog, "connectedForTextCtrl"), "");
        EXPECT_EQ(textOf(dialog, "serialNumberTextCtrl"), "");
        pumpGuiFor(1200ms); // a real tick of the timer
        // Ticks once more by hand, so the check does not hang on the real timer having fired. An
        // empty row must not start counting from nothing.
        tick(dialog, 1);
        EXPECT_EQ(textOf(dialog, "connectedForTextCtrl"), "");
        pressButton(dialog, "closeButton");
    });
}

TEST_F(ServerProperties, TheTimerCountsOnItsOwn)
{
    run(hub(), [&](wxDialog* dialog) {
        long first = 0;
        textOf(dialog, "connectedForTextCtrl").BeforeFirst(' ').ToLong(&first);
        // Waits for exactly the next number, which stays on display for about a second and so
        // cannot slip between two looks. Three seconds leave room for a late timer.
        EXPECT_TRUE(pumpGuiUntil([&] { return textOf(dialog, "connectedForTextCtrl") == wxString::Format("%ld sec", first + 1); }, 3s));
        pressButton(dialog, "closeButton");
    });
}

TEST_F(ServerProperties, TheIgnoredDevicesRowNeedsVersion39)
{
    struct VersionCase {
        uint8_t major, minor, revision;
        bool row;
    };
    // The major number has to be compared first: 2.9.9 has a minor of 9 and still gets no row,
    // while 4.0.0 has a minor below 9 and gets one.
    for (const VersionCase& c : std::vector<VersionCase>{{3, 8, 5, false}, {2, 9, 9, false}, {3, 9, 0, true}, {4, 0, 0, true}}) {
        SCOPED_TRACE(wxString::Format("%u.%u.%u", c.major, c.minor, c.revision).utf8_string());
        ConnectionEvent event = hub();
        event.serverMajor = c.major;
        event.serverMinor = c.minor;
        event.serverRevision = c.revision;
        look(event, [&](wxDialog* dialog) {
            for (const char* name : {"ignoredDevicesLabel", "manageIgnoresLink"}) {
                wxWindow* window = control<wxWindow>(dialog, name);
                if (c.row) {
                    // A hidden row is not merely invisible but squeezed to a maximum size of 0 by
                    // 0, so that it leaves no gap. wxDefaultSize means no limit, and the height
                    // check proves that the layout gave the row real room.
                    EXPECT_EQ(window->GetMaxSize(), wxDefaultSize) << name;
                    EXPECT_GT(window->GetSize().GetHeight(), 5) << name;
                } else {
                    EXPECT_EQ(window->GetMaxSize(), wxSize(0, 0)) << name;
                    EXPECT_EQ(window->GetSize(), wxSize(0, 0)) << name;
                }
            }
        });
    }
}

TEST_F(ServerProperties, ConfigureAsksTheHubForItsAdministration)
{
    // Not offered by the hub: no button.
    look(hub(), [&](wxDialog* dialog) { EXPECT_FALSE(shown(dialog, "configureButton")); });

    ConnectionEvent event = hub();
    event.remoteAdmin = true;
    run(event, [&](wxDialog* dialog) {
        auto* configure = control<wxButton>(dialog, "configureButton");
        EXPECT_TRUE(configure->IsShown());
        EXPECT_EQ(configure->GetLabelText(), "Configure");
        clickButton(dialog, "configureButton");
    });
    // The request is queued rather than handled inside the click, so the recorder has it only
    // after the loop has been pumped.
    pumpGui();
    const auto requests = recorder.events(EVT_REQUEST_SERVER_ADMIN);
    ASSERT_EQ(requests.size(), 1u);
    // The connection id travels in the event's int, without a payload.
    EXPECT_EQ(requests[0]->GetInt(), kPropertiesHub);
    EXPECT_EQ(recorder.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
}

TEST_F(ServerProperties, TheServiceWindowCannotConfigureOrListIgnoresAndHasNoLatencyLink)
{
    app.runningAsServiceGUI = true;
    ConnectionEvent event = hub();
    event.remoteAdmin = true;
    // In this state the links normally show, as in StateTable, so the missing latency link can
    // only come from the service mode.
    event.state = CONN_STATE_CONNECTED; // would show the links
    run(event, [&](wxDialog* dialog) {
        EXPECT_FALSE(shown(dialog, "latencyLink"));
        EXPECT_TRUE(shown(dialog, "renameServerLink"));
        pressButton(dialog, "configureButton");
        pumpGuiFor(50ms);
        EXPECT_TRUE(dialog->IsModal()) << "the dialog stays";
        // The window cannot reach a hub's ignore list.
        activateLink(dialog, "manageIgnoresLink");
        pumpGuiFor(50ms);
        EXPECT_TRUE(dialog->IsModal()) << "the dialog stays";
        pressButton(dialog, "closeButton");
    });
    pumpGui();
    EXPECT_EQ(recorder.count(EVT_REQUEST_SERVER_ADMIN), 0u);
    EXPECT_EQ(recorder.count(EVT_SHOW_MANAGE_IGNORES), 0u);
    const auto messages = recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    // One box for each refused action, Configure and the ignore list. Together with the two zero
    // counts above, this shows that the box replaces the request instead of accompanying it.
    ASSERT_EQ(messages.size(), 2u);
    for (const MessageBoxEvent& message : messages) {
        EXPECT_EQ(message.message, "Currently unavailable when running the client as a service");
        EXPECT_EQ(message.style, 260);
    }
}

TEST_F(ServerProperties, LinksQueueTheirEventAndEndTheDialog)
{
    // The order matters: the recorder is cleared at the start of each pass, so the payload checks
    // after the loop only find the ignore event because its link comes last.
    const std::vector<std::pair<const char*, int>> links = {{"latencyLink", EVT_SHOW_STATISTICS},
                                                            {"manageIgnoresLink", EVT_SHOW_MANAGE_IGNORES}};
    for (const auto& [link, id] : links) {
        SCOPED_TRACE(link);
        recorder.clear();
        bool endedAtOnce = false;
        // A structured binding cannot be captured by reference in C++17, hence the copy under the
        // same name.
        run(hub(), [&, link = link](wxDialog* dialog) {
            activateLink(dialog, link);
            // Read straight after the click with no pumping between, so the dialog must have ended
            // within the link's own handler.
            endedAtOnce = !dialog->IsModal();
        });
        EXPECT_TRUE(endedAtOnce);
        pumpGui();
        EXPECT_EQ(recorder.count(id), 1u);
    }
    const auto ignores = recorder.payloads<AddressConnIdStringPayload>(EVT_SHOW_MANAGE_IGNORES);
    ASSERT_EQ(ignores.size(), 1u);
    EXPECT_EQ(ignores[0].address, 0u);
    EXPECT_EQ(ignores[0].connectionId, kPropertiesHub);
    EXPECT_EQ(ignores[0].string, "");
}

TEST_F(ServerProperties, ARealClickOnALinkRunsItsAction)
{
    run(hub(), [&](wxDialog* dialog) {
        // A real click lands on whatever window is topmost at that point of the screen, so the
        // dialog has to be in front before the position is used.
        bringToFront(dialog);
        const wxRect link = control<wxWindow>(dialog, "manageIgnoresLink")->GetScreenRect();
        clickAt(wxPoint(link.x + link.width / 2, link.y + link.height / 2));
        pumpGuiUntil([&] { return !dialog->IsModal(); }, 3s);
        // Closes the dialog if the click had no effect, so that the test fails at the count below
        // instead of hanging in the modal loop.
        if (dialog->IsModal())
            pressButton(dialog, "closeButton");
    });
    pumpGui();
    EXPECT_EQ(recorder.count(EVT_SHOW_MANAGE_IGNORES), 1u);
}

TEST_F(ServerProperties, RenameTable)
{
    struct RenameCase {
        const char* name;
        const char* typed;
        int button;
        bool sends;
    };
    // A name is sent only when the prompt ends with OK and the text differs from the present name.
    // Empty text differs from "Lab hub" and is therefore sent.
    const std::vector<RenameCase> cases = {
        {"another name", "Bench hub", wxID_OK, true},
        {"empty", "", wxID_OK, true},
        {"the same", "Lab hub", wxID_OK, false},
        {"cancel", "Bench hub", wxID_CANCEL, false},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        SeenPrompt seen;
        // Kept only to compare addresses after the run. The dialog is gone by then, so it must not
        // be dereferenced.
        wxWindow* dialogSeen = nullptr;
        run(hub(), [&](wxDialog* dialog) {
            dialogSeen = dialog;
            // The prompt opens inside the dialog's own running loop and is answered by the hook,
            // so the outer dialog stays modal throughout.
            wxTEST_DIALOG(activateLink(dialog, "renameServerLink"), ExpectPrompt(c.typed, c.button, &seen));
            pumpGuiFor(50ms);
            EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Lab hub") << "changes only when the hub reports it";
            EXPECT_TRUE(dialog->IsModal()) << "the dialog stays";
            pressButton(dialog, "closeButton");
        });
        EXPECT_EQ(seen.parent, dialogSeen);
        EXPECT_EQ(seen.caption, "Halvorn");
        EXPECT_EQ(seen.message, "Please enter a name for this USB Hub");
        EXPECT_EQ(seen.initial, "Lab hub");
        pumpGui();
        const auto sent = recorder.payloads<RenameServerPayload>(EVT_RENAME_SERVER);
        ASSERT_EQ(sent.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_EQ(sent[0].serverSerial, "HUB-SERIAL");
            EXPECT_EQ(sent[0].serverName, c.typed);
        }
    }
}

TEST_F(ServerProperties, FollowsItsHubsNameAndEndsWhenItsConnectionCloses)
{
    bool stillOpen = false;
    run(hub(), [&](wxDialog* dialog) {
        // None of the next three events may touch the dialog: another hub's new name, another
        // hub's closing, and this hub merely changing to connecting.
        ServerConfigChangedEvent other;
        other.connectionId = kPropertiesHub + 1;
        other.serverName = "Someone else";
        postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, other);
        postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(kPropertiesHub + 1, "other", CONN_STATE_CLOSED));
        postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(kPropertiesHub, "Lab hub", CONN_STATE_CONNECTING));
        pumpGuiFor(50ms);
        EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Lab hub");
        EXPECT_TRUE(dialog->IsModal());

        ServerConfigChangedEvent renamed;
        renamed.connectionId = kPropertiesHub;
        renamed.serverName = "Bench hub";
        postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, renamed);
        pumpGuiFor(50ms);
        EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Bench hub");
        // The next rename starts from the new name.
        SeenPrompt seen;
        wxTEST_DIALOG(activateLink(dialog, "renameServerLink"), ExpectPrompt("x", wxID_CANCEL, &seen));
        EXPECT_EQ(seen.initial, "Bench hub");

        postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(kPropertiesHub, "Bench hub", CONN_STATE_CLOSED));
        pumpGuiFor(50ms);
        // Noted here and checked after the run, since a dialog that failed to end must first be
        // closed for run() to return.
        stillOpen = dialog->IsModal();
        if (stillOpen)
            pressButton(dialog, "closeButton");
    });
    EXPECT_FALSE(stillOpen);
    // Everyone else still gets them.
    EXPECT_EQ(recorder.count(EVT_SERVER_CONFIG_CHANGED), 2u);
    // All three state events and both name changes reach the recorder as well, so the dialog's
    // handlers must pass on what they see, even the closing that ends them.
    EXPECT_EQ(recorder.count(EVT_CONNECTION_STATE), 3u);
}

TEST_F(ServerProperties, EveryWayOutAndNothingStaysBound)
{
    const std::vector<WayOut> ways = waysOut("Close", "closeButton");
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        run(hub(), way);
    }
    // Under the address sanitizer a handler left bound would read a freed
    // controller here.
    ServerConfigChangedEvent renamed;
    renamed.connectionId = kPropertiesHub;
    postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, renamed);
    postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(kPropertiesHub, "hub", CONN_STATE_CLOSED));
    // Longer than the timer's one second, so a timer left running would also get the chance to
    // fire on a destroyed controller.
    pumpGuiFor(1200ms);
    EXPECT_EQ(recorder.count(EVT_SERVER_CONFIG_CHANGED), 1u);
}

TEST_F(ServerProperties, Screenshot)
{
    // Turns on the optional parts together: a host with its address and TLS peer, the Configure
    // button, and a major version of 5 that brings the ignored devices row.
    ConnectionEvent event = hub();
    event.host = "hub.local";
    event.secure = true;
    event.remoteAdmin = true;
    event.serverMajor = 5;
    run(event, [&](wxDialog* dialog) {
        pumpGuiFor(1100ms); // one tick of the time connected
        EXPECT_FALSE(saveScreenshot(dialog, "server-properties").empty());
        clickButton(dialog, "closeButton");
    });
}

// The device properties dialog: who uses the device and since when, its ids
// and names, following the device while it runs, the ways it ends, and the
// rename link.
#include "gui/DevicePropertiesController.h"
#include "tests/gui/DialogFixture.h"

#include <wx/regex.h>

using namespace std::chrono_literals;

namespace {

// Together these two form the key of the device under test: hubs.timeInUse is looked up by
// connection id and address, and the tests add 1 to either one to make an event that belongs to
// something else.
const uint16_t kDeviceHub = 7;
const uint32_t kAddress = 3;

// Builds the device the tests show, free and without a nickname until a test changes it. State 0
// is what the tests post to say that the device has gone. Use usedByUs or usedByOther on the
// result to give it a user.
DeviceEvent device(uint8_t state = 1)
{
    DeviceEvent event = deviceEvent(kDeviceHub, kAddress, "Flash Drive", state);
    event.vendor = "Kingston";
    event.idVendor = 0x0951;
    event.idProduct = 0x1666;
    event.deviceSerial = "ABC123";
    return event;
}

// The version handed to the controller next to the device. It decides whether the dialog asks for
// the time in use: with kOld no request is expected, with kNew one is.
struct Version {
    uint8_t major, minor, revision;
};
const Version kOld{4, 3, 7};
const Version kNew{4, 3, 8};

wxString inUseLabel(wxDialog* dialog)
{
    return textOf(dialog, "inUseLabel");
}

// The time line's span in seconds; -1 without one.
long long spanShown(wxDialog* dialog)
{
    // The pattern has to reach the end of the label but may start anywhere, so user and host lines
    // can precede it. Hours take one digit or more, minutes and seconds exactly two. It would also
    // match the last of two time lines, which is why some tests count the newlines too.
    wxRegEx line("\nSince [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(([0-9]+):([0-9]{2}):([0-9]{2}) ago\\)$");
    const wxString text = inUseLabel(dialog);
    // 0 is a valid span, so a missing line needs a negative value; the waits for a span of at
    // least 0 rely on that.
    if (!line.Matches(text))
        return -1;
    long hours = 0, minutes = 0, seconds = 0;
    line.GetMatch(text, 1).ToLong(&hours);
    line.GetMatch(text, 2).ToLong(&minutes);
    line.GetMatch(text, 3).ToLong(&seconds);
    // For "(01:02:05 ago)" this is 1 * 3600 + 2 * 60 + 5 = 3725.
    return hours * 3600 + minutes * 60 + seconds;
}

} // namespace

class DeviceProperties : public DialogFixture {
protected:
    // Runs the dialog for real with step inside its modal loop; step ends it
    // (or the dialog ends by itself).
    void run(const DeviceEvent& event, Version version, std::function<void(wxDialog*)> step,
             wxWindow* parent = nullptr)
    {
        // The expectation has to be in place before the controller exists, because its constructor
        // shows the dialog and returns once the dialog has ended.
        ModalDriver driver;
        driver.expect("devicePropertiesDialog", std::move(step));
        DevicePropertiesController properties(&app, parent, DeviceTreeItemData(event, "cu.usbserial"),
                                              version.major, version.minor, version.revision);
        // The checks of a test sit inside step, so a dialog that never opened would skip them
        // silently. This count turns that into a failure.
        EXPECT_EQ(driver.entered(), 1);
    }

    static void close(wxDialog* dialog) { pressButton(dialog, "closeButton"); }
};

TEST_F(DeviceProperties, FormatsTheStartInLocalTimeAndTheSpanInUnboundedHours)
{
    const wxDateTime start(5, wxDateTime::Mar, 2024, 14, 7, 9);
    EXPECT_EQ(DevicePropertiesController::formatTimeInUse(start, 3725), "Since 2024-03-05 14:07:09 (01:02:05 ago)");
    // 90000 seconds are 25 hours: the hours run on past 24 instead of turning into days.
    EXPECT_EQ(DevicePropertiesController::formatTimeInUse(start, 90000), "Since 2024-03-05 14:07:09 (25:00:00 ago)");
    EXPECT_EQ(DevicePropertiesController::formatTimeInUse(start, 0), "Since 2024-03-05 14:07:09 (00:00:00 ago)");
    // 3600059 seconds, which is 1000 hours and 59 seconds, so the hours also grow past two digits
    // while the minutes stay padded.
    EXPECT_EQ(DevicePropertiesController::formatTimeInUse(start, 360000 * 10 + 59),
              "Since 2024-03-05 14:07:09 (1000:00:59 ago)");
}

// One row of InUseTable: setUp turns the free device into the wanted one, and the rest says what
// the dialog should then show and send.
struct InUseCase {
    const char* name;
    std::function<void(DeviceEvent&)> setUp;
    Version version;
    bool asks;            // EVT_GET_TIME_IN_USE goes out
    const char* label;    // before any answer
};

TEST_F(DeviceProperties, InUseTable)
{
    // A request needs both a device in use and a new enough version: the free device on 4.3.8
    // sends none, nor does our own on 4.3.7. The 5.0.0 row guards against comparing the parts one
    // by one, since its minor and revision are both lower than those of 4.3.8.
    const std::vector<InUseCase> cases = {
        {"free", [](DeviceEvent&) {}, kNew, false, "No one is using this device"},
        {"ours on 4.3.7", [](DeviceEvent& d) { usedByUs(d); }, kOld, false, "You are using this device"},
        {"ours on 4.3.8", [](DeviceEvent& d) { usedByUs(d); }, kNew, true, "You are using this device"},
        {"ours on 5.0.0", [](DeviceEvent& d) { usedByUs(d); }, Version{5, 0, 0}, true, "You are using this device"},
        {"elsewhere, hidden",
         [](DeviceEvent& d) {
             usedByOther(d, "alice (al)", "desk");
             // With this set, the names given above must not reach the label, which falls back to
             // a general text. The time is still asked for.
             d.hideClientInfo = true;
         },
         kNew, true, "In use elsewhere"},
        {"elsewhere, everything",
         [](DeviceEvent& d) {
             usedByOther(d, "alice (al)", "desk");
             d.boundConnectionIp = {10, 1, 2, 3};
         },
         kOld, false, "This device is being used by:\n\nUSER: alice (al)\nHOST: desk\nIP: 10.1.2.3\n"},
        {"elsewhere, no user",
         [](DeviceEvent& d) {
             // An empty user drops its whole line instead of leaving a bare "USER:".
             usedByOther(d, "", "desk");
             d.boundConnectionIp = {10, 1, 2, 3};
         },
         kOld, false, "This device is being used by:\n\nHOST: desk\nIP: 10.1.2.3\n"},
        {"elsewhere, no host, IPv4 0.0.0.0",
         [](DeviceEvent& d) {
             // The ampersand tests the escaping of the label. textOf reads it with GetLabelText,
             // which strips mnemonics, so a name set unescaped would come back as "ATT (att)".
             usedByOther(d, "AT&T (att)", "");
             // The IPv4 address stays at zero here, so the IPv6 one is shown in its place, with
             // the run of zeros shortened to "::".
             d.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
         },
         kOld, false, "This device is being used by:\n\nUSER: AT&T (att)\nIP: fe80::1\n"},
    };
    for (const InUseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder lives as long as the test, so requests of the previous row would otherwise
        // be counted in this one.
        recorder.clear();
        DeviceEvent event = device();
        c.setUp(event);
        run(event, c.version, [&](wxDialog* dialog) {
            EXPECT_EQ(inUseLabel(dialog), c.label);
            // Leaves time for a request that should not go out to show up; checking at once could
            // miss it.
            pumpGuiFor(50ms);
            EXPECT_EQ(recorder.count(EVT_GET_TIME_IN_USE), c.asks ? 1u : 0u);
            // No entry was put into hubs.timeInUse, so HubResponder leaves the request unanswered
            // and the label has to stay without a time line.
            EXPECT_EQ(spanShown(dialog), -1);
            close(dialog);
        });
        const auto requests = recorder.payloads<AddressConnIdStringPayload>(EVT_GET_TIME_IN_USE);
        // Runs zero times for rows that do not ask; their count was already checked while the
        // dialog was open.
        for (const auto& request : requests) {
            EXPECT_EQ(request.address, kAddress);
            EXPECT_EQ(request.connectionId, kDeviceHub);
            EXPECT_EQ(request.string, "");
        }
    }
}

TEST_F(DeviceProperties, TheHubsAnswerAddsATimeLineThatTicksOnEverySecond)
{
    hubs.timeInUse[{kDeviceHub, kAddress}] = 3725;
    DeviceEvent event = device();
    run(usedByUs(event), kNew, [&](wxDialog* dialog) {
        // The dialog takes its own reading of the clock somewhere between before and after, so the
        // start it shows must lie between before - 3725 and after - 3725.
        const long long before = nowSeconds();
        ASSERT_TRUE(pumpGuiUntil([&] { return spanShown(dialog) >= 0; }));
        const long long after = nowSeconds();
        EXPECT_EQ(spanShown(dialog), 3725);
        EXPECT_TRUE(inUseLabel(dialog).StartsWith("You are using this device\nSince "));
        // The start is now minus the span, in local time (UTC here).
        wxDateTime since;
        // AfterFirst leaves "Since 2024-..."; Mid skips the 6 characters of "Since " and takes the
        // 19 of date and time. This works because the text for our own device has no newline of
        // its own before the time line.
        ASSERT_TRUE(since.ParseFormat(inUseLabel(dialog).AfterFirst('\n').Mid(6, 19), "%Y-%m-%d %H:%M:%S"));
        EXPECT_GE(since.GetTicks(), before - 3725);
        EXPECT_LE(since.GetTicks(), after - 3725);

        // Counted by ticks of its own timer (id 1), not read from the clock.
        tick(dialog, 1);
        tick(dialog, 1);
        // A timer with another id must not count: two ticks of id 1 take 3725 to 3727, and this
        // one leaves it there.
        tick(dialog, 2);
        EXPECT_EQ(spanShown(dialog), 3727);
        // The ticks so far were synthesized. The step to 3728 has to come from the real timer,
        // which gets 3 seconds for it.
        EXPECT_TRUE(pumpGuiUntil([&] { return spanShown(dialog) == 3728; }, 3s)) << "the timer does not run";
        // A tick must rewrite the time line in place; appending a new one would add a second
        // newline.
        EXPECT_EQ(inUseLabel(dialog).Freq('\n'), 1u);
        close(dialog);
    });
}

TEST_F(DeviceProperties, OnlyItsOwnDevicesAnswerCountsAndAnotherReplacesTheLine)
{
    DeviceEvent event = device();
    run(usedByUs(event), kNew, [&](wxDialog* dialog) {
        pumpGui();
        // Each of the two foreign answers differs from the device in just one half of the key, so
        // a check of the address alone or of the connection alone would let one through.
        for (auto [connectionId, address] : {std::pair<uint16_t, uint32_t>{kDeviceHub, kAddress + 1}, {kDeviceHub + 1, kAddress}}) {
            GetTimeInUseAckPayload other;
            other.connectionId = connectionId;
            other.address = address;
            other.timeInUse = 10;
            postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, other);
        }
        pumpGuiFor(50ms);
        EXPECT_EQ(inUseLabel(dialog), "You are using this device");

        GetTimeInUseAckPayload own;
        own.connectionId = kDeviceHub;
        own.address = kAddress;
        // Two answers for the right device in a row: the later 5000 must win over 100, and the
        // single newline shows that the first line was replaced.
        own.timeInUse = 100;
        postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, own);
        own.timeInUse = 5000;
        postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, own);
        pumpGuiFor(50ms);
        EXPECT_EQ(spanShown(dialog), 5000);
        EXPECT_EQ(inUseLabel(dialog).Freq('\n'), 1u);
        close(dialog);
    });
    // Both the dialog and the engine see every answer.
    EXPECT_EQ(recorder.count(EVT_GET_TIME_IN_USE_ACK), 4u);
}

TEST_F(DeviceProperties, ACountBeyondTheClockIsNoAnswer)
{
    // As signed 64-bit numbers the first two turn negative, the second into -1. The third fits,
    // but now minus the span would put the start an hour before 1970.
    const std::vector<std::pair<const char*, uint64_t>> counts = {
        {"2^63", uint64_t(1) << 63},
        {"2^64 - 1", ~uint64_t(0)},
        {"an hour after now", static_cast<uint64_t>(nowSeconds() + 3600)},
    };
    for (const auto& [name, seconds] : counts) {
        SCOPED_TRACE(name);
        hubs.timeInUse[{kDeviceHub, kAddress}] = seconds;
        DeviceEvent event = device();
        run(usedByUs(event), kNew, [&](wxDialog* dialog) {
            // Without this wait the unchanged label would prove nothing, as the answer might not
            // have arrived yet.
            ASSERT_TRUE(recorder.waitFor(EVT_GET_TIME_IN_USE_ACK));
            pumpGuiFor(50ms);
            EXPECT_EQ(inUseLabel(dialog), "You are using this device");
            // A rejected answer must not leave a count behind that the next tick would bring into
            // view.
            tick(dialog, 1);
            EXPECT_EQ(inUseLabel(dialog), "You are using this device");
            close(dialog);
        });
        // Otherwise the answer recorded in this row could satisfy the wait of the next one.
        recorder.clear();
    }
}

TEST_F(DeviceProperties, ShowsNamesIdsSerialAndAddress)
{
    struct IdCase {
        const char* name;
        uint16_t vendor, product;
        const char* nickname;
        uint32_t address;
        const char* vendorText;
        const char* productText;
        const char* nameText;
    };
    // Ids are padded to four digits in upper case, so 0x00ef reads "0x00EF" and 0 reads "0x0000".
    // The last address is the largest 32-bit value and would show as -1 if formatted as signed. A
    // nickname replaces the name but leaves the product field alone.
    const std::vector<IdCase> cases = {
        {"padded", 0x0951, 0x1666, "", 3, "0x0951", "0x1666", "Flash Drive"},
        {"upper case", 0xabcd, 0x00ef, "", 3, "0xABCD", "0x00EF", "Flash Drive"},
        {"zero, nickname", 0, 0xffff, "My stick", 4294967295u, "0x0000", "0xFFFF", "My stick"},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceEvent event = device();
        event.idVendor = c.vendor;
        event.idProduct = c.product;
        event.nickname = c.nickname;
        event.address = c.address;
        // ExpectDialog answers in place of ShowModal, so no modal loop runs here. That is enough
        // for fields that are filled before the dialog is shown.
        wxTEST_DIALOG(DevicePropertiesController properties(&app, nullptr, DeviceTreeItemData(event, ""), 5, 0, 0),
                      ExpectDialog("devicePropertiesDialog", [&](wxDialog* dialog) {
                          EXPECT_EQ(dialog->GetTitle(), "Device Properties");
                          EXPECT_EQ(textOf(dialog, "nameTextCtrl"), c.nameText);
                          EXPECT_EQ(textOf(dialog, "vendorTextCtrl"), "Kingston");
                          EXPECT_EQ(textOf(dialog, "productTextCtrl"), "Flash Drive");
                          EXPECT_EQ(textOf(dialog, "vendorIdTextCtrl"), c.vendorText);
                          EXPECT_EQ(textOf(dialog, "productIdTextCtrl"), c.productText);
                          EXPECT_EQ(textOf(dialog, "serialTextCtrl"), "ABC123");
                          EXPECT_EQ(textOf(dialog, "addressTextCtrl"), wxString::Format("%u", c.address));
                          // The one label without a colon.
                          EXPECT_EQ(textOf(dialog, "productIdLabel").Strip(wxString::trailing), "Product ID");
                          for (const char* name : {"nameTextCtrl", "vendorTextCtrl", "productTextCtrl",
                                                   "vendorIdTextCtrl", "productIdTextCtrl", "serialTextCtrl",
                                                   "addressTextCtrl"}) {
                              auto* text = control<wxTextCtrl>(dialog, name);
                              EXPECT_FALSE(text->IsEditable()) << name;
                              EXPECT_TRUE(text->HasFlag(wxBORDER_NONE)) << name;
                          }
                          return wxID_OK;
                      }));
    }
}

TEST_F(DeviceProperties, FollowsTheDeviceAndStopsCountingWhenItIsFree)
{
    hubs.timeInUse[{kDeviceHub, kAddress}] = 60;
    DeviceEvent event = device();
    run(usedByUs(event), kNew, [&](wxDialog* dialog) {
        ASSERT_TRUE(pumpGuiUntil([&] { return spanShown(dialog) >= 0; }));

        // Taken over by another client: new texts, asked again, one time line.
        DeviceEvent other = device();
        usedByOther(other, "bob (b)", "laptop");
        other.nickname = "Stick";
        // Changed before the state event is posted, because HubResponder reads the map when the
        // new request arrives.
        hubs.timeInUse[{kDeviceHub, kAddress}] = 7;
        postPayloadEvent(EVT_DEVICE_STATE, other);
        // Waiting for exactly 7 shows that the old count from 60 was dropped and not carried over
        // to the new user.
        ASSERT_TRUE(pumpGuiUntil([&] { return spanShown(dialog) == 7; }));
        EXPECT_TRUE(inUseLabel(dialog).StartsWith("This device is being used by:\n\nUSER: bob (b)\nHOST: laptop\n"));
        EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Stick");
        EXPECT_EQ(recorder.count(EVT_GET_TIME_IN_USE), 2u);

        // Free: the count stops and stays gone, whatever ticks or answers come.
        postPayloadEvent(EVT_DEVICE_STATE, device());
        pumpGuiFor(50ms);
        EXPECT_EQ(inUseLabel(dialog), "No one is using this device");
        tick(dialog, 1);
        GetTimeInUseAckPayload late;
        late.connectionId = kDeviceHub;
        late.address = kAddress;
        late.timeInUse = 9;
        postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, late);
        // Longer than one second, so a timer left running would have ticked at least once by the
        // check below.
        pumpGuiFor(1200ms);
        EXPECT_EQ(inUseLabel(dialog), "No one is using this device");
        close(dialog);
    });
}

TEST_F(DeviceProperties, EndsWhenTheDeviceOrItsConnectionGoesAndOnlyThen)
{
    ConnectionEvent closed = hubEvent(kDeviceHub, "hub", CONN_STATE_CLOSED);
    ConnectionEvent otherClosed = hubEvent(kDeviceHub + 1, "other", CONN_STATE_CLOSED);
    ConnectionEvent connecting = hubEvent(kDeviceHub, "hub", CONN_STATE_CONNECTING);
    DeviceEvent gone = device(0);
    DeviceEvent otherGone = deviceEvent(kDeviceHub, kAddress + 1, "Other", 0);
    // One row per event or pair of events: post queues them, ends says whether the dialog should
    // close by itself, and posted is how many the recorder should see.
    struct EndCase {
        const char* name;
        std::function<void()> post;
        bool ends;
        size_t posted = 1;
    };
    const std::vector<EndCase> cases = {
        {"device gone", [&] { postPayloadEvent(EVT_DEVICE_STATE, gone); }, true},
        {"connection closed", [&] { postPayloadEvent(EVT_CONNECTION_STATE, closed); }, true},
        {"both in one turn",
         [&] {
             // Both events ask for the end before the modal loop has returned. The dialog must end
             // once, since wxWidgets asserts on EndModal for a dialog that is no longer modal.
             postPayloadEvent(EVT_DEVICE_STATE, gone);
             postPayloadEvent(EVT_CONNECTION_STATE, closed);
         },
         true, 2},
        {"another device gone", [&] { postPayloadEvent(EVT_DEVICE_STATE, otherGone); }, false},
        {"another connection closed", [&] { postPayloadEvent(EVT_CONNECTION_STATE, otherClosed); }, false},
        {"its connection connecting again", [&] { postPayloadEvent(EVT_CONNECTION_STATE, connecting); }, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        bool stillOpen = false;
        run(device(), kOld, [&](wxDialog* dialog) {
            c.post();
            pumpGuiFor(100ms);
            // step still runs inside the modal loop, so the dialog object exists even after it was
            // ended, and IsModal tells the two outcomes apart.
            stillOpen = dialog->IsModal();
            // A dialog that has ended by itself must not be closed again; one that stays open
            // needs it, or run would never return.
            if (stillOpen)
                close(dialog);
        });
        EXPECT_EQ(stillOpen, !c.ends);
        // The engine and the tree see them too.
        EXPECT_EQ(recorder.count(EVT_DEVICE_STATE) + recorder.count(EVT_CONNECTION_STATE), c.posted);
    }
}

TEST_F(DeviceProperties, ADeviceThatGoesWhileItsRenamePromptIsOpenEndsTheDialogAfterThePrompt)
{
    ModalDriver driver;
    // Starts as true so that the check at the end fails if the prompt's step never gets as far as
    // looking.
    bool hiddenWhilePromptRuns = true;
    // This step does not close the dialog. Activating the link blocks in the prompt's own modal
    // loop, so the constructor below returns only if the dialog ends itself afterwards.
    driver.expect("devicePropertiesDialog", [](wxDialog* dialog) { activateLink(dialog, "renameDeviceLink"); });
    driver.expect("", [&](wxDialog* prompt) {
        EXPECT_NE(prompt->GetName(), "devicePropertiesDialog");
        postPayloadEvent(EVT_DEVICE_STATE, device(0));
        pumpGuiFor(100ms);
        wxDialog* properties = dynamic_cast<wxDialog*>(wxWindow::FindWindowByName("devicePropertiesDialog"));
        ASSERT_NE(properties, nullptr);
        // The device is gone by now, but the properties dialog must stay up under the prompt: its
        // modal loop is the outer one and cannot return before the inner one does.
        hiddenWhilePromptRuns = !properties->IsShown();
        closeModalDialog(prompt, wxID_CANCEL);
    });
    DevicePropertiesController properties(&app, nullptr, DeviceTreeItemData(device(), ""), 4, 3, 7);
    // Two dialogs were entered, the properties and the prompt, and a depth of 0 says that both
    // loops have been left.
    EXPECT_EQ(driver.entered(), 2);
    EXPECT_EQ(driver.depth(), 0);
    EXPECT_FALSE(hiddenWhilePromptRuns);
}

// One row of RenameTable: the nickname before, what is typed and which button answers, then
// whether a request or the comma message should follow.
struct RenameCase {
    const char* name;
    const char* current;
    const char* typed;
    int button;
    bool qualifyByAddress;
    bool sends;
    bool commaMessage;
};

TEST_F(DeviceProperties, RenameTable)
{
    // An empty nickname counts as a change and is sent, while an unchanged one is not, even with
    // OK. A comma stops the request and brings up a message instead.
    const std::vector<RenameCase> cases = {
        {"by address", "old", "new name", wxID_OK, true, true, false},
        {"by ids and serial", "old", "new name", wxID_OK, false, true, false},
        {"empty nickname is sent", "old", "", wxID_OK, true, true, false},
        {"unchanged", "old", "old", wxID_OK, true, false, false},
        {"cancel", "old", "new name", wxID_CANCEL, true, false, false},
        {"comma", "", "a,b", wxID_OK, true, false, true},
    };
    wxFrame mainWindow(nullptr, wxID_ANY, "main");
    mainWindow.Show(); // a hidden window is no parent for a modal prompt
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        // A fresh application for each row keeps the setting from leaking into the next. It is
        // written only to turn it off, so the other rows also test that qualifying by address is
        // the default.
        MemoryApplication rowApp;
        if (!c.qualifyByAddress)
            rowApp.configWriteBool("/General/QualifyNicknameByAddress", false);
        DeviceEvent event = device();
        event.nickname = c.current;
        SeenPrompt seen;
        // Two expectations are nested: the outer one answers the properties dialog, and inside its
        // step the inner one answers the prompt that the link opens.
        wxTEST_DIALOG(DevicePropertiesController properties(&rowApp, &mainWindow, DeviceTreeItemData(event, ""), 5, 0, 0),
                      ExpectDialog("devicePropertiesDialog", [&](wxDialog* dialog) {
                          wxTEST_DIALOG(activateLink(dialog, "renameDeviceLink"),
                                        ExpectPrompt(c.typed, c.button, &seen));
                          pumpGui();
                          return wxID_OK;
                      }));
        // The prompt belongs to the window given to the controller, not to the properties dialog
        // it was opened from.
        EXPECT_EQ(seen.parent, &mainWindow);
        EXPECT_EQ(seen.caption, "Halvorn");
        EXPECT_EQ(seen.message, "Please enter a nickname for this device");
        EXPECT_EQ(seen.initial, c.current);

        const auto sent = recorder.payloads<SetDeviceNicknamePayload>(EVT_PERFORM_SET_DEVICE_NICKNAME);
        // Has to be an ASSERT, as sent[0] is read below.
        ASSERT_EQ(sent.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_EQ(sent[0].address, kAddress);
            EXPECT_EQ(sent[0].connectionId, kDeviceHub);
            EXPECT_EQ(sent[0].nickname, c.typed);
            // By address, the ids go out as 0xFFFF and the serial is empty, so the nickname is not
            // tied to the device's own ids. Otherwise the real values are sent. The address and
            // connection id are filled in either way.
            EXPECT_EQ(sent[0].idVendor, c.qualifyByAddress ? 0xFFFF : 0x0951);
            EXPECT_EQ(sent[0].idProduct, c.qualifyByAddress ? 0xFFFF : 0x1666);
            EXPECT_EQ(sent[0].deviceSerial, c.qualifyByAddress ? "" : "ABC123");
        }
        const auto messages = recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        ASSERT_EQ(messages.size(), c.commaMessage ? 1u : 0u);
        if (c.commaMessage) {
            EXPECT_EQ(messages[0].message, "Sorry, the nickname cannot contain a comma.");
            EXPECT_EQ(messages[0].style, 260);
        }
    }
}

TEST_F(DeviceProperties, NothingStaysBoundOnceItHasEnded)
{
    DeviceEvent event = device();
    usedByUs(event);
    // Held by pointer so that the controller can be destroyed at a known point, before the events
    // below are posted.
    std::unique_ptr<DevicePropertiesController> properties;
    wxTEST_DIALOG(properties = std::make_unique<DevicePropertiesController>(&app, nullptr, DeviceTreeItemData(event, ""), 5, 0, 0),
                  ExpectDialog("devicePropertiesDialog", [](wxDialog*) { return wxID_OK; }));
    properties.reset();
    // Under the address sanitizer a handler left bound would read the freed
    // controller here.
    GetTimeInUseAckPayload ack;
    ack.connectionId = kDeviceHub;
    ack.address = kAddress;
    ack.timeInUse = 5;
    postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, ack);
    postPayloadEvent(EVT_DEVICE_STATE, device(0));
    postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(kDeviceHub, "hub", CONN_STATE_CLOSED));
    pumpGuiFor(50ms);
    // These counts show that the events really were delivered; without that, the absence of a
    // crash would say nothing.
    EXPECT_EQ(recorder.count(EVT_GET_TIME_IN_USE_ACK), 1u);
    EXPECT_EQ(recorder.count(EVT_DEVICE_STATE), 1u);
    EXPECT_EQ(recorder.count(EVT_CONNECTION_STATE), 1u);
}

TEST_F(DeviceProperties, Screenshot)
{
    hubs.timeInUse[{kDeviceHub, kAddress}] = 3725;
    DeviceEvent event = device();
    usedByOther(event, "alice (al)", "desk.example.com");
    event.boundConnectionIp = {192, 168, 1, 44};
    run(event, kNew, [&](wxDialog* dialog) {
        // Waits for the hub's answer so that the picture includes the time line below the user,
        // host and address.
        ASSERT_TRUE(pumpGuiUntil([&] { return spanShown(dialog) >= 0; }));
        EXPECT_FALSE(saveScreenshot(dialog, "device-properties").empty());
        clickButton(dialog, "closeButton");
    });
}

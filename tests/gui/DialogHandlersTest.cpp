// The main window's handler of a device's password request: what it opens,
// what it sends back and in which order, and one dialog per device at a
// time.
#include "foundation/Helpers.h"
#include "tests/gui/DialogFixture.h"
#include "tests/support/LogCapture.h"

#include <wx/checkbox.h>

using namespace std::chrono_literals;

namespace {

// Posts password requests to a running main window and checks both the dialog it opens and the
// events it sends back. A test first adds a hub of a chosen version, because the version decides
// whether the user goes along with the password. The request then opens a modal dialog, which a
// step registered beforehand fills in and closes from inside its modal loop. What the window sent
// is read afterwards from the fixture's recorder, where the order of the events counts as well as
// their content.
const uint16_t kHandlersHub = 4;

// Replaces the 5.4.1 that hubEvent fills in, so that a test can stand on either side of a version
// step: 4.1.8 is sent "pw", 4.2.0 the user, a backslash and "pw".
ConnectionEvent hubOfVersion(uint8_t major, uint8_t minor, uint8_t revision)
{
    ConnectionEvent event = hubEvent(kHandlersHub, "Lab hub", 3);
    event.serverMajor = major;
    event.serverMinor = minor;
    event.serverRevision = revision;
    return event;
}

} // namespace

class DialogHandlers : public DialogFixture {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        createAndStart();
    }

    // Waits until the tree has two lines, the root and this hub, so it works only on a tree that
    // has no hub yet. A failed ASSERT here leaves this helper but not the test that called it.
    void addHub(const ConnectionEvent& event)
    {
        postPayloadEvent(EVT_CONNECTION_STATE, event);
        ASSERT_TRUE(pumpGuiUntil([&] { return dumpTree(controller->tree()).size() == 2; }));
    }

    // Only posts the request; the caller has to pump the GUI for the handler to run.
    void requestPassword(uint32_t address, bool previousFailed, uint16_t connectionId = kHandlersHub)
    {
        postPayloadEvent(EVT_REQUEST_DEVICE_PASSWORD, RequestDevicePasswordPayload(address, connectionId, previousFailed));
    }
};

TEST_F(DialogHandlers, APasswordRequestOfAnUnknownConnectionOpensNothing)
{
    addHub(hubOfVersion(4, 2, 0));
    ModalDriver driver;
    // Connection 5, while the only hub added is 4. Pumping for 200 ms gives a dialog opened by
    // mistake the time to show up in the driver's count.
    requestPassword(1, false, kHandlersHub + 1);
    pumpGuiFor(200ms);
    EXPECT_EQ(driver.entered(), 0);
    EXPECT_EQ(recorder.count(EVT_SEND_DEVICE_PASSWORD), 0u);
}

TEST_F(DialogHandlers, PasswordRequestTable)
{
    struct PasswordCase {
        const char* name;
        uint8_t major, minor, revision;
        bool previousFailed;
        bool hideSave;
        int answer;
        // Set on the check box even where it is hidden. The last row ticks it and still expects
        // saved to be false, so a hidden box must not cause a save.
        bool tick;
        bool userRow;
        const char* sent; // "<user>" the pre-filled user; nullptr: nothing
        bool saved;
    };
    const std::vector<PasswordCase> cases = {
        {"cancel", 4, 2, 0, false, false, wxID_CANCEL, true, false, nullptr, false},
        {"remembered", 4, 1, 8, false, false, wxID_OK, true, false, "pw", true},
        {"not remembered", 4, 1, 8, false, false, wxID_OK, false, false, "pw", false},
        {"newer hub, first ask", 4, 2, 0, false, false, wxID_OK, false, false, "<user>\\pw", false},
        {"newer hub after a refusal asks for the user", 4, 2, 0, true, false, wxID_OK, true, true, "<user>\\pw", true},
        {"Remember switched off", 5, 0, 0, false, true, wxID_OK, true, false, "<user>\\pw", false},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row's window goes first, so the new one starts with this row's setting and
        // with a tree in which addHub can again count to two lines.
        controller.reset();
        pumpGui();
        app.configWriteBool("/General/HideSaveDevicePasswordCheckbox", c.hideSave);
        createAndStart();
        addHub(hubOfVersion(c.major, c.minor, c.revision));
        // Drops what start-up and the arrival of the hub recorded; order() below then holds the
        // effects of the request alone.
        recorder.clear();

        wxWindow* parent = nullptr;
        wxTEST_DIALOG(
            {
                requestPassword(9, c.previousFailed);
                pumpGui();
            },
            ExpectDialog("saveablePasswordDialog", [&](wxDialog* dialog) {
                // Kept for a check after the dialog has ended, when the dialog itself can no
                // longer be asked.
                parent = dialog->GetParent();
                EXPECT_EQ(dialog->GetTitle(), "Please enter the password to use this device");
                EXPECT_EQ(shown(dialog, "usernameTextCtrl"), c.userRow);
                EXPECT_EQ(shown(dialog, "saveCheckBox"), !c.hideSave);
                // ChangeValue sets the text without sending a text event, unlike SetValue.
                control<wxTextCtrl>(dialog, "passwordTextCtrl")->ChangeValue("pw");
                control<wxCheckBox>(dialog, "saveCheckBox")->SetValue(c.tick);
                return c.answer;
            }));
        EXPECT_EQ(parent, controller->frame());
        pumpGui();
        // A cancelled dialog sends nothing at all, not even a save, although this row ticks the
        // box.
        if (c.sent == nullptr) {
            EXPECT_TRUE(recorder.order().empty());
            continue;
        }
        wxString expected = c.sent;
        expected.Replace("<user>", clientUserDescription());
        // The save comes before the send, and without a save the send stands alone.
        const std::vector<int> order = c.saved ? std::vector<int>{EVT_UPDATE_SAVED_DEVICE_PASSWORD, EVT_SEND_DEVICE_PASSWORD}
                                               : std::vector<int>{EVT_SEND_DEVICE_PASSWORD};
        EXPECT_EQ(recorder.order(), order);
        // Both events carry the same string. For the row after a refusal the saved one therefore
        // also holds the user and the backslash, not just "pw".
        for (int id : order) {
            const auto payloads = recorder.payloads<AddressConnIdStringPayload>(id);
            ASSERT_EQ(payloads.size(), 1u);
            EXPECT_EQ(payloads[0].address, 9u);
            EXPECT_EQ(payloads[0].connectionId, kHandlersHub);
            EXPECT_EQ(payloads[0].string, expected);
        }
    }
}

// The first dialog stays open while its own step posts two more requests: one for the same device,
// which must only be logged, and one for device 10, which opens a second dialog inside the first.
TEST_F(DialogHandlers, OnePasswordDialogPerDeviceAtATime)
{
    addHub(hubOfVersion(4, 1, 8));
    LogCapture log;
    ModalDriver driver;
    driver.expect("saveablePasswordDialog", [&](wxDialog* first) {
        // The hub asks again for the same device: no second dialog.
        requestPassword(9, true);
        pumpGuiFor(100ms);
        EXPECT_EQ(driver.entered(), 1);
        EXPECT_EQ(log.count("being asked for already"), 1u);
        // Another device of the hub gets its own.
        requestPassword(10, false);
        // Two entered with a depth of one means that the second dialog has opened and closed again
        // while the first is still open.
        ASSERT_TRUE(pumpGuiUntil([&] { return driver.entered() == 2 && driver.depth() == 1; }));
        control<wxTextCtrl>(first, "passwordTextCtrl")->ChangeValue("first");
        clickButton(first, "okButton");
    });
    driver.expect("saveablePasswordDialog", [&](wxDialog* second) {
        control<wxTextCtrl>(second, "passwordTextCtrl")->ChangeValue("second");
        pressButton(second, "okButton");
    });
    requestPassword(9, false);
    ASSERT_TRUE(pumpGuiUntil([&] { return driver.entered() == 2 && driver.depth() == 0; }));
    pumpGui();
    const auto sent = recorder.payloads<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD);
    ASSERT_EQ(sent.size(), 2u);
    // Device 10 was asked for later but answered first, since its dialog was nested in that of
    // device 9. The sends follow the answers, not the requests.
    EXPECT_EQ(sent[0].address, 10u);
    EXPECT_EQ(sent[0].string, "second");
    EXPECT_EQ(sent[1].address, 9u);
    EXPECT_EQ(sent[1].string, "first");

    // Once it has closed, the device may be asked for again.
    driver.expect("saveablePasswordDialog", [](wxDialog* again) { pressButton(again, "cancelButton"); });
    // A third entry shows that the mark for device 9 is gone once its dialog has closed.
    requestPassword(9, true);
    EXPECT_TRUE(pumpGuiUntil([&] { return driver.entered() == 3 && driver.depth() == 0; }));
}

// The dialogs of a hub and a device beside the client's real path and the
// simulated hub: what they ask the hub reaches it through the connection,
// and what the hub answers or reports comes back into them.
#include "foundation/Helpers.h"
#include "gui/DevicePropertiesController.h"
#include "gui/ReverseClientsDialogController.h"
#include "gui/ServerPropertiesController.h"
#include "tests/clientrig/ClientRig.h"
#include "tests/gui/DialogFixture.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"

#include <wx/listbox.h>

using namespace std::chrono_literals;

namespace {

// hubsim devices are added under these addresses, and the same numbers come back in
// DeviceEvent::address, where listing() looks for them.
const uint32_t kLoopback = 1;
const uint32_t kKeyboard = 2;

// The null check sits in the loop condition, so a missing list box reads as an empty vector, the
// same as a list without rows.
std::vector<std::string> listItems(wxDialog* dialog)
{
    std::vector<std::string> out;
    auto* list = control<wxListBox>(dialog, "listBox");
    for (unsigned i = 0; list != nullptr && i < list->GetCount(); ++i)
        out.push_back(list->GetString(i).utf8_string());
    return out;
}

} // namespace

// Each test starts with a window whose tree already shows the hub and both devices, and then opens
// one dialog against them. The hub is the first member because management is built over it;
// members go in reverse order, so the hub outlives both management and rig.
class RealHubDialogs : public DialogFixture {
protected:
    void SetUp() override
    {
        // The order matters: session defaults and devices are in place before the hub listens, and
        // the window is running before the rig connects, so the tree is there when the
        // connection's events arrive.
        DialogFixture::SetUp();
        // Only the major version changes in this copy of the defaults. The server properties test
        // later reads it back as "5.0.0".
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginAck.versionMajor = 5; // new enough for every request here
        hub.setDefaults(settings);
        management = std::make_unique<hubsim::HubManagement>(hub);
        hub.devices().add(kLoopback, std::make_shared<hubsim::LoopbackDevice>());
        hub.devices().add(kKeyboard, std::make_shared<hubsim::HidDevice>());
        // Port 0 asks the system for a free port, and listen() returns the one it got, so tests
        // need no fixed number. A return of 0 means it failed.
        const uint16_t port = hub.listen("127.0.0.1", 0, false);
        ASSERT_NE(port, 0);

        createAndStart();
        rig = std::make_unique<e2e::ClientRig>();
        std::string error;
        ASSERT_TRUE(rig->start(error)) << error;
        hubId = rig->connectHub("127.0.0.1", port, false, error);
        ASSERT_NE(hubId, 0) << error;
        std::vector<DeviceEvent> listed;
        ASSERT_TRUE(rig->waitDevices(hubId, 2, listed, error)) << error;
        // Four rows are the root, the hub and its two devices. Waiting for them here lets the
        // tests look up tree items at once.
        ASSERT_TRUE(pumpGuiUntil([&] { return dumpTree(controller->tree()).size() == 4; }));
    }

    void TearDown() override
    {
        // The hub drops its connections first, as in the main window's own
        // test. Stopping the rig while the window still shows live hubs
        // trips a toolkit check: the driver's handlers leave empty slots in
        // the application object's table, and the window's work inside the
        // connection handler has the toolkit compact that table under the
        // running dispatch.
        for (const auto& session : hub.sessions())
            session->reset();
        // One row is the root alone, so every hub has left the tree. googletest calls TearDown
        // even after an ASSERT ended SetUp early, hence the null checks here and on the rig.
        if (controller)
            pumpGuiUntil([&] { return dumpTree(controller->tree()).size() == 1; }, 20s);
        hub.stop();
        if (rig)
            rig->stop();
        // The rig goes before management, and management before the fixture's hub, to which it is
        // tied.
        rig.reset();
        management.reset();
        DialogFixture::TearDown();
    }

    // The latest listing of a device.
    DeviceEvent listing(uint32_t address)
    {
        std::vector<DeviceEvent> listed;
        std::string error;
        EXPECT_TRUE(rig->waitDevices(hubId, 2, listed, error)) << error;
        for (const DeviceEvent& device : listed) {
            if (device.address == address)
                return device;
        }
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // and an empty event goes back to the caller.
        ADD_FAILURE() << "no device " << address;
        return DeviceEvent();
    }

    // Returns a copy of the record, so it stays valid when the tree drops the item on a
    // disconnect.
    ConnectionTreeItemData hubRecord()
    {
        const wxTreeItemId item = findTreeItem(controller->tree(), "hubsim");
        EXPECT_TRUE(item.IsOk());
        return *dynamic_cast<ConnectionTreeItemData*>(controller->tree()->GetItemData(item));
    }

    hubsim::HubSimulator hub;
    std::unique_ptr<hubsim::HubManagement> management;
    std::unique_ptr<e2e::ClientRig> rig;
    uint16_t hubId = 0;
};

TEST_F(RealHubDialogs, DevicePropertiesShowTheHubsTimeInUseAndRenameTheDeviceOnTheHub)
{
    usbhost::EnumeratedDevice used;
    std::string error;
    ASSERT_TRUE(rig->useDevice(hubId, kLoopback, used, error)) << error;
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 01:02:05. The check in the dialog
    // stops before the last digit, so the clock may run on to 01:02:09 without failing it.
    management->setTimeInUse(kLoopback, 3725);
    pumpGui();
    const DeviceEvent device = listing(kLoopback);
    ASSERT_EQ(device.state & 2, 2);

    ModalDriver driver;
    driver.expect("devicePropertiesDialog", [&](wxDialog* dialog) {
        ASSERT_TRUE(pumpGuiUntil([&] { return textOf(dialog, "inUseLabel").Contains("(01:02:0"); }));
        EXPECT_TRUE(textOf(dialog, "inUseLabel").StartsWith("You are using this device\nSince "));
        wxTEST_DIALOG(activateLink(dialog, "renameDeviceLink"), ExpectPrompt("Bench loopback"));
        EXPECT_TRUE(pumpGuiUntil([&] { return textOf(dialog, "nameTextCtrl") == "Bench loopback"; }))
            << "the hub reports the new nickname and the dialog follows";
        pressButton(dialog, "closeButton");
    });
    // The constructor runs the modal dialog to its end, so the driver must have its step before
    // this line, and the checks after it see the finished result.
    DevicePropertiesController properties(&app, controller->frame(), DeviceTreeItemData(device, ""), 5, 0, 0);
    EXPECT_EQ(driver.entered(), 1);
    // Asks the hub's own record, since a dialog that merely changed its text field would pass the
    // check above.
    EXPECT_EQ(management->deviceInfoOf(kLoopback).nickname, "Bench loopback");
    ASSERT_TRUE(rig->stopUsingDevice(hubId, kLoopback, error)) << error;
}

TEST_F(RealHubDialogs, ReverseClientsAreKeptByTheHub)
{
    const wxString serial = hubRecord().serverSerial;
    ModalDriver driver;
    // The three steps are used in order, one for each dialog the loop below opens: the first adds
    // a client, the second finds and deletes it, the third finds the list empty.
    driver.expect("reverseClientsDialog", [&](wxDialog* dialog) {
        // Waits for the answer itself, because an empty list looks the same before and after it
        // has come.
        ASSERT_TRUE(recorder.waitFor(EVT_LIST_REVERSE_CLIENTS_ACK, 1));
        EXPECT_TRUE(listItems(dialog).empty());
        wxTEST_DIALOG(pressButton(dialog, "addButton"), ExpectPrompt("10.9.8.7"));
        // The typed address has no port, and the dialog is opened with 0 for secure, so 17600 is
        // added.
        EXPECT_EQ(listItems(dialog), (std::vector<std::string>{"10.9.8.7:17600"}));
        pressButton(dialog, "wxID_OK");
    });
    driver.expect("reverseClientsDialog", [&](wxDialog* dialog) {
        ASSERT_TRUE(pumpGuiUntil([&] { return listItems(dialog).size() == 1; }));
        EXPECT_EQ(listItems(dialog), (std::vector<std::string>{"10.9.8.7:17600"}));
        control<wxListBox>(dialog, "listBox")->SetSelection(0);
        pressButton(dialog, "delButton");
        pressButton(dialog, "wxID_OK");
    });
    driver.expect("reverseClientsDialog", [&](wxDialog* dialog) {
        // The recorder counts over the whole test, so the third dialog's answer is the third one.
        ASSERT_TRUE(recorder.waitFor(EVT_LIST_REVERSE_CLIENTS_ACK, 3));
        EXPECT_TRUE(listItems(dialog).empty());
        pressButton(dialog, "wxID_OK");
    });
    for (int i = 0; i < 3; ++i)
        ReverseClientsDialogController dialog(controller->frame(), 0, serial);
    EXPECT_EQ(driver.entered(), 3);
}

TEST_F(RealHubDialogs, IgnoredDevicesComeFromTheHubAndUnignoreReachesIt)
{
    management->setIgnoredDevices("0951/1666/ABC,046d/c52b");
    ModalDriver driver;
    driver.expect("manageIgnoresDialog", [&](wxDialog* dialog) {
        ASSERT_TRUE(pumpGuiUntil([&] { return listItems(dialog).size() == 2; }));
        control<wxListBox>(dialog, "listBox")->SetSelection(0);
        pressButton(dialog, "delButton");
        pressButton(dialog, "wxID_OK");
    });
    // Here an event opens the dialog instead of a constructor call, so the test must pump until
    // the dialog has been entered and has closed again.
    postPayloadEvent(EVT_SHOW_MANAGE_IGNORES, AddressConnIdStringPayload(0, hubId, ""));
    ASSERT_TRUE(pumpGuiUntil([&] { return driver.entered() == 1 && driver.depth() == 0; }));
    EXPECT_TRUE(pumpGuiUntil([&] { return management->ignoredDevices() == "046d/c52b"; }))
        << management->ignoredDevices();
}

TEST_F(RealHubDialogs, ATypedPasswordReachesTheHub)
{
    management->setDevicePassword(kKeyboard, clientUserDescription().utf8_string(), "s3cret");
    // The pump belongs inside the macro's code: the posted event opens the dialog only when it is
    // handled, and the expectation holds only while that code runs.
    wxTEST_DIALOG(
        {
            postPayloadEvent(EVT_REQUEST_DEVICE_PASSWORD, RequestDevicePasswordPayload(kKeyboard, hubId, false));
            pumpGui();
        },
        ExpectDialog("saveablePasswordDialog", [](wxDialog* dialog) {
            control<wxTextCtrl>(dialog, "passwordTextCtrl")->ChangeValue("s3cret");
            return wxID_OK;
        }));
    ASSERT_TRUE(pumpGuiUntil([&] { return !management->passwordChecks().empty(); }));
    // The hub's record of the check shows that the typed text arrived for the right device; the
    // user name is printed if it was not accepted.
    const hubsim::PasswordCheck check = management->passwordChecks().front();
    EXPECT_EQ(check.address, kKeyboard);
    EXPECT_TRUE(check.accepted) << check.userName;
}

TEST_F(RealHubDialogs, ServerPropertiesFollowARenameAndEndWithTheConnection)
{
    ModalDriver driver;
    driver.expect("serverPropertiesDialog", [&](wxDialog* dialog) {
        EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "hubsim");
        EXPECT_EQ(textOf(dialog, "versionTextCtrl"), "5.0.0");
        EXPECT_EQ(textOf(dialog, "serialNumberTextCtrl"), "HUBSIM-0001");
        wxTEST_DIALOG(activateLink(dialog, "renameServerLink"), ExpectPrompt("Bench hub"));
        EXPECT_TRUE(pumpGuiUntil([&] { return textOf(dialog, "nameTextCtrl") == "Bench hub"; }))
            << "the hub reports its new name";
        // The hub drops the connection.
        ASSERT_FALSE(hub.sessions().empty());
        hub.sessions().back()->reset();
        EXPECT_TRUE(pumpGuiUntil([&] { return !dialog->IsModal(); }, 4s)) << "the connection closed";
        // If the dialog did not end by itself, closing it here lets the constructor below return,
        // so the test fails instead of hanging.
        if (dialog->IsModal())
            pressButton(dialog, "closeButton");
    });
    ServerPropertiesController properties(&app, controller->frame(), hubRecord());
    EXPECT_EQ(driver.entered(), 1);
}

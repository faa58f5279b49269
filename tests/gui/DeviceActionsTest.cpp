// The device commands that take more than one step: use, stop and
// disconnect, properties, ignore and custom events; what they ask and what
// they queue, and how they behave when devices or the window go while a
// question is open.
#include "tests/gui/MenuFixture.h"

using namespace std::chrono_literals;

namespace {

// Who uses a device at the start of a case: nobody, this client or another one. Free leaves the
// event as deviceOn() built it.
enum class Use { Free, Ours, Other };

// (event id, device address) of the use, stop and disconnect requests.
using Requests = std::vector<std::pair<int, uint32_t>>;

} // namespace

// Each test starts the program's window, posts hub and device events, selects rows of the tree and
// calls a command on menus. What the command asked is checked with wxTEST_DIALOG, what it queued
// with the recorder, once pumpGui() has let the queued events run.
class DeviceActions : public MenuFixture {
protected:
    // "Lab Hub" (connection 1, version 3.6.7) with the devices "A Disk" at 1
    // and "B Keyboard" at 2 in the given states; the second one carries a
    // serial number.
    void twoDevices(Use a, Use b)
    {
        // The hub comes before its devices, which are then looked up below it as deviceItem(1,
        // address).
        post(lab);
        post(device(1, "A Disk", a, "Ann (ann)", ""));
        post(device(2, "B Keyboard", b, "Bob (bob)", "S-2"));
    }

    // The user's name counts only for Use::Other and is dropped in the other states; the serial is
    // set in every state.
    DeviceEvent device(uint32_t address, const wxString& product, Use use, const wxString& user,
                       const wxString& serial)
    {
        DeviceEvent event = deviceOn(lab, address, product);
        event.deviceSerial = serial;
        if (use == Use::Ours)
            usedByUs(event);
        if (use == Use::Other)
            usedByOther(event, user, "lab-pc");
        return event;
    }

    // The recorder gives the ids of all events in one list and the payloads apart, by event type;
    // this joins them again in the order queued. Ids use, stop, use with use addresses 1 and 3 and
    // stop address 2 become (use, 1), (stop, 2), (use, 3).
    Requests requests() const
    {
        Requests out;
        // One position per event type: the nth id of a type belongs to the nth payload of that
        // type, so each id in the order needs its payload.
        size_t use = 0, stop = 0, perform = 0;
        const auto uses = recorder->payloads<QualifiedAddressPayload>(EVT_USE_DEVICE);
        const auto stops = recorder->payloads<QualifiedAddressPayload>(EVT_STOP_USING_DEVICE);
        const auto performs = recorder->payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE);
        // Events of other types are passed over and move no position.
        for (int id : recorder->order()) {
            if (id == EVT_USE_DEVICE)
                out.emplace_back(id, uses[use++].address);
            else if (id == EVT_STOP_USING_DEVICE)
                out.emplace_back(id, stops[stop++].address);
            else if (id == EVT_PERFORM_STOP_USING_DEVICE)
                out.emplace_back(id, performs[perform++].address);
        }
        return out;
    }

    const ConnectionEvent lab = hubAt(1, "Lab Hub", 3, 6, 7);
};

// The focused device decides what the command does, and selected devices in a state that doesn't
// fit are left alone. With 1 free and 2 ours, focus on 1 queues only the use of 1, and focus on 2
// only the stop of 2.
TEST_F(DeviceActions, UseStopAndDisconnectByTheFocusedDevicesState)
{
    struct Case {
        const char* name;
        int adminMode;
        Use a, b;
        uint32_t focus;
        bool prompt;
        // The loop takes only the first answer; an empty list means that the command must run
        // without a question.
        std::vector<int> answers; // one per question asked
        Requests want;
        bool promptAfter;
    };
    // The question's buttons carry their own labels, so the ids mislead: wxID_NO is "Yes, never
    // prompt", which disconnects and switches the prompt off, and wxID_CANCEL is the "No" that
    // queues nothing.
    const Case cases[] = {
        {"two free", 0, Use::Free, Use::Free, 1, true, {}, {{EVT_USE_DEVICE, 1}, {EVT_USE_DEVICE, 2}}, true},
        {"free and ours, the free one focused", 0, Use::Free, Use::Ours, 1, true, {}, {{EVT_USE_DEVICE, 1}}, true},
        {"free and ours, ours focused", 0, Use::Free, Use::Ours, 2, true, {}, {{EVT_STOP_USING_DEVICE, 2}}, true},
        {"another client's, Yes", 1, Use::Other, Use::Free, 1, true, {wxID_YES},
         {{EVT_PERFORM_STOP_USING_DEVICE, 1}}, true},
        {"another client's, Yes never prompt", 1, Use::Other, Use::Free, 1, true, {wxID_NO},
         {{EVT_PERFORM_STOP_USING_DEVICE, 1}}, false},
        {"another client's, No", 1, Use::Other, Use::Free, 1, true, {wxID_CANCEL}, {}, true},
        {"another client's, never prompt set", 1, Use::Other, Use::Free, 1, false, {},
         {{EVT_PERFORM_STOP_USING_DEVICE, 1}}, false},
        {"two of other clients, the first says never prompt", 1, Use::Other, Use::Other, 1, true, {wxID_NO},
         {{EVT_PERFORM_STOP_USING_DEVICE, 1}, {EVT_PERFORM_STOP_USING_DEVICE, 2}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because a "never prompt" answer leaves it false: the case
        // "another client's, No" follows such an answer and would otherwise get no question.
        app.configWriteBool("/General/KickUserPrompt", c.prompt);
        start(c.adminMode);
        twoDevices(c.a, c.b);
        // Both devices are selected; the second argument names the one that has the focus.
        select({deviceItem(1, 1), deviceItem(1, 2)}, deviceItem(1, c.focus));
        SeenQuestion seen;
        if (c.answers.empty()) {
            menus->toggleUseSelectedDevices();
        } else {
            // wxTEST_DIALOG fails on a missing dialog and on one too many. With two devices of
            // other clients, the single expected question therefore also shows that "never prompt"
            // already holds for the second device.
            wxTEST_DIALOG(menus->toggleUseSelectedDevices(), ExpectQuestion(c.answers[0], &seen));
            EXPECT_EQ(seen.message, "Are you sure you want to disconnect Ann (ann) from A Disk?");
            EXPECT_EQ(seen.caption, "Halvorn");
            EXPECT_EQ(seen.style, 1051);
            EXPECT_EQ(seen.yes, "Yes");
            EXPECT_EQ(seen.no, "Yes, never prompt");
            EXPECT_EQ(seen.cancel, "No");
            EXPECT_EQ(seen.parent, controller->frame());
        }
        // The command only queues its requests; the recorder has them after the events have run.
        pumpGui();
        EXPECT_EQ(requests(), c.want);
        // The default is true, so a false read here was really stored, by the case's own setting
        // or by the answer.
        EXPECT_EQ(app.configReadBool("/General/KickUserPrompt", true), c.promptAfter);
    }
}

// Without administrator mode there is no question and no disconnect: the user only gets to see the
// details of each device, one dialog after the other.
TEST_F(DeviceActions, OutsideAdministratorModeEachDeviceInUseElsewhereOpensItsOwnProperties)
{
    start();
    twoDevices(Use::Other, Use::Other);
    select({deviceItem(1, 1), deviceItem(1, 2)});
    std::vector<wxString> shown;
    // One handler serves both dialogs, so the order in shown is the order in which they opened.
    const auto properties = [&](wxDialog* dialog) {
        shown.push_back(textOf(dialog, "nameTextCtrl") + " at " + textOf(dialog, "addressTextCtrl"));
        return wxID_OK;
    };
    wxTEST_DIALOG(menus->toggleUseSelectedDevices(), ExpectDialog("devicePropertiesDialog", properties),
                  ExpectDialog("devicePropertiesDialog", properties));
    EXPECT_EQ(shown, (std::vector<wxString>{"A Disk at 1", "B Keyboard at 2"}));
    EXPECT_TRUE(requests().empty());
}

TEST_F(DeviceActions, ActivatingADeviceTogglesItsUse)
{
    start();
    twoDevices(Use::Free, Use::Other);
    const wxTreeItemId free = deviceItem(1, 1);
    // The simulated mouse hits whatever lies at that point of the screen, so the window has to be
    // on top.
    bringToFront(controller->frame());
    doubleClickAt(treeItemCentre(tree(), free));
    // Simulated input comes back through the display server, some time after the call; a single
    // pumpGui() could be too early.
    EXPECT_TRUE(pumpGuiUntil([&] { return recorder->count(EVT_USE_DEVICE) == 1; }, machinePatience));

    // Enter on the focused device does the same.
    recorder->clear();
    // The double click left the focus on this device. Nothing has answered the first request, so
    // the device still counts as free and Return asks for its use again, not for a stop.
    wxUIActionSimulator().Char(WXK_RETURN);
    EXPECT_TRUE(pumpGuiUntil([&] { return recorder->count(EVT_USE_DEVICE) == 1; }, machinePatience));
    EXPECT_EQ(requests(), (Requests{{EVT_USE_DEVICE, 1}}));

    // Outside administrator mode, another client's device shows its properties.
    recorder->clear();
    bool shown = false;
    // Here the dialog is opened from the event loop and not by a direct call, so the pumping has
    // to happen inside the macro. The handler sets shown, which ends the wait once the dialog is
    // done.
    wxTEST_DIALOG(
        {
            doubleClickAt(treeItemCentre(tree(), deviceItem(1, 2)));
            pumpGuiUntil([&] { return shown; }, machinePatience);
        },
        ExpectDialog("devicePropertiesDialog", [&shown](wxDialog* dialog) {
            EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "B Keyboard");
            shown = true;
            return wxID_OK;
        }));
    EXPECT_TRUE(requests().empty());

    // A hub is no device.
    bool activated = false;
    // Skip() passes the event on to the program's own handler. Without it this handler could
    // swallow the activation, and the empty request list below would prove nothing.
    const auto onActivated = [&activated](wxTreeEvent& event) {
        activated = true;
        event.Skip();
    };
    tree()->Bind(wxEVT_TREE_ITEM_ACTIVATED, onActivated);
    doubleClickAt(treeItemCentre(tree(), hubItem(1)));
    // The wait makes sure that the double click arrived before the test concludes that it queued
    // nothing.
    EXPECT_TRUE(pumpGuiUntil([&] { return activated; }, machinePatience));
    pumpGui();
    // The handler refers to a local variable, so it has to go before the test ends; Unbind finds
    // it only by the same lambda object that was bound.
    tree()->Unbind(wxEVT_TREE_ITEM_ACTIVATED, onActivated);
    EXPECT_TRUE(requests().empty());
}

// The choice between all such devices and just this one is offered only if the hub is at least
// 3.6.7 and the device has a serial number; otherwise it is a plain Yes or No. A device in use is
// refused with a message.
TEST_F(DeviceActions, IgnoreAsksByTheHubsVersionAndTheSerialNumber)
{
    struct Case {
        const char* name;
        uint8_t minor, revision; // version 3.minor.revision
        uint32_t device;         // 1 without serial, 2 with
        Use use;
        int answer; // -1: nothing asked
        int buttons; // 2 or 3
        bool queued, bySerial;
    };
    // wxID_NO changes its meaning with the buttons: "Just This" queues a request by serial, while
    // the plain "No" queues nothing. The last row has a higher minor but a lower revision than
    // 3.6.7, so comparing the revision alone, or the versions as text, would take 3.10.0 for the
    // older one.
    const Case cases[] = {
        {"in use", 6, 7, 2, Use::Ours, -1, 0, false, false},
        {"3.6.7 with a serial, All", 6, 7, 2, Use::Free, wxID_YES, 3, true, false},
        {"3.6.7 with a serial, Just This", 6, 7, 2, Use::Free, wxID_NO, 3, true, true},
        {"3.6.7 with a serial, Cancel", 6, 7, 2, Use::Free, wxID_CANCEL, 3, false, false},
        {"3.6.7 without a serial, Yes", 6, 7, 1, Use::Free, wxID_YES, 2, true, false},
        {"3.6.6 with a serial, Yes", 6, 6, 2, Use::Free, wxID_YES, 2, true, false},
        {"3.6.6 with a serial, No", 6, 6, 2, Use::Free, wxID_NO, 2, false, false},
        {"3.10.0 with a serial", 10, 0, 2, Use::Free, wxID_NO, 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const ConnectionEvent hub = hubAt(1, "Lab Hub", 3, c.minor, c.revision);
        post(hub);
        DeviceEvent event = deviceOn(hub, c.device, "Keyboard");
        // Only device 2 gets a serial, so the device number in a row also decides whether "Just
        // This" can be offered.
        event.deviceSerial = c.device == 2 ? "S-2" : "";
        if (c.use == Use::Ours)
            usedByUs(event);
        post(event);
        select({deviceItem(1, c.device)});
        SeenQuestion seen;
        if (c.answer < 0)
            menus->onIgnoreDevice();
        else
            wxTEST_DIALOG(menus->onIgnoreDevice(), ExpectQuestion(c.answer, &seen));
        pumpGui();

        // The ids come from deviceOn() and are shown with four hex digits, so 0x00af keeps its
        // zeros. A row with no buttons skips both checks, as no question was seen.
        if (c.buttons == 3) {
            EXPECT_EQ(seen.message, "Ignore all devices with VendorId/ProductId of 0x1234/0x00af?\n\nOR\n\n"
                                    "Just this device (qualified by serial S-2)?");
            EXPECT_EQ(seen.style, wxYES | wxNO | wxCANCEL | wxICON_QUESTION | wxCENTRE | wxCANCEL_DEFAULT);
            EXPECT_EQ(seen.yes, "All");
            EXPECT_EQ(seen.no, "Just This");
            EXPECT_EQ(seen.cancel, "Cancel");
        } else if (c.buttons == 2) {
            EXPECT_EQ(seen.message, "Ignore all devices with VendorId/ProductId of 0x1234/0x00af on this server?");
            EXPECT_EQ(seen.style, 1035);
        }
        if (c.answer >= 0) {
            EXPECT_EQ(seen.caption, "Halvorn");
            EXPECT_EQ(seen.parent, controller->frame());
        }
        const auto ignores = recorder->payloads<IgnoreDevicePayload>(EVT_IGNORE_DEVICE);
        // An ASSERT, since the checks below read the first element.
        ASSERT_EQ(ignores.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(ignores[0].idVendor, 0x1234);
            EXPECT_EQ(ignores[0].idProduct, 0x00af);
            EXPECT_EQ(ignores[0].connectionId, 1);
            // The serial is sent even after "All"; only qualifyBySerial says whether it counts.
            // The first row answered "All" carries S-2 with the flag false.
            EXPECT_EQ(ignores[0].deviceSerial, event.deviceSerial);
            EXPECT_EQ(ignores[0].qualifyBySerial, c.bySerial);
        }
        // The refusal is queued as a message box event; the command itself opens no dialog for it.
        const auto messages = recorder->payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        if (c.use == Use::Free) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].message, "Please stop using the device before ignoring it");
            EXPECT_EQ(messages[0].style, 516);
        }
    }
}

// The last text is held by the class and not by a window. Only OK with a text that isn't empty
// sends something and replaces it.
TEST_F(DeviceActions, CustomEventPromptOffersTheLastTextSent)
{
    start();
    twoDevices(Use::Free, Use::Ours);
    select({deviceItem(1, 2)});
    EXPECT_EQ(GUIController::rememberedCustomEvent(), "");

    SeenPrompt seen;
    // seen.initial is the text the prompt offered before the answer was typed in, so it shows what
    // was remembered up to then.
    wxTEST_DIALOG(menus->onDeviceCustomEvent(), AnswerPrompt("power_cycle_port", wxID_OK, &seen));
    EXPECT_EQ(seen.message, "Please enter a custom event for this device");
    EXPECT_EQ(seen.caption, "Halvorn");
    EXPECT_EQ(seen.initial, "");
    EXPECT_EQ(seen.parent, controller->frame());

    // Cancel and an empty text send nothing and keep the text; the same text
    // again is sent again.
    wxTEST_DIALOG(menus->onDeviceCustomEvent(), AnswerPrompt("other", wxID_CANCEL, &seen));
    EXPECT_EQ(seen.initial, "power_cycle_port");
    wxTEST_DIALOG(menus->onDeviceCustomEvent(), AnswerPrompt("", wxID_OK, &seen));
    EXPECT_EQ(seen.initial, "power_cycle_port");
    wxTEST_DIALOG(menus->onDeviceCustomEvent(), AnswerPrompt("power_cycle_port", wxID_OK, &seen));

    // One prompt per selected device, each offering the text just sent.
    select({deviceItem(1, 1), deviceItem(1, 2)});
    SeenPrompt second;
    wxTEST_DIALOG(menus->onDeviceCustomEvent(), AnswerPrompt("port=off", wxID_OK, &seen),
                  AnswerPrompt("port=on", wxID_OK, &second));
    // The text is remembered after each prompt, not at the end of the command: the second device
    // is already offered the first one's answer.
    EXPECT_EQ(second.initial, "port=off");
    EXPECT_EQ(GUIController::rememberedCustomEvent(), "port=on");

    pumpGui();
    const auto sent = recorder->payloads<AddressConnIdStringPayload>(EVT_DEVICE_CUSTOM_EVENT);
    // Six prompts, four events: the cancelled and the empty one are missing, so sent[1] comes from
    // the fourth prompt and the last two from the command on both devices.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].string, "power_cycle_port");
    EXPECT_EQ(sent[0].address, 2u);
    EXPECT_EQ(sent[0].connectionId, 1);
    EXPECT_EQ(sent[1].string, "power_cycle_port");
    EXPECT_EQ(sent[2].string, "port=off");
    EXPECT_EQ(sent[2].address, 1u);
    EXPECT_EQ(sent[3].string, "port=on");
    EXPECT_EQ(sent[3].address, 2u);

    // With nothing selected there is no prompt, and the count stays at four.
    select({});
    menus->onDeviceCustomEvent();
    pumpGui();
    EXPECT_EQ(recorder->count(EVT_DEVICE_CUSTOM_EVENT), 4u);
}

// While a question or prompt is open, the engine's events go on: a device
// (and its hub) can go before its turn or during its own question.
TEST_F(DeviceActions, ADeviceThatGoesWhileAQuestionIsOpenIsSkipped)
{
    // Sorted after "Lab Hub": its device comes second.
    const ConnectionEvent desk = hubAt(2, "Zed Hub", 3, 6, 6);
    // Makes the action that a dialog helper runs while its dialog is open: it takes away the
    // device and then closes its hub.
    const auto goes = [&](const ConnectionEvent& hub, uint32_t address) {
        // The hub is copied into the lambda, which runs after goes() has returned.
        return [this, hub, address] {
            DeviceEvent gone = deviceOn(hub, address, "");
            gone.state = 0;
            postPayloadEvent(EVT_DEVICE_STATE, gone);
            ConnectionEvent closed = hub;
            closed.state = CONN_STATE_CLOSED;
            postPayloadEvent(EVT_CONNECTION_STATE, closed);
            // The events have to run here, before the dialog is answered; otherwise the command
            // would go on with the device still in the tree.
            pumpGui();
        };
    };
    // Each hub has one device, so closing one hub leaves the other device in place. The second
    // event is built by hand because device() puts its devices on lab.
    const auto setUp = [&](int adminMode, Use use) {
        start(adminMode);
        post(lab);
        post(desk);
        post(device(1, "A Disk", use, "Ann", ""));
        DeviceEvent second = deviceOn(desk, 2, "B Keyboard");
        if (use == Use::Other)
            usedByOther(second, "Bob", "pc");
        post(second);
        select({deviceItem(1, 1), deviceItem(2, 2)});
    };

    {
        SCOPED_TRACE("disconnect: the second device goes during the first question");
        setUp(1, Use::Other);
        // Only one question is expected: one for the device that has gone would fail the test.
        wxTEST_DIALOG(menus->toggleUseSelectedDevices(), ExpectQuestion(wxID_YES, nullptr, goes(desk, 2)));
        pumpGui();
        EXPECT_EQ(requests(), (Requests{{EVT_PERFORM_STOP_USING_DEVICE, 1}}));
    }
    {
        SCOPED_TRACE("disconnect: the device goes during its own question");
        setUp(1, Use::Other);
        // The Yes to the first question must queue nothing, as its device went meanwhile, yet the
        // second device still gets its turn.
        wxTEST_DIALOG(menus->toggleUseSelectedDevices(), ExpectQuestion(wxID_YES, nullptr, goes(lab, 1)),
                      ExpectQuestion(wxID_YES));
        pumpGui();
        EXPECT_EQ(requests(), (Requests{{EVT_PERFORM_STOP_USING_DEVICE, 2}}));
    }
    {
        SCOPED_TRACE("properties: the second device goes while the first dialog runs");
        setUp(0, Use::Other);
        // Nothing is queued in this case; the check is that no second properties dialog opens.
        wxTEST_DIALOG(menus->toggleUseSelectedDevices(), ExpectDialog("devicePropertiesDialog", [&](wxDialog*) {
                          goes(desk, 2)();
                          return wxID_OK;
                      }));
    }
    {
        SCOPED_TRACE("ignore");
        setUp(0, Use::Free);
        wxTEST_DIALOG(menus->onIgnoreDevice(), ExpectQuestion(wxID_YES, nullptr, goes(desk, 2)));
        pumpGui();
        ASSERT_EQ(recorder->count(EVT_IGNORE_DEVICE), 1u);
        // The connection id tells whose request it is: 1 is the device that stayed.
        EXPECT_EQ(recorder->payloads<IgnoreDevicePayload>(EVT_IGNORE_DEVICE)[0].connectionId, 1);
    }
    {
        SCOPED_TRACE("ignore: the device goes during its own question");
        setUp(0, Use::Free);
        wxTEST_DIALOG(menus->onIgnoreDevice(), ExpectQuestion(wxID_YES, nullptr, goes(lab, 1)),
                      ExpectQuestion(wxID_YES));
        pumpGui();
        ASSERT_EQ(recorder->count(EVT_IGNORE_DEVICE), 1u);
        EXPECT_EQ(recorder->payloads<IgnoreDevicePayload>(EVT_IGNORE_DEVICE)[0].connectionId, 2);
    }
    {
        SCOPED_TRACE("custom event");
        setUp(0, Use::Free);
        wxTEST_DIALOG(menus->onDeviceCustomEvent(), AnswerPrompt("claim_port", wxID_OK, nullptr, goes(desk, 2)));
        pumpGui();
        const auto sent = recorder->payloads<AddressConnIdStringPayload>(EVT_DEVICE_CUSTOM_EVENT);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].connectionId, 1);
    }
}

TEST_F(DeviceActions, TheWindowDeletedWhileAQuestionIsOpenIsLeftAlone)
{
    // Empties the fixture's members along with the controller, so that none of them is left
    // pointing to the deleted one.
    const auto deleteController = [this] {
        menus = nullptr;
        recorder.reset();
        controller.reset();
    };
    // Each command, with the window going during its first question.
    start(1);
    twoDevices(Use::Other, Use::Other);
    select({deviceItem(1, 1), deviceItem(1, 2)});
    // Valid only until the question opens: the callback deletes the object during the call, so it
    // must not be used afterwards and is fetched again after each start().
    GUIController* running = controller.get();
    // Two devices are selected but one question is expected: once the window has gone, the command
    // has to stop without turning to the second.
    wxTEST_DIALOG(static_cast<MenuController*>(running)->toggleUseSelectedDevices(),
                  ExpectQuestion(wxID_YES, nullptr, deleteController));
    // Runs whatever is still queued, now that the controller has gone.
    pumpGui();

    start();
    // Free devices this time, because ignoring one that this client uses would be refused without
    // a question.
    twoDevices(Use::Free, Use::Free);
    select({deviceItem(1, 1), deviceItem(1, 2)});
    running = controller.get();
    wxTEST_DIALOG(static_cast<MenuController*>(running)->onIgnoreDevice(),
                  ExpectQuestion(wxID_YES, nullptr, deleteController));
    pumpGui();

    start();
    twoDevices(Use::Free, Use::Free);
    select({deviceItem(1, 1), deviceItem(1, 2)});
    running = controller.get();
    wxTEST_DIALOG(static_cast<MenuController*>(running)->onDeviceCustomEvent(),
                  AnswerPrompt("claim_port", wxID_OK, nullptr, deleteController));
    pumpGui();
    // The prompt ended with OK and a text, yet the text was not remembered either: the command
    // gave up before that step.
    EXPECT_EQ(GUIController::rememberedCustomEvent(), "") << "nothing was sent";
}

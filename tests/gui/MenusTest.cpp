// The pop-up menus of the main window: which menu opens for which item, how
// each is ticked, enabled and labelled before it opens, and what each
// command queues or opens.
#include "gui/GuiHelpers.h"
#include "tests/gui/MenuFixture.h"

using namespace std::chrono_literals;

namespace {

const char* const kRuleKeys[] = {"/AutoShare/All", "/AutoShare/Lab Hub", "/AutoShare/Lab Hub.175.4660",
                                 "/AutoShare/Lab Hub.2", "/AutoShare/Lab Hub.175.4660.2"};

} // namespace

// --- texts ------------------------------------------------------------------

TEST(MenuTexts, TranslatedTextsTakeHexadecimalFieldsFromTheCaller)
{
    EXPECT_EQ(hexText(0xAF), "00af");
    EXPECT_EQ(fillTexts("0x%04x/0x%04x serial %s", {hexText(0x1234), hexText(0xaf), "S1"}), "0x1234/0x00af serial S1");
    EXPECT_EQ(fillTexts("%d and %04x", {"only"}), "%d and only");
}

// --- opening ----------------------------------------------------------------

class Menus : public MenuFixture {};

TEST_F(Menus, RightClickAddsTheItemToTheSelectionThenOpensTheMenuOfItsKind)
{
    start();
    const ConnectionEvent hub = hubEvent(1, "Lab Hub");
    post(hub);
    post(deviceOn(hub, 1, "Disk"));
    post(deviceOn(hub, 2, "Keyboard"));
    const wxTreeItemId disk = deviceItem(1, 1);
    const wxTreeItemId keyboard = deviceItem(1, 2);

    select({disk});
    rightClick(keyboard);
    ASSERT_EQ(menus->popups.size(), 1u);
    EXPECT_EQ(menus->popups.back(), controller->devicePopupMenu());
    EXPECT_EQ(selectedCount(), 2u);
    EXPECT_EQ(tree()->GetFocusedItem(), keyboard) << "the menu's device is the focused one";

    // One of several selected devices: the selection stays, the focus moves.
    rightClick(disk);
    EXPECT_EQ(selectedCount(), 2u);
    EXPECT_EQ(tree()->GetFocusedItem(), disk);

    // Another kind clears the selection (the tree's rule); the hub menu
    // still opens, and its commands then have nothing to act on.
    rightClick(hubItem(1));
    ASSERT_EQ(menus->popups.size(), 3u);
    EXPECT_EQ(menus->popups.back(), controller->serverPopupMenu());
    EXPECT_EQ(selectedCount(), 0u);
    choose("autoShareServerMenuItem");
    EXPECT_EQ(recorder->count(EVT_TOGGLE_AUTO_USE_HUB), 0u);

    rightClick(tree()->GetRootItem());
    ASSERT_EQ(menus->popups.size(), 4u);
    EXPECT_EQ(menus->popups.back(), controller->rootPopupMenu());

    rightClick(wxTreeItemId());
    EXPECT_EQ(menus->popups.size(), 4u) << "no item, no menu";
}

// --- preparing --------------------------------------------------------------

TEST_F(Menus, RootTicksFollowTheConfiguration)
{
    start();
    wxMenu* menu = controller->rootPopupMenu();
    struct Case {
        const char* name;
        bool autoFindDefault;
        std::vector<std::pair<const char*, const char*>> config;
        bool autoFind, minimize, all, onTop;
    };
    // Nothing written first: the keys' defaults.
    const Case cases[] = {
        {"nothing set", false, {}, false, false, false, false},
        {"auto-find's default comes from the application", true, {}, true, false, false, false},
        {"auto-find written off over an on default", true, {{"/General/AutoFind", "0"}}, false, false, false, false},
        {"every switch on", false,
         {{"/General/AutoFind", "1"}, {"/General/AutoMinimize", "1"}, {"/AutoShare/All", "1"},
          {"/General/AlwaysOnTop", "1"}},
         true, true, true, true},
        {"all off again", false,
         {{"/General/AutoFind", "0"}, {"/General/AutoMinimize", "0"}, {"/AutoShare/All", "0"},
          {"/General/AlwaysOnTop", "0"}},
         false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.autoFindDefault = c.autoFindDefault;
        for (const auto& [key, value] : c.config)
            app.configWriteString(key, value);
        menus->prepareRootMenu();
        EXPECT_EQ(item(menu, "autoFindMenuItem")->IsChecked(), c.autoFind);
        EXPECT_EQ(item(menu, "autoMinimizeMenuItem")->IsChecked(), c.minimize);
        EXPECT_EQ(item(menu, "autoShareAllMenuItem")->IsChecked(), c.all);
        EXPECT_EQ(item(menu, "alwaysOnTopMenuItem")->IsChecked(), c.onTop);
    }
}

TEST_F(Menus, ServerMenuRows)
{
    showAllItems();
    app.qualifyByName = true;
    start();
    post(hubEvent(1, "Lab Hub"));
    post(hubEvent(2, "Desk Hub"));
    post(hubEvent(3, "Slow Hub", 4));
    wxMenu* menu = controller->serverPopupMenu();

    struct Case {
        const char* name;
        const char* all;
        const char* hub;
        std::vector<uint16_t> selected;
        uint16_t hubId;
        bool ticked, autoEnabled, reverseEnabled, propertiesEnabled;
    };
    const Case cases[] = {
        {"no rule", "0", "0", {1}, 1, false, true, true, true},
        {"all devices rule", "1", "0", {1}, 1, true, false, true, true},
        {"this hub's rule", "0", "1", {1}, 1, true, true, true, true},
        {"a rule reads on only as \"1\"", "true", "yes", {1}, 1, false, true, true, true},
        {"another hub's rule", "0", "1", {2}, 2, false, true, true, true},
        {"no selection counts as one", "0", "0", {}, 1, false, true, true, true},
        {"connecting hub", "0", "0", {3}, 3, false, true, false, true},
        {"two hubs selected", "0", "0", {1, 2}, 1, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.configWriteString("/AutoShare/All", c.all);
        app.configWriteString("/AutoShare/Lab Hub", c.hub);
        std::vector<wxTreeItemId> items;
        for (uint16_t id : c.selected)
            items.push_back(hubItem(id));
        select(items);
        const ConnectionTreeItemData record(*dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(hubItem(c.hubId))));
        menus->prepareServerMenu(record);
        EXPECT_EQ(item(menu, "autoShareServerMenuItem")->IsChecked(), c.ticked);
        EXPECT_EQ(item(menu, "autoShareServerMenuItem")->IsEnabled(), c.autoEnabled);
        EXPECT_EQ(item(menu, "reverseClientsMenuItem")->IsEnabled(), c.reverseEnabled);
        EXPECT_EQ(item(menu, "serverPropertiesMenuItem")->IsEnabled(), c.propertiesEnabled);
    }
}

TEST_F(Menus, DeviceMenuRows)
{
    showAllItems();
    app.qualifyByName = true;
    start();
    const ConnectionEvent hub = hubEvent(1, "Lab Hub");
    post(hub);
    post(deviceOn(hub, 2, "Keyboard"));
    post(deviceOn(hub, 3, "Mouse"));
    wxMenu* menu = controller->devicePopupMenu();

    struct Case {
        const char* name;
        int rule; // index into kRuleKeys, -1 none
        const char* value;
        size_t selected;
        bool port, device, devicePort; // ticked
        bool autoEnabled, useEnabled, singleEnabled;
    };
    const Case cases[] = {
        {"no rule", -1, "", 1, false, false, false, true, true, true},
        {"all devices", 0, "1", 1, true, true, true, false, false, true},
        {"the hub", 1, "1", 1, true, true, true, false, false, true},
        {"the device", 2, "1", 1, false, true, false, true, true, true},
        {"the port", 3, "1", 1, true, false, false, true, true, true},
        {"the device on its port", 4, "1", 1, false, false, true, true, true, true},
        {"a rule holding another text", 2, "on", 1, false, false, false, true, true, true},
        {"the device, two selected", 2, "1", 2, false, true, false, false, true, false},
        {"the hub, two selected", 1, "1", 2, true, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : kRuleKeys)
            app.configWriteString(key, "0");
        if (c.rule >= 0)
            app.configWriteString(kRuleKeys[c.rule], c.value);
        std::vector<wxTreeItemId> items{deviceItem(1, 2)};
        if (c.selected == 2)
            items.push_back(deviceItem(1, 3));
        select(items);
        const DeviceTreeItemData record(*dynamic_cast<DeviceTreeItemData*>(tree()->GetItemData(deviceItem(1, 2))));
        menus->prepareDeviceMenu(record);
        EXPECT_EQ(item(menu, "autoSharePortMenuItem")->IsChecked(), c.port);
        EXPECT_EQ(item(menu, "autoShareDeviceMenuItem")->IsChecked(), c.device);
        EXPECT_EQ(item(menu, "autoShareDevicePortMenuItem")->IsChecked(), c.devicePort);
        for (const char* name : {"autoSharePortMenuItem", "autoShareDeviceMenuItem", "autoShareDevicePortMenuItem"})
            EXPECT_EQ(item(menu, name)->IsEnabled(), c.autoEnabled) << name;
        EXPECT_EQ(item(menu, "shareMenuItem")->IsEnabled(), c.useEnabled);
        for (const char* name : {"ignoreDeviceMenuItem", "deviceCustomEventHandlerMenuItem", "devicePropertiesMenuItem"})
            EXPECT_EQ(item(menu, name)->IsEnabled(), c.singleEnabled) << name;
    }
}

TEST_F(Menus, UseItemSaysWhatItWillDoByStateAndAdministratorMode)
{
    struct Case {
        const char* name;
        int state; // 0 free, 1 ours, 2 another client's
        int adminMode;
        const char* label;
    };
    const Case cases[] = {
        {"free", 0, 0, "Use this device"},
        {"ours", 1, 0, "Stop using this device"},
        {"another client's", 2, 0, "In use elsewhere..."},
        {"free, administrator", 0, 1, "Use this device"},
        {"ours, administrator", 1, 1, "Stop using this device"},
        {"another client's, administrator", 2, 1, "Disconnect from user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.adminMode);
        const ConnectionEvent hub = hubEvent(1, "Lab Hub");
        post(hub);
        DeviceEvent device = deviceOn(hub, 2, "Keyboard");
        if (c.state == 1)
            usedByUs(device);
        if (c.state == 2)
            usedByOther(device, "Ann (ann)", "lab-pc");
        post(device);
        rightClick(deviceItem(1, 2));
        EXPECT_EQ(item(controller->devicePopupMenu(), "shareMenuItem")->GetItemLabelText(), c.label);
    }
}

TEST_F(Menus, RulesAreReadUnderTheHubKeyOfTheQualificationSettings)
{
    showAllItems();
    struct Case {
        const char* name;
        bool byName, byInterface;
        const char* interfaceName;
        const char* hubName;
        const char* hubRule;
        const char* devicePortRule;
    };
    const Case cases[] = {
        {"by name", true, false, "eth0", "Lab Hub", "/AutoShare/Lab Hub", "/AutoShare/Lab Hub.175.4660.2"},
        {"by serial", false, false, "eth0", "Lab Hub", "/AutoShare/SERIAL-1", "/AutoShare/SERIAL-1.175.4660.2"},
        {"by name and interface", true, true, "eth0", "Lab Hub", "/AutoShare/Lab Hub|eth0",
         "/AutoShare/Lab Hub|eth0.175.4660.2"},
        {"by interface without one", true, true, "", "Lab Hub", "/AutoShare/Lab Hub", "/AutoShare/Lab Hub.175.4660.2"},
        {"a slash in the name", true, false, "", "Lab/Hub", "/AutoShare/Lab_Hub", "/AutoShare/Lab_Hub.175.4660.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.qualifyByName = c.byName;
        app.qualifyByInterface = c.byInterface;
        start();
        ConnectionEvent hub = hubEvent(1, c.hubName);
        hub.interfaceName = c.interfaceName;
        post(hub);
        post(deviceOn(hub, 2, "Keyboard"));

        app.configWriteString(c.hubRule, "1");
        rightClick(hubItem(1));
        EXPECT_TRUE(item(controller->serverPopupMenu(), "autoShareServerMenuItem")->IsChecked());
        app.configWriteString(c.hubRule, "0");
        rightClick(hubItem(1));
        EXPECT_FALSE(item(controller->serverPopupMenu(), "autoShareServerMenuItem")->IsChecked());

        app.configWriteString(c.devicePortRule, "1");
        rightClick(deviceItem(1, 2));
        EXPECT_TRUE(item(controller->devicePopupMenu(), "autoShareDevicePortMenuItem")->IsChecked());
        app.configWriteString(c.devicePortRule, "0");
    }
}

TEST_F(Menus, PrunedItemsAreNeitherPreparedNorThere)
{
    // The defaults take out Ignore, Reverse Clients, Use All and Hot-Keys.
    start(1);
    const ConnectionEvent hub = hubEvent(1, "Lab Hub");
    post(hub);
    DeviceEvent keyboard = deviceOn(hub, 2, "Keyboard");
    post(usedByOther(keyboard, "Ann", "pc"));
    rightClick(hubItem(1));
    rightClick(deviceItem(1, 2));
    EXPECT_EQ(item(controller->devicePopupMenu(), "ignoreDeviceMenuItem"), nullptr);
    EXPECT_EQ(item(controller->serverPopupMenu(), "reverseClientsMenuItem"), nullptr);
    EXPECT_EQ(item(controller->serverPopupMenu(), "shareServerMenuItem"), nullptr);
    EXPECT_EQ(item(controller->devicePopupMenu(), "shareMenuItem")->GetItemLabelText(), "Disconnect from user");
}

// --- commands ---------------------------------------------------------------

TEST_F(Menus, RootCommandsQueueTheirEvents)
{
    start();
    struct Case {
        const char* item;
        int event;
    };
    const Case cases[] = {
        {"autoFindMenuItem", EVT_TOGGLE_AUTO_FIND},
        {"installUninstallServiceMenuItem", EVT_INSTALL_UNINSTALL_SERVICE},
        {"autoShareAllMenuItem", EVT_TOGGLE_AUTO_USE_ALL},
        {"systemMessagesMenuItem", EVT_SHOW_LOG_VIEWER},
        {"aboutMenuItem", EVT_SHOW_ABOUT},
        {"exitMenuItem", EVT_APP_EXIT_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        recorder->clear();
        choose(c.item);
        EXPECT_EQ(recorder->order(), std::vector<int>{c.event});
    }
    const auto exits = recorder->payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].ask) << "the engine asks first when devices are in use";
}

TEST_F(Menus, WindowSwitchesFlipTheirKeyAndAlwaysOnTopOnlyItsStyleBit)
{
    start();
    wxFrame* frame = controller->frame();
    const long style = frame->GetWindowStyleFlag();
    ASSERT_EQ(style & wxSTAY_ON_TOP, 0);

    choose("alwaysOnTopMenuItem");
    EXPECT_TRUE(app.configReadBool("/General/AlwaysOnTop", false));
    EXPECT_EQ(frame->GetWindowStyleFlag(), style | wxSTAY_ON_TOP);
    choose("alwaysOnTopMenuItem");
    EXPECT_FALSE(app.configReadBool("/General/AlwaysOnTop", true));
    EXPECT_EQ(frame->GetWindowStyleFlag(), style);

    choose("autoMinimizeMenuItem");
    EXPECT_TRUE(app.configReadBool("/General/AutoMinimize", false));
    choose("autoMinimizeMenuItem");
    EXPECT_FALSE(app.configReadBool("/General/AutoMinimize", true));
    EXPECT_TRUE(recorder->order().empty());
}

TEST_F(Menus, HubCommandsActOnEverySelectedHub)
{
    showAllItems();
    start();
    ConnectionEvent lab = hubEvent(1, "Lab Hub");
    lab.interfaceName = "eth0";
    const ConnectionEvent desk = hubEvent(2, "Desk Hub");
    post(lab);
    post(desk);
    post(deviceOn(lab, 5, "A Disk"));
    DeviceEvent used = deviceOn(lab, 6, "B Keyboard");
    post(usedByOther(used, "Ann", "pc"));
    post(deviceOn(desk, 7, "C Mouse"));

    select({});
    choose("autoShareServerMenuItem");
    choose("shareServerMenuItem");
    EXPECT_TRUE(recorder->order().empty()) << "nothing selected, nothing queued";

    select({hubItem(1), hubItem(2)});
    choose("autoShareServerMenuItem");
    const auto toggles = recorder->payloads<ToggleAutoUsePayload>(EVT_TOGGLE_AUTO_USE_HUB);
    ASSERT_EQ(toggles.size(), 2u);
    // Tree order: "Desk Hub" sorts first.
    EXPECT_EQ(toggles[0].serverName, "Desk Hub");
    EXPECT_EQ(toggles[1].serverName, "Lab Hub");
    EXPECT_EQ(toggles[1].serverSerial, "SERIAL-1");
    EXPECT_EQ(toggles[1].serverInterfaceName, "eth0");
    EXPECT_EQ(toggles[1].idProduct + toggles[1].idVendor + toggles[1].address + toggles[1].connectionId +
                  toggles[1].state,
              0);

    // One request per device item, whoever uses it.
    choose("shareServerMenuItem");
    const auto uses = recorder->payloads<QualifiedAddressPayload>(EVT_USE_DEVICE);
    ASSERT_EQ(uses.size(), 3u);
    EXPECT_EQ(uses[0].connectionId, 2);
    EXPECT_EQ(uses[0].address, 7u);
    EXPECT_EQ(uses[1].address, 5u);
    EXPECT_EQ(uses[2].address, 6u);
    EXPECT_EQ(uses[2].connectionId, 1);
}

TEST_F(Menus, DeviceAutoUseCommandsCarryTheRecordInThePayloadsOrder)
{
    start();
    ConnectionEvent hub = hubEvent(1, "Lab Hub");
    hub.interfaceName = "eth0";
    post(hub);
    DeviceEvent keyboard = deviceOn(hub, 2, "Keyboard");
    keyboard.serverSerial = "DEVICE-SIDE-SERIAL";
    post(keyboard);
    DeviceEvent mouse = deviceOn(hub, 3, "Mouse");
    post(usedByUs(mouse));

    const struct {
        const char* item;
        int event;
    } cases[] = {{"autoShareDeviceMenuItem", EVT_TOGGLE_AUTO_USE_DEVICE},
                 {"autoSharePortMenuItem", EVT_TOGGLE_AUTO_USE_PORT},
                 {"autoShareDevicePortMenuItem", EVT_TOGGLE_AUTO_USE_DEVICE_PORT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        recorder->clear();
        select({});
        choose(c.item);
        EXPECT_TRUE(recorder->order().empty());

        select({deviceItem(1, 2), deviceItem(1, 3)});
        choose(c.item);
        const auto toggles = recorder->payloads<ToggleAutoUsePayload>(c.event);
        ASSERT_EQ(toggles.size(), 2u);
        EXPECT_EQ(toggles[0].serverSerial, "DEVICE-SIDE-SERIAL");
        EXPECT_EQ(toggles[0].serverName, "Lab Hub");
        EXPECT_EQ(toggles[0].serverInterfaceName, "eth0");
        EXPECT_EQ(toggles[0].idProduct, 0x00af);
        EXPECT_EQ(toggles[0].idVendor, 0x1234);
        EXPECT_EQ(toggles[0].address, 2u);
        EXPECT_EQ(toggles[0].connectionId, 1);
        EXPECT_EQ(toggles[0].state, 1);
        EXPECT_EQ(toggles[1].address, 3u);
        EXPECT_EQ(toggles[1].state, 3);
        // The field order the service's window sends on.
        EXPECT_EQ(toggles[0].toXml(c.event),
                  wxString::Format("<ToggleAutoUsePayload eventId=\"%d\" serverSerial=\"DEVICE-SIDE-SERIAL\" "
                                   "serverName=\"Lab Hub\" serverInterfaceName=\"eth0\" idProduct=\"175\" "
                                   "idVendor=\"4660\" address=\"2\" connectionId=\"1\" state=\"1\"/>\n",
                                   c.event));
    }
}

TEST_F(Menus, ReverseClientsNeedVersion245)
{
    showAllItems();
    start();
    post(hubAt(1, "Old Hub", 2, 4, 4));
    ConnectionEvent current = hubAt(2, "New Hub", 2, 4, 5);
    current.secure = true;
    post(current);

    select({hubItem(1)});
    choose("reverseClientsMenuItem");
    const auto messages = recorder->payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "Requires version 2.4.5 or later of the Server");
    EXPECT_EQ(messages[0].style, 516);
    EXPECT_EQ(recorder->count(EVT_LIST_REVERSE_CLIENTS), 0u);

    recorder->clear();
    select({hubItem(2)});
    wxTEST_DIALOG(choose("reverseClientsMenuItem"), ExpectDialog("reverseClientsDialog", [](wxDialog*) { return wxID_OK; }));
    EXPECT_EQ(recorder->count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
    const auto asked = recorder->payloads<StringPayload>(EVT_LIST_REVERSE_CLIENTS);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].string, "SERIAL-2") << "the dialog is the selected hub's";
}

TEST_F(Menus, DialogsOpenFromTheirItems)
{
    start();
    const ConnectionEvent lab = hubEvent(1, "Lab Hub");
    post(lab);
    post(hubEvent(2, "Zed Hub"));
    post(deviceOn(lab, 2, "Keyboard"));
    post(deviceOn(lab, 3, "Mouse"));

    wxTEST_DIALOG(choose("manualHubsMenuItem"), ExpectDialog("specifyHubsDialog", [](wxDialog*) { return wxID_OK; }));
    wxTEST_DIALOG(choose("settingsMenuItem"), ExpectDialog("settingsDialog", [](wxDialog*) { return 0; }));

    // Properties: the first selected item's.
    select({hubItem(2), hubItem(1)});
    wxTEST_DIALOG(choose("serverPropertiesMenuItem"), ExpectDialog("serverPropertiesDialog", [](wxDialog* dialog) {
                      EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Lab Hub");
                      return wxID_OK;
                  }));
    select({deviceItem(1, 3), deviceItem(1, 2)});
    wxTEST_DIALOG(choose("devicePropertiesMenuItem"), ExpectDialog("devicePropertiesDialog", [](wxDialog* dialog) {
                      EXPECT_EQ(textOf(dialog, "addressTextCtrl"), "2");
                      return wxID_OK;
                  }));
    select({});
    choose("serverPropertiesMenuItem");
    choose("devicePropertiesMenuItem");
}

TEST_F(Menus, AboutAndSystemMessagesOpenTheirWindows)
{
    start();
    swallow.reset(); // the window itself answers the about event here
    choose("systemMessagesMenuItem");
    wxWindow* viewer = wxWindow::FindWindowByName("customLogViewer");
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(pumpGuiUntil([&] { return viewer->IsShown(); }, 2s));
    wxTEST_DIALOG(
        {
            choose("aboutMenuItem");
            pumpGui();
        },
        ExpectDialog("aboutDialog", [](wxDialog*) { return wxID_OK; }));
}

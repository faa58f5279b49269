// The hub and device tree: sequences of connection, device, serial-port and
// lookup events against the tree they leave, the device images, and the
// tree's rules under real input.
#include "tests/gui/GuiFixture.h"
#include "tests/support/EventPump.h"

#include <wx/uiaction.h>

using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// Posts connection, device, port and lookup events to a GUIController and compares a text dump of
// its tree with the expected lines. The post helpers queue the events, so a test must pump the GUI
// before it looks at the tree. A dump line holds the image index in brackets, the quoted label and
// the word bold where it applies, indented by depth. Later tests check the data records behind the
// items, the choice of image, the selection rules and real mouse and keyboard input.
struct TreeRow {
    // The constructor gives check a default of null, so that most rows in the table can leave it
    // out.
    TreeRow(const char* name, std::function<void(MemoryApplication&)> configure,
            std::vector<std::function<void()>> steps, Lines expected,
            std::function<void(GUIController&)> check = nullptr)
        : name(name), configure(std::move(configure)), steps(std::move(steps)), expected(std::move(expected)),
          check(std::move(check)) {}
    const char* name;
    // Null keeps the default settings. Otherwise it runs before the controller is built, so that
    // the controller starts with the changed settings.
    std::function<void(MemoryApplication&)> configure;
    std::vector<std::function<void()>> steps; // each posts events; the tree is pumped after each
    Lines expected;
    std::function<void(GUIController&)> check; // optional extra checks
};

void post(const ConnectionEvent& event) { postPayloadEvent(EVT_CONNECTION_STATE, event); }
void post(const DeviceEvent& event) { postPayloadEvent(EVT_DEVICE_STATE, event); }
// Takes the connection id first like the other helpers, while the payload's constructor wants the
// address first, so the two swap places here.
void postPort(uint16_t connectionId, uint32_t address, const wxString& port)
{
    postPayloadEvent(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(address, connectionId, port));
}

// Class 3 with protocol 1 gives image 10 in the DeviceIcon table, which is why these items show
// [10] in the dumps.
DeviceEvent keyboard(uint16_t connectionId = 1, uint32_t address = 2)
{
    DeviceEvent event = deviceEvent(connectionId, address, "Keyboard");
    event.firstInterfaceClass = 3;
    event.firstInterfaceProtocol = 1;
    return event;
}

DeviceEvent other(DeviceEvent event, const wxString& clientId, const wxString& host)
{
    return usedByOther(event, clientId, host);
}

DeviceEvent ours(DeviceEvent event)
{
    return usedByUs(event);
}

// The label must belong to an item that is in the tree by now, so pump the GUI after posting and
// before calling this.
bool expanded(GUIController& gui, const wxString& label)
{
    return gui.tree()->IsExpanded(findTreeItem(gui.tree(), label));
}

} // namespace

class Tree : public GuiFixture {};

TEST_F(Tree, EventSequences)
{
    ConnectionEvent tls = hubEvent(1, "Lab Hub");
    tls.secure = true;
    // Uses the same connection id as the good hub event, so that the error reaches an existing hub
    // item instead of making a new one.
    ConnectionEvent failed = hubEvent(1, "Lab Hub");
    failed.error = true;
    // User and host are filled in although the client is hidden; the expected label "In use
    // elsewhere" proves that neither leaks into the text.
    DeviceEvent hidden = other(keyboard(), "Test User (tuser)", "lab-pc");
    hidden.hideClientInfo = true;
    // With an empty host name and the IPv4 address left unset, the label has to fall back to the
    // IPv6 address, here fe80::1.
    DeviceEvent viaIpv6 = other(keyboard(), "Test User (tuser)", "");
    viaIpv6.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The client id starts with its bracket, so there is no name in front of it to cut out; the
    // label keeps "(tuser)" whole, where "Test User (tuser)" becomes "Test User".
    DeviceEvent viaIpv4 = other(keyboard(), "(tuser)", "");
    viaIpv4.boundConnectionIp = {10, 0, 0, 7};
    DeviceEvent nicknamed = keyboard();
    nicknamed.nickname = "Desk keys";
    DeviceEvent gone = keyboard();
    // State 0 removes the device. Its row posts this twice, and the second event finds no item and
    // must change nothing.
    gone.state = 0;

    // Labels are compared to the last character: a device that nobody uses ends in a blank, as in
    // "Keyboard ", where the usage text would follow. Both connection states 4 and -2 give image 1
    // and the same connecting text. Lambdas that use the events prepared above capture copies with
    // [=].
    const std::vector<TreeRow> rows = {
        {"empty server name shows the serial", nullptr, {[] { post(hubEvent(1, "")); }},
         {"[14] \"USB Hubs\"", "  [2] \"SERIAL-1\""}},
        {"connecting and created read the same, orange", nullptr,
         {[] { post(hubEvent(1, "Lab Hub", 4)); }, [] { post(hubEvent(2, "Other", -2)); }},
         {"[14] \"USB Hubs\"", "  [1] \"Connecting to USB hub...\"", "  [1] \"Connecting to USB hub...\""}},
        {"logged in over TLS: lock, root expanded", nullptr, {[=] { post(tls); }},
         {"[14] \"USB Hubs\"", "  [3] \"Lab Hub\""},
         [](GUIController& gui) { EXPECT_TRUE(gui.tree()->IsExpanded(gui.tree()->GetRootItem())); }},
        {"no expansion when switched off",
         [](MemoryApplication& app) { app.configWriteBool("/General/AutoExpandTree", false); },
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(keyboard()); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard \""},
         [](GUIController& gui) {
             EXPECT_FALSE(gui.tree()->IsExpanded(gui.tree()->GetRootItem()));
             EXPECT_FALSE(expanded(gui, "Lab Hub"));
         }},
        {"error while connected: red, devices gone, hub kept", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(keyboard()); },
          [] { post(deviceEvent(1, 3, "Mouse")); }, [=] { post(failed); }},
         {"[14] \"USB Hubs\"", "  [0] \"Lab Hub\""}},
        {"closed: hub and devices gone", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(keyboard()); }, [] { post(hubEvent(1, "Lab Hub", 8)); }},
         {"[14] \"USB Hubs\""}},
        {"ours: bold from the second event, port prefix after the port event", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(ours(keyboard())); },
          [] { postPort(1, 2, "ttyUSB0"); }, [] { post(ours(keyboard())); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"(ttyUSB0) Keyboard (In use by you)\" bold"}},
        {"ours, first event: not bold yet", nullptr, {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(ours(keyboard())); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard (In use by you)\""}},
        {"released: port and bold go", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(ours(keyboard())); }, [] { postPort(1, 2, "ttyUSB0"); },
          [] { post(ours(keyboard())); }, [] { post(keyboard()); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard \""}},
        {"another client's user and host", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(other(keyboard(), "Test User (tuser)", "lab-pc")); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard (In use by Test User at lab-pc)\""}},
        {"hidden client", nullptr, {[] { post(hubEvent(1, "Lab Hub")); }, [=] { post(hidden); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard (In use elsewhere)\""}},
        {"no host name, IPv4 0: IPv6 address", nullptr, {[] { post(hubEvent(1, "Lab Hub")); }, [=] { post(viaIpv6); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard (In use by Test User at fe80::1)\""}},
        {"no host name: IPv4 address; a client id opening with the bracket stays whole", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [=] { post(viaIpv4); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Keyboard (In use by (tuser) at 10.0.0.7)\""}},
        {"port event on another client's device", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(other(keyboard(), "Test User (tuser)", "lab-pc")); },
          [] { postPort(1, 2, "ttyS3"); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"(ttyS3) Keyboard (In use by Test User at lab-pc)\""}},
        {"nickname instead of product", nullptr, {[] { post(hubEvent(1, "Lab Hub")); }, [=] { post(nicknamed); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\"", "    [10] \"Desk keys \""}},
        {"state 0 deletes; unknown device or hub changes nothing", nullptr,
         {[] { post(hubEvent(1, "Lab Hub")); }, [] { post(keyboard()); }, [=] { post(gone); }, [=] { post(gone); },
          [] { post(keyboard(7, 2)); }, [] { postPort(7, 2, "ttyUSB0"); }, [] { postPort(1, 9, "ttyUSB0"); }},
         {"[14] \"USB Hubs\"", "  [2] \"Lab Hub\""}},
        {"labels sorted case-sensitively", nullptr,
         {[] { post(hubEvent(1, "hubB")); }, [] { post(hubEvent(2, "HubA")); }, [] { post(hubEvent(3, "hubA")); },
          [] { post(deviceEvent(3, 1, "mouse")); }, [] { post(deviceEvent(3, 2, "Mouse")); },
          [] { post(deviceEvent(3, 3, "Disk")); }},
         {"[14] \"USB Hubs\"", "  [2] \"HubA\"", "  [2] \"hubA\"", "    [4] \"Disk \"", "    [4] \"Mouse \"",
          "    [4] \"mouse \"", "  [2] \"hubB\""}},
        {"a renamed hub is sorted again", nullptr,
         {[] { post(hubEvent(1, "B")); }, [] { post(hubEvent(2, "C")); }, [] { post(hubEvent(2, "A")); }},
         {"[14] \"USB Hubs\"", "  [2] \"A\"", "  [2] \"B\""}},
    };
    for (const TreeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own application and controller, so no hubs or settings pass from one
        // row to the next. The application is declared first and so outlives the controller that
        // holds its address.
        MemoryApplication rowApp;
        if (row.configure)
            row.configure(rowApp);
        GUIController gui(wxString(), &rowApp, 0);
        for (const auto& step : row.steps) {
            step();
            // Pumping after each step makes the tree handle that step before the next one is
            // posted; rows such as "bold from the second event" depend on the item's state in
            // between.
            pumpGui();
        }
        EXPECT_EQ(dumpTree(gui.tree()), row.expected);
        if (row.check)
            row.check(gui);
    }
}

TEST_F(Tree, FirstDeviceExpandsItsHubLaterOnesLeaveIt)
{
    create();
    post(hubEvent(1, "Lab Hub"));
    // This is the hub's first device, which opens the hub. After the collapse below, a second
    // device at address 3 must not open it again, so that a user's choice to close a hub lasts.
    post(keyboard(1, 2));
    pumpGui();
    EXPECT_TRUE(expanded(*controller, "Lab Hub"));
    controller->tree()->Collapse(findTreeItem(controller->tree(), "Lab Hub"));
    post(keyboard(1, 3));
    pumpGui();
    EXPECT_FALSE(expanded(*controller, "Lab Hub"));
}

TEST_F(Tree, RootLabelFollowsTheLookupStatus)
{
    create();
    postStringEvent(EVT_LOOKUP_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    pumpGui();
    EXPECT_EQ(dumpTree(controller->tree()), Lines{"[14] \"USB Hubs (Please wait, searching for hubs...)\""});
    postStringEvent(EVT_LOOKUP_STATUS_TEXT, "");
    pumpGui();
    // An empty status leaves the blank that separates it from the title, so the label is "USB Hubs
    // " and not the "USB Hubs" of a new tree.
    EXPECT_EQ(dumpTree(controller->tree()), Lines{"[14] \"USB Hubs \""});
}

TEST_F(Tree, ItemRecordsCopyTheEvents)
{
    create();
    ConnectionEvent hub = hubEvent(4, "Lab Hub");
    hub.hostname = "lab-hub.local";
    hub.port = 17602;
    hub.remoteAdmin = true;
    post(hub);
    DeviceEvent device = ours(keyboard(4, 9));
    device.deviceSerial = "K-1";
    post(device);
    postPort(4, 9, "ttyACM1");
    pumpGui();
    wxTreeCtrl* tree = controller->tree();
    // The cast gives null when the item holds another kind of record, and the assertion then stops
    // the test before the pointer is used.
    auto* hubData = dynamic_cast<ConnectionTreeItemData*>(tree->GetItemData(findTreeItem(tree, "Lab Hub")));
    ASSERT_NE(hubData, nullptr);
    // The checks read a copy, so a field that the copy constructor fails to carry over shows up
    // here as well.
    const ConnectionTreeItemData hubCopy(*hubData);
    EXPECT_EQ(hubCopy.type, TreeItemData::Hub);
    EXPECT_EQ(hubCopy.hostname, "lab-hub.local");
    EXPECT_EQ(hubCopy.port, 17602);
    EXPECT_EQ(hubCopy.serverMajor, 5);
    EXPECT_TRUE(hubCopy.remoteAdmin);
    // The search text is just the port prefix of the full label "(ttyACM1) Keyboard (In use by
    // you)", so finding the item also shows that the port event has changed the label.
    auto* deviceData = dynamic_cast<DeviceTreeItemData*>(tree->GetItemData(findTreeItem(tree, "(ttyACM1)")));
    ASSERT_NE(deviceData, nullptr);
    const DeviceTreeItemData deviceCopy(*deviceData);
    EXPECT_EQ(deviceCopy.type, TreeItemData::Device);
    EXPECT_TRUE(deviceCopy.isOurs());
    EXPECT_EQ(deviceCopy.deviceSerial, "K-1");
    EXPECT_EQ(deviceCopy.comPortName, "ttyACM1");
    EXPECT_EQ(deviceCopy.state, 3);
    auto* rootData = dynamic_cast<TreeItemData*>(tree->GetItemData(tree->GetRootItem()));
    ASSERT_NE(rootData, nullptr);
    EXPECT_EQ(rootData->type, TreeItemData::Root);
}

// Some product names win over the numbers: "Apple iPad" has class 8 but gets 6, where "Stick" with
// class 8 gets 7, and "iLok 3" gets 18 although class 3 with protocol 1 gives 10. The name also
// comes before the configuration count, since "iPhone" with 4 configurations still gets 6, while
// "Composite" with 2 falls to the general image 4.
TEST(DeviceIcon, Table)
{
    struct Row {
        const char* product;
        // Plain ints keep the table readable; the loop narrows them to the event's 8-bit fields,
        // so values must stay within 0 to 255.
        int configurations, interfaceClass, protocol;
        int image;
    };
    const Row rows[] = {
        {"Apple iPad", 1, 8, 0, 6},       {"iPhone", 4, 0, 0, 6},         {"iPod touch", 1, 0, 0, 6},
        {"USB Bluetooth dongle", 1, 224, 1, 9}, {"CP2102 UART Bridge", 1, 255, 0, 16},
        {"FTDI FT232R", 1, 255, 0, 16},   {"Racing Wheel", 1, 3, 0, 17},  {"iLok 3", 1, 3, 1, 18},
        {"Composite", 2, 3, 1, 4},        {"Unconfigured", 0, 3, 2, 4},   {"Speaker", 1, 1, 0, 13},
        {"Modem", 1, 2, 0, 16},           {"Keys", 1, 3, 1, 10},          {"Pointer", 1, 3, 2, 11},
        {"Tablet", 1, 3, 0, 4},           {"Printer", 1, 7, 0, 8},        {"Stick", 1, 8, 0, 7},
        {"Card reader", 1, 11, 0, 15},    {"Camera", 1, 14, 0, 5},        {"Vendor thing", 1, 255, 0, 4},
    };
    for (const Row& row : rows) {
        DeviceEvent event;
        event.product = row.product;
        event.numConfigurations = static_cast<uint8_t>(row.configurations);
        event.firstInterfaceClass = static_cast<uint8_t>(row.interfaceClass);
        event.firstInterfaceProtocol = static_cast<uint8_t>(row.protocol);
        EXPECT_EQ(GUIController::deviceIconIndex(event), row.image) << row.product;
    }
}

TEST_F(Tree, ImageIsChosenOnlyWhenTheItemIsMade)
{
    create();
    post(hubEvent(1, "Lab Hub"));
    post(keyboard());
    DeviceEvent changed = keyboard();
    // Class 8 would give a new item image 7, as the "Stick" row of the DeviceIcon table shows. The
    // item exists already, so it keeps image 10.
    changed.firstInterfaceClass = 8;
    post(changed);
    pumpGui();
    EXPECT_EQ(dumpTree(controller->tree()).back(), "    [10] \"Keyboard \"");
}

TEST_F(Tree, SelectionHoldsOneKindOnly)
{
    create();
    post(hubEvent(1, "Lab Hub"));
    post(keyboard(1, 2));
    post(deviceEvent(1, 3, "Mouse"));
    pumpGui();
    wxTreeCtrl* tree = controller->tree();
    const wxTreeItemId hub = findTreeItem(tree, "Lab Hub");
    tree->SelectItem(findTreeItem(tree, "Keyboard"));
    tree->SelectItem(findTreeItem(tree, "Mouse"));
    wxArrayTreeItemIds selected;
    // Two devices may be selected together. Adding the hub then mixes two kinds, which empties the
    // whole selection instead of keeping either kind.
    EXPECT_EQ(tree->GetSelections(selected), 2u);
    tree->SelectItem(hub);
    EXPECT_EQ(tree->GetSelections(selected), 0u);
}

TEST_F(Tree, RealInputKeepsTheRulesAndOtherReceiversSeeTheEvents)
{
    // Bound before the controller: the controller's handlers run first and
    // must let the events go on.
    EventRecorder engine({EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_DEVICE_COM_PORT});
    createAndStart();
    post(hubEvent(1, "Lab Hub"));
    post(ours(keyboard(1, 2)));
    postPort(1, 2, "ttyUSB0");
    pumpGui();
    // The counts are 1 only if the controller's handlers, which run first, let each event go on to
    // the recorder.
    EXPECT_EQ(engine.count(EVT_CONNECTION_STATE), 1u);
    EXPECT_EQ(engine.count(EVT_DEVICE_STATE), 1u);
    EXPECT_EQ(engine.count(EVT_DEVICE_COM_PORT), 1u);

    wxTreeCtrl* tree = controller->tree();
    // Simulated clicks land on whatever window is at that place on the screen, so the frame has to
    // be in front.
    bringToFront(controller->frame());
    clickAt(treeItemCentre(tree, findTreeItem(tree, "Lab Hub")));
    wxArrayTreeItemIds selected;
    ASSERT_EQ(tree->GetSelections(selected), 1u);
    // A control click adds to the selection, so this would mix the hub with a device, and the
    // selection is emptied as in the test above.
    clickAt(treeItemCentre(tree, findTreeItem(tree, "(ttyUSB0)")), wxMOD_CONTROL);
    EXPECT_EQ(tree->GetSelections(selected), 0u);

    // Collapsing the root from the keyboard expands the whole tree again.
    clickAt(treeItemCentre(tree, tree->GetRootItem()));
    // The click on the root has given the tree the keyboard focus, and the left arrow key then
    // collapses the selected root.
    wxUIActionSimulator().Char(WXK_LEFT);
    pumpGuiFor(100ms);
    EXPECT_TRUE(tree->IsExpanded(tree->GetRootItem()));
    EXPECT_TRUE(expanded(*controller, "Lab Hub"));
}

TEST_F(Tree, Screenshot)
{
    // The position is stored before the controller starts, so that the window opens at a fixed
    // place.
    app.configWriteInt("/General/MainFrameX", 40, false);
    app.configWriteInt("/General/MainFrameY", 60, false);
    createAndStart();
    ConnectionEvent secure = hubEvent(2, "Lab Hub");
    secure.secure = true;
    post(hubEvent(1, "Desk Hub"));
    post(secure);
    // This hub has no name and is still connecting, so its item shows the connecting text and is
    // sorted by it, ahead of "Desk Hub".
    post(hubEvent(3, "", 4));
    DeviceEvent serial = ours(deviceEvent(1, 1, "Serial Adapter"));
    serial.firstInterfaceClass = 2;
    post(serial);
    // Posted twice on purpose: a device in use by this client turns bold from its second event on.
    post(serial);
    postPort(1, 1, "ttyUSB0");
    post(other(keyboard(1, 2), "Test User (tuser)", "lab-pc"));
    DeviceEvent disk = deviceEvent(2, 1, "Flash Disk");
    disk.firstInterfaceClass = 8;
    post(disk);
    DeviceEvent mouse = deviceEvent(2, 2, "Optical Mouse");
    mouse.firstInterfaceClass = 3;
    mouse.firstInterfaceProtocol = 2;
    post(mouse);
    pumpGui();
    EXPECT_EQ(dumpTree(controller->tree()),
              (Lines{"[14] \"USB Hubs\"", "  [1] \"Connecting to USB hub...\"", "  [2] \"Desk Hub\"",
                     "    [16] \"(ttyUSB0) Serial Adapter (In use by you)\" bold",
                     "    [10] \"Keyboard (In use by Test User at lab-pc)\"", "  [3] \"Lab Hub\"",
                     "    [7] \"Flash Disk \"", "    [11] \"Optical Mouse \""}));
    EXPECT_EQ(controller->frame()->GetSize(), wxSize(400, 250));
    bringToFront(controller->frame());
    // An empty result means that no picture was saved.
    EXPECT_FALSE(saveScreenshot(controller->frame(), "main-window").empty());
}

// The main window's three pop-up menus: when each opens, how its items are
// ticked, enabled and labelled just before, and what each command does.
// Commands never act themselves: they queue a thread event for the engine
// or open a dialog.
#include "engine/Application.h"
#include "engine/DeviceRules.h"
#include "foundation/Helpers.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GUIController.h"
#include "gui/ReverseClientsDialogController.h"
#include "gui/ServerPropertiesController.h"
#include "gui/SettingsDialogController.h"
#include "gui/SpecifyHubsDialogController.h"
#include "gui/TreeItemData.h"

#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

using Rule = AutoUseRule;

namespace {

// A rule is on when its key holds exactly "1", as the engine reads it.
bool ruleOn(Application* app, const wxString& key)
{
    // An empty key counts as off without a lookup, and so does a key that cannot be read. The
    // comparison is exact: a stored "0" or "true" leaves the rule off.
    wxString value;
    return !key.empty() && app->configReadString(key, value) && value == "1";
}

// Ticks or enables an item unless pruning took it out.
void check(wxMenu* menu, const char* name, bool on)
{
    // wxWidgets asserts when Check is called on a plain item, so the kind is tested as well as the
    // presence.
    if (wxMenuItem* item = menu->FindItem(XRCID(name)); item != nullptr && item->IsCheckable())
        item->Check(on);
}

void enable(wxMenu* menu, const char* name, bool on)
{
    if (wxMenuItem* item = menu->FindItem(XRCID(name)))
        item->Enable(on);
}

// Gives dotted text such as 2.4.5, the form versionLess compares in onReverseClients. The casts
// hand %u the unsigned int it expects, whatever the width of the fields.
wxString versionText(const ConnectionTreeItemData& hub)
{
    return wxString::Format("%u.%u.%u", unsigned(hub.serverMajor), unsigned(hub.serverMinor),
                            unsigned(hub.serverRevision));
}

} // namespace

// The menu commands, bound on the frame by the items' object names: a pop-up
// shown by the tree sends its command up to the frame.
#define QX_GUI_MENU_COMMANDS(X) \
    X(autoFindMenuItem, onAutoFind) \
    X(manualHubsMenuItem, onManualHubs) \
    X(installUninstallServiceMenuItem, onInstallUninstallService) \
    X(autoShareAllMenuItem, onAutoShareAll) \
    X(autoMinimizeMenuItem, onAutoMinimize) \
    X(alwaysOnTopMenuItem, onAlwaysOnTop) \
    X(systemMessagesMenuItem, onSystemMessages) \
    X(settingsMenuItem, onSettings) \
    X(aboutMenuItem, onAbout) \
    X(exitMenuItem, onExit) \
    X(autoShareServerMenuItem, onAutoShareServer) \
    X(shareServerMenuItem, onShareServer) \
    X(reverseClientsMenuItem, onReverseClients) \
    X(serverPropertiesMenuItem, onServerProperties) \
    X(shareMenuItem, onShare) \
    X(autoShareDeviceMenuItem, onAutoShareDevice) \
    X(autoSharePortMenuItem, onAutoSharePort) \
    X(autoShareDevicePortMenuItem, onAutoShareDevicePort) \
    X(ignoreDeviceMenuItem, onIgnoreDeviceMenu) \
    X(deviceCustomEventHandlerMenuItem, onDeviceCustomEventMenu) \
    X(devicePropertiesMenuItem, onDevicePropertiesMenu)

// One list serves both directions, because Unbind finds a binding only when the event type,
// handler, object and id all equal those given to Bind. A command added to the list is therefore
// released as well.
void GUIController::bindMenuCommands(bool bind)
{
    // The reference is weak: a frame that was destroyed took its bindings with it, so there is
    // nothing left to undo.
    if (!mainFrame)
        return;
#define QX_BIND_MENU(name, handler) \
    if (bind) \
        mainFrame->Bind(wxEVT_MENU, &GUIController::handler, this, XRCID(#name)); \
    else \
        mainFrame->Unbind(wxEVT_MENU, &GUIController::handler, this, XRCID(#name));
    // For the entry aboutMenuItem this expands to a Bind or Unbind of onAbout under
    // XRCID("aboutMenuItem"), the same id by which FindItem looks items up.
    QX_GUI_MENU_COMMANDS(QX_BIND_MENU)
#undef QX_BIND_MENU
}

// The two qualify flags are read from the application at each call, so a key follows the current
// settings. Ticks and saved passwords are looked up by the same key; build it nowhere else, or the
// two could disagree.
wxString GUIController::hubKeyOf(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName) const
{
    return makeQualifiedServerKey(serverName, serverSerial, interfaceName, app->qualifyByName, app->qualifyByInterface);
}

std::vector<ConnectionTreeItemData> GUIController::selectedHubs() const
{
    std::vector<ConnectionTreeItemData> hubs;
    if (!treeCtrl)
        return hubs;
    wxArrayTreeItemIds selected;
    treeCtrl->GetSelections(selected);
    // The cast is the filter: items of another kind, or without a record, give null and are left
    // out.
    for (const wxTreeItemId item : selected)
        if (auto* hub = dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item)))
            hubs.push_back(*hub);
    return hubs;
}

// The copies stay readable after their items are deleted, but say nothing about whether the device
// is still listed. Commands that ask the user call findDeviceItem for that.
std::vector<DeviceTreeItemData> GUIController::selectedDevices() const
{
    std::vector<DeviceTreeItemData> devices;
    if (!treeCtrl)
        return devices;
    wxArrayTreeItemIds selected;
    treeCtrl->GetSelections(selected);
    for (const wxTreeItemId item : selected)
        if (auto* device = dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(item)))
            devices.push_back(*device);
    return devices;
}

// Searches only the direct children of the hub's item. The result holds until the next event loop
// runs, so callers use it at once and look the device up again after a dialog.
wxTreeItemId GUIController::findDeviceItem(uint16_t connectionId, uint32_t address) const
{
    const wxTreeItemId hub = findHubItem(connectionId);
    if (!hub.IsOk())
        return wxTreeItemId();
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = treeCtrl->GetFirstChild(hub, cookie); child.IsOk();
         child = treeCtrl->GetNextChild(hub, cookie)) {
        auto* data = dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(child));
        if (data != nullptr && data->address == address && data->connectionId == connectionId)
            return child;
    }
    return wxTreeItemId();
}

// --- Opening ----------------------------------------------------------------

void GUIController::onTreeItemRightClick(wxTreeEvent& event)
{
    if (event.GetItem().IsOk())
        openMenuFor(event.GetItem(), MenuPlace::Mouse);
}

// The selection is settled before a menu is prepared, because the prepare methods count the
// selected items and the commands later read the selection. If two devices are selected at that
// point, n is 2 in prepareDeviceMenu and the single-device items are greyed out.
void GUIController::openMenuFor(const wxTreeItemId& item, MenuPlace place)
{
    if (!treeCtrl || !item.IsOk())
        return;
    // Adding the item runs the selection rule, which clears everything when
    // it is of another kind than the items already selected. Selecting an
    // item also focuses it.
    treeCtrl->SelectItem(item);
    // The device commands take the focused item as the one the menu is for,
    // so an item selected already must get the focus too. The tree moves the
    // focus only when it selects an item: off, then on again.
    if (treeCtrl->GetFocusedItem() != item && treeCtrl->IsSelected(item)) {
        treeCtrl->SelectItem(item, false);
        treeCtrl->SelectItem(item);
    }
    const wxPoint where = place == MenuPlace::Row ? menuPlaceAtRow(item) : wxDefaultPosition;
    // The root is recognised by its item and needs no record, so it is handled before the casts.
    if (item == treeCtrl->GetRootItem()) {
        showRootMenu(where);
        return;
    }
    // Copies: the pop-up's loop may delete the item and its record.
    if (auto* device = dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(item))) {
        const DeviceTreeItemData record(*device);
        showDeviceMenu(record, where);
    } else if (auto* hub = dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item))) {
        const ConnectionTreeItemData record(*hub);
        showServerMenu(record, where);
    }
}

wxPoint GUIController::menuPlaceAtRow(const wxTreeItemId& item)
{
    // Below the item's label, so that the row the menu is for stays in sight.
    treeCtrl->EnsureVisible(item);
    // GetBoundingRect fails for a row that is out of view, which is why the tree scrolls first.
    // The last argument asks for the label's rectangle instead of the whole row's.
    wxRect label;
    if (!treeCtrl->GetBoundingRect(item, label, true))
        return wxPoint(0, 0); // still in the window, never at a mouse elsewhere
    return wxPoint(label.GetLeft(), label.GetBottom() + 1);
}

void GUIController::showRootMenu(const wxPoint& where)
{
    if (rootMenu == nullptr)
        return;
    // Prepared at each opening, since the menu object is reused and the settings behind its ticks
    // can change in between.
    prepareRootMenu();
    popUpMenu(rootMenu, where);
}

void GUIController::showServerMenu(const ConnectionTreeItemData& hub, const wxPoint& where)
{
    if (serverMenu == nullptr)
        return;
    prepareServerMenu(hub);
    popUpMenu(serverMenu, where);
}

void GUIController::showDeviceMenu(const DeviceTreeItemData& device, const wxPoint& where)
{
    if (deviceMenu == nullptr)
        return;
    prepareDeviceMenu(device);
    popUpMenu(deviceMenu, where);
}

void GUIController::popUpMenu(wxMenu* menu, const wxPoint& where)
{
    if (treeCtrl)
        treeCtrl->PopupMenu(menu, where);
}

// --- Preparing --------------------------------------------------------------

void GUIController::prepareRootMenu()
{
    wxMenu* menu = rootMenu;
    if (menu == nullptr)
        return;
    // The second argument is the value for a setting that was not stored yet: the application's
    // own default here, off for the others.
    check(menu, "autoFindMenuItem", app->configReadBool("/General/AutoFind", app->autoFindDefault));
    check(menu, "autoMinimizeMenuItem", app->configReadBool("/General/AutoMinimize", false));
    // No hub or device takes part in this rule, so the hub key is empty and the numbers are zero.
    check(menu, "autoShareAllMenuItem", app->configReadBool(autoUseRuleKey(Rule::All, wxString(), 0, 0, 0), false));
    check(menu, "alwaysOnTopMenuItem", app->configReadBool("/General/AlwaysOnTop", false));
}

// Ticks and state come from the hub the menu was opened on, while the count covers the whole
// selection.
void GUIController::prepareServerMenu(const ConnectionTreeItemData& hub)
{
    wxMenu* menu = serverMenu;
    if (menu == nullptr || !treeCtrl)
        return;
    wxArrayTreeItemIds selected;
    const size_t n = treeCtrl->GetSelections(selected);
    const wxString key = hubKeyOf(hub.serverName, hub.serverSerial, hub.interfaceName);
    const bool allOn = ruleOn(app, autoUseRuleKey(Rule::All, key, 0, 0, 0));
    const bool hubOn = ruleOn(app, autoUseRuleKey(Rule::Hub, key, 0, 0, 0));

    // Reversing needs a single hub that is not still connecting; state is a set of flags, so only
    // that bit is tested.
    enable(menu, "reverseClientsMenuItem", n < 2 && (hub.state & CONN_STATE_CONNECTING) == 0);
    // The rule for everything includes this hub, so it shows as ticked but cannot be changed here.
    // With allOn true and hubOn false the item is ticked and grey; with allOn false and hubOn true
    // it is ticked and can be switched off.
    check(menu, "autoShareServerMenuItem", hubOn || allOn);
    enable(menu, "autoShareServerMenuItem", !allOn);
    enable(menu, "serverPropertiesMenuItem", n < 2);
}

void GUIController::prepareDeviceMenu(const DeviceTreeItemData& device)
{
    wxMenu* menu = deviceMenu;
    if (menu == nullptr || !treeCtrl)
        return;
    wxArrayTreeItemIds selected;
    const size_t n = treeCtrl->GetSelections(selected);
    const wxString key = hubKeyOf(device.serverName, device.serverSerial, device.serverInterfaceName);
    // All rules are looked up with the same hub key and device values; only the rule differs. The
    // product id goes before the vendor id, and swapping them would read another key.
    const auto on = [&](Rule rule) {
        return ruleOn(app, autoUseRuleKey(rule, key, device.idProduct, device.idVendor, device.address));
    };
    const bool allOn = on(Rule::All);
    const bool hubOn = on(Rule::Hub);
    // A wider rule already takes in this device. With the hub's rule on and no rule of its own,
    // the three device rules below appear ticked and grey. With only the port rule on, that one is
    // ticked and a lone device can change all three.
    const bool covered = allOn || hubOn;

    const struct {
        const char* name;
        Rule rule;
    } rules[] = {
        {"autoShareDevicePortMenuItem", Rule::DevicePort},
        {"autoShareDeviceMenuItem", Rule::Device},
        {"autoSharePortMenuItem", Rule::Port},
    };
    for (const auto& item : rules) {
        check(menu, item.name, on(item.rule) || covered);
        enable(menu, item.name, n < 2 && !covered);
    }

    if (wxMenuItem* share = menu->FindItem(XRCID("shareMenuItem"))) {
        // Only the two wider rules disable this command; a device, port or device-and-port rule
        // leaves it enabled. The label is still set below in either case.
        share->Enable(!covered);
        const char* label = "USE_MENU_ITEM";
        // The bit of value 2 marks a device in use, so state 3 counts and state 1 does not. The
        // labels follow the branches of toggleUseSelectedDevices: a free device is used, our own
        // is stopped, and another client's is disconnected by an administrator or otherwise gets
        // its properties shown. Change both together.
        if ((device.state & 2) != 0) {
            if (device.isOurs())
                label = "STOP_USING_MENU_ITEM";
            else
                label = adminMode ? "DISCONNECT_USER_MENU_ITEM" : "DEVICE_IN_USE_MENU_ITEM";
        }
        // One menu serves all devices, so without this it would keep the label of the device it
        // was last opened on.
        share->SetItemLabel(translate(label));
    }
    // The ignore and custom event commands loop over the whole selection and properties takes its
    // first device; this count is what limits the menu to a single one.
    enable(menu, "ignoreDeviceMenuItem", n < 2);
    enable(menu, "deviceCustomEventHandlerMenuItem", n < 2);
    enable(menu, "devicePropertiesMenuItem", n < 2);
}

// --- Root menu --------------------------------------------------------------

void GUIController::onAutoFind(wxCommandEvent&)
{
    // Only queues the request. wxWidgets flips a check item's tick by itself on a click, and
    // prepareRootMenu sets it from the stored setting at the next opening.
    postEvent(EVT_TOGGLE_AUTO_FIND);
}

void GUIController::onManualHubs(wxCommandEvent&)
{
    // No member is touched once the dialog is done, so no alive check is needed, unlike in
    // onReverseClients.
    SpecifyHubsDialogController dialog(mainFrame.get(), app);
}

void GUIController::onInstallUninstallService(wxCommandEvent&)
{
    postEvent(EVT_INSTALL_UNINSTALL_SERVICE);
}

void GUIController::onAutoShareAll(wxCommandEvent&)
{
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
}

void GUIController::onAutoMinimize(wxCommandEvent&)
{
    // The fallback must equal the one in prepareRootMenu. A setting never stored reads as false,
    // so the first click writes true and the next opening shows the tick.
    const bool minimize = app->configReadBool("/General/AutoMinimize", false);
    app->configWriteBool("/General/AutoMinimize", !minimize);
}

void GUIController::onAlwaysOnTop(wxCommandEvent&)
{
    // Holds the value before the click, so true means that the window stops staying on top. The
    // setting is written before the frame is tested and is kept even without a frame.
    const bool onTop = app->configReadBool("/General/AlwaysOnTop", false);
    app->configWriteBool("/General/AlwaysOnTop", !onTop);
    if (!mainFrame)
        return;
    const long style = mainFrame->GetWindowStyleFlag();
    // SetWindowStyleFlag replaces the whole style, so the present bits are carried over and only
    // wxSTAY_ON_TOP changes.
    mainFrame->SetWindowStyleFlag(onTop ? style & ~long(wxSTAY_ON_TOP) : style | wxSTAY_ON_TOP);
}

void GUIController::onSystemMessages(wxCommandEvent&)
{
    postEvent(EVT_SHOW_LOG_VIEWER);
}

void GUIController::onSettings(wxCommandEvent&)
{
    SettingsDialogController dialog(mainFrame.get(), app);
}

void GUIController::onAbout(wxCommandEvent&)
{
    postEvent(EVT_SHOW_ABOUT);
}

void GUIController::onExit(wxCommandEvent&)
{
    // The engine asks first when devices are in use.
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(true));
}

// --- Hub menu ---------------------------------------------------------------

void GUIController::onAutoShareServer(wxCommandEvent&)
{
    // Each selected hub gets its own toggle event, so a mixed selection is not brought to one
    // common state here.
    for (const ConnectionTreeItemData& hub : selectedHubs()) {
        ToggleAutoUsePayload toggle;
        // Serial, name and interface are the parts hubKeyOf builds a key from. The device fields
        // stay as constructed, because a hub's rule has no use for them.
        toggle.serverSerial = hub.serverSerial;
        toggle.serverName = hub.serverName;
        toggle.serverInterfaceName = hub.interfaceName;
        postPayloadEvent(EVT_TOGGLE_AUTO_USE_HUB, toggle);
    }
}

// Requests use of each device directly below the selected hubs, without testing its state. The
// live items can be walked because events are only queued and no dialog runs in between.
void GUIController::onShareServer(wxCommandEvent&)
{
    if (!treeCtrl)
        return;
    wxArrayTreeItemIds selected;
    treeCtrl->GetSelections(selected);
    for (const wxTreeItemId item : selected) {
        if (dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item)) == nullptr)
            continue;
        // The cookie holds the position among one hub's children, so each hub starts with a fresh
        // one.
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = treeCtrl->GetFirstChild(item, cookie); child.IsOk();
             child = treeCtrl->GetNextChild(item, cookie)) {
            if (auto* device = dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(child)))
                postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(device->address, device->connectionId));
        }
    }
}

void GUIController::onReverseClients(wxCommandEvent&)
{
    // This copy shares ownership of the flag, so it can still be read after the controller and its
    // own member are gone.
    const std::shared_ptr<bool> stillAlive = alive;
    for (const ConnectionTreeItemData& hub : selectedHubs()) {
        // A hub at 2.4.4 gets the message and the loop moves on to the next; one at 2.4.5 gets the
        // dialog. The message is queued, so it does not hold up the loop.
        if (versionLess(versionText(hub), "2.4.5")) {
            postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                             MessageBoxEvent("Requires version 2.4.5 or later of the Server", wxOK | wxICON_ERROR));
            continue;
        }
        { ReverseClientsDialogController dialog(mainFrame.get(), hub.secure, hub.serverSerial); }
        // The next round would read mainFrame from this controller, so the test must come after
        // each dialog, not once at the end.
        if (!*stillAlive)
            return;
    }
}

void GUIController::onServerProperties(wxCommandEvent&)
{
    const std::vector<ConnectionTreeItemData> hubs = selectedHubs();
    // The selection is read after the menu closed and may be empty by then. Of several hubs only
    // the first in tree order is shown.
    if (!hubs.empty()) {
        ServerPropertiesController dialog(app, mainFrame.get(), hubs.front());
    }
}

// --- Device menu ------------------------------------------------------------

void GUIController::onShare(wxCommandEvent&)
{
    // Takes the focused device as its reference and acts only on selected devices in the same
    // state, which is why openMenuFor moves the focus to the clicked item.
    toggleUseSelectedDevices();
}

void GUIController::onAutoShareDevice(wxCommandEvent&)
{
    toggleAutoUseForSelection(EVT_TOGGLE_AUTO_USE_DEVICE);
}

void GUIController::onAutoSharePort(wxCommandEvent&)
{
    toggleAutoUseForSelection(EVT_TOGGLE_AUTO_USE_PORT);
}

void GUIController::onAutoShareDevicePort(wxCommandEvent&)
{
    toggleAutoUseForSelection(EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void GUIController::onIgnoreDeviceMenu(wxCommandEvent&)
{
    onIgnoreDevice();
}

void GUIController::onDeviceCustomEventMenu(wxCommandEvent&)
{
    onDeviceCustomEvent();
}

void GUIController::onDevicePropertiesMenu(wxCommandEvent&)
{
    showDeviceProperties();
}

// Shared by the three device-level auto-use commands. The event id alone tells which rule is
// meant, so the payload carries the hub's identity, both ids and the address whichever it is.
void GUIController::toggleAutoUseForSelection(int eventId)
{
    for (const DeviceTreeItemData& device : selectedDevices()) {
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = device.serverSerial;
        toggle.serverName = device.serverName;
        toggle.serverInterfaceName = device.serverInterfaceName;
        toggle.idProduct = device.idProduct;
        toggle.idVendor = device.idVendor;
        toggle.address = device.address;
        toggle.connectionId = device.connectionId;
        // The state recorded when the command ran; it may have changed by the time the event is
        // handled.
        toggle.state = device.state;
        postPayloadEvent(eventId, toggle);
    }
}

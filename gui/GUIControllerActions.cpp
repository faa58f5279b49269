// The device commands of the main window that take more than one step (use,
// stop, disconnect another client's user, properties, ignore, custom event)
// and its keyboard shortcuts. They ask the user and queue thread events for
// the engine; the tree's records supply every value.
//
// Every question and prompt runs a nested event loop in which hubs and
// devices come and go and the controller itself may be deleted. So each
// command copies the records it needs before the first question, keeps no
// tree item across one, looks a device up again before acting on it, and
// touches nothing once the controller is gone.
#include "engine/Application.h"
#include "engine/DeviceRules.h"
#include "engine/ProductInfo.h"
#include "foundation/Helpers.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/DevicePropertiesController.h"
#include "gui/GUIController.h"
#include "gui/GuiHelpers.h"
#include "gui/TreeItemData.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

namespace {

wxString customEventText; // the last custom event sent, for the whole process

bool inUse(const DeviceTreeItemData& device)
{
    return (device.state & 2) != 0;
}

void postMessage(const wxString& text, long style)
{
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

} // namespace

wxString GUIController::rememberedCustomEvent()
{
    return customEventText;
}

// --- Use, stop, disconnect ----------------------------------------------------

void GUIController::toggleUseSelectedDevices()
{
    if (!treeCtrl)
        return;
    const wxTreeItemId focused = treeCtrl->GetFocusedItem();
    auto* reference = focused.IsOk() ? dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(focused)) : nullptr;
    if (reference == nullptr)
        return;
    // Only devices in the reference device's state are acted on.
    const bool refInUse = inUse(*reference);

    const std::shared_ptr<bool> stillAlive = alive;
    for (const DeviceTreeItemData& device : selectedDevices()) {
        if (!findDeviceItem(device.connectionId, device.address).IsOk())
            continue;
        if (inUse(device) != refInUse)
            continue;
        const QualifiedAddressPayload address(device.address, device.connectionId);
        if (!refInUse) {
            postPayloadEvent(EVT_USE_DEVICE, address);
        } else if (device.isOurs()) {
            postPayloadEvent(EVT_STOP_USING_DEVICE, address);
        } else if (adminMode) {
            if (!disconnectUser(device))
                return;
        } else {
            // Each device in use elsewhere gets its own dialog.
            showDevicePropertiesOf(device);
            if (!*stillAlive)
                return;
        }
    }
}

bool GUIController::disconnectUser(const DeviceTreeItemData& device)
{
    int answer = wxID_YES;
    if (app->configReadBool("/General/KickUserPrompt", true)) {
        const std::shared_ptr<bool> stillAlive = alive;
        wxMessageDialog question(mainFrame.get(),
                                 fillTexts(translate("KICK_DEVICE_USER_QUESTION"), {device.clientId, device.product}),
                                 kProductTitle, wxYES | wxNO | wxCANCEL | wxICON_QUESTION | wxCENTRE);
        question.SetYesNoCancelLabels(translate("YES_BUTTON_LABEL"), translate("YES_NEVER_PROMPT_BUTTON_LABEL"),
                                      translate("NO_BUTTON_LABEL"));
        answer = question.ShowModal();
        if (!*stillAlive)
            return false;
        // Yes, or "Yes, never prompt" on the No button; "No" sits on Cancel.
        if (answer != wxID_YES && answer != wxID_NO)
            return true;
        if (answer == wxID_NO)
            app->configWriteBool("/General/KickUserPrompt", false);
    }
    if (findDeviceItem(device.connectionId, device.address).IsOk())
        postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, device.connectionId));
    return true;
}

// --- Properties ---------------------------------------------------------------

void GUIController::showDeviceProperties()
{
    const std::vector<DeviceTreeItemData> devices = selectedDevices();
    if (!devices.empty())
        showDevicePropertiesOf(devices.front());
}

void GUIController::showDevicePropertiesOf(const DeviceTreeItemData& device)
{
    const wxTreeItemId item = findHubItem(device.connectionId);
    auto* hub = item.IsOk() ? dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item)) : nullptr;
    if (hub == nullptr)
        return;
    DevicePropertiesController dialog(app, mainFrame.get(), device, hub->serverMajor, hub->serverMinor,
                                      hub->serverRevision);
}

// --- Ignore -------------------------------------------------------------------

void GUIController::onIgnoreDevice()
{
    for (const DeviceTreeItemData& device : selectedDevices()) {
        if (!findDeviceItem(device.connectionId, device.address).IsOk())
            continue;
        if (!ignoreDevice(device))
            return;
    }
}

bool GUIController::ignoreDevice(const DeviceTreeItemData& device)
{
    if (inUse(device)) {
        postMessage(translate("STOP_USING_BEFORE_IGNORE_MSG"), wxOK | wxICON_ERROR);
        return true;
    }
    const wxTreeItemId item = findHubItem(device.connectionId);
    auto* hub = item.IsOk() ? dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item)) : nullptr;
    if (hub == nullptr)
        return true;
    const wxString version = wxString::Format("%u.%u.%u", unsigned(hub->serverMajor), unsigned(hub->serverMinor),
                                              unsigned(hub->serverRevision));

    // Hubs from 3.6.7 on can ignore one device by its serial number.
    const bool bySerial = !versionLess(version, "3.6.7") && !device.deviceSerial.empty();
    const wxString vendor = hexText(device.idVendor);
    const wxString product = hexText(device.idProduct);
    const std::shared_ptr<bool> stillAlive = alive;
    int answer;
    if (bySerial) {
        wxMessageDialog question(
            mainFrame.get(),
            fillTexts(translate("SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION"), {vendor, product, device.deviceSerial}),
            kProductTitle, wxYES | wxNO | wxCANCEL | wxICON_QUESTION | wxCENTRE | wxCANCEL_DEFAULT);
        question.SetYesNoCancelLabels(translate("IGNORE_ALL_BUTTON_LABEL"), translate("IGNORE_JUST_THIS_BUTTON_LABEL"),
                                      translate("CANCEL_BUTTON_LABEL"));
        answer = question.ShowModal();
    } else {
        wxMessageDialog question(mainFrame.get(), fillTexts(translate("IGNORE_DEVICE_QUESTION"), {vendor, product}),
                                 kProductTitle, wxYES | wxNO | wxICON_QUESTION | wxCENTRE);
        answer = question.ShowModal();
    }
    if (!*stillAlive)
        return false;
    const bool justThis = bySerial && answer == wxID_NO;
    if (answer != wxID_YES && !justThis)
        return true;
    if (!findDeviceItem(device.connectionId, device.address).IsOk())
        return true;
    IgnoreDevicePayload ignore;
    ignore.idVendor = device.idVendor;
    ignore.idProduct = device.idProduct;
    ignore.connectionId = device.connectionId;
    ignore.deviceSerial = device.deviceSerial;
    ignore.qualifyBySerial = justThis;
    postPayloadEvent(EVT_IGNORE_DEVICE, ignore);
    return true;
}

// --- Custom event -------------------------------------------------------------

void GUIController::onDeviceCustomEvent()
{
    const std::shared_ptr<bool> stillAlive = alive;
    for (const DeviceTreeItemData& device : selectedDevices()) {
        if (!findDeviceItem(device.connectionId, device.address).IsOk())
            continue;
        wxTextEntryDialog prompt(mainFrame.get(), "Please enter a custom event for this device", kProductTitle,
                                 customEventText, wxOK | wxCANCEL | wxCENTRE);
        const int answer = prompt.ShowModal();
        if (!*stillAlive)
            return;
        const wxString text = prompt.GetValue();
        // The same text again is a request too: a port may be cycled twice.
        if (answer != wxID_OK || text.empty())
            continue;
        if (!findDeviceItem(device.connectionId, device.address).IsOk())
            continue;
        postPayloadEvent(EVT_DEVICE_CUSTOM_EVENT, AddressConnIdStringPayload(device.address, device.connectionId, text));
        customEventText = text;
    }
}

// --- Activation and keys ------------------------------------------------------

void GUIController::onTreeItemActivated(wxTreeEvent&)
{
    if (!treeCtrl)
        return;
    const wxTreeItemId focused = treeCtrl->GetFocusedItem();
    if (focused.IsOk() && dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(focused)) != nullptr)
        toggleUseSelectedDevices();
}

void GUIController::onFrameKey(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    // Only these exact combinations are shortcuts; every other key (a bare
    // modifier key too) goes on to the focused control.
    if (key == WXK_F10 && modifiers == wxMOD_SHIFT) {
        if (treeCtrl) {
            const wxTreeItemId focused = treeCtrl->GetFocusedItem();
            openMenuFor(focused.IsOk() ? focused : treeCtrl->GetRootItem(), MenuPlace::Row);
        }
        return;
    }
    if (modifiers == wxMOD_ALT && key == 'D')
        postEvent(EVT_TOGGLE_DEBUG_MODE);
    if (modifiers == wxMOD_ALT && key == 'C') {
        askCustomCommand();
        return;
    }
    if (key == WXK_F8 && modifiers == wxMOD_SHIFT) {
        // Address and connection 0 with no text: every saved password.
        postPayloadEvent(EVT_UPDATE_SAVED_DEVICE_PASSWORD, AddressConnIdStringPayload(0, 0, wxString()));
        postMessage("Cleared all locally saved device passwords", wxOK | wxICON_INFORMATION);
        return;
    }
    if (key == WXK_F9 && modifiers == wxMOD_SHIFT) {
        forgetSavedPassword();
        return;
    }
    event.Skip();
}

void GUIController::askCustomCommand()
{
    const std::shared_ptr<bool> stillAlive = alive;
    wxTextEntryDialog prompt(mainFrame.get(), "Please enter a custom command", kProductTitle, wxString(),
                             wxOK | wxCANCEL | wxCENTRE);
    const int answer = prompt.ShowModal();
    if (!*stillAlive || answer != wxID_OK || prompt.GetValue().empty())
        return;
    postPayloadEvent(EVT_CUSTOM_COMMAND, StringPayload(prompt.GetValue()));
}

void GUIController::forgetSavedPassword()
{
    if (!treeCtrl)
        return;
    const wxTreeItemId focused = treeCtrl->GetFocusedItem();
    auto* device = focused.IsOk() ? dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(focused)) : nullptr;
    if (device == nullptr)
        return;
    wxString saved;
    if (!app->configReadString("/General/PresavedPasswords", saved))
        return;
    const wxString key = hubKeyOf(device->serverName, device->serverSerial, device->serverInterfaceName);
    // Only when the engine would find a pair to remove: "hub1.1" must not
    // take the password of "hub1.12".
    if (!SavedPasswordList(saved).remove(SavedPasswordList::nameOf(key, device->address)))
        return;
    postPayloadEvent(EVT_UPDATE_SAVED_DEVICE_PASSWORD,
                     AddressConnIdStringPayload(device->address, device->connectionId, wxString()));
    postMessage("Cleared the locally saved password for this device", wxOK | wxICON_INFORMATION);
}

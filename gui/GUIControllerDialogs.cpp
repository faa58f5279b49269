// The main window's handlers of the thread events that open dialogs: about,
// ignored devices, a device's password and a hub's administration. Each
// dialog runs modally inside its handler, and thread events go on arriving
// meanwhile: the controller may even be deleted before the dialog returns,
// so nothing of it is touched afterwards unless it is still alive.
#include "engine/Application.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/AboutController.h"
#include "gui/GUIController.h"
#include "gui/ManageIgnoresDialogController.h"
#include "gui/SaveablePasswordDialog.h"
#include "gui/TreeItemData.h"
#include "serveradmin/ServerAdminController.h"

#include <wx/log.h>

void GUIController::onShowAbout(wxThreadEvent&)
{
    AboutController about(mainFrame.get(), app);
}

void GUIController::onShowManageIgnores(wxThreadEvent& event)
{
    AddressConnIdStringPayload hub;
    if (!readPayload(event, hub))
        return;
    ManageIgnoresDialogController dialog(mainFrame.get(), hub.connectionId);
}

void GUIController::onRequestDevicePassword(wxThreadEvent& event)
{
    RequestDevicePasswordPayload request;
    if (!treeCtrl || !readPayload(event, request))
        return;
    const wxTreeItemId item = findHubItem(request.connectionId);
    auto* hub = item.IsOk() ? dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item)) : nullptr;
    if (hub == nullptr)
        return;
    // A hub that asks again while its question is still open would stack
    // one dialog per request.
    const std::pair<uint16_t, uint32_t> device(request.connectionId, request.address);
    if (passwordDialogsOpen.count(device) != 0) {
        wxLogMessage("The password for device %u on connection %u is being asked for already; request dropped",
                     unsigned(request.address), unsigned(request.connectionId));
        return;
    }
    const wxString version = wxString::Format("%u.%u.%u", unsigned(hub->serverMajor), unsigned(hub->serverMinor),
                                              unsigned(hub->serverRevision));
    const bool hideSave = app->configReadBool("/General/HideSaveDevicePasswordCheckbox", false);

    passwordDialogsOpen.insert(device);
    const std::shared_ptr<bool> stillAlive = alive;
    wxString password;
    bool save = false;
    {
        // The hub asks for a user name only after a refused password.
        SaveablePasswordDialog dialog(mainFrame.get(), translate("ENTER_PASSWORD"), version,
                                      request.previousFailed, hideSave);
        password = dialog.getPassword();
        save = dialog.getSavePassword();
    }
    if (!*stillAlive)
        return;
    passwordDialogsOpen.erase(device);
    if (password.empty())
        return;
    const AddressConnIdStringPayload answer(request.address, request.connectionId, password);
    // The engine keeps it pending and saves it once the device is bound.
    if (save)
        postPayloadEvent(EVT_UPDATE_SAVED_DEVICE_PASSWORD, answer);
    postPayloadEvent(EVT_SEND_DEVICE_PASSWORD, answer);
}

void GUIController::onStartServerAdmin(wxThreadEvent& event)
{
    // The copy owns its own buffer and frees it however this ends.
    StartServerAdminPayload payload;
    if (!readPayload(event, payload))
        return;
    if (!adminRequests.take(payload.connectionId)) {
        wxLogWarning("The administration dialog of %s (connection %d) was not asked for; dropped", payload.serverName,
                     static_cast<int>(payload.connectionId));
        return;
    }
    // Nothing of this controller is touched afterwards: it may be gone by then.
    ServerAdminController admin(mainFrame.get(), payload.data, payload.size, payload.connectionId,
                                payload.serverName);
}

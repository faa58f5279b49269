#pragma once
// Fixtures for the tests of the pop-up menus, the device actions and the
// keyboard shortcuts: a main window whose pop-ups are recorded (and shown
// for real only when a test asks), hubs and devices put into its tree, the
// selection set from code, menu commands sent as a pop-up sends them, and
// every event the commands queue recorded.
#include "tests/gui/DialogFixture.h"

#include <wx/menu.h>
#include <wx/uiaction.h>

#include <functional>
#include <vector>

class MenuController : public GUIController {
public:
    using GUIController::GUIController;

    using GUIController::onDeviceCustomEvent;
    using GUIController::onIgnoreDevice;
    using GUIController::onTreeItemRightClick;
    using GUIController::prepareDeviceMenu;
    using GUIController::prepareRootMenu;
    using GUIController::prepareServerMenu;
    using GUIController::showDeviceProperties;
    using GUIController::toggleAutoUseForSelection;
    using GUIController::toggleUseSelectedDevices;

    // The menus popped up, in order.
    std::vector<wxMenu*> popups;
    // Shows them for real; inside runs in the pop-up's own loop and must
    // close it (Escape, or keys that choose an item).
    bool realPopups = false;
    std::function<void(wxMenu*)> inside;

protected:
    void popUpMenu(wxMenu* menu, const wxPoint& where) override
    {
        popups.push_back(menu);
        if (!realPopups)
            return;
        if (inside)
            wxTheApp->CallAfter([this, menu] { inside(menu); });
        GUIController::popUpMenu(menu, where);
    }
};

// What a question showed.
struct SeenQuestion {
    wxString message;
    wxString caption;
    long style = 0;
    wxString yes, no, cancel;
    wxWindow* parent = nullptr;
};

// Answers a message box with answer; records what it showed and runs
// whileOpen first, as events can arrive while a question is open.
class ExpectQuestion : public wxExpectModalBase<wxMessageDialog, ExpectQuestion> {
public:
    explicit ExpectQuestion(int answer, SeenQuestion* seen = nullptr, std::function<void()> whileOpen = {})
        : answer(answer), seen(seen), whileOpen(std::move(whileOpen)) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        if (seen != nullptr)
            *seen = {dialog->GetMessage(), dialog->GetTitle(), dialog->GetMessageDialogStyle(), dialog->GetYesLabel(),
                     dialog->GetNoLabel(), dialog->GetCancelLabel(), dialog->GetParent()};
        if (whileOpen)
            whileOpen();
        return answer;
    }

private:
    int answer;
    SeenQuestion* seen;
    std::function<void()> whileOpen;
};

// Answers a text prompt with value and answer after whileOpen; records what
// it showed.
class AnswerPrompt : public wxExpectModalBase<wxTextEntryDialog, AnswerPrompt> {
public:
    AnswerPrompt(const wxString& value, int answer = wxID_OK, SeenPrompt* seen = nullptr,
                 std::function<void()> whileOpen = {})
        : value(value), answer(answer), seen(seen), whileOpen(std::move(whileOpen)) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override
    {
        if (seen != nullptr) {
            seen->caption = dialog->GetTitle();
            seen->initial = dialog->GetValue();
            seen->parent = dialog->GetParent();
            seen->message.clear();
            for (wxWindow* child : dialog->GetChildren())
                if (auto* text = dynamic_cast<wxStaticText*>(child))
                    seen->message += text->GetLabelText();
        }
        if (whileOpen)
            whileOpen();
        dialog->SetValue(value);
        return answer;
    }

private:
    wxString value;
    int answer;
    SeenPrompt* seen;
    std::function<void()> whileOpen;
};

// Every id a menu command, device action or key may queue.
inline std::vector<int> commandEventIds()
{
    return {EVT_TOGGLE_AUTO_FIND, EVT_INSTALL_UNINSTALL_SERVICE, EVT_TOGGLE_AUTO_USE_ALL, EVT_SHOW_LOG_VIEWER,
            EVT_SHOW_ABOUT, EVT_APP_EXIT_REQUEST, EVT_TOGGLE_AUTO_USE_HUB, EVT_USE_DEVICE, EVT_STOP_USING_DEVICE,
            EVT_PERFORM_STOP_USING_DEVICE, EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_TOGGLE_AUTO_USE_DEVICE,
            EVT_TOGGLE_AUTO_USE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_IGNORE_DEVICE, EVT_DEVICE_CUSTOM_EVENT,
            EVT_TOGGLE_DEBUG_MODE, EVT_CUSTOM_COMMAND, EVT_UPDATE_SAVED_DEVICE_PASSWORD, EVT_LIST_REVERSE_CLIENTS,
            EVT_GET_TIME_IN_USE};
}

// Takes the events that the main window would answer with a dialog of its
// own (a message box, the about dialog), so that a test sees only what the
// command queued.
class Swallow : public wxEvtHandler {
public:
    explicit Swallow(std::vector<int> ids) : ids(std::move(ids))
    {
        for (int id : this->ids)
            wxTheApp->Bind(wxEVT_THREAD, &Swallow::onEvent, this, id);
    }
    ~Swallow() override
    {
        for (int id : ids)
            wxTheApp->Unbind(wxEVT_THREAD, &Swallow::onEvent, this, id);
    }

private:
    void onEvent(wxThreadEvent&) {}
    std::vector<int> ids;
};

class MenuFixture : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void TearDown() override
    {
        recorder.reset();
        swallow.reset();
        menus = nullptr;
        GuiFixture::TearDown();
    }

    // The main window, its pop-ups recorded; the recorder bound after it,
    // so that it sees the commands' events first.
    MenuController& start(int adminMode = 0)
    {
        recorder.reset();
        swallow.reset();
        controller.reset();
        pumpGui();
        auto made = std::make_unique<MenuController>(wxString(), &app, adminMode);
        menus = made.get();
        controller = std::move(made);
        swallow = std::make_unique<Swallow>(std::vector<int>{EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_SHOW_ABOUT});
        recorder = std::make_unique<EventRecorder>(commandEventIds());
        controller->start();
        pumpGui();
        return *menus;
    }

    // Every menu item kept: "Use All on this Hub", "Ignore..." and "Reverse
    // Clients..." are pruned by default.
    void showAllItems()
    {
        app.configWriteString("/General/ShowMenuItems", "Use All on this Hub");
        app.configWriteString("/General/HideMenuItems", "");
    }

    void post(const ConnectionEvent& hub)
    {
        postPayloadEvent(EVT_CONNECTION_STATE, hub);
        pumpGui();
    }

    void post(const DeviceEvent& device)
    {
        postPayloadEvent(EVT_DEVICE_STATE, device);
        pumpGui();
    }

    wxTreeCtrl* tree() const { return controller->tree(); }

    wxTreeItemId hubItem(uint16_t connectionId) const
    {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId item = tree()->GetFirstChild(tree()->GetRootItem(), cookie); item.IsOk();
             item = tree()->GetNextChild(tree()->GetRootItem(), cookie)) {
            auto* data = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(item));
            if (data != nullptr && data->connectionId == connectionId)
                return item;
        }
        return wxTreeItemId();
    }

    wxTreeItemId deviceItem(uint16_t connectionId, uint32_t address) const
    {
        const wxTreeItemId hub = hubItem(connectionId);
        if (!hub.IsOk())
            return wxTreeItemId();
        wxTreeItemIdValue cookie;
        for (wxTreeItemId item = tree()->GetFirstChild(hub, cookie); item.IsOk();
             item = tree()->GetNextChild(hub, cookie)) {
            auto* data = dynamic_cast<DeviceTreeItemData*>(tree()->GetItemData(item));
            if (data != nullptr && data->address == address)
                return item;
        }
        return wxTreeItemId();
    }

    // Selects exactly these items, the focused one (the first unless focus
    // is given) last: the tree focuses the item it selected last.
    void select(std::vector<wxTreeItemId> items, wxTreeItemId focus = wxTreeItemId())
    {
        tree()->UnselectAll();
        if (!focus.IsOk() && !items.empty())
            focus = items.front();
        for (const wxTreeItemId& item : items)
            if (item != focus)
                tree()->SelectItem(item);
        if (focus.IsOk())
            tree()->SelectItem(focus);
        pumpGui();
    }

    size_t selectedCount() const
    {
        wxArrayTreeItemIds selected;
        return tree()->GetSelections(selected);
    }

    // Sends the command of that menu item as a pop-up of the tree does: to
    // the tree, from where it goes up to the frame.
    void choose(const char* item)
    {
        wxCommandEvent command(wxEVT_MENU, XRCID(item));
        tree()->GetEventHandler()->ProcessEvent(command);
        pumpGui();
    }

    // A right click on item as the tree reports it.
    void rightClick(const wxTreeItemId& item)
    {
        wxTreeEvent click(wxEVT_TREE_ITEM_RIGHT_CLICK, tree(), item);
        menus->onTreeItemRightClick(click);
        pumpGui();
    }

    static wxMenuItem* item(wxMenu* menu, const char* name) { return menu->FindItem(XRCID(name)); }

    MenuController* menus = nullptr;
    std::unique_ptr<Swallow> swallow;
    std::unique_ptr<EventRecorder> recorder;
};

// A hub at version major.minor.revision.
inline ConnectionEvent hubAt(uint16_t connectionId, const wxString& name, uint8_t major, uint8_t minor,
                             uint8_t revision)
{
    ConnectionEvent hub = hubEvent(connectionId, name);
    hub.serverMajor = major;
    hub.serverMinor = minor;
    hub.serverRevision = revision;
    return hub;
}

// A device that knows its hub's name and serial, as the hub reports it.
inline DeviceEvent deviceOn(const ConnectionEvent& hub, uint32_t address, const wxString& product,
                            uint8_t state = 1)
{
    DeviceEvent device = deviceEvent(hub.connectionId, address, product, state);
    device.serverName = hub.serverName;
    device.serverSerial = hub.serverSerial;
    device.serverInterfaceName = hub.interfaceName;
    device.idVendor = 0x1234;
    device.idProduct = 0x00af;
    return device;
}

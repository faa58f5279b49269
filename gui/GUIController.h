#pragma once
// The desktop form of the engine's user interface: the main window with the
// hub and device tree, its pop-up menus, the tray icon, the log viewer and
// the window that collects list messages. It follows the engine through
// thread events on the application object and talks back the same way.
// Main thread only.
//
// Lifetime: built hidden, shown by start. The service's window calls stop
// and then deletes it; the engine's shutdown deletes it without stop. Either
// way nothing stays bound and no window stays behind.
#include "engine/Controller.h"
#include "foundation/Payloads.h"
#include "serveradmin/ServerAdminRequests.h"

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/listctrl.h>
#include <wx/treectrl.h>
#include <wx/weakref.h>

#include <deque>
#include <memory>
#include <set>
#include <vector>
#include <utility>

class ConnectionTreeItemData;
class CustomLogViewerController;
class DeviceTreeItemData;
class QvuiTaskbarIcon;
class wxMemoryFSHandler;
class wxMenu;
class wxPNGHandler;

class GUIController : public Controller {
public:
    GUIController(const wxString& logTarget, Application* app, int adminMode);
    ~GUIController() override;

    void start() override;
    void stop() override;

    // The tree image of a device, chosen when its item is created.
    static int deviceIconIndex(const DeviceEvent& event);

    // Single message boxes wait here while one is open; beyond this many the
    // text goes to the log instead.
    static constexpr size_t kMaxWaitingMessages = 20;
    // The list window keeps the newest this many messages.
    static constexpr int kMaxListMessages = 200;

    wxFrame* frame() const { return mainFrame.get(); }
    wxTreeCtrl* tree() const { return treeCtrl.get(); }
    wxMenu* rootPopupMenu() const { return rootMenu; }
    wxMenu* serverPopupMenu() const { return serverMenu; }
    wxMenu* devicePopupMenu() const { return deviceMenu; }
    CustomLogViewerController* logViewerController() const { return logViewer; }
    QvuiTaskbarIcon* trayIcon() const { return taskbarIcon; }
    wxDialog* listWindow() const { return listMsgBox.get(); }
    // The statistics viewer; null while none is open.
    wxDialog* statisticsWindow() const { return statisticsViewer.get(); }

    // The default of the next custom-event prompt: the last text sent, for
    // the whole process.
    static wxString rememberedCustomEvent();

protected:
    // Thread events.
    void onConnectionEvent(wxThreadEvent& event);
    void onDeviceEvent(wxThreadEvent& event);
    void onDeviceComPort(wxThreadEvent& event);
    void onLookupStatusText(wxThreadEvent& event);
    void onShowMainFrame(wxThreadEvent& event);
    void onHideMainFrame(wxThreadEvent& event);
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void onShowStatistics(wxThreadEvent& event);
    // Dialogs that thread events open (GUIControllerDialogs.cpp).
    void onShowAbout(wxThreadEvent& event);
    void onShowManageIgnores(wxThreadEvent& event);
    void onRequestDevicePassword(wxThreadEvent& event);
    void onStartServerAdmin(wxThreadEvent& event);

    // Hides the main window into the tray. A tray can be missing from the
    // start or go away later (its program ended); a window hidden then could
    // never be reached again, so it is minimised into the taskbar instead.
    // True when it went into the tray.
    bool hideMainFrame();
    // Whether the window carries a taskbar entry. A shown window always
    // does: a window manager leaves a window without one out of Alt+Tab and
    // does not give it the keyboard back when a dialog above it closes. Only
    // a window hidden into the tray goes without one.
    void showInTaskbar(bool entry);

    // Window events.
    void onFrameSize(wxSizeEvent& event);
    void onFrameClose(wxCloseEvent& event);
    void onTreeSelectionChanged(wxTreeEvent& event);
    void onTreeItemCollapsed(wxTreeEvent& event);
    void onListMsgBoxOk(wxCommandEvent& event);
    void onStatisticsViewerClose(wxCloseEvent& event);

    // Pop-up menus (GUIControllerMenus.cpp). Each show prepares its menu for
    // the item at hand, then pops it up; the command runs after it closed
    // and reads the selection afresh.
    // Where a pop-up opens: at the mouse for a click, at the row of its
    // item for a key (the mouse may be anywhere then).
    enum class MenuPlace { Mouse, Row };
    void onTreeItemRightClick(wxTreeEvent& event);
    // where: in the tree's client area; wxDefaultPosition for the mouse.
    void showRootMenu(const wxPoint& where);
    void showServerMenu(const ConnectionTreeItemData& hub, const wxPoint& where);
    void showDeviceMenu(const DeviceTreeItemData& device, const wxPoint& where);
    void prepareRootMenu();
    void prepareServerMenu(const ConnectionTreeItemData& hub);
    void prepareDeviceMenu(const DeviceTreeItemData& device);
    // Opens the menu of item (root, hub or device) after selecting it.
    void openMenuFor(const wxTreeItemId& item, MenuPlace place);
    // The point below item's label, scrolled into view, in the tree's
    // client area.
    wxPoint menuPlaceAtRow(const wxTreeItemId& item);
    // Shows a prepared menu in the tree at where (wxDefaultPosition: at the
    // mouse); modal.
    virtual void popUpMenu(wxMenu* menu, const wxPoint& where);
    void toggleAutoUseForSelection(int eventId);

    // Menu commands.
    void onAutoFind(wxCommandEvent& event);
    void onManualHubs(wxCommandEvent& event);
    void onInstallUninstallService(wxCommandEvent& event);
    void onAutoShareAll(wxCommandEvent& event);
    void onAutoMinimize(wxCommandEvent& event);
    void onAlwaysOnTop(wxCommandEvent& event);
    void onSystemMessages(wxCommandEvent& event);
    void onSettings(wxCommandEvent& event);
    void onAbout(wxCommandEvent& event);
    void onExit(wxCommandEvent& event);
    void onAutoShareServer(wxCommandEvent& event);
    void onShareServer(wxCommandEvent& event);
    void onReverseClients(wxCommandEvent& event);
    void onServerProperties(wxCommandEvent& event);
    void onShare(wxCommandEvent& event);
    void onAutoShareDevice(wxCommandEvent& event);
    void onAutoSharePort(wxCommandEvent& event);
    void onAutoShareDevicePort(wxCommandEvent& event);
    void onIgnoreDeviceMenu(wxCommandEvent& event);
    void onDeviceCustomEventMenu(wxCommandEvent& event);
    void onDevicePropertiesMenu(wxCommandEvent& event);

    // Device actions and keys (GUIControllerActions.cpp). Each works on
    // copies of the records it read at its start: a question or prompt runs
    // a nested loop in which items can go, and a device that went meanwhile
    // is skipped.
    void toggleUseSelectedDevices();
    void showDeviceProperties();
    void onIgnoreDevice();
    void onDeviceCustomEvent();
    void onTreeItemActivated(wxTreeEvent& event);
    void onFrameKey(wxKeyEvent& event);

    // Copies of the records of the selected items of that kind, in tree order.
    std::vector<ConnectionTreeItemData> selectedHubs() const;
    std::vector<DeviceTreeItemData> selectedDevices() const;
    // The item of a device; not ok when the hub no longer lists it.
    wxTreeItemId findDeviceItem(uint16_t connectionId, uint32_t address) const;

    // The hub item of a connection; not ok when there is none.
    wxTreeItemId findHubItem(uint16_t connectionId) const;

    wxWeakRef<wxFrame> mainFrame;
    wxWeakRef<wxTreeCtrl> treeCtrl;
    bool startMinimized = false;
    wxMenu* rootMenu = nullptr;
    wxMenu* serverMenu = nullptr;
    wxMenu* deviceMenu = nullptr;
    CustomLogViewerController* logViewer = nullptr;
    QvuiTaskbarIcon* taskbarIcon = nullptr;
    // One owner: this controller, unless the frame (its parent) dies first.
    wxWeakRef<wxDialog> listMsgBox;
    wxWeakRef<wxListCtrl> listCtrl;
    bool showListOnNextMessage = false;
    int listMessageCount = 0;
    // One at a time; a child of the frame, so it may go with it.
    wxWeakRef<wxDialog> statisticsViewer;

private:
    void loadUserInterface();
    void pruneMenu(wxMenu* menu, const wxString& menuName);
    void initTreeImages();
    void restoreFrameGeometry(const wxIcon& icon);
    void addRootItem();
    void bindThreadEvents();
    void unbindThreadEvents();
    void bindUIEvents();
    void unbindUIEvents();
    void createListWindow();
    void showMessageBox(const MessageBoxEvent& message);
    void releaseWindows();
    void bindMenuCommands(bool bind);
    wxString hubKeyOf(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName) const;
    // The properties dialog of that device, over its hub's version; nothing
    // when the hub's item is gone.
    void showDevicePropertiesOf(const DeviceTreeItemData& device);
    // Disconnects another client's user from the device (administrator),
    // asking first unless told never to; false when this controller went
    // while the question was open.
    bool disconnectUser(const DeviceTreeItemData& device);
    bool ignoreDevice(const DeviceTreeItemData& device);
    void forgetSavedPassword();
    void askCustomCommand();

    wxPNGHandler* pngHandler = nullptr; // registered by this controller; null when one was there
    wxMemoryFSHandler* memoryFsHandler = nullptr;
    bool threadEventsBound = false;
    bool uiEventsBound = false;
    std::deque<MessageBoxEvent> waitingMessages;
    bool showingMessage = false;
    // Devices (connection id, address) whose password dialog is open: one
    // dialog per device at a time.
    std::set<std::pair<uint16_t, uint32_t>> passwordDialogsOpen;
    // The hubs whose administration dialog the user asked for.
    ServerAdminRequests adminRequests;
    // Cleared by the destructor: a modal box that returns after its
    // controller was deleted must not touch it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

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
#include <utility>

class CustomLogViewerController;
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

    // Window events.
    void onFrameSize(wxSizeEvent& event);
    void onFrameClose(wxCloseEvent& event);
    void onTreeSelectionChanged(wxTreeEvent& event);
    void onTreeItemCollapsed(wxTreeEvent& event);
    void onListMsgBoxOk(wxCommandEvent& event);
    void onStatisticsViewerClose(wxCloseEvent& event);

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

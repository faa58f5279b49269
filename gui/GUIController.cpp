/*
 * Runs the main window: a tree with a root, the hubs below it and their devices below those, along
 * with its context menus, taskbar icon, message windows and statistics viewer. Thread events bound
 * on wxTheApp bring connection, device and message payloads; their handlers find the matching tree
 * item by connection id and address and rewrite its label, image and item data, so the tree itself
 * holds the shown state. The constructor loads the embedded XRC description before it asks for the
 * frame or a menu, and binds the window events last. Both stop() and the destructor may take the
 * windows down, so window pointers are cleared as they go and handlers test them first.
 */
#include "gui/GUIController.h"

#include "engine/Application.h"
#include "engine/ProductInfo.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/CustomLogViewerController.h"
#include "gui/GuiHelpers.h"
#include "gui/PassedOnEvent.h"
#include "gui/QvuiTaskbarIcon.h"
#include "gui/StatisticsViewer.h"
#include "gui/TreeItemData.h"

#include <wx/app.h>
#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/vector.h>
#include <wx/xrc/xmlres.h>

#include <iterator>

namespace {

// The same names register the files in the memory file system and remove them again in the
// destructor. The URL is the first name behind the "memory:" scheme, so the two have to change
// together.
const char* const kDescriptionFile = "UserInterface.xrc";
const char* const kDescriptionUrl = "memory:UserInterface.xrc";
const char* const kIconFile = "usb.png";

// Image list of the tree, in index order.
const char* const kTreeImages[] = {
    "bullet_red.svg", "bullet_orange.svg", "bullet_green.svg", "lock_yellow.svg", "star.svg",
    "webcam.svg", "iphone.svg", "mass_storage.svg", "printer.svg", "bluetooth.svg",
    "keyboard.svg", "mouse.svg", "connect.svg", "audio.svg", "monitor_link.svg",
    "smartcard.svg", "serial.svg", "wheel.svg", "ilok.svg",
};

// The values are positions in kTreeImages and have to move with it. Position 12, connect.svg, has
// an image there but no name here, which is why the values jump from 11 to 13.
enum TreeImage {
    IMAGE_RED = 0, IMAGE_ORANGE = 1, IMAGE_GREEN = 2, IMAGE_LOCK = 3, IMAGE_STAR = 4,
    IMAGE_WEBCAM = 5, IMAGE_PHONE = 6, IMAGE_STORAGE = 7, IMAGE_PRINTER = 8, IMAGE_BLUETOOTH = 9,
    IMAGE_KEYBOARD = 10, IMAGE_MOUSE = 11, IMAGE_AUDIO = 13, IMAGE_MONITOR = 14,
    IMAGE_SMARTCARD = 15, IMAGE_SERIAL = 16, IMAGE_WHEEL = 17, IMAGE_DONGLE = 18,
};

// Positions count here too: handleDisplayCoalescableMessageBox picks 0 for an error, 1 for a
// warning and 2 for the rest.
const char* const kListImages[] = {"sign-error-icon.svg", "sign-warning-icon.svg", "sign-info-icon.svg"};

// Applies when the configuration has no HideMenuItems entry. The parts are translation keys, not
// labels; pruneMenu splits them at the commas and translates them before it looks for the items.
wxString defaultHideList()
{
    return "IGNORE_DEVICE_MENU_ITEM,REVERSE_CLIENTS_MENU_ITEM,CHECK_FOR_UPDATES_MENU_ITEM";
}

// Tells a translation key from a plain label by the absence of lower case letters:
// "IGNORE_DEVICE_MENU_ITEM" passes, "Ignore Device" does not. Text without any letters passes as
// well.
bool isKey(const wxString& text)
{
    return text == text.Upper();
}

// The first item whose label, without mnemonics and accelerator, is text.
wxMenuItem* findItemByLabel(wxMenu* menu, const wxString& text)
{
    // The range covers the top level of the menu; items inside a submenu are not searched.
    for (wxMenuItem* item : menu->GetMenuItems()) {
        if (!item->IsSeparator() && item->GetItemLabelText() == text)
            return item;
    }
    return nullptr;
}

// The resource comes as a string holding one byte per character, and Latin-1 turns it back into
// those bytes. The size is the bundle's default size; the SVG is drawn anew for higher display
// scales.
wxBitmapBundle embeddedSvg(const char* name, const wxSize& size)
{
    const wxCharBuffer bytes = getEmbeddedResource(name).mb_str(wxConvISO8859_1);
    return wxBitmapBundle::FromSVG(bytes.data(), size);
}

// The in-use part of a device's label; empty while nobody uses it.
wxString inUseSuffix(bool inUse, bool ours, bool hideClientInfo, const wxString& clientId,
                     const wxString& hostname, const Bytes4& ip, const Bytes16& ip6)
{
    // The order of the tests decides: use by this client is named even when the hub hides client
    // details, and user and host appear once neither of the first two cases applies.
    if (!inUse)
        return wxString();
    if (ours)
        return translate("IN_USE_BY_YOU");
    if (hideClientInfo)
        return translate("IN_USE_ELSEWHERE");
    return fillTexts(translate("IN_USE_BY_AT"),
                     {deviceUserName(clientId), deviceUserHost(hostname, ip, ip6)});
}

// A device is ours when the connection it was reported on is also the one it is bound to. The
// caller tests first that the device is in use at all.
bool isOurs(const DeviceEvent& device)
{
    return device.connectionUUID == device.boundConnectionUUID;
}

wxString deviceName(const wxString& nickname, const wxString& product)
{
    return nickname.empty() ? product : nickname;
}

} // namespace

// The thread events of the main window, in binding order.
#define QX_GUI_THREAD_BINDINGS(X) \
    X(EVT_CONNECTION_STATE, onConnectionEvent) \
    X(EVT_DEVICE_STATE, onDeviceEvent) \
    X(EVT_SHOW_ABOUT, onShowAbout) \
    X(EVT_SHOW_MAIN_FRAME, onShowMainFrame) \
    X(EVT_LOOKUP_STATUS_TEXT, onLookupStatusText) \
    X(EVT_HIDE_MAIN_FRAME, onHideMainFrame) \
    X(EVT_DISPLAY_SINGLE_MESSAGE_BOX, handleDisplaySingleMessageBox) \
    X(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, handleDisplayCoalescableMessageBox) \
    X(EVT_START_SERVER_ADMIN, onStartServerAdmin) \
    X(EVT_REQUEST_DEVICE_PASSWORD, onRequestDevicePassword) \
    X(EVT_SHOW_STATISTICS, onShowStatistics) \
    X(EVT_SHOW_MANAGE_IGNORES, onShowManageIgnores) \
    X(EVT_DEVICE_COM_PORT, onDeviceComPort)

// The order matters. The description has to be loaded before the frame and menus can be made from
// it, and the tree needs its images before the root item refers to one. Without a frame the
// controller still comes up, and the tree and frame steps return early.
GUIController::GUIController(const wxString& logTarget, Application* app, int adminMode)
    : Controller(logTarget, app, adminMode)
{
    loadUserInterface();

    mainFrame = wxXmlResource::Get()->LoadFrame(nullptr, "mainFrame");
    startMinimized = app->startMinimized;
    if (mainFrame)
        wxTheApp->SetTopWindow(mainFrame);
    app->guiRunning = true;

    if (mainFrame) {
        treeCtrl = XRCCTRL(*mainFrame, "treeCtrl", wxTreeCtrl);
        // A tree's own least size is that of all its rows: the frame could
        // then never be smaller than its hubs. A fixed least size leaves
        // its scroll bars room and the frame free above it.
        if (treeCtrl) {
            treeCtrl->SetMinSize(mainFrame->FromDIP(wxSize(160, 100)));
            mainFrame->SetMinClientSize(treeCtrl->GetMinSize());
        }
    }
    rootMenu = wxXmlResource::Get()->LoadMenu("RootMenu");
    serverMenu = wxXmlResource::Get()->LoadMenu("ServerMenu");
    deviceMenu = wxXmlResource::Get()->LoadMenu("DeviceMenu");

    // The name passed here is what a "Menu^Entry" part of the hide list is compared with, so it
    // has to stay equal to the resource name that users write in the configuration.
    pruneMenu(rootMenu, "RootMenu");
    pruneMenu(serverMenu, "ServerMenu");
    pruneMenu(deviceMenu, "DeviceMenu");

    logViewer = new CustomLogViewerController(mainFrame, logTarget);
    taskbarIcon = nullptr;
    listMessageCount = 0;

    bindThreadEvents();
    initTreeImages();
    const wxIcon icon = QvuiTaskbarIcon::loadIcon(kIconFile);
    restoreFrameGeometry(icon);
    taskbarIcon = new QvuiTaskbarIcon(icon);
    addRootItem();
    // Bound after restoreFrameGeometry, so that the size set there does not run onFrameSize and
    // get written straight back to the configuration.
    bindUIEvents();
}

// Clears the shared flag first, because a message box loop of this controller may still be on the
// stack and looks at the flag once its box closes. The thread events go before the windows, so no
// handler runs against a half released controller.
GUIController::~GUIController()
{
    *alive = false;
    unbindThreadEvents();
    releaseWindows();

    // The popup menus belong to no menu bar or window, so nothing else deletes them.
    delete rootMenu;
    delete serverMenu;
    delete deviceMenu;
    rootMenu = serverMenu = deviceMenu = nullptr;

    wxXmlResource::Get()->Unload(kDescriptionUrl);
    // RemoveHandler takes the handler off the file system's list but leaves it to the caller to
    // delete. The image handler below is different: wxImage deletes the one it removes. It is set
    // only if this controller registered it, so a handler of another part stays.
    if (memoryFsHandler != nullptr) {
        wxMemoryFSHandler::RemoveFile(kDescriptionFile);
        wxMemoryFSHandler::RemoveFile(kIconFile);
        wxFileSystem::RemoveHandler(memoryFsHandler);
        delete memoryFsHandler;
    }
    if (pngHandler != nullptr)
        wxImage::RemoveHandler("PNG file");
}

// Every window goes exactly once, whichever of stop, the frame or this
// controller gets there first.
void GUIController::releaseWindows()
{
    delete logViewer;
    logViewer = nullptr;
    delete taskbarIcon;
    taskbarIcon = nullptr;
    if (listMsgBox) {
        // The member is cleared before the dialog is deleted, so that code run by the deletion
        // finds no window instead of a dying one. The viewer and the frame below follow the same
        // pattern.
        wxDialog* dialog = listMsgBox.get();
        listMsgBox = nullptr;
        delete dialog;
    }
    listCtrl = nullptr;
    if (statisticsViewer) {
        wxDialog* viewer = statisticsViewer.get();
        statisticsViewer = nullptr;
        delete viewer;
    }
    // Has to come before mainFrame is cleared, since it unbinds through that pointer. After stop()
    // the frame is already gone and the call returns at once.
    unbindUIEvents();
    if (mainFrame) {
        wxFrame* frame = mainFrame.get();
        mainFrame = nullptr;
        treeCtrl = nullptr;
        frame->Destroy();
    }
}

void GUIController::loadUserInterface()
{
    // The XRC loader is one object for the whole process and keeps its handlers, so a second
    // controller must not add them again.
    static bool loaderReady = false;
    if (!loaderReady) {
        wxXmlResource::Get()->InitAllHandlers();
        loaderReady = true;
    }
    // Another part of the program may have registered one already; the
    // image list keeps a handler registered twice only once.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        pngHandler = new wxPNGHandler;
        pngHandler->SetName("PNG file");
        pngHandler->SetExtension("png");
        pngHandler->SetType(wxBITMAP_TYPE_PNG);
        pngHandler->SetMimeType("image/png");
        wxImage::AddHandler(pngHandler);
    }
    memoryFsHandler = new wxMemoryFSHandler;
    wxFileSystem::AddHandler(memoryFsHandler);

    // The keys in the description are replaced by texts in the current language before the XML is
    // parsed, so the menus and the frame are created translated. A later change of language does
    // not reach them.
    const wxCharBuffer description = translateText(getEmbeddedResource(kDescriptionFile)).utf8_str();
    wxMemoryFSHandler::AddFileWithMimeType(kDescriptionFile, description.data(), description.length(), "text/xml");
    // Latin-1 keeps one byte per character. UTF-8 would turn a byte above 127, such as the 0x89
    // that opens a PNG, into two and spoil the image.
    const wxCharBuffer icon = getEmbeddedResource(kIconFile).mb_str(wxConvISO8859_1);
    wxMemoryFSHandler::AddFileWithMimeType(kIconFile, icon.data(), icon.length(), "image/png");

    wxXmlResource::Get()->Load(kDescriptionUrl);
}

// Fits a freshly loaded menu to the configuration: takes out the items to hide, settles the label
// of the service item, then closes the gaps. It has to run before the menu is first shown, and a
// menu that failed to load is skipped.
void GUIController::pruneMenu(wxMenu* menu, const wxString& menuName)
{
    if (menu == nullptr)
        return;

    // This item is opt-in: it goes unless ShowMenuItems contains its translated label.
    const wxString useAll = translate("USE_DEVICES_ON_HUB_MENU_ITEM");
    if (!app->configReadString("/General/ShowMenuItems", wxString()).Contains(useAll)) {
        if (wxMenuItem* item = findItemByLabel(menu, useAll))
            menu->Destroy(item);
    }

    wxString hideList = app->configReadString("/General/HideMenuItems", defaultHideList());
    if (!hideList.empty())
        hideList += ",";
    // Added to whatever the user configured, so this item goes even when the configured list is
    // empty.
    hideList += translate("HOTKEYS_EVENT_HANDLER_MENU_ITEM");

    // Walks the comma separated list. With "A,ServerMenu^B" the first comma is at 1, giving "A"
    // and a new start of 2; the second part has no comma after it, so it runs to the end and is
    // the last. Its caret splits it into target "ServerMenu" and entry "B", so B goes from that
    // menu alone, while A goes from whichever menu has it.
    size_t start = 0;
    for (;;) {
        const size_t comma = hideList.find(',', start);
        const wxString token = hideList.substr(start, comma == wxString::npos ? wxString::npos : comma - start);
        wxString target;
        wxString entry = token;
        const size_t caret = token.find('^');
        if (caret != wxString::npos) {
            target = token.Left(caret);
            entry = token.Mid(caret + 1);
        }
        // The part is tried as a literal label first and then, if it looks like a key, as a
        // translation key, so both spellings work in the configuration.
        wxMenuItem* item = findItemByLabel(menu, entry);
        if (item == nullptr && isKey(entry))
            item = findItemByLabel(menu, translate(entry));
        if (item != nullptr && (target.empty() || target == menuName))
            menu->Destroy(item);
        if (comma == wxString::npos)
            break;
        start = comma + 1;
    }

    // During the loop above the item still carried its placeholder label, so the hide list could
    // not match its final text. That is tested here, once the running mode has decided between
    // install and uninstall.
    if (wxMenuItem* service = findItemByLabel(menu, "INSTALLUNINSTALLSERVICEMENUITEM")) {
        const wxString label = translate(app->runningAsServiceGUI ? "UNINSTALL_SERVICE_TEXT" : "INSTALL_SERVICE_TEXT");
        if (app->configReadString("/General/HideMenuItems", defaultHideList()).Contains(label))
            menu->Destroy(service);
        else
            service->SetItemLabel(label);
    }

    // Removed items can leave separators side by side. Destroying one changes the list being
    // walked, so the walk stops and starts over: item, separator, separator, item loses the second
    // separator in the first pass, and the next pass finds nothing and ends the loop.
    bool again = true;
    while (again) {
        again = false;
        bool previousSeparator = false;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (item->IsSeparator() && previousSeparator) {
                menu->Destroy(item);
                again = true;
                break;
            }
            previousSeparator = item->IsSeparator();
        }
    }
}

void GUIController::initTreeImages()
{
    if (!treeCtrl)
        return;
    wxVector<wxBitmapBundle> images;
    for (const char* name : kTreeImages)
        images.push_back(embeddedSvg(name, wxSize(14, 14)));
    treeCtrl->SetImages(images);
}

// Sizes and places the frame from the saved values; it is shown later, by start().
void GUIController::restoreFrameGeometry(const wxIcon& icon)
{
    if (!mainFrame)
        return;
    mainFrame->SetIcon(icon);
    long width = app->configReadLong("/General/MainFrameWidth", 400);
    long height = app->configReadLong("/General/MainFrameHeight", 250);
    if (width < 1 || height < 1) {
        // A frame of no size could never be seen or grabbed again.
        width = 400;
        height = 250;
    }
    mainFrame->SetSize(static_cast<int>(width), static_cast<int>(height));
    mainFrame->SetTitle(kProductTitle);

    const long x = app->configReadLong("/General/MainFrameX", 0);
    const long y = app->configReadLong("/General/MainFrameY", 0);
    // A coordinate below 1 counts as not saved, so 0, the default, centres the frame, and so does
    // a window saved at the very left or top edge. The display test catches a position on a
    // monitor that is no longer connected.
    if (x < 1 || y < 1 || wxDisplay::GetFromPoint(wxPoint(static_cast<int>(x), static_cast<int>(y))) == wxNOT_FOUND)
        mainFrame->Centre(wxBOTH);
    else
        mainFrame->Move(static_cast<int>(x), static_cast<int>(y));

    if (app->configReadBool("/General/AlwaysOnTop", false))
        mainFrame->SetWindowStyleFlag(mainFrame->GetWindowStyleFlag() | wxSTAY_ON_TOP);
}

void GUIController::addRootItem()
{
    if (!treeCtrl)
        return;
    treeCtrl->AddRoot(translate("TREE_ROOT_LABEL"), IMAGE_MONITOR, IMAGE_MONITOR, new RootTreeItemData);
}

// The events share the type wxEVT_THREAD and are told apart by their id. Bind and unbind expand
// the same list, so a handler added there is also removed. The flag keeps a second call from
// binding twice, which would run each handler twice.
void GUIController::bindThreadEvents()
{
    if (threadEventsBound)
        return;
#define QX_BIND(id, handler) wxTheApp->Bind(wxEVT_THREAD, &GUIController::handler, this, id);
    QX_GUI_THREAD_BINDINGS(QX_BIND)
#undef QX_BIND
    threadEventsBound = true;
}

void GUIController::unbindThreadEvents()
{
    if (!threadEventsBound)
        return;
#define QX_UNBIND(id, handler) wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handler, this, id);
    QX_GUI_THREAD_BINDINGS(QX_UNBIND)
#undef QX_UNBIND
    threadEventsBound = false;
}

void GUIController::bindUIEvents()
{
    if (!mainFrame || uiEventsBound)
        return;
    mainFrame->Bind(wxEVT_SIZE, &GUIController::onFrameSize, this);
    mainFrame->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onFrameClose, this);
    const int tree = XRCID("treeCtrl");
    mainFrame->Bind(wxEVT_TREE_SEL_CHANGED, &GUIController::onTreeSelectionChanged, this, tree);
    mainFrame->Bind(wxEVT_TREE_ITEM_COLLAPSED, &GUIController::onTreeItemCollapsed, this, tree);
    mainFrame->Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::onTreeItemRightClick, this, tree);
    mainFrame->Bind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::onTreeItemActivated, this, tree);
    bindMenuCommands(true);
    mainFrame->Bind(wxEVT_CHAR_HOOK, &GUIController::onFrameKey, this);
    uiEventsBound = true;
}

// Mirrors bindUIEvents line by line: Unbind finds a binding by its type, handler and id, so one
// added there has to be added here with the same arguments.
void GUIController::unbindUIEvents()
{
    if (!mainFrame || !uiEventsBound)
        return;
    mainFrame->Unbind(wxEVT_SIZE, &GUIController::onFrameSize, this);
    mainFrame->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::onFrameClose, this);
    const int tree = XRCID("treeCtrl");
    mainFrame->Unbind(wxEVT_TREE_SEL_CHANGED, &GUIController::onTreeSelectionChanged, this, tree);
    mainFrame->Unbind(wxEVT_TREE_ITEM_COLLAPSED, &GUIController::onTreeItemCollapsed, this, tree);
    mainFrame->Unbind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::onTreeItemRightClick, this, tree);
    mainFrame->Unbind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::onTreeItemActivated, this, tree);
    bindMenuCommands(false);
    mainFrame->Unbind(wxEVT_CHAR_HOOK, &GUIController::onFrameKey, this);
    uiEventsBound = false;
}

// Brings the frame up for the first time, either visible or put away as the application or the
// configuration asks.
void GUIController::start()
{
    if (!mainFrame)
        return;
    // The tree's keys move from its current row: with none, the arrow keys
    // did nothing until a menu had selected the root.
    if (treeCtrl && !treeCtrl->GetFocusedItem().IsOk() && treeCtrl->GetRootItem().IsOk())
        treeCtrl->SelectItem(treeCtrl->GetRootItem());
    const bool minimized = startMinimized || app->configReadBool("/General/AutoMinimize", false);
    if (minimized) {
        hideMainFrame();
        return;
    }
    showInTaskbar(true);
    mainFrame->Show();
}

// Returns true when the frame was hidden behind the taskbar icon, false when it was minimized.
// Without a notification area a hidden frame could not be brought back, so it keeps its taskbar
// entry. Show comes before Iconize because at start the frame has not been shown yet. The caller
// has to make sure that mainFrame exists.
bool GUIController::hideMainFrame()
{
    if (wxTaskBarIcon::IsAvailable()) {
        showInTaskbar(false);
        mainFrame->Hide();
        return true;
    }
    showInTaskbar(true);
    mainFrame->Show();
    mainFrame->Iconize(true);
    return false;
}

void GUIController::showInTaskbar(bool entry)
{
    const long style = mainFrame->GetWindowStyleFlag();
    const long wanted = entry ? style & ~wxFRAME_NO_TASKBAR : style | wxFRAME_NO_TASKBAR;
    // The style is set only on a change, which spares the window system needless work on the
    // frame.
    if (wanted != style)
        mainFrame->SetWindowStyleFlag(wanted);
}

// Ends the window part while the controller itself lives on. The position is read before the frame
// goes, and clearing the pointers makes the later releaseWindows pass over the frame.
void GUIController::stop()
{
    unbindThreadEvents();
    if (mainFrame) {
        const wxPoint position = mainFrame->GetPosition();
        app->configWriteInt("/General/MainFrameX", position.x, false);
        app->configWriteInt("/General/MainFrameY", position.y, false);
        unbindUIEvents();
        wxFrame* frame = mainFrame.get();
        mainFrame = nullptr;
        treeCtrl = nullptr;
        // Destroy puts off the deletion of a top level window until its pending events are
        // handled, so the pointers are cleared beforehand and later events find no frame.
        frame->Destroy();
    }
    if (logViewer != nullptr)
        logViewer->unbindThreadEvents();
}

// --- Frame -----------------------------------------------------------------

void GUIController::onFrameSize(wxSizeEvent& event)
{
    if (!mainFrame)
        return;
    // Under a window manager the toolkit first gives a frame that it shows
    // a client area of a pixel or two, until the manager has placed it; a
    // tree laid out that small has its scroll bars at a negative size (GTK
    // says so on standard error). Nobody can make the frame smaller than
    // its least size, so such a size is neither laid out nor saved.
    const wxSize client = mainFrame->GetClientSize();
    const wxSize least = mainFrame->GetMinClientSize();
    // One side too small is enough: with a least client size of 160 by 100, a client area of 300
    // by 2 is ignored.
    if (client.GetWidth() < least.GetWidth() || client.GetHeight() < least.GetHeight())
        return;
    mainFrame->Layout();
    // The size in the event is that of the whole frame, borders included, which is what SetSize in
    // restoreFrameGeometry expects. Saving the client size would shrink the frame at each start.
    const wxSize size = event.GetSize();
    app->configWriteInt("/General/MainFrameWidth", size.GetWidth(), false);
    app->configWriteInt("/General/MainFrameHeight", size.GetHeight(), false);
}

// Closing puts the window away instead of ending the program. The event is not skipped, so the
// default handler, which would destroy the frame, does not run, even for a close that cannot be
// vetoed. The icon is animated only if the frame really went there.
void GUIController::onFrameClose(wxCloseEvent& event)
{
    if (event.CanVeto())
        event.Veto();
    if (!mainFrame)
        return;
    if (hideMainFrame() && taskbarIcon != nullptr)
        taskbarIcon->startAnimation();
}

void GUIController::onShowMainFrame(wxThreadEvent&)
{
    if (!mainFrame)
        return;
    // Undoes both ways of hideMainFrame: the taskbar entry comes back first, then the frame is
    // shown and restored if it was minimized.
    showInTaskbar(true);
    mainFrame->Show();
    if (mainFrame->IsIconized())
        mainFrame->Iconize(false);
    mainFrame->Raise();
    mainFrame->SetFocus();
    bringApplicationToFront();
}

void GUIController::onHideMainFrame(wxThreadEvent&)
{
    if (mainFrame)
        mainFrame->Hide();
}

// --- Tree ------------------------------------------------------------------

wxTreeItemId GUIController::findHubItem(uint16_t connectionId) const
{
    if (!treeCtrl)
        return wxTreeItemId();
    const wxTreeItemId root = treeCtrl->GetRootItem();
    if (!root.IsOk())
        return wxTreeItemId();
    // Hubs are the direct children of the root. The cast gives null for an item with other data or
    // none, so such an item is passed over. An invalid id tells the caller that the hub is not
    // listed.
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = treeCtrl->GetFirstChild(root, cookie); item.IsOk();
         item = treeCtrl->GetNextChild(root, cookie)) {
        auto* data = dynamic_cast<ConnectionTreeItemData*>(treeCtrl->GetItemData(item));
        if (data != nullptr && data->connectionId == connectionId)
            return item;
    }
    return wxTreeItemId();
}

void GUIController::onConnectionEvent(wxThreadEvent& event)
{
    // Skipping lets other handlers bound to the same event see it too, such as an open device
    // properties dialog.
    event.Skip();
    const PassedOnEvent passedOn;
    ConnectionEvent connection;
    if (!treeCtrl || !readPayload(event, connection))
        return;

    // Connecting shows a fixed text in orange; otherwise the hub goes by its name, or by its
    // serial if it has none. A connected hub gets the lock when secure and green when not, and one
    // in neither state is marked to leave the tree. An error turns the image red whatever the
    // state.
    wxString label;
    int image;
    bool stays = true;
    if (connection.state & CONN_STATE_CONNECTING) {
        label = translate("CONNECTING_HUB");
        image = IMAGE_ORANGE;
    } else {
        label = connection.serverName.empty() ? connection.serverSerial : connection.serverName;
        if (connection.state & CONN_STATE_CONNECTED) {
            image = connection.secure ? IMAGE_LOCK : IMAGE_GREEN;
        } else {
            image = IMAGE_RED;
            stays = false;
        }
    }
    if (connection.error)
        image = IMAGE_RED;

    const wxTreeItemId root = treeCtrl->GetRootItem();
    wxTreeItemId item = findHubItem(connection.connectionId);
    if (item.IsOk()) {
        treeCtrl->SetItemText(item, label);
        // SetItemData does not free the data it replaces, so the old object is deleted first.
        // Pointers to a hub's item data must therefore not be kept across events.
        delete treeCtrl->GetItemData(item);
        treeCtrl->SetItemData(item, new ConnectionTreeItemData(connection));
        treeCtrl->SetItemImage(item, image);
    } else {
        item = treeCtrl->AppendItem(root, label, image, -1, new ConnectionTreeItemData(connection));
    }
    treeCtrl->SortChildren(root);
    if ((connection.state & CONN_STATE_CONNECTED) && app->configReadBool("/General/AutoExpandTree", true))
        treeCtrl->Expand(root);

    // An error empties the hub but keeps its item while it is connecting or connected. A hub that
    // left has been updated or appended above like the others and is taken out here, its children
    // before it.
    if (!stays || connection.error)
        treeCtrl->DeleteChildren(item);
    if (!stays)
        treeCtrl->Delete(item);
    treeCtrl->Refresh();
}

void GUIController::onDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    const PassedOnEvent passedOn;
    DeviceEvent device;
    if (!treeCtrl || !readPayload(event, device))
        return;
    // A device can only hang below a listed hub; news for an unknown connection is dropped.
    const wxTreeItemId hub = findHubItem(device.connectionId);
    if (!hub.IsOk()) {
        treeCtrl->Refresh();
        return;
    }

    // Bit value 2 marks a device in use: a state of 3 gives 3 & 2 = 2 and is in use, a state of 1
    // gives 0 and is free. A state of 0 means that the device is gone and removes its item below.
    const bool inUse = (device.state & 2) != 0;
    const bool ours = inUse && isOurs(device);
    const wxString suffix = inUseSuffix(inUse, ours, device.hideClientInfo, device.clientId,
                                        device.boundClientHostname, device.boundConnectionIp,
                                        device.boundConnectionIp6);
    const wxString label = deviceName(device.nickname, device.product) + " " + suffix;

    wxTreeItemId item;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = treeCtrl->GetFirstChild(hub, cookie); child.IsOk();
         child = treeCtrl->GetNextChild(hub, cookie)) {
        auto* data = dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(child));
        if (data != nullptr && data->address == device.address && data->connectionId == device.connectionId) {
            item = child;
            break;
        }
    }

    // Three cases: a listed device is updated, a listed one with state 0 is removed, and an
    // unknown one is added unless its state is 0. The icon is chosen when the item is added and
    // not touched by updates.
    if (item.IsOk() && device.state != 0) {
        auto* old = static_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(item));
        // The event carries no port name, so it is taken over from the old data, and only while
        // the device is ours. Once released, the "(COM5) " in front of the label goes and stays
        // away until onDeviceComPort reports a port again. The old data may be deleted only after
        // this copy.
        const wxString port = ours ? old->comPortName : wxString();
        const wxString prefix = port.empty() ? wxString() : "(" + port + ") ";
        treeCtrl->SetItemText(item, prefix + label);
        treeCtrl->SetItemBold(item, ours);
        delete old;
        treeCtrl->SetItemData(item, new DeviceTreeItemData(device, port));
        treeCtrl->SortChildren(hub);
    } else if (item.IsOk()) {
        treeCtrl->Delete(item);
    } else if (device.state != 0) {
        treeCtrl->AppendItem(hub, label, deviceIconIndex(device), -1, new DeviceTreeItemData(device, wxString()));
        treeCtrl->SortChildren(hub);
        // Only the first device opens the hub, so a hub that the user collapsed does not spring
        // open as more devices arrive.
        if (app->configReadBool("/General/AutoExpandTree", true) && treeCtrl->GetChildrenCount(hub, true) == 1)
            treeCtrl->Expand(hub);
    }
    treeCtrl->Refresh();
}

// Puts the port in front of the device's label and stores it in the item data, from where
// onDeviceEvent takes it at the next update. The label is rebuilt from the stored data, and the
// device is taken to be in use, as the event itself says nothing about that.
void GUIController::onDeviceComPort(wxThreadEvent& event)
{
    event.Skip();
    const PassedOnEvent passedOn;
    AddressConnIdStringPayload port;
    if (!treeCtrl || !readPayload(event, port))
        return;
    const wxTreeItemId hub = findHubItem(port.connectionId);
    if (!hub.IsOk())
        return;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = treeCtrl->GetFirstChild(hub, cookie); child.IsOk();
         child = treeCtrl->GetNextChild(hub, cookie)) {
        auto* data = dynamic_cast<DeviceTreeItemData*>(treeCtrl->GetItemData(child));
        if (data == nullptr || data->address != port.address)
            continue;
        data->comPortName = port.string;
        const wxString suffix = inUseSuffix(true, data->isOurs(), data->hideClientInfo, data->clientId,
                                            data->boundClientHostname, data->boundConnectionIp,
                                            data->boundConnectionIp6);
        const wxString label = deviceName(data->nickname, data->product) + " " + suffix;
        treeCtrl->SetItemText(child, "(" + port.string + ") " + label);
        return;
    }
}

void GUIController::onLookupStatusText(wxThreadEvent& event)
{
    if (!treeCtrl || !treeCtrl->GetRootItem().IsOk())
        return;
    treeCtrl->SetItemText(treeCtrl->GetRootItem(), translate("TREE_ROOT_LABEL") + " " + event.GetString());
}

// Keeps a multiple selection to items of one type. The first item sets the type, and one that
// differs clears the whole selection rather than just itself. The value -1 stands for no type yet
// and for an item without data.
void GUIController::onTreeSelectionChanged(wxTreeEvent&)
{
    if (!treeCtrl)
        return;
    wxArrayTreeItemIds selected;
    treeCtrl->GetSelections(selected);
    int firstType = -1;
    for (const wxTreeItemId item : selected) {
        auto* data = dynamic_cast<TreeItemData*>(treeCtrl->GetItemData(item));
        const int type = data != nullptr ? data->type : -1;
        if (firstType == -1) {
            firstType = type;
        } else if (type != firstType) {
            treeCtrl->UnselectAll();
            return;
        }
    }
}

// The root cannot stay collapsed. ExpandAll also reopens the hubs below it, including those the
// user had collapsed.
void GUIController::onTreeItemCollapsed(wxTreeEvent& event)
{
    if (treeCtrl != nullptr && event.GetItem() == treeCtrl->GetRootItem())
        treeCtrl->ExpandAll();
}

// The product name comes first, in the order of the tests, so "Bluetooth Wheel" gets the Bluetooth
// image. A device with other than one configuration gets the star. What remains goes by the USB
// class of its first interface: class 3, human interface devices, with protocol 2 gives the mouse,
// and with a protocol other than 1 or 2 the star.
int GUIController::deviceIconIndex(const DeviceEvent& event)
{
    const wxString product = event.product.Upper();
    if (product.Contains("IPHONE") || product.Contains("IPOD") || product.Contains("IPAD"))
        return IMAGE_PHONE;
    if (product.Contains("BLUETOOTH"))
        return IMAGE_BLUETOOTH;
    if (product.Contains("CP210") || product.Contains("FTDI"))
        return IMAGE_SERIAL;
    if (product.Contains("WHEEL"))
        return IMAGE_WHEEL;
    if (product.Contains("ILOK"))
        return IMAGE_DONGLE;
    if (event.numConfigurations != 1)
        return IMAGE_STAR;
    switch (event.firstInterfaceClass) {
    case 1: return IMAGE_AUDIO;
    case 2: return IMAGE_SERIAL;
    case 3:
        if (event.firstInterfaceProtocol == 1)
            return IMAGE_KEYBOARD;
        if (event.firstInterfaceProtocol == 2)
            return IMAGE_MOUSE;
        return IMAGE_STAR;
    case 7: return IMAGE_PRINTER;
    case 8: return IMAGE_STORAGE;
    case 11: return IMAGE_SMARTCARD;
    case 14: return IMAGE_WEBCAM;
    default: return IMAGE_STAR;
    }
}

// --- Messages --------------------------------------------------------------

void GUIController::showMessageBox(const MessageBoxEvent& message)
{
    wxMessageDialog box(nullptr, message.message, kProductTitle, static_cast<long>(message.style));
    // ShowModal runs its own event loop, so further thread events are handled, and this controller
    // may even be destroyed, before it returns.
    box.ShowModal();
}

void GUIController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent message;
    if (!readPayload(event, message))
        return;
    // One box at a time, in arrival order: messages that come while one is
    // open wait here instead of stacking a nested modal loop each.
    if (waitingMessages.size() >= kMaxWaitingMessages) {
        wxLogMessage("Message not shown, too many are waiting: %s", message.message);
        return;
    }
    waitingMessages.push_back(message);
    // An outer call is showing a box further up the stack and will find this message in the queue.
    // If B arrives while A is open, B is queued and this call returns; when A closes, the outer
    // loop shows B.
    if (showingMessage)
        return;
    showingMessage = true;
    // A copy of the pointer, not of the flag: it outlives the controller, whose destructor sets
    // the flag to false. After that no member may be touched, not even showingMessage, so the loop
    // returns at once.
    const std::shared_ptr<bool> stillAlive = alive;
    while (!waitingMessages.empty()) {
        const MessageBoxEvent next = waitingMessages.front();
        waitingMessages.pop_front();
        showMessageBox(next);
        if (!*stillAlive)
            return;
    }
    showingMessage = false;
}

// Builds the list window on the first message and leaves it hidden. If the dialog cannot be
// loaded, listMsgBox stays null and the next message tries again.
void GUIController::createListWindow()
{
    listMsgBox = wxXmlResource::Get()->LoadDialog(mainFrame, "ListMsgBox");
    if (!listMsgBox)
        return;
    listMsgBox->SetTitle(kProductTitle);
    const int ok = XRCID("okButton");
    listMsgBox->Bind(wxEVT_BUTTON, &GUIController::onListMsgBoxOk, this, ok);
    // Escape and the window manager's close run OK as well, so the window
    // never ends up hidden with the flag that shows it again unset.
    listMsgBox->SetEscapeId(ok);
    listCtrl = XRCCTRL(*listMsgBox, "mainListCtrl", wxListCtrl);
    if (listCtrl) {
        listCtrl->SetBackgroundColour(listMsgBox->GetBackgroundColour());
        listCtrl->InsertColumn(0, "Message", wxLIST_FORMAT_LEFT);
        wxVector<wxBitmapBundle> images;
        for (const char* name : kListImages)
            images.push_back(embeddedSvg(name, wxSize(16, 16)));
        listCtrl->SetSmallImages(images);
    }
    listMsgBox->SetSize(550, 200);
    listMsgBox->Centre(wxBOTH);
    showListOnNextMessage = true;
}

void GUIController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent message;
    if (!readPayload(event, message))
        return;
    if (!listMsgBox)
        createListWindow();
    if (!listMsgBox || !listCtrl)
        return;

    // Only the newest messages stay: a hub that repeats a notice must not
    // grow the window without end.
    while (listMessageCount >= kMaxListMessages && listMessageCount > 0) {
        listCtrl->DeleteItem(0);
        --listMessageCount;
    }
    int image = 2;
    if (message.style & wxICON_ERROR)
        image = 0;
    else if (message.style & wxICON_WARNING)
        image = 1;
    listCtrl->InsertItem(listMessageCount, message.message, image);
    ++listMessageCount;
    listCtrl->SetColumnWidth(0, wxLIST_AUTOSIZE);
    listCtrl->Refresh();
    listCtrl->SetFocus();

    // The window is raised for the first message after it was created or dismissed. Later ones add
    // their row without showing it anew, until OK sets the flag again.
    if (showListOnNextMessage) {
        showListOnNextMessage = false;
        listMsgBox->Show();
        listMsgBox->Raise();
    }
}

// The window is emptied and hidden but kept for the next message. Rows and count are reset
// together, or the next row would get a wrong index.
void GUIController::onListMsgBoxOk(wxCommandEvent&)
{
    if (listCtrl)
        listCtrl->DeleteAllItems();
    listMessageCount = 0;
    if (listMsgBox)
        listMsgBox->Hide();
    showListOnNextMessage = true;
}

// --- Statistics ------------------------------------------------------------

void GUIController::onShowStatistics(wxThreadEvent&)
{
    // One viewer at a time: a further request is ignored while one is open.
    if (statisticsViewer)
        return;
    statisticsViewer = new StatisticsViewer(mainFrame, app->configReadInt("/Transport/PingInterval", 3));
    statisticsViewer->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsViewerClose, this);
    statisticsViewer->Show();
}

void GUIController::onStatisticsViewerClose(wxCloseEvent& event)
{
    if (statisticsViewer) {
        wxDialog* viewer = statisticsViewer.get();
        // Cleared before the viewer is destroyed, so that a new request can open another and
        // releaseWindows does not delete this one a second time. Destroy defers the deletion, so
        // the dialog still exists while its close event is being handled.
        statisticsViewer = nullptr;
        viewer->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsViewerClose, this);
        viewer->Destroy();
    }
    event.Skip();
}

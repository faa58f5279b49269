// The main window controller: construction, menu pruning, frame geometry,
// the frame's life, the message windows and teardown. These run without a
// system tray (bare X server); TrayTest.cpp covers the tray.
#include "gui/CustomLogViewerController.h"
#include "gui/QvuiTaskbarIcon.h"
#include "tests/gui/GuiFixture.h"
#include "tests/gui/ConsoleSideStart.h"
#include "tests/support/LogCapture.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/taskbar.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include <optional>

using namespace std::chrono_literals;

namespace {

// Lists a menu as plain strings in menu order. GetItemLabelText drops mnemonics and accelerators,
// so the result can be compared with the bare translated texts, and UTF-8 keeps non-ASCII labels
// intact.
std::vector<std::string> visibleLabels(wxMenu* menu)
{
    std::vector<std::string> labels;
    for (wxMenuItem* item : menu->GetMenuItems())
        labels.push_back(item->IsSeparator() ? "-" : item->GetItemLabelText().utf8_string());
    return labels;
}

// Keys become the current language's texts; "-" stays a separator.
std::vector<std::string> translated(const std::vector<std::string>& keys)
{
    // translate() uses the language set at the time of the call, so a caller must set the language
    // before building its expected labels.
    std::vector<std::string> out;
    for (const std::string& key : keys)
        out.push_back(key == "-" ? key : translate(key).utf8_string());
    return out;
}

// Works out where a window of this size sits when centred in the first display's client area,
// which leaves out space taken by panels. For a client area of 1024x768 at (0, 0), a 400x250
// window lands at (312, 259). The division is integral, so an odd remainder is cut off.
wxPoint centredOnScreen(const wxSize& size)
{
    const wxRect area = wxDisplay(0u).GetClientArea();
    return wxPoint(area.x + (area.width - size.GetWidth()) / 2, area.y + (area.height - size.GetHeight()) / 2);
}

} // namespace

// Adds nothing to the fixture; it gives these cases a suite name of their own.
class MainWindow : public GuiFixture {};

TEST_F(MainWindow, ConstructionLoadsEverythingHiddenUntilStart)
{
    ASSERT_FALSE(wxTaskBarIcon::IsAvailable()) << "these cases run without a tray";
    // Set before create() so that the controller sees the value from its construction on.
    app.startMinimized = false;
    create();
    wxFrame* frame = controller->frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(app.guiRunning);
    EXPECT_EQ(wxTheApp->GetTopWindow(), frame);
    EXPECT_FALSE(frame->IsShown());
    EXPECT_EQ(frame->GetTitle(), "Halvorn");
    ASSERT_EQ(frame->GetIcons().GetIconCount(), 1u);
    EXPECT_TRUE(frame->GetIcons().GetIconByIndex(0).IsOk());
    ASSERT_NE(controller->tree(), nullptr);
    EXPECT_EQ(controller->tree()->GetImageCount(), 19);
    // dumpTree writes an item as its image index in brackets followed by its quoted text. A single
    // line means that the tree holds just its root, with no hub yet.
    EXPECT_EQ(dumpTree(controller->tree()), (std::vector<std::string>{"[14] \"USB Hubs\""}));
    // The selected state uses the same image as the normal one, so selecting the root does not
    // change its icon.
    EXPECT_EQ(controller->tree()->GetItemImage(controller->tree()->GetRootItem(), wxTreeItemIcon_Selected), 14);
    ASSERT_NE(controller->trayIcon(), nullptr);
    // True even though IsAvailable() was false above: an installed icon does not prove that there
    // is a tray to show it, so it cannot decide whether the window may be hidden.
    EXPECT_TRUE(controller->trayIcon()->IsIconInstalled());
    ASSERT_NE(controller->logViewerController(), nullptr);
    EXPECT_FALSE(controller->logViewerController()->dialog()->IsShown());
    EXPECT_EQ(controller->listWindow(), nullptr); // made by the first list message

    controller->start();
    // Showing takes effect through the event loop, hence the wait instead of a check straight
    // after start().
    EXPECT_TRUE(pumpGuiUntil([&] { return frame->IsShownOnScreen(); }));
    // No tray here: the window must stay reachable through the taskbar.
    EXPECT_FALSE(frame->GetWindowStyleFlag() & wxFRAME_NO_TASKBAR);
}

// One configuration and the three menus it must produce. An unset optional means that the setting
// is not written at all, which differs from writing an empty string: without a hide list the
// default hiding applies, with an empty one nothing is hidden by it.
struct PruneRow {
    const char* name;
    std::optional<wxString> showMenuItems;
    std::optional<wxString> hideMenuItems;
    bool serviceWindow;
    const char* language;
    // Kept as keys rather than texts, so that the same expected lists serve the English and the
    // German rows.
    std::vector<std::string> root, server, device; // keys, "-" separators
};

// Builds a separate application and controller for each row and compares all three pop-up menus
// with the row's lists, separators included, so a stray or lost separator fails too.
TEST_F(MainWindow, PruningTable)
{
    const std::vector<std::string> rootAll = {
        "AUTO_FIND_HUBS_MENU_ITEM", "SPECIFY_HUBS_MENU_ITEM", "INSTALL_SERVICE_TEXT", "-",
        "AUTOUSE_ALL_DEVICES_MENU_ITEM", "START_MINIMIZED_MENU_ITEM", "ALWAYS_ON_TOP_MENU_ITEM",
        "SYSTEM_MESSAGES_MENU_ITEM", "-", "SETTINGS_MENU_ITEM", "ABOUT_MENU_ITEM", "-", "EXIT_MENU_ITEM"};
    std::vector<std::string> rootWithoutService = rootAll;
    // Index 2 is INSTALL_SERVICE_TEXT in rootAll; inserting an entry before it means adjusting
    // this index and the one used for rootUninstall.
    rootWithoutService.erase(rootWithoutService.begin() + 2);
    std::vector<std::string> rootUninstall = rootAll;
    rootUninstall[2] = "UNINSTALL_SERVICE_TEXT";
    const std::vector<std::string> serverDefault = {"AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "-", "PROPERTIES_MENU_ITEM"};
    const std::vector<std::string> serverWithReverse = {"AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "-",
                                                        "REVERSE_CLIENTS_MENU_ITEM", "-", "PROPERTIES_MENU_ITEM"};
    const std::vector<std::string> deviceDefault = {
        "USE_MENU_ITEM", "-", "AUTO_USE_DEVICE_MENU_ITEM", "AUTO_USE_PORT_MENU_ITEM",
        "AUTO_USE_DEVICE_PORT_MENU_ITEM", "-", "CUSTOM_EVENT_HANDLER_MENU_ITEM", "-", "PROPERTIES_MENU_ITEM"};
    std::vector<std::string> deviceWithIgnore = deviceDefault;
    // Index 6 is the place just after the second separator, so the ignore item comes directly
    // before CUSTOM_EVENT_HANDLER_MENU_ITEM.
    deviceWithIgnore.insert(deviceWithIgnore.begin() + 6, "IGNORE_DEVICE_MENU_ITEM");
    std::vector<std::string> deviceWithoutProperties = deviceWithIgnore;
    deviceWithoutProperties.pop_back(); // the separator at the bottom stays

    // Any stored hide list replaces the default hiding, which is why rows that hide something else
    // get the reverse clients item back. Entries match by key or by label, and a "DeviceMenu^"
    // prefix limits one to that menu, so the server menu keeps its properties item. Blanks after a
    // comma are not trimmed: in "IGNORE_DEVICE_MENU_ITEM, REVERSE_CLIENTS_MENU_ITEM" the first key
    // hides its item while the second matches nothing. The show list is matched by label; the key
    // there has no effect.
    const std::vector<PruneRow> rows = {
        {"empty configuration", {}, {}, false, "EN-US", rootAll, serverDefault, deviceDefault},
        {"use-all label shown", wxString("Use All on this Hub"), {}, false, "EN-US", rootAll,
         {"AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "USE_DEVICES_ON_HUB_MENU_ITEM", "-", "PROPERTIES_MENU_ITEM"},
         deviceDefault},
        {"use-all key does not count", wxString("USE_DEVICES_ON_HUB_MENU_ITEM"), {}, false, "EN-US", rootAll,
         serverDefault, deviceDefault},
        {"empty hide list", {}, wxString(""), false, "EN-US", rootAll, serverWithReverse, deviceWithIgnore},
        {"blank before a key", {}, wxString("IGNORE_DEVICE_MENU_ITEM, REVERSE_CLIENTS_MENU_ITEM"), false, "EN-US",
         rootAll, serverWithReverse, deviceDefault},
        {"one menu only", {}, wxString("DeviceMenu^PROPERTIES_MENU_ITEM"), false, "EN-US", rootAll,
         serverWithReverse, deviceWithoutProperties},
        {"uninstall hidden in the service window", {}, wxString("Uninstall Client Service"), true, "EN-US",
         rootWithoutService, serverWithReverse, deviceWithIgnore},
        {"uninstall hidden: desktop keeps install", {}, wxString("Uninstall Client Service"), false, "EN-US",
         rootAll, serverWithReverse, deviceWithIgnore},
        {"service window item", {}, {}, true, "EN-US", rootUninstall, serverDefault, deviceDefault},
        {"labels by text", {}, wxString("Ignore...,Exit"), false, "EN-US",
         {"AUTO_FIND_HUBS_MENU_ITEM", "SPECIFY_HUBS_MENU_ITEM", "INSTALL_SERVICE_TEXT", "-",
          "AUTOUSE_ALL_DEVICES_MENU_ITEM", "START_MINIMIZED_MENU_ITEM", "ALWAYS_ON_TOP_MENU_ITEM",
          "SYSTEM_MESSAGES_MENU_ITEM", "-", "SETTINGS_MENU_ITEM", "ABOUT_MENU_ITEM", "-"},
         serverWithReverse, deviceDefault},
        {"defaults in German", {}, {}, false, "DE-DE", rootAll, serverDefault, deviceDefault},
    };
    for (const PruneRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, so no setting carries over. Declared before the controller, which
        // holds a pointer to it and is therefore destroyed first.
        MemoryApplication rowApp;
        // Must come before the controller is built and before translated() runs, since both sides
        // of the comparison depend on the current language.
        setLanguage(row.language);
        if (row.showMenuItems)
            rowApp.configWriteString("/General/ShowMenuItems", *row.showMenuItems);
        if (row.hideMenuItems)
            rowApp.configWriteString("/General/HideMenuItems", *row.hideMenuItems);
        rowApp.runningAsServiceGUI = row.serviceWindow;
        // start() is not called: the menus must already be pruned when the constructor returns.
        GUIController rowController(wxString(), &rowApp, 0);
        EXPECT_EQ(visibleLabels(rowController.rootPopupMenu()), translated(row.root));
        EXPECT_EQ(visibleLabels(rowController.serverPopupMenu()), translated(row.server));
        EXPECT_EQ(visibleLabels(rowController.devicePopupMenu()), translated(row.device));
    }
}

// Stored frame values and the geometry they must lead to. For width and height -1 means not
// stored, because 0 and other negative values are cases of their own: the -5 in the last row
// really is written.
struct GeometryRow {
    const char* name;
    long width, height, x, y; // stored; 0 = not stored for x and y
    wxSize size;
    std::optional<wxPoint> position; // none: centred
};

TEST_F(MainWindow, GeometryTable)
{
    // Size and position are judged separately. One bad dimension discards both, so width 0 with
    // height 300 gives 400x250 and not 400x300, while the stored position (200, 300) still
    // applies. In the same way a missing x discards the stored y of 300, and a position outside
    // the displays falls back to the centre.
    const std::vector<GeometryRow> rows = {
        {"nothing stored", -1, -1, 0, 0, wxSize(400, 250), {}},
        {"x of 0 centres", 500, 300, 0, 300, wxSize(500, 300), {}},
        {"on screen: moved", 500, 300, 200, 300, wxSize(500, 300), wxPoint(200, 300)},
        {"on no display: centred", 500, 300, 5000, 5000, wxSize(500, 300), {}},
        {"width 0", 0, 300, 200, 300, wxSize(400, 250), wxPoint(200, 300)},
        {"height below 0", 500, -5, 200, 300, wxSize(400, 250), wxPoint(200, 300)},
    };
    for (const GeometryRow& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryApplication rowApp;
        if (row.width != -1)
            rowApp.configWriteInt("/General/MainFrameWidth", row.width, false);
        if (row.height != -1)
            rowApp.configWriteInt("/General/MainFrameHeight", row.height, false);
        if (row.x != 0)
            rowApp.configWriteInt("/General/MainFrameX", row.x, false);
        if (row.y != 0)
            rowApp.configWriteInt("/General/MainFrameY", row.y, false);
        GUIController rowController(wxString(), &rowApp, 0);
        rowController.start();
        // Lets the move and size events be handled before the geometry is read.
        pumpGui();
        wxFrame* frame = rowController.frame();
        EXPECT_EQ(frame->GetSize(), row.size);
        // The centre is computed from the expected size, so a row that falls back to 400x250 is
        // centred with that size and not with the stored one.
        EXPECT_EQ(frame->GetPosition(), row.position.value_or(centredOnScreen(row.size)));
        EXPECT_FALSE(frame->GetWindowStyleFlag() & wxSTAY_ON_TOP);
    }
}

// The setting is stored before create() and the style is read without start(), so the flag must be
// set during construction, before the window is ever visible.
TEST_F(MainWindow, AlwaysOnTopFromTheFirstShow)
{
    app.configWriteBool("/General/AlwaysOnTop", true);
    create();
    EXPECT_TRUE(controller->frame()->GetWindowStyleFlag() & wxSTAY_ON_TOP);
}

TEST_F(MainWindow, ResizeWritesTheSizeWithoutFlushing)
{
    createAndStart();
    // Taken after the start, so that flushes made while starting do not count against the resize.
    const int flushes = app.flushCount;
    controller->frame()->SetSize(520, 330);
    // The result is ignored on purpose: after a timeout the comparisons below fail and show the
    // values that were actually stored.
    pumpGuiUntil([&] { return app.configReadLong("/General/MainFrameWidth", 0) == 520; });
    EXPECT_EQ(app.configReadLong("/General/MainFrameWidth", 0), 520);
    EXPECT_EQ(app.configReadLong("/General/MainFrameHeight", 0), 330);
    EXPECT_EQ(app.flushCount, flushes);
    // The tree still fills the frame.
    EXPECT_EQ(controller->tree()->GetSize(), controller->frame()->GetClientSize());
}

// Fills the tree with far more than a 300x200 frame can show, then checks that the contents do not
// keep the frame from taking, laying out and saving the small size.
TEST_F(MainWindow, AFrameSmallerThanItsTreeIsStillLaidOutAndSaved)
{
    createAndStart();
    wxTreeCtrl* tree = controller->tree();
    // A tree can have just one root, so an existing one is reused and AddRoot is called only for
    // an empty tree.
    const wxTreeItemId root = tree->GetRootItem().IsOk() ? tree->GetRootItem() : tree->AddRoot("root");
    for (int i = 0; i < 60; ++i)
        tree->AppendItem(root, wxString::Format("a hub with a long name that needs room, number %d", i));
    tree->ExpandAll();
    controller->frame()->SetSize(300, 200);
    pumpGuiUntil([&] { return app.configReadLong("/General/MainFrameWidth", 0) == 300; });
    EXPECT_EQ(app.configReadLong("/General/MainFrameWidth", 0), 300);
    EXPECT_EQ(app.configReadLong("/General/MainFrameHeight", 0), 200);
    EXPECT_EQ(tree->GetSize(), controller->frame()->GetClientSize());
}

TEST_F(MainWindow, WithoutTrayTheWindowStaysReachable)
{
    // Minimised start and the close box would hide the window into a tray
    // that is not there; it stays shown (iconised where a window manager
    // can) and in the taskbar instead.
    for (int way = 0; way < 2; ++way) {
        // Each pass turns on one of the two ways to ask for a minimised start and leaves the other
        // off, so a failure points at one of them.
        SCOPED_TRACE(way == 0 ? "-g" : "/General/AutoMinimize");
        MemoryApplication rowApp;
        rowApp.startMinimized = way == 0;
        if (way == 1)
            rowApp.configWriteBool("/General/AutoMinimize", true);
        GUIController rowController(wxString(), &rowApp, 0);
        rowController.start();
        EXPECT_TRUE(rowController.frame()->IsShown());
        EXPECT_FALSE(rowController.frame()->GetWindowStyleFlag() & wxFRAME_NO_TASKBAR);
    }

    // Both row controllers are gone by now, as they lived inside the loop; the close box is tried
    // on the fixture's own controller.
    createAndStart();
    wxFrame* frame = controller->frame();
    EXPECT_FALSE(frame->Close()); // vetoed
    pumpGui();
    // Stops the test if the controller has replaced or dropped its frame, before the old pointer
    // is used again.
    ASSERT_EQ(controller->frame(), frame);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_FALSE(controller->trayIcon()->isAnimating());
}

TEST_F(MainWindow, ShowAndHideEvents)
{
    createAndStart();
    wxFrame* frame = controller->frame();
    postEvent(EVT_HIDE_MAIN_FRAME);
    EXPECT_TRUE(pumpGuiUntil([&] { return !frame->IsShown(); }));
    postEvent(EVT_SHOW_MAIN_FRAME);
    EXPECT_TRUE(pumpGuiUntil([&] { return frame->IsShownOnScreen(); }));
    // Showing must also bring the frame back from the iconised state, not just make it visible.
    EXPECT_FALSE(frame->IsIconized());
}

// --- Messages ----------------------------------------------------------------

class Messages : public GuiFixture {
protected:
    // Returns the list's rows as "image text", for example "0 The hub refused the device", so one
    // comparison covers both icon and wording. The list window must exist: before the first list
    // message listWindow() is null and this would dereference it.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        wxListCtrl* list = XRCCTRL(*controller->listWindow(), "mainListCtrl", wxListCtrl);
        for (long i = 0; i < list->GetItemCount(); ++i) {
            wxListItem item;
            item.SetId(i);
            // GetItem fills in just the fields named in the mask; without the image bit the icon
            // index would not be read.
            item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE);
            list->GetItem(item);
            out.push_back(std::to_string(item.GetImage()) + " " + item.GetText().utf8_string());
        }
        return out;
    }
};

// Follows the one list window through its life: three messages share it, OK hides and empties it,
// the next message shows the same window again, and Close() behaves like OK.
TEST_F(Messages, ListMessagesCollectInOneWindow)
{
    createAndStart();
    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("The hub refused the device", 516));
    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("Hub version is old", wxOK | wxICON_WARNING));
    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("Device released", 2052));
    // An assertion rather than an expectation, because rows() and the checks below dereference the
    // window.
    ASSERT_TRUE(pumpGuiUntil([&] { return controller->listWindow() && controller->listWindow()->IsShownOnScreen(); }));
    wxDialog* window = controller->listWindow();
    EXPECT_EQ(rows(), (std::vector<std::string>{"0 The hub refused the device", "1 Hub version is old",
                                                "2 Device released"}));
    EXPECT_EQ(window->GetTitle(), "Halvorn");
    EXPECT_EQ(window->GetSize(), wxSize(550, 200));
    EXPECT_EQ(window->GetParent(), controller->frame());
    wxListCtrl* list = XRCCTRL(*window, "mainListCtrl", wxListCtrl);
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_FORMAT);
    list->GetColumn(0, heading);
    EXPECT_EQ(heading.GetText(), "Message");
    EXPECT_EQ(heading.GetAlign(), wxLIST_FORMAT_LEFT);
    saveScreenshot(window, "message-list");

    // The button is clicked as a user would, so the window has to be on top first.
    bringToFront(window);
    clickButton(window, "okButton");
    EXPECT_TRUE(pumpGuiUntil([&] { return !window->IsShown(); }));
    // Reading the rows still works here because the window is hidden, not destroyed.
    EXPECT_TRUE(rows().empty());

    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("Fourth", 2052));
    EXPECT_TRUE(pumpGuiUntil([&] { return window->IsShown(); }));
    EXPECT_EQ(controller->listWindow(), window); // made once
    EXPECT_EQ(rows(), (std::vector<std::string>{"2 Fourth"}));

    // Closing it any other way empties it like OK, so the next message
    // brings it back.
    window->Close();
    EXPECT_TRUE(pumpGuiUntil([&] { return !window->IsShown(); }));
    EXPECT_TRUE(rows().empty());
    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("Fifth", 516));
    EXPECT_TRUE(pumpGuiUntil([&] { return window->IsShown(); }));
}

TEST_F(Messages, ListWindowKeepsTheNewestMessages)
{
    createAndStart();
    // Ten messages over the limit, so numbers 0 to 9 must be dropped from the front: the first row
    // left is "message 10" and the last is number total - 1.
    const int total = GUIController::kMaxListMessages + 10;
    for (int i = 0; i < total; ++i)
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(wxString::Format("message %d", i), 2052));
    pumpGui();
    const std::vector<std::string> shown = rows();
    // Guards front() and back(), which are undefined on an empty vector.
    ASSERT_EQ(shown.size(), size_t(GUIController::kMaxListMessages));
    EXPECT_EQ(shown.front(), "2 message 10");
    EXPECT_EQ(shown.back(), "2 message " + std::to_string(total - 1));
}

TEST_F(Messages, SingleMessageIsAModalBoxWithTheEventsStyle)
{
    createAndStart();
    std::vector<SeenMessageBox> seen;
    // The boxes open inside the nested pumpGui() call; each expectation answers one of them in
    // order and appends what it saw to seen.
    wxTEST_DIALOG(
        {
            postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("Wrong password", 516));
            postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("Note", 260));
            pumpGui();
        },
        ExpectMessageBox(wxID_OK, &seen), ExpectMessageBox(wxID_OK, &seen));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "Wrong password");
    EXPECT_EQ(seen[0].caption, "Halvorn");
    // Masked, so that further style bits in the box do not matter. This also shows that the 516
    // sent above carries wxOK and wxICON_ERROR.
    EXPECT_EQ(seen[0].style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
    EXPECT_EQ(seen[1].message, "Note");
    EXPECT_EQ(seen[1].style & (wxOK | wxICON_EXCLAMATION), wxOK | wxICON_EXCLAMATION);
}

// The first box posts two more messages while it is open. They must wait until it closes and then
// appear one after the other, never nested.
TEST_F(Messages, SingleMessagesShowOneAtATimeInArrivalOrder)
{
    createAndStart();
    ModalDriver driver;
    std::vector<wxString> shown;
    auto record = [&](wxDialog* box) {
        shown.push_back(static_cast<wxMessageDialog*>(box)->GetMessage());
    };
    driver.expect("", [&](wxDialog* box) {
        record(box);
        // Two more arrive while the first is open.
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("second", 2052));
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("third", 2052));
        // Gives the waiting messages time to open a box too early; if one did, maxDepth() would
        // reach 2.
        pumpGuiFor(100ms);
        closeModalDialog(box, wxID_OK);
    });
    driver.otherwise([&](wxDialog* box) {
        record(box);
        closeModalDialog(box, wxID_OK);
    });
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("first", 2052));
    // Waits for depth 0 as well as for three boxes, so the handlers, which capture locals by
    // reference, have finished before the test ends.
    EXPECT_TRUE(pumpGuiUntil([&] { return shown.size() == 3 && driver.depth() == 0; }));
    EXPECT_EQ(shown, (std::vector<wxString>{"first", "second", "third"}));
    EXPECT_EQ(driver.maxDepth(), 1);
}

// Sends 1000 messages while one box is open. The box already open does not count as waiting, so 1
// + kMaxWaitingMessages boxes appear in all, and each of the other 1000 - kMaxWaitingMessages
// messages leaves a line in the log.
TEST_F(Messages, AFloodOfSingleMessagesIsBounded)
{
    createAndStart();
    LogCapture log;
    ModalDriver driver;
    driver.expect("", [&](wxDialog* box) {
        for (int i = 0; i < 1000; ++i)
            postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(wxString::Format("flood %d", i), 516));
        pumpGuiFor(200ms);
        closeModalDialog(box, wxID_OK);
    });
    driver.otherwise([](wxDialog* box) { closeModalDialog(box, wxID_OK); });
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("first", 516));
    // Many boxes open and close in turn, hence the long timeout.
    EXPECT_TRUE(pumpGuiUntil([&] { return driver.entered() > 1 && driver.depth() == 0; }, 30s));
    // Depth can be 0 between two boxes as well, so the loop runs a little longer before the exact
    // count is taken.
    pumpGuiFor(100ms);
    EXPECT_EQ(driver.entered(), 1 + int(GUIController::kMaxWaitingMessages));
    EXPECT_EQ(driver.maxDepth(), 1);
    EXPECT_EQ(log.count("too many are waiting"), 1000 - GUIController::kMaxWaitingMessages);
}

// --- Teardown ----------------------------------------------------------------

TEST_F(MainWindow, TeardownInEveryOrderLeavesNothingBehind)
{
    // The three orders differ in whether stop() runs and whether the event loop turns between
    // stop() and the delete, which decides if work that stop() leaves pending runs while the
    // controller still exists.
    enum Way { StopPumpDelete, DeleteWithoutStop, StopThenDeleteAtOnce };
    for (Way way : {StopPumpDelete, DeleteWithoutStop, StopThenDeleteAtOnce}) {
        SCOPED_TRACE(way);
        // Held here and not in the fixture's controller, so that the test decides when it is
        // deleted.
        auto gui = std::make_unique<GUIController>(wxString(), &app, 0);
        gui->start();
        postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(1, "hub"));
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("list", 516));
        postEvent(EVT_SHOW_LOG_VIEWER);
        // Frame, message list and log viewer must all be open first, otherwise the teardown would
        // have less to clean up than the count below is meant to prove.
        ASSERT_TRUE(pumpGuiUntil([&] {
            return gui->listWindow() && gui->listWindow()->IsShown() &&
                   gui->logViewerController()->dialog()->IsShown();
        }));
        if (way != DeleteWithoutStop)
            gui->stop();
        if (way == StopPumpDelete)
            pumpGui();
        gui.reset();
        // wxWidgets puts off the deletion of destroyed top-level windows until the loop runs, so
        // the count below is valid only after this.
        pumpGui();
        // Zero is right because the fixture's own controller is not created until after the loop.
        EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);

        // Nothing of it is bound any more.
        ModalDriver driver;
        // One event after another for the controller and its log viewer. A handler still bound
        // would run on a deleted object, or open a window or a box that the two checks after the
        // pump would notice.
        postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(2, "late"));
        postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 1, "late"));
        postPayloadEvent(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(1, 1, "ttyUSB0"));
        postStringEvent(EVT_LOOKUP_STATUS_TEXT, "late");
        postEvent(EVT_SHOW_MAIN_FRAME);
        postEvent(EVT_HIDE_MAIN_FRAME);
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("late", 516));
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("late", 516));
        postPayloadEvent(EVT_LOG_ITEM, LogItemEvent(wxLOG_Error, "late", wxLogRecordInfo()));
        postEvent(EVT_LOG_CLEARED);
        postEvent(EVT_SHOW_LOG_VIEWER);
        postEvent(EVT_LOG_VIEWER_SCROLL_TO_END);
        pumpGuiFor(50ms);
        EXPECT_EQ(driver.entered(), 0);
        EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    }

    // A new controller in the same process works as the first did.
    createAndStart();
    postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(1, "again"));
    // Two lines are the root and the hub; the hub's line is indented by two spaces because it is
    // one level down.
    EXPECT_TRUE(pumpGuiUntil([&] { return dumpTree(controller->tree()).size() == 2; }));
    EXPECT_EQ(dumpTree(controller->tree())[1], "  [2] \"again\"");
}

TEST_F(MainWindow, CodeWithoutTheGuiFlagsCreatesAndStartsIt)
{
    // The pointer comes back as the base type and this test owns it; the cast below proves that
    // the object behind it is the GUI controller.
    std::unique_ptr<Controller> started(startControllerAsTheEngineDoes(wxString(), &app, 0));
    auto* gui = dynamic_cast<GUIController*>(started.get());
    ASSERT_NE(gui, nullptr);
    EXPECT_TRUE(app.guiRunning);
    // No start() call here: the helper must have started the controller already.
    EXPECT_TRUE(pumpGuiUntil([&] { return gui->frame()->IsShownOnScreen(); }));
    started.reset(); // as the engine's shutdown: deleted without stop
    pumpGui();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

// The main window's keyboard shortcuts and its pop-up menus driven for real
// (XTest on this test's own X server): which menu a key or a click opens,
// which keys are shortcuts and which go on to the tree.
#include "tests/gui/MenuFixture.h"
#include "tests/gui/ScreenWindows.h"

using namespace std::chrono_literals;

namespace {

// Sends real key presses and clicks to a main window with one hub and two devices, then checks
// three outcomes: the menu opened, the events recorded and the keys that still reached the tree.
// ready() has to come first in a test, as it builds the window and gives the tree the keyboard
// focus. A key handled as a shortcut may or may not go on to the tree, so tests check both sides.
// With real pop-ups a menu blocks until it is closed, so the menus' inside callback works on it
// from within and must also close it.
wxString labelOf(wxMenuItem* item)
{
    return item->IsSeparator() ? wxString("---") : item->GetItemLabelText();
}

} // namespace

class Keys : public MenuFixture {
protected:
    // "hub1" with "Keyboard" at 1 and "Mouse" at 2; the tree has the
    // keyboard focus and records the keys that reach it.
    void ready(int adminMode = 0)
    {
        // Set before start() so that the window has it from the beginning.
        app.qualifyByName = true;
        start(adminMode);
        hub = hubEvent(1, "hub1");
        post(hub);
        post(deviceOn(hub, 1, "Keyboard"));
        post(deviceOn(hub, 2, "Mouse"));
        // Sees only the keys that get as far as the tree. Skip() lets the tree go on to handle
        // them as usual.
        tree()->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
            treeKeys.push_back(event.GetKeyCode());
            event.Skip();
        });
        bringToFront(controller->frame());
        // A real click on the root's row puts the keyboard focus on the tree; without it the
        // simulated keys could go elsewhere.
        clickAt(treeItemCentre(tree(), tree()->GetRootItem()));
        pumpGuiFor(100ms);
        treeKeys.clear();
    }

    // The key travels through the X server, so it needs the pumping afterwards to arrive. Where
    // something may take longer, tests wait for the effect as well.
    void press(int key, int modifiers = 0)
    {
        wxUIActionSimulator().Char(key, modifiers);
        pumpGuiFor(150ms);
    }

    // Compares key-down codes, in which letters are upper case: pressing 'd' is found as 'D'.
    bool treeGot(int key) const { return std::find(treeKeys.begin(), treeKeys.end(), key) != treeKeys.end(); }

    ConnectionEvent hub;
    std::vector<int> treeKeys;
};

// The menu opens at the item's row, wherever the mouse is: a person using
// the keyboard does not look for it at the pointer.
TEST_F(Keys, ShiftF10OpensTheMenuOfTheFocusedItemOrTheRootAtItsRow)
{
    ready();
    menus->realPopups = true;
    std::string picture;
    ScreenArea shownAt;
    // Runs while the menu is open. It measures the menu, takes one picture of the device menu and
    // presses Escape; without that key the menu would stay up and block the test.
    menus->inside = [&](wxMenu* menu) {
        pumpGuiUntil([] { return shownPopupAreas().size() == 1; }, 5s);
        const std::vector<ScreenArea> areas = shownPopupAreas();
        // If there is not exactly one pop-up the area stays zero, and the position checks further
        // down have nothing to match.
        shownAt = areas.size() == 1 ? areas[0] : ScreenArea{};
        if (menu == controller->devicePopupMenu() && picture.empty()) {
            const wxRect area(shownAt.x, shownAt.y, shownAt.width, shownAt.height);
            // The union of frame and menu, because a menu may reach beyond the window's edge.
            picture = saveScreenArea(controller->frame()->GetScreenRect().Union(area), "shift-f10-device-menu");
        }
        wxUIActionSimulator().Char(WXK_ESCAPE);
    };
    struct Case {
        const char* name;
        wxTreeItemId focus; // not ok: none
        wxMenu* menu;
    };
    const Case cases[] = {
        {"a device", deviceItem(1, 2), controller->devicePopupMenu()},
        {"a hub", hubItem(1), controller->serverPopupMenu()},
        {"the root", tree()->GetRootItem(), controller->rootPopupMenu()},
        {"nothing focused", wxTreeItemId(), controller->rootPopupMenu()},
    };
    // Far from the window, at the bottom right of the screen.
    const wxPoint away(wxGetDisplaySize().x - 20, wxGetDisplaySize().y - 20);
    size_t shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.focus.IsOk()) {
            select({c.focus});
        } else {
            // Selection and focus are separate in the tree; both are cleared so that no item is
            // left to take the menu from.
            tree()->UnselectAll();
            tree()->ClearFocusedItem();
        }
        // With the pointer in the far corner, a menu that opened at the mouse would miss the row
        // by a wide margin.
        wxUIActionSimulator().MouseMove(away);
        shownAt = ScreenArea{};
        press(WXK_F10, wxMOD_SHIFT);
        // The list of pop-ups grows over the whole loop, so each row waits for one more than
        // before.
        ASSERT_TRUE(pumpGuiUntil([&] { return menus->popups.size() == shown + 1; }, 5s));
        ++shown;
        EXPECT_EQ(menus->popups.back(), c.menu);
        ASSERT_TRUE(pumpGuiUntil([] { return shownPopupAreas().empty(); }, 5s)) << "the menu stayed open";
        pumpGuiFor(100ms);
        // Still the same count after another 100 ms: the key did not open a second menu once the
        // first had closed.
        EXPECT_EQ(menus->popups.size(), shown) << "one menu per key";
        EXPECT_FALSE(treeGot(WXK_F10)) << "a shortcut is not passed on";

        // Its top left corner just below the row's label.
        wxRect label;
        // The last argument asks for the label's rectangle only, not the full width of the row.
        // With nothing focused, the root's row is the one to compare with.
        ASSERT_TRUE(tree()->GetBoundingRect(c.focus.IsOk() ? c.focus : tree()->GetRootItem(), label, true));
        const wxPoint below = tree()->ClientToScreen(wxPoint(label.GetLeft(), label.GetBottom()));
        // One label height of play in each direction, for borders and the like: with a label 20
        // pixels high, the menu may start up to 20 pixels to either side.
        EXPECT_NEAR(shownAt.x, below.x, label.GetHeight()) << "the row's label starts at " << below.x;
        EXPECT_NEAR(shownAt.y, below.y, label.GetHeight()) << "the row's label ends at " << below.y;
    }
    EXPECT_FALSE(picture.empty());
    EXPECT_TRUE(recorder->order().empty()) << "Escape chose nothing";
}

TEST_F(Keys, AltDTogglesDebugModeAndTheKeyGoesOn)
{
    ready();
    press('d', wxMOD_ALT);
    EXPECT_TRUE(pumpGuiUntil([&] { return recorder->count(EVT_TOGGLE_DEBUG_MODE) == 1; }, 2s));
    // Unlike Shift+F10, this shortcut is acted on and also passed on to the tree.
    EXPECT_TRUE(treeGot('D'));
    EXPECT_EQ(recorder->order(), std::vector<int>{EVT_TOGGLE_DEBUG_MODE});
}

// Near misses of the shortcuts: the same keys without their modifier, or with one too many as in
// Ctrl+Shift+F10. None may open a menu or send an event.
TEST_F(Keys, OtherKeysAndBareModifiersGoOnToTheTree)
{
    ready();
    struct Case {
        const char* name;
        int key;
        int modifiers;
        // The code as the tree sees it, which differs from the key sent: 'v' arrives as 'V'.
        int arrives;
    };
    const Case cases[] = {
        {"Alt+V", 'v', wxMOD_ALT, 'V'}, {"F10", WXK_F10, 0, WXK_F10}, {"F8", WXK_F8, 0, WXK_F8},
        {"F9", WXK_F9, 0, WXK_F9},      {"V", 'v', 0, 'V'},           {"D", 'd', 0, 'D'},
        {"C", 'c', 0, 'C'},             {"Ctrl+Shift+F10", WXK_F10, wxMOD_CONTROL | wxMOD_SHIFT, WXK_F10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        treeKeys.clear();
        press(c.key, c.modifiers);
        EXPECT_TRUE(pumpGuiUntil([&] { return treeGot(c.arrives); }, 2s));
        // A modifier is a key press of its own and must reach the tree too, before the key it
        // belongs to.
        if (c.modifiers & wxMOD_SHIFT) {
            EXPECT_TRUE(treeGot(WXK_SHIFT));
        }
        if (c.modifiers & wxMOD_ALT) {
            EXPECT_TRUE(treeGot(WXK_ALT));
        }
    }
    EXPECT_TRUE(recorder->order().empty());
    EXPECT_TRUE(menus->popups.empty());
}

TEST_F(Keys, AltCAsksForACustomCommand)
{
    ready();
    struct Case {
        const char* name;
        const char* typed;
        int answer;
        bool sent;
    };
    const Case cases[] = {
        {"a command", "DRIVER,abc", wxID_OK, true},
        {"empty", "", wxID_OK, false},
        {"cancelled", "USER,traceMsgs=on", wxID_CANCEL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        treeKeys.clear();
        // New for each row, since the wait in the block below ends when the caption is filled; one
        // left over from the row before would end it at once.
        SeenPrompt seen;
        wxTEST_DIALOG(
            {
                wxUIActionSimulator().Char('c', wxMOD_ALT);
                pumpGuiUntil([&] { return !seen.caption.empty(); }, 2s);
                pumpGuiFor(100ms);
            },
            AnswerPrompt(c.typed, c.answer, &seen));
        EXPECT_EQ(seen.message, "Please enter a custom command");
        EXPECT_EQ(seen.caption, "Halvorn");
        EXPECT_EQ(seen.initial, "");
        EXPECT_EQ(seen.parent, controller->frame());
        // The key is used up by the prompt, while Alt+D does go on to the tree.
        EXPECT_FALSE(treeGot('C'));
        const auto sent = recorder->payloads<StringPayload>(EVT_CUSTOM_COMMAND);
        // Sent only if the prompt was confirmed and holds text; the cancelled row shows that typed
        // text alone is not enough.
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(sent[0].string, c.typed);
        }
    }
}

TEST_F(Keys, ShiftF8ForgetsEverySavedPasswordAndSaysSo)
{
    ready();
    press(WXK_F8, wxMOD_SHIFT);
    // Waits for both events: the one that clears the passwords and then the message that says so.
    ASSERT_TRUE(pumpGuiUntil([&] { return recorder->order().size() == 2; }, 2s));
    EXPECT_EQ(recorder->order(), (std::vector<int>{EVT_UPDATE_SAVED_DEVICE_PASSWORD, EVT_DISPLAY_SINGLE_MESSAGE_BOX}));
    const auto forget = recorder->payloads<AddressConnIdStringPayload>(EVT_UPDATE_SAVED_DEVICE_PASSWORD);
    ASSERT_EQ(forget.size(), 1u);
    // Address 0 and connection 0 mean no single device here; Shift+F9 names device 1 on connection
    // 1 instead.
    EXPECT_EQ(forget[0].address, 0u);
    EXPECT_EQ(forget[0].connectionId, 0);
    EXPECT_EQ(forget[0].string, "");
    const auto message = recorder->payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(message[0].message, "Cleared all locally saved device passwords");
    EXPECT_EQ(message[0].style, 2052);
    EXPECT_FALSE(treeGot(WXK_F8));
}

// The setting holds names and passwords in turn, separated by commas, and device 1 goes by
// "hub1.1". Only a whole name in a name's place counts, in upper or lower case. In ",,hub1.1," it
// is the third item, so a name, and matches; in "x,hub1.1" it is the second, so the password of x,
// and does not.
TEST_F(Keys, ShiftF9ForgetsTheFocusedDevicesPasswordOnlyUnderItsOwnName)
{
    ready();
    struct Case {
        const char* name;
        bool onDevice;
        const char* saved; // null: nothing saved yet
        bool forgets;
    };
    // The key is never deleted, so the row without it comes first.
    const Case cases[] = {
        {"nothing saved", true, nullptr, false},
        {"a hub", false, "hub1.1,pw", false},
        {"a longer name only", true, "hub1.12,pw", false},
        {"its name only as a password", true, "x,hub1.1", false},
        {"its name in another case", true, "hub1.2,a,HUB1.1,pw", true},
        {"a name ending in its name", true, "xhub1.1,pw", false},
        {"its name last, without a password", true, "hub1.2,a,hub1.1", true},
        {"its name between empty items", true, ",,hub1.1,", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        // A null leaves the setting unwritten, which is not the same as writing an empty one.
        if (c.saved != nullptr)
            app.configWriteString("/General/PresavedPasswords", c.saved);
        // The focused item decides: with the hub focused nothing is forgotten, even though the
        // setting holds hub1.1.
        select({c.onDevice ? deviceItem(1, 1) : hubItem(1)});
        press(WXK_F9, wxMOD_SHIFT);
        pumpGuiFor(100ms);
        // With nothing to forget the key stays silent, without even a message.
        if (!c.forgets) {
            EXPECT_TRUE(recorder->order().empty());
            continue;
        }
        EXPECT_EQ(recorder->order(), (std::vector<int>{EVT_UPDATE_SAVED_DEVICE_PASSWORD, EVT_DISPLAY_SINGLE_MESSAGE_BOX}));
        const auto forget = recorder->payloads<AddressConnIdStringPayload>(EVT_UPDATE_SAVED_DEVICE_PASSWORD);
        ASSERT_EQ(forget.size(), 1u);
        EXPECT_EQ(forget[0].address, 1u);
        EXPECT_EQ(forget[0].connectionId, 1);
        EXPECT_EQ(forget[0].string, "");
        const auto message = recorder->payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        ASSERT_EQ(message.size(), 1u);
        EXPECT_EQ(message[0].message, "Cleared the locally saved password for this device");
        EXPECT_EQ(message[0].style, 2052);
    }
    EXPECT_FALSE(treeGot(WXK_F9));
}

TEST_F(Keys, RightClickOnADeviceShowsItsMenuAndKeysChooseUse)
{
    ready();
    menus->realPopups = true;
    std::vector<wxString> labels;
    std::string picture;
    menus->inside = [&](wxMenu* menu) {
        // The labels are copied while the menu is open and compared after it has closed.
        for (wxMenuItem* item : menu->GetMenuItems())
            labels.push_back(labelOf(item));
        const wxPoint mouse = wxGetMousePosition();
        // The menu opens at the pointer, so an area of 260 by 260 from there is added to the
        // frame's for the picture.
        picture = saveScreenArea(controller->frame()->GetScreenRect().Union(wxRect(mouse, wxSize(260, 260))),
                                 "device-menu");
        wxUIActionSimulator keys;
        // Down moves to the first entry, "Use this device", and Return chooses it, which also
        // closes the menu.
        keys.Char(WXK_DOWN);
        keys.Char(WXK_RETURN);
    };
    // ready() left the root focused, so address 2 in the event shows that the menu acts on the row
    // under the click.
    clickAt(treeItemCentre(tree(), deviceItem(1, 2)), 0, wxMOUSE_BTN_RIGHT);
    ASSERT_TRUE(pumpGuiUntil([&] { return recorder->count(EVT_USE_DEVICE) == 1; }, 5s));
    ASSERT_EQ(menus->popups.size(), 1u);
    EXPECT_EQ(menus->popups[0], controller->devicePopupMenu());
    // The default settings take out "Ignore..." and "Hot-Keys...".
    EXPECT_EQ(labels, (std::vector<wxString>{"Use this device", "---", "Auto-Use Device", "Auto-Use Port",
                                             "Auto-Use Device/Port", "---", "Custom Event Handler...", "---",
                                             "Properties"}));
    EXPECT_FALSE(picture.empty());
    const auto uses = recorder->payloads<QualifiedAddressPayload>(EVT_USE_DEVICE);
    EXPECT_EQ(uses[0].address, 2u);
    EXPECT_EQ(uses[0].connectionId, 1);
}

// The tray icon on a real system tray (trayer, started by with-xvfb.sh
// --tray at the top left of the screen): the main window hides into it and
// comes back from it, and its menu works under real input.
#include "gui/QvuiTaskbarIcon.h"
#include "tests/gui/GuiFixture.h"
#include "tests/gui/TrayProbe.h"
#include "tests/support/EventPump.h"

#include <wx/taskbar.h>
#include <wx/uiaction.h>

using namespace std::chrono_literals;

namespace {

// Where trayer puts the first icon: 22 x 22 at (1, 1).
const wxPoint kFirstIcon(12, 12);

} // namespace

class WithTray : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        ASSERT_TRUE(pumpGuiUntil([] { return wxTaskBarIcon::IsAvailable(); }, 10s)) << "no system tray came up";
    }

    // Waits until the tray has embedded an icon and laid it out.
    static void waitForEmbedding() { pumpGuiFor(700ms); }
};

TEST_F(WithTray, MinimisedStartShowsOnlyTheTrayIcon)
{
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "-g" : "/General/AutoMinimize");
        MemoryApplication rowApp;
        rowApp.startMinimized = way == 0;
        if (way == 1)
            rowApp.configWriteBool("/General/AutoMinimize", true);
        GUIController gui(wxString(), &rowApp, 0);
        gui.start();
        pumpGui();
        EXPECT_FALSE(gui.frame()->IsShown());
        EXPECT_TRUE(gui.trayIcon()->IsIconInstalled());
        EXPECT_TRUE(gui.frame()->GetWindowStyleFlag() & wxFRAME_NO_TASKBAR);
        postEvent(EVT_SHOW_MAIN_FRAME);
        EXPECT_TRUE(pumpGuiUntil([&] { return gui.frame()->IsShownOnScreen(); }));
    }
}

TEST_F(WithTray, CloseBoxHidesIntoTheTrayAndAnimates)
{
    createAndStart();
    wxFrame* frame = controller->frame();
    ASSERT_TRUE(pumpGuiUntil([&] { return frame->IsShownOnScreen(); }));
    EXPECT_FALSE(frame->Close());
    pumpGui();
    EXPECT_FALSE(frame->IsShown());
    EXPECT_EQ(controller->frame(), frame);
    EXPECT_TRUE(controller->trayIcon()->isAnimating());
    postEvent(EVT_SHOW_MAIN_FRAME);
    EXPECT_TRUE(pumpGuiUntil([&] { return frame->IsShownOnScreen(); }));
}

TEST_F(WithTray, DoubleClickOnTheIconShowsTheWindow)
{
    createAndStart();
    postEvent(EVT_HIDE_MAIN_FRAME);
    ASSERT_TRUE(pumpGuiUntil([&] { return !controller->frame()->IsShown(); }));
    waitForEmbedding();
    // Bound after the controller, so it sees the event before it is consumed.
    EventRecorder queued({EVT_SHOW_MAIN_FRAME});
    doubleClickAt(kFirstIcon);
    EXPECT_TRUE(pumpGuiUntil([&] { return controller->frame()->IsShownOnScreen(); }));
    EXPECT_EQ(queued.count(EVT_SHOW_MAIN_FRAME), 1u);
}

TEST_F(WithTray, MenuShowAndExit)
{
    TrayProbe icon;
    waitForEmbedding();
    EventRecorder queued({EVT_SHOW_MAIN_FRAME, EVT_APP_EXIT_REQUEST});

    bool shot = false;
    icon.onMenuShown = [&] {
        pumpGuiFor(300ms);
        shot = !saveScreenArea(wxRect(0, 0, 240, 120), "tray-menu").empty();
        wxUIActionSimulator keys;
        keys.Char(WXK_DOWN);
        keys.Char(WXK_RETURN);
    };
    clickAt(kFirstIcon, 0, wxMOUSE_BTN_RIGHT);
    EXPECT_TRUE(queued.waitFor(EVT_SHOW_MAIN_FRAME, 1, 5s));
    EXPECT_TRUE(shot);

    icon.onMenuShown = [&] {
        pumpGuiFor(300ms);
        wxUIActionSimulator keys;
        keys.Char(WXK_DOWN);
        keys.Char(WXK_DOWN);
        keys.Char(WXK_RETURN);
    };
    clickAt(kFirstIcon, 0, wxMOUSE_BTN_RIGHT);
    ASSERT_TRUE(queued.waitFor(EVT_APP_EXIT_REQUEST, 1, 5s));
    EXPECT_TRUE(queued.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST)[0].ask);
    EXPECT_EQ(queued.count(EVT_SHOW_MAIN_FRAME), 1u);
}

// The tray icon without a tray: its animation, menu and events. The tray
// itself is exercised in TrayIconTest.cpp (gui_tray_tests, run with --tray).
#include "gui/QvuiTaskbarIcon.h"
#include "tests/gui/GuiFixture.h"
#include "tests/gui/TrayProbe.h"
#include "tests/support/EventPump.h"

using namespace std::chrono_literals;

// Steps the tray icon's animation by hand and once through its real timer, then checks the popup
// menu and the events it queues. TrayProbe turns each SetIcon call into a frame index in shown,
// and the tests compare that list with the expected order of frames. The length of a run depends
// on state that outlives a single icon, so each animation test calls resetAnimationState before it
// builds its probe.
TEST(TrayAnimation, TickSequences)
{
    QvuiTaskbarIcon::resetAnimationState();
    TrayProbe icon;
    auto run = [&](int ticks) {
        icon.shown.clear();
        for (int i = 0; i < ticks && icon.isAnimating(); ++i)
            icon.animationTick();
        return icon.shown;
    };
    // The first run is 7 rounds of 4 frames plus a short round of 1 and 0, so 7 * 4 + 2 = 30
    // ticks.
    std::vector<int> first;
    for (int i = 0; i < 7; ++i)
        first.insert(first.end(), {1, 2, 3, 0});
    first.insert(first.end(), {1, 0});

    icon.startAnimation();
    EXPECT_EQ(run(100), first); // 30 ticks, ending on the icon at rest
    EXPECT_FALSE(icon.isAnimating());
    EXPECT_EQ(icon.tooltips, std::set<wxString>{"Halvorn"});

    icon.startAnimation();
    // Later runs are a single round of 4 ticks; the limit of 100 just stops a run that fails to
    // end.
    EXPECT_EQ(run(100), (std::vector<int>{1, 2, 3, 0}));
    EXPECT_FALSE(icon.isAnimating());

    // A restart during a run goes on from where the run was.
    icon.startAnimation();
    EXPECT_EQ(run(2), (std::vector<int>{1, 2}));
    icon.startAnimation();
    EXPECT_EQ(run(100), (std::vector<int>{3, 0}));
}

TEST(TrayAnimation, RestartDuringTheFirstRunContinuesItsCount)
{
    QvuiTaskbarIcon::resetAnimationState();
    TrayProbe icon;
    icon.startAnimation();
    // Five ticks end on frame 1 of the second round, so the restart falls in the middle of the
    // long run.
    for (int i = 0; i < 5; ++i)
        icon.animationTick();
    icon.startAnimation();
    int ticks = 5;
    while (icon.isAnimating() && ticks < 100) {
        icon.animationTick();
        ++ticks;
    }
    // The 5 ticks before the restart count too, so 25 more finish the run.
    EXPECT_EQ(ticks, 30);
    EXPECT_EQ(icon.shown.back(), 0);
}

TEST(TrayAnimation, RealTimerRunsALaterAnimation)
{
    QvuiTaskbarIcon::resetAnimationState();
    TrayProbe icon;
    icon.startAnimation();
    while (icon.isAnimating())
        icon.animationTick(); // the long first run, without waiting for it
    icon.shown.clear();
    icon.startAnimation();
    // The timer's ticks arrive through the event loop, so the test has to pump it while it waits.
    EXPECT_TRUE(pumpGuiUntil([&] { return !icon.isAnimating(); }, 5s));
    EXPECT_EQ(icon.shown, (std::vector<int>{1, 2, 3, 0}));
}

TEST(TrayMenu, ItemsAndWhatTheyQueue)
{
    setLanguage("EN-US");
    TrayProbe icon;
    std::unique_ptr<wxMenu> menu(icon.popupMenu());
    ASSERT_EQ(menu->GetMenuItemCount(), 3u);
    wxMenuItem* show = menu->FindItemByPosition(0);
    EXPECT_EQ(show->GetId(), 1);
    EXPECT_EQ(show->GetItemLabelText(), "Show");
    EXPECT_EQ(show->GetHelp(), "Show the Main Screen");
    EXPECT_TRUE(menu->FindItemByPosition(1)->IsSeparator());
    wxMenuItem* exit = menu->FindItemByPosition(2);
    EXPECT_EQ(exit->GetId(), 3);
    EXPECT_EQ(exit->GetItemLabelText(), "Exit");
    EXPECT_EQ(exit->GetHelp(), "Exit this application");

    EventRecorder queued({EVT_SHOW_MAIN_FRAME, EVT_APP_EXIT_REQUEST});
    wxCommandEvent chooseShow(wxEVT_MENU, 1);
    icon.ProcessEvent(chooseShow);
    wxTaskBarIconEvent doubleClick(wxEVT_TASKBAR_LEFT_DCLICK, &icon);
    icon.ProcessEvent(doubleClick);
    wxCommandEvent chooseExit(wxEVT_MENU, 3);
    icon.ProcessEvent(chooseExit);
    pumpGui();
    // The menu item and the double click each queue one show event.
    EXPECT_EQ(queued.count(EVT_SHOW_MAIN_FRAME), 2u);
    const auto exits = queued.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].ask);
}

// The main window's close box while a system tray comes and goes (the test
// starts and ends trayer itself), under a window manager: the window goes
// into the tray only while there is one; otherwise it is minimised into the
// taskbar, where a person finds it again.
#include "gui/QvuiTaskbarIcon.h"
#include "tests/gui/GuiFixture.h"
#include "tests/gui/ScreenWindows.h"
#include "tests/support/EventPump.h"

#include <wx/taskbar.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// A system tray of its own on the test's display.
class Tray {
public:
    ~Tray() { stop(); }

    void start()
    {
        char* argv[] = {const_cast<char*>("trayer"), const_cast<char*>("--edge"), const_cast<char*>("top"),
                        const_cast<char*>("--align"), const_cast<char*>("left"), nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "trayer", nullptr, nullptr, argv, environ), 0) << "trayer did not start";
        ASSERT_TRUE(pumpGuiUntil([] { return wxTaskBarIcon::IsAvailable(); }, machinePatience)) << "no system tray came up";
    }

    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = 0;
        EXPECT_TRUE(pumpGuiUntil([] { return !wxTaskBarIcon::IsAvailable(); }, machinePatience)) << "the tray stayed";
    }

private:
    pid_t pid = 0;
};

// What the window manager and the toolkit say of the main window.
ScreenWindow onScreen(wxFrame* frame)
{
    return screenWindow(xWindowOf(frame->GetHandle()));
}

std::string describe(wxFrame* frame)
{
    const ScreenWindow window = onScreen(frame);
    std::string text = std::string("shown ") + (frame->IsShown() ? "yes" : "no") + ", iconized " +
                       (frame->IsIconized() ? "yes" : "no") + ", mapped " + (window.viewable ? "yes" : "no") +
                       ", iconic " + (window.iconic ? "yes" : "no") + ", tray " +
                       (wxTaskBarIcon::IsAvailable() ? "yes" : "no") + ", state";
    for (const std::string& atom : window.netState)
        text += " " + atom;
    return text;
}

bool skipsTaskbar(const ScreenWindow& window)
{
    return std::find(window.netState.begin(), window.netState.end(), "_NET_WM_STATE_SKIP_TASKBAR") !=
           window.netState.end();
}

struct Case {
    const char* name;
    bool trayAtStart;
    bool trayAtClose;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const Case kCases[] = {
    {"TrayThroughout", true, true},
    {"TrayGoneSinceStart", true, false},
    {"TrayCameSinceStart", false, true},
    {"NoTrayAtAll", false, false},
};

} // namespace

class TrayComesAndGoes : public GuiFixture, public ::testing::WithParamInterface<Case> {
protected:
    Tray tray;
};

TEST_P(TrayComesAndGoes, TheCloseBoxHidesOnlyIntoATrayThatIsThere)
{
    const Case& c = GetParam();
    if (c.trayAtStart)
        tray.start();
    createAndStart();
    wxFrame* frame = controller->frame();
    // On the screen for real, in its frame: until the window manager has
    // said how big its frame is, the toolkit is still busy showing it.
    ASSERT_TRUE(pumpGuiUntil([&] {
        const ScreenWindow window = onScreen(frame);
        return frame->IsShownOnScreen() && window.viewable && window.framed;
    }));
    pumpGui();
    if (c.trayAtClose && !c.trayAtStart)
        tray.start();
    if (!c.trayAtClose && c.trayAtStart)
        tray.stop();

    EventRecorder shows({EVT_SHOW_MAIN_FRAME});
    EXPECT_FALSE(frame->Close()); // vetoed: the program goes on
    ASSERT_EQ(controller->frame(), frame);
    if (c.trayAtClose) {
        EXPECT_FALSE(frame->IsShown());
        EXPECT_TRUE(controller->trayIcon()->isAnimating());
        // Off the screen for real before it comes back.
        EXPECT_TRUE(pumpGuiUntil([&] { return !frame->IsShown() && !onScreen(frame).viewable; }))
            << describe(frame) << ", shown again " << shows.count(EVT_SHOW_MAIN_FRAME) << " times";
    } else {
        EXPECT_TRUE(pumpGuiUntil([&] {
            const ScreenWindow window = onScreen(frame);
            return frame->IsIconized() && window.iconic && !skipsTaskbar(window);
        })) << "not minimised into the taskbar: " << describe(frame);
        EXPECT_TRUE(frame->IsShown());
        EXPECT_FALSE(controller->trayIcon()->isAnimating());
    }

    // Back again; without a tray it stays in the taskbar.
    postEvent(EVT_SHOW_MAIN_FRAME);
    EXPECT_TRUE(pumpGuiUntil([&] {
        const ScreenWindow window = onScreen(frame);
        return frame->IsShownOnScreen() && !frame->IsIconized() && window.viewable && !window.iconic &&
               (c.trayAtClose || !skipsTaskbar(window));
    })) << "not back as expected: " << describe(frame);
}

INSTANTIATE_TEST_SUITE_P(Trays, TrayComesAndGoes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// qxcl itself as most desktops run it: under a window manager (openbox) with
// a system tray (trayer) on the test's X server. Its start and its dialogs
// leave standard error empty, the arrow keys work from the start, after a
// dialog or a pop-up menu closes the keyboard is back on its main window,
// which a person can reach with Alt+Tab, and saved settings restart it with
// its command line. Keys are typed once the window manager has given the
// keyboard to the window they are meant for.
//
// The program uses the fixed IPC paths under /tmp: the test runs with a /tmp
// of its own (private-tmp.sh sets QX_PRIVATE_TMP) and skips anywhere else.
#include "ipc/IPCPaths.h"
#include "tests/gui/ProgramDriver.h"
#include "tests/gui/ScreenWindows.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/support/GuiHarness.h"
#include "tests/support/Patience.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <wx/taskbar.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// The program's main window among the managed ones; 0 while it has none.
unsigned long mainWindowOf(const Program& program)
{
    for (const ManagedWindow& window : managedWindows()) {
        if (window.pid == program.id() && window.title == "Halvorn")
            return window.xWindow;
    }
    return 0;
}

size_t managedWindowsOf(const Program& program)
{
    const std::vector<ManagedWindow> windows = managedWindows();
    return static_cast<size_t>(std::count_if(windows.begin(), windows.end(),
                                             [&](const ManagedWindow& w) { return w.pid == program.id(); }));
}

bool skipsTaskbar(unsigned long xWindow)
{
    const std::vector<std::string> state = screenWindow(xWindow).netState;
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end();
}

// The window that the window manager gave the keyboard to once the program
// shows count windows, when it is none of those known; 0 when none came.
unsigned long focusedNewWindow(const Program& program, size_t count, const std::vector<unsigned long>& known)
{
    unsigned long focused = 0;
    const bool came = waitFor([&] {
        focused = focusedManagedWindow();
        return focused != 0 && std::find(known.begin(), known.end(), focused) == known.end() &&
               managedWindowsOf(program) == count;
    }, machinePatience);
    return came ? focused : 0;
}

// A hub named "Lab Hub" with a keyboard and a loopback device, the program
// pointed at it, started and shown with the hub's devices in its tree.
class DesktopWithTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QX_PRIVATE_TMP") == nullptr)
            GTEST_SKIP() << "runs only with a private /tmp (private-tmp.sh)";
        setIPCPaths(IPCPaths::standard());
        ASSERT_TRUE(waitFor([] { return wxTaskBarIcon::IsAvailable(); }, machinePatience)) << "no system tray came up";
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginAck.serverName = "Lab Hub";
        hub.setDefaults(settings);
        hub.devices().add(1, std::make_shared<hubsim::LoopbackDevice>());
        hub.devices().add(2, std::make_shared<hubsim::HidDevice>());
        const uint16_t port = hub.listen("127.0.0.1", 0, false);
        ASSERT_NE(port, 0);
        std::ofstream(dir.file("qxcl.ini")) << "[General]\nAutoRefreshLookupPeriod=3600\nMainFrameWidth=420\n"
                                            << "MainFrameHeight=300\n[Settings]\nManualHubs=127.0.0.1:" << port
                                            << "\n";
        program = std::make_unique<Program>(
            std::vector<std::string>{"-c", dir.file("qxcl.ini"), "-l", dir.file("client.log")}, dir.file("output"));
        ASSERT_TRUE(waitFor([&] { return (frame = mainWindowOf(*program)) != 0; }, machinePatience)) << output();
        ASSERT_TRUE(waitFor([&] {
            const ScreenWindow window = screenWindow(frame);
            return window.viewable && window.framed;
        }, machinePatience)) << output();
        // The engine answers after the tree has taken the same events.
        ASSERT_TRUE(waitFor([] { return ask("LIST").find("hubsim loopback") != std::string::npos; }, machinePatience))
            << readFile(dir.file("client.log"));
    }

    void TearDown() override
    {
        if (program && program->running()) {
            EXPECT_EQ(ask("EXIT"), "OK");
            EXPECT_TRUE(waitFor([&] { return !program->running(); }, machinePatience));
            EXPECT_EQ(program->exitStatus(), 0) << output();
        }
        setIPCPaths(IPCPaths());
    }

    std::string output() const { return readFile(dir.file("output")); }

    hubsim::HubSimulator hub;
    hubsim::HubManagement management{hub};
    TempDir dir;
    std::unique_ptr<Program> program;
    unsigned long frame = 0;
};

} // namespace

TEST_F(DesktopWithTray, ItsStartPrintsNothing)
{
    EXPECT_EQ(ask("EXIT"), "OK");
    ASSERT_TRUE(waitFor([&] { return !program->running(); }, machinePatience));
    EXPECT_EQ(program->exitStatus(), 0);
    EXPECT_EQ(output(), "") << "standard output and error of a start and an exit";
}

TEST_F(DesktopWithTray, TheKeyboardIsBackOnTheMainWindowAfterAMenuOrADialogCloses)
{
    // Shown, it is reachable like any window: in the taskbar, by Alt+Tab,
    // and as the window manager's choice when another one closes.
    EXPECT_FALSE(skipsTaskbar(frame));

    // The root item, then the hub below it.
    int x = 0;
    int y = 0;
    ASSERT_TRUE(screenOrigin(frame, x, y));
    clickAt(wxPoint(x + 40, y + 10));
    ASSERT_TRUE(waitFor([&] { return focusedManagedWindow() == frame; }, machinePatience));
    keys({WXK_DOWN});

    // The hub's menu, closed without a command.
    ASSERT_TRUE(menu({WXK_ESCAPE}));
    EXPECT_TRUE(waitFor([&] { return focusedManagedWindow() == frame; }, machinePatience)) << "after the menu";

    // A dialog of the hub's or the root's menu, each left with Escape, as
    // in any dialog.
    struct Case {
        const char* name;
        std::vector<int> toItem; // in the tree, from the previous case's item
        std::vector<int> inMenu;
    };
    const Case cases[] = {
        {"the hub's Properties, its menu's last item", {}, {WXK_UP, WXK_RETURN}},
        {"Specify Hubs..., the root menu's second item", {WXK_HOME}, {WXK_DOWN, WXK_DOWN, WXK_RETURN}},
        {"Advanced Settings..., the root menu's eighth item",
         {},
         {WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_RETURN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys(c.toItem);
        ASSERT_TRUE(menu(c.inMenu));
        ASSERT_NE(focusedNewWindow(*program, 2, {frame}), 0u) << "the dialog did not open";
        keys({WXK_ESCAPE});
        ASSERT_TRUE(waitFor([&] { return managedWindowsOf(*program) == 1; }, machinePatience)) << "the dialog stayed";
        EXPECT_TRUE(waitFor([&] { return focusedManagedWindow() == frame; }, machinePatience)) << "after the dialog";
    }

    // Down to the first device and Return use it: the keys reach the tree.
    keys({WXK_DOWN, WXK_DOWN, WXK_RETURN});
    const auto session = hub.waitForSession(0, 5s);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->waitForMessage(MSG_USE_DEVICE, machinePatience).has_value()) << readFile(dir.file("client.log"));
    // Nor did any of the dialogs print anything (the toolkit says so when
    // it lays out a part below the size it needs).
    EXPECT_EQ(output(), "");
}

// A person who starts it and presses the arrow keys moves from the first row.
TEST_F(DesktopWithTray, TheArrowKeysWorkRightAfterStart)
{
    ASSERT_TRUE(waitFor([&] { return focusedManagedWindow() == frame; }, machinePatience));
    // The hub, its first device; Return uses it.
    keys({WXK_DOWN, WXK_DOWN, WXK_RETURN});
    const auto session = hub.waitForSession(0, 5s);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->waitForMessage(MSG_USE_DEVICE, machinePatience).has_value()) << readFile(dir.file("client.log"));
}

TEST(DesktopWithTrayProgram, SavedSettingsRestartItWithItsCommandLine)
{
    if (std::getenv("QX_PRIVATE_TMP") == nullptr)
        GTEST_SKIP() << "runs only with a private /tmp (private-tmp.sh)";
    setIPCPaths(IPCPaths::standard());
    TempDir dir;
    // A restart without its command line would open the home's file.
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome != nullptr ? savedHome : "";
    setenv("HOME", home.c_str(), 1);
    const std::string config = dir.file("qxcl.ini");
    const std::string log = dir.file("client.log");
    std::ofstream(config) << "[General]\nAutoRefreshLookupPeriod=3600\nMainFrameWidth=420\nMainFrameHeight=300\n";

    Program program({"-c", config, "-l", log, "-e"}, dir.file("output"));
    ASSERT_TRUE(waitFor([] { return ask("IS SERVICE") == "FALSE"; }, machinePatience)) << readFile(dir.file("output"));
    unsigned long frame = 0;
    ASSERT_TRUE(waitFor([&] { return (frame = mainWindowOf(program)) != 0; }, machinePatience));
    ASSERT_TRUE(waitFor([&] { return focusedManagedWindow() == frame; }, machinePatience));
    // Advanced Settings..., the root menu's eighth item: the root is the
    // first row, selected from the start.
    ASSERT_TRUE(menu({WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_RETURN}));
    const unsigned long settings = focusedNewWindow(program, 2, {frame});
    ASSERT_NE(settings, 0u) << "no settings dialog";
    // The Ping page; its first field, the ping period, becomes 5; Return
    // saves, and Return again answers the restart question with Yes.
    keys({WXK_PAGEDOWN, WXK_PAGEDOWN, WXK_PAGEDOWN}, wxMOD_CONTROL);
    keys({WXK_TAB, '5', WXK_RETURN});
    ASSERT_NE(focusedNewWindow(program, 2, {frame, settings}), 0u) << "no restart question";
    keys({WXK_RETURN});

    ASSERT_TRUE(waitFor([&] { return !program.running(); }, machinePatience)) << readFile(log);
    EXPECT_EQ(program.exitStatus(), 0) << readFile(dir.file("output"));
    EXPECT_NE(readFile(config).find("PingInterval=5"), std::string::npos) << readFile(config);
    // The program again, on the same configuration and log.
    const std::string banner = "Using config at " + config + "\n";
    EXPECT_TRUE(waitFor([&] {
        const std::string text = readFile(log);
        const size_t first = text.find(banner);
        return first != std::string::npos && text.find(banner, first + 1) != std::string::npos;
    }, machinePatience)) << readFile(log);
    EXPECT_TRUE(waitFor([] { return ask("IS SERVICE") == "FALSE"; }, machinePatience));
    // No child of the test: EXIT ends it, else it is killed.
    EXPECT_EQ(ask("EXIT"), "OK");
    EXPECT_TRUE(waitFor([&] { return processesWith(QXCL_PROGRAM, config).empty(); }, machinePatience));
    for (const pid_t pid : processesWith(QXCL_PROGRAM, config))
        kill(pid, SIGKILL);
    struct stat status {};
    EXPECT_NE(lstat((home + "/.qxcl").c_str(), &status), 0) << "the restart opened the home's file";
    setenv("HOME", oldHome.c_str(), 1);
    setIPCPaths(IPCPaths());
}

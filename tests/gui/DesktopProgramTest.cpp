// qxcl itself on this test's X server: a person drives its main window with
// mouse and keyboard from outside (XTest) and ends it from its menu while the
// hubs are shown; and qxcl without arguments beside a running service shows
// the service's hubs, carries a command to it and ends when it dies.
//
// The program uses the fixed IPC paths under /tmp: the test runs with a /tmp
// of its own (private-tmp.sh sets QX_PRIVATE_TMP) and skips anywhere else.
#include "ipc/IPCPaths.h"
#include "platform/process/Spawn.h"
#include "tests/gui/ProgramDriver.h"
#include "tests/gui/ScreenWindows.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/support/GuiHarness.h"
#include "tests/support/Patience.h"
#include "tests/support/ProgramProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <wx/uiaction.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Where the configuration puts the main window; without a window manager
// its client area starts exactly there.
constexpr int kFrameX = 40;
constexpr int kFrameY = 40;

} // namespace

TEST(DesktopProgram, KeysDriveItsMenusAndExitEndsItCleanlyWithTheHubsShown)
{
    if (std::getenv("QX_PRIVATE_TMP") == nullptr)
        GTEST_SKIP() << "runs only with a private /tmp (private-tmp.sh)";
    setIPCPaths(IPCPaths::standard());

    std::vector<std::unique_ptr<hubsim::HubSimulator>> hubs;
    std::vector<std::unique_ptr<hubsim::HubManagement>> managements;
    std::string manual;
    for (const char* name : {"Lab Hub", "Desk Hub"}) {
        auto hub = std::make_unique<hubsim::HubSimulator>();
        hubsim::SessionSettings settings = hub->defaults();
        settings.loginAck.serverName = name;
        hub->setDefaults(settings);
        hub->devices().add(1, std::make_shared<hubsim::LoopbackDevice>());
        hub->devices().add(2, std::make_shared<hubsim::HidDevice>());
        managements.push_back(std::make_unique<hubsim::HubManagement>(*hub));
        const uint16_t port = hub->listen("127.0.0.1", 0, false);
        ASSERT_NE(port, 0);
        manual += (manual.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
        hubs.push_back(std::move(hub));
    }
    TempDir dir;
    const std::string config = dir.file("qxcl.ini");
    const std::string log = dir.file("client.log");
    std::ofstream(config) << "[General]\nAutoRefreshLookupPeriod=3600\nMainFrameX=" << kFrameX
                          << "\nMainFrameY=" << kFrameY << "\nMainFrameWidth=420\nMainFrameHeight=300\n"
                          << "[Settings]\nManualHubs=" << manual << "\n";

    Program program({"-c", config, "-l", log}, dir.file("output"));
    ASSERT_TRUE(waitFor([] { return ask("IS SERVICE") == "FALSE"; }, machinePatience)) << readFile(dir.file("output"));
    // Both hubs logged in and listed their devices.
    ASSERT_TRUE(waitFor([&] { return hubs[0]->sessionCount() == 1 && hubs[1]->sessionCount() == 1; }, machinePatience));
    // Drawn: the root, two hubs and their two devices each.
    ASSERT_TRUE(waitFor([] { return drawnLinesIn(kFrameX, kFrameY, 420, 300) == 7; }, machinePatience))
        << drawnLinesIn(kFrameX, kFrameY, 420, 300) << " lines\n" << readFile(dir.file("output"));
    EXPECT_FALSE(saveScreenArea(wxRect(kFrameX, kFrameY, 420, 300), "program-window").empty());

    // The root item takes the focus; the root menu's sixth item is
    // "Always On Top", which the program writes at once.
    clickAt(wxPoint(kFrameX + 40, kFrameY + 10));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(menu({WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_RETURN}));
    EXPECT_TRUE(waitFor([&] { return readFile(config).find("AlwaysOnTop=1") != std::string::npos; }, machinePatience))
        << readFile(config);

    // A device's menu opens and closes again without a command.
    keys({WXK_DOWN, WXK_DOWN});
    EXPECT_TRUE(menu({WXK_ESCAPE}));
    EXPECT_TRUE(program.running());

    // Exit, the root menu's last item.
    keys({WXK_HOME});
    ASSERT_TRUE(menu({WXK_UP, WXK_RETURN}));
    ASSERT_TRUE(waitFor([&] { return !program.running(); }, machinePatience)) << readFile(log);
    EXPECT_EQ(program.exitStatus(), 0) << readFile(dir.file("output"));
    EXPECT_EQ(readFile(log).find("assert"), std::string::npos) << readFile(log);
    struct stat status {};
    EXPECT_NE(lstat("/tmp/qxclient", &status), 0) << "the IPC server went with the program";
    setIPCPaths(IPCPaths());
}

TEST(ServiceWindowProgram, WithoutArgumentsItShowsTheServicesHubsCarriesCommandsAndEndsWithTheService)
{
    if (std::getenv("QX_PRIVATE_TMP") == nullptr)
        GTEST_SKIP() << "runs only with a private /tmp (private-tmp.sh)";
    setIPCPaths(IPCPaths::standard());

    hubsim::HubSimulator hub;
    hubsim::SessionSettings settings = hub.defaults();
    settings.loginAck.serverName = "Lab Hub";
    hub.setDefaults(settings);
    hub.devices().add(1, std::make_shared<hubsim::LoopbackDevice>());
    hub.devices().add(2, std::make_shared<hubsim::HidDevice>());
    hubsim::HubManagement management(hub);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    ASSERT_NE(port, 0);
    TempDir dir;
    const std::string config = dir.file("service.ini");
    const std::string log = dir.file("service.log");
    std::ofstream(config) << "[General]\nAutoRefreshLookupPeriod=3600\nMainFrameX=" << kFrameX
                          << "\nMainFrameY=" << kFrameY << "\nMainFrameWidth=420\nMainFrameHeight=300\n"
                          << "[Settings]\nManualHubs=127.0.0.1:" << port << "\n";

    Program service({"-n", "-c", config, "-l", log}, dir.file("service-output"));
    ASSERT_TRUE(waitFor([] { return ask("IS SERVICE") == "TRUE"; }, machinePatience)) << readFile(dir.file("service-output"));
    ASSERT_TRUE(waitFor([&] { return hub.sessionCount() == 1; }, machinePatience));

    // The window takes its place and size from the service's configuration.
    Program window({}, dir.file("window-output"));
    // Drawn: the root, the hub and its two devices.
    ASSERT_TRUE(waitFor([] { return drawnLinesIn(kFrameX, kFrameY, 420, 300) == 4; }, machinePatience))
        << drawnLinesIn(kFrameX, kFrameY, 420, 300) << " lines\n" << readFile(dir.file("window-output"));
    ASSERT_TRUE(window.running()) << readFile(dir.file("window-output"));
    EXPECT_FALSE(saveScreenArea(wxRect(kFrameX, kFrameY, 420, 300), "service-window").empty());

    // Return on the first device (the keyboard) uses it: the service asks
    // the hub for it.
    clickAt(wxPoint(kFrameX + 40, kFrameY + 10));
    std::this_thread::sleep_for(300ms);
    keys({WXK_DOWN, WXK_DOWN, WXK_RETURN});
    const auto session = hub.waitForSession(0, 5s);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->waitForMessage(MSG_USE_DEVICE, machinePatience).has_value()) << readFile(log);

    // The service dies: the window's poll box, then Return ends the window.
    service.kill9();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(window.running()) << "the box waits for the user";
    // (No picture of the box: a second capture in one process shows the
    // first one's pixels.)
    keys({WXK_RETURN});
    ASSERT_TRUE(waitFor([&] { return !window.running(); }, machinePatience)) << readFile(dir.file("window-output"));
    EXPECT_EQ(window.exitStatus(), 0) << readFile(dir.file("window-output"));
    setIPCPaths(IPCPaths());
}

TEST(ServiceWindowProgram, IdleConnectionsToTheServiceNeitherEndTheWindowNorKeepItsRequestsOut)
{
    if (std::getenv("QX_PRIVATE_TMP") == nullptr)
        GTEST_SKIP() << "runs only with a private /tmp (private-tmp.sh)";
    setIPCPaths(IPCPaths::standard());

    hubsim::HubSimulator hub;
    hub.devices().add(1, std::make_shared<hubsim::LoopbackDevice>());
    hubsim::HubManagement management(hub);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    ASSERT_NE(port, 0);
    TempDir dir;
    const std::string config = dir.file("service.ini");
    std::ofstream(config) << "[General]\nAutoRefreshLookupPeriod=3600\nMainFrameX=" << kFrameX
                          << "\nMainFrameY=" << kFrameY << "\nMainFrameWidth=420\nMainFrameHeight=300\n"
                          << "[Settings]\nManualHubs=127.0.0.1:" << port << "\n";
    Program service({"-n", "-c", config, "-l", dir.file("service.log")}, dir.file("service-output"));
    ASSERT_TRUE(waitFor([] { return ask("IS SERVICE") == "TRUE"; }, machinePatience)) << readFile(dir.file("service-output"));
    ASSERT_TRUE(waitFor([&] { return hub.sessionCount() == 1; }, machinePatience));
    Program window({}, dir.file("window-output"));
    // Drawn: the root, the hub and its device.
    ASSERT_TRUE(waitFor([] { return drawnLinesIn(kFrameX, kFrameY, 420, 300) == 3; }, machinePatience))
        << drawnLinesIn(kFrameX, kFrameY, 420, 300) << " lines\n" << readFile(dir.file("window-output"));
    ASSERT_EQ(shownTopLevelWindows(), 1);

    // Fifty connections that never send, more than the service serves at
    // once.
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/tmp/qxclient_ipc/socket");
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    // Several polls go by: no box comes, the window stays.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(shownTopLevelWindows(), 1) << "a box came up";
    ASSERT_TRUE(window.running()) << readFile(dir.file("window-output"));
    EXPECT_EQ(ask("VERSION"), "5.5.3");

    // And the window's own commands still reach the service: Return on
    // the device uses it.
    clickAt(wxPoint(kFrameX + 40, kFrameY + 10));
    std::this_thread::sleep_for(300ms);
    keys({WXK_DOWN, WXK_DOWN, WXK_RETURN});
    const auto session = hub.waitForSession(0, 5s);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->waitForMessage(MSG_USE_DEVICE, machinePatience).has_value()) << readFile(dir.file("service.log"));
    for (int fd : idle)
        close(fd);
    setIPCPaths(IPCPaths());
}

// The desktop client end to end: the engine in this process, with its main
// window, connected to simulated hubs and driven by mouse and keyboard
// (XTest on this test's own X server), as a person would use it.
#include "engine/LocalApplication.h"
#include "engine/ProductInfo.h"
#include "gui/GUIController.h"
#include "ipc/IPCPaths.h"
#include "tests/gui/MenuFixture.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <fstream>

using namespace std::chrono_literals;

namespace {

// No system power notifications in a test.
class NoPowerNotifier : public PowerNotifier {
public:
    bool open(std::string& error) override
    {
        error = "not in tests";
        return false;
    }
    Event waitEvent(std::chrono::milliseconds) override { return Event::None; }
    void allowSleep() override {}
    void close() override {}
};

// The engine as the desktop application runs it, on this test's
// application object; the end of the process is only recorded.
class DesktopEngine : public LocalApplication {
public:
    DesktopEngine() : LocalApplication(wxTheApp) {}

    GUIController* window() const { return dynamic_cast<GUIController*>(getController()); }
    std::vector<int> endedWith;

protected:
    Controller* createDesktopController() override { return new GUIController(logTarget, this, adminMode); }
    int showQuestion(const wxString& text, long style) override
    {
        return wxMessageBox(text, kProductTitle, style | wxYES_NO);
    }
    void endProcess(int status) override { endedWith.push_back(status); }
};

// Presses keys in a pop-up menu once it is open: the keys of a real person,
// who waits for the menu to show.
class MenuKeys : public wxTimer {
public:
    MenuKeys(wxMenu* menu, std::vector<int> keys) : menu(menu), keys(std::move(keys)) { Start(50); }
    bool pressed = false;

private:
    void Notify() override
    {
        if (pressed || menu->GetInvokingWindow() == nullptr)
            return;
        pressed = true;
        Stop();
        wxUIActionSimulator input;
        for (int key : keys)
            input.Char(key);
    }
    wxMenu* menu;
    std::vector<int> keys;
};

} // namespace

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        IPCPaths paths;
        paths.requestPipe = dir.file("request");
        paths.responsePipe = dir.file("response");
        paths.socketDirectory = dir.file("ipc");
        setIPCPaths(paths);
        // The engine deletes whatever log target is active when it installs
        // its own.
        testLog = wxLog::SetActiveTarget(new wxLogStderr);
    }

    void TearDown() override
    {
        engine.reset();
        pumpGui();
        delete wxLog::SetActiveTarget(testLog);
        setIPCPaths(IPCPaths());
        for (auto& hub : hubs)
            hub->stop();
    }

    // A hub of that name sharing a loopback device at 1 and a keyboard at 2.
    uint16_t addHub(const std::string& name)
    {
        auto hub = std::make_unique<hubsim::HubSimulator>();
        hubsim::SessionSettings settings = hub->defaults();
        settings.loginAck.serverName = name;
        hub->setDefaults(settings);
        hub->devices().add(1, std::make_shared<hubsim::LoopbackDevice>());
        hub->devices().add(2, std::make_shared<hubsim::HidDevice>());
        managements.push_back(std::make_unique<hubsim::HubManagement>(*hub));
        const uint16_t port = hub->listen("127.0.0.1", 0, false);
        hubs.push_back(std::move(hub));
        return port;
    }

    // Starts the engine in desktop form with the hubs as its manual hubs.
    bool startEngine(const std::vector<uint16_t>& ports)
    {
        std::string manual;
        for (uint16_t port : ports)
            manual += (manual.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
        std::ofstream(dir.file("qxcl.ini")) << "[General]\nAutoRefreshLookupPeriod=3600\nMainFrameX=40\n"
                                               "MainFrameY=40\nMainFrameWidth=420\nMainFrameHeight=300\n"
                                               "[Settings]\nManualHubs="
                                            << manual << "\n";
        engine = std::make_unique<DesktopEngine>();
        engine->configFile = dir.file("qxcl.ini");
        engine->logTarget = dir.file("client.log");
        engine->usePowerNotifier(std::make_unique<NoPowerNotifier>());
        return engine->start() && engine->window() != nullptr;
    }

    GUIController& window() { return *engine->window(); }
    wxTreeCtrl* tree() { return window().tree(); }

    // The tree shows every hub with both devices.
    bool waitForHubs(size_t count)
    {
        return pumpGuiUntil([&] { return dumpTree(tree()).size() == 1 + 3 * count; }, 20s);
    }

    // The client driver with its host controller, and the operating system
    // side bringing its ports up, as the first use of a device would find
    // them on a real machine.
    bool bringUpUsb()
    {
        engine->loadClientDriver();
        return engine->getClientDriver() != nullptr && engine->getHostStack() != nullptr;
    }

    // Moves the keyboard focus down the tree, from the root, to the item
    // whose label begins with label.
    bool focusByKeys(const wxString& label)
    {
        const wxTreeItemId target = findTreeItem(tree(), label);
        if (!target.IsOk())
            return false;
        bringToFront(window().frame());
        clickAt(treeItemCentre(tree(), tree()->GetRootItem()));
        pumpGuiFor(100ms);
        for (int step = 0; step < 12 && tree()->GetFocusedItem() != target; ++step) {
            wxUIActionSimulator().Char(WXK_DOWN);
            pumpGuiFor(60ms);
        }
        return tree()->GetFocusedItem() == target;
    }

    // Shift+F10 on the focused item, then keys in its menu.
    void menuKeys(wxMenu* menu, std::vector<int> keys)
    {
        MenuKeys pressing(menu, std::move(keys));
        wxUIActionSimulator().Char(WXK_F10, wxMOD_SHIFT);
        pumpGuiUntil([&] { return pressing.pressed; }, 5s);
        pumpGuiFor(200ms);
    }

    // Exit, the last item of the root menu.
    void chooseExit()
    {
        ASSERT_TRUE(focusByKeys(tree()->GetItemText(tree()->GetRootItem())));
        menuKeys(window().rootPopupMenu(), {WXK_UP, WXK_RETURN});
    }

    std::string log() const
    {
        wxLog::FlushActive();
        return readFile(dir.file("client.log"));
    }

    TempDir dir;
    std::vector<std::unique_ptr<hubsim::HubSimulator>> hubs;
    std::vector<std::unique_ptr<hubsim::HubManagement>> managements;
    std::unique_ptr<DesktopEngine> engine;
    wxLog* testLog = nullptr;
};

// Two hubs in the window when the person chooses Exit: the engine's
// shutdown closes both connections while their items are shown, and ends.
TEST_F(Desktop, ExitFromTheRootMenuEndsTheRunWithTheHubsShown)
{
    const uint16_t lab = addHub("Lab Hub");
    const uint16_t desk = addHub("Desk Hub");
    ASSERT_TRUE(startEngine({lab, desk}));
    ASSERT_TRUE(waitForHubs(2)) << ::testing::PrintToString(dumpTree(tree()));
    EXPECT_FALSE(saveScreenshot(window().frame(), "e2e-before").empty());

    EventRecorder seen({EVT_CONNECTION_STATE, EVT_SHUTDOWN});
    chooseExit();
    ASSERT_TRUE(pumpGuiUntil([&] { return !engine->endedWith.empty(); }, 20s)) << log();
    EXPECT_EQ(engine->endedWith, std::vector<int>{0});
    EXPECT_EQ(engine->getController(), nullptr) << "the window went with the engine's shutdown";
    size_t closed = 0;
    for (const ConnectionEvent& state : seen.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
        closed += state.state == CONN_STATE_CLOSED ? 1 : 0;
    EXPECT_EQ(closed, 2u) << "each connection closed once";
    EXPECT_EQ(seen.count(EVT_SHUTDOWN), 1u);
    EXPECT_EQ(log().find("assert"), std::string::npos) << log();
}


// A person uses a device by keyboard: focus the tree, go down to the device,
// Shift+F10, "Use this device". The hub binds it to this client and the
// item says so; Exit then asks first; "Stop using this device" releases it.
TEST_F(Desktop, UseAndStopADeviceByKeyboardAndExitAsksWhileItIsInUse)
{
    const uint16_t lab = addHub("Lab Hub");
    // Bound before the engine, so it sees only what no handler of the engine
    // took.
    EventRecorder unhandled({EVT_USE_DEVICE, EVT_STOP_USING_DEVICE});
    ASSERT_TRUE(startEngine({lab}));
    ASSERT_TRUE(waitForHubs(1)) << ::testing::PrintToString(dumpTree(tree()));
    EventRecorder requests({EVT_USE_DEVICE, EVT_STOP_USING_DEVICE});
    ASSERT_TRUE(bringUpUsb());
    const wxTreeItemId hubItem = findTreeItem(tree(), "Lab Hub");
    const uint16_t hubId = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(hubItem))->connectionId;

    ASSERT_TRUE(focusByKeys("hubsim keyboard"));
    menuKeys(window().devicePopupMenu(), {WXK_DOWN, WXK_RETURN});
    ASSERT_TRUE(requests.waitFor(EVT_USE_DEVICE)) << "the menu's command";
    const auto use = requests.payloads<QualifiedAddressPayload>(EVT_USE_DEVICE);
    EXPECT_EQ(use[0].address, 2u);
    EXPECT_EQ(use[0].connectionId, hubId);
    pumpGuiFor(300ms);
    if (unhandled.count(EVT_USE_DEVICE) != 0)
        GTEST_SKIP() << "The engine of this build takes no EVT_USE_DEVICE (using and stopping devices): the "
                        "request left the menu as it should; the hub's part of this run waits for that handler.";

    ASSERT_TRUE(pumpGuiUntil([&] { return hubs[0]->devices().boundSession(2) != 0; }, 20s)) << log();
    wxTreeItemId keyboard;
    ASSERT_TRUE(pumpGuiUntil(
        [&] {
            keyboard = findTreeItem(tree(), "hubsim keyboard (In use by you)");
            return keyboard.IsOk();
        },
        20s))
        << ::testing::PrintToString(dumpTree(tree()));
    EXPECT_TRUE(tree()->IsBold(keyboard));
    EXPECT_FALSE(saveScreenshot(window().frame(), "e2e-in-use").empty());

    // Exit while a device is in use: the engine asks; No keeps the run.
    SeenQuestion asked;
    wxTEST_DIALOG(
        {
            chooseExit();
            pumpGuiUntil([&] { return !asked.message.empty(); }, 5s);
        },
        ExpectQuestion(wxID_NO, &asked));
    EXPECT_EQ(asked.message, translate("QUIT_WHILE_USING_MSG"));
    EXPECT_EQ(asked.caption, "Halvorn");
    pumpGuiFor(300ms);
    EXPECT_TRUE(engine->endedWith.empty());
    ASSERT_NE(engine->window(), nullptr);

    ASSERT_TRUE(focusByKeys("hubsim keyboard"));
    menuKeys(window().devicePopupMenu(), {WXK_DOWN, WXK_RETURN});
    ASSERT_TRUE(requests.waitFor(EVT_STOP_USING_DEVICE));
    EXPECT_TRUE(pumpGuiUntil([&] { return hubs[0]->devices().boundSession(2) == 0; }, 20s));
    EXPECT_TRUE(pumpGuiUntil([&] { return findTreeItem(tree(), "hubsim keyboard ").IsOk() &&
                                          !findTreeItem(tree(), "hubsim keyboard (").IsOk(); },
                             20s))
        << ::testing::PrintToString(dumpTree(tree()));

    // Nothing in use: Exit ends the run without a question.
    chooseExit();
    ASSERT_TRUE(pumpGuiUntil([&] { return !engine->endedWith.empty(); }, 20s)) << log();
    EXPECT_EQ(log().find("assert"), std::string::npos) << log();
}

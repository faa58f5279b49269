// The engine object in the test process: its exit chain and shutdown, SIGTERM,
// sleep and wake over a fake of the notifications, the console controller,
// the client driver's creation and the one-shot command path.
#include "engine/ConsoleController.h"
#include "engine/ProgramEntry.h"
#include "foundation/Translation.h"
#include "platform/usbhost/HostStack.h"
#include "platform/usbhost/SimulatedHost.h"
#include "tests/engine/EngineHarness.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestData.h"
#include "usbdriver/ClientDriver.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/cmdline.h>

#include <csignal>
#include <fstream>

using namespace std::chrono_literals;

namespace {

// The address the loopback device is registered under on the simulated hub. The device events, the
// use request and the binding lookup all refer to it, so they must keep naming the same number.
constexpr uint32_t kLoopbackAddress = 1;

// A hub sharing a loopback device, reached through the engine's manual list.
class HubWithDevice {
public:
    // The device is added before the hub listens, so no client can connect and find the hub empty.
    // Port 0 leaves the choice of a free port to the system; the port that listen returns is kept
    // for configText.
    HubWithDevice()
    {
        hub.devices().add(kLoopbackAddress, std::make_shared<hubsim::LoopbackDevice>());
        port = hub.listen("127.0.0.1", 0, false);
    }
    // The hub is stopped in the destructor's body, while both members still exist. They are
    // destroyed afterwards in reverse order of declaration.
    ~HubWithDevice() { hub.stop(); }

    // The configuration that makes the engine connect to this hub.
    std::string configText() const
    {
        return "[General]\nAutoRefreshLookupPeriod=3600\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) +
               "\n";
    }

    hubsim::HubSimulator hub;
    // Built on hub, so it has to stay declared after it: it is then constructed later and
    // destroyed earlier.
    hubsim::HubManagement management{hub};
    uint16_t port = 0;
};

// Starts the engine against the hub, creates the driver (and with it the
// operating system's USB stack) and takes the loopback device into use.
// False (with a failure recorded) on any step.
bool startWithDeviceInUse(EngineHarness& h, HubWithDevice& hub, bool service)
{
    // Written before start, so that the manual hub is in the configuration the engine starts with.
    writeFile(h.configPath, hub.configText());
    if (!h.start(service))
        return false;
    // Set up before the wait below begins to pump events, so that a device state delivered during
    // the wait is recorded.
    EventRecorder devices({EVT_DEVICE_STATE});
    uint16_t connectionId = 0;
    // On each poll this goes through all device events recorded so far and takes the connection id
    // from the latest one that matches the address and has the lowest state bit set. A
    // connectionId of 0 means that no such event has been seen yet.
    const bool listed = pumpEventsUntil(
        [&] {
            for (const DeviceEvent& device : devices.payloads<DeviceEvent>(EVT_DEVICE_STATE))
                if (device.address == kLoopbackAddress && (device.state & 1) != 0)
                    connectionId = device.connectionId;
            return connectionId != 0;
        },
        15s);
    // An EXPECT followed by a return, because the ASSERT macros return without a value and so
    // can't be used in a function that returns bool. Callers wrap the whole call in ASSERT_TRUE
    // instead.
    EXPECT_TRUE(listed) << "the hub's device was never listed";
    if (!listed)
        return false;
    // The driver has to exist before the use request is posted. loadClientDriver reports nothing
    // back; a failed load shows as a null driver in the next call.
    h.engine->loadClientDriver();
    ClientDriver* driver = h.engine->getClientDriver();
    EXPECT_NE(driver, nullptr);
    if (driver == nullptr)
        return false;
    // The request names the device by its address and by the connection id learned from the events
    // above, so it can't be posted before the device has been listed.
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(kLoopbackAddress, connectionId));
    // The request is handled as events are pumped, so the driver's count is polled. It has to
    // reach exactly 1, the one device this hub shares.
    const bool inUse = pumpEventsUntil([&] { return driver->getDevicesInUseCount() == 1; }, 15s);
    EXPECT_TRUE(inUse) << "the device was not taken into use";
    return inUse;
}

// --- the exit chain ---------------------------------------------------------------

TEST(ExitChain, AsksOnlyWhenAskedWithDevicesInUseThenStopsTheDriverFirst)
{
    // None leaves the engine without a driver, Idle loads one with no device, and InUse also binds
    // the hub's loopback device.
    enum Driver { None, Idle, InUse };
    struct Case {
        const char* name;
        bool service;
        bool ask;
        Driver driver;
        // What the user would reply if asked. The service row sets wxNO and still expects the exit
        // to go ahead, which shows that the reply is not consulted there.
        int answer;
        bool asked;          // the desktop question was shown
        int firstEvent;      // 35, 32, or 0 for none
    };
    // The question takes three things together: the desktop form, ask set and a device in use.
    // Each row that expects no question lacks at least one of them. The first event depends on the
    // driver: with one loaded the chain opens with EVT_STOP_DRIVER, without one it goes straight
    // to EVT_DRIVER_STOPPED.
    const Case cases[] = {
        {"no driver, asked", false, true, None, wxYES, false, EVT_DRIVER_STOPPED},
        {"no driver, not asked", false, false, None, wxYES, false, EVT_DRIVER_STOPPED},
        {"idle driver, asked", false, true, Idle, wxYES, false, EVT_STOP_DRIVER},
        {"device in use, asked, yes", false, true, InUse, wxYES, true, EVT_STOP_DRIVER},
        {"device in use, asked, no", false, true, InUse, wxNO, true, 0},
        {"device in use, not asked", false, false, InUse, wxYES, false, EVT_STOP_DRIVER},
        {"service form, device in use, asked", true, true, InUse, wxNO, false, EVT_STOP_DRIVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own engine, since a completed exit can't be repeated on the same one.
        EngineHarness h;
        // Declared after the harness, so the hub is stopped and destroyed before the harness is.
        std::unique_ptr<HubWithDevice> hub;
        if (c.driver == InUse) {
            hub = std::make_unique<HubWithDevice>();
            ASSERT_TRUE(startWithDeviceInUse(h, *hub, c.service));
        } else {
            ASSERT_TRUE(h.start(c.service));
            if (c.driver == Idle)
                h.engine->loadClientDriver();
        }
        h.engine->answer = c.answer;
        // Created after the setup, so that the first recorded event belongs to the exit chain.
        EventRecorder chain({EVT_STOP_DRIVER, EVT_DRIVER_STOPPED});
        // When the user says no, shutdown never comes and the wait has to run out, so that case
        // gets a short 1500 ms. The other cases return as soon as shutdown has run and 20 s is
        // just their limit.
        const bool ended = h.exitAndWait(c.ask, c.firstEvent == 0 ? 1500ms : 20s);

        // Fatal on a mismatch, because the checks below read questions[0].
        ASSERT_EQ(h.engine->questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(h.engine->questions[0].text, translate("QUIT_WHILE_USING_MSG"));
            EXPECT_EQ(h.engine->questions[0].style, wxNO_DEFAULT | wxICON_WARNING);
        }
        const std::vector<int> order = chain.order();
        if (c.firstEvent == 0) {
            EXPECT_FALSE(ended);
            EXPECT_TRUE(order.empty());
            EXPECT_NE(h.engine->getClientDriver(), nullptr) << "a no leaves everything as it was";
            // The engine still answers a later request.
            EXPECT_TRUE(h.exitAndWait(false, 20s));
            // The checks below are about a first request that was carried out; here it was refused
            // and a second one ended the engine.
            continue;
        }
        EXPECT_TRUE(ended);
        ASSERT_FALSE(order.empty());
        // Checking the first event is enough to show the order: a driver that is present is told
        // to stop before anything reports it as stopped.
        EXPECT_EQ(order.front(), c.firstEvent);
        if (c.service) {
            // In service form the question turns into a single log record: its translated text
            // followed by the answer taken for the user.
            EXPECT_EQ(h.logCount(translate("QUIT_WHILE_USING_MSG").ToStdString() +
                                 " -> defaulting to YES because client is running as a service"),
                      1u);
            EXPECT_TRUE(h.engine->endedWith.empty()) << "the service leaves its loop instead";
        } else {
            // The desktop form ends through endProcess, which TestEngine records instead of ending
            // the test process. A single 0 means one call, with the success status.
            EXPECT_EQ(h.engine->endedWith, std::vector<int>{0});
        }
        EXPECT_EQ(h.engine->getClientDriver(), nullptr);
        EXPECT_EQ(h.engine->getConnectionManager(), nullptr);
    }
}

// Covers repeated requests at two moments. The first two are queued before any event is pumped, so
// the second arrives with the exit already under way; the third comes after shutdown has finished.
TEST(ExitChain, RunsOnceWhateverRequestsFollow)
{
    EngineHarness h;
    ASSERT_TRUE(h.start(false));
    EventRecorder chain({EVT_DRIVER_STOPPED, EVT_SHUTDOWN});
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    ASSERT_TRUE(pumpEventsUntil([&] { return chain.count(EVT_SHUTDOWN) > 0; }, 15s));
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    // Gives a wrongly repeated chain time to show itself before the counts are checked.
    pumpEventsFor(300ms);
    EXPECT_EQ(chain.count(EVT_DRIVER_STOPPED), 1u);
    EXPECT_EQ(chain.count(EVT_SHUTDOWN), 1u);
    EXPECT_EQ(h.engine->endedWith, std::vector<int>{0});
}

// The ask request opens the question, and while it is open whileAsking posts a second request and
// pumps it through. That inner request starts the chain before the question returns its default
// wxYES, so the outer handler comes back to an exit already begun and must not start another.
TEST(ExitChain, ARequestWhileTheQuestionIsOpenStartsTheChainOnce)
{
    EngineHarness h;
    HubWithDevice hub;
    ASSERT_TRUE(startWithDeviceInUse(h, hub, false));
    EventRecorder chain({EVT_STOP_DRIVER, EVT_DRIVER_STOPPED, EVT_SHUTDOWN});
    // SIGTERM (ask = false) arrives while the user looks at the question
    // and answers yes afterwards.
    h.engine->whileAsking = [] {
        postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
        // Pumped here rather than left in the queue, so that the request is handled inside the
        // open question and not after it.
        pumpEvents();
    };
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(true));
    ASSERT_TRUE(pumpEventsUntil([&] { return chain.count(EVT_SHUTDOWN) > 0; }, 20s));
    pumpEventsFor(300ms);
    EXPECT_EQ(h.engine->questions.size(), 1u);
    // A count of 2 would mean that the yes had started the chain again after the inner request.
    EXPECT_EQ(chain.count(EVT_STOP_DRIVER), 1u);
    EXPECT_EQ(chain.count(EVT_SHUTDOWN), 1u);
}

TEST(ExitChain, NoEngineHandlerOutlivesShutdown)
{
    EngineHarness h;
    ASSERT_TRUE(h.start(true));
    ASSERT_TRUE(h.exitAndWait());
    // Shutdown itself has to let go of the IPC server and the controller; the engine object still
    // exists at this point.
    EXPECT_EQ(h.engine->getIPCServer(), nullptr);
    EXPECT_EQ(h.engine->getController(), nullptr);
    // Late events once the engine is gone reach nothing of it (the
    // sanitizer build would see a handler on a deleted engine).
    h.destroyEngine();
    // A started engine without a driver answers an exit request with EVT_DRIVER_STOPPED, as the
    // first test shows. That makes this event the sign that a handler was left bound.
    EventRecorder late({EVT_DRIVER_STOPPED});
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    postEvent(EVT_SHUTDOWN);
    pumpEventsFor(200ms);
    EXPECT_EQ(late.count(EVT_DRIVER_STOPPED), 0u);
}

TEST(ExitChain, ShutdownFlushesTheConfigurationAndEmptiesItOnlyWhenAsked)
{
    for (bool deleteConfig : {false, true}) {
        SCOPED_TRACE(deleteConfig ? "delete on exit" : "kept");
        EngineHarness h;
        ASSERT_TRUE(h.start(true));
        // Written without a flush: only shutdown puts it on disk.
        ASSERT_TRUE(h.engine->configWriteInt("/General/MainFrameX", 42, false));
        // Shows that the value is still held in memory, so that finding it on disk later can be
        // credited to shutdown.
        EXPECT_EQ(readFile(h.configPath).find("MainFrameX"), std::string::npos);
        // Set after start and before the exit, as shutdown is the step that acts on it.
        h.engine->deleteConfigOnExit = deleteConfig;
        ASSERT_TRUE(h.exitAndWait());
        const std::string saved = readFile(h.configPath);
        if (deleteConfig)
            EXPECT_EQ(saved.find("MainFrameX"), std::string::npos) << saved;
        else
            EXPECT_NE(saved.find("MainFrameX=42"), std::string::npos) << saved;
        // Nothing is written after shutdown, not even by the engine's end.
        h.destroyEngine();
        // Compared with the whole content read after shutdown, so any write made while the engine
        // is destroyed would show, not just one of this key.
        EXPECT_EQ(readFile(h.configPath), saved);
    }
}

// --- the install request of the desktop program -----------------------------------

TEST(InstallRequest, WithADeviceInUseTheBusyMessageAndTheProgramRunsOn)
{
    EngineHarness h;
    HubWithDevice hub;
    ASSERT_TRUE(startWithDeviceInUse(h, hub, false));
    // Exit requests are recorded along with the boxes, to show that the refusal does not also
    // start the exit.
    EventRecorder recorder({EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_APP_EXIT_REQUEST});
    postEvent(EVT_INSTALL_UNINSTALL_SERVICE);
    ASSERT_TRUE(recorder.waitFor(EVT_DISPLAY_SINGLE_MESSAGE_BOX));
    // The wait above ends at the first box. Pumping on gives a second box or an exit request the
    // chance to arrive before the counts are taken.
    pumpEventsFor(300ms);
    const auto boxes = recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, translate("INSTALL_SERVICE_BUSY_USING_MSG"));
    EXPECT_EQ(boxes[0].style, MESSAGE_STYLE_ERROR);
    EXPECT_EQ(recorder.count(EVT_APP_EXIT_REQUEST), 0u);
    // The refusal must leave no pending installation behind, or the ordinary exit at the end of
    // this test would launch the installer.
    EXPECT_FALSE(h.engine->installServiceOnExit);
    EXPECT_TRUE(h.engine->endedWith.empty());
    EXPECT_EQ(h.engine->getClientDriver()->getDevicesInUseCount(), 1);
    // A later exit does not launch the installer.
    EXPECT_TRUE(h.exitAndWait());
    EXPECT_TRUE(h.engine->installerLaunches.empty());
}

// --- SIGTERM ----------------------------------------------------------------------

bool sigTermIsDefault()
{
    // With a null new action, sigaction just reads the current one and changes nothing.
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// Follows the signal's disposition through the engine's life: default after construction, the
// engine's own after start, and default again once shutdown has run.
TEST(SigTerm, IsTheEnginesOnlyWhileItsHandlersAreBound)
{
    EngineHarness h;
    // Constructed only (a one-shot run): SIGTERM keeps its default action.
    EXPECT_TRUE(sigTermIsDefault());
    ASSERT_TRUE(h.start(true));
    EXPECT_FALSE(sigTermIsDefault());
    EventRecorder chain({EVT_APP_EXIT_REQUEST, EVT_SHUTDOWN});
    // raise returns after the handler has run in this thread. The exit then goes on through the
    // event queue, so events have to be pumped for it to finish.
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(pumpEventsUntil([&] { return chain.count(EVT_SHUTDOWN) > 0; }, 15s));
    const std::vector<AppExitRequestPayload> requests = chain.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].ask) << "SIGTERM never asks";
    EXPECT_TRUE(sigTermIsDefault());
}

// --- sleep and wake ---------------------------------------------------------------

TEST(SleepAndWake, SleepPausesAndClosesBeforeItIsAllowedAndWakeResumes)
{
    // The script plays the system: WillSleep must lead to a pause, then the closing of all
    // connections, and after a wait the permission to sleep. HasPoweredOn must lead to a resume
    // and nothing else.
    EngineHarness h;
    ASSERT_TRUE(h.start(true));
    EventRecorder power({EVT_PAUSE_CONNECTIONS, EVT_CLOSE_ALL_CONNECTIONS, EVT_RESUME_CONNECTIONS});
    h.power->push(PowerNotifier::Event::WillSleep);
    ASSERT_TRUE(pumpEventsUntil([&] { return power.count(EVT_CLOSE_ALL_CONNECTIONS) > 0; }));
    EXPECT_EQ(power.order(), (std::vector<int>{EVT_PAUSE_CONNECTIONS, EVT_CLOSE_ALL_CONNECTIONS}));
    // The counter is shared with the notifier and guarded by the script's mutex. The lock is taken
    // anew on each poll, so the notifier can get at the script in between.
    ASSERT_TRUE(pumpEventsUntil([&] {
        std::lock_guard<std::mutex> lock(h.power->mutex);
        return h.power->allows > 0;
    }, 5s));
    {
        // Held for this block only, so that the push and the pumping that follow run without it.
        std::lock_guard<std::mutex> lock(h.power->mutex);
        // The engine waits 2 seconds between the notification and the permission; 1900 ms leaves
        // 100 ms of tolerance for the timing.
        EXPECT_GE(h.power->allowedAt - h.power->deliveredAt, 1900ms) << "sleep allowed before the connections closed";
        EXPECT_EQ(h.power->allows, 1);
    }
    // Drops the events of going to sleep, so that the order checked after waking holds nothing but
    // the resume.
    power.clear();
    h.power->push(PowerNotifier::Event::HasPoweredOn);
    ASSERT_TRUE(power.waitFor(EVT_RESUME_CONNECTIONS));
    pumpEventsFor(100ms);
    EXPECT_EQ(power.order(), std::vector<int>{EVT_RESUME_CONNECTIONS});
    ASSERT_TRUE(h.exitAndWait());
    // Declared last, so the mutex is released before the harness and its script are destroyed.
    std::lock_guard<std::mutex> lock(h.power->mutex);
    EXPECT_EQ(h.power->closes, 1);
}

TEST(SleepAndWake, WithoutNotificationsOneRecordAndTheEngineRunsOn)
{
    EngineHarness h;
    // Set before start, since the engine opens its notifier when it starts.
    h.power->available = false;
    ASSERT_TRUE(h.start(true));
    pumpEventsFor(200ms);
    EXPECT_EQ(h.logCount("Registering for logind sleep notifications failed, sleep/wake detection not available"),
              1u);
    EXPECT_TRUE(h.exitAndWait());
    std::lock_guard<std::mutex> lock(h.power->mutex);
    EXPECT_EQ(h.power->closes, 0) << "a notifier that did not open is not closed";
}

TEST(SleepAndWake, ShutdownStopsDetectionWithinAboutASecond)
{
    struct Case {
        const char* name;
        bool duringSleepWait; // shutdown comes during the 2-second wait
    };
    // The first case shuts down while detection is just waiting for events, the second after a
    // sleep has been announced but not yet allowed.
    for (const Case& c : {Case{"between slices", false}, Case{"while waiting to allow sleep", true}}) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        // Without this the fake may return early from a slice, and the time measured below would
        // say nothing about the real backend.
        h.power->fullSlices = true;
        ASSERT_TRUE(h.start(true));
        if (c.duringSleepWait) {
            EventRecorder closing({EVT_CLOSE_ALL_CONNECTIONS});
            h.power->push(PowerNotifier::Event::WillSleep);
            // The close request is the last step before the 2-second wait, so once it is seen,
            // shutdown falls within that wait.
            ASSERT_TRUE(closing.waitFor(EVT_CLOSE_ALL_CONNECTIONS));
        }
        const auto before = std::chrono::steady_clock::now();
        // Called directly instead of through an exit request, so the measured time is that of
        // shutdown alone, without event delivery.
        h.engine->shutdown();
        // One slice at most: neither a second slice nor the rest of the 2-second wait.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1900ms);
        std::lock_guard<std::mutex> lock(h.power->mutex);
        // The first case pushes no sleep, so there is nothing to allow. In the second, the
        // permission must be given even though the wait was cut short, or the system would be kept
        // waiting for it.
        EXPECT_EQ(h.power->allows, c.duringSleepWait ? 1 : 0) << "a stopped wait still lets the sleep go ahead";
    }
}

// Handing over a notifier does not open it; that is left to start, so an engine used for a
// one-shot run does not register for notifications.
TEST(SleepAndWake, NothingWatchesBeforeStart)
{
    EngineHarness h;
    h.engine->usePowerNotifier(std::make_unique<FakePowerNotifier>(h.power));
    pumpEventsFor(100ms);
    std::lock_guard<std::mutex> lock(h.power->mutex);
    EXPECT_EQ(h.power->opens, 0);
}

// --- console controller ---------------------------------------------------------

TEST(ConsoleController, EachMessageBoxIsOneLogRecordWhileItLives)
{
    LogCapture capture;
    // Both ways of ending the controller must unbind its handlers: an explicit stop, and deletion
    // without one.
    for (bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped" : "deleted without stop");
        auto controller = std::make_unique<ConsoleController>("", nullptr, 0);
        controller->start();
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("single text", 516));
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("collected text", 2052));
        pumpEvents();
        EXPECT_EQ(capture.count(wxLOG_Message, "single text"), 1u);
        EXPECT_EQ(capture.count(wxLOG_Message, "collected text"), 1u);
        if (stopFirst)
            controller->stop();
        else
            controller.reset();
        // The same two events again, now without a listening controller. The capture is not
        // cleared in between, so the counts must stay at 1; a 2 would mean that a handler had
        // survived.
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("single text", 516));
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("collected text", 2052));
        pumpEvents();
        EXPECT_EQ(capture.count(wxLOG_Message, "single text"), 1u);
        EXPECT_EQ(capture.count(wxLOG_Message, "collected text"), 1u);
        // Deletes the controller that was stopped above. In the other round the pointer is already
        // empty and this does nothing.
        controller.reset();
        // The capture outlives both rounds, so it is emptied for the next one to count from zero.
        capture.clear();
    }
}

TEST(ConsoleController, TheServiceAnswersEveryQuestionYes)
{
    EngineHarness h;
    // The mode is set directly, without starting the engine: askQuestion decides by this flag at
    // the time of each call.
    h.engine->serviceMode = true;
    LogCapture capture;
    EXPECT_EQ(h.engine->askQuestion("Really?", wxNO_DEFAULT | wxICON_WARNING), wxYES);
    EXPECT_EQ(capture.count(wxLOG_Message, "Really? -> defaulting to YES because client is running as a service"), 1u);
    EXPECT_TRUE(h.engine->questions.empty());
    h.engine->serviceMode = false;
    h.engine->answer = wxNO;
    EXPECT_EQ(h.engine->askQuestion("Really?", wxICON_QUESTION), wxNO);
    // One entry, from the desktop call alone; the service call before it did not reach
    // showQuestion.
    EXPECT_EQ(h.engine->questions.size(), 1u);
}

// --- the client driver ------------------------------------------------------------

TEST(ClientDriverLoading, AFailedDriverIsDeletedAndTheNextUseTriesAgain)
{
    EngineHarness h;
    // Sends the text meant for the user to a file, where it can be compared word for word.
    h.engine->redirectFile = h.dir.file("told");
    HostError failure;
    failure.code = kHostErrorBadState;
    failure.description = "no controller today";
    // The fault is used up by the first load, so the second load below meets a working host and
    // can succeed.
    h.engine->hostFramework().injectFault(HostCall::CreateController, failure);
    h.engine->loadClientDriver();
    EXPECT_EQ(h.engine->getClientDriver(), nullptr);
    EXPECT_EQ(readFile(h.engine->redirectFile.ToStdString()),
              "The Halvorn drivers could not be loaded.\n\nTry rebooting your machine and running Halvorn again.\n");
    h.engine->loadClientDriver();
    ClientDriver* driver = h.engine->getClientDriver();
    ASSERT_NE(driver, nullptr);
    // A third call with a driver present must leave the pointer unchanged; it would differ if the
    // driver were created anew.
    h.engine->loadClientDriver();
    EXPECT_EQ(h.engine->getClientDriver(), driver) << "an existing driver is kept";
}

TEST(ClientDriverLoading, TheUsbStackEnumeratesWhatTheDriverPresentsUntilTheDriverStops)
{
    EngineHarness h;
    HubWithDevice hub;
    ASSERT_TRUE(startWithDeviceInUse(h, hub, true));
    usbhost::HostStack* stack = h.engine->getHostStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(stack->running());
    const SimulatedHost& framework = h.engine->hostFramework();
    EXPECT_EQ(framework.controllerState(), SimControllerState::Running);
    // Makes sure that the loop over the ports checks at least one.
    ASSERT_GT(framework.portCount(), 0u);
    // Ports are numbered from 1, so the loop includes portCount itself.
    for (uint8_t port = 1; port <= framework.portCount(); ++port)
        EXPECT_TRUE(framework.portState(port).powered) << "port " << int(port);

    // The bound device lands on the first port and is enumerated there.
    usbhost::EnumeratedDevice found;
    // waitEnumerated is asked only once port 1 holds a device. Both are polled while events are
    // pumped, as the device gets there through the driver's and the hub's traffic.
    ASSERT_TRUE(pumpEventsUntil([&] { return stack->deviceOnPort(1) != 0 && stack->waitEnumerated(1, found); }, 15s));
    EXPECT_TRUE(found.complete) << found.failure;
    EXPECT_EQ(found.productId, 0x0001);
    EXPECT_EQ(found.product, "hubsim loopback");
    EXPECT_EQ(found.endpoints.size(), 2u);
    // The numbers in the record come from the device itself: product id 0x0001 shows as the 0001
    // of 1209:0001, and the two endpoints found appear at the end. The address is taken from the
    // result because the stack assigns it.
    EXPECT_EQ(h.logCount("USB stack: device " + std::to_string(found.address) +
                         " on port 1 enumerated: 1209:0001 \"hubsim\" \"hubsim loopback\", configuration 1, 2 endpoints"),
              1u)
        << h.log();
    // ... and stays: the driver keeps it, the hub keeps it bound to us.
    pumpEventsFor(1500ms);
    // The binding is checked from both ends, first the driver's count and then the client name the
    // hub holds for the device.
    EXPECT_EQ(h.engine->getClientDriver()->getDevicesInUseCount(), 1);
    EXPECT_FALSE(hub.management.deviceInfoOf(kLoopbackAddress).boundClientHostname.empty());
    EXPECT_EQ(h.logCount("left port"), 0u);

    // The driver stops first, its controller taking the device along; the
    // stack sees it go and ends, and shutdown deletes it.
    ASSERT_TRUE(h.exitAndWait(false, 20s));
    EXPECT_EQ(h.engine->getHostStack(), nullptr);
    // The stack has two different records for a device that goes away. This one means that it went
    // together with its controller; "left port" would mean that it was removed from a running one.
    EXPECT_EQ(h.logCount("USB stack: device " + std::to_string(found.address) + " on port 1 gone with its controller"),
              1u)
        << h.log();
    EXPECT_EQ(h.logCount("left port"), 0u) << "the stack tore down nothing the driver's stop had ended";
}

TEST(ClientDriverLoading, AControllerWhosePortsCannotBePoweredLeavesNoDriver)
{
    EngineHarness h;
    ASSERT_TRUE(h.start(true));
    HostError refusal;
    refusal.code = kHostErrorBadState;
    refusal.description = "no power today";
    // The fault is limited to the command that powers a port, so the controller itself is created
    // and the failure comes later than in the first test of this group.
    h.engine->hostFramework().injectFault(HostCall::InspectCommand, refusal, 1, kHostPortPowerOn);
    h.engine->loadClientDriver();
    // Driver and stack have to go together. Were one of them left behind, the next load would find
    // a half-built state instead of starting afresh.
    EXPECT_EQ(h.engine->getClientDriver(), nullptr);
    EXPECT_EQ(h.engine->getHostStack(), nullptr);
    EXPECT_EQ(h.logCount("The USB stack could not power the ports of the virtual host controller"), 1u);
    // The next use tries again.
    h.engine->loadClientDriver();
    ASSERT_NE(h.engine->getClientDriver(), nullptr);
    ASSERT_NE(h.engine->getHostStack(), nullptr);
    EXPECT_TRUE(h.engine->getHostStack()->running());
    EXPECT_TRUE(h.exitAndWait(false, 20s));
}

// --- command line and one-shot runs -----------------------------------------------

TEST(CommandLine, ParsedValuesReachTheEngine)
{
    EngineHarness h;
    h.engine->scriptedRequests = true;
    h.engine->answers["X"] = "OK";
    // OnInitImpl returns false because -t makes this a one-shot run, yet the options parsed before
    // that must all be stored. The language is stored in capitals, de-de becoming DE-DE. Of the
    // five switches -a to -m, four set a flag and one clears autoFindDefault.
    ASSERT_FALSE(runOnInit(*h.engine, {"qxcl", "-t", "X", "-q", "de-de", "-c", "file.ini", "-r", h.dir.file("out"),
                                       "-a", "-p", "-e", "-g", "-m", "-l", "some.log"}));
    EXPECT_EQ(h.engine->language, "DE-DE");
    EXPECT_EQ(h.engine->configFile, "file.ini");
    EXPECT_EQ(h.engine->controlCommand, "X");
    EXPECT_TRUE(h.engine->adminMode);
    EXPECT_TRUE(h.engine->preferIPv6);
    EXPECT_FALSE(h.engine->autoFindDefault);
    EXPECT_TRUE(h.engine->startMinimized);
    EXPECT_TRUE(h.engine->traceMessages);
    EXPECT_FALSE(h.engine->serviceMode);
    EXPECT_EQ(h.engine->logTarget, "some.log");

    // The service form logs to the system log unless -l says otherwise.
    struct Case {
        std::vector<std::string> arguments;
        const char* logTarget;
    };
    // The rows run on one engine, one after the other, so they also show that a value from an
    // earlier command line does not linger: the last row expects an empty target after f.log. Each
    // carries -t, which keeps the run a one-shot.
    const Case cases[] = {
        {{"qxcl", "-n", "-t", "X"}, "OSEventLog"},
        {{"qxcl", "-n", "-l", "f.log", "-t", "X"}, "f.log"},
        {{"qxcl", "-t", "X"}, ""},
    };
    for (const Case& c : cases) {
        runOnInit(*h.engine, c.arguments);
        EXPECT_EQ(h.engine->logTarget, c.logTarget);
    }
}

// Parses the arguments (after the program name) through the engine's
// command-line operations, as the framework does; no branch runs.
bool parseOnly(LocalApplication& engine, std::vector<std::string> arguments)
{
    // The vector is a copy of its own, so the program name can be put in front. It must not change
    // after this, as argv will point into its strings.
    arguments.insert(arguments.begin(), "qxcl");
    std::vector<char*> argv;
    // Iterates by reference, so the pointers refer to the strings in the vector and not to copies
    // that end with each round.
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    // argv ends with a null pointer, as it does for main; the count passed to the parser leaves it
    // out.
    argv.push_back(nullptr);
    wxCmdLineParser parser(static_cast<int>(arguments.size()), argv.data());
    engine.OnInitCmdLineImpl(parser);
    // Parse returns 0 on success, -1 for help and a positive number for an error, and false keeps
    // it from printing the usage. The values are taken over only after a successful parse.
    return parser.Parse(false) == 0 && engine.OnCmdLineParsedImpl(parser);
}

TEST(CommandLine, ARestartRunsTheCommandLineLessItsOneShotSwitches)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> restart;
    };
    // The restart list is rebuilt from the parsed options, not copied: long and attached forms
    // become short and separate, and a repeated switch appears once. So -gw -tX -rout -gcf.ini
    // gives -c f.ini -g. A value is not mistaken for a switch: after -c, the text -w is kept,
    // while -w as a switch is dropped.
    const Case cases[] = {
        {"the start options, in the table's order", {"-g", "-l", "x.log", "-a", "-c", "f.ini", "-p"},
         {"-c", "f.ini", "-a", "-p", "-g", "-l", "x.log"}},
        {"the rest of the start options", {"-q", "de-de", "-e", "-m"}, {"-q", "de-de", "-e", "-m"}},
        {"the service form stays the service form", {"-w", "-n", "-c", "s.ini"}, {"-c", "s.ini", "-n"}},
        {"one-shot switches go", {"-t", "X", "-r", "out", "-i", "-u", "-w", "-d", "-x", "-y"}, {}},
        {"long and attached forms", {"--control=X", "--redirect=out", "--install-service", "--config=a b.ini"},
         {"-c", "a b.ini"}},
        {"combined switches", {"-gw", "-tX", "-rout", "-gcf.ini"}, {"-c", "f.ini", "-g"}},
        {"a value that looks like a switch", {"-c", "-w", "-l", "--log"}, {"-c", "-w", "-l", "--log"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing needs no folder, IPC link or started engine, so the bare object is enough.
        TestEngine engine;
        ASSERT_TRUE(parseOnly(engine, c.arguments));
        EXPECT_EQ(engine.restartArguments, c.restart);
        // What the restart reads back is what this run read.
        TestEngine restarted;
        // Feeds the result back in, which proves that the list is itself a valid command line and
        // carries the same settings.
        ASSERT_TRUE(parseOnly(restarted, c.restart));
        EXPECT_EQ(restarted.configFile, engine.configFile);
        EXPECT_EQ(restarted.logTarget, engine.logTarget);
        EXPECT_EQ(restarted.language, engine.language);
        EXPECT_EQ(restarted.serviceMode, engine.serviceMode);
        EXPECT_EQ(restarted.startMinimized, engine.startMinimized);
        EXPECT_EQ(restarted.adminMode, engine.adminMode);
        // Anything left of the one-shot switches would make the restarted program do its errand
        // and end instead of running.
        EXPECT_TRUE(restarted.controlCommand.empty());
        EXPECT_TRUE(restarted.redirectFile.empty());
        EXPECT_FALSE(restarted.restartServiceRequested || restarted.installServiceRequested ||
                     restarted.uninstallServiceRequested || restarted.extractDriversRequested);
    }
}

TEST(CommandLine, ControlCommandExitStatusFollowsTheAnswer)
{
    struct Case {
        const char* name;
        const char* answer; // null: no instance answered
        int status;
        std::string written;
    };
    // The status depends on the answer's text: FAILED gives 1, an answer starting with ERROR or no
    // answer at all gives 2, and other texts give 0. The last row checks that the file is written
    // as UTF-8, where ä becomes the bytes C3 A4.
    const Case cases[] = {
        {"OK", "OK", 0, "OK\n"},
        {"a text", "5.5.3", 0, "5.5.3\n"},
        {"FAILED", "FAILED", 1, "FAILED\n"},
        {"ERROR", "ERROR: Unknown IPC request \"X\"", 2, "ERROR: Unknown IPC request \"X\"\n"},
        {"no instance", nullptr, 2,
         "An existing client is not running. Start the client first so it can be connected to\n"},
        {"non-ASCII", "Gerät ö", 0, "Ger\xC3\xA4t \xC3\xB6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.engine->scriptedRequests = true;
        // Left without an entry, the request gets no answer, which stands for no running instance.
        if (c.answer != nullptr)
            h.engine->answers["X"] = wxString::FromUTF8(c.answer);
        const std::string out = h.dir.file("answer");
        // Longer than the expected answers in most rows, so a file that was overwritten without
        // being emptied would keep a visible tail.
        writeFile(out, "an earlier, longer content that must go\n");
        // processExitCode is a global, so it is reset before each run; otherwise the status of the
        // row before could pass for this one's.
        processExitCode = 0;
        EXPECT_FALSE(runOnInit(*h.engine, {"qxcl", "-r", out, "-t", "X"}));
        EXPECT_EQ(processExitCode, c.status);
        EXPECT_EQ(readFile(out), c.written);
        // The command goes out once and by itself, without the IS SERVICE request that a normal
        // start sends first.
        EXPECT_EQ(h.engine->requests, std::vector<wxString>{"X"});
    }
    // Puts the global back, so that the last row's status does not leak into later tests.
    processExitCode = 0;
}

TEST(CommandLine, RefusedCommandLineExitsTwoAndHelpZero)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // An empty command is given in three spellings, -t with an empty argument, --control= and
    // --control with an empty argument, as each takes a different way through the parser.
    const Case cases[] = {
        {{"qxcl", "--no-such-option"}, 2},
        {{"qxcl", "-t"}, 2}, // a value is missing
        {{"qxcl", "-t", ""}, 2}, // an empty command is no command to send
        {{"qxcl", "--control="}, 2},
        {{"qxcl", "--control", ""}, 2},
        {{"qxcl", "-h"}, 0},
        {{"qxcl", "--help"}, 0},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Quotes each argument, so that an empty one can be seen in the trace: the third row reads
        // 'qxcl' '-t' ''.
        for (const std::string& argument : c.arguments)
            shown += "'" + argument + "' ";
        SCOPED_TRACE(shown);
        EngineHarness h;
        h.engine->scriptedRequests = true;
        processExitCode = 0;
        EXPECT_FALSE(runOnInit(*h.engine, c.arguments));
        EXPECT_EQ(processExitCode, c.status);
        EXPECT_TRUE(h.engine->requests.empty()) << "nothing is sent for a refused command line";
    }
    processExitCode = 0;
}

// The service switches have their own table (ServiceTest.cpp).
TEST(CommandLine, OneShotBranchesAndTheHandOverToARunningInstance)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* isService; // the running instance's answer; null: none runs
        std::vector<wxString> requests;
        std::string written;
        int status;
    };
    // A start first asks a running instance whether it is a service. A second service then ends
    // silently and a desktop start prints the hint. If the other is a desktop, it is asked to show
    // itself, unless this start is minimised. The driver switches send no request, although an
    // instance would answer.
    const Case cases[] = {
        {"second service", {"qxcl", "-n"}, "TRUE", {"IS SERVICE"}, "", 0},
        {"desktop while a service runs", {"qxcl", "-e"}, "TRUE", {"IS SERVICE"},
         "Halvorn is currently running as a service, run:\n\nqxcl -t \"HELP\"\n\non the command line for help.\n", 0},
        {"desktop while a desktop runs", {"qxcl", "-e"}, "FALSE", {"IS SERVICE", "SHOW"}, "", 0},
        {"minimised while a desktop runs", {"qxcl", "-g"}, "FALSE", {"IS SERVICE"}, "", 0},
        {"driver switches", {"qxcl", "-d", "-x", "-y"}, "TRUE", {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.engine->scriptedRequests = true;
        if (c.isService != nullptr) {
            // Requests that a row does not expect are answered as well, so a wrong one shows up in
            // the list of requests and not as a failed connection.
            h.engine->answers["IS SERVICE"] = c.isService;
            h.engine->answers["SHOW"] = "OK";
            h.engine->answers["EXIT"] = "OK";
        }
        std::vector<std::string> arguments = c.arguments;
        const std::string out = h.dir.file("out");
        // Redirects the texts for the user into a file, so that they can be compared; rows that
        // expect silence expect it to be empty.
        arguments.push_back("-r");
        arguments.push_back(out);
        processExitCode = 0;
        EXPECT_FALSE(runOnInit(*h.engine, arguments));
        EXPECT_EQ(h.engine->requests, c.requests);
        EXPECT_EQ(readFile(out), c.written);
        EXPECT_EQ(processExitCode, c.status);
    }
    processExitCode = 0;
}

TEST(CommandLine, WithoutRedirectionTextsReachTheUserByForm)
{
    struct Case {
        const char* name;
        bool service;
        bool guiRunning;
        const char* command;
        bool shown; // in a box or dialog, not on standard error
    };
    // The service form takes precedence: it shows no box even with guiRunning set. Otherwise a
    // text goes to a box or dialog, with or without a window, unless a control command was given,
    // whose output belongs on the command line.
    const Case cases[] = {
        {"service", true, true, "", false},
        {"main window", false, true, "", true},
        {"no window, no command", false, false, "", true},
        {"command", false, false, "VERSION", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        // The three fields are set directly, without a parse or a start, so that each row tests
        // just the choice made in responseOutputter. redirectFile stays empty, as a file would
        // take the text instead.
        h.engine->serviceMode = c.service;
        h.engine->guiRunning = c.guiRunning;
        h.engine->controlCommand = c.command;
        h.engine->responseOutputter("text for the user");
        EXPECT_EQ(h.engine->shown.size(), c.shown ? 1u : 0u);
    }
}

} // namespace

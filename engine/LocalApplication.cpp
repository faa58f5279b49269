/*
 * Runs the engine's life after start-up: binds its thread events to the application object, guards
 * the configuration, watches for SIGTERM and system sleep, and takes the parts down in order. The
 * two watcher threads reach the engine by queuing events. An exit request enters at
 * handleAppExitRequest, which queues the first step of the exit chain; EVT_SHUTDOWN later leads to
 * shutdown, which stops the parts, closes the configuration and leaves the main loop or ends the
 * process. The destructor uses the same stopRunningParts, so its steps must tolerate parts that
 * are already gone or were never made. Virtual methods supply the console's behaviour.
 */
#include "engine/LocalApplication.h"

#include "connection/ConnectionManager.h"
#include "engine/ConfigFile.h"
#include "engine/Controller.h"
#include "foundation/Helpers.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "platform/process/Spawn.h"
#include "platform/service/Elevation.h"
#include "platform/usbhost/DiskService.h"
#include "platform/usbhost/HostStack.h"
#include "platform/usbhost/SimulatedHost.h"
#include "usbdriver/ClientDriver.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/stdpaths.h>
#include <wx/thread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// SIGTERM reaches the engine through this pipe: the handler may only write
// to it (nothing else is safe in a signal handler); a watcher thread reads
// it and queues the exit request. Made once per process, kept for its life.
int sigTermPipe[2] = {-1, -1};
// Two different bytes share the pipe so that the watcher can tell a signal from the request to end
// itself.
constexpr char kSigTermByte = 'T';
constexpr char kWatchEndByte = 'Q';

extern "C" void onSigTerm(int)
{
    // The handler can interrupt code between a failed call and its look at errno, and write may
    // change errno, so the old value is put back below.
    const int savedErrno = errno;
    const char byte = kSigTermByte;
    if (write(sigTermPipe[1], &byte, 1) < 0) {
        // A full pipe already holds a request.
    }
    errno = savedErrno;
}

bool makeSigTermPipe()
{
    // The read end stays -1 until the pipe is made, so a later watch reuses the first pipe instead
    // of making another.
    if (sigTermPipe[0] >= 0)
        return true;
    // O_NONBLOCK lets the read loops stop at an empty pipe and keeps the signal handler from
    // hanging on a full one. O_CLOEXEC closes both ends in programs that the engine executes.
    return pipe2(sigTermPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

} // namespace

// The rows of the engine's thread events, in bind order (and unbind order).
// A new handler of the engine is one more row, in its place in this order.
const LocalApplication::EventBinding LocalApplication::kEventBindings[] = {
    {EVT_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
    {EVT_SHUTDOWN, &LocalApplication::handleShutdown},
    {EVT_TOGGLE_AUTO_FIND, &LocalApplication::handleToggleAutoFind},
    {EVT_TOGGLE_REVERSE_LOOKUP, &LocalApplication::handleToggleReverseLookup},
    {EVT_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::handleToggleSSLReverseLookup},
    {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::handleToggleAutoUseDevicePort},
    {EVT_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::handleToggleAutoUseDevice},
    {EVT_TOGGLE_AUTO_USE_PORT, &LocalApplication::handleToggleAutoUsePort},
    {EVT_TOGGLE_AUTO_USE_HUB, &LocalApplication::handleToggleAutoUseHub},
    {EVT_TOGGLE_AUTO_USE_ALL, &LocalApplication::handleToggleAutoUseAll},
    {EVT_USE_DEVICE, &LocalApplication::handleUseDevice},
    {EVT_UPDATE_SAVED_DEVICE_PASSWORD, &LocalApplication::handleUpdateSavedDevicePassword},
    {EVT_SEND_DEVICE_PASSWORD, &LocalApplication::handleSendDevicePassword},
    {EVT_AUTO_FIND_OFF, &LocalApplication::handleAutoFindOff},
    {EVT_TOGGLE_DEBUG_MODE, &LocalApplication::handleToggleDebugMode},
    {EVT_DEBUG_FINISHED, &LocalApplication::handleDebugFinished},
    {EVT_CONNECTION_STATE, &LocalApplication::handleConnectionEvent},
    {EVT_DEVICE_STATE, &LocalApplication::handleDeviceEvent},
    {EVT_BIND_ACK, &LocalApplication::handleBindAck},
    {EVT_UNBIND_ACK, &LocalApplication::handleUnbindAck},
    {EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS, &LocalApplication::handleAutoUseDevicePortAtAddress},
    {EVT_AUTO_USE_PORT_AT_ADDRESS, &LocalApplication::handleAutoUsePortAtAddress},
    {EVT_AUTO_USE_HUB_BY_NAME, &LocalApplication::handleAutoUseHubByName},
    {EVT_AUTO_USE_DEVICE_AT_ADDRESS, &LocalApplication::handleAutoUseDeviceAtAddress},
    {EVT_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
    {EVT_CUSTOM_COMMAND, &LocalApplication::handleCustomCommand},
    {EVT_REUSE_DEVICE_LATER, &LocalApplication::handleReuseDeviceLater},
    {EVT_IGNORE_DEVICE, &LocalApplication::handleIgnoreDevice},
    {EVT_SET_TRACE_MESSAGES, &LocalApplication::handleSetTraceMessages},
    {EVT_GET_CERTIFICATE_PASSWORD, &LocalApplication::handleGetCertificatePassword},
    {EVT_SET_CLIENT_HOOK, &LocalApplication::handleSetClientHook},
    {EVT_DEVICE_CUSTOM_EVENT, &LocalApplication::handleDeviceCustomEvent},
    {EVT_SET_DEVICE_NICKNAME, &LocalApplication::handleSetDeviceNickname},
    {EVT_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {EVT_STOP_USING_ALL_ON_SERVER, &LocalApplication::handleStopUsingAllOnServer},
    {EVT_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
    {EVT_POWER_CYCLE_PORT, &LocalApplication::handlePowerCyclePort},
    {EVT_INSTALL_UNINSTALL_SERVICE, &LocalApplication::handleInstallService},
    {EVT_DEVICE_COM_PORT, &LocalApplication::handleDeviceComPort},
};

LocalApplication::LocalApplication(wxAppConsole* application) : app(application)
{
    // A hub or IPC client that goes away must give a write error, not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
}

LocalApplication::~LocalApplication()
{
    // After a completed shutdown the parts are already gone and this finds little left to do.
    stopRunningParts();
    {
        std::lock_guard<std::mutex> lock(configMutex);
        config.reset();
    }
    // Taken only after configMutex has been released: where both are needed, connectionsMutex
    // comes first, so nesting them the other way round here could deadlock.
    std::lock_guard<std::mutex> lock(connectionsMutex);
    connections.clear();
}

void LocalApplication::stopRunningParts()
{
    // Handlers go first, so that an event still in the queue cannot reach an engine whose parts
    // are being deleted.
    unbindEventHandlers();
    // Delayed uses still waiting are dropped: nothing would handle them.
    delayTimer.stop();
    stopSleepDetection();
    stopSigTermWatch();
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    // The controller's destructor closes the user interface; stop is not
    // called.
    controller.reset();
    // Emptied before the driver object is deleted, so that whoever loads the slot from here on
    // gets null rather than a pointer to a dead object.
    clientDriver = nullptr;
    if (ownedDriver) {
        ownedDriver->unbindFromDriver(); // after EVT_STOP_DRIVER it did already; harmless
        ownedDriver.reset();
    }
    // After the driver: the stack's thread ended with the driver's controller,
    // while a stack stopped first could wait for a step that only the
    // driver's stop ends.
    hostStack.reset();
    connectionManager.reset();
    // Records the parts' threads wrote while they stopped wait for the main
    // loop, which may not run again: write them now.
    if (wxThread::IsMain()) {
        logFlushTimer.reset();
        wxLog::FlushActive();
    }
}

// --- configuration -----------------------------------------------------------

bool LocalApplication::flushConfigLocked()
{
    // The caller already holds configMutex, which is not recursive, so it must not be locked again
    // here. A configuration that is not open counts as a failed flush.
    return config && config->Flush();
}

namespace {

// Keys come from hub texts, dialogs and scripts: what the file cannot hold
// is refused here, with one error record, whoever asked.
bool fileCanHold(const wxString& key, const wxString& value = wxString())
{
    // An empty problem text means the entry can be stored. The bool and int writers pass the key
    // alone, so for them only the key is checked.
    const wxString problem = configWriteProblem(key, value);
    if (problem.empty())
        return true;
    wxLogError("Not saved to the configuration: %s (key \"%s\")", problem, reportText(key));
    return false;
}

} // namespace

bool LocalApplication::configWriteString(const wxString& key, const wxString& value)
{
    if (!fileCanHold(key, value))
        return false;
    std::lock_guard<std::mutex> lock(configMutex);
    // True means both stored and flushed. After a false the value may still have been accepted in
    // memory, when only the flush failed; configSaveFailure supplies the text for the user.
    return config && config->Write(key, value) && flushConfigLocked();
}

bool LocalApplication::configWriteBool(const wxString& key, bool value)
{
    if (!fileCanHold(key))
        return false;
    std::lock_guard<std::mutex> lock(configMutex);
    return config && config->Write(key, value) && flushConfigLocked();
}

bool LocalApplication::configWriteInt(const wxString& key, int value, bool flush)
{
    if (!fileCanHold(key))
        return false;
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, static_cast<long>(value)))
        return false;
    // With flush false the value waits for a later flushing write or for the flush in shutdown, so
    // a series of writes can share one flush.
    return !flush || flushConfigLocked();
}

bool LocalApplication::configReadString(const wxString& key, wxString& out)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config && config->Read(key, &out);
}

bool LocalApplication::configReadString(const wxString& key, wxString& out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config) {
        // out is filled even when no configuration is open, so a caller may use it without looking
        // at the result.
        out = defaultValue;
        return false;
    }
    return config->Read(key, &out, defaultValue);
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config ? config->Read(key, defaultValue) : defaultValue;
}

bool LocalApplication::configReadLong(const wxString& key, long& out, long defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config) {
        out = defaultValue;
        return false;
    }
    return config->Read(key, &out, defaultValue);
}

long LocalApplication::configReadLong(const wxString& key, long defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config ? config->Read(key, defaultValue) : defaultValue;
}

int LocalApplication::configReadInt(const wxString& key, int defaultValue)
{
    // configMutex is taken inside configReadLong, so this must not be called while holding it.
    return static_cast<int>(configReadLong(key, static_cast<long>(defaultValue)));
}

bool LocalApplication::configReadBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    // Starting from the default covers the case of a configuration that is not open, when nothing
    // is read.
    bool value = defaultValue;
    if (config)
        config->Read(key, &value, defaultValue);
    return value;
}

wxString LocalApplication::configSaveFailure()
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config ? config->saveFailure() : wxString("the configuration is not open");
}

wxString LocalApplication::getConnectionIpAsString(uint16_t connectionId)
{
    // Gives an empty text before the connection manager exists and after stopRunningParts has
    // deleted it.
    return connectionManager ? connectionManager->getConnectionAddress(connectionId) : wxString();
}

wxString LocalApplication::getSslPeerInfoString(uint16_t connectionId)
{
    return connectionManager ? connectionManager->getSslPeerInfo(connectionId) : wxString();
}

bool LocalApplication::knowsConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return connections.count(connectionId) != 0;
}

bool LocalApplication::knowsHubAt(const wxString& host, int port)
{
    return connectionManager && connectionManager->hasConnectionAt(host, port);
}

bool LocalApplication::knowsHubSerial(const wxString& serial)
{
    return connectionManager && connectionManager->hasServerSerial(serial);
}

int LocalApplication::findConnectionIdByHostname(const wxString& hostname)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Records whose info is not set are passed over, and the first match in map order wins when
    // two hubs share a name.
    for (const auto& record : connections)
        if (record.second->info && record.second->info->hostname.CmpNoCase(hostname) == 0)
            return record.first;
    // Connection ids are uint16_t, so -1 can never be mistaken for a real one. Id 0 would be a
    // valid result, so callers must not test for zero.
    return -1;
}

// --- event table and exit chain ------------------------------------------------

void LocalApplication::bindEventHandlers()
{
    // Unbind takes off one entry per call, so binding twice would leave handlers on the
    // application object after unbindEventHandlers, pointing at an engine that may be gone.
    if (eventsBound)
        return;
    for (const EventBinding& binding : kEventBindings)
        app->Bind(wxEVT_THREAD, binding.handler, this, binding.eventId);
    eventsBound = true;
}

void LocalApplication::unbindEventHandlers()
{
    if (!eventsBound)
        return;
    // Unbind finds an entry by the same event type, method, object and id that Bind was given,
    // which is why both loops walk the same table.
    for (const EventBinding& binding : kEventBindings)
        app->Unbind(wxEVT_THREAD, binding.handler, this, binding.eventId);
    eventsBound = false;
}

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    // Once the chain runs, a second request (SIGTERM after "EXIT", a second
    // click) would stop the driver and shut down a second time.
    if (exitStarted)
        return;
    AppExitRequestPayload request;
    if (!readPayload(event, request))
        return;
    ClientDriver* driver = clientDriver.load();
    // All three conditions are needed for the question: with ask set and two devices in use the
    // user is asked, with none in use the exit goes ahead at once.
    if (request.ask && driver != nullptr && driver->getDevicesInUseCount() != 0) {
        const int answer = askQuestion(translate("QUIT_WHILE_USING_MSG"), wxNO_DEFAULT | wxICON_WARNING);
        // A request that came while the question was open may have started
        // the chain already.
        if (answer != wxYES || exitStarted)
            return;
        // Events can be handled while the question is open, so the driver may have gone or
        // appeared since; the pointer loaded before it must not be used again.
        driver = clientDriver.load();
    }
    exitStarted = true;
    // Without a driver nobody would answer EVT_STOP_DRIVER, so the chain is entered one step
    // later, as if the driver had already stopped.
    postEvent(driver != nullptr ? EVT_STOP_DRIVER : EVT_DRIVER_STOPPED);
}

void LocalApplication::handleInstallService(wxThreadEvent&)
{
    ClientDriver* driver = clientDriver.load();
    // Devices in use refuse the installation outright instead of raising a question, and
    // installServiceOnExit stays false, so a later ordinary exit installs nothing.
    if (driver != nullptr && driver->getDevicesInUseCount() > 0) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), MESSAGE_STYLE_ERROR));
        return;
    }
    // Only a mark for shutdown, which starts the installer once the parts are stopped and the
    // configuration is closed. It is set before the request is queued, so the exit chain cannot
    // overtake it.
    installServiceOnExit = true;
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
}

void LocalApplication::handleShutdown(wxThreadEvent&)
{
    shutdown();
}

void LocalApplication::shutdown()
{
    if (shutDownDone)
        return;
    // Set before the work begins, so that a second call arriving while the parts are stopping
    // returns at once.
    shutDownDone = true;
    stopRunningParts();
    {
        std::lock_guard<std::mutex> lock(configMutex);
        // Flushed after the parts have stopped, so that settings they wrote on their way down
        // reach the file too.
        flushConfigLocked();
    }
    // ExitMainLoop only asks the loop to end, so the rest of this method still runs in service
    // form before control returns to the framework.
    if (serviceMode)
        app->ExitMainLoop();
    {
        std::lock_guard<std::mutex> lock(configMutex);
        if (deleteConfigOnExit && config)
            config->DeleteAll();
        // Closed before any successor is started below, so that the installer or the new client
        // does not work on the configuration while this process still has it open.
        config.reset();
    }
    // The installer takes precedence: when both flags are set, the client is not restarted from
    // here.
    if (installServiceOnExit)
        launchServiceInstaller();
    else if (restartOnExit)
        restartClient();
    if (!serviceMode)
        endProcess(0);
}

void LocalApplication::handleEndSession()
{
    // Called directly rather than through EVT_STOP_DRIVER, because the process ends on the next
    // statement and a queued event would never be handled. The exit chain and shutdown are
    // bypassed.
    if (ClientDriver* driver = clientDriver.load())
        driver->unbindFromDriver();
    endProcess(0);
}

// --- SIGTERM ------------------------------------------------------------------

void LocalApplication::startSigTermWatch()
{
    // A joinable thread means that a watch was already started. If no pipe can be made, SIGTERM
    // keeps the handling it had.
    if (sigTermThread.joinable() || !makeSigTermPipe())
        return;
    char stale[16];
    // The pipe outlives each watcher. A leftover end byte would stop the new thread at once, and a
    // leftover signal byte would queue an exit that belongs to an earlier watch.
    while (read(sigTermPipe[0], stale, sizeof stale) > 0) {
    }
    sigTermThread = std::thread([this] { sigTermWatchRoutine(); });
    // The handler is installed last, once the pipe it writes to and the thread that reads it both
    // exist.
    struct sigaction action {};
    action.sa_handler = onSigTerm;
    sigemptyset(&action.sa_mask);
    // Lets many blocking calls elsewhere in the process resume after the signal instead of failing
    // with EINTR. poll is not among them, so the watcher checks for EINTR itself.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

void LocalApplication::stopSigTermWatch()
{
    if (!sigTermThread.joinable())
        return;
    // From here on SIGTERM ends the process again: nothing would handle the
    // exit request any more.
    std::signal(SIGTERM, SIG_DFL);
    const char byte = kWatchEndByte;
    while (write(sigTermPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The join is required: destroying a std::thread that is still joinable terminates the
    // program.
    sigTermThread.join();
}

void LocalApplication::sigTermWatchRoutine()
{
    for (;;) {
        pollfd ready{sigTermPipe[0], POLLIN, 0};
        // Waits without a time limit. After EINTR the read below may find the pipe empty, and the
        // loop simply comes back to poll.
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return;
        char byte = 0;
        // Drains whatever has gathered, byte by byte and in order: T, T, Q queues two exit
        // requests and then ends the thread. A request handled after the exit chain has begun is
        // ignored by handleAppExitRequest.
        while (read(sigTermPipe[0], &byte, 1) == 1) {
            if (byte == kWatchEndByte)
                return;
            syslog(LOG_INFO, "Caught SIGTERM, shutting down client");
            postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
        }
    }
}

// --- sleep and wake -------------------------------------------------------------

void LocalApplication::usePowerNotifier(std::unique_ptr<PowerNotifier> notifier)
{
    // Must happen before startSleepDetection, because the thread uses this pointer without a lock.
    powerNotifier = std::move(notifier);
}

void LocalApplication::startSleepDetection()
{
    if (sleepThread.joinable())
        return;
    if (!powerNotifier)
        powerNotifier = makeLogindPowerNotifier();
    // Cleared before the thread exists, so that detection can be started again after an earlier
    // stop without the new thread ending at once.
    sleepThreadStop = false;
    sleepThread = std::thread([this] { sleepDetectionThreadRoutine(); });
}

void LocalApplication::stopSleepDetection()
{
    if (!sleepThread.joinable())
        return;
    {
        // The flag is atomic, yet it is set under the mutex: otherwise it could change between the
        // waiter's test and its going to sleep, the notification would be lost and the full two
        // seconds would pass.
        std::lock_guard<std::mutex> lock(sleepWaitMutex);
        sleepThreadStop = true;
    }
    sleepWaitCondition.notify_all();
    sleepThread.join();
}

void LocalApplication::sleepDetectionThreadRoutine()
{
    std::string error;
    // On failure the thread just ends and the client runs on without sleep detection. It stays
    // joinable, so stopSleepDetection still joins it and startSleepDetection does not start
    // another.
    if (!powerNotifier->open(error)) {
        wxLogMessage("Registering for logind sleep notifications failed, sleep/wake detection not available");
        return;
    }
    // The flag is tested only between calls, and the condition variable does not wake waitEvent,
    // so the wait is asked for in one-second pieces instead of one open-ended one.
    while (!sleepThreadStop)
        handlePowerMessage(powerNotifier->waitEvent(std::chrono::seconds(1)));
    powerNotifier->close();
}

void LocalApplication::handlePowerMessage(PowerNotifier::Event event)
{
    switch (event) {
    case PowerNotifier::Event::WillSleep: {
        // Both events are only queued here; the main thread acts on them while this thread waits
        // below.
        postEvent(EVT_PAUSE_CONNECTIONS);
        postEvent(EVT_CLOSE_ALL_CONNECTIONS);
        // Time for the connections to close before the machine sleeps.
        std::unique_lock<std::mutex> lock(sleepWaitMutex);
        // Nothing reports that the connections have closed, so the wait takes the full two seconds
        // unless a stop is requested. allowSleep follows in both cases, so stopping the engine
        // does not leave the machine's sleep held up.
        sleepWaitCondition.wait_for(lock, std::chrono::seconds(2), [this] { return sleepThreadStop.load(); });
        lock.unlock();
        powerNotifier->allowSleep();
        break;
    }
    case PowerNotifier::Event::HasPoweredOn:
        postEvent(EVT_RESUME_CONNECTIONS);
        break;
    case PowerNotifier::Event::None:
        break;
    }
}

// --- what the forms supply ----------------------------------------------------

void LocalApplication::showMessageBox(const wxString& text)
{
    wxMessageOutputBest().Output(text);
}

// Without a GUI a dialog cannot be shown: the text goes where a command's
// answer goes.
void LocalApplication::showMessageDialog(const wxString& text)
{
    wxMessageOutputBest().Output(text);
}

int LocalApplication::showQuestion(const wxString&, long style)
{
    // Answers as the dialog's default button would: wxNO_DEFAULT | wxICON_WARNING gives wxNO, and
    // a style without wxNO_DEFAULT gives wxYES.
    return (style & wxNO_DEFAULT) ? wxNO : wxYES;
}

// The console form has no window; none of its command lines starts the
// desktop form (an empty command is refused with the command line).
Controller* LocalApplication::createDesktopController()
{
    return nullptr;
}

bool LocalApplication::makeMainLoop()
{
    return true;
}

void LocalApplication::endProcess(int status)
{
    // _exit runs no destructors or exit handlers and does not flush stdio, so buffered output is
    // written first; null stands for all open output streams. Other work that must be finished has
    // to be done before this call.
    std::fflush(nullptr);
    _exit(status);
}

void LocalApplication::launchServiceInstaller()
{
    // With configFile "/tmp/a.conf" the arguments after the path are -i, -c and /tmp/a.conf, so
    // the installer is given this run's configuration. Each is an element of its own, so a path
    // with spaces needs no quoting.
    std::vector<std::string> argv{executablePath(), "-i"};
    if (!configFile.empty()) {
        argv.push_back("-c");
        argv.push_back(std::string(configFile.fn_str()));
    }
    int error = 0;
    // Reported on standard error because the controller, and with it the user interface, is
    // already deleted when shutdown gets here.
    if (startElevated(argv, error) < 0)
        std::fprintf(stderr, "Error %d async installing service, %s\n", error, std::strerror(error));
}

void LocalApplication::restartClient()
{
    restartClientAsync(restartArguments);
}

std::string LocalApplication::executablePath() const
{
    return std::string(wxStandardPaths::Get().GetExecutablePath().fn_str());
}

void LocalApplication::useServiceManager(std::unique_ptr<ServiceManager> manager)
{
    serviceManager = std::move(manager);
}

ServiceManager& LocalApplication::getServiceManager()
{
    // Creates the default only when useServiceManager has supplied nothing. The returned reference
    // is good until a later useServiceManager replaces the object.
    if (!serviceManager)
        serviceManager = makeSystemdServiceManager();
    return *serviceManager;
}

void LocalApplication::useSystemLog(std::shared_ptr<SystemLog> log)
{
    systemLog = std::move(log);
}

SimulatedHost& LocalApplication::hostFramework()
{
    if (!hostFrameworkObject)
        hostFrameworkObject = std::make_unique<SimulatedHost>();
    return *hostFrameworkObject;
}

// --- restart ------------------------------------------------------------------

void restartClientAsync(const std::vector<std::string>& arguments)
{
    restartProgramAsync(std::string(wxStandardPaths::Get().GetExecutablePath().fn_str()), arguments);
}

void restartProgramAsync(const std::string& executable, const std::vector<std::string>& arguments)
{
    SpawnOptions options;
    // The callers here pass a full path, so PATH is not searched. The session of its own detaches
    // the new client from this one's terminal.
    options.searchPath = false;
    options.newSession = true;
    std::vector<std::string> argv{executable};
    // The path itself comes first as argv[0]: "/opt/app" with {"-c", "x"} becomes {"/opt/app",
    // "-c", "x"}.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int error = 0;
    // A failure is only printed; the function returns nothing, so the caller carries on ending
    // without knowing of it.
    if (spawnProgram(argv, options, error) < 0)
        std::fprintf(stderr, "Error %d async restarting client, %s", error, std::strerror(error));
}

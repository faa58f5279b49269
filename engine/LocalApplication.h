#pragma once
// The client engine in process. It is a base of the framework application
// object (ConsoleApplication or GUIApplication) and binds its handlers on
// that object; it owns the configuration, the controller, the IPC server,
// the connection manager and the client driver for the whole run.
//
//   constructed -> start (handlers bound, sleep detection, configuration,
//   IPC server, controller, connection manager) -> EVT_APP_EXIT_REQUEST ->
//   EVT_STOP_DRIVER (when a driver exists) -> EVT_DRIVER_STOPPED ->
//   EVT_CONNECTIONS_CLOSED -> EVT_SHUTDOWN -> shutdown.
//
// One-shot command runs (send one command, the service switches) never
// start: they leave no thread and no handler behind.
//
// Threads: everything here runs on the main thread, except the configuration
// operations (any thread, under configMutex) and the sleep-detection routine
// (its own thread, which only queues events and waits).
//
// Event table: kEventBindings in LocalApplication.cpp holds one row per
// thread event the engine handles, in bind order; a new handler is one more
// row there, in the table's order.
#include "connection/ClientDriverSlot.h"
#include "engine/Application.h"
#include "engine/DelayTimer.h"
#include "engine/DeviceRules.h"
#include "foundation/ConnectionState.h"
#include "ipc/IPCServer.h"
#include "platform/power/PowerNotifier.h"
#include "platform/service/ServiceManager.h"
#include "platform/syslog/SystemLog.h"

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ClientDriver;
class ConfigFile;
class ConnectionManager;
class Controller;
class DiskService;
class SimulatedHost;
class wxAppConsole;
class wxCmdLineParser;
class wxLog;
namespace usbhost {
class HostStack;
}

class LocalApplication : public Application, public IPCEngine {
public:
    // app: the framework application object of which this engine is a base;
    // every binding goes on it. Ignores SIGPIPE for the process.
    explicit LocalApplication(wxAppConsole* app);
    // Releases whatever shutdown did not (a failed start, a run that never
    // reached shutdown): stops the threads, unbinds, deletes in shutdown's
    // order. Never deletes the log target: the framework deletes the active
    // target itself.
    ~LocalApplication() override;

    LocalApplication(const LocalApplication&) = delete;
    LocalApplication& operator=(const LocalApplication&) = delete;

    // --- Application: the configuration (any thread) and connection details.
    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configReadString(const wxString& key, wxString& out) override;
    bool configReadString(const wxString& key, wxString& out, const wxString& defaultValue) override;
    wxString configReadString(const wxString& key, const wxString& defaultValue) override;
    bool configReadLong(const wxString& key, long& out, long defaultValue) override;
    long configReadLong(const wxString& key, long defaultValue) override;
    int configReadInt(const wxString& key, int defaultValue) override;
    bool configReadBool(const wxString& key, bool defaultValue) override;
    wxString configSaveFailure() override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;

    // --- IPCEngine
    int findConnectionIdByHostname(const wxString& hostname) override;
    bool knowsConnection(uint16_t connectionId) override;
    bool knowsHubAt(const wxString& host, int port) override;
    bool knowsHubSerial(const wxString& serial) override;

    // --- Reports for the IPC link (LocalApplicationReports.cpp): main
    // thread, each under connectionsMutex for its whole walk.
    // The server report of the first hub with that name (ignoring case).
    wxString getServerInfo(const wxString& serverName) override;
    wxString getDeviceInfo(uint32_t address, uint16_t connectionId) override;
    // The tree of hubs and devices with their addresses and auto-use marks.
    wxString listDevices() override;
    wxString getClientStateXml() override;

    // --- Device commands, port power and nicknames
    // (LocalApplicationCommands.cpp); main thread.
    void handleDeviceCustomEvent(wxThreadEvent& event);
    void handleSetClientHook(wxThreadEvent& event);
    // Off at once, on again a second later on the engine's timer.
    void handlePowerCyclePort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);

    // --- Forwarded by the framework application object.
    // Parses the command line, then runs one one-shot action or starts.
    bool OnInitImpl();
    void OnFatalExceptionImpl();
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    // Copies the parsed values; false (exit status 2) for an empty command,
    // which is refused with its usage text.
    bool OnCmdLineParsedImpl(wxCmdLineParser& parser);
    // The framework refused the command line: exit status 2.
    bool OnCmdLineErrorImpl(wxCmdLineParser& parser);

    // --- Start-up (LocalApplicationStart.cpp)
    bool start();
    // Finds and opens the configuration file; configFile receives its path.
    void initializeAndLoadConfig();
    void setLog();
    void initAdminIfSet();
    // shortOfDescriptors: it did not start for want of file descriptors.
    bool startIPCServer(bool& shortOfDescriptors);
    // Shows a text to the person who started the program. A -r file that
    // cannot be written is said on standard error, with the text, and the
    // exit status becomes 1.
    void responseOutputter(const wxString& text);
    // Creates and binds the client driver unless one exists; a driver that
    // cannot be bound is deleted again and the user told.
    void loadClientDriver();
    // The engine's yes/no question: wxYES or wxNO. Answered yes at once in
    // service form.
    int askQuestion(const wxString& text, long style);

    // --- Events and shutdown
    void bindEventHandlers();
    void unbindEventHandlers();
    void handleAppExitRequest(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void shutdown();
    // The operating system ends the session: the driver lets every device
    // go and the process ends at once.
    void handleEndSession();

    // --- Lookup switches, Debug Mode and driver commands
    // (LocalApplicationSwitches.cpp), and the install request.
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);
    void handleToggleDebugMode(wxThreadEvent& event);
    // Starts the collection of the Debug Mode log on a worker; the message
    // naming the copy is queued when it is done.
    void handleDebugFinished(wxThreadEvent& event);
    void handleCustomCommand(wxThreadEvent& event);
    void handleSetTraceMessages(wxThreadEvent& event);
    void handleInstallService(wxThreadEvent& event);

    // --- Sleep and wake (the sleep-detection thread)
    void sleepDetectionThreadRoutine();
    void handlePowerMessage(PowerNotifier::Event event);

    // The client driver, once created and bound; null otherwise.
    ClientDriver* getClientDriver() const { return clientDriver.load(); }
    ConnectionManager* getConnectionManager() const { return connectionManager.get(); }
    IPCServer* getIPCServer() const { return ipcServer.get(); }
    Controller* getController() const { return controller.get(); }
    // The host-controller framework the client driver is built on (made on
    // first use).
    SimulatedHost& hostFramework();
    // The operating system's USB stack on that framework: running from the
    // driver's bind until the driver stops; null before.
    usbhost::HostStack* getHostStack() const { return hostStack.get(); }

    // --- Connection and device records (LocalApplicationDevices.cpp). The
    // handlers run on the main thread; the records and the three lists are
    // guarded by connectionsMutex.
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleDeviceComPort(wxThreadEvent& event);
    // The text that names a hub in rule, hook and password keys, by the
    // qualification settings read at start.
    wxString qualifiedServerKey(const wxString& serverName, const wxString& serverSerial,
                                const wxString& interfaceName) const;
    wxString qualifiedServerKey(const ConnectionEvent& connection) const;
    // The record of a connection id and a device in it; null when absent.
    // Caller holds connectionsMutex.
    ConnectionState* findRecord(uint16_t connectionId);
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId, ConnectionState** record = nullptr);
    // The hub reports the device bound to this client's own connection
    // (the two UUIDs are equal).
    static bool belongsToThisClient(const DeviceEvent& device);

    // Later work on the engine's timer (any thread); dropped at shutdown.
    void scheduleAfter(std::chrono::milliseconds delay, std::function<void()> action);
    // Queues EVT_USE_DEVICE for the device after that many seconds.
    void scheduleDelayedUse(uint32_t address, uint16_t connectionId, int seconds);

    // --- Using and stopping devices
    void handleUseDevice(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleReuseDeviceLater(wxThreadEvent& event);
    void handleStopUsingAllOnServer(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    // Runs one hook command (bounded by hookTimeLimit) and logs its outcome.
    void executeClientHook(const wxString& key, const wxString& command);
    // Runs the device's hooks of that moment: every existing one, most
    // specific first, or only the most specific one. Caller holds
    // connectionsMutex.
    void runClientHooks(HookMoment moment, const DeviceEvent& device, const wxString& serverKey, bool everyShape);
    // Writes "0" to each of the device's five rules that reads "1".
    void switchOffAutoUseRules(const wxString& serverName, const wxString& serverSerial,
                               const wxString& interfaceName, uint16_t idProduct, uint16_t idVendor,
                               uint32_t address);

    // --- Bind and unbind acknowledgements
    void handleBindAck(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleBindAckFailed(const BindAckEvent& ack);
    void handleBindAckSucceeded(const BindAckEvent& ack);

    // --- Auto-use rules
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseDevicePortAtAddress(wxThreadEvent& event);
    void handleAutoUseDeviceAtAddress(wxThreadEvent& event);
    void handleAutoUsePortAtAddress(wxThreadEvent& event);
    void handleAutoUseHubByName(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, int toggleEventId);
    // Whether the rule key reads exactly "1" (an empty key never does).
    bool autoUseRuleOn(const wxString& key);

    // --- Device passwords
    void handleUpdateSavedDevicePassword(wxThreadEvent& event);
    void addPendingPassword(const AddressConnIdStringPayload& payload);
    void removePresavedPassword(const AddressConnIdStringPayload& payload);
    void clearPresavedPasswords();
    // The saved password of the device; empty when none.
    wxString findPresavedPassword(uint32_t address, uint16_t connectionId);
    // Notes which password went to which device, whoever sent it.
    void handleSendDevicePassword(wxThreadEvent& event);
    void handleGetCertificatePassword(wxThreadEvent& event);

    // Replaces the logind backend of sleep detection; before start.
    void usePowerNotifier(std::unique_ptr<PowerNotifier> notifier);
    // Replaces the systemd backend of the service installer.
    void useServiceManager(std::unique_ptr<ServiceManager> manager);
    // The service manager (systemd unless replaced); made on first use.
    ServiceManager& getServiceManager();
    // Replaces the journal backend of the Debug Mode collection.
    void useSystemLog(std::shared_ptr<SystemLog> log);

    // Members that other parts read and set directly.
    bool serviceMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    std::atomic<bool> traceMessages{false}; // read by the driver's threads
    bool installServiceOnExit = false;
    bool installServiceRequested = false;
    bool uninstallServiceRequested = false;
    bool restartServiceRequested = false;
    bool installDriversRequested = false;
    bool uninstallDriversRequested = false;
    bool extractDriversRequested = false;
    wxString logTarget;
    wxString configFile;
    wxString language;
    wxString redirectFile;
    wxString controlCommand;
    // What a restart runs after the program's path: this command line less
    // its one-shot switches; filled when the command line is parsed.
    std::vector<std::string> restartArguments;
    wxString debugMarker;
    // Where the Debug Mode collection writes its copy of the log.
    std::string debugLogPath = "/tmp/quorvane_driver.log";

    // Guards connections and the three lists below; taken before
    // configMutex, never after it.
    std::mutex connectionsMutex;
    ConnectionStateMap connections;
    // Devices to use when next reported free (one entry per deferred bind).
    std::list<QualifiedAddressPayload> reuseList;
    // Devices another client took from this one.
    std::list<QualifiedAddressPayload> kickedOffList;
    // Typed passwords waiting for a successful bind of their device.
    std::list<AddressConnIdStringPayload> pendingPasswords;
    // The fingerprint of the password last sent to each device, by
    // (connection id, address): what a hub's refusal refused.
    std::map<std::pair<uint16_t, uint32_t>, wxString> sentPasswords;
    // How long one client hook may run before it is ended.
    std::chrono::milliseconds hookTimeLimit{std::chrono::seconds(60)};
    // How long -w waits for the service it started to answer before it
    // starts the client again.
    std::chrono::milliseconds serviceAnswerWait{std::chrono::seconds(10)};

protected:
    // What differs between the forms. The defaults are the console's: texts
    // go to standard error and a question gets its default answer.
    //
    // A message box for a running main window.
    virtual void showMessageBox(const wxString& text);
    // A modal message dialog of its own, for a program without a window.
    virtual void showMessageDialog(const wxString& text);
    // A modal yes/no question with the given style; wxYES or wxNO.
    virtual int showQuestion(const wxString& text, long style);
    // The desktop form's controller; null where none can be made.
    virtual Controller* createDesktopController();
    // Makes the event loop that the program will run, at start before the
    // IPC server makes anything that a failed start would leave behind;
    // false when it cannot be made (too few file descriptors). The default
    // leaves the loop to the framework.
    virtual bool makeMainLoop();
    // Ends the process at once (desktop shutdown, end of session).
    virtual void endProcess(int status);
    // Runs the installer of the service as the administrator, in a process
    // of its own that outlives this one (after shutdown).
    virtual void launchServiceInstaller();
    // Starts this program again with restartArguments (restartClientAsync).
    virtual void restartClient();
    // The running executable's full path.
    virtual std::string executablePath() const;
    // The framework's own initialisation, which parses the command line
    // through the engine's command-line operations; false for help and for
    // a refused command line.
    virtual bool runFrameworkInit();
    // Sends one request to the running instance; false without an answer
    // (error says why).
    virtual bool sendRequest(const wxString& request, wxString& answer, wxString& error);
    // Asks the user for the password of the client certificate; false when
    // cancelled or when no one can be asked (the console and service forms
    // answer at once).
    virtual bool showPasswordEntry(const wxString& prompt, wxString& typed);

private:
    using EventHandler = void (LocalApplication::*)(wxThreadEvent& event);
    struct EventBinding {
        int eventId;
        EventHandler handler;
    };
    static const EventBinding kEventBindings[];

    // One-shot branches of OnInitImpl; each returns OnInit's result.
    bool sendControlCommand();
    bool restartService();
    // Until the service answers "IS SERVICE" with "TRUE", at most
    // serviceAnswerWait.
    void waitForServiceAnswer();
    bool installService();
    bool uninstallService();
    bool handOverToRunningInstance(const wxString& answer);
    // "Halvorn cannot be started", with the reason when it was too few file
    // descriptors.
    static wxString cannotStartText(bool shortOfDescriptors);

    void startSleepDetection();
    void stopSleepDetection();
    void startSigTermWatch();
    void stopSigTermWatch();
    void sigTermWatchRoutine();
    // The first six steps of shutdown: handlers, threads, IPC server,
    // controller, driver, connection manager; each only when it is there.
    void stopRunningParts();
    bool flushConfigLocked(); // caller holds configMutex
    // Deletes a whole group of keys and flushes at once, under configMutex.
    bool configDeleteGroup(const wxString& group);
    // Deletes one key (and its group when that becomes empty) and flushes
    // at once, under configMutex.
    bool configDeleteEntry(const wxString& key);
    // Flips a rule: exactly "1" becomes "0", anything else "1"; true when
    // it is now on.
    bool flipAutoUseRule(const wxString& key);
    void writeAutoUseRule(const wxString& key, const wxString& value);
    // Uses the device now or after "/General/AutoUseDelaySec".
    void useAfterAutoUseDelay(uint32_t address, uint16_t connectionId);
    // Removes the first entry for the device; false when there was none.
    static bool takeListEntry(std::list<QualifiedAddressPayload>& list, uint32_t address, uint16_t connectionId);
    wxString savedPasswordOf(const wxString& serverKey, uint32_t address);
    // The saved password unless the hub refused that very password for the
    // device before (then empty). Caller holds connectionsMutex.
    wxString sendableSavedPassword(const wxString& serverKey, uint32_t address, uint16_t connectionId);
    // After a refusal: when the password last sent to the device was its
    // saved one, records that in the configuration, so that it is not sent
    // again, in this run or the next. Caller holds connectionsMutex.
    void noteRefusedPassword(const wxString& serverKey, uint32_t address, uint16_t connectionId);
    // Drops the device's refusal record; with a fingerprint, only a record
    // of that password.
    void forgetRefusedPassword(const wxString& name, const wxString& fingerprint = wxString());
    void toggleDeviceLevelRule(wxThreadEvent& event, AutoUseRule rule);

    wxAppConsole* const app;
    bool eventsBound = false;
    bool exitStarted = false;
    bool shutDownDone = false;

    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManager> connectionManager;
    std::unique_ptr<IPCServer> ipcServer;
    // The driver object from its creation; clientDriver (the slot that the
    // connections read) only once it is bound.
    std::unique_ptr<ClientDriver> ownedDriver;
    ClientDriverSlot clientDriver{nullptr};
    std::unique_ptr<SimulatedHost> hostFrameworkObject;
    std::unique_ptr<usbhost::HostStack> hostStack; // uses hostFrameworkObject
    std::unique_ptr<DiskService> diskService;
    wxLog* logObject = nullptr; // owned by the framework once active

    std::mutex configMutex;
    std::unique_ptr<ConfigFile> config;

    std::unique_ptr<PowerNotifier> powerNotifier;
    std::unique_ptr<ServiceManager> serviceManager;
    std::shared_ptr<SystemLog> systemLog; // shared with collection workers
    std::thread sleepThread;
    std::atomic<bool> sleepThreadStop{false};
    std::mutex sleepWaitMutex;
    std::condition_variable sleepWaitCondition; // wakes the 2-second wait on stop

    std::thread sigTermThread;

    DelayTimer delayTimer;
    // Writes what other threads logged at least twice a second: their
    // records otherwise wait until the main loop has nothing else to do.
    std::unique_ptr<wxTimer> logFlushTimer;
};

// Starts the executable again with these arguments (after its path), in
// the background and in a session of its own. Prints "Error %d async
// restarting client, %s" to standard error when it cannot be started.
void restartClientAsync(const std::vector<std::string>& arguments);
// The same for any executable.
void restartProgramAsync(const std::string& executable, const std::vector<std::string>& arguments = {});

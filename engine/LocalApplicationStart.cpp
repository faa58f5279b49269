// Command line, the one-shot actions and start-up.
#include "engine/LocalApplication.h"

#include "connection/ConnectionManager.h"
#include "engine/ConfigFile.h"
#include "engine/ConsoleController.h"
#include "engine/ProductInfo.h"
#include "engine/ProgramEntry.h"
#include "engine/ServiceInstaller.h"
#include "foundation/CustomLog.h"
#include "foundation/Helpers.h"
#include "foundation/Translation.h"
#include "ipc/IPCClient.h"
#include "ipc/PosixIPCServer.h"
#include "platform/usbhost/DiskService.h"
#include "platform/usbhost/HostStack.h"
#include "platform/usbhost/SimulatedHost.h"
#include "usbdriver/OSX11ClientDriver.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes the whole text to a file created or emptied for it; 0, or the
// errno of the step that failed.
int writeRedirectFile(const wxString& path, const wxString& text)
{
    const int fd = open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const std::string utf8 = (text + "\n").utf8_string();
    const char* data = utf8.data();
    size_t left = utf8.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

// The options a restart passes on, in the order of the option table. The
// others are one-shot actions: t, r, i, u, w and the driver switches d, x, y.
struct RestartOption {
    const char* name;
    bool takesValue;
};
const RestartOption kRestartOptions[] = {
    {"c", true}, {"a", false}, {"p", false}, {"q", true}, {"e", false},
    {"g", false}, {"l", true}, {"m", false}, {"n", false},
};

// The configuration path as given, made absolute; empty stays empty.
wxString absoluteConfigPath(const wxString& path)
{
    if (path.empty())
        return path;
    wxFileName name(path);
    name.Normalize(wxPATH_NORM_TILDE | wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG |
                   wxPATH_NORM_SHORTCUT);
    return name.GetFullPath();
}

} // namespace

// --- command line ------------------------------------------------------------

void LocalApplication::OnInitCmdLineImpl(wxCmdLineParser& parser)
{
    parser.SetLogo(wxString::Format("%s %s, %s", kProductTitle, kProductVersion, kProductTitle));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddSwitch("g", "start-minimized", "Start the client minimized");
    parser.AddOption("r", "redirect", "When used with arguments t/d/x/i/u, redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    parser.AddSwitch("m");
    parser.AddSwitch("d", "install-drivers", "install drivers");
    parser.AddSwitch("x", "extract-drivers", "extract drivers");
    parser.AddSwitch("i", "install-service", "Install client as a service");
    parser.AddSwitch("u", "uninstall-service", "Uninstall service");
    parser.AddSwitch("y", "uninstall-drivers", "Uninstall drivers");
    parser.AddSwitch("w");
    parser.AddSwitch("n");
    parser.SetSwitchChars("-");
}

bool LocalApplication::OnCmdLineParsedImpl(wxCmdLineParser& parser)
{
    // An empty command sends nothing; taken for no command at all, it would
    // start the program instead (the desktop form, a configuration file).
    // Refused like an option without its value.
    wxString command;
    if (parser.Found("t", &command) && command.empty()) {
        wxMessageOutput::Get()->Printf("Option 't' (--control) requires a command to send, not an empty text.\n");
        parser.Usage();
        processExitCode = 2;
        return false;
    }
    language.clear();
    parser.Found("q", &language);
    language.MakeUpper();
    configFile.clear();
    parser.Found("c", &configFile);
    controlCommand.clear();
    parser.Found("t", &controlCommand);
    redirectFile.clear();
    parser.Found("r", &redirectFile);
    adminMode = parser.Found("a");
    preferIPv6 = parser.Found("p");
    if (parser.Found("e"))
        autoFindDefault = false;
    installDriversRequested = parser.Found("d");
    extractDriversRequested = parser.Found("x");
    uninstallDriversRequested = parser.Found("y");
    installServiceRequested = parser.Found("i");
    restartServiceRequested = parser.Found("w");
    uninstallServiceRequested = parser.Found("u");
    startMinimized = parser.Found("g");
    serviceMode = parser.Found("n");
    logTarget.clear();
    if (!parser.Found("l", &logTarget) && serviceMode)
        logTarget = "OSEventLog";
    traceMessages = parser.Found("m");
    // As the parser read them, each value a separate argument: "-gc FILE"
    // or "--config=FILE" comes back as "-c" "FILE", which reads the same.
    restartArguments.clear();
    for (const RestartOption& option : kRestartOptions) {
        wxString value;
        if (option.takesValue ? !parser.Found(option.name, &value) : !parser.Found(option.name))
            continue;
        restartArguments.push_back(std::string("-") + option.name);
        if (option.takesValue)
            restartArguments.push_back(std::string(value.fn_str()));
    }
    return true;
}

bool LocalApplication::OnCmdLineErrorImpl(wxCmdLineParser& parser)
{
    processExitCode = 2;
    return app->wxAppConsoleBase::OnCmdLineError(parser);
}

void LocalApplication::OnFatalExceptionImpl()
{
}

// --- the decision between one-shot actions and start ---------------------------

bool LocalApplication::OnInitImpl()
{
    frameworkInitialised = true;
    // Parses the command line (our two operations above); false for help
    // and for a refused command line, whose usage text it has printed.
    if (!runFrameworkInit())
        return false;
    if (installDriversRequested) {
        installDrivers(this);
        return false;
    }
    if (uninstallDriversRequested) {
        uninstallDrivers(this);
        return false;
    }
    if (restartServiceRequested)
        return restartService();
    if (installServiceRequested)
        return installService();
    if (uninstallServiceRequested)
        return uninstallService();
    if (extractDriversRequested) {
        extractDrivers(this);
        return false;
    }
    if (!controlCommand.empty())
        return sendControlCommand();

    wxString answer;
    wxString error;
    if (!sendRequest("IS SERVICE", answer, error)) {
        // Whether an instance runs is told by the lock it holds, not by how
        // soon it answers: a busy one keeps its paths.
        if (!ipcInstanceRunning()) {
            if (desktopWithoutDisplay && !serviceMode) {
                // What the framework says when the desktop form cannot open
                // its display; until here nothing needed one.
                wxLogError("Unable to initialize GTK+, is DISPLAY set properly?");
                wxLog::FlushActive();
                wxMessageOutputStderr().Output(noDisplayAdvice(app->argv[0]));
                processExitCode = 1;
                return false;
            }
            if (start())
                return true;
            // A service that could not start is a failure, not a clean end.
            if (processExitCode == 0)
                processExitCode = 1;
            return false;
        }
        // Without its answer it cannot be told whether it is the service.
        if (!serviceMode) {
            responseOutputter(error);
            processExitCode = 2;
            return false;
        }
    }
    return handOverToRunningInstance(answer);
}

bool LocalApplication::runFrameworkInit()
{
    return app->wxAppConsoleBase::OnInit();
}

bool LocalApplication::sendRequest(const wxString& request, wxString& answer, wxString& error)
{
    return sendIPCRequest(request, answer, error);
}

bool LocalApplication::restartService()
{
    ServiceInstaller installer(*this, getServiceManager(), executablePath());
    wxString answer;
    wxString error;
    if (sendRequest("IS SERVICE", answer, error))
        installer.stopService();
    if (installer.startService())
        waitForServiceAnswer();
    else
        processExitCode = 1;
    restartClient();
    return false;
}

void LocalApplication::waitForServiceAnswer()
{
    // The service manager reports the start before the service answers; a
    // client restarted in between finds no service and starts as a desktop
    // program beside it.
    const auto deadline = std::chrono::steady_clock::now() + serviceAnswerWait;
    for (;;) {
        wxString answer;
        wxString error;
        if (sendRequest("IS SERVICE", answer, error) && answer == "TRUE")
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool LocalApplication::installService()
{
    wxString answer;
    wxString error;
    if (sendRequest("IS SERVICE", answer, error)) {
        if (answer == "TRUE") {
            // The wanted state holds: the status stays 0.
            responseOutputter(wxString::Format("%s is already running as a service", kProductTitle));
        } else {
            responseOutputter(wxString::Format("Please quit %s before installing as a service", kProductTitle));
            processExitCode = 1;
        }
        return false;
    }
    configFile = absoluteConfigPath(configFile);
    ServiceInstaller installer(*this, getServiceManager(), executablePath());
    if (installer.installService() && installer.startService()) {
        installer.keepInstall();
        return false;
    }
    // A service that could not be started is not left installed: it would
    // fail at every boot, and -u keeps a service that it cannot stop.
    installer.undoInstall();
    processExitCode = 1;
    return false;
}

bool LocalApplication::uninstallService()
{
    wxString answer;
    wxString error;
    sendRequest("EXIT", answer, error);
    ServiceInstaller installer(*this, getServiceManager(), executablePath());
    if (installer.stopService())
        installer.removeServiceFile();
    // Only a service still installed is a failure: removing one that was
    // never there leaves the wanted state.
    if (installer.serviceFileExists())
        processExitCode = 1;
    return false;
}

bool LocalApplication::sendControlCommand()
{
    wxString answer;
    wxString error;
    // The status first: an answer that cannot be written where -r says
    // makes it 1.
    if (!sendRequest(controlCommand, answer, error)) {
        processExitCode = 2;
        responseOutputter(error);
        return false;
    }
    if (answer.StartsWith("FAILED"))
        processExitCode = 1;
    else if (answer.StartsWith("ERROR"))
        processExitCode = 2;
    responseOutputter(answer);
    return false;
}

bool LocalApplication::handOverToRunningInstance(const wxString& answer)
{
    if (serviceMode) {
        // The wanted state holds (a service runs): the status stays 0.
        wxLogError("An instance of %s service is already running!", kProductTitle);
        return false;
    }
    if (answer == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            kProductTitle, app->argv[0]));
        return false;
    }
    if (!startMinimized) {
        wxString ignored;
        wxString error;
        sendRequest("SHOW", ignored, error);
    }
    return false;
}

// --- start ----------------------------------------------------------------------

namespace {

class LogFlushTimer : public wxTimer {
public:
    void Notify() override { wxLog::FlushActive(); }
};

} // namespace


bool LocalApplication::start()
{
    bindEventHandlers();
    // Only now, with the handlers bound: before, SIGTERM keeps its default
    // action, and one-shot runs leave no thread behind.
    startSigTermWatch();
    setLog();
    // After the log target: a record from another thread before any target
    // exists is dropped, and the power registration can fail at once.
    startSleepDetection();
    logFlushTimer = std::make_unique<LogFlushTimer>();
    logFlushTimer->Start(500);
    wxLogMessage("%s %s starting (Compiled: %s %s)", kProductTitle, kProductVersion, __DATE__, __TIME__);
    wxLogMessage("Client OS is %s", wxGetOsDescription());
    initializeAndLoadConfig();
    setLanguage(!language.empty() ? language : configReadString("/General/Language", "EN-US"));
    if (!autoFindDefault)
        configWriteBool("/General/AutoFind", false);
    initAdminIfSet();
    if (isDriverPreloadNeeded() && !preloadDriver(this)) {
        const char* reason = getPreloadDriverError();
        const wxString error = reason != nullptr ? wxString::FromUTF8(reason) : wxString();
        responseOutputter(error);
        wxLogError("Error preloading client driver, %s", error);
        return false;
    }
    qualifyByName = configReadBool("/General/QualifyByName", true);
    qualifyByInterface = configReadBool("/General/QualifyByInterface", false);
    // The loop first: a start that could not run it must leave no IPC path
    // behind (its wake-up pipe is all it can lack).
    bool shortOfDescriptors = !makeMainLoop();
    if (shortOfDescriptors || (!startIPCServer(shortOfDescriptors) && serviceMode)) {
        const wxString text = cannotStartText(shortOfDescriptors);
        // Else the IPC server has logged why it did not start.
        if (shortOfDescriptors)
            wxLogError("%s", text);
        responseOutputter(text);
        return false;
    }
    if (serviceMode) {
        controller = std::make_unique<ConsoleController>(logTarget, this, adminMode);
        wxLogMessage("%s is running as a service", kProductTitle);
    } else {
        controller.reset(createDesktopController());
        if (!controller) {
            responseOutputter(wxString::Format("%s cannot be started", kProductTitle));
            return false;
        }
    }
    connectionManager = std::make_unique<ConnectionManager>(this, clientDriver, preferIPv6);
    controller->start();
    return true;
}

void LocalApplication::setLog()
{
    if (!logTarget.empty() && logTarget != "OSEventLog")
        logObject = new FileCustomLog(logTarget);
    else if (logTarget == "OSEventLog" || serviceMode)
        logObject = new PosixEventLog();
    else
        logObject = new MemoryCustomLog();
    // The framework owns the active target and deletes it before the
    // application object goes; the one it had until now is ours to delete.
    delete wxLog::SetActiveTarget(logObject);
}

void LocalApplication::initializeAndLoadConfig()
{
    std::unique_ptr<ConfigFile> opened;
    if (!configFile.empty()) {
        configFile = absoluteConfigPath(configFile);
        opened = ConfigFile::openFile(configFile);
        wxLogMessage("Using config at %s", configFile);
    } else {
        wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
        beside.SetName(kApplicationName);
        beside.SetExt("ini");
        if (beside.FileExists()) {
            configFile = beside.GetFullPath();
            opened = ConfigFile::openFile(configFile);
            wxLogMessage("Found config in executable path, using %s", configFile);
        } else {
            opened = ConfigFile::openUserFile(kApplicationName);
            configFile = opened->path();
            wxLogMessage("Using config at %s", configFile);
        }
    }
    std::lock_guard<std::mutex> lock(configMutex);
    config = std::move(opened);
}

void LocalApplication::initAdminIfSet()
{
    if (!adminMode)
        adminMode = configReadBool("/General/AdminMode", false);
    if (adminMode)
        wxLogMessage("Administrator mode");
}

bool LocalApplication::startIPCServer(bool& shortOfDescriptors)
{
    auto server = std::make_unique<PosixIPCServer>(this, serviceMode, this);
    const bool started = server->start();
    shortOfDescriptors = !started && server->lackedDescriptors();
    if (started) {
        ipcServer = std::move(server);
        wxLogMessage("IPC available at %s", ipcPaths().requestPipe);
    } else {
        server->stop();
    }
    return started;
}

wxString LocalApplication::cannotStartText(bool shortOfDescriptors)
{
    wxString text = wxString::Format("%s cannot be started", kProductTitle);
    if (!shortOfDescriptors)
        return text;
    text += ": too few file descriptors";
    if (const unsigned long limit = openFilesLimit())
        text += wxString::Format(" (the limit of open files, ulimit -n, is %lu)", limit);
    return text;
}

void LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectFile.empty()) {
        const int error = writeRedirectFile(redirectFile, text);
        if (error != 0) {
            // Whoever reads the file would take its absence or its old
            // content for the answer: a failure, and the text is not lost.
            wxMessageOutputStderr().Output(wxString::Format("%s could not be written, error %lu (%s)", redirectFile,
                                                            static_cast<unsigned long>(error), std::strerror(error)));
            wxMessageOutputStderr().Output(text);
            processExitCode = 1;
        }
        return;
    }
    if (serviceMode) {
        wxMessageOutputStderr().Output(text);
        return;
    }
    if (guiRunning) {
        showMessageBox(text);
        return;
    }
    if (controlCommand.empty()) {
        showMessageDialog(text);
        return;
    }
    wxMessageOutputBest().Output(text);
}

void LocalApplication::loadClientDriver()
{
    if (ownedDriver)
        return;
    if (!diskService)
        diskService = std::make_unique<SystemDiskService>(hostFramework().sharedRegistry());
    ownedDriver = std::make_unique<OSX11ClientDriver>(this, connectionManager.get(), &traceMessages, serviceMode,
                                                      &hostFramework(), diskService.get());
    bool loaded = ownedDriver->bindToDriver(this);
    if (loaded) {
        // What the operating system does where user-space host controllers
        // exist: powers the ports, then enumerates what the driver presents.
        // Before the slot is set, so that no bind meets an unpowered port.
        hostStack = std::make_unique<usbhost::HostStack>(hostFramework());
        hostStack->enumerateDevices = true;
        hostStack->logDevices = true;
        loaded = hostStack->start();
        if (!loaded)
            wxLogError("The USB stack could not power the ports of the virtual host controller");
    }
    if (!loaded) {
        ownedDriver.reset();
        hostStack.reset();
        responseOutputter(wxString::Format(
            "The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
            kProductTitle, kProductTitle));
        return;
    }
    clientDriver = ownedDriver.get();
}

int LocalApplication::askQuestion(const wxString& text, long style)
{
    if (serviceMode) {
        wxLogMessage("%s -> defaulting to YES because client is running as a service", text);
        return wxYES;
    }
    return showQuestion(text, style);
}

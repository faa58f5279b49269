/*
 * Carries requests and events between the main window and the service, from the start-up checks to
 * the end of the process. Outward, the thread events bound by the forwarding table become
 * requests; inward, the poll thread asks for the client state, has the report compared with what
 * it knew and queues the differences to the target. Both directions, and the application's
 * configuration calls, pass through exchange, which shares one lost state between the threads:
 * after a time-out on one, requests of the other fail at once. The application calls checkService
 * first and start once that returned true. start leaves the poll thread running, and handleExit or
 * the destructor joins it before the members it uses go.
 */
#include "ipc/ServiceWindow.h"

#include "engine/ProductInfo.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GUIController.h"
#include "ipc/IPCApplication.h"
#include "platform/service/Elevation.h"

#include <wx/msgdlg.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Text for the boxes alone: versionAccepted compares with its own numbers 3, 9 and 7, so both
// places must change together.
const char* const kMinimumVersion = "3.9.7";

// Callable from the poll thread as well as the main one, because QueueEvent leaves the handling to
// the target's thread. It also takes ownership of the event, which is therefore never deleted
// here.
template <class Payload>
void queueTo(wxEvtHandler* target, int id, const Payload& payload)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(payload);
    target->QueueEvent(event);
}

void endProcessForReal(int status, bool immediately)
{
    if (immediately)
        _exit(status);
    std::exit(status);
}

} // namespace

// bindEventHandlers and unbindEventHandlers both walk this table, so a new command needs a row and
// nothing else to be bound and unbound. The template argument picks the type that readPayload
// fills and whose toXml writes the request. Several ids can share one handler, since the id is
// taken from the event.
const ServiceWindow::Forwarding ServiceWindow::forwardingTable[] = {
    {EVT_CUSTOM_COMMAND, &ServiceWindow::forwardPayload<StringPayload>},
    {EVT_ADD_MANUAL_FINDWELL_HUB, &ServiceWindow::forwardPayload<StringPayload>},
    {EVT_REMOVE_MANUAL_FINDWELL_HUB, &ServiceWindow::forwardPayload<StringPayload>},
    {EVT_USE_DEVICE, &ServiceWindow::forwardPayload<QualifiedAddressPayload>},
    {EVT_STOP_USING_DEVICE, &ServiceWindow::forwardPayload<QualifiedAddressPayload>},
    {EVT_PERFORM_STOP_USING_DEVICE, &ServiceWindow::forwardPayload<QualifiedAddressPayload>},
    {EVT_SEND_DEVICE_PASSWORD, &ServiceWindow::forwardPayload<AddressConnIdStringPayload>},
    {EVT_UPDATE_SAVED_DEVICE_PASSWORD, &ServiceWindow::forwardPayload<AddressConnIdStringPayload>},
    {EVT_DEVICE_CUSTOM_EVENT, &ServiceWindow::forwardPayload<AddressConnIdStringPayload>},
    {EVT_IGNORE_DEVICE, &ServiceWindow::forwardPayload<IgnoreDevicePayload>},
    {EVT_PERFORM_SET_DEVICE_NICKNAME, &ServiceWindow::forwardPayload<SetDeviceNicknamePayload>},
    {EVT_TOGGLE_AUTO_USE_HUB, &ServiceWindow::forwardPayload<ToggleAutoUsePayload>},
    {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &ServiceWindow::forwardPayload<ToggleAutoUsePayload>},
    {EVT_TOGGLE_AUTO_USE_DEVICE, &ServiceWindow::forwardPayload<ToggleAutoUsePayload>},
    {EVT_TOGGLE_AUTO_USE_PORT, &ServiceWindow::forwardPayload<ToggleAutoUsePayload>},
    {EVT_RENAME_SERVER, &ServiceWindow::forwardPayload<RenameServerPayload>},
    {EVT_ADD_MANUAL_HUB, &ServiceWindow::forwardPayload<HostPortPayload>},
    {EVT_REMOVE_MANUAL_HUB, &ServiceWindow::forwardPayload<HostPortPayload>},
    {EVT_REMOVE_MANUAL_HUB_ENTRY, &ServiceWindow::forwardPayload<StringPayload>},
    {EVT_ADD_REVERSE_CLIENT, &ServiceWindow::forwardPayload<ReversePayload>},
    {EVT_REMOVE_REVERSE_CLIENT, &ServiceWindow::forwardPayload<ReversePayload>},
    {EVT_TOGGLE_AUTO_FIND, &ServiceWindow::forwardToggleAutoFind},
    {EVT_TOGGLE_AUTO_USE_ALL, &ServiceWindow::forwardToggleAutoUseAll},
    {EVT_TOGGLE_REVERSE_LOOKUP, &ServiceWindow::forwardToggleReverseLookup},
    {EVT_TOGGLE_SSL_REVERSE_LOOKUP, &ServiceWindow::forwardToggleSSLReverseLookup},
    {EVT_LIST_REVERSE_CLIENTS, &ServiceWindow::forwardListReverseClients},
    {EVT_APP_EXIT_REQUEST, &ServiceWindow::handleAppExitRequest},
    {EVT_INSTALL_UNINSTALL_SERVICE, &ServiceWindow::handleInstallUninstallService},
};

ServiceWindow::ServiceWindow(wxEvtHandler* target, IPCApplication& app, const std::string& executablePath,
                             Seams givenSeams)
    : target(target), app(app), executablePath(executablePath), seams(std::move(givenSeams))
{
    if (!seams.exchange)
        seams.exchange = [](const wxString& request, wxString& answer, wxString& error, IPCExchange& details) {
            return sendIPCRequest(request, answer, error, details);
        };
    if (!seams.endProcess)
        seams.endProcess = endProcessForReal;
    // Nothing reads this descriptor, so one write keeps it readable for good, and a wait that
    // begins after the write ends at once too. It is not inherited by a program started through
    // exec.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Configuration calls made on the poll thread end with it as well.
    app.setExchange([this](const wxString& request, wxString& answer, wxString& error) {
        IPCExchange details;
        details.cancelFd = wakeFd;
        // On the way out a stalled service must not hold the window for the
        // whole bound twice (the frame's position is written there).
        if (exitStarted)
            details.timeout = std::chrono::seconds(2);
        return exchange(request, answer, error, details);
    });
}

// The order matters. The controller goes first, while the application's exchange still leads here.
// The poll thread is joined before alive is reset, because it copies that pointer, and before
// wakeFd is closed, because it waits on it. Clearing the exchange drops the lambda that holds this
// object. After handleExit the first steps find nothing left to do, and a second stop of the poll
// is harmless.
ServiceWindow::~ServiceWindow()
{
    if (controller != nullptr) {
        controller->stop();
        delete controller;
        controller = nullptr;
    }
    unbindEventHandlers();
    stopPollThread();
    alive.reset();
    app.setExchange({});
    if (wakeFd >= 0)
        close(wakeFd);
}

// --- exchanges ---------------------------------------------------------------

bool ServiceWindow::exchange(const wxString& request, wxString& answer, wxString& error, IPCExchange& details)
{
    // The failure is given as Failed, the same value as a connection cut short, so the poll
    // routine has to look at serviceLost as well to tell the two apart.
    if (serviceLost) {
        std::lock_guard<std::mutex> lock(lostMutex);
        error = lostError;
        details.failure = IPCFailure::Failed;
        return false;
    }
    const bool delivered = seams.exchange(request, answer, error, details);
    // Other failures leave the state alone, so the next request tries the service again.
    if (!delivered && details.failure == IPCFailure::TimedOut)
        markLost(error);
    return delivered;
}

void ServiceWindow::markLost(const wxString& error)
{
    // The text and the flag change under one lock: a thread that sees the flag and then takes the
    // lock in exchange finds the text that belongs to it.
    std::lock_guard<std::mutex> lock(lostMutex);
    lostError = error;
    serviceLost = true;
}

// Drops the answer and the error, so a failed command shows no box of its own. After a time-out
// the loss still comes to light: the next poll fails at once with the stored text, reports it and
// asks for the exit.
void ServiceWindow::send(const wxString& request)
{
    wxString answer;
    wxString error;
    IPCExchange details;
    exchange(request, answer, error, details);
}

void ServiceWindow::showBox(const wxString& text, long style)
{
    wxMessageBox(text, kProductTitle, style);
}

// --- start-up ------------------------------------------------------------------

bool ServiceWindow::versionAccepted(const wxString& answer, int& major, int& minor, int& revision)
{
    // Every point splits, so "3.9.7.1" is 3.9.7 and "3..7" is 3.0.7.
    const wxArrayString parts = wxSplit(answer, '.', '\0');
    // The numbers are filled in even when the version is refused, because checkService shows them
    // in its box.
    int* const numbers[] = {&major, &minor, &revision};
    for (size_t i = 0; i < 3; ++i)
        *numbers[i] = i < parts.size() ? ipcanswer::atoiHeld(parts[i]) : 0;
    // The first part that differs decides: 4.0.0 passes here and 3.10.0 at the next test, although
    // its revision is below 7; 3.8.9 fails there, and 3.9.6 fails at the last.
    if (major != 3)
        return major > 3;
    if (minor != 9)
        return minor > 9;
    return revision >= 7;
}

bool ServiceWindow::checkService()
{
    wxString answer;
    wxString error;
    IPCExchange details;
    // The three kinds of failure get different boxes, since the user has to do something different
    // for each: ask for access, start the service or restart it.
    if (!exchange("IS SERVICE", answer, error, details)) {
        if (details.failure == IPCFailure::Refused) {
            wxString text = wxString::Format("Another instance of %s is running, and this user may not use it (%s)",
                                             kProductTitle, error);
            if (!details.whoMayUse.empty())
                text += ".\n\n" + details.whoMayUse;
            showBox(text, wxOK | wxICON_WARNING);
        } else if (details.failure == IPCFailure::Absent) {
            showBox(wxString::Format("The %s service is not currently running.\n\nPlease install/start the service first",
                                     kProductTitle),
                    wxOK | wxICON_WARNING);
        } else {
            showBox(wxString::Format("There was an error communicating with the service, please restart the service (%s)",
                                     error),
                    wxOK | wxICON_WARNING);
        }
        return false;
    }
    if (answer != "TRUE") {
        // A desktop instance answered: it brings its own window forward.
        send("SHOW");
        return false;
    }
    if (!exchange("VERSION", answer, error, details)) {
        showBox(wxString::Format("There was an error communicating with the service, please restart the service (%s)",
                                 error),
                wxOK | wxICON_WARNING);
        return false;
    }
    // An error in reply to this request is taken as a service that is too old, and the answer
    // stands in the box where a version number would.
    if (answer.StartsWith("ERROR:")) {
        showBox(wxString::Format("You need to upgrade your client/service to at least version %s to use the service GUI (%s)",
                                 kMinimumVersion, answer),
                wxOK | wxICON_ERROR);
        return false;
    }
    int major = 0;
    int minor = 0;
    int revision = 0;
    // An empty answer is read as 0.0.0 and so refused here.
    if (!versionAccepted(answer, major, minor, revision)) {
        showBox(wxString::Format("You need to upgrade your client/service to at least version %s to use the service "
                                 "GUI. The service is running %d.%d.%d",
                                 kMinimumVersion, major, minor, revision),
                wxOK | wxICON_ERROR);
        return false;
    }
    return true;
}

bool ServiceWindow::start()
{
    // The forwarders are bound before the window exists, so no command it queues can miss them.
    // The flags are set before the poll thread starts; later changes reach them through a call
    // queued to the main thread.
    bindEventHandlers();
    setLanguage(app.configReadString("/General/Language", "EN-US"));
    app.qualifyByName = app.configReadBool("/General/QualifyByName", true);
    app.qualifyByInterface = app.configReadBool("/General/QualifyByInterface", false);
    // Owned through a plain pointer: handleExit or the destructor deletes it and sets it to null,
    // so that the other finds nothing to delete.
    controller = new GUIController("service", &app, 1);
    pollThread = std::thread(&ServiceWindow::pollThreadRoutine, this);
    controller->start();
    return true;
}

// --- polling -------------------------------------------------------------------

void ServiceWindow::pollThreadRoutine()
{
    // Counting from the start of the thread gives the first requests the same patience as later
    // ones, even though no report has come yet.
    auto lastReport = std::chrono::steady_clock::now();
    while (!stopPolling) {
        // The pause ends early when the exit wakes it.
        struct pollfd woken {wakeFd, POLLIN, 0};
        int ready;
        // A signal begins the pause anew. Should wakeFd be -1, poll passes over the negative
        // descriptor and the pause lasts its full second, after which stopPolling is seen.
        do {
            ready = poll(&woken, 1, 1000);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0 || stopPolling)
            return;

        wxString answer;
        wxString error;
        IPCExchange details;
        details.cancelFd = wakeFd;
        const bool delivered = exchange("GET CLIENT STATE", answer, error, details);
        // Ended by the exit: no failure.
        if (!delivered && (details.failure == IPCFailure::Cancelled || stopPolling))
            return;
        // A connection cut short or closed unanswered is a refusal of the
        // moment (the service was at its limit of connections); the next
        // poll asks again, until the service has given no report for a
        // whole exchange's bound. A service that is gone, stalled or
        // already known lost ends the window at once.
        const bool refused =
            !serviceLost && (delivered ? answer.empty() : details.failure == IPCFailure::Failed);
        // If the bound were 10 s, a refusal 9 s after the last report would be passed over, and
        // one at 10 s or later would end the polling.
        if (refused && std::chrono::steady_clock::now() - lastReport < ipcSocketTimeout())
            continue;
        if (!delivered || refused) {
            if (delivered)
                error = "IPC client unknown error";
            // Set before the box appears, so that requests made by the main thread from now on
            // fail at once.
            markLost(error);
            reportPollFailure(wxString::Format("Polling service failed (%s)", error));
            return;
        }
        lastReport = std::chrono::steady_clock::now();
        // Zero in servicePid means no service seen yet. Going from 0 to 812 is thus no
        // replacement, while 812 to 940 is one. It is handled before the report is compared, so
        // that the removals are queued ahead of the new entries.
        if (details.serverPid != 0) {
            if (servicePid != 0 && details.serverPid != servicePid)
                serviceReplaced();
            servicePid = details.serverPid;
        }
        // The service did answer here, so it is not marked lost, and requests made on the way out
        // still reach it.
        if (!processPollingXml(answer)) {
            reportPollFailure(wxString::Format("Parsing polling xml failed (%s)", answer));
            return;
        }
    }
}

bool ServiceWindow::processPollingXml(const wxString& report)
{
    std::vector<StateChange> changes;
    if (!comparison.compare(report, changes))
        return false;
    for (const StateChange& change : changes)
        queueChange(change);
    return true;
}

void ServiceWindow::serviceReplaced()
{
    // Its connection ids are not the old ones: what the old service listed
    // is gone, and the new one's report is taken as the first.
    for (const StateChange& change : comparison.forgetAll())
        queueChange(change);
    // Read on the poll thread, so that the main thread does not wait for these two exchanges.
    const bool byName = app.configReadBool("/General/QualifyByName", true);
    const bool byInterface = app.configReadBool("/General/QualifyByInterface", false);
    // The flags belong to the main thread; the call is queued before the new
    // report's events, so they are set when those are handled.
    target->CallAfter([token = std::weak_ptr<bool>(alive), application = &app, byName, byInterface] {
        if (token.expired())
            return;
        application->qualifyByName = byName;
        application->qualifyByInterface = byInterface;
    });
}

void ServiceWindow::queueChange(const StateChange& change)
{
    // The id tells which member of the change is to be sent; a change with another id is dropped.
    switch (change.id) {
    case EVT_CONNECTION_STATE:
        queueTo(target, change.id, change.connection);
        break;
    case EVT_DEVICE_STATE:
        queueTo(target, change.id, change.device);
        break;
    case EVT_DEVICE_COM_PORT:
        queueTo(target, change.id, change.comPort);
        break;
    default:
        break;
    }
}

void ServiceWindow::reportPollFailure(const wxString& text)
{
    wxEvtHandler* const to = target;
    // The call captures the target and a token, not this object, which may be gone when it runs.
    // The token is checked on the main thread, where the destructor also runs, so it cannot expire
    // between the check and the box.
    target->CallAfter([token = std::weak_ptr<bool>(alive), to, text] {
        if (token.expired())
            return;
        wxMessageBox(text, kProductTitle, wxOK | wxICON_ERROR);
        queueTo(to, EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    });
}

void ServiceWindow::stopPollThread()
{
    // The flag is set before the wake-up, so a thread that fails its exchange because of it finds
    // the reason already there.
    stopPolling = true;
    if (wakeFd >= 0) {
        // An eventfd takes a write of exactly eight bytes, hence the type.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }
    if (pollThread.joinable())
        pollThread.join();
}

// --- forwarding ------------------------------------------------------------------

void ServiceWindow::bindEventHandlers()
{
    // Binding twice would run a handler twice for one event and send its command twice.
    if (bound)
        return;
    for (const Forwarding& row : forwardingTable)
        target->Bind(wxEVT_THREAD, row.handler, this, row.id);
    bound = true;
}

void ServiceWindow::unbindEventHandlers()
{
    if (!bound)
        return;
    for (const Forwarding& row : forwardingTable)
        target->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    bound = false;
}

template <class Payload>
void ServiceWindow::forwardPayload(wxThreadEvent& event)
{
    // The service rebuilds the payload and queues the same id there.
    Payload payload;
    if (readPayload(event, payload))
        send("EVT," + payload.toXml(event.GetId()));
}

// This forwarder and the three after it send a bare request without any value from the event, so
// one event must lead to exactly one request.
void ServiceWindow::forwardToggleAutoFind(wxThreadEvent&)
{
    send("AUTOFIND");
}

void ServiceWindow::forwardToggleAutoUseAll(wxThreadEvent&)
{
    send("AUTO USE ALL");
}

void ServiceWindow::forwardToggleReverseLookup(wxThreadEvent&)
{
    send("REVERSE");
}

void ServiceWindow::forwardToggleSSLReverseLookup(wxThreadEvent&)
{
    send("SSLREVERSE");
}

void ServiceWindow::forwardListReverseClients(wxThreadEvent& event)
{
    StringPayload serial;
    if (!readPayload(event, serial))
        return;
    wxString answer;
    wxString error;
    IPCExchange details;
    if (!exchange("LIST REVERSE," + serial.string, answer, error, details))
        return;
    // "FAILED" (no answer from the hub in time) or an error is no list: the
    // dialog would show it as a client, which Remove would then send.
    if (answer == "FAILED" || answer.StartsWith("ERROR:"))
        return;
    // The serial goes back with the list to name the hub it belongs to. This id has no row in the
    // table, so the answer is not forwarded to the service again.
    queueTo(target, EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload(serial.string, answer));
}

void ServiceWindow::handleAppExitRequest(wxThreadEvent&)
{
    handleExit();
}

// Notes the wish and leaves the work to handleExit, which has stopped the poll by then: the
// service's disappearance is not reported as a failure.
void ServiceWindow::handleInstallUninstallService(wxThreadEvent&)
{
    uninstallServiceOnExit = true;
    queueTo(target, EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
}

// --- exit ---------------------------------------------------------------------------

void ServiceWindow::handleExit()
{
    // Several exit requests may be queued, for instance one from the user and one after a failed
    // poll; those after the first do nothing.
    if (exitStarted)
        return;
    exitStarted = true;
    if (controller != nullptr) {
        controller->stop();
        delete controller;
        controller = nullptr;
    }
    unbindEventHandlers();
    // The poll ends within its pause or its exchange, and before exit runs
    // the static destructors under it.
    stopPollThread();
    // Removal wins when both were asked for.
    if (uninstallServiceOnExit)
        uninstallService();
    else if (app.restartServiceOnExit)
        restartService();
    // The default does not return. A replaced one may, and the destructor then runs on an object
    // already wound down.
    seams.endProcess(0, false);
}

void ServiceWindow::handleEndSession()
{
    // Neither the controller nor the poll thread is stopped first: _exit runs no destructors, so
    // the thread need not be joined.
    seams.endProcess(0, true);
}

void ServiceWindow::restartService()
{
    // Without its own path the window cannot name the program to run.
    int error = ENOENT;
    // An empty path skips the call, and the ENOENT set above is what gets printed. The window is
    // already gone, so the message goes to stderr.
    if (executablePath.empty() || startElevated({executablePath, "-w"}, error) < 0) {
        std::fprintf(stderr, "Error %d restarting service, then restarting client, %s\n", error, std::strerror(error));
        std::fflush(stderr);
    }
}

void ServiceWindow::uninstallService()
{
    // Without its own path the window cannot name the program to run.
    int error = ENOENT;
    if (executablePath.empty() || startElevated({executablePath, "-u"}, error) < 0) {
        std::fprintf(stderr, "Error %d uninstalling service, %s\n", error, std::strerror(error));
        std::fflush(stderr);
    }
}

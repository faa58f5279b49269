#pragma once
// The window of a running service: the desktop form's main window, whose
// configuration lives in the service (IPCApplication) and whose view of hubs
// and devices comes from the service's client-state report, asked for once a
// second by a poll thread. The user's commands, which the main window queues
// as thread events, go to the service as IPC requests.
//
// Threads: everything here runs on the main thread except the poll thread,
// which only exchanges with the service, compares reports and queues events
// and calls to the target; it never waits for the main thread.
//
// The exchange with the service and the end of the process can be replaced,
// so that the whole window runs inside a test's own application object.
#include "ipc/ClientStateComparison.h"
#include "ipc/IPCClient.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class GUIController;
class IPCApplication;

class ServiceWindow : public wxEvtHandler {
public:
    // One exchange with the service (sendIPCRequest by default).
    using Exchange = std::function<bool(const wxString& request, wxString& answer, wxString& error,
                                        IPCExchange& exchange)>;
    // Ends the process with status: through exit, or at once (_exit) when
    // immediately is set. The default does exactly that.
    using EndProcess = std::function<void(int status, bool immediately)>;

    struct Seams {
        Exchange exchange;
        EndProcess endProcess;
    };

    // target: where the forwarders are bound and the poll's events go (the
    // application object). app: the window's configuration over IPC; its
    // exchange is routed through this object. executablePath: the program
    // that pkexec runs to restart (-w) or remove (-u) the service.
    ServiceWindow(wxEvtHandler* target, IPCApplication& app, const std::string& executablePath, Seams seams = {});
    // Stops the poll thread, unbinds and deletes the main window's controller
    // if handleExit has not.
    ~ServiceWindow() override;

    ServiceWindow(const ServiceWindow&) = delete;
    ServiceWindow& operator=(const ServiceWindow&) = delete;

    // The start-up checks: is the instance the service, and new enough. False
    // after a box the user has dismissed, or after asking a desktop instance
    // to show its window.
    bool checkService();
    // Forwarders bound, language and hub qualification read, main window
    // created, poll thread started, main window shown. Always true.
    bool start();
    // Main window gone, forwarders unbound, poll thread ended, the service
    // removed or restarted if asked, then the end of the process (status 0).
    // Runs once.
    void handleExit();
    // The login session ends: the process ends at once.
    void handleEndSession();

    // The forwarders of the table, on the target (start binds them).
    void bindEventHandlers();
    void unbindEventHandlers();

    // The version rule: the parts of answer split at every "." read like
    // atoi (held at the bounds of int), missing parts 0; true when at least
    // 3.9.7.
    static bool versionAccepted(const wxString& answer, int& major, int& minor, int& revision);

    GUIController* mainWindowController() const { return controller; }
    bool pollRunning() const { return pollThread.joinable(); }

private:
    // The seam's exchange, failing at once once the service is known to be
    // lost (a poll failed, or an exchange timed out): the window is ending
    // then, and a stalled service would hold every later call for the whole
    // time-out.
    bool exchange(const wxString& request, wxString& answer, wxString& error, IPCExchange& details);
    void markLost(const wxString& error);
    void send(const wxString& request);
    void showBox(const wxString& text, long style);

    void pollThreadRoutine();
    // False when report does not parse.
    bool processPollingXml(const wxString& report);
    // The service behind the socket is another process than before.
    void serviceReplaced();
    void queueChange(const StateChange& change);
    // Poll thread: the main thread shows the box, then asks for the exit.
    void reportPollFailure(const wxString& text);
    void stopPollThread();

    template <class Payload>
    void forwardPayload(wxThreadEvent& event);
    void forwardToggleAutoFind(wxThreadEvent& event);
    void forwardToggleAutoUseAll(wxThreadEvent& event);
    void forwardToggleReverseLookup(wxThreadEvent& event);
    void forwardToggleSSLReverseLookup(wxThreadEvent& event);
    void forwardListReverseClients(wxThreadEvent& event);
    void handleAppExitRequest(wxThreadEvent& event);
    void handleInstallUninstallService(wxThreadEvent& event);

    void restartService();
    void uninstallService();

    using Handler = void (ServiceWindow::*)(wxThreadEvent&);
    struct Forwarding {
        int id;
        Handler handler;
    };
    static const Forwarding forwardingTable[];

    wxEvtHandler* const target;
    IPCApplication& app;
    const std::string executablePath;
    Seams seams;

    GUIController* controller = nullptr;
    bool uninstallServiceOnExit = false;
    bool bound = false;
    // Read by the configuration calls of both threads.
    std::atomic<bool> exitStarted{false};

    std::thread pollThread;
    std::atomic<bool> stopPolling{false};
    // Readable once the exit has begun: it ends the poll's pause and any
    // exchange in progress on its side.
    int wakeFd = -1;
    // Poll thread only.
    ClientStateComparison comparison;
    pid_t servicePid = 0;

    std::atomic<bool> serviceLost{false};
    std::mutex lostMutex;
    wxString lostError; // under lostMutex

    // Calls queued to the target check it: they may run after this object
    // went (a test's application object outlives it).
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

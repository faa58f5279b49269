#pragma once
// The engine in the test process: on the test's application object, with
// the IPC link, the configuration and the log in a temporary folder, a fake
// of the power notifications and the user's answers given by the test.
#include "engine/Controller.h"
#include "engine/LocalApplication.h"
#include "platform/power/PowerNotifier.h"
#include "tests/platform/FakeServiceManager.h"
#include "tests/support/TempDir.h"

#include <wx/log.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What a FakePowerNotifier did and is told to do; shared with the test.
struct PowerScript {
    std::mutex mutex;
    std::condition_variable changed;
    bool available = true;
    // Each slice waits for its whole length (as the real backend does)
    // instead of returning early.
    bool fullSlices = false;
    std::deque<PowerNotifier::Event> pending;
    int opens = 0;
    int allows = 0;
    int closes = 0;
    std::chrono::steady_clock::time_point deliveredAt; // the last WillSleep handed over
    std::chrono::steady_clock::time_point allowedAt;

    void push(PowerNotifier::Event event);
};

class FakePowerNotifier : public PowerNotifier {
public:
    explicit FakePowerNotifier(std::shared_ptr<PowerScript> script) : script(std::move(script)) {}
    bool open(std::string& error) override;
    Event waitEvent(std::chrono::milliseconds timeout) override;
    void allowSleep() override;
    void close() override;

private:
    std::shared_ptr<PowerScript> script;
};

class FakeController : public Controller {
public:
    FakeController(Application* app, int* starts) : Controller("", app, 0), starts(starts) {}
    void start() override { ++*starts; }
    void stop() override {}

private:
    int* starts;
};

class TestEngine : public LocalApplication {
public:
    TestEngine();

    // Questions the engine asked, and the answer each gets.
    struct Question {
        wxString text;
        long style;
    };
    std::vector<Question> questions;
    int answer = wxYES;
    // Runs while a question is open, as events may be delivered then.
    std::function<void()> whileAsking;

    // Texts shown in a message box or dialog.
    std::vector<wxString> shown;
    // endProcess calls (the desktop form's end of shutdown).
    std::vector<int> endedWith;
    int controllerStarts = 0;
    // When set, requests to a running instance get these answers instead
    // of going over the IPC link; a request without an entry gets none.
    bool scriptedRequests = false;
    std::map<wxString, wxString> answers;
    std::vector<wxString> requests;
    // The password prompt of a form with windows; unset: the console's.
    std::function<bool(const wxString& prompt, wxString& typed)> passwordEntry;
    // The running program as the service installer sees it; the test
    // binary's own path when empty.
    std::string programPath;
    // Restarts of the program asked for (none is started).
    int restarts = 0;
    // Launches of the service installer (none is launched), each with the
    // configuration file's content at that moment.
    std::vector<std::string> installerLaunches;
    // Runs the real launcher (setsid and pkexec) instead.
    void launchInstallerNow() { LocalApplication::launchServiceInstaller(); }

protected:
    void showMessageBox(const wxString& text) override { shown.push_back(text); }
    void showMessageDialog(const wxString& text) override { shown.push_back(text); }
    int showQuestion(const wxString& text, long style) override;
    Controller* createDesktopController() override { return new FakeController(this, &controllerStarts); }
    void endProcess(int status) override { endedWith.push_back(status); }
    bool sendRequest(const wxString& request, wxString& answer, wxString& error) override;
    bool showPasswordEntry(const wxString& prompt, wxString& typed) override
    {
        return passwordEntry ? passwordEntry(prompt, typed) : LocalApplication::showPasswordEntry(prompt, typed);
    }
    void launchServiceInstaller() override;
    void restartClient() override { ++restarts; }
    std::string executablePath() const override
    {
        return programPath.empty() ? LocalApplication::executablePath() : programPath;
    }
    // The engine is not the test's application object: parse as the
    // framework's initialisation would, through the engine's operations.
    bool runFrameworkInit() override;
};

// One engine at a time, with its folder, its IPC paths and its log file.
// Keeps the test's log target: the engine replaces the active target at
// start, and it is put back (and the engine's deleted) at the end.
class EngineHarness {
public:
    EngineHarness();
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    // Starts the engine in service or desktop form with the fake power
    // notifier; false when start failed.
    bool start(bool service);
    // Queues an exit request and delivers events until shutdown has run.
    bool exitAndWait(bool ask = false, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The log file's content so far.
    std::string log() const;
    // Lines of the log that contain part.
    size_t logCount(const std::string& part) const;
    // Deletes the engine (the framework would, after its loop).
    void destroyEngine();

    TempDir dir;
    std::string configPath;
    std::string logPath;
    std::shared_ptr<PowerScript> power = std::make_shared<PowerScript>();
    // The engine's service manager and system log (owned by the engine).
    FakeServiceManager* services = nullptr;
    std::shared_ptr<FakeSystemLog> systemLog = std::make_shared<FakeSystemLog>();
    std::unique_ptr<TestEngine> engine;
    bool shutDown = false; // EVT_SHUTDOWN was seen

private:
    wxLog* testLog = nullptr;
};

// Runs OnInitImpl with this command line (the program name first) as the
// framework would, on the test's application object.
bool runOnInit(LocalApplication& engine, const std::vector<std::string>& arguments);

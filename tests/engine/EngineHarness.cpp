/*
 * Runs a real LocalApplication inside a test, with its power events, questions, client requests
 * and service installer replaced by scripted or recording versions. EngineHarness gives the engine
 * temporary file and IPC paths, then starts it, asks it to exit and reads its log. A test pushes
 * power events into a PowerScript, and the fake notifier takes them out under the script's mutex
 * while recording its own calls there. Harness construction must come before start, and the engine
 * is destroyed before the log target and IPC paths are put back.
 */
#include "tests/engine/EngineHarness.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "ipc/IPCPaths.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestData.h"

#include <wx/app.h>
#include <wx/cmdline.h>

#include <cstdlib>
#include <thread>

void PowerScript::push(PowerNotifier::Event event)
{
    {
        // The lock ends before the notify, so a woken waiter can take the mutex at once.
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(event);
    }
    changed.notify_all();
}

bool FakePowerNotifier::open(std::string& error)
{
    std::lock_guard<std::mutex> lock(script->mutex);
    // Failed attempts count too, and error is written only on failure.
    ++script->opens;
    if (!script->available)
        error = "no bus";
    return script->available;
}

PowerNotifier::Event FakePowerNotifier::waitEvent(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(script->mutex);
    // Short slices keep the tests' shutdowns quick; the contract allows it.
    const auto slice = script->fullSlices ? timeout : std::min(timeout, std::chrono::milliseconds(20));
    // One deadline bounds the whole wait, so wakes without an event don't extend it. A timeout of
    // 500 ms waits at most 20 ms unless fullSlices is set; one of 5 ms stays 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + slice;
    script->changed.wait_until(lock, deadline, [this] { return !script->pending.empty(); });
    if (script->pending.empty()) {
        if (script->fullSlices) // the whole slice, as the real backend waits it out
            script->changed.wait_until(lock, deadline, [] { return false; });
        return Event::None;
    }
    const Event event = script->pending.front();
    script->pending.pop_front();
    // Only WillSleep is timed, which lets deliveredAt be compared with the allowedAt set in
    // allowSleep.
    if (event == Event::WillSleep)
        script->deliveredAt = std::chrono::steady_clock::now();
    return event;
}

void FakePowerNotifier::allowSleep()
{
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->allows;
    script->allowedAt = std::chrono::steady_clock::now();
    script->changed.notify_all();
}

void FakePowerNotifier::close()
{
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->closes;
}

TestEngine::TestEngine() : LocalApplication(wxTheApp)
{
}

int TestEngine::showQuestion(const wxString& text, long style)
{
    // Recorded before the hook runs, so whileAsking can inspect the question; answer is read
    // afterwards, so the hook can still change it.
    questions.push_back({text, style});
    if (whileAsking)
        whileAsking();
    return answer;
}

bool TestEngine::runFrameworkInit()
{
    // Parses the arguments wxTheApp holds at this moment, which runOnInit swaps for its own. Parse
    // gives -1 when help was requested, 0 on success and a positive value on a syntax error.
    wxCmdLineParser parser(wxTheApp->argc, wxTheApp->argv);
    OnInitCmdLineImpl(parser);
    switch (parser.Parse(false)) {
    case -1:
        parser.Usage();
        return false;
    case 0:
        return OnCmdLineParsedImpl(parser);
    default:
        return OnCmdLineErrorImpl(parser);
    }
}

bool TestEngine::sendRequest(const wxString& request, wxString& answer, wxString& error)
{
    if (!scriptedRequests)
        return LocalApplication::sendRequest(request, answer, error);
    // Unmatched requests are recorded as well. The lookup needs the exact text, and a miss reads
    // like a client that isn't running. Here answer is the parameter, not the member showQuestion
    // returns.
    requests.push_back(request);
    const auto found = answers.find(request);
    if (found == answers.end()) {
        error = "An existing client is not running. Start the client first so it can be connected to";
        return false;
    }
    answer = found->second;
    return true;
}

void TestEngine::launchServiceInstaller()
{
    // Stores the config's contents as they are at launch, so later edits to the file don't alter
    // the record.
    installerLaunches.push_back(configFile.empty() ? std::string() : readFile(configFile.ToStdString()));
}

EngineHarness::EngineHarness()
{
    configPath = dir.file("qxcl.ini");
    logPath = dir.file("client.log");
    IPCPaths paths;
    paths.requestPipe = dir.file("request");
    paths.responsePipe = dir.file("response");
    paths.socketDirectory = dir.file("ipc");
    setIPCPaths(paths);
    // The engine deletes whatever target is active when it installs its own.
    testLog = wxLog::SetActiveTarget(new wxLogStderr);
    engine = std::make_unique<TestEngine>();
    auto manager = std::make_unique<FakeServiceManager>(dir.path());
    // Taken before the move, which leaves manager empty.
    services = manager.get();
    engine->useServiceManager(std::move(manager));
    engine->useSystemLog(systemLog);
    engine->debugLogPath = dir.file("driver.log");
}

EngineHarness::~EngineHarness()
{
    destroyEngine();
    pumpEvents();
    // Puts back the target saved by the constructor and deletes the one that was active until now.
    delete wxLog::SetActiveTarget(testLog);
    setIPCPaths(IPCPaths());
}

void EngineHarness::destroyEngine()
{
    engine.reset();
}

bool EngineHarness::start(bool service)
{
    engine->serviceMode = service;
    engine->configFile = configPath;
    engine->logTarget = logPath;
    engine->usePowerNotifier(std::make_unique<FakePowerNotifier>(power));
    const bool started = engine->start();
    pumpEvents();
    return started;
}

bool EngineHarness::exitAndWait(bool ask, std::chrono::milliseconds timeout)
{
    // The recorder must exist before the request is posted, or a quick shutdown could go unseen.
    // On timeout the result is false.
    EventRecorder shutdowns({EVT_SHUTDOWN});
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(ask));
    shutDown = pumpEventsUntil([&] { return shutdowns.count(EVT_SHUTDOWN) > 0; }, timeout);
    return shutDown;
}

std::string EngineHarness::log() const
{
    wxLog::FlushActive();
    return readFile(logPath);
}

size_t EngineHarness::logCount(const std::string& part) const
{
    const std::string text = log();
    size_t count = 0;
    // Resumes after each match, so overlaps aren't counted: "aa" in "aaaa" gives 2. The part must
    // not be empty, as the search advances by its length.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

bool runOnInit(LocalApplication& engine, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The closing null follows the argv convention and isn't counted: two arguments make three
    // pointers but an argc of 2.
    argv.push_back(nullptr);
    const int savedArgc = wxTheApp->argc;
    const wxArrayString saved = wxTheApp->argv.GetArguments();
    wxTheApp->argc = static_cast<int>(arguments.size());
    wxTheApp->argv.Init(wxTheApp->argc, argv.data());
    const bool result = engine.OnInitImpl();
    std::vector<std::string> restored;
    for (const wxString& argument : saved)
        restored.push_back(argument.ToStdString());
    // Pointers are collected only once restored is complete, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> restoredArgv;
    for (const std::string& argument : restored)
        restoredArgv.push_back(const_cast<char*>(argument.c_str()));
    restoredArgv.push_back(nullptr);
    wxTheApp->argc = savedArgc;
    wxTheApp->argv.Init(savedArgc, restoredArgv.data());
    return result;
}

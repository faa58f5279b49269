// qxcl as a program: the form it chooses, its command line and exit
// statuses, where it finds its configuration, the service form against the
// simulated hub, and sleep and wake through a fake logind.
//
// The program uses the fixed IPC paths under /tmp. These tests run in a
// private mount namespace with a /tmp of their own (private-tmp.sh sets
// QX_PRIVATE_TMP); anywhere else they skip rather than touch the paths of
// other programs on the machine.
#include "foundation/ClientStateXml.h"
#include "ipc/IPCAccess.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCLock.h"
#include "ipc/IPCPaths.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/platform/FakeCommands.h"
#include "tests/platform/FakeLogind.h"
#include "tests/support/Patience.h"
#include "tests/support/ProgramProbe.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string kProgram = QXCL_PROGRAM;
const std::string kHubsim = HUBSIM_PROGRAM;
const char* const kNoInstance = "An existing client is not running. Start the client first so it can be connected to";
const char* const kNoDisplay = "Unable to initialize GTK+";

bool exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A fork copies into the child, until its exec, the descriptors that an
// exchange on another thread of the test holds at that moment, its answer
// pipe among them: a reader of that pipe which the service cannot tell from
// the client, and which takes an answer written meanwhile with it as it goes.
// The test's forks and the exchanges of its asking thread take turns.
class ForkGate {
public:
    void beginExchange()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !forking; });
        ++exchanges;
    }
    void endExchange()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --exchanges;
        changed.notify_all();
    }
    pid_t fork()
    {
        std::unique_lock<std::mutex> lock(mutex);
        forking = true;
        changed.wait(lock, [&] { return exchanges == 0; });
        const pid_t pid = ::fork();
        if (pid != 0) {
            forking = false;
            changed.notify_all();
        }
        return pid;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool forking = false;
    int exchanges = 0;
};
ForkGate forkGate;

// A program started by the test, its output in files. Ended (SIGKILL) and
// reaped by the destructor if it still runs.
class Child {
public:
    // env: variables to set; a value of null removes the variable.
    // beforeExec runs in the child (system calls only: the test has threads).
    Child(const std::vector<std::string>& argv, const std::map<std::string, const char*>& env = {},
          const std::string& cwd = "", int extraFd = -1, void (*beforeExec)() = nullptr)
        : output(std::make_unique<TempDir>())
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0)
                environment.push_back(entry);
        }
        for (const auto& variable : env)
            if (variable.second != nullptr)
                environment.push_back(variable.first + "=" + variable.second);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        const std::string outPath = output->file("out");
        const std::string errPath = output->file("err");
        pid = forkGate.fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (extraFd >= 0)
                dup2(extraFd, 3);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            if (beforeExec != nullptr)
                beforeExec();
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (running()) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running()
    {
        if (pid <= 0 || ended)
            return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !ended;
    }
    // Waits for the end; false when it still runs after timeout.
    bool wait(std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    int status() const { return exitStatus; }
    std::string out() const { return readFile(output->file("out")); }
    std::string err() const { return readFile(output->file("err")); }
    pid_t id() const { return pid; }

private:
    std::unique_ptr<TempDir> output;
    pid_t pid = -1;
    bool ended = false;
    int exitStatus = -1;
};

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

Result run(const std::vector<std::string>& arguments, const std::map<std::string, const char*>& env = {},
           const std::string& cwd = "")
{
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child child(argv, env, cwd);
    Result result;
    if (!child.wait(30s)) {
        ADD_FAILURE() << "qxcl did not end";
        return result;
    }
    result.status = child.status();
    result.out = child.out();
    result.err = child.err();
    return result;
}

// The log of a service says that it has started.
bool saysRunning(const std::string& log)
{
    return readFile(log).find("is running as a service") != std::string::npos;
}

// The address of the service's socket.
sockaddr_un serviceSocket()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = IPCPaths::standard().socketPath().ToStdString();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connection to the service's socket; -1 (errno set) when it takes none.
int connectToService()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = serviceSocket();
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Bytes as they are, over the socket: a request that is no UTF-8 text.
std::string askRaw(const std::string& request)
{
    const int fd = connectToService();
    std::string answer;
    if (fd >= 0 &&
        send(fd, (request + '\x04').data(), request.size() + 1, MSG_NOSIGNAL) == static_cast<ssize_t>(request.size() + 1)) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0)
        close(fd);
    return answer;
}

// The simulated hub as its own process, sharing a loopback device.
class HubProcess {
public:
    explicit HubProcess(const std::vector<std::string>& options = {}) : child(argv(options))
    {
        waitFor([&] {
            const std::string said = child.out();
            const size_t at = said.find("127.0.0.1:");
            if (at == std::string::npos || said.find('\n', at) == std::string::npos)
                return false;
            port = std::atoi(said.c_str() + at + 10);
            return true;
        }, machinePatience);
    }
    ~HubProcess()
    {
        if (child.running())
            kill(child.id(), SIGTERM);
        child.wait(5s);
    }
    int port = 0;
    Child child;

private:
    static std::vector<std::string> argv(const std::vector<std::string>& options)
    {
        std::vector<std::string> out{kHubsim, "--listen", "127.0.0.1:0", "--devices", "loopback"};
        out.insert(out.end(), options.begin(), options.end());
        return out;
    }
};

// The service form of qxcl with its configuration and log in a folder.
class Service {
public:
    explicit Service(const std::string& configText = "", const std::map<std::string, const char*>& env = {},
                     void (*beforeExec)() = nullptr)
    {
        config = dir.file("qxcl.ini");
        log = dir.file("client.log");
        if (!configText.empty())
            writeFile(config, configText);
        child = std::make_unique<Child>(std::vector<std::string>{kProgram, "-n", "-c", config, "-l", log}, env, "", -1,
                                        beforeExec);
        // A start that failed ends the program: no need to wait any longer.
        waitFor([&] { return saysRunning(log) || !child->running(); }, machinePatience);
        started = saysRunning(log);
    }
    ~Service()
    {
        if (child->running()) {
            kill(child->id(), SIGTERM);
            child->wait(10s);
        }
    }
    TempDir dir;
    std::string config;
    std::string log;
    std::unique_ptr<Child> child;
    bool started = false;
};

std::string manualHubConfig(int port, long refreshSeconds = 3600)
{
    return "[General]\nAutoRefreshLookupPeriod=" + std::to_string(refreshSeconds) +
           "\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n";
}

// A private X server for the desktop form; DISPLAY names it.
class Display {
public:
    Display()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        server = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
            std::map<std::string, const char*>{}, "", fds[1]);
        close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char buffer[32];
        const int patienceMs = static_cast<int>(std::chrono::milliseconds(machinePatience).count());
        while (poll(&ready, 1, patienceMs) > 0) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos)
                break;
        }
        close(fds[0]);
        if (!number.empty() && number.find('\n') != std::string::npos)
            name = ":" + number.substr(0, number.find('\n'));
    }
    ~Display()
    {
        if (server && server->running())
            kill(server->id(), SIGTERM);
        if (server)
            server->wait(5s);
    }
    std::string name;

private:
    std::unique_ptr<Child> server;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QX_PRIVATE_TMP") == nullptr)
            GTEST_SKIP() << "runs only with a private /tmp (private-tmp.sh)";
        setIPCPaths(IPCPaths::standard());
    }
    void TearDown() override { setIPCPaths(IPCPaths()); }

    // No display: the desktop form cannot initialise.
    const std::map<std::string, const char*> noDisplay{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}};
};

// --- the form ---------------------------------------------------------------------

TEST_F(Program, TheFormIsChosenBeforeTheFrameworkStarts)
{
    // Without a display only the windows themselves fail; what shows the
    // form is what each one does then.
    struct Case {
        std::vector<std::string> arguments;
        bool serviceRuns;
        std::string err; // a part of standard error
        int status;
    };
    const Case cases[] = {
        {{}, false, kNoDisplay, 1},            // the desktop form needs its display
        {{}, true, kNoDisplay, 1},             // the service's window as well
        {{"-g"}, true, "Halvorn is currently running as a service", 0}, // any argument skips the question in main:
                                                                        // the desktop form asks and hands over
        {{"-t", "X"}, false, kNoInstance, 2},  // console
        {{"-n"}, true, "An instance of Halvorn service is already running!", 0},
        {{"--install-drivers"}, false, "", 0},
    };
    std::unique_ptr<Service> service;
    for (const Case& c : cases) {
        std::string shown = "qxcl";
        for (const std::string& argument : c.arguments)
            shown += " " + argument;
        SCOPED_TRACE(shown + (c.serviceRuns ? " (service running)" : ""));
        if (c.serviceRuns && !service) {
            service = std::make_unique<Service>();
            ASSERT_TRUE(service->started);
        } else if (!c.serviceRuns) {
            service.reset();
        }
        const Result result = run(c.arguments, noDisplay);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.err != kNoDisplay) {
            EXPECT_EQ(result.err.find(kNoDisplay), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.status, c.status);
    }
}

TEST_F(Program, ADesktopFormWithoutADisplaySaysWhatRunsWithoutOne)
{
    // The framework's line stays; the next says what needs no display.
    const std::string gtkLine = "Error: Unable to initialize GTK+, is DISPLAY set properly?\n";
    const std::string advice = "Without a display, run the service form instead: " + kProgram +
                               " -n -c CONFIG -l LOG, and send it commands with " + kProgram +
                               " -t HELP (the README's quick start shows both).\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, const char*> env;
    };
    const Case cases[] = {
        {"none named", {}, noDisplay},
        {"none named, minimised", {"-g"}, noDisplay},
        {"one named that nobody serves", {}, {{"DISPLAY", ":4242"}, {"WAYLAND_DISPLAY", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run(c.arguments, c.env);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        const size_t line = result.err.find(gtkLine);
        ASSERT_NE(line, std::string::npos) << result.err;
        EXPECT_EQ(result.err.substr(line + gtkLine.size()), advice);
    }
}

TEST_F(Program, HelpCommandsAndRefusedCommandLinesDoNotDependOnADisplay)
{
    if (!exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "no Xvfb";
    Display display;
    ASSERT_FALSE(display.name.empty());
    const std::map<std::string, const char*> withDisplay{{"DISPLAY", display.name.c_str()}};
    TempDir dir;
    const std::string told = dir.file("told");
    const std::string unwritable = "/nonexistent/dir/ans";
    const std::string notWritten =
        unwritable + " could not be written, error 2 (No such file or directory)\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool serviceRuns;
        int status;
        std::string err;      // standard error (of the usage text, its start)
        std::string toldFile; // what -r wrote, when it is given
    };
    const std::string usage = "Halvorn 5.5.3, Halvorn\nUsage: qxcl";
    const Case cases[] = {
        {"help", {"-h"}, false, 0, usage, ""},
        {"a refused option", {"--bogus"}, false, 2, "Unknown long option 'bogus'\n" + usage, ""},
        {"a missing value", {"-l"}, false, 2, "Option 'l' requires a value.\n" + usage, ""},
        {"a driver hook", {"-x"}, false, 0, "", ""},
        {"a driver hook", {"-y"}, false, 0, "", ""},
        {"no instance", {"-tVERSION"}, false, 2, std::string(kNoInstance) + "\n", ""},
        {"an answer file that cannot be written, no instance", {"-t", "VERSION", "-r", unwritable}, false, 1,
         notWritten + kNoInstance + "\n", ""},
        {"a command, attached", {"-tVERSION"}, true, 0, "5.5.3\n", ""},
        {"a command, long", {"--control=VERSION"}, true, 0, "5.5.3\n", ""},
        {"an error answer", {"--control=NO SUCH"}, true, 2, "ERROR: Unknown IPC request \"NO SUCH\"\n", ""},
        {"an answer file that cannot be written", {"-t", "VERSION", "-r", unwritable}, true, 1,
         notWritten + "5.5.3\n", ""},
        {"an answer file", {"-tVERSION", "-r", told}, true, 0, "", "5.5.3\n"},
        {"handed over to the service", {"-g", "-r", told}, true, 0, "",
         "Halvorn is currently running as a service, run:\n\n" + kProgram +
             " -t \"HELP\"\n\non the command line for help.\n"},
    };
    std::unique_ptr<Service> service;
    for (const Case& c : cases) {
        if (c.serviceRuns && !service) {
            service = std::make_unique<Service>();
            ASSERT_TRUE(service->started);
        }
        for (const bool headless : {false, true}) {
            std::string shown = "qxcl";
            for (const std::string& argument : c.arguments)
                shown += " " + argument;
            SCOPED_TRACE(shown + (headless ? ", without a display" : ", with a display") + " (" + c.name + ")");
            std::remove(told.c_str());
            const Result result = run(c.arguments, headless ? noDisplay : withDisplay);
            EXPECT_EQ(result.status, c.status);
            // The usage text's options are not compared.
            const bool endsWithUsage = c.err.size() >= usage.size() &&
                                       c.err.compare(c.err.size() - usage.size(), usage.size(), usage) == 0;
            EXPECT_EQ(endsWithUsage ? result.err.substr(0, c.err.size()) : result.err, c.err) << result.err;
            EXPECT_EQ(result.out, "");
            if (!c.toldFile.empty()) {
                EXPECT_EQ(readFile(told), c.toldFile);
            }
        }
    }
}

TEST_F(Program, AnEmptyCommandIsARefusedCommandLineThatStartsAndCreatesNothing)
{
    if (!exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "no Xvfb";
    Display display;
    ASSERT_FALSE(display.name.empty());
    TempDir dir;
    // Where a start would open the user's configuration.
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string named = dir.file("named.ini");
    const std::string refusal =
        "Option 't' (--control) requires a command to send, not an empty text.\nHalvorn 5.5.3, Halvorn\nUsage: qxcl";
    const std::vector<std::vector<std::string>> spellings = {
        {"-t", ""}, {"--control="}, {"--control", ""}, {"-t", "", "-c", named}, {"--control=", "-g"},
    };
    std::unique_ptr<Service> service;
    for (const bool serviceRuns : {false, true}) {
        if (serviceRuns) {
            service = std::make_unique<Service>();
            ASSERT_TRUE(service->started);
        }
        for (const bool headless : {false, true}) {
            std::map<std::string, const char*> env{{"HOME", home.c_str()}};
            if (headless)
                env.insert(noDisplay.begin(), noDisplay.end());
            else
                env["DISPLAY"] = display.name.c_str();
            for (const std::vector<std::string>& arguments : spellings) {
                std::string shown = "qxcl";
                for (const std::string& argument : arguments)
                    shown += " '" + argument + "'";
                SCOPED_TRACE(shown + (headless ? ", without a display" : ", with a display") +
                             (serviceRuns ? ", service running" : ""));
                std::remove(named.c_str());
                std::remove((home + "/.qxcl").c_str());
                const Result result = run(arguments, env);
                EXPECT_EQ(result.status, 2);
                EXPECT_EQ(result.err.substr(0, refusal.size()), refusal) << result.err;
                EXPECT_EQ(result.out, "");
                EXPECT_FALSE(exists(named)) << "a configuration file was made";
                EXPECT_FALSE(exists(home + "/.qxcl")) << "the user's configuration was made";
            }
        }
    }
    EXPECT_EQ(ask("VERSION"), "5.5.3") << "the service was left alone";
}

// --- command line -----------------------------------------------------------------

TEST_F(Program, CommandLineExitStatusesAndWhereAnswersGo)
{
    TempDir dir;
    const std::string answerFile = dir.file("answer");
    // Without an instance.
    Result result = run({"-t", "VERSION"});
    EXPECT_EQ(result.status, 2);
    // Only the IPC client's text: a one-shot run starts no sleep detection
    // that could add its own line.
    EXPECT_EQ(result.err, std::string(kNoInstance) + "\n");
    EXPECT_EQ(result.out, "");
    result = run({"-t", "X", "--no-such-option"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("no-such-option"), std::string::npos) << result.err;

    Service service;
    ASSERT_TRUE(service.started);
    result = run({"-t", "VERSION"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "5.5.3\n") << "the answer goes to standard error";
    EXPECT_EQ(result.out, "");
    result = run({"-t", "NO SUCH COMMAND"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "ERROR: Unknown IPC request \"NO SUCH COMMAND\"\n");

    writeFile(answerFile, "an earlier and much longer content\n");
    result = run({"-r", answerFile, "-t", "VERSION"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(answerFile), "5.5.3\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(Program, TheDesktopFormWithADisplay)
{
    if (!exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "no Xvfb";
    Display display;
    ASSERT_FALSE(display.name.empty());
    const std::map<std::string, const char*> env{{"DISPLAY", display.name.c_str()}};
    TempDir dir;

    Result result = run({"-h"}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE((result.out + result.err).find("Halvorn 5.5.3, Halvorn"), std::string::npos);
    result = run({"-x"}, env);
    EXPECT_EQ(result.status, 0);
    {
        // The desktop form runs with its window, answers the link and ends
        // on EXIT like the service.
        Child desktop({kProgram, "-c", dir.file("desktop.ini"), "-l", dir.file("desktop.log")}, env);
        ASSERT_TRUE(waitFor([] { return ask("IS SERVICE") == "FALSE"; }, machinePatience)) << desktop.err();
        EXPECT_EQ(ask("EXIT"), "OK");
        ASSERT_TRUE(desktop.wait(10s));
        EXPECT_EQ(desktop.status(), 0) << desktop.err();
        EXPECT_FALSE(exists("/tmp/qxclient")) << "the desktop form took its IPC server down at exit";
    }

    Service service;
    ASSERT_TRUE(service.started);
    result = run({"--control=VERSION"}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "5.5.3\n");
    const std::string told = dir.file("told");
    result = run({"-g", "-r", told}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(told), "Halvorn is currently running as a service, run:\n\n" + kProgram +
                                  " -t \"HELP\"\n\non the command line for help.\n");
}

// --- configuration ----------------------------------------------------------------

TEST_F(Program, TheConfigurationIsFoundBesideTheProgramThenInTheHome)
{
    TempDir dir;
    const std::string home = dir.file("home");
    const std::string bin = dir.file("bin");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string copy = bin + "/qxcl";
    ASSERT_EQ(std::system(("cp '" + kProgram + "' '" + copy + "'").c_str()), 0);
    const std::map<std::string, const char*> env{{"HOME", home.c_str()}};

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool besideExists;
        std::string logged;
        std::string used;
    };
    const Case cases[] = {
        {"neither", {}, false, "Using config at " + home + "/.qxcl", home + "/.qxcl"},
        {"beside wins over the home", {}, true, "Found config in executable path, using " + bin + "/qxcl.ini",
         bin + "/qxcl.ini"},
        {"given, relative", {"-c", "./sub/../given.ini"}, true, "Using config at " + dir.file("given.ini"),
         dir.file("given.ini")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.besideExists)
            writeFile(bin + "/qxcl.ini", "[General]\nLanguage=EN-US\n");
        const std::string log = dir.file("client.log");
        std::remove(log.c_str());
        std::vector<std::string> argv{copy, "-n", "-l", log};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Child service(argv, env, dir.path());
        ASSERT_TRUE(waitFor([&] { return saysRunning(log); }, machinePatience));
        EXPECT_NE(readFile(log).find(c.logged + "\n"), std::string::npos) << readFile(log);
        // The start writes at once: a missing file appears, private.
        struct stat status {};
        ASSERT_EQ(stat(c.used.c_str(), &status), 0);
        if (c.used == home + "/.qxcl") {
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
        EXPECT_NE(readFile(c.used).find("AutoFind=0"), std::string::npos);
        Result exit = run({"-t", "EXIT"});
        EXPECT_EQ(exit.status, 0);
        ASSERT_TRUE(service.wait(10s));
        EXPECT_EQ(service.status(), 0);
    }
}

TEST_F(Program, AConfigurationBehindALinkIsFollowedOnlyWhenNobodyElseCanChangeTheLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root";
    const uid_t user = 1234;
    const std::string secret = "[General]\nTopSecret line without equals\nX=1\n";
    struct Case {
        const char* name;
        bool home;               // the user's file in HOME, else -c link.ini
        const char* refusal;     // in the log; null: followed
    };
    const Case cases[] = {
        {"a user's link in the home to a root-only file", true, "can be changed by user 1234"},
        {"root's link to root's readable file", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string home = dir.file("home");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        const std::string target = dir.file("target.ini");
        writeFile(target, secret);
        ASSERT_EQ(chmod(target.c_str(), c.home ? 0600 : 0644), 0);
        const std::string link = c.home ? home + "/.qxcl" : dir.file("link.ini");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        if (c.home) {
            ASSERT_EQ(lchown(home.c_str(), user, user), 0);
            ASSERT_EQ(lchown(link.c_str(), user, user), 0);
        }
        const std::string log = dir.file("client.log");
        std::vector<std::string> argv{kProgram, "-n", "-l", log};
        if (!c.home) {
            argv.push_back("-c");
            argv.push_back(link);
        }
        Child service(argv, {{"HOME", home.c_str()}});
        ASSERT_TRUE(waitFor([&] { return saysRunning(log); }, machinePatience))
            << readFile(log);
        EXPECT_EQ(run({"-t", "CONFIG_READ_LONG,/General/X,0"}).err, c.refusal ? "0\n" : "1\n");
        EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
        ASSERT_TRUE(service.wait(10s));
        char pointsTo[4096] = {};
        EXPECT_GT(readlink(link.c_str(), pointsTo, sizeof pointsTo - 1), 0) << "the link stays a link";
        EXPECT_EQ(std::string(pointsTo), target);
        struct stat status {};
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        if (c.refusal != nullptr) {
            EXPECT_EQ(occurrences(readFile(log), c.refusal), 1u) << readFile(log);
            EXPECT_EQ(readFile(target), secret) << "never written";
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        } else {
            EXPECT_NE(readFile(target).find("AutoFind=0"), std::string::npos) << readFile(target);
            EXPECT_NE(readFile(target).find("TopSecret line without equals"), std::string::npos);
            EXPECT_EQ(status.st_mode & 07777, 0644u);
        }
    }
}

// --- the service form -------------------------------------------------------------

TEST_F(Program, TheServiceConnectsToItsHubAndEndsCleanly)
{
    for (const char* ending : {"-t EXIT", "SIGTERM"}) {
        SCOPED_TRACE(ending);
        HubProcess hub;
        ASSERT_NE(hub.port, 0) << hub.child.err();
        Service service(manualHubConfig(hub.port) + "[Transport]\nPingInterval=1\n");
        ASSERT_TRUE(service.started) << readFile(service.log);

        // The start's records, in order.
        const std::string log = readFile(service.log);
        const std::vector<std::string> lines = {
            "Halvorn 5.5.3 starting (Compiled: ", "Client OS is ", "Using config at " + service.config,
            "IPC available at /tmp/qxclient", "Halvorn is running as a service"};
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
            at = found;
        }
        // The manual hub list connects about a second later and logs in.
        EXPECT_TRUE(waitFor([] { return ask("GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"; }, 10s));
        // Pings keep it.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(ask("GET_CONNECTION_IP_AS_STRING,1"), "127.0.0.1");

        // A second service leaves the first alone.
        const Result second = run({"-n", "-c", service.dir.file("other.ini")});
        EXPECT_EQ(second.status, 0);
        EXPECT_NE(second.err.find("An instance of Halvorn service is already running!"), std::string::npos)
            << second.err;
        EXPECT_TRUE(service.child->running());

        if (std::string(ending) == "SIGTERM") {
            ASSERT_EQ(kill(service.child->id(), SIGTERM), 0);
        } else {
            const Result exit = run({"-t", "EXIT"});
            EXPECT_EQ(exit.status, 0);
            EXPECT_EQ(exit.err, "OK\n");
        }
        // A bound for a hang, not a speed: a loaded machine ends it in seconds.
        ASSERT_TRUE(service.child->wait(20s)) << "no end within 20 s";
        EXPECT_EQ(service.child->status(), 0);
        for (const char* path : {"/tmp/qxclient", "/tmp/qxclient_response", "/tmp/qxclient.lock", "/tmp/qxclient_ipc"})
            EXPECT_FALSE(exists(path)) << path;
        EXPECT_NE(readFile(service.config).find("AutoFind=0"), std::string::npos);
    }
}

// "EXIT" ends the service at once, and its answer must still reach the
// client that asked however late the answering thread gets a processor: one
// processor shared with a busy loop makes it late often enough.
TEST_F(Program, AnExitIsAnsweredEvenWhenTheServiceEndsBeforeItsAnsweringThreadRuns)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    struct Busy {
        pid_t pid = -1;
        ~Busy()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } busy;
    busy.pid = fork();
    if (busy.pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        for (volatile unsigned spin = 0;; spin = spin + 1) {
        }
    }
    ASSERT_GT(busy.pid, 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string log = dir.file("client.log");
        Child service({"/usr/bin/taskset", "-c", std::to_string(cpu), kProgram, "-n", "-c", dir.file("qxcl.ini"),
                       "-l", log});
        ASSERT_TRUE(waitFor([&] { return saysRunning(log); }, machinePatience))
            << readFile(log);
        Child exit({"/usr/bin/taskset", "-c", std::to_string(cpu), kProgram, "-t", "EXIT"});
        ASSERT_TRUE(exit.wait(30s));
        EXPECT_EQ(exit.status(), 0) << exit.err();
        EXPECT_EQ(exit.err(), "OK\n");
        ASSERT_TRUE(service.wait(10s));
        EXPECT_EQ(service.status(), 0);
    }
}

TEST_F(Program, DevicesAreUsedAndReleasedFromTheCommandLine)
{
    HubProcess hub;
    ASSERT_NE(hub.port, 0) << hub.child.err();
    Service service(manualHubConfig(hub.port));
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor([] { return ask("GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"; }, 10s));
    // The hub lists its device right after the login.
    Result result;
    for (int attempt = 0; attempt < 3 && result.status != 0; ++attempt)
        result = run({"-t", "USE,hubsim-host.1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "OK\n");

    // The program's own USB stack enumerates the device through the hub,
    // and the device stays bound to this client.
    const std::string enumerated =
        "USB stack: device 1 on port 1 enumerated: 1209:0001 \"hubsim\" \"hubsim loopback\", configuration 1, 2 endpoints";
    EXPECT_TRUE(waitFor([&] { return readFile(service.log).find(enumerated) != std::string::npos; }, 10s))
        << readFile(service.log);
    EXPECT_EQ(occurrences(hub.child.err(), "sent MSG_DEVICE_BIND,"), 1u) << hub.child.err();
    EXPECT_GT(occurrences(hub.child.err(), "received MSG_CTRL_TRANSFER,"), 0u) << "descriptors read from the hub";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(occurrences(hub.child.err(), "received MSG_STOP_USING_DEVICE,"), 0u) << "the device stays in use";
    EXPECT_EQ(readFile(service.log).find("left port"), std::string::npos) << readFile(service.log);

    result = run({"-t", "STOP USING,HUBSIM-HOST.1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "OK\n") << readFile(service.log);
    EXPECT_EQ(occurrences(hub.child.err(), "received MSG_STOP_USING_DEVICE,"), 1u);
    EXPECT_TRUE(waitFor([&] { return readFile(service.log).find("USB stack: device 1 left port 1") != std::string::npos; },
                        10s))
        << readFile(service.log) << hub.child.err();

    struct Case {
        const char* request;
        int status;
        const char* answer;
    };
    const Case cases[] = {
        {"USE,hubsim-host.7", 1, "FAILED"}, // the hub lists no device 7
        {"USE,hubsim-host.x", 2, "ERROR: Invalid address"},
        {"STOP USING,nohub.1", 2, "ERROR: invalid address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        result = run({"-t", c.request});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, std::string(c.answer) + "\n");
    }

    // Used again, the device goes with the program: the driver stops and
    // takes its controller along, and the stack ends with it.
    result = run({"-t", "USE,hubsim-host.1"});
    EXPECT_EQ(result.err, "OK\n");
    EXPECT_TRUE(waitFor([&] { return occurrences(readFile(service.log), " enumerated: ") == 2; }, 10s))
        << readFile(service.log) << hub.child.err();
    EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
    ASSERT_TRUE(service.child->wait(10s));
    EXPECT_EQ(service.child->status(), 0);
    EXPECT_EQ(occurrences(readFile(service.log), " gone with its controller"), 1u) << readFile(service.log);
    EXPECT_EQ(occurrences(readFile(service.log), " left port "), 1u) << "only the stopped use tore a device down";
}

// The hub says whose a device is: after our use the reports name us, and
// once our service has gone the next run finds the device free (not still
// ours, with only a stop to offer that the hub refuses).
TEST_F(Program, ADeviceInUseIsReportedAsOursAndIsFreeForTheNextRun)
{
    HubProcess hub;
    ASSERT_NE(hub.port, 0) << hub.child.err();
    const std::string config = manualHubConfig(hub.port);
    const auto listed = [] { return ask("DEVICE INFO,hubsim-host.1").find("ADDRESS: ") == 0; };
    {
        Service service(config);
        ASSERT_TRUE(service.started) << readFile(service.log);
        ASSERT_TRUE(waitFor(listed, 10s)) << readFile(service.log);
        ASSERT_EQ(run({"-t", "USE,hubsim-host.1"}).err, "OK\n") << readFile(service.log);
        const Result info = run({"-t", "DEVICE INFO,hubsim-host.1"});
        EXPECT_NE(info.err.find("\nIN USE BY: YOU\n"), std::string::npos) << info.err;
        const Result list = run({"-t", "LIST"});
        EXPECT_NE(list.err.find("\n   --> hubsim loopback (hubsim-host.1) (In-use by you)\n"), std::string::npos)
            << list.err;
        // Ended with the device still in use.
        EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
        ASSERT_TRUE(service.child->wait(10s));
    }

    Service service(config);
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor(listed, 10s)) << readFile(service.log);
    const Result info = run({"-t", "DEVICE INFO,hubsim-host.1"});
    EXPECT_NE(info.err.find("\nIN USE BY: NO ONE\n"), std::string::npos) << info.err;
    // What the service's window builds its tree from.
    const std::string state = ask("GET CLIENT STATE");
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse(state.c_str()), tinyxml2::XML_SUCCESS) << state;
    const tinyxml2::XMLElement* server = document.RootElement()->FirstChildElement("server");
    ASSERT_NE(server, nullptr) << state;
    const tinyxml2::XMLElement* device = server->FirstChildElement("device");
    ASSERT_NE(device, nullptr) << state;
    const DeviceEvent record = deviceEventFromXml(*device);
    EXPECT_EQ(record.state, 1) << "present and free";
    EXPECT_NE(record.boundConnectionUUID, record.connectionUUID) << state;
    EXPECT_EQ(run({"-t", "USE,hubsim-host.1"}).err, "OK\n");
    EXPECT_EQ(run({"-t", "STOP USING,hubsim-host.1"}).err, "OK\n");
    EXPECT_EQ(readFile(service.log).find("There was an error unsharing this device"), std::string::npos)
        << readFile(service.log);
}

// An ordinary stop of a device and a stop of the service that we asked for
// leave no warning and no remote disconnect in the log; a hub that really
// goes away is still logged as such.
TEST_F(Program, OurOwnStopsLeaveAQuietLogAndAHubThatGoesIsLogged)
{
    struct Case {
        const char* ending;
        bool hubGoes; // the hub ends; the service stays up
    };
    const Case cases[] = {{"-t EXIT", false}, {"SIGTERM", false}, {"the hub goes away", true}};
    const std::vector<std::string> neverOnOurStops = {"error aborting", "remotely disconnected", "WARN  :", "ERROR :"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        HubProcess hub({"--devices", "loopback,hid"});
        ASSERT_NE(hub.port, 0) << hub.child.err();
        Service service(manualHubConfig(hub.port));
        ASSERT_TRUE(service.started) << readFile(service.log);
        ASSERT_TRUE(waitFor([] { return ask("GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"; }, 10s));
        // The hub lists its devices right after the login.
        ASSERT_TRUE(waitFor([] { return ask("USE,hubsim-host.1") == "OK"; }, 10s)) << readFile(service.log);
        EXPECT_EQ(ask("USE,hubsim-host.2"), "OK");
        EXPECT_TRUE(waitFor([&] { return occurrences(readFile(service.log), " enumerated: ") == 2; }, 10s))
            << readFile(service.log);

        EXPECT_EQ(ask("STOP USING,hubsim-host.1"), "OK");
        EXPECT_TRUE(waitFor([&] { return readFile(service.log).find(" left port ") != std::string::npos; }, 10s))
            << readFile(service.log);

        if (c.hubGoes) {
            ASSERT_EQ(kill(hub.child.id(), SIGTERM), 0);
            EXPECT_TRUE(waitFor(
                [&] { return readFile(service.log).find("Connection 1 remotely disconnected") != std::string::npos; }, 10s))
                << readFile(service.log);
            EXPECT_TRUE(waitFor([&] { return occurrences(readFile(service.log), " left port ") == 2; }, 10s))
                << "the hub's device left with it\n"
                << readFile(service.log);
            EXPECT_EQ(readFile(service.log).find("error aborting"), std::string::npos) << readFile(service.log);
            continue;
        }
        if (std::string(c.ending) == "SIGTERM")
            ASSERT_EQ(kill(service.child->id(), SIGTERM), 0);
        else
            EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
        ASSERT_TRUE(service.child->wait(10s));
        EXPECT_EQ(service.child->status(), 0);
        const std::string log = readFile(service.log);
        EXPECT_EQ(occurrences(log, " gone with its controller"), 1u) << log;
        for (const std::string& record : neverOnOurStops)
            EXPECT_EQ(log.find(record), std::string::npos) << record << " in\n" << log;
    }
}

TEST_F(Program, ASavedPasswordTheHubRefusedIsSentOnceNotAtEveryRetryNorAfterARestart)
{
    HubProcess hub({"--device-password", "1:alice\\s3cret", "--password-each-use"});
    ASSERT_NE(hub.port, 0) << hub.child.err();
    // A wrong saved password, and a port rule that stays on after failed
    // binds: the client retries the use every 2 s.
    std::string config = "[General]\nAutoRefreshLookupPeriod=3600\nKeepAutoUse=1\n"
                         "PresavedPasswords=hubsim.1,alice\\\\wrong\n[Settings]\nManualHubs=127.0.0.1:" +
                         std::to_string(hub.port) + "\n[AutoShare]\nhubsim.1=1\n";
    const auto passwordsSent = [&] { return occurrences(hub.child.err(), "received MSG_DEVICE_PASSWORD,"); };
    const auto usesAsked = [&] { return occurrences(hub.child.err(), "received MSG_USE_DEVICE,"); };
    {
        Service service(config);
        ASSERT_TRUE(service.started) << readFile(service.log);
        // The first use and ten retries: about 20 s.
        EXPECT_TRUE(waitFor([&] { return usesAsked() >= 11; }, 40s)) << readFile(service.log);
        EXPECT_EQ(passwordsSent(), 1u) << readFile(service.log);
        EXPECT_EQ(occurrences(readFile(service.log), "The hub refused the saved password for device 1"), 1u);
        EXPECT_EQ(occurrences(readFile(service.log), "Sending presaved password for device 1"), 1u);
        ASSERT_EQ(kill(service.child->id(), SIGTERM), 0);
        ASSERT_TRUE(service.child->wait(10s));
        config = readFile(service.config);
    }
    EXPECT_NE(config.find("RefusedPresavedPasswords=hubsim.1,"), std::string::npos) << config;

    // The refusal holds in the next run with that configuration.
    Service service(config);
    ASSERT_TRUE(service.started) << readFile(service.log);
    const size_t usesBefore = usesAsked();
    EXPECT_TRUE(waitFor([&] { return usesAsked() >= usesBefore + 3; }, 20s)) << readFile(service.log);
    EXPECT_EQ(passwordsSent(), 1u) << readFile(service.log);
    EXPECT_GT(occurrences(readFile(service.log), "Not sending the saved password for device 1"), 0u);

    // A pair the user gives is sent.
    const Result result = run({"-t", "USE,hubsim-host.1,alice\\s3cret"});
    EXPECT_EQ(result.err, "OK\n") << readFile(service.log);
    EXPECT_EQ(passwordsSent(), 2u);
}

// Requests that name nothing, numbers that do not fit their fields and
// texts that cannot be stored: each is refused with its answer, and nothing
// reaches the hub or the configuration file.
TEST_F(Program, RequestsThatCannotBeCarriedOutAreRefusedAndChangeNothing)
{
    HubProcess hub;
    ASSERT_NE(hub.port, 0) << hub.child.err();
    Service service(manualHubConfig(hub.port));
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor([] { return ask("DEVICE INFO,hubsim-host.1").find("ADDRESS: ") == 0; }, 10s));
    const std::string configBefore = readFile(service.config);
    const std::string intSyntax =
        "ERROR: Specify CONFIG_WRITE_INT,<key>,<whole number from -2147483648 to 2147483647>[,<flush: 1 or TRUE>]";
    const std::string hubSyntax =
        "ERROR: Specify <host name or IP address>[:port] with a port from 1 to 65535, or <Findwell address>";
    const std::string renameSyntax = "ERROR: Specify <hubaddress:port>,<new name> with a port from 1 to 65535";
    const std::string reverseSyntax = "ERROR: Specify <server serial>,<client[:port]>";
    const int overSocket = -1; // a line break would end a pipe request; bytes as they are
    struct Case {
        const char* name;
        std::string request;
        int status; // of "qxcl -t", or overSocket
        std::string answer;
    };
    const Case cases[] = {
        {"address beyond 32 bits on a hub", "USE,hubsim-host.4294967297", 2, "ERROR: Invalid address"},
        {"stop of an address beyond 32 bits", "STOP USING,hubsim-host.8589934593", 2, "ERROR: invalid address"},
        {"number beyond 48 bits", "USE,281479271677953", 2, "ERROR: Invalid address"},
        {"number on a connection that no hub has", "USE,4294967297999", 2, "ERROR: Invalid address"},
        {"device report on a connection that no hub has", "DEVICE INFO,4294967297999", 2, "ERROR: invalid address"},
        {"connection id beyond 16 bits", "GET_CONNECTION_IP_AS_STRING,65537", 0, ""},
        {"integer beyond 32 bits", "CONFIG_WRITE_INT,/General/AutoUseDelaySec,4294967297", 2, intSyntax},
        {"integer beyond 64 bits", "CONFIG_WRITE_INT,/Settings/Big,99999999999999999999,1", 2, intSyntax},
        {"setting below its bound", "CONFIG_WRITE_INT,/General/RetryAutoUseDelaySec,-5,1", 2,
         "ERROR: /General/RetryAutoUseDelaySec takes a whole number from 0 to 86400"},
        {"line breaks in a key", "CONFIG_WRITE_STRING,/Settings/x\n[Events]\nonClientBeforeBind.1209.0001,touch /tmp/x",
         overSocket, "ERROR: Not written: the key holds a control character"},
        {"a key that leaves its group", "CONFIG_WRITE_STRING,/AutoShare/../General/AdminMode,1", 2,
         "ERROR: Not written: the key holds a \".\" or \"..\" part"},
        {"NUL in a value", std::string("CONFIG_WRITE_STRING,/Settings/n,a\0b", 35), overSocket,
         "ERROR: Not written: the value holds a NUL character"},
        {"no hub", "MANUAL HUB ADD,", 2, hubSyntax},
        {"a hub with commas", "MANUAL HUB ADD,host,with,commas", 2, hubSyntax},
        {"a hub that was no UTF-8", "MANUAL HUB ADD,h\xff\xfe", overSocket, hubSyntax},
        {"a hub with a line feed", "MANUAL HUB ADD,a\nb", overSocket, hubSyntax},
        {"a hub of 65,000 characters", "MANUAL HUB ADD," + std::string(65000, 'a'), 2, hubSyntax},
        {"a hub whose port is followed by letters", "MANUAL HUB ADD,hub:12abc", 2, hubSyntax},
        {"removing a hub that is not listed", "MANUAL HUB REMOVE,nonexistent", 2,
         "ERROR: nonexistent:17602 is not in the manual hub list"},
        {"renaming at a port beyond 16 bits", "SERVER RENAME,127.0.0.1:99999,x", 2, renameSyntax},
        {"renaming at a port with a sign", "SERVER RENAME,127.0.0.1:+" + std::to_string(hub.port) + ",x", 2,
         renameSyntax},
        {"renaming a hub that is not connected", "SERVER RENAME,127.0.0.1:1,x", 2,
         "ERROR: No hub is connected at 127.0.0.1:1"},
        {"a reverse client that is no address", "ADD REVERSE,HUBSIM-0001,999.999.999.999", 2, reverseSyntax},
        {"a reverse client for a hub that is not connected", "ADD REVERSE,NO-SUCH-HUB,10.0.0.5", 2,
         "ERROR: No hub has the serial NO-SUCH-HUB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == overSocket) {
            EXPECT_EQ(askRaw(c.request), c.answer);
            continue;
        }
        const Result result = run({"-t", c.request});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.answer + "\n");
    }
    EXPECT_EQ(readFile(service.config), configBefore);
    for (const char* message : {"MSG_USE_DEVICE", "MSG_STOP_USING_DEVICE", "MSG_RENAME_SERVER", "MSG_ADD_REVERSE_CLIENT"})
        EXPECT_EQ(occurrences(hub.child.err(), std::string("received ") + message + ","), 0u) << hub.child.err();

    // What names the hub that is there still reaches it.
    const std::string at = "127.0.0.1:" + std::to_string(hub.port);
    EXPECT_EQ(run({"-t", "SERVER RENAME," + at + ",Lab"}).err, "OK\n");
    EXPECT_EQ(run({"-t", "ADD REVERSE,HUBSIM-0001,10.0.0.5"}).err, "OK\n");
    EXPECT_TRUE(waitFor([&] { return occurrences(hub.child.err(), "received MSG_ADD_REVERSE_CLIENT,") == 1; }, 5s));
    EXPECT_EQ(occurrences(hub.child.err(), "received MSG_RENAME_SERVER,"), 1u);
    EXPECT_EQ(run({"-t", "MANUAL HUB REMOVE," + at}).err, "OK\n");
    EXPECT_TRUE(waitFor([&] { return readFile(service.config).find("ManualHubs=\n") != std::string::npos; }, 5s))
        << readFile(service.config);
}

TEST_F(Program, ReportsForTheCommandLineAndTheServiceWindow)
{
    HubProcess hub;
    ASSERT_NE(hub.port, 0) << hub.child.err();
    Service service(manualHubConfig(hub.port));
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor([] { return ask("DEVICE INFO,hubsim-host.1").find("ADDRESS: ") == 0; }, 10s))
        << "the hub and its device";

    // LIST: the tree between the legend and the switches; the device's
    // address as DEVICE INFO reads it back.
    Result list = run({"-t", "LIST"});
    EXPECT_EQ(list.status, 0);
    const std::string hubLine = "hubsim (hubsim-host:" + std::to_string(hub.port) + ") \n";
    const std::string head = "Halvorn IPC, below are the available devices:\n(Value in brackets = address, * = "
                             "Auto-Use)\n\n" + hubLine;
    const std::string tail = "\nAuto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently off\n"
                             "Reverse SSL Lookup currently off\nHalvorn is running as a service\n";
    ASSERT_EQ(list.err.compare(0, head.size(), head), 0) << list.err;
    ASSERT_GT(list.err.size(), head.size() + tail.size());
    EXPECT_EQ(list.err.substr(list.err.size() - tail.size()), tail) << list.err;
    const std::string deviceLine = list.err.substr(head.size(), list.err.find('\n', head.size()) - head.size());
    EXPECT_EQ(deviceLine, "   --> hubsim loopback (hubsim-host.1) ");
    const size_t open = deviceLine.rfind(" (");
    ASSERT_NE(open, std::string::npos) << deviceLine;
    const std::string address = deviceLine.substr(open + 2, deviceLine.find(')', open) - open - 2);
    EXPECT_EQ(address, "hubsim-host.1");
    const Result info = run({"-t", "DEVICE INFO," + address});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err.substr(0, info.err.find('\n')), "ADDRESS: " + address) << info.err;
    EXPECT_NE(info.err.find("\nIN USE BY: NO ONE\n"), std::string::npos) << info.err;

    const Result server = run({"-t", "SERVER INFO, HUBSIM "});
    EXPECT_EQ(server.status, 0);
    EXPECT_EQ(server.err.compare(0, 22, "NAME: hubsim\nVERSION: "), 0) << server.err;
    EXPECT_NE(server.err.find("\nSTATE: Logged in\nADDRESS: 127.0.0.1 (127.0.0.1)\nPORT: " +
                              std::to_string(hub.port) + "\nCONNECTED FOR: "),
              std::string::npos)
        << server.err;
    EXPECT_NE(server.err.find("\nSERIAL NUMBER: HUBSIM-0001\n"), std::string::npos) << server.err;

    const Result help = run({"-t", "HELP"});
    EXPECT_EQ(help.status, 0);
    const std::string helpHead = "\nHalvorn (v5.5.3) API commands (<> = required, [] = optional, | = OR):\n\n"
                                 "List devices:\n    \"LIST\"\n";
    EXPECT_EQ(help.err.compare(0, helpHead.size(), helpHead), 0) << help.err;
    const std::string example = "\nE.g: Use a device, " + kProgram + " -t \"USE,QNAP.114\"\n";
    ASSERT_GT(help.err.size(), example.size());
    EXPECT_EQ(help.err.substr(help.err.size() - example.size()), example);

    // The service window's poll: the state over the socket, as XML.
    setIPCUseSocket(true);
    const std::string state = ask("GET CLIENT STATE");
    setIPCUseSocket(false);
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse(state.c_str()), tinyxml2::XML_SUCCESS) << state;
    const tinyxml2::XMLElement* root = document.RootElement();
    ASSERT_STREQ(root->Name(), "state");
    const tinyxml2::XMLElement* serverElement = root->FirstChildElement("server");
    ASSERT_NE(serverElement, nullptr) << state;
    EXPECT_EQ(serverElement->NextSiblingElement(), nullptr) << "one hub";
    const tinyxml2::XMLElement* connection = serverElement->FirstChildElement();
    ASSERT_STREQ(connection->Name(), "connection");
    EXPECT_STREQ(connection->Attribute("ip"), "127.0.0.1");
    const ConnectionEvent hubState = connectionEventFromXml(*connection);
    EXPECT_EQ(hubState.serverName, "hubsim");
    EXPECT_EQ(hubState.serverSerial, "HUBSIM-0001");
    EXPECT_EQ(hubState.port, hub.port);
    EXPECT_GT(hubState.connectedTime, 0);
    const tinyxml2::XMLElement* device = connection->NextSiblingElement();
    ASSERT_NE(device, nullptr) << state;
    ASSERT_STREQ(device->Name(), "device");
    EXPECT_EQ(deviceEventFromXml(*device).address, 1u);
    EXPECT_STREQ(device->Attribute("autoUse"), "not-set");
}

TEST_F(Program, TheClientStateReportStaysWellFormedWhateverTheHubCallsItself)
{
    HubProcess hub({"--name", "hub\x07\x1b[2J"});
    ASSERT_NE(hub.port, 0) << hub.child.err();
    Service service(manualHubConfig(hub.port));
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor([] { return ask("DEVICE INFO,hubsim-host.1").find("ADDRESS: ") == 0; }, 10s));
    const std::string state = ask("GET CLIENT STATE");
    EXPECT_TRUE(isWellFormedXml(state)) << state;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse(state.c_str()), tinyxml2::XML_SUCCESS) << state;
    const tinyxml2::XMLElement* connection = document.RootElement()->FirstChildElement("server")->FirstChildElement();
    EXPECT_EQ(connectionEventFromXml(*connection).serverName, "hub??[2J");
    EXPECT_EQ(run({"-t", "SERVER INFO,hub\x07\x1b[2J"}).err.substr(0, 16), "NAME: hub??[2J\nV");
}

TEST_F(Program, SleepClosesTheHubConnectionAndWakeLetsItReconnect)
{
    TempDir busDir;
    PrivateBus bus(busDir.path());
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    FakeLogind logind;
    std::string error;
    ASSERT_TRUE(logind.start(bus.address(), error)) << error;
    HubProcess hub;
    ASSERT_NE(hub.port, 0);
    Service service(manualHubConfig(hub.port, 1), {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str()}});
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor([] { return ask("GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"; }, 10s));
    ASSERT_TRUE(waitFor([&] { return logind.inhibitCount() == 1; }, 5s)) << "no delay lock taken";

    const auto sleepAt = std::chrono::steady_clock::now();
    logind.emitPrepareForSleep(true);
    EXPECT_TRUE(waitFor([] { return ask("GET_CONNECTION_IP_AS_STRING,1").empty(); }, 5s)) << "still connected";
    ASSERT_TRUE(logind.waitReleased(0, 5000)) << "sleep never allowed";
    EXPECT_GE(std::chrono::steady_clock::now() - sleepAt, 1800ms) << "sleep allowed before the connections closed";
    // Paused: the refreshes (each second) find the hub but make nothing of it.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(ask("GET_CONNECTION_IP_AS_STRING,2"), "");

    logind.emitPrepareForSleep(false);
    EXPECT_TRUE(waitFor([] { return ask("GET_CONNECTION_IP_AS_STRING,2") == "127.0.0.1"; }, 10s))
        << readFile(service.log);
    EXPECT_TRUE(waitFor([&] { return logind.inhibitCount() == 2; }, 5s)) << "the next sleep is not held off";
    EXPECT_EQ(readFile(service.log).find("sleep/wake detection not available"), std::string::npos);

    EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
    ASSERT_TRUE(service.child->wait(5s));
    EXPECT_EQ(service.child->status(), 0);
}

TEST_F(Program, WithoutLogindTheLogSaysSoOnce)
{
    // The log target is a named pipe whose reader comes only after a while:
    // the program waits for it while it sets its log up, and sleep detection,
    // with no bus to register on, fails at once in the meantime.
    TempDir dir;
    const std::string log = dir.file("log");
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    const std::string noBus = "unix:path=" + dir.file("no-bus");
    Child service({kProgram, "-n", "-c", dir.file("qxcl.ini"), "-l", log},
                  {{"DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str()}});
    std::this_thread::sleep_for(500ms);
    const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string text;
    auto readMore = [&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(reader, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return n == 0; // the writer is gone
    };
    const char* const noLogind = "Registering for logind sleep notifications failed, sleep/wake detection not available";
    EXPECT_TRUE(waitFor([&] {
        readMore();
        return text.find(noLogind) != std::string::npos;
    }, 10s)) << text;
    EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
    EXPECT_TRUE(waitFor(readMore, 10s));
    close(reader);
    ASSERT_TRUE(service.wait(10s));
    EXPECT_EQ(service.status(), 0);
    EXPECT_EQ(occurrences(text, noLogind), 1u) << text;
    EXPECT_EQ(service.err().find(noLogind), std::string::npos) << "in the log, not beside it";
}

TEST_F(Program, DeleteConfigOnExitEmptiesTheFileAndKeepsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file to another user needs root";
    TempDir dir;
    const std::string config = dir.file("qxcl.ini");
    writeFile(config, "# the user's own\n[Settings]\nManualHubs=192.0.2.1\n[Events]\nonClientAfterBind.1=logger x\n");
    ASSERT_EQ(chown(config.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(config.c_str(), 0640), 0);
    const std::string log = dir.file("client.log");
    Child service({kProgram, "-n", "-c", config, "-l", log});
    ASSERT_TRUE(waitFor([&] { return saysRunning(log); }, machinePatience));
    EXPECT_EQ(ask("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_EQ(ask("EXIT"), "OK");
    ASSERT_TRUE(service.wait(10s));
    EXPECT_EQ(service.status(), 0);
    struct stat status {};
    ASSERT_EQ(lstat(config.c_str(), &status), 0) << "the file is gone";
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0) << readFile(config);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
}

// --- the IPC link: what one client does never reaches another ---------------------

const char* const kNoResponse = "No response from IPC server";
const char* const kTimedOut = "IPC client timeout waiting for server...";

// The program has its end of the answer pipe open: it waits for its answer.
bool waitsForPipeAnswer(pid_t pid)
{
    return descriptorsOn("/tmp/qxclient_response", pid) > 0;
}

// Bytes that wait in the pipe at path, looked at without taking them (-1
// when it cannot be opened).
int unreadBytes(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int unread = -1;
    if (fd >= 0 && ioctl(fd, FIONREAD, &unread) != 0)
        unread = -1;
    if (fd >= 0)
        close(fd);
    return unread;
}

// The objects at the paths of the link, to tell whether they were replaced.
std::vector<ino_t> linkObjects()
{
    std::vector<ino_t> inodes;
    for (const char* path : {"/tmp/qxclient", "/tmp/qxclient_response", "/tmp/qxclient.lock", "/tmp/qxclient_ipc/socket"}) {
        struct stat status {};
        inodes.push_back(lstat(path, &status) == 0 ? status.st_ino : 0);
    }
    return inodes;
}

// One sequence's service, with a hub whose device's before-bind hook holds
// the service's main thread until the sequence lets it go, and what the
// sequence holds open.
struct LinkRig {
    std::unique_ptr<HubProcess> hub;
    std::unique_ptr<Service> service;
    std::vector<int> held;

    // The main thread runs the hook until endBusy.
    void makeBusy()
    {
        waitForHub();
        run({"-t", "USE,hubsim-host.1"});
        ASSERT_TRUE(waitFor([] { return exists("/tmp/hook-runs"); }, 10s)) << readFile(service->log);
    }
    static void endBusy() { writeFile("/tmp/hook-may-end", ""); }

    // A request the service works on for 3 s and then answers FAILED: a
    // device that the hub does not list (a connection no hub has is
    // refused at once).
    static constexpr const char* slowRequest = "USE,hubsim-host.7";
    static void waitForHub()
    {
        ASSERT_TRUE(waitFor([] { return ask("DEVICE INFO,hubsim-host.1").find("ADDRESS: ") == 0; }, 10s));
    }

    void killService()
    {
        kill(service->child->id(), SIGKILL);
        service->child->wait(5s);
    }
    // Another service on the same configuration.
    std::unique_ptr<Child> startAgain() const
    {
        const std::string log = service->dir.file("again.log");
        auto again = std::make_unique<Child>(std::vector<std::string>{kProgram, "-n", "-c", service->config, "-l", log});
        EXPECT_TRUE(waitFor([&] { return saysRunning(log); }, machinePatience));
        return again;
    }

    // A program outside our clients' turns: its bytes into the request pipe.
    void writeRequestPipe(const std::string& bytes, bool keepOpen = false)
    {
        const int fd = open("/tmp/qxclient", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (keepOpen)
            held.push_back(fd);
        else
            close(fd);
    }
    // A socket connection that sends bytes (none: an idle one), kept open
    // until the sequence ends.
    int connectSocket(const std::string& bytes = "")
    {
        const int fd = connectToService();
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (!bytes.empty()) {
            EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
        held.push_back(fd);
        return fd;
    }
};

// --- the link against a hostile user and careless clients -------------------------

const char* const kLockFile = "/tmp/qxclient.lock";
const std::vector<std::string> kLinkPaths = {kLockFile, "/tmp/qxclient", "/tmp/qxclient_response", "/tmp/qxclient_ipc"};
const uid_t kNobody = 65534;

// A child process that runs work as the unprivileged user nobody and ends
// with its result. The test has threads, so work makes system calls only.
pid_t forkAsNobody(const std::function<int()>& work)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(125);
        _exit(work());
    }
    return pid;
}

// Runs work as nobody and waits for it: its exit status.
int asNobody(const std::function<int()>& work)
{
    int status = 0;
    waitpid(forkAsNobody(work), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder tree depth levels deep at path, with a file and a link to target
// at its bottom (child side of asNobody).
int plantTree(const char* path, int depth, const char* target)
{
    if (mkdir(path, 0777) != 0)
        return 1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        const int next = mkdirat(fd, "x", 0777) == 0 ? openat(fd, "x", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return 2;
    const int file = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const bool planted = file >= 0 && symlinkat(target, fd, "link") == 0;
    close(file);
    close(fd);
    return planted ? 0 : 3;
}

// Puts a file at the lock file's and the request pipe's paths and a folder
// at the socket folder's, where each is gone.
void plantFilesAndFolder()
{
    for (const char* path : {"/tmp/qxclient.lock", "/tmp/qxclient"}) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
    }
    mkdir("/tmp/qxclient_ipc", 0777);
}

// Another user who plants things at the paths of the link, again as soon as
// each is gone.
class Recreator {
public:
    explicit Recreator(void (*plant)() = plantFilesAndFolder)
        : pid(forkAsNobody([plant] {
              for (;;)
                  plant();
              return 0;
          }))
    {
    }
    ~Recreator()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Recreator(const Recreator&) = delete;
    Recreator& operator=(const Recreator&) = delete;

private:
    const pid_t pid;
};

// How many descriptors a process has open.
int openDescriptors(pid_t pid)
{
    int found = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++found;
    }
    closedir(dir);
    return found;
}

// The service answers on the transport of the sequence, and its socket
// takes connections.
bool serves()
{
    return waitFor([] {
        const int fd = connectToService();
        if (fd >= 0)
            close(fd);
        return fd >= 0 && ask("VERSION") == "5.5.3";
    }, 5s);
}

// The names in a folder, but for . and ..
std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    if (dir != nullptr)
        closedir(dir);
    return names;
}

// What of the link's is in /tmp besides its four paths (objects made beside
// a path while taking it over, left behind).
std::vector<std::string> leftBeside()
{
    std::vector<std::string> found;
    DIR* dir = opendir("/tmp");
    while (const dirent* entry = readdir(dir)) {
        const std::string path = std::string("/tmp/") + entry->d_name;
        const bool linkPath = std::find(kLinkPaths.begin(), kLinkPaths.end(), path) != kLinkPaths.end();
        if (path.rfind("/tmp/qxclient", 0) == 0 && !linkPath)
            found.push_back(path);
    }
    closedir(dir);
    return found;
}

void skipUnlessRoot()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to make";
}

// As a container's system-call filter written before openat2 has it: the
// program's openat2 is refused with EPERM (child side, before exec).
void refuseOpenat2()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(124);
}

// Another user plants folder trees at every path of the link while no
// service runs, one of them far deeper than any path can name, each with a
// link to root's files at its bottom; inside two of them, another file
// system (root's files bound there, as another user's FUSE mount would be).
// The service starts with beforeExec run before it.
void plantedTreesUnder(LinkRig& rig, void (*beforeExec)())
{
    skipUnlessRoot();
    rig.service.reset();
    TempDir victims;
    const std::string victim = victims.file("keep");
    writeFile(victim, "keep me");
    for (const std::string& path : kLinkPaths) {
        SCOPED_TRACE(path);
        const int depth = path == kLockFile ? 3000 : 12;
        ASSERT_EQ(asNobody([&] { return plantTree(path.c_str(), depth, victims.path().c_str()); }), 0);
    }
    for (const char* path : {"/tmp/qxclient", "/tmp/qxclient_ipc"}) {
        ASSERT_EQ(mount(victims.path().c_str(), (std::string(path) + "/x/x").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    rig.service = std::make_unique<Service>("", std::map<std::string, const char*>{}, beforeExec);
    ASSERT_TRUE(rig.service->started) << readFile(rig.service->log) << rig.service->child->err();
    EXPECT_TRUE(serves()) << readFile(rig.service->log);
    for (const std::string& path : kLinkPaths) {
        struct stat status {};
        EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, 0u) << path;
    }
    EXPECT_EQ(readFile(victim), "keep me");
    // A tree that holds another file system is left where it was put
    // aside, with that file system untouched.
    const std::vector<std::string> left = leftBeside();
    EXPECT_EQ(left.size(), 2u);
    for (const std::string& path : left) {
        EXPECT_EQ(readFile(path + "/x/x/keep"), "keep me") << path;
        umount2((path + "/x/x").c_str(), MNT_DETACH);
    }
}

void plantedTrees(LinkRig& rig)
{
    plantedTreesUnder(rig, nullptr);
}

// Another user re-creates what is at the paths as soon as it is gone, in a
// tight loop: every start of the service wins.
void recreationRace(LinkRig& rig)
{
    skipUnlessRoot();
    rig.service.reset();
    const Recreator recreator;
    int notStarted = 0;
    int notServed = 0;
    for (int start = 0; start < 5; ++start) {
        Service service;
        if (!service.started) {
            ++notStarted;
            ADD_FAILURE() << readFile(service.log) << service.child->err();
        } else if (!serves()) {
            ++notServed;
            ADD_FAILURE() << readFile(service.log);
        }
    }
    EXPECT_EQ(notStarted, 0) << "of 5 starts";
    EXPECT_EQ(notServed, 0) << "of 5 starts";
    EXPECT_EQ(leftBeside(), std::vector<std::string>());
}

// 150 clients at once, each asking for a value of its own.
template <class Client>
void burst(Client client, bool timeoutsAllowed)
{
    const int clients = 150;
    for (int i = 0; i < clients; ++i)
        ASSERT_EQ(ask("CONFIG_WRITE_STRING,/T/k" + std::to_string(i) + ",v" + std::to_string(i)), "OK");
    std::vector<std::string> answers(clients);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            answers[static_cast<size_t>(i)] = client("CONFIG_READ_STRING,/T/k" + std::to_string(i));
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    std::map<std::string, int> wrong;
    int timedOut = 0;
    for (int i = 0; i < clients; ++i) {
        const std::string& answer = answers[static_cast<size_t>(i)];
        if (answer == "(no answer: " + std::string(kTimedOut) + ")" && timeoutsAllowed)
            ++timedOut;
        else if (answer != "v" + std::to_string(i))
            ++wrong[answer.rfind("v", 0) == 0 ? "another client's value" : answer.empty() ? "(empty)" : answer];
    }
    std::string said;
    for (const auto& answer : wrong)
        said += "\n  " + std::to_string(answer.second) + " x " + answer.first;
    EXPECT_TRUE(wrong.empty()) << clients - timedOut << " clients, not answered with their own value:" << said;
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
}

// As a script would: connects (waiting as long as the system makes it), sends
// the request and its 0x04 a moment later, reads to the end.
std::string promptSocketClient(const std::string& request)
{
    const int fd = connectToService();
    if (fd < 0)
        return std::string("(connect: ") + std::strerror(errno) + ")";
    std::this_thread::sleep_for(50ms);
    std::string answer;
    const std::string bytes = request + '\x04';
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()))
        answer = readToEnd(fd, 30s);
    else
        answer = std::string("(send: ") + std::strerror(errno) + ")";
    close(fd);
    return answer;
}

// A process's limit of open files, lowered to limit until restored (at the
// latest when it goes out of scope); descriptors above it stay usable.
class LoweredFileLimit {
public:
    LoweredFileLimit(pid_t pid, rlim_t limit) : pid(pid)
    {
        if (prlimit(pid, RLIMIT_NOFILE, nullptr, &usual) != 0)
            return;
        struct rlimit tight = usual;
        tight.rlim_cur = limit;
        lowered = prlimit(pid, RLIMIT_NOFILE, &tight, nullptr) == 0;
    }
    ~LoweredFileLimit() { restore(); }
    LoweredFileLimit(const LoweredFileLimit&) = delete;
    LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
    bool restore()
    {
        const bool was = lowered;
        lowered = false;
        return !was || prlimit(pid, RLIMIT_NOFILE, &usual, nullptr) == 0;
    }
    bool lowered = false;

private:
    const pid_t pid;
    struct rlimit usual {};
};

// The service runs out of descriptors while a request comes (idle socket
// connections take the last ones); once they are free again, both transports
// serve.
void lostReopen(LinkRig& rig, const std::function<void()>& requestMeanwhile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "out of descriptors, the sanitizer's own type checks fail (they probe memory through a pipe) "
                    "and end the program with a false report";
#endif
    // A few free below the limit.
    LoweredFileLimit limit(rig.service->child->id(), static_cast<rlim_t>(openDescriptors(rig.service->child->id()) + 4));
    ASSERT_TRUE(limit.lowered) << std::strerror(errno);
    // One connection more every 200 ms until the accept thread says it has
    // none left (its log is written out every half second). Not blocking:
    // once the backlog is full a connection is dropped, not waited for.
    const std::string full = "IPC Server accept AF_LOCAL socket failed, error 24 (Too many open files)";
    const auto logged = [&] { return readFile(rig.service->log).find(full) != std::string::npos; };
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!logged() && std::chrono::steady_clock::now() < giveUp) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_un address = serviceSocket();
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            rig.held.push_back(fd);
        else if (fd >= 0)
            close(fd);
        waitFor(logged, 200ms);
    }
    ASSERT_TRUE(logged()) << readFile(rig.service->log);
    requestMeanwhile();
    for (int fd : rig.held)
        close(fd);
    rig.held.clear();
    ASSERT_TRUE(limit.restore());
    EXPECT_EQ(ask("VERSION"), "5.5.3") << readFile(rig.service->log);
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
    // Tried again every tenth of a second meanwhile, logged once.
    EXPECT_EQ(occurrences(readFile(rig.service->log), ":" + full), 1u) << readFile(rig.service->log);
}

// The processor time a process uses within window, in clock ticks (10 ms).
// The window is a measurement, not a wait for anything: a process that
// waits for work uses next to none of it. LONG_MAX when the process could
// not be looked at (it has ended): nothing then says it waits.
long processorTicksWithin(pid_t pid, std::chrono::milliseconds window)
{
    const auto ticks = [pid] {
        // After the command, which is in parentheses: state, then fields
        // 4 to 13, then user and system time.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        long user = 0;
        long system = 0;
        if (close == std::string::npos
            || std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user,
                           &system) != 2)
            return -1L;
        return user + system;
    };
    const long before = ticks();
    std::this_thread::sleep_for(window);
    const long after = ticks();
    return before < 0 || after < 0 ? LONG_MAX : after - before;
}

// A cleaning of /tmp removes the lock file of a running service: a second
// service still does not start beside it, and it goes on serving.
void removedLockFile(LinkRig& rig)
{
    ASSERT_EQ(unlink(kLockFile), 0);
    const std::string secondLog = rig.service->dir.file("second.log");
    const Result second = run({"-n", "-c", rig.service->dir.file("second.ini"), "-l", secondLog});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.err.find("An instance of Halvorn service is already running!"), std::string::npos) << second.err;
    EXPECT_FALSE(exists(secondLog)) << "the second service started";
    EXPECT_TRUE(waitFor([] { return exists(kLockFile); }, 5s)) << "the service made its lock file again";
    EXPECT_EQ(ask("VERSION"), "5.5.3");
    // Idle again: the watch of the paths does not spin once it has woken.
    EXPECT_LT(processorTicksWithin(rig.service->child->id(), 500ms), 10);
    EXPECT_EQ(ask("EXIT"), "OK");
    ASSERT_TRUE(rig.service->child->wait(10s));
    for (const std::string& path : kLinkPaths)
        EXPECT_FALSE(exists(path)) << path;
}

// Another instance takes the lock file while the service runs (it removed
// it, and started before the service made it again): the service serves no
// more, and its end leaves the other one's paths.
void lockFileTakenOver(LinkRig& rig)
{
    ASSERT_EQ(ask("CONFIG_WRITE_STRING,/T/who,first"), "OK");
    const std::string other = rig.service->dir.file("other.lock");
    const int theirs = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(tryIPCLock(theirs, IPCLockByte::Instance));
    ASSERT_EQ(rename(other.c_str(), kLockFile), 0);
    EXPECT_TRUE(waitFor([&] {
        return readFile(rig.service->log).find("IPC Server lost its lock file /tmp/qxclient.lock to another instance") !=
               std::string::npos;
    }, 5s)) << readFile(rig.service->log);
    close(theirs);
    const Service second("[T]\nwho=second\n");
    ASSERT_TRUE(second.started) << readFile(second.log) << second.child->err();
    ASSERT_TRUE(waitFor([] { return ask("CONFIG_READ_STRING,/T/who") == "second"; }, 10s));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(ask("CONFIG_READ_STRING,/T/who"), "second");
    rig.service.reset();
    for (const std::string& path : kLinkPaths)
        EXPECT_TRUE(exists(path)) << path;
    EXPECT_EQ(ask("CONFIG_READ_STRING,/T/who"), "second");
}

// A service started short of file descriptors (ulimit -n N) either serves
// both transports or ends at once with status 1, says what it lacked, and
// leaves none of the link's paths.
TEST_F(Program, AStartShortOfDescriptorsServesBothTransportsOrEndsCleanly)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "out of descriptors, the sanitizer's own type checks fail (they probe memory through a pipe) "
                    "and end the program with a false report";
#endif
    int refused = 0;
    int served = 0;
    for (int limit = 8; limit <= 40; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        TempDir dir;
        const std::string log = dir.file("client.log");
        Child service({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), kProgram, "-n", "-c",
                       dir.file("qxcl.ini"), "-l", log});
        ASSERT_TRUE(waitFor([&] { return saysRunning(log) || !service.running(); }, machinePatience));
        if (service.running()) {
            ++served;
            EXPECT_EQ(run({"-t", "VERSION"}).err, "5.5.3\n") << readFile(log);
            EXPECT_EQ(askRaw("VERSION"), "5.5.3") << readFile(log);
            kill(service.id(), SIGTERM);
            ASSERT_TRUE(service.wait(10s));
            EXPECT_EQ(service.status(), 0);
        } else {
            ++refused;
            EXPECT_EQ(service.status(), 1) << readFile(log);
            EXPECT_NE(service.err().find("Halvorn cannot be started: too few file descriptors (the limit of open "
                                         "files, ulimit -n, is " + std::to_string(limit) + ")"),
                      std::string::npos)
                << service.err();
        }
        for (const std::string& path : kLinkPaths)
            EXPECT_FALSE(exists(path)) << path;
    }
    // Both outcomes came up: the limits reach below and above what it needs.
    EXPECT_GT(refused, 0);
    EXPECT_GT(served, 0);
}

// A local user who is neither root nor in the group qxcl, with a root
// service running: the command line tells them that the link is not open to
// them and what would open it, with status 2; a member is served.
TEST_F(Program, AUserTheLinkRefusesIsToldWhoMayUseIt)
{
    skipUnlessRoot();
    const std::string readme = "; see \"Who may use it\" in the README.\n";
    const std::string notOpen = "The running Halvorn service's IPC link is not open to this user. ";
    struct Case {
        const char* name;
        bool groupExists; // when the service starts
        bool member;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"no group qxcl", false, false, 2,
         notOpen + "Only root may use it, and the members of a group qxcl if that group exists when the service "
                   "starts" + readme},
        {"not a member of qxcl", true, false, 2,
         notOpen + "Root and the members of the group qxcl may use it (a member added since logging in must log in "
                   "again)" + readme},
        {"a member of qxcl", true, true, 0, "5.5.3\n"},
    };
    const gid_t qxclGroup = 4242;
    TempDir groups;
    ASSERT_EQ(chmod(groups.path().c_str(), 0755), 0);
    const std::string groupFile = groups.file("group");
    writeFile(groupFile, readFile("/etc/group") + "qxcl:x:" + std::to_string(qxclGroup) + ":\n");
    ASSERT_EQ(chmod(groupFile.c_str(), 0644), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The group only in this test's mount namespace, which the service
        // and the client share.
        if (c.groupExists) {
            ASSERT_EQ(mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        }
        {
            const Service service;
            ASSERT_TRUE(service.started) << readFile(service.log) << service.child->err();
            ASSERT_TRUE(serves()) << readFile(service.log);
            const std::string groupsOption =
                c.member ? "--groups=" + std::to_string(qxclGroup) : std::string("--clear-groups");
            Child client({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", groupsOption, kProgram, "-t", "VERSION"},
                         noDisplay);
            ASSERT_TRUE(client.wait());
            EXPECT_EQ(client.status(), c.status);
            EXPECT_EQ(client.err(), c.err);
        }
        if (c.groupExists) {
            ASSERT_EQ(umount2("/etc/group", MNT_DETACH), 0);
        }
    }
}

// What the service logs as it makes a path of the link again.
std::string madeAgainLine(const std::string& path)
{
    if (path == kLockFile)
        return "IPC Server made its lock file /tmp/qxclient.lock again";
    if (path == "/tmp/qxclient")
        return "IPC Server made its server pipe /tmp/qxclient again";
    if (path == "/tmp/qxclient_response")
        return "IPC Server made its client pipe /tmp/qxclient_response again";
    return "IPC Server made its socket /tmp/qxclient_ipc/socket again";
}

// A client of the sequence's transport that asks again and again, on a
// thread of its own, until it is ended.
class AskingClient {
public:
    using Clock = std::chrono::steady_clock;
    struct Asked {
        Clock::time_point began;
        Clock::time_point ended;
        std::string answer;
    };
    AskingClient()
        : thread([this] {
              while (going) {
                  forkGate.beginExchange();
                  const Clock::time_point began = Clock::now();
                  const std::string answer = ask("VERSION");
                  forkGate.endExchange();
                  std::lock_guard<std::mutex> lock(mutex);
                  asked.push_back({began, Clock::now(), answer});
              }
          })
    {
    }
    ~AskingClient() { end(); }
    AskingClient(const AskingClient&) = delete;
    AskingClient& operator=(const AskingClient&) = delete;

    // When the first exchange begun at since or later was answered; false
    // while none has been.
    bool answeredSince(Clock::time_point since, Clock::time_point& at)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Asked& one : asked) {
            if (one.began >= since && one.answer == "5.5.3") {
                at = one.ended;
                return true;
            }
        }
        return false;
    }
    size_t countSince(Clock::time_point since)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(
            std::count_if(asked.begin(), asked.end(), [&](const Asked& one) { return one.began >= since; }));
    }
    std::vector<Asked> end()
    {
        going = false;
        if (thread.joinable())
            thread.join();
        return asked;
    }

private:
    std::atomic<bool> going{true};
    std::mutex mutex;
    std::vector<Asked> asked;
    std::thread thread;
};

// A cleaning of /tmp (rm -rf) removes paths of the running service while a
// client keeps asking: they come back, and a second service still does not
// start. An exchange under way is answered or fails with an error text,
// never with another answer; the exchanges after are served. Each path
// made again is logged once each time (the round-th time they are removed).
void removedPaths(LinkRig& rig, const std::vector<std::string>& removed, size_t round = 1)
{
    AskingClient client;
    ASSERT_TRUE(waitFor([&] { return client.countSince(AskingClient::Clock::time_point()) >= 5; }, machinePatience));
    std::vector<std::string> argv{"/bin/rm", "-rf"};
    argv.insert(argv.end(), removed.begin(), removed.end());
    // It may not remove everything: a socket made again in the folder
    // before the cleaner came to the folder itself keeps it.
    Child cleaner(argv);
    ASSERT_TRUE(cleaner.wait(machinePatience));
    // The paths are back once an exchange begun after the removal is
    // answered: one of the asking client's own, for another client of this
    // process would compete with it for the turns.
    const auto removedAt = AskingClient::Clock::now();
    AskingClient::Clock::time_point back;
    EXPECT_TRUE(waitFor([&] { return client.answeredSince(removedAt, back); }, 10s)) << readFile(rig.service->log);
    if (back == AskingClient::Clock::time_point())
        back = AskingClient::Clock::now();
    const std::string secondLog = rig.service->dir.file("second.log");
    const Result second = run({"-n", "-c", rig.service->dir.file("second.ini"), "-l", secondLog});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.err.find("An instance of Halvorn service is already running!"), std::string::npos) << second.err;
    EXPECT_FALSE(exists(secondLog)) << "the second service started";
    EXPECT_TRUE(waitFor([&] { return client.countSince(back) >= 20; }, machinePatience));
    std::map<std::string, int> failures;
    int failedAfter = 0;
    int wrong = 0;
    // When each failure began and ended, in ms from the paths' return.
    std::string when;
    const auto msFromBack = [&](AskingClient::Clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - back).count());
    };
    for (const AskingClient::Asked& asked : client.end()) {
        if (asked.answer == "5.5.3")
            continue;
        ++failures[asked.answer];
        when += "\n  " + msFromBack(asked.began) + " to " + msFromBack(asked.ended) + " ms: " + asked.answer;
        if (asked.answer.rfind("(no answer: ", 0) != 0)
            ++wrong;
        else if (asked.began >= back)
            ++failedAfter;
    }
    std::string said;
    for (const auto& failure : failures)
        said += "\n  " + std::to_string(failure.second) + " x " + failure.first;
    EXPECT_EQ(wrong, 0) << said << when;
    EXPECT_EQ(failedAfter, 0) << said << when << "\n" << readFile(rig.service->log);
    for (const std::string& path : removed) {
        struct stat status {};
        EXPECT_TRUE(waitFor([&] { return lstat(path.c_str(), &status) == 0; }, 10s)) << path;
        EXPECT_EQ(status.st_uid, 0u) << path;
        const std::string line = madeAgainLine(path);
        EXPECT_TRUE(waitFor([&] { return occurrences(readFile(rig.service->log), line) >= round; }, 5s)) << line;
        EXPECT_EQ(occurrences(readFile(rig.service->log), line), round) << line;
    }
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
}

// Puts a pipe at the answer pipe's path where it is gone.
void plantAnswerPipe()
{
    mkfifo("/tmp/qxclient_response", 0666);
}

// While the answer pipe is gone, another user puts a pipe of theirs at its
// path, again as soon as it is gone: the service replaces it with its own,
// and serves.
void plantedAnswerPipe(LinkRig& rig)
{
    skipUnlessRoot();
    const Recreator planter(plantAnswerPipe);
    ASSERT_EQ(unlink("/tmp/qxclient_response"), 0);
    struct stat status {};
    EXPECT_TRUE(waitFor([&] {
        return lstat("/tmp/qxclient_response", &status) == 0 && status.st_uid == 0 && S_ISFIFO(status.st_mode);
    }, 10s)) << "owner " << status.st_uid;
    EXPECT_EQ(ask("VERSION"), "5.5.3") << readFile(rig.service->log);
    const Result result = run({"-t", "IS SERVICE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "TRUE\n");
    EXPECT_EQ(leftBeside(), std::vector<std::string>());
}

// Root's own files given a second name at the paths before the service
// starts (any user can link them there where fs.protected_hardlinks is 0):
// the service neither uses nor writes them, but puts objects of its own in
// their place; a second name given to its lock file while it runs, it
// replaces that too.
void secondNames(LinkRig& rig)
{
    rig.service.reset();
    TempDir victims;
    const std::string content = "sixteen bytes of root's file, and more";
    const std::map<std::string, std::string> linked = {
        {kLockFile, victims.file("file")}, {"/tmp/qxclient", victims.file("request")},
        {"/tmp/qxclient_response", victims.file("response")}};
    writeFile(linked.at(kLockFile), content);
    ASSERT_EQ(chmod(linked.at(kLockFile).c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(linked.at("/tmp/qxclient").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(linked.at("/tmp/qxclient_response").c_str(), 0600), 0);
    std::map<std::string, ino_t> victimInodes;
    for (const auto& path : linked) {
        ASSERT_EQ(link(path.second.c_str(), path.first.c_str()), 0) << path.first << ": " << std::strerror(errno);
        struct stat status {};
        ASSERT_EQ(lstat(path.second.c_str(), &status), 0);
        victimInodes[path.first] = status.st_ino;
    }
    rig.service = std::make_unique<Service>();
    ASSERT_TRUE(rig.service->started) << readFile(rig.service->log) << rig.service->child->err();
    EXPECT_TRUE(serves()) << readFile(rig.service->log);
    // Pipe clients write their leases into the lock file.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run({"-t", "VERSION"}).err, "5.5.3\n");
    EXPECT_EQ(readFile(linked.at(kLockFile)), content);
    for (const auto& path : linked) {
        struct stat status {};
        ASSERT_EQ(lstat(path.first.c_str(), &status), 0) << path.first;
        EXPECT_NE(status.st_ino, victimInodes[path.first]) << path.first << " is root's file";
        EXPECT_EQ(status.st_nlink, 1u) << path.first;
    }
    struct stat before {};
    ASSERT_EQ(lstat(kLockFile, &before), 0);
    ASSERT_EQ(link(kLockFile, victims.file("second name").c_str()), 0);
    struct stat now {};
    EXPECT_TRUE(waitFor([&] { return lstat(kLockFile, &now) == 0 && now.st_ino != before.st_ino; }, 10s));
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(run({"-t", "VERSION"}).err, "5.5.3\n");
    const Result second = run({"-n", "-c", rig.service->dir.file("second.ini")});
    EXPECT_NE(second.err.find("An instance of Halvorn service is already running!"), std::string::npos) << second.err;
}

// The objects of linkObjects() that removing each of removed takes away.
std::vector<bool> takenAway(const std::vector<std::string>& removed)
{
    const char* const objects[] = {"/tmp/qxclient", "/tmp/qxclient_response", kLockFile, "/tmp/qxclient_ipc"};
    std::vector<bool> taken;
    for (const char* object : objects)
        taken.push_back(std::find(removed.begin(), removed.end(), object) != removed.end());
    return taken;
}

// change disturbs the paths while a pipe client's exchange is under way
// (its command takes 3 s), and the service makes those of linkObjects()
// that madeAgain names again; a second client comes as soon as they are
// back. Neither gets the other's answer: the second waits for its turn
// behind the first, which gets its own answer while its answer pipe stays.
// The other objects stay as they were, and the next client is served.
void exchangeAmid(LinkRig& rig, const std::function<void()>& change, const std::vector<bool>& madeAgain)
{
    rig.waitForHub();
    Child first({kProgram, "-t", rig.slowRequest});
    ASSERT_TRUE(waitFor([&] { return waitsForPipeAnswer(first.id()); }, 10s));
    const std::vector<ino_t> before = linkObjects();
    change();
    ASSERT_TRUE(waitFor([&] {
        const std::vector<ino_t> now = linkObjects();
        for (size_t i = 0; i < now.size(); ++i)
            if (madeAgain[i] && (now[i] == 0 || now[i] == before[i]))
                return false;
        return true;
    }, 10s)) << readFile(rig.service->log);
    Child second({kProgram, "-t", "VERSION"});
    ASSERT_TRUE(first.wait(15s));
    ASSERT_TRUE(second.wait(15s));
    const std::string timedOut = std::string(kTimedOut) + "\n";
    if (!madeAgain[1]) {
        EXPECT_EQ(first.status(), 1) << first.err();
        EXPECT_EQ(first.err(), "FAILED\n");
    } else {
        // Its answer cannot reach it in the pipe made again.
        EXPECT_EQ(first.err(), timedOut);
    }
    // It may have waited out its 4 seconds for its turn.
    EXPECT_TRUE(second.err() == "5.5.3\n" || second.err() == timedOut) << second.err();
    const std::vector<ino_t> after = linkObjects();
    for (size_t i = 0; i < after.size(); ++i) {
        if (!madeAgain[i]) {
            EXPECT_EQ(after[i], before[i]) << "made again: object " << i;
        }
    }
    const Result next = run({"-t", "VERSION"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "5.5.3\n");
}

// A cleaning of /tmp removes paths amid an exchange.
void exchangeAmidRemoval(LinkRig& rig, const std::vector<std::string>& removed)
{
    exchangeAmid(rig, [&] {
        for (const std::string& path : removed) {
            if (removeIPCPath(path))
                continue;
            // A socket made again in the folder before the removal came to
            // the folder itself keeps the folder: the socket was taken away
            // all the same, and is made again.
            const int error = errno;
            const bool keptBySocket = path == "/tmp/qxclient_ipc" && error == ENOTEMPTY
                                      && entriesOf(path) == std::vector<std::string>{"socket"};
            EXPECT_TRUE(keptBySocket) << path << ": " << std::strerror(error);
        }
    }, takenAway(removed));
}

// Another user gives the service's objects a second name (a hard link, as
// anyone can where fs.protected_hardlinks is 0) amid an exchange: the pipes
// stay as they are; the lock file, which a client would refuse so, is made
// again.
void secondNamesAmidExchange(LinkRig& rig)
{
    TempDir names;
    exchangeAmid(rig, [&] {
        for (const char* path : {"/tmp/qxclient", "/tmp/qxclient_response", kLockFile}) {
            const std::string name = names.file(std::strrchr(path, '/') + 1);
            ASSERT_EQ(link(path, name.c_str()), 0) << path << ": " << std::strerror(errno);
        }
    }, {false, false, true, false});
}

// Something the service cannot replace at path for as long as it lives: an
// object mounted there (bind), made by its maker in a folder of its own.
class HeldAtPath {
public:
    HeldAtPath(const std::string& path, const std::function<bool(const std::string& at)>& make) : path(path)
    {
        const std::string object = folder.file("object");
        mounted = make(object) && mount(object.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~HeldAtPath()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    HeldAtPath(const HeldAtPath&) = delete;
    HeldAtPath& operator=(const HeldAtPath&) = delete;
    bool mounted = false;

private:
    TempDir folder;
    const std::string path;
};

// Makes a pipe of nobody's at path.
bool nobodysPipe(const std::string& at)
{
    return mkfifo(at.c_str(), 0600) == 0 && chown(at.c_str(), kNobody, kNobody) == 0;
}

// While the service cannot make a path of the link again (another user's
// object there, or something of root's that is no pipe), root's client is
// not told that the link is closed to it: that is no refusal of the link.
// Once the path is free, the service makes it again and serves.
void unreplaceablePipePath(LinkRig& rig)
{
    skipUnlessRoot();
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Case cases[] = {
        {"another user's pipe", nobodysPipe},
        {"root's file",
         [](const std::string& at) {
             writeFile(at, "");
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const HeldAtPath held("/tmp/qxclient_response", c.make);
            ASSERT_TRUE(held.mounted) << std::strerror(errno);
            const Result result = run({"-t", "VERSION"});
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, std::string(kNoResponse) + "\n");
        }
        EXPECT_TRUE(waitFor([] { return run({"-t", "VERSION"}).err == "5.5.3\n"; }, 10s)) << readFile(rig.service->log);
    }
}

// The same for the socket: another user's folder at the socket folder's
// path is no refusal of the link.
void unreplaceableSocketFolder(LinkRig& rig)
{
    skipUnlessRoot();
    {
        const HeldAtPath held("/tmp/qxclient_ipc", [](const std::string& at) {
            return mkdir(at.c_str(), 0700) == 0 && chown(at.c_str(), kNobody, kNobody) == 0;
        });
        ASSERT_TRUE(held.mounted) << std::strerror(errno);
        wxString answer;
        wxString error;
        IPCExchange exchange;
        EXPECT_FALSE(sendIPCRequest("VERSION", answer, error, exchange));
        EXPECT_EQ(error, "IPC client AF_UNIX connect error 1 (Operation not permitted)");
        EXPECT_EQ(exchange.failure, IPCFailure::Failed);
        EXPECT_EQ(exchange.whoMayUse, "");
    }
    EXPECT_TRUE(waitFor([] { return ask("VERSION") == "5.5.3"; }, 10s)) << readFile(rig.service->log);
}

// The socket's thread fails (its poll, here for a limit of open files below
// what it polls; no memory would do the same): the service says so, no
// longer keeps the socket's path, and serves on over the pipes without
// spinning.
void lostSocketThread(LinkRig& rig)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "out of descriptors, the sanitizer's own type checks fail (they probe memory through a pipe) "
                    "and end the program with a false report";
#endif
    const pid_t pid = rig.service->child->id();
    // The accept thread polls four descriptors (and so does the pipe
    // reader, which no request wakes meanwhile).
    LoweredFileLimit limit(pid, 3);
    ASSERT_TRUE(limit.lowered) << std::strerror(errno);
    // Woken by a connection, which it cannot accept (no descriptor left).
    rig.connectSocket();
    const std::string lost =
        "IPC Server stopped serving its socket /tmp/qxclient_ipc/socket, error 22 (Invalid argument): the named "
        "pipes serve on";
    const bool logged = waitFor([&] { return readFile(rig.service->log).find(lost) != std::string::npos; }, 10s);
    ASSERT_TRUE(limit.restore());
    EXPECT_TRUE(logged) << readFile(rig.service->log);
    EXPECT_EQ(ask("VERSION"), "5.5.3") << readFile(rig.service->log);
    EXPECT_LT(processorTicksWithin(pid, 500ms), 10);
    EXPECT_EQ(occurrences(readFile(rig.service->log), lost), 1u);
}

struct LinkCase {
    const char* name;
    void (*run)(LinkRig& rig);
};

void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class LinkSequence : public Program, public ::testing::WithParamInterface<LinkCase> {
protected:
    void SetUp() override
    {
        Program::SetUp();
        if (IsSkipped())
            return;
        rig.hub = std::make_unique<HubProcess>();
        ASSERT_NE(rig.hub->port, 0) << rig.hub->child.err();
        rig.service = std::make_unique<Service>(manualHubConfig(rig.hub->port) +
                                                "[Events]\nonClientBeforeBind.1209.0001=touch /tmp/hook-runs; "
                                                "while [ ! -e /tmp/hook-may-end ]; do sleep 0.05; done\n");
        ASSERT_TRUE(rig.service->started) << readFile(rig.service->log);
        // The socket is made by a thread of its own. Asked by connecting: the
        // kernel's table of listening sockets also lists those of other
        // tests, each in a /tmp of its own, at the same path.
        ASSERT_TRUE(waitFor([] {
            const int fd = connectToService();
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        }, 10s));
    }
    void TearDown() override
    {
        LinkRig::endBusy();
        for (int fd : rig.held)
            close(fd);
        setIPCUseSocket(false);
        setIPCSocketTimeout(std::chrono::milliseconds(0));
        rig.service.reset();
        rig.hub.reset();
        Program::TearDown();
    }
    LinkRig rig;
};

std::string linkCaseName(const ::testing::TestParamInfo<LinkCase>& info)
{
    return info.param.name;
}

// Through the command line, qxcl -t (and qxcl -n for a second start).
class PipeSequence : public LinkSequence {
};

TEST_P(PipeSequence, EveryAnswerReachesOnlyTheClientThatAsked)
{
    GetParam().run(rig);
}

const LinkCase pipeCases[] = {
    {"AbandonedClient",
     [](LinkRig& rig) {
         // Interrupted while the service works on its request.
         rig.waitForHub();
         Child abandoned({kProgram, "-t", rig.slowRequest});
         ASSERT_TRUE(waitFor([&] { return waitsForPipeAnswer(abandoned.id()); }, 10s));
         kill(abandoned.id(), SIGINT);
         ASSERT_TRUE(abandoned.wait(5s));
         Result result = run({"-t", "VERSION"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "5.5.3\n");
         result = run({"-t", "IS SERVICE"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "TRUE\n");
     }},
    {"StrayWrite",
     [](LinkRig& rig) {
         // Requests whose answers nobody reads: they run, and their answers
         // go nowhere.
         rig.waitForHub();
         rig.writeRequestPipe("CONFIG_WRITE_STRING,/T/Stray,ran\n");
         Result result = run({"-t", rig.slowRequest});
         EXPECT_EQ(result.status, 1);
         EXPECT_EQ(result.err, "FAILED\n");
         rig.writeRequestPipe("MANUAL HUB LIST\n");
         result = run({"-t", "VERSION"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "5.5.3\n");
         EXPECT_EQ(run({"-t", "CONFIG_READ_STRING,/T/Stray"}).err, "ran\n");
     }},
    {"KilledServersLeftovers",
     [](LinkRig& rig) {
         rig.killService();
         // Another reader keeps what is written in the pipe, as a second
         // client or a starting server would.
         const int reader = open("/tmp/qxclient", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
         {
             Child first({kProgram, "-t", "CONFIG_WRITE_STRING,/T/A,x"});
             Child second({kProgram, "-t", "VERSION"});
             for (Child* client : {&first, &second}) {
                 ASSERT_TRUE(client->wait(10s));
                 EXPECT_EQ(client->status(), 2);
                 EXPECT_EQ(client->err(), std::string(kNoResponse) + "\n");
             }
         }
         // The next service runs none of it, glued or not.
         const auto again = rig.startAgain();
         close(reader);
         const Result stored = run({"-t", "CONFIG_READ_STRING,/T/A"});
         EXPECT_EQ(stored.status, 0);
         EXPECT_EQ(stored.err, "\n");
         EXPECT_EQ(run({"-t", "VERSION"}).err, "5.5.3\n");
         EXPECT_EQ(readFile(rig.service->dir.file("again.log")).find("Unknown IPC request"), std::string::npos);
         EXPECT_EQ(run({"-t", "EXIT"}).status, 0);
         EXPECT_TRUE(again->wait(10s));
     }},
    {"HeldOpenWriter",
     [](LinkRig& rig) {
         // Answered at its line feed though its writer stays, and our
         // client is served meanwhile.
         rig.writeRequestPipe("VERSION\n", true);
         EXPECT_EQ(readPipeAnswer("/tmp/qxclient_response", 5s), "5.5.3\x01");
         const Result result = run({"-t", "IS SERVICE"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "TRUE\n");
     }},
    {"BusyMainThread",
     [](LinkRig& rig) {
         rig.makeBusy();
         const std::vector<ino_t> before = linkObjects();
         const Result second = run({"-n", "-c", rig.service->dir.file("second.ini"), "-l", rig.service->dir.file("second.log")});
         EXPECT_EQ(second.status, 0);
         EXPECT_NE(second.err.find("An instance of Halvorn service is already running!"), std::string::npos) << second.err;
         EXPECT_FALSE(exists(rig.service->dir.file("second.log"))) << "the second service started";
         // A start of the desktop form (here without a display, so that no
         // window could open) and a command.
         const std::map<std::string, const char*> noDisplay{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}};
         for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-g"}, {"-t", "VERSION"}}) {
             const Result result = run(arguments, noDisplay);
             EXPECT_EQ(result.status, 2);
             EXPECT_EQ(result.err, std::string(kTimedOut) + "\n");
         }
         EXPECT_EQ(linkObjects(), before) << "the paths were taken over";
         EXPECT_TRUE(rig.service->child->running());
         LinkRig::endBusy();
         // Free again once its main thread answers over the socket (whose
         // answers reach no pipe client), after the requests queued before.
         const int socketClient = rig.connectSocket("VERSION\x04");
         EXPECT_EQ(readToEnd(socketClient, machinePatience), "5.5.3");
         // What the abandoned requests were answered reaches nobody.
         for (const char* request : {"VERSION", "IS SERVICE"}) {
             const Result result = run({"-t", request});
             EXPECT_EQ(result.status, 0);
             EXPECT_EQ(result.err, std::string(std::strcmp(request, "VERSION") == 0 ? "5.5.3" : "TRUE") + "\n");
         }
     }},
    {"IdleFlood",
     [](LinkRig& rig) {
         // Fifty programs hold the request pipe open and send nothing; and
         // fifty idle socket connections.
         for (int i = 0; i < 50; ++i) {
             rig.writeRequestPipe("", true);
             rig.connectSocket();
         }
         const Result result = run({"-t", "VERSION"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "5.5.3\n");
     }},
    {"PlantedTrees", plantedTrees},
    {"RecreationRace", recreationRace},
    {"BurstOf150", [](LinkRig&) { burst([](const std::string& request) { return ask(request); }, true); }},
    {"LostReopen",
     [](LinkRig& rig) {
         lostReopen(rig, [&] {
             // The pipe reader cannot open its next read end.
             rig.writeRequestPipe("VERSION\n");
             EXPECT_TRUE(waitFor([&] {
                 return readFile(rig.service->log).find("IPC Server failed to open server pipe, error 24") !=
                        std::string::npos;
             }, 5s));
             // A request written meanwhile is read from the old read end at
             // once, not left in the pipe to run after its client gave up.
             // (Within 5 s: the idle connections end after 10, and free
             // descriptors.)
             rig.writeRequestPipe("CONFIG_WRITE_STRING,/T/Short,read\n", true);
             const int writer = rig.held.back();
             EXPECT_TRUE(waitFor([&] {
                 int unread = -1;
                 return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0;
             }, 5s)) << "the request waits in the pipe";
         });
         if (!::testing::Test::IsSkipped()) {
             EXPECT_EQ(ask("CONFIG_READ_STRING,/T/Short"), "read");
         }
     }},
    {"StoppedClient",
     [](LinkRig& rig) {
         // Stopped (Ctrl-Z) while it waits for its answer: it keeps the
         // others out no longer than its own exchange could have lasted.
         rig.waitForHub();
         Child stopped({kProgram, "-t", rig.slowRequest});
         ASSERT_TRUE(waitFor([&] { return waitsForPipeAnswer(stopped.id()); }, 10s));
         ASSERT_EQ(kill(stopped.id(), SIGSTOP), 0);
         std::this_thread::sleep_for(3s);
         Result result = run({"-t", "VERSION"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "5.5.3\n");
         // Resumed, it takes nobody's answer.
         ASSERT_EQ(kill(stopped.id(), SIGCONT), 0);
         ASSERT_TRUE(stopped.wait(10s));
         EXPECT_EQ(stopped.status(), 2);
         EXPECT_EQ(stopped.err(), std::string(kTimedOut) + "\n");
         result = run({"-t", "IS SERVICE"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "TRUE\n");
     }},
    {"TwoStoppedClients",
     [](LinkRig& rig) {
         // Two stopped in their turns, one after the other: the second's
         // answer waits in the answer pipe. Once the first goes, its freed
         // turn comes before the second's; the next client still drops that
         // answer, and gets its own.
         rig.waitForHub();
         std::vector<std::unique_ptr<Child>> stopped;
         // Within the first one's lease and grace a few may time out; past
         // them the next is passed over.
         for (int tries = 0; stopped.size() < 2; ++tries) {
             ASSERT_LT(tries, 10) << "every client timed out behind a stopped one";
             auto client = std::make_unique<Child>(std::vector<std::string>{kProgram, "-t", rig.slowRequest});
             // Until the one before is passed over, a client may time out.
             ASSERT_TRUE(waitFor([&] { return waitsForPipeAnswer(client->id()) || !client->running(); }, 10s));
             if (!client->running())
                 continue;
             ASSERT_EQ(kill(client->id(), SIGSTOP), 0);
             stopped.push_back(std::move(client));
         }
         ASSERT_TRUE(waitFor([] { return unreadBytes("/tmp/qxclient_response") > 0; }, 10s));
         ASSERT_EQ(kill(stopped[0]->id(), SIGCONT), 0);
         ASSERT_TRUE(stopped[0]->wait(10s));
         EXPECT_EQ(stopped[0]->status(), 2);
         const Result result = run({"-t", "VERSION"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "5.5.3\n");
         kill(stopped[1]->id(), SIGCONT);
         ASSERT_TRUE(stopped[1]->wait(10s));
         EXPECT_EQ(stopped[1]->status(), 2);
     }},
    {"RemovedLockFile", removedLockFile},
    {"LockFileTakenOver", lockFileTakenOver},
    {"ReadmeExchange",
     [](LinkRig& rig) {
         // The README's exchange as a shell runs it: its writer closes right
         // after its line, or, when the shell is slow, once the line has been
         // read (here: once the answer has come). Neither is a failure.
         for (const bool closesLate : {false, true}) {
             for (int i = 0; i < 10; ++i) {
                 rig.writeRequestPipe("VERSION\n", closesLate);
                 ASSERT_EQ(readPipeAnswer("/tmp/qxclient_response", 5s), "5.5.3\x01");
                 if (closesLate) {
                     close(rig.held.back());
                     rig.held.pop_back();
                     // The close alone, before the next writer comes.
                     std::this_thread::sleep_for(20ms);
                 }
             }
         }
         EXPECT_EQ(ask("VERSION"), "5.5.3");
         EXPECT_EQ(occurrences(readFile(rig.service->log), "fgets failed"), 0u) << readFile(rig.service->log);
     }},
    {"RemovedPaths", [](LinkRig& rig) { removedPaths(rig, kLinkPaths); }},
    {"RemovedPipes", [](LinkRig& rig) { removedPaths(rig, {"/tmp/qxclient", "/tmp/qxclient_response"}); }},
    {"RemovedSocketFolder", [](LinkRig& rig) { removedPaths(rig, {"/tmp/qxclient_ipc"}); }},
    {"PlantedAnswerPipe", plantedAnswerPipe},
    {"SecondNames", secondNames},
    {"RemovedPathsTwice",
     [](LinkRig& rig) {
         removedPaths(rig, kLinkPaths);
         removedPaths(rig, kLinkPaths, 2);
     }},
    {"ExchangeAmidRemovedLockFile", [](LinkRig& rig) { exchangeAmidRemoval(rig, {kLockFile}); }},
    {"ExchangeAmidRemovedPaths", [](LinkRig& rig) { exchangeAmidRemoval(rig, kLinkPaths); }},
    {"SecondNamesAmidExchange", secondNamesAmidExchange},
    {"UnreplaceablePath", unreplaceablePipePath},
    {"LostSocketThread", lostSocketThread},
    {"PlantedTreesWithoutOpenat2",
     [](LinkRig& rig) {
#if !defined(__x86_64__)
         // Elsewhere the filter would refuse nothing, and the row show nothing.
         GTEST_SKIP() << "the filter that refuses openat2 knows only x86-64's system calls";
#endif
         plantedTreesUnder(rig, refuseOpenat2);
     }},
    {"EndlessLine",
     [](LinkRig& rig) {
         // A writer that never ends its line (cat /dev/zero) holds the pipe
         // reader no longer than one that pauses: the request is dropped
         // while it still writes.
         const int fd = open("/tmp/qxclient", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         std::atomic<bool> writing{true};
         std::thread writer([&] {
             const std::string zeros(4096, '\0');
             while (writing) {
                 if (write(fd, zeros.data(), zeros.size()) < 0) {
                     struct pollfd p {fd, POLLOUT, 0};
                     poll(&p, 1, 10);
                 }
             }
         });
         const std::string dropped = "IPC Server dropped a named-pipe request that did not end within 10 seconds";
         EXPECT_TRUE(waitFor([&] { return readFile(rig.service->log).find(dropped) != std::string::npos; }, 30s))
             << readFile(rig.service->log);
         writing = false;
         writer.join();
         close(fd);
         const Result result = run({"-t", "VERSION"});
         EXPECT_EQ(result.status, 0);
         EXPECT_EQ(result.err, "5.5.3\n");
     }},
    {"UnreadAnswers",
     [](LinkRig& rig) {
         // One hundred requests whose answers nobody reads, one after the
         // other, as a shell loop would write them: the log says it once,
         // and at the end how many more.
         const int fd = open("/tmp/qxclient", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         for (int i = 0; i < 100; ++i) {
             ASSERT_EQ(write(fd, "VERSION\n", 8), 8);
             ASSERT_TRUE(waitFor([&] {
                 int unread = -1;
                 return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
             }, 5s));
         }
         close(fd);
         EXPECT_EQ(ask("EXIT"), "OK");
         ASSERT_TRUE(rig.service->child->wait(10s));
         const std::string log = readFile(rig.service->log);
         EXPECT_LE(occurrences(log, ":IPC Server dropped the answer"), 2u) << log;
         EXPECT_NE(log.find(" more like \"IPC Server dropped the answer"), std::string::npos) << log;
     }},
};

INSTANTIATE_TEST_SUITE_P(Link, PipeSequence, ::testing::ValuesIn(pipeCases), linkCaseName);

// Through the socket, as the service's window exchanges (this process is
// the client).
class SocketSequence : public LinkSequence {
};

TEST_P(SocketSequence, EveryAnswerReachesOnlyTheClientThatAsked)
{
    setIPCUseSocket(true);
    GetParam().run(rig);
}

const LinkCase socketCases[] = {
    {"AbandonedClient",
     [](LinkRig& rig) {
         rig.waitForHub();
         close(rig.connectSocket(std::string(rig.slowRequest) + "\x04"));
         rig.held.pop_back();
         EXPECT_EQ(ask("VERSION"), "5.5.3");
         EXPECT_EQ(ask("IS SERVICE"), "TRUE");
     }},
    {"StrayWrite",
     [](LinkRig& rig) {
         rig.waitForHub();
         rig.connectSocket("CONFIG_WRITE_STRING,/T/Stray,ran\x04"); // never read
         EXPECT_EQ(ask(rig.slowRequest), "FAILED");
         EXPECT_EQ(ask("VERSION"), "5.5.3");
         EXPECT_EQ(ask("CONFIG_READ_STRING,/T/Stray"), "ran");
     }},
    {"KilledServersLeftovers",
     [](LinkRig& rig) {
         rig.killService();
         wxString answer;
         wxString error;
         IPCExchange exchange;
         EXPECT_FALSE(sendIPCRequest("CONFIG_WRITE_STRING,/T/A,x", answer, error, exchange));
         EXPECT_EQ(error, "IPC client AF_UNIX connect error 111 (Connection refused)");
         EXPECT_EQ(exchange.failure, IPCFailure::Absent);
         EXPECT_FALSE(ipcInstanceRunning());
         const auto again = rig.startAgain();
         ASSERT_TRUE(waitFor([] { return ask("VERSION") == "5.5.3"; }, 10s));
         EXPECT_EQ(ask("CONFIG_READ_STRING,/T/A"), "");
         EXPECT_EQ(ask("EXIT"), "OK");
         EXPECT_TRUE(again->wait(10s));
     }},
    {"HeldOpenWriter",
     [](LinkRig& rig) {
         // The request ends at its 0x04; the connection stays open.
         const int fd = rig.connectSocket("VERSION\x04");
         EXPECT_EQ(readToEnd(fd, 5s), "5.5.3");
         EXPECT_EQ(ask("IS SERVICE"), "TRUE");
     }},
    {"BusyMainThread",
     [](LinkRig& rig) {
         rig.makeBusy();
         const std::vector<ino_t> before = linkObjects();
         setIPCSocketTimeout(2s);
         wxString answer;
         wxString error;
         IPCExchange exchange;
         EXPECT_FALSE(sendIPCRequest("VERSION", answer, error, exchange));
         EXPECT_EQ(error, kTimedOut);
         EXPECT_EQ(exchange.failure, IPCFailure::TimedOut);
         EXPECT_TRUE(ipcInstanceRunning());
         EXPECT_EQ(run({"-n", "-c", rig.service->dir.file("second.ini")}).status, 0);
         EXPECT_EQ(linkObjects(), before);
         LinkRig::endBusy();
         setIPCSocketTimeout(std::chrono::milliseconds(0));
         EXPECT_EQ(ask("VERSION"), "5.5.3");
     }},
    {"IdleFlood",
     [](LinkRig& rig) {
         // Over the cap of 32: the idle ones give way.
         for (int i = 0; i < 50; ++i)
             rig.connectSocket();
         EXPECT_EQ(ask("VERSION"), "5.5.3");
         EXPECT_EQ(ask("IS SERVICE"), "TRUE");
     }},
    {"PlantedTrees", plantedTrees},
    {"RecreationRace", recreationRace},
    {"BurstOf150", [](LinkRig&) { burst(promptSocketClient, false); }},
    {"LostReopen",
     [](LinkRig& rig) {
         lostReopen(rig, [] {
             // A client that waits to be accepted meanwhile gives up.
             setIPCSocketTimeout(1500ms);
             EXPECT_EQ(ask("VERSION"), "(no answer: " + std::string(kTimedOut) + ")");
             setIPCSocketTimeout(std::chrono::milliseconds(0));
         });
     }},
    {"StoppedClient",
     [](LinkRig&) {
         // Stopped (Ctrl-Z) amid its request: it holds one connection and
         // keeps nobody out.
         const sockaddr_un address = serviceSocket();
         const pid_t client = fork();
         if (client == 0) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 send(fd, "VERS", 4, MSG_NOSIGNAL) == 4)
                 raise(SIGSTOP);
             _exit(0);
         }
         int status = 0;
         ASSERT_EQ(waitpid(client, &status, WUNTRACED), client);
         EXPECT_TRUE(WIFSTOPPED(status));
         EXPECT_EQ(ask("VERSION"), "5.5.3");
         EXPECT_EQ(ask("IS SERVICE"), "TRUE");
         kill(client, SIGKILL);
         waitpid(client, &status, 0);
     }},
    {"RemovedLockFile", removedLockFile},
    {"LockFileTakenOver", lockFileTakenOver},
    {"RemovedPaths", [](LinkRig& rig) { removedPaths(rig, kLinkPaths); }},
    {"RemovedPipes", [](LinkRig& rig) { removedPaths(rig, {"/tmp/qxclient", "/tmp/qxclient_response"}); }},
    {"RemovedSocketFolder", [](LinkRig& rig) { removedPaths(rig, {"/tmp/qxclient_ipc"}); }},
    {"SecondNames", secondNames},
    {"UnreplaceablePath", unreplaceableSocketFolder},
};

INSTANTIATE_TEST_SUITE_P(Link, SocketSequence, ::testing::ValuesIn(socketCases), linkCaseName);

// --- the service switches ---------------------------------------------------------

const char* const kInstalled = "Halvorn USB Sharing service installed and started successfully. Run the client "
                               "again to control the service";
const char* const kUnitPath = "/etc/systemd/system/qxcl.service";
const char* const kInstalledProgram = "/usr/local/bin/qxcl";

// -i, -u and -w as processes. The folders they write are tmpfs of this
// test's own mount namespace (private-tmp.sh made it), and systemctl is a
// fake first on PATH: nothing of the machine's service manager is touched.
// The mount namespace a /proc/.../ns/mnt link names; empty when unknown.
std::string mountNamespace(const std::string& link)
{
    char target[256] = {};
    return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// Mounting is safe here only in a mount namespace that the parent does not
// share (private-tmp.sh makes one); elsewhere the machine's folders would
// change.
bool inOwnMountNamespace()
{
    const std::string own = mountNamespace("/proc/self/ns/mnt");
    return !own.empty() && own != mountNamespace("/proc/" + std::to_string(getppid()) + "/ns/mnt");
}

// The names in a folder, but "." and "..".
std::vector<std::string> directoryEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

class ServiceProgram : public Program {
protected:
    void SetUp() override
    {
        Program::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "installing a service needs root";
        if (!inOwnMountNamespace())
            GTEST_SKIP() << "not in a mount namespace of its own: the machine's folders stay untouched";
        for (const char* folder : {"/etc/systemd/system", "/usr/local/bin"}) {
            if (!exists(folder))
                GTEST_SKIP() << folder << " does not exist here: nothing to mount a private folder over";
            if (mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a private " << folder << ": " << std::strerror(errno);
            mounted.push_back(folder);
        }
        fakes = std::make_unique<FakeCommands>();
        fakes->add("systemctl", "exit \"${SYSTEMCTL_STATUS:-0}\"");
    }
    void TearDown() override
    {
        fakes.reset();
        for (const std::string& folder : mounted)
            umount(folder.c_str());
        Program::TearDown();
    }

    static std::string unitWith(const std::string& configFile)
    {
        return "[Unit]\nDescription=Halvorn USB Sharing\nAfter=network.target\n\n[Service]\n"
               "ExecStart=\"/usr/local/bin/qxcl\" \"--log=OSEventLog\" \"-n\"" +
               (configFile.empty() ? std::string() : " \"--config=" + configFile + "\"") +
               "\n\n[Install]\nWantedBy=multi-user.target\n";
    }

    std::unique_ptr<FakeCommands> fakes;
    std::vector<std::string> mounted;
};

TEST_F(ServiceProgram, InstallCopiesWritesTheUnitAndStartsIt)
{
    TempDir dir;
    const std::string config = dir.file("my conf.ini");
    Result result = run({"-i", "-c", config}, noDisplay);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, std::string(kInstalled) + "\n");
    EXPECT_EQ(fakes->calls("systemctl"), (std::vector<std::string>{"daemon-reload", "enable --now qxcl.service"}));
    EXPECT_EQ(readFile(kUnitPath), unitWith(config));
    struct stat unit {};
    ASSERT_EQ(stat(kUnitPath, &unit), 0);
    EXPECT_EQ(unit.st_mode & 07777, 0644u);
    EXPECT_EQ(unit.st_uid, 0u);
    struct stat program {};
    struct stat built {};
    ASSERT_EQ(stat(kInstalledProgram, &program), 0);
    ASSERT_EQ(stat(kProgram.c_str(), &built), 0);
    EXPECT_EQ(program.st_size, built.st_size);
    EXPECT_EQ(program.st_uid, 0u);
    EXPECT_EQ(program.st_mode & 022, 0u);

    // The installed program installs again without copying itself, and
    // without -c the unit names no configuration.
    fakes->add("cp", "exit 1");
    Child again({kInstalledProgram, "-i"}, noDisplay);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.status(), 0) << again.err();
    EXPECT_TRUE(fakes->calls("cp").empty());
    EXPECT_EQ(readFile(kUnitPath), unitWith(""));
}

// A failed install leaves neither the unit nor the program; systemctl's
// failing command and its reason follow the message.
TEST_F(ServiceProgram, FailedStepsAreReportedWithStatusOne)
{
    const char* const noSystemd = "echo \"System has not been booted with systemd as init system (PID 1). Can't "
                                  "operate.\" >&2\necho 'Failed to connect to bus: Host is down' >&2\nexit 1";
    const std::string reason = ": System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                               "Failed to connect to bus: Host is down\n";
    struct Case {
        const char* name;
        const char* argument;
        bool unitBefore;
        const char* cp;        // fake cp body, or null for the real one
        const char* systemctl; // fake systemctl body
        std::string err;
        bool unitAfter;
    };
    const Case cases[] = {
        {"cp fails", "-i", false, "exit 1", "", "Failed copying Halvorn to /usr/local/bin, error 1 (exit status 1)\n",
         false},
        {"systemctl fails", "-i", false, nullptr, "exit 1",
         "Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\nsystemctl daemon-reload\n", false},
        {"systemd does not run", "-i", false, nullptr, noSystemd,
         "Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\nsystemctl daemon-reload" + reason,
         false},
        {"the start of the new service fails", "-i", false, nullptr,
         "case \"$1\" in enable) echo 'Job for qxcl.service failed.' >&2; exit 1;; esac",
         "Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\n"
         "systemctl enable --now qxcl.service: Job for qxcl.service failed.\n",
         false},
        // A service that cannot be stopped stays installed: its unit is what
        // stops it once the service manager can.
        {"-u where systemd does not run", "-u", true, nullptr, noSystemd,
         "Failed to stop the Halvorn USB Sharing service, error 1 (exit status 1)\nsystemctl disable --now "
         "qxcl.service" + reason,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kUnitPath);
        unlink(kInstalledProgram);
        if (c.unitBefore)
            writeFile(kUnitPath, unitWith(""));
        if (c.cp)
            fakes->add("cp", c.cp);
        else
            unlink((fakes->folder() + "/cp").c_str());
        fakes->add("systemctl", c.systemctl);
        const Result result = run({c.argument}, noDisplay);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(exists(kUnitPath), c.unitAfter);
        EXPECT_FALSE(exists(kInstalledProgram));
        EXPECT_EQ(directoryEntries("/etc/systemd/system").size() + directoryEntries("/usr/local/bin").size(),
                  c.unitAfter ? 1u : 0u)
            << "something half-made was left";
    }
}

TEST_F(ServiceProgram, UninstallEndsTheRunningServiceFirstThenRemovesTheUnit)
{
    writeFile(kUnitPath, unitWith(""));
    Service service;
    ASSERT_TRUE(service.started);
    const Result result = run({"-u"}, noDisplay);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Successfully removed the Halvorn USB Sharing service\n");
    ASSERT_TRUE(service.child->wait(10s)) << "EXIT did not end the running service";
    EXPECT_EQ(service.child->status(), 0);
    EXPECT_EQ(fakes->calls("systemctl"), (std::vector<std::string>{"disable --now qxcl.service", "daemon-reload"}));
    EXPECT_FALSE(exists(kUnitPath));

    // Removing what is not there is no failure.
    const Result again = run({"-u"}, {{"DISPLAY", nullptr}, {"SYSTEMCTL_STATUS", "1"}});
    EXPECT_EQ(again.status, 0) << again.err;
}

// What a restart started (no child of the test) with argument on its
// command line: EXIT ends it in the test, and whatever is left is killed
// however the test ends.
class Restarted {
public:
    explicit Restarted(std::string argument) : argument(std::move(argument)) {}
    ~Restarted()
    {
        for (const pid_t pid : processesWith(kProgram, argument))
            kill(pid, SIGKILL);
    }
    // Sends EXIT until no instance answers; true when that ended it.
    bool exit() const
    {
        return waitFor([] {
            ask("EXIT");
            return ask("IS SERVICE").rfind("(no answer", 0) == 0;
        }, 20s) && waitFor([&] { return processesWith(kProgram, argument).empty(); }, 10s);
    }

private:
    const std::string argument;
};

TEST_F(ServiceProgram, RestartWithNothingRunningStartsTheServiceAndThenTheClient)
{
    // systemctl starts the service as the unit would, a moment later; the
    // client is started again only once the service answers, and then finds
    // it (with -g it says so instead of showing the service's window).
    TempDir dir;
    const std::string config = dir.file("service.ini");
    const std::string log = dir.file("service.log");
    const Restarted service(config);
    fakes->add("systemctl", "case \"$*\" in enable*) (sleep 1; exec \"$QX_PROGRAM\" -n -c \"$QX_CONFIG\" -l \"$QX_LOG\") "
                            ">/dev/null 2>&1 & ;; esac");
    Child restart({kProgram, "-w", "-g"}, {{"DISPLAY", nullptr},
                                          {"QX_PROGRAM", kProgram.c_str()},
                                          {"QX_CONFIG", config.c_str()},
                                          {"QX_LOG", log.c_str()}});
    ASSERT_TRUE(restart.wait());
    EXPECT_EQ(restart.status(), 0) << restart.err();
    EXPECT_EQ(fakes->calls("systemctl"), (std::vector<std::string>{"daemon-reload", "enable --now qxcl.service"}));
    EXPECT_NE(restart.err().find(kInstalled), std::string::npos) << restart.err();
    // The client started again writes to the same standard error.
    EXPECT_TRUE(waitFor([&] { return restart.err().find("Halvorn is currently running as a service, run:") !=
                                     std::string::npos; },
                        machinePatience))
        << restart.err();
    EXPECT_EQ(restart.err().find(kNoDisplay), std::string::npos) << restart.err();
    EXPECT_TRUE(service.exit());
}

TEST_F(ServiceProgram, ARestartedClientComesBackWithItsCommandLine)
{
    // The service manager cannot start the service: -w restarts the client
    // at once, with what it was given less -w and -r. Given -n, it comes
    // back as the service, on its configuration and log.
    TempDir dir;
    const std::string config = dir.file("own.ini");
    const std::string log = dir.file("own.log");
    const std::string told = dir.file("told");
    const Restarted restarted(config);
    const Result result = run({"-w", "-n", "-c", config, "-l", log, "-r", told},
                              {{"DISPLAY", nullptr}, {"SYSTEMCTL_STATUS", "1"}});
    EXPECT_EQ(result.status, 1);
    const std::string failed =
        "Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\nsystemctl daemon-reload\n";
    EXPECT_EQ(readFile(told), failed);
    ASSERT_TRUE(waitFor([] { return ask("IS SERVICE") == "TRUE"; }, machinePatience)) << result.err;
    EXPECT_NE(readFile(log).find("Using config at " + config + "\n"), std::string::npos) << readFile(log);
    EXPECT_TRUE(restarted.exit());
    EXPECT_EQ(readFile(told), failed) << "the restarted service wrote its own texts there";
}

TEST_F(ServiceProgram, WithoutRootEveryStepAsksForSudo)
{
    writeFile(kUnitPath, unitWith(""));
    struct Case {
        const char* argument;
        std::string err; // the start
        int status;
    };
    const Case cases[] = {
        {"-i", "Please run with sudo\n", 1},
        {"-u", "Please run with sudo\n", 1}, // the unit is still there
        {"-w", "Please run with sudo\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        Child child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProgram, c.argument},
                    noDisplay);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), c.status) << child.err();
        EXPECT_EQ(child.err().substr(0, c.err.size()), c.err);
    }
    EXPECT_TRUE(fakes->calls("systemctl").empty());
    EXPECT_EQ(readFile(kUnitPath), unitWith(""));
    EXPECT_FALSE(exists(kInstalledProgram));
}

// --- what the configuration answers say ---------------------------------------------

const uid_t kUser = 1234; // a user of the machine who is not root

// A TempDir (root's, 0700) that another user may pass through.
void openToOthers(const TempDir& dir)
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
}

// A file system mounted for one case, taken away (lazily, so that nothing
// left open keeps it) before its folder is removed.
class Mounted {
public:
    Mounted(const std::string& folder, const std::string& options) : folder(folder)
    {
        mkdir(folder.c_str(), 0755);
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Mounted()
    {
        if (mounted)
            umount2(folder.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool readOnly() { return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    bool mounted = false;

private:
    const std::string folder;
};

// Writes into folder until the file system has no room left.
void fill(const std::string& folder)
{
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

// qxcl's service as root or as kUser, and its command line as the same user.
class ConfiguredService {
public:
    ConfiguredService(const std::string& config, const std::string& logFolder, bool asUser)
        : asUser(asUser), log(logFolder + "/client.log")
    {
        std::vector<std::string> argv = as({kProgram, "-n", "-c", config, "-l", log});
        child = std::make_unique<Child>(argv, std::map<std::string, const char*>{{"HOME", logFolder.c_str()}});
        started = waitFor([&] { return saysRunning(log); }, machinePatience);
    }
    ~ConfiguredService()
    {
        if (child->running()) {
            control("EXIT");
            if (!child->wait(10s))
                kill(child->id(), SIGKILL);
        }
    }
    Result control(const std::string& request) const
    {
        Child client(as({kProgram, "-t", request}));
        Result result;
        if (!client.wait(30s))
            return result;
        result.status = client.status();
        result.err = client.err();
        return result;
    }
    bool started = false;
    const bool asUser;
    const std::string log;

private:
    std::vector<std::string> as(std::vector<std::string> argv) const
    {
        if (asUser) {
            const std::string id = std::to_string(kUser);
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        return argv;
    }
    std::unique_ptr<Child> child;
};

// A configuration the service is given, made in dir; its path.
using PreparePlace = std::string (*)(const TempDir& dir, std::unique_ptr<Mounted>& mounted);

struct Place {
    const char* name;
    const char* reason; // a part of the answer; null: written
    bool asUser;
    PreparePlace prepare;
    bool fullAfterStart;
};

void PrintTo(const Place& place, std::ostream* out)
{
    *out << place.name;
}

// No reverse listener: REVERSE ON must not take a port of the machine.
const char* const kStoredInitial = "[General]\nReverseLookupPort=0\n[Settings]\nManualHubs=127.0.0.1:7\n";

const Place kPlaces[] = {
    {"Writable", nullptr, false,
     [](const TempDir& dir, std::unique_ptr<Mounted>&) {
         writeFile(dir.file("qxcl.ini"), kStoredInitial);
         return dir.file("qxcl.ini");
     },
     false},
    {"ReadOnlyFileSystem", "error 30 (Read-only file system)", false,
     [](const TempDir& dir, std::unique_ptr<Mounted>& mounted) {
         mounted = std::make_unique<Mounted>(dir.file("ro"), "size=64k,mode=0755");
         writeFile(dir.file("ro/qxcl.ini"), kStoredInitial);
         EXPECT_TRUE(mounted->mounted && mounted->readOnly());
         return dir.file("ro/qxcl.ini");
     },
     false},
    {"FullFileSystemOf16KiB", "error 28 (No space left on device)", false,
     [](const TempDir& dir, std::unique_ptr<Mounted>& mounted) {
         mounted = std::make_unique<Mounted>(dir.file("full"), "size=16k,mode=0755");
         EXPECT_TRUE(mounted->mounted);
         writeFile(dir.file("full/qxcl.ini"), kStoredInitial);
         return dir.file("full/qxcl.ini");
     },
     true},
    {"LinkTheRootServiceRefuses", "can be changed by user 1234", false,
     [](const TempDir& dir, std::unique_ptr<Mounted>&) {
         writeFile(dir.file("target.ini"), kStoredInitial);
         const std::string home = dir.file("home");
         EXPECT_EQ(mkdir(home.c_str(), 0755), 0);
         EXPECT_EQ(symlink(dir.file("target.ini").c_str(), (home + "/link.ini").c_str()), 0);
         EXPECT_EQ(lchown(home.c_str(), kUser, kUser), 0);
         EXPECT_EQ(lchown((home + "/link.ini").c_str(), kUser, kUser), 0);
         return home + "/link.ini";
     },
     false},
    {"UsersFileInAFolderTheUserCannotWrite", "error 13 (Permission denied)", true,
     [](const TempDir& dir, std::unique_ptr<Mounted>&) {
         const std::string folder = dir.file("locked");
         EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
         writeFile(folder + "/qxcl.ini", kStoredInitial);
         EXPECT_EQ(chown((folder + "/qxcl.ini").c_str(), kUser, kUser), 0);
         return folder + "/qxcl.ini";
     },
     false},
    {"UsersFileOfAGroupTheUserIsNotIn", "cannot keep its owner, error 1 (Operation not permitted)", true,
     [](const TempDir& dir, std::unique_ptr<Mounted>&) {
         const std::string folder = dir.file("own");
         EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
         EXPECT_EQ(chown(folder.c_str(), kUser, kUser), 0);
         writeFile(folder + "/qxcl.ini", kStoredInitial);
         EXPECT_EQ(chown((folder + "/qxcl.ini").c_str(), kUser, 4321), 0);
         EXPECT_EQ(chmod((folder + "/qxcl.ini").c_str(), 0640), 0);
         return folder + "/qxcl.ini";
     },
     false},
};

// One place per case: each starts a service of its own and runs beside the
// others.
class StoredAnswers : public Program, public testing::WithParamInterface<Place> {
protected:
    void SetUp() override
    {
        Program::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "file systems, links and files of another user need root";
        if (!inOwnMountNamespace())
            GTEST_SKIP() << "not in a mount namespace of its own: nothing is mounted on the machine";
    }
};

// Every command that changes the configuration answers OK only when the
// file holds the change; when it could not be written, or the file is
// known not to take writes, "ERROR: Not written: <reason>" with status 2.
TEST_P(StoredAnswers, WritesThatDoNotReachTheFileAreAnsweredWithTheReason)
{
    // In this order: the integer without its flush comes after a write that
    // showed the file cannot take it.
    const char* const requests[] = {
        "CONFIG_WRITE_STRING,/Settings/Note,hello",
        "CONFIG_WRITE_INT,/Settings/Count,6",
        "CONFIG_WRITE_BOOL,/General/AutoMinimize,1",
        "CONFIG_WRITE_INT,/Settings/Count,5,1",
        "MANUAL HUB ADD,127.0.0.1:9",
        "MANUAL HUB REMOVE ALL",
        "REVERSE ON",
        "AUTOFIND",
        "AUTO USE ALL",
        "AUTO USE CLEAR ALL",
    };
    const Place& place = GetParam();
    TempDir dir;
    openToOthers(dir);
    std::unique_ptr<Mounted> mounted;
    const std::string config = place.prepare(dir, mounted);
    const std::string logs = dir.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    if (place.asUser) {
        ASSERT_EQ(chown(logs.c_str(), kUser, kUser), 0);
    }
    ConfiguredService service(config, logs, place.asUser);
    ASSERT_TRUE(service.started) << readFile(service.log);
    if (place.fullAfterStart)
        fill(dir.file("full"));
    const std::string stored = readFile(config);
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const Result result = service.control(request);
        if (place.reason == nullptr) {
            EXPECT_EQ(result.err, "OK\n");
            EXPECT_EQ(result.status, 0);
            continue;
        }
        EXPECT_EQ(result.err.rfind("ERROR: Not written: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(place.reason), std::string::npos) << result.err;
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(readFile(config), stored);
    }
    if (place.reason == nullptr) {
        const std::string written = readFile(config);
        for (const char* line : {"Note=hello", "Count=5", "AutoMinimize=1", "ManualHubs=\n", "ReverseLookup=1",
                                 "AutoFind=1"})
            EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, StoredAnswers, testing::ValuesIn(kPlaces),
                         [](const testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// Whatever "MANUAL HUB LIST" shows can be removed by that text, also what
// was written into the file by hand, and a removal takes no other entry.
TEST_F(Program, EveryListedManualHubIsRemovedByItsTextAndNoOther)
{
    HubProcess hubP({"--name", "HubP"});
    HubProcess hubQ({"--name", "HubQ", "--serial", "HUBSIM-Q"});
    ASSERT_NE(hubP.port, 0) << hubP.child.err();
    ASSERT_NE(hubQ.port, 0) << hubQ.child.err();
    const std::string P = std::to_string(hubP.port);
    const std::string Q = std::to_string(hubQ.port);
    const std::vector<std::string> listed = {"127.0.0.1:" + P, "127.0.0.1:abc", "127.0.0.1", " 127.0.0.1:" + Q,
                                             "127.0.0.1:0" + Q, "127.0.0.1:17602"};
    std::string list;
    for (const std::string& entry : listed)
        list += (list.empty() ? "" : ",") + entry;
    Service service("[General]\nAutoRefreshLookupPeriod=3600\n[Settings]\nManualHubs=" + list + "\n");
    ASSERT_TRUE(service.started) << readFile(service.log);
    ASSERT_TRUE(waitFor([] { return !ask("SERVER INFO,HubP").empty() && !ask("SERVER INFO,HubQ").empty(); }, 10s));

    const auto shown = [] {
        std::vector<std::string> entries;
        std::string text = ask("MANUAL HUB LIST");
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
            entries.push_back(text.substr(0, end));
            text.erase(0, end + 1);
        }
        return entries;
    };
    ASSERT_EQ(shown(), listed);
    struct Case {
        std::string text; // as given to MANUAL HUB REMOVE
        std::string answer;
        std::string removed; // the one entry that goes; empty: none
        HubProcess* closed;  // the hub no entry left names, whose connection goes
    };
    const Case cases[] = {
        {"127.0.0.1:abc", "OK", "127.0.0.1:abc", nullptr},
        {"127.0.0.1", "OK", "127.0.0.1", nullptr}, // not 127.0.0.1:17602
        {"127.0.0.1:1", "ERROR: 127.0.0.1:1 is not in the manual hub list", "", nullptr},
        {"127.0.0.1:" + P + "abc", "ERROR: 127.0.0.1:" + P + "abc is not in the manual hub list", "", nullptr},
        {" 127.0.0.1:" + Q, "OK", " 127.0.0.1:" + Q, nullptr}, // 127.0.0.1:0Q still dials HubQ
        {"127.0.0.1:" + P, "OK", "127.0.0.1:" + P, &hubP},
        {"127.0.0.1:0" + Q, "OK", "127.0.0.1:0" + Q, &hubQ},
        {"127.0.0.1:17602", "OK", "127.0.0.1:17602", nullptr},
    };
    const auto ended = [](HubProcess& hub) { return hub.child.err().find(": ended: ") != std::string::npos; };
    std::vector<std::string> left = listed;
    std::vector<HubProcess*> closed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result result = run({"-t", "MANUAL HUB REMOVE," + c.text});
        EXPECT_EQ(result.err, c.answer + "\n");
        EXPECT_EQ(result.status, c.answer == "OK" ? 0 : 2);
        if (!c.removed.empty())
            left.erase(std::remove(left.begin(), left.end(), c.removed), left.end());
        EXPECT_EQ(shown(), left);
        if (c.closed == nullptr)
            continue;
        closed.push_back(c.closed);
        EXPECT_TRUE(waitFor([&] { return ended(*c.closed); }, 10s));
        // A close that an earlier removal asked for would have begun before this one.
        for (HubProcess* hub : {&hubP, &hubQ}) {
            if (std::find(closed.begin(), closed.end(), hub) == closed.end()) {
                EXPECT_FALSE(ended(*hub)) << hub->child.err();
            }
        }
    }
    EXPECT_NE(readFile(service.config).find("ManualHubs=\n"), std::string::npos) << readFile(service.config);
    EXPECT_TRUE(waitFor([] { return ask("SERVER INFO,HubQ").empty() && ask("SERVER INFO,HubP").empty(); }, 10s));
}

// A hub lists reverse clients that today's checks would not let anyone add;
// each can be removed by the text the hub lists, and adding one is still
// refused.
TEST_F(Program, EveryReverseClientTheHubListsCanBeRemoved)
{
    const std::string longHost(300, 'h');
    const std::vector<std::string> held = {"bad host:0", "127.0.0.1:0", longHost + ":17600", "10.0.0.5:17600"};
    std::vector<std::string> options;
    for (const std::string& entry : held) {
        options.push_back("--reverse-client");
        options.push_back(entry);
    }
    HubProcess hub(options);
    ASSERT_NE(hub.port, 0) << hub.child.err();
    Service service(manualHubConfig(hub.port));
    ASSERT_TRUE(service.started) << readFile(service.log);
    const auto joined = [](const std::vector<std::string>& entries) {
        std::string text;
        for (const std::string& entry : entries)
            text += (text.empty() ? "" : ",") + entry;
        return text;
    };
    ASSERT_TRUE(waitFor([&] { return ask("LIST REVERSE,HUBSIM-0001") == joined(held); }, 10s))
        << ask("LIST REVERSE,HUBSIM-0001");

    const Result add = run({"-t", "ADD REVERSE,HUBSIM-0001,bad host:0"});
    EXPECT_EQ(add.err, "ERROR: Specify <server serial>,<client[:port]>\n");
    EXPECT_EQ(add.status, 2);
    std::vector<std::string> left = held;
    for (const std::string& entry : held) {
        SCOPED_TRACE(entry.substr(0, 20));
        const Result result = run({"-t", "REMOVE REVERSE,HUBSIM-0001," + entry});
        EXPECT_EQ(result.err, "OK\n");
        EXPECT_EQ(result.status, 0);
        left.erase(left.begin());
        EXPECT_TRUE(waitFor([&] { return ask("LIST REVERSE,HUBSIM-0001") == joined(left); }, 5s))
            << ask("LIST REVERSE,HUBSIM-0001");
    }
}

} // namespace

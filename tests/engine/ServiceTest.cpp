// The service installer in the test process: each step and its message
// against a fake service manager (paths in a temporary folder, cp as a
// command first on PATH where it matters), the -i, -u and -w branches, and
// the desktop program handing the installation to pkexec.
#include "engine/ProgramEntry.h"
#include "engine/ServiceInstaller.h"
#include "foundation/Translation.h"
#include "tests/engine/EngineHarness.h"
#include "tests/platform/FakeCommands.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string kInstalled = "Halvorn USB Sharing service installed and started successfully. Run the client again "
                               "to control the service";
const std::string kRemoved = "Successfully removed the Halvorn USB Sharing service";

// lstat() does not follow links, so a dangling link counts as present. Whatever makes lstat()
// fail, a missing parent folder included, reads as absent.
bool exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> shown(const TestEngine& engine)
{
    std::vector<std::string> out;
    for (const wxString& text : engine.shown)
        out.push_back(text.ToStdString());
    return out;
}

// A program to install, named as the installer wants it.
std::string makeProgram(const TempDir& dir, const std::string& name = "qxcl")
{
    // The program lies in a folder of its own, apart from the place it is installed to. The result
    // of chown() below is not looked at: it needs root, and the tests that call this function skip
    // themselves without it.
    mkdir(dir.file("build").c_str(), 0755);
    const std::string path = dir.file("build/" + name);
    writeFile(path, "#!/bin/sh\nexit 0\n");
    // The group may write here, unlike in the installed copy, which must end as 0755. A copy that
    // merely kept the mode of its source would be noticed.
    chmod(path.c_str(), 0775);
    chown(path.c_str(), 65534, 65534); // the builder's, not root's
    return path;
}

TEST(ServiceInstaller, CommandStepsAndTheirMessages)
{
    struct Case {
        const char* name;
        const char* step; // "stop", "start" or "remove"
        // Both the key under which the fake manager finds the result and the one call it must
        // record. The removal has "reload" here, because deleting the definition is file work and
        // the manager only has to be told of it.
        const char* command;
        ProgramResult result;
        bool ok;
        std::vector<std::string> shown;
    };
    // The manager's commands that ran and failed are named after the
    // message, with what they said.
    const auto ran = [](const char* command, int status, const std::string& output) {
        // With a plain exitedWith() the second line of the message is the bare step name, such as
        // "stop". Setting the command makes it the command line, followed by a colon and the
        // output.
        ProgramResult result = exitedWith(status, output);
        result.command = command;
        return result;
    };
    // Three kinds of failure read differently. A command that could not be started gives its
    // errno, 2 for ENOENT; one that ran gives its exit status, so 5 becomes "error 5 (exit status
    // 5)"; one stopped for its time gives 110, ETIMEDOUT on Linux. In the output, blank lines and
    // lines of control characters go, a tab becomes a blank and the edges are trimmed, while the
    // break between two lines with text stays.
    const Case cases[] = {
        {"stop", "stop", "stop", exitedWith(0), true, {}},
        {"stop: systemctl missing", "stop", "stop", notStarted(ENOENT), false,
         {"Failed to execute systemctl disable, error 2 (No such file or directory)"}},
        {"stop fails", "stop", "stop", exitedWith(1), false,
         {"Failed to stop the Halvorn USB Sharing service, error 1 (exit status 1)\nstop"}},
        {"stop fails and says why, among blank lines and control characters", "stop", "stop",
         ran("systemctl disable --now qxcl.service", 5, "\r\n  Unit qxcl.service\tnot loaded. \r\n\n\a\n"), false,
         {"Failed to stop the Halvorn USB Sharing service, error 5 (exit status 5)\n"
          "systemctl disable --now qxcl.service: Unit qxcl.service not loaded."}},
        {"start", "start", "start", exitedWith(0), true, {kInstalled}},
        {"start: systemctl missing", "start", "start", notStarted(ENOENT), false,
         {"Failed to execute systemctl, error 2 (No such file or directory)"}},
        {"start fails", "start", "start", exitedWith(3), false,
         {"Failed to start the Halvorn USB Sharing service, error 3 (exit status 3)\nstart"}},
        {"start fails where systemd does not run", "start", "start",
         ran("systemctl daemon-reload", 1,
             "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
             "Failed to connect to bus: Host is down\n"),
         false,
         {"Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\n"
          "systemctl daemon-reload: System has not been booted with systemd as init system (PID 1). Can't "
          "operate.\nFailed to connect to bus: Host is down"}},
        {"start killed after its time", "start", "start", [] { ProgramResult r; r.timedOut = true; return r; }(), false,
         {"Failed to start the Halvorn USB Sharing service, error 110 (no end within the time limit)\nstart"}},
        {"remove", "remove", "reload", exitedWith(0), true, {kRemoved}},
        {"remove: the reload fails", "remove", "reload", ran("systemctl daemon-reload", 1, "Access denied\n"), false,
         {"Failed to remove the Halvorn USB Sharing service, error 1 (exit status 1)\n"
          "systemctl daemon-reload: Access denied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        writeFile(h.services->definitionPath(), "installed\n");
        h.services->results[c.command] = c.result;
        ServiceInstaller installer(*h.engine, *h.services, "/opt/qxcl");
        bool ok = false;
        if (std::string(c.step) == "stop")
            ok = installer.stopService();
        else if (std::string(c.step) == "start")
            ok = installer.startService();
        else
            ok = installer.removeServiceFile();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(shown(*h.engine), c.shown);
        EXPECT_EQ(h.services->calls, std::vector<std::string>{c.command});
        // Also holds for the row whose reload fails: the file is deleted before the manager is
        // called and is not put back.
        if (std::string(c.step) == "remove") {
            EXPECT_FALSE(exists(h.services->definitionPath())) << "the definition goes first";
        }
    }
}

TEST(ServiceInstaller, RemovingReportsWhatCannotBeRemovedAndNotAMissingDefinition)
{
    EngineHarness h;
    ServiceInstaller installer(*h.engine, *h.services, "/opt/qxcl");
    EXPECT_TRUE(installer.removeServiceFile()) << "never installed";
    EXPECT_EQ(shown(*h.engine), std::vector<std::string>{kRemoved});
    h.engine->shown.clear();
    // A folder in the place of the file makes the deletion fail for root too, which taking away
    // write permission would not. The error is then 21, EISDIR.
    ASSERT_EQ(mkdir(h.services->definitionPath().c_str(), 0755), 0);
    EXPECT_FALSE(installer.removeServiceFile());
    EXPECT_EQ(shown(*h.engine),
              std::vector<std::string>{"Failed to remove the Halvorn USB Sharing service, error 21 (Is a directory)"});
    EXPECT_TRUE(installer.serviceFileExists());
}

// Installs twice: from a build folder, where the program must be copied, and from the installed
// program itself, where it must not.
TEST(ServiceInstaller, InstallCopiesTheProgramAsRootsAndWritesTheDefinition)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing needs root";
    EngineHarness h;
    const std::string program = makeProgram(h.dir);
    h.engine->configFile = "/home/a b/qxcl.ini";
    ServiceInstaller installer(*h.engine, *h.services, program);
    ASSERT_TRUE(installer.installService()) << ::testing::PrintToString(shown(*h.engine));
    EXPECT_TRUE(shown(*h.engine).empty());

    const std::string installed = h.services->installedProgramPath();
    EXPECT_EQ(readFile(installed), "#!/bin/sh\nexit 0\n");
    struct stat status {};
    ASSERT_EQ(lstat(installed.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << "root runs it at every boot";
    EXPECT_EQ(status.st_gid, 0u);
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits, so 0755 also says that none of those three is set. The source had 0775, so the group's
    // write bit must have been taken away.
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "no one else may write it";
    EXPECT_FALSE(exists(installed + ".new"));

    const std::string definition = h.services->definitionPath();
    EXPECT_EQ(readFile(definition), "service of " + installed + " --config=/home/a b/qxcl.ini\n");
    ASSERT_EQ(lstat(definition.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_TRUE(h.services->calls.empty()) << "installing starts nothing";

    // Installing again from the installed program copies nothing.
    FakeCommands fakes;
    // This cp would fail, so an attempt to copy shows twice: the installation would return false
    // and the list of calls would not be empty.
    fakes.add("cp", "exit 1");
    // Without a configuration the definition must lose its --config part. That also shows that the
    // definition is written anew although the program is not copied.
    h.engine->configFile.clear();
    ServiceInstaller again(*h.engine, *h.services, installed);
    EXPECT_TRUE(again.installService()) << ::testing::PrintToString(shown(*h.engine));
    EXPECT_TRUE(fakes.calls("cp").empty());
    EXPECT_EQ(readFile(definition), "service of " + installed + "\n");
}

// Each row breaks one step of the installation. It must give false and one message, and leave
// neither a changed definition nor half-written files.
TEST(ServiceInstaller, InstallFailuresAreReportedAndLeaveTheInstalledServiceWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing needs root";
    struct Case {
        const char* name;
        const char* programName;
        const char* cp;         // fake cp body; null: the real one
        bool cpMissing;         // PATH without cp
        bool definitionFolderGone;
        bool diskFull;          // writes beyond a few bytes fail
        std::string shown;      // with <bin> for the program folder
    };
    const Case cases[] = {
        {"a program under another name", "qxcl-5.5.3", nullptr, false, false, false,
         "Error determining console path from \"<build>/qxcl-5.5.3\""},
        {"cp fails", "qxcl", "exit 1", false, false, false,
         "Failed copying Halvorn to <bin>, error 1 (exit status 1)"},
        {"cp cannot be started", "qxcl", nullptr, true, false, false,
         "Failed calling cp, copying Halvorn to <bin>, error 2 (No such file or directory)"},
        {"the definition cannot be created", "qxcl", nullptr, false, true, false,
         "Failed creating systemd unit, error 2 (No such file or directory)"},
        {"the definition cannot be written", "qxcl", nullptr, false, false, true,
         "Failed writing systemd unit, error 27 (File too large)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        FakeCommands fakes;
        const std::string program = makeProgram(h.dir, c.programName);
        if (c.cp)
            fakes.add("cp", c.cp);
        // Copied into a string at once, because a later setenv() may make the pointer from
        // getenv() invalid.
        const std::string path = std::getenv("PATH");
        // With this folder alone on PATH, and no fake cp added to it in this row, the search for
        // cp ends with ENOENT.
        if (c.cpMissing)
            setenv("PATH", fakes.folder().c_str(), 1);
        // The folder "gone" is not created, so opening a file in it fails with ENOENT. In the
        // other rows an earlier definition stands in place, to be compared after the failure.
        if (c.definitionFolderGone)
            h.services->definitionFile = h.dir.file("gone/qxcl.service");
        else
            writeFile(h.services->definitionPath(), "the installed service\n");
        const std::string definition = h.services->definitionPath();
        const std::string folder = h.dir.path();
        ServiceManager& manager = *h.services;
        if (c.diskFull) {
            // Copy first, so that only the definition meets the limit.
            ASSERT_EQ(std::system(("cp '" + program + "' '" + manager.installedProgramPath() + "'").c_str()), 0);
        }
        // Given the installed program as its own source, the installer skips cp. Otherwise cp
        // would inherit the limit of 8 bytes, fail on the 17 bytes of the program, and the row
        // would show the wrong message.
        ServiceInstaller installer(*h.engine, manager, c.diskFull ? manager.installedProgramPath() : program);
        rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        if (c.diskFull) {
            // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the
            // signal ignored, the write fails with EFBIG instead, the error 27 of the table.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            // Only the soft limit is lowered, so it can be raised again afterwards. Eight bytes
            // are enough for "service " and no more, so the definition breaks off in the middle.
            small.rlim_cur = 8;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        const bool ok = installer.installService();
        if (c.diskFull)
            setrlimit(RLIMIT_FSIZE, &saved);
        setenv("PATH", path.c_str(), 1);

        EXPECT_FALSE(ok);
        std::string expected = c.shown;
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<bin>", folder + "/bin"},
                                          {"<build>", h.dir.file("build")}})
            if (expected.find(mark) != std::string::npos)
                expected.replace(expected.find(mark), mark.size(), value);
        EXPECT_EQ(shown(*h.engine), std::vector<std::string>{expected});
        if (!c.definitionFolderGone) {
            EXPECT_EQ(readFile(definition), "the installed service\n") << "the installed service was lost";
            // Nothing half-made is left beside it.
            size_t entries = 0;
            // Counts names that start with "qxcl.service.", with the dot at the end: a temporary
            // file beside the definition matches, the definition itself does not.
            if (DIR* d = opendir(h.dir.path().c_str())) {
                while (dirent* entry = readdir(d))
                    entries += std::string(entry->d_name).find("qxcl.service.") == 0 ? 1 : 0;
                closedir(d);
            }
            EXPECT_EQ(entries, 0u);
            EXPECT_FALSE(exists(manager.installedProgramPath() + ".new"));
        }
    }
}

// --- the switches ------------------------------------------------------------------

TEST(ServiceSwitches, InstallRemoveAndRestartWithTheirExitStatuses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing needs root";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // "TRUE" stands for a running service, "FALSE" for a running desktop program, as the two
        // -i rows with their different messages show.
        const char* running; // the answer to IS SERVICE; null: none
        bool installedBefore;
        std::map<std::string, ProgramResult> results;
        std::vector<wxString> requests;
        std::vector<std::string> calls;
        std::vector<std::string> shown;
        int restarts;
        bool installedAfter;
        // Compared with processExitCode. It can be 0 although a failure was shown: -u without a
        // definition has nothing left to remove.
        int status;
    };
    const std::string notInstalled = "Failed to stop the Halvorn USB Sharing service, error 1 (exit status 1)\nstop";
    // A failed start with -w still restarts the client, but gives status 1 and skips the second IS
    // SERVICE. A failed start with -i is undone by "stop" and "reload", which add no messages of
    // their own. With -u the running program is first sent EXIT; if the stop then fails, an
    // existing definition is kept and the status is 1.
    const Case cases[] = {
        // After the start, the restarted service is asked for until it
        // answers (here: at once, or never within the bound of 0).
        {"-w, nothing runs: started and the client restarted", {"-w"}, nullptr, true, {},
         {"IS SERVICE", "IS SERVICE"}, {"start"}, {kInstalled}, 1, true, 0},
        {"-w, the service answers: stopped first", {"-w"}, "TRUE", true, {}, {"IS SERVICE", "IS SERVICE"},
         {"stop", "start"}, {kInstalled}, 1, true, 0},
        {"-w, the start fails: restarted all the same", {"-w"}, nullptr, true, {{"start", exitedWith(1)}},
         {"IS SERVICE"}, {"start"}, {"Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\nstart"},
         1, true, 1},
        {"-i", {"-i"}, nullptr, false, {}, {"IS SERVICE"}, {"start"}, {kInstalled}, 0, true, 0},
        {"-i, the start fails: undone", {"-i"}, nullptr, false, {{"start", exitedWith(1)}}, {"IS SERVICE"},
         {"start", "stop", "reload"}, {"Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\nstart"},
         0, false, 1},
        {"-i while the service runs", {"-i"}, "TRUE", true, {}, {"IS SERVICE"}, {},
         {"Halvorn is already running as a service"}, 0, true, 0},
        {"-i while the desktop program runs", {"-i"}, "FALSE", false, {}, {"IS SERVICE"}, {},
         {"Please quit Halvorn before installing as a service"}, 0, false, 1},
        {"-u", {"-u"}, "TRUE", true, {}, {"EXIT"}, {"stop", "reload"}, {kRemoved}, 0, false, 0},
        {"-u, the stop fails: kept", {"-u"}, "TRUE", true, {{"stop", exitedWith(1)}}, {"EXIT"}, {"stop"},
         {notInstalled}, 0, true, 1},
        {"-u of a service never installed", {"-u"}, nullptr, false, {{"stop", exitedWith(1)}}, {"EXIT"}, {"stop"},
         {notInstalled}, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.engine->scriptedRequests = true;
        if (c.running != nullptr) {
            h.engine->answers["IS SERVICE"] = c.running;
            h.engine->answers["EXIT"] = "OK";
        }
        h.engine->programPath = makeProgram(h.dir);
        // A bound of 0 allows one question after the start and no waiting, so a row without an
        // answer ends at once.
        h.engine->serviceAnswerWait = 0ms;
        if (c.installedBefore)
            writeFile(h.services->definitionPath(), "installed\n");
        h.services->results = c.results;
        std::vector<std::string> arguments{"qxcl"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // A global that outlives the row; without the reset, a 1 from the row before could pass
        // for this row's status.
        processExitCode = 0;
        // False for success and failure alike: with these switches the program does not go on to
        // its event loop, and the outcome is found in processExitCode.
        EXPECT_FALSE(runOnInit(*h.engine, arguments));
        EXPECT_EQ(h.engine->requests, c.requests);
        EXPECT_EQ(h.services->calls, c.calls);
        EXPECT_EQ(shown(*h.engine), c.shown);
        EXPECT_EQ(h.engine->restarts, c.restarts);
        EXPECT_EQ(exists(h.services->definitionPath()), c.installedAfter);
        EXPECT_EQ(processExitCode, c.status);
    }
    processExitCode = 0;
}

// What -i wrote goes again when the install fails; what it replaced comes
// back as it was, and the service manager is told only what undoes its part.
TEST(ServiceSwitches, AnInstallThatFailsIsUndone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing needs root";
    const std::string startFailed = "Failed to start the Halvorn USB Sharing service, error 1 (exit status 1)\nstart";
    struct Case {
        const char* name;
        bool installedBefore;
        bool definitionFolderGone;
        bool startFails;
        std::vector<std::string> calls;
        std::string shown;
        const char* programAfter;    // null: none
        const char* definitionAfter; // null: none
        int status;
    };
    // If nothing was installed before, a failed start is undone by stopping the service, deleting
    // both files and reloading. If an older service was replaced, its files come back and a reload
    // is enough, so "stop" is absent. If the definition could not be written, the manager has not
    // been called yet and there is nothing to tell it.
    const Case cases[] = {
        {"new, the start fails", false, false, true, {"start", "stop", "reload"}, startFailed, nullptr, nullptr, 1},
        {"replacing, the start fails", true, false, true, {"start", "reload"}, startFailed, "old program\n",
         "old definition\n", 1},
        {"new, the definition cannot be written", false, true, false, {},
         "Failed creating systemd unit, error 2 (No such file or directory)", nullptr, nullptr, 1},
        {"replacing the program, the definition cannot be written", true, true, false, {},
         "Failed creating systemd unit, error 2 (No such file or directory)", "old program\n", nullptr, 1},
        {"replacing, both succeed", true, false, false, {"start"}, kInstalled, "#!/bin/sh\nexit 0\n", "new", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.engine->scriptedRequests = true;
        h.engine->programPath = makeProgram(h.dir);
        ServiceManager& manager = *h.services;
        if (c.definitionFolderGone)
            h.services->definitionFile = h.dir.file("gone/qxcl.service");
        if (c.installedBefore) {
            writeFile(manager.installedProgramPath(), "old program\n");
            if (!c.definitionFolderGone)
                writeFile(manager.definitionPath(), "old definition\n");
        }
        if (c.startFails)
            h.services->results["start"] = exitedWith(1);
        processExitCode = 0;
        EXPECT_FALSE(runOnInit(*h.engine, {"qxcl", "-i"}));
        EXPECT_EQ(processExitCode, c.status);
        EXPECT_EQ(h.services->calls, c.calls);
        EXPECT_EQ(shown(*h.engine), std::vector<std::string>{c.shown});
        if (c.programAfter)
            EXPECT_EQ(readFile(manager.installedProgramPath()), c.programAfter);
        else
            EXPECT_FALSE(exists(manager.installedProgramPath()));
        if (c.definitionAfter == nullptr)
            EXPECT_FALSE(exists(manager.definitionPath()));
        else if (std::string(c.definitionAfter) == "new")
            EXPECT_EQ(readFile(manager.definitionPath()), "service of " + manager.installedProgramPath() + "\n");
        else
            EXPECT_EQ(readFile(manager.definitionPath()), c.definitionAfter);
        for (const std::string& path : {manager.installedProgramPath(), manager.definitionPath()})
            for (const char* suffix : {".old", ".new"})
                EXPECT_FALSE(exists(path + suffix)) << path + suffix;
    }
    processExitCode = 0;
}

// A relative path would mean another file once the service runs in a different working folder.
// "./sub/../my.ini" becomes the current folder plus "/my.ini". The folder "sub" is not created, so
// the path has to be shortened by its text and not by asking the disk.
TEST(ServiceSwitches, TheDefinitionNamesTheConfigurationByItsAbsolutePath)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing needs root";
    EngineHarness h;
    h.engine->scriptedRequests = true;
    h.engine->programPath = makeProgram(h.dir);
    const std::string here = h.dir.file("here");
    mkdir(here.c_str(), 0755);
    // The working folder belongs to the whole process, so it is saved here and put back before the
    // results are checked.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(here.c_str()), 0);
    processExitCode = 0;
    runOnInit(*h.engine, {"qxcl", "-i", "-c", "./sub/../my.ini"});
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(processExitCode, 0) << ::testing::PrintToString(shown(*h.engine));
    EXPECT_EQ(readFile(h.services->definitionPath()),
              "service of " + h.services->installedProgramPath() + " --config=" + here + "/my.ini\n");
}

// --- the install request of the desktop program ------------------------------------------

TEST(InstallRequest, WithoutDevicesInUseTheProgramEndsAndLaunchesTheInstallerAfterTheFlush)
{
    EngineHarness h;
    ASSERT_TRUE(h.start(false));
    // This value serves as a witness: it must be in the text recorded at the launch, so the
    // configuration has to be written out before the installer starts.
    ASSERT_TRUE(h.engine->configWriteInt("/General/MainFrameX", 42, false));
    EventRecorder recorder({EVT_APP_EXIT_REQUEST, EVT_SHUTDOWN, EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    postEvent(EVT_INSTALL_UNINSTALL_SERVICE);
    ASSERT_TRUE(recorder.waitFor(EVT_SHUTDOWN, 1, 15s));
    const auto requests = recorder.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].ask);
    EXPECT_EQ(recorder.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
    ASSERT_EQ(h.engine->installerLaunches.size(), 1u);
    EXPECT_NE(h.engine->installerLaunches[0].find("MainFrameX=42"), std::string::npos)
        << "launched before the configuration was flushed";
    EXPECT_EQ(h.engine->restarts, 0);
    EXPECT_EQ(h.engine->endedWith, std::vector<int>{0});
}

// Starts a process that runs the desktop program's launcher and ends at
// once; the fake pkexec records what it was given.
TEST(InstallRequest, TheLauncherHandsTheConfigurationToPkexecAsItIs)
{
    FakeCommands fakes;
    EngineHarness h;
    const std::string report = h.dir.file("report");
    // The sleep lets the launcher end first, so the command must outlive the process that started
    // it. The report is written under another name and then renamed, so it is complete as soon as
    // it exists. The brackets show where each argument begins and ends: a path with a blank stays
    // on one line.
    fakes.add("pkexec", "sleep 0.3\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + report +
                            ".tmp'\nmv '" + report + ".tmp' '" + report + "'");
    struct Case {
        const char* name;
        std::string configFile;
        std::string arguments;
    };
    // No shell may expand the path on its way: $HOME and the backquotes arrive as typed. Without a
    // configuration, -c is left out as well and not passed with an empty value.
    const Case cases[] = {
        {"blanks, quotes and $", "/home/a b/it's \"my\" $HOME `id`.ini",
         "[/opt/q x/qxcl]\n[-i]\n[-c]\n[/home/a b/it's \"my\" $HOME `id`.ini]\n"},
        {"no configuration", "", "[/opt/q x/qxcl]\n[-i]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The report of the row before would end the wait at once and be compared in place of the
        // new one.
        std::remove(report.c_str());
        h.engine->programPath = "/opt/q x/qxcl";
        h.engine->configFile = wxString::FromUTF8(c.configFile);
        const pid_t launcher = fork();
        ASSERT_GE(launcher, 0);
        // _exit() skips the exit handlers and the flushing of stdio buffers, both inherited from
        // the test process, which would otherwise run twice.
        if (launcher == 0) {
            h.engine->launchInstallerNow();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
        // waitpid() covers the launcher but not the pkexec it left behind, so the report is polled
        // for, at most 500 times 10 ms or about 5 seconds. If it does not come, the comparison
        // below fails.
        for (int i = 0; i < 500 && !exists(report); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(readFile(report), c.arguments);
    }
}

} // namespace

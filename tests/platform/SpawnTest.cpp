// Starting programs from an argument vector: no shell ever reads the path
// or the arguments, and a restarted client leads a session of its own.
#include "engine/LocalApplication.h"
#include "platform/process/Spawn.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A script that writes its arguments and its session id next to itself.
std::string makeReporter(const std::string& folder)
{
    const std::string path = folder + "/re port; touch INJECTED $(id).sh";
    std::ofstream(path) << "#!/bin/sh\n"
                           "out=\"$(dirname \"$0\")/report\"\n"
                           "printf '%s|' \"$@\" > \"$out.tmp\"\n"
                           "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\" >> \"$out.tmp\"\n"
                           "mv \"$out.tmp\" \"$out\"\n";
    chmod(path.c_str(), 0755);
    return path;
}

bool waitForFile(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Spawn, PathsAndArgumentsAreOnlyText)
{
    TempDir dir;
    const std::string script = makeReporter(dir.path());
    SpawnOptions options;
    options.searchPath = false;
    int error = 0;
    const pid_t pid = spawnProgram({script, "a b", "$HOME", "x;y"}, options, error);
    ASSERT_GT(pid, 0) << error;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string report = readFile(dir.file("report"));
    EXPECT_EQ(report.substr(0, report.find("sid=")), "a b|$HOME|x;y|");
    EXPECT_NE(access(dir.file("INJECTED").c_str(), F_OK), 0) << "a shell ran part of the path";
}

TEST(Spawn, TheRestartedClientRunsInASessionOfItsOwnWithItsArguments)
{
    TempDir dir;
    const std::string script = makeReporter(dir.path());
    restartProgramAsync(script, {"-c", "a b", "-g"});
    ASSERT_TRUE(waitForFile(dir.file("report")));
    const std::string report = readFile(dir.file("report"));
    EXPECT_EQ(report.substr(0, report.find("sid=")), "-c|a b|-g|");
    const size_t sid = report.find("sid=");
    const size_t pid = report.find(" pid=");
    ASSERT_NE(sid, std::string::npos);
    ASSERT_NE(pid, std::string::npos);
    EXPECT_EQ(report.substr(sid + 4, pid - sid - 4), report.substr(pid + 5, report.find('\n') - pid - 5))
        << "the session leader is the restarted program itself";
    EXPECT_NE(access(dir.file("INJECTED").c_str(), F_OK), 0);
    // Reap it: the test process stays.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(Spawn, AProgramThatCannotStartSaysWhy)
{
    TempDir dir;
    testing::internal::CaptureStderr();
    restartProgramAsync(dir.file("no such program"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Error 2 async restarting client, No such file or directory");
}

// A run's result names the command and keeps the start of what it wrote,
// cut back to whole lines at the limit (a cut line may end inside a
// character); what onOutput takes is not kept.
TEST(Spawn, ARunKeepsTheStartOfWhatItSaidInWholeLines)
{
    struct Case {
        const char* name;
        const char* script;
        std::string output;
    };
    std::string lines;
    while (lines.size() + 11 <= ProgramResult::kKeptOutput)
        lines += "0123456789\n";
    const Case cases[] = {
        {"both streams", "echo out; echo err >&2; exit 3", "out\nerr\n"},
        {"more than the limit", "yes 0123456789 | head -c 100000", lines},
        {"one line longer than the limit", "head -c 100000 /dev/zero | tr '\\0' x",
         std::string(ProgramResult::kKeptOutput, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = runProgramFor({"sh", "-c", c.script}, 30s);
        EXPECT_TRUE(result.started());
        EXPECT_EQ(result.command, std::string("sh -c ") + c.script);
        EXPECT_EQ(result.output, c.output);
    }
    std::string taken;
    const ProgramResult result =
        runProgramFor({"sh", "-c", "echo out"}, 30s, [&](const char* data, size_t size) { taken.append(data, size); });
    EXPECT_EQ(taken, "out\n");
    EXPECT_EQ(result.output, "");
}

} // namespace

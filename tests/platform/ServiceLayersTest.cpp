// The layers under the service installer and Debug Mode: the systemd unit's
// text and the systemctl commands, the journal read back with its fallback,
// and pkexec started so that it outlives its caller. System commands are
// fakes first on PATH; nothing here touches the real system.
#include "platform/service/Elevation.h"
#include "platform/service/ServiceManager.h"
#include "platform/syslog/SystemLog.h"
#include "tests/platform/FakeCommands.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The whole expected unit, in which only the ExecStart value varies, so the comparison also
// catches a stray line let through by the quoting.
std::string unitWith(const std::string& execStart)
{
    return "[Unit]\nDescription=Halvorn USB Sharing\nAfter=network.target\n\n[Service]\nExecStart=" + execStart +
           "\n\n[Install]\nWantedBy=multi-user.target\n";
}

TEST(SystemdUnit, TextAndQuotingOfTheConfiguration)
{
    const std::string program = "\"/usr/local/bin/qxcl\" \"--log=OSEventLog\" \"-n\"";
    struct Case {
        const char* name;
        std::string configFile;
        std::string execStart;
    };
    // systemd expands % specifiers and $ variables in ExecStart even inside double quotes, so both
    // are doubled: /srv/100%/$HOME becomes /srv/100%%/$$HOME. A double quote or backslash gets a
    // backslash in front, while single quotes stay. Control characters become \x escapes, so a
    // newline turns into \x0a and the value remains on its one line.
    const Case cases[] = {
        {"no configuration: three arguments", "", program},
        {"plain path", "/home/ann/qxcl.ini", program + " \"--config=/home/ann/qxcl.ini\""},
        {"blanks", "/home/ann/my files/q x.ini", program + " \"--config=/home/ann/my files/q x.ini\""},
        {"specifier and variable", "/srv/100%/$HOME/${X}.ini", program + " \"--config=/srv/100%%/$$HOME/$${X}.ini\""},
        {"quotes and backslashes", "/a \"b\" 'c'\\d.ini", program + " \"--config=/a \\\"b\\\" 'c'\\\\d.ini\""},
        {"a line end cannot start a directive", "/a\nExecStartPre=/bin/evil\t.ini",
         program + " \"--config=/a\\x0aExecStartPre=/bin/evil\\x09.ini\""},
    };
    const auto manager = makeSystemdServiceManager();
    EXPECT_EQ(manager->definitionPath(), "/etc/systemd/system/qxcl.service");
    EXPECT_EQ(manager->installedProgramPath(), "/usr/local/bin/qxcl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager->definitionText(c.configFile), unitWith(c.execStart));
    }
}

TEST(SystemdUnit, CommandsAndHowTheyEnd)
{
    FakeCommands fakes;
    // The fake ends daemon-reload with RELOAD_STATUS and other commands with SYSTEMCTL_STATUS,
    // both 0 when unset. It inherits the environment of the test process, so setenv steers it.
    fakes.add("systemctl", "case \"$1\" in daemon-reload) [ \"${RELOAD_STATUS:-0}\" = 0 ] || echo 'Access denied' >&2\n"
                           "exit \"${RELOAD_STATUS:-0}\";; esac\n"
                           "exit \"${SYSTEMCTL_STATUS:-0}\"");
    const auto manager = makeSystemdServiceManager(5s);

    EXPECT_TRUE(manager->stop().succeeded());
    EXPECT_TRUE(manager->start().succeeded());
    EXPECT_TRUE(manager->reload().succeeded());
    // stop is the disable, start is a daemon-reload followed by the enable, and reload is the last
    // daemon-reload.
    EXPECT_EQ(fakes.calls("systemctl"), (std::vector<std::string>{"disable --now qxcl.service", "daemon-reload",
                                                                  "enable --now qxcl.service", "daemon-reload"}));

    // A failed reload ends the start before the service is enabled; the
    // result says which command failed and what it said.
    setenv("RELOAD_STATUS", "4", 1);
    ProgramResult result = manager->start();
    // Unset right after the call, since the environment belongs to the whole process and would
    // steer the calls that follow.
    unsetenv("RELOAD_STATUS");
    EXPECT_TRUE(result.started());
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_EQ(result.command, "systemctl daemon-reload");
    EXPECT_EQ(result.output, "Access denied\n");
    EXPECT_EQ(fakes.calls("systemctl").back(), "daemon-reload");

    setenv("SYSTEMCTL_STATUS", "5", 1);
    result = manager->stop();
    unsetenv("SYSTEMCTL_STATUS");
    EXPECT_EQ(result.exitStatus, 5);

    // Not to be found at all.
    const std::string path = std::getenv("PATH");
    TempDir empty;
    // An empty folder as the whole PATH hides the fake as well as a real systemctl, so the lookup
    // ends in ENOENT.
    setenv("PATH", empty.path().c_str(), 1);
    result = manager->stop();
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(result.started());
    EXPECT_EQ(result.startError, ENOENT);
}

// Collects what a read hands over.
class Collected : public SystemLog::LineSink {
public:
    void restart() override
    {
        // A restart drops what came so far, so lines of a journal that failed midway are not mixed
        // with those of the file.
        ++restarts;
        lines.clear();
    }
    void line(const std::string& text) override { lines.push_back(text); }
    int restarts = 0;
    std::vector<std::string> lines;
};

TEST(JournalSystemLog, TheJournalFirstThenTheSyslogFile)
{
    FakeCommands fakes;
    TempDir dir;
    const std::string syslog = dir.file("syslog");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Its last line has no newline and must still be handed over.
    std::ofstream(syslog) << "file line 1\nfile line 2 without end";
    const std::string lines = dir.file("journal-lines");
    std::ofstream(lines) << "journal line 1\njournal line 2\n";
    // Prints its lines, then fails or hangs as told.
    fakes.add("journalctl", "cat '" + lines + "'\ncase \"$JOURNAL\" in fail) exit 1;; hang) exec sleep 30;; esac");

    struct Case {
        const char* name;
        const char* journal;
        bool fileThere;
        bool read;
        std::vector<std::string> lines;
        int error;
    };
    // In the fail and hang cases the fake has printed both journal lines before it fails or hangs,
    // so the expected lines also show that these were thrown away. The hang must be cut at the 500
    // ms given to the log; through exec the sleep takes over the script's own process, so ending
    // that process ends the sleep.
    const Case cases[] = {
        {"journal", "ok", true, true, {"journal line 1", "journal line 2"}, 0},
        {"journal fails: the file, from its start", "fail", true, true, {"file line 1", "file line 2 without end"}, 0},
        {"journal runs out of time", "hang", true, true, {"file line 1", "file line 2 without end"}, 0},
        {"neither", "fail", false, false, {}, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("JOURNAL", c.journal, 1);
        const auto log = makeJournalSystemLog(500ms, c.fileThere ? syslog : dir.file("no-such-file"));
        Collected collected;
        int error = 0;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(log->read(1700000000, collected, error), c.read);
        // 10 s is well below the fake's sleep of 30 s, so a read that waited for it to end would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        EXPECT_EQ(error, c.error);
        if (c.read) {
            EXPECT_EQ(collected.lines, c.lines);
        }
    }
    unsetenv("JOURNAL");
    // front is the call of the first case. The seconds arrive behind an @, which systemd reads as
    // a time since the epoch.
    EXPECT_EQ(fakes.calls("journalctl").front(), "--no-pager --quiet --output=short --since=@1700000000");
}

TEST(JournalSystemLog, FlushReturnsWithinItsLimit)
{
    const auto log = makeJournalSystemLog();
    EXPECT_TRUE(log->flush(30s));
}

// Forks a process that starts pkexec through startElevated and ends at
// once; the fake pkexec looks at its parent a moment later.
TEST(Elevation, PkexecOutlivesItsCallerAndGetsEveryArgumentAsItIs)
{
    FakeCommands fakes;
    TempDir dir;
    const std::string report = dir.file("report");
    // The half second lets the caller end first, so ps reports the parent that pkexec is left
    // with. The report is written under a .tmp name and then renamed, so it appears under its
    // final name only when complete, which the polling below relies on.
    fakes.add("pkexec", "sleep 0.5\n"
                        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + report + ".tmp'\n"
                        "ppid=$(ps -o ppid= -p $$ | tr -d ' ')\n"
                        "echo \"parent=$(ps -o comm= -p \"$ppid\") alive=$(kill -0 \"$ppid\" && echo yes) "
                        "one=$([ \"$ppid\" = 1 ] && echo yes)\" >> '" + report + ".tmp'\n"
                        "mv '" + report + ".tmp' '" + report + "'");
    // Blanks, quotes, $HOME, backquotes and $( ) would be changed by a shell, so getting them back
    // as they are shows that none read them.
    const std::vector<std::string> argv{"/opt/q x/qxcl", "-i", "-c", "/home/a b/\"q\" '$HOME' `id` $(id).ini"};

    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        int error = 0;
        // _exit ends the child here; running on would reach the destructors of fakes and dir,
        // which remove folders the parent still needs.
        _exit(startElevated(argv, error) > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (int i = 0; i < 500 && access(report.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    // one= is empty because the parent is not process 1: a living setsid stands between.
    EXPECT_EQ(readFile(report), "[/opt/q x/qxcl]\n[-i]\n[-c]\n[/home/a b/\"q\" '$HOME' `id` $(id).ini]\n"
                                "parent=setsid alive=yes one=\n");
}

} // namespace

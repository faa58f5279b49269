/*
 * Tests three log targets by where their records end up: FileCustomLog in a file, MemoryCustomLog
 * in a snapshot and in events, PosixEventLog in the system log socket. The file tests work in a
 * temporary directory and read the file back, with StderrCapture collecting what goes to standard
 * error. Where events are checked, an EventRecorder is set up first, then the log is used, then
 * the event queue is pumped, since posted events arrive only then. The system log test runs in a
 * forked child because it replaces /dev for its whole process.
 */
#include "foundation/CustomLog.h"
#include "foundation/ThreadEvents.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// std::getline drops the line ends, so a final line feed adds no empty entry: "a\nb\n" gives two
// lines, not three.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        result.push_back(line);
    return result;
}

// wxLogRecordInfo keeps only pointers to its texts, so they are literals that outlive any stored
// record. The function name "test" is looked for again in the memory log test.
wxLogRecordInfo here()
{
    return wxLogRecordInfo(__FILE__, __LINE__, "test", "qxcl");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qxcl-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself, not just the C stream, so output through stdio, C++ streams
    // or plain writes is caught alike. The flush comes first, or text buffered earlier would land
    // in the capture file.
    StderrCapture()
    {
        fflush(stderr);
        saved = dup(2);
        char pattern[] = "/tmp/qxcl-stderr-XXXXXX";
        const int fd = mkstemp(pattern);
        path = pattern;
        dup2(fd, 2);
        // Descriptor 2 now refers to the same open file, so the first descriptor is no longer
        // needed.
        close(fd);
    }
    ~StderrCapture()
    {
        restore();
        unlink(path.c_str());
    }
    // Ends the capture before reading: whatever is written afterwards goes to the real standard
    // error again. Call it once the code under test has finished writing.
    std::string text()
    {
        restore();
        return readFile(path);
    }

private:
    void restore()
    {
        // A negative value marks the redirection as already undone. text() and the destructor both
        // come here, and a second dup2 would use a closed descriptor.
        if (saved < 0)
            return;
        // Buffered text still belongs to the capture and must reach the file before descriptor 2
        // is switched back.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
    }
    int saved = -1;
    std::string path;
};

// The time stamp takes 19 characters: 10 for the date, a blank and 8 for the time. That is why the
// tests compare from substr(19), which begins with the blank before the level prefix.
const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (FATAL :|ERROR :|WARN  :|INFO  :).*)");

using FileLog = TempDir;

TEST_F(FileLog, WritesOneLinePerRecordWithTheLevelPrefix)
{
    const std::string path = dir + "/client.log";
    {
        FileCustomLog log(path);
        ASSERT_TRUE(log.isOpen());
        // LogRecord is called directly, because the usual wxLogFatalError call would end the
        // program.
        const std::pair<wxLogLevel, const char*> levels[] = {
            {wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"}, {wxLOG_Warning, "WARN  :"},
            {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"}, {wxLOG_Info, "INFO  :"},
            {wxLOG_Debug, "INFO  :"},
        };
        for (const auto& level : levels)
            log.LogRecord(level.first, wxString::FromUTF8("m\xc3\xa9ssage"), here());
    }
    const std::vector<std::string> written = lines(readFile(path));
    // Seven records plus the start line that the log writes when it opens; hence the offset of one
    // between prefixes and written below.
    ASSERT_EQ(written.size(), 8u);
    EXPECT_TRUE(std::regex_match(written[0], kLine));
    EXPECT_EQ(written[0].substr(19), " INFO  :Log Started");
    const char* prefixes[] = {"FATAL :", "ERROR :", "WARN  :", "INFO  :", "INFO  :", "INFO  :", "INFO  :"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_TRUE(std::regex_match(written[i + 1], kLine)) << written[i + 1];
        EXPECT_EQ(written[i + 1].substr(19), std::string(" ") + prefixes[i] + "m\xc3\xa9ssage");
    }
}

TEST_F(FileLog, AppendsToAnExistingFileAndKeepsLineBreaksInMessages)
{
    const std::string path = dir + "/client.log";
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the log opens it.
    std::ofstream(path) << "earlier content\n";
    {
        FileCustomLog log(path);
        log.LogRecord(wxLOG_Message, "first\nsecond", here());
    }
    const std::vector<std::string> written = lines(readFile(path));
    // One earlier line, the start line and two lines from one record. The part after the line
    // break gets no time stamp or prefix of its own.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0], "earlier content");
    EXPECT_EQ(written[1].substr(19), " INFO  :Log Started");
    EXPECT_EQ(written[2].substr(19), " INFO  :first");
    EXPECT_EQ(written[3], "second");
}

TEST_F(FileLog, AFileThatCannotBeOpenedIsReportedOnceAndRecordsGoToStandardError)
{
    EventRecorder boxes({EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    // The directory "missing" is never created, so opening the file has to fail.
    const std::string path = dir + "/missing/client.log";
    StderrCapture capture;
    {
        FileCustomLog log(path);
        EXPECT_FALSE(log.isOpen());
        log.LogRecord(wxLOG_Warning, "to the console", here());
    }
    // Read before pumping, so that nothing printed while events are delivered gets into the
    // captured text.
    const std::string err = capture.text();
    pumpEvents();
    ASSERT_EQ(boxes.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 1u);
    MessageBoxEvent box;
    ASSERT_TRUE(readPayload(*boxes.events(EVT_DISPLAY_SINGLE_MESSAGE_BOX)[0], box));
    EXPECT_EQ(box.style, 516);
    EXPECT_EQ(box.message, "The log file " + path + " cannot be opened (2)");
    const std::vector<std::string> errLines = lines(err);
    // Just the record itself: neither a start line nor a second complaint about the file may show
    // up here.
    ASSERT_EQ(errLines.size(), 1u) << err;
    EXPECT_TRUE(std::regex_match(errLines[0], kLine));
    EXPECT_EQ(errLines[0].substr(19), " WARN  :to the console");
}

TEST_F(FileLog, ClearingLeavesOnlyAFreshStartLineEvenWhenTheFileWasDeleted)
{
    const std::string path = dir + "/client.log";
    FileCustomLog log(path);
    log.LogRecord(wxLOG_Error, "before clear", here());

    // The test binds no handler of its own, so this also shows that the log listens for the clear
    // event itself. It stays open all the while, so the file is read under a live log.
    postEvent(EVT_CLEAR_LOG); // through the bus, as the viewer and IPC do
    pumpEvents();
    std::vector<std::string> written = lines(readFile(path));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].substr(19), " INFO  :Log Started");

    // With the file gone, clearing must name it on standard error and still create it anew.
    // clear() is called directly this time, so the capture covers just that call.
    unlink(path.c_str());
    StderrCapture capture;
    wxThreadEvent clearEvent(wxEVT_THREAD, EVT_CLEAR_LOG);
    log.clear(clearEvent);
    EXPECT_NE(capture.text().find("client.log"), std::string::npos);
    written = lines(readFile(path));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].substr(19), " INFO  :Log Started");
}

TEST(MemoryLog, EachRecordQueuesOneItemInOrderAndClearAlwaysReports)
{
    EventRecorder recorder({EVT_LOG_ITEM, EVT_LOG_CLEARED});
    MemoryCustomLog log;

    wxThreadEvent clearEvent(wxEVT_THREAD, EVT_CLEAR_LOG);
    log.clear(clearEvent); // already empty: still reported
    for (int i = 0; i < 3; ++i)
        log.LogRecord(wxLOG_Warning, wxString::Format("record %d", i), here());
    // Nothing has been pumped yet, so records enter the snapshot when they are logged, not when
    // their events are delivered.
    EXPECT_EQ(log.snapshot().size(), 3u);

    pumpEvents();
    EXPECT_EQ(recorder.order(), (std::vector<int>{EVT_LOG_CLEARED, EVT_LOG_ITEM, EVT_LOG_ITEM, EVT_LOG_ITEM}));
    const auto items = recorder.events(EVT_LOG_ITEM);
    for (int i = 0; i < 3; ++i) {
        LogItemEvent item;
        ASSERT_TRUE(readPayload(*items[i], item));
        EXPECT_EQ(item.message, wxString::Format("record %d", i));
        EXPECT_EQ(item.level, static_cast<wxLogLevel>(wxLOG_Warning));
        EXPECT_STREQ(item.info.func, "test");
    }

    // Forgets the events counted so far; otherwise the EVT_LOG_CLEARED from the start of the test
    // would make the count below 2.
    recorder.clear();
    postEvent(EVT_CLEAR_LOG);
    pumpEvents();
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(recorder.count(EVT_LOG_CLEARED), 1u);
}

TEST(MemoryLog, RecordsFromWorkerThreadsArriveOnTheMainThreadInOrder)
{
    EventRecorder recorder({EVT_LOG_ITEM});
    // Allocated with new because SetActiveTarget hands back the target it replaces, and the delete
    // at the end of the test frees this log that way.
    MemoryCustomLog* log = new MemoryCustomLog;
    wxLog* previous = wxLog::SetActiveTarget(log);
    std::thread worker([] {
        for (int i = 0; i < 50; ++i)
            wxLogMessage("worker %d", i);
    });
    worker.join();
    EXPECT_TRUE(recorder.waitFor(EVT_LOG_ITEM, 50));
    const auto items = recorder.events(EVT_LOG_ITEM);
    ASSERT_EQ(items.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        LogItemEvent item;
        ASSERT_TRUE(readPayload(*items[i], item));
        EXPECT_EQ(item.message, wxString::Format("worker %d", i));
    }
    EXPECT_EQ(log->snapshot().size(), 50u);
    delete wxLog::SetActiveTarget(previous);
}

// As at shutdown, where the framework deletes the application object before
// the log target.
class WithoutApplication {
public:
    // Only hides the application object and does not delete it, so the destructor can put the same
    // one back for the tests that follow.
    WithoutApplication() : app(wxApp::GetInstance()) { wxApp::SetInstance(nullptr); }
    ~WithoutApplication() { wxApp::SetInstance(app); }
    // A copy would restore the application when it is destroyed, while the original still counts
    // on it being hidden.
    WithoutApplication(const WithoutApplication&) = delete;
    WithoutApplication& operator=(const WithoutApplication&) = delete;

private:
    wxAppConsole* app;
};

// Queueing a record's item without an application object used to log a
// warning, which the memory log queued again, without end.
TEST(MemoryLog, WithoutAnApplicationRecordsAreKeptAndNothingLoops)
{
    EventRecorder recorder({EVT_LOG_ITEM, EVT_SHUTDOWN});
    MemoryCustomLog* log = new MemoryCustomLog;
    wxLog* previous = wxLog::SetActiveTarget(log);
    StderrCapture capture;
    {
        WithoutApplication gone;
        wxLogMessage("after the application");
        // Flushing gives any warning raised while the record was queued the chance to reach the
        // log, where it would raise the size above 1.
        wxLog::FlushActive();
        EXPECT_EQ(log->snapshot().size(), 1u);
        // A post that is dropped says so on standard error, not in the log.
        postEvent(EVT_SHUTDOWN);
        wxLog::FlushActive();
        EXPECT_EQ(log->snapshot().size(), 1u);
    }
    const std::string err = capture.text();
    delete wxLog::SetActiveTarget(previous);
    // Exactly one line: the log item that could not be queued is dropped silently, and only the
    // explicit post is reported.
    EXPECT_EQ(lines(err), std::vector<std::string>{"Thread event 34 dropped: no application object"});
    // The application is back by now, so an event that had been held and not dropped would be
    // delivered here.
    pumpEvents();
    EXPECT_TRUE(recorder.order().empty());
}

// The system log is reached through /dev/log; in a private mount namespace
// the test binds its own socket there and reads what arrives.
TEST(PosixLog, EveryRecordArrivesWithAlertPriority)
{
    // The child must leave through _exit on every path. Returning would carry on with the
    // remaining tests in a second process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Mounts are made private before /dev is covered, so the change does not spread to other
        // namespaces. Exit code 77 tells the parent that this environment does not allow it, and
        // the test is skipped.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        // A datagram socket keeps message bounds, so one recv returns one log record. It is bound
        // before the log exists, so a receiver is there from the first record on.
        const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/dev/log");
        if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(3);
        PosixEventLog log;
        log.LogRecord(wxLOG_Warning, "a warning", wxLogRecordInfo());
        // Were the text passed on as a format string, the "%s" would be replaced and the search
        // for it below would fail.
        log.LogRecord(wxLOG_Info, "%s is not a format", wxLogRecordInfo());
        const char* expected[] = {"a warning", "%s is not a format"};
        for (const char* text : expected) {
            char buffer[512] = {};
            const ssize_t n = recv(server, buffer, sizeof buffer - 1, 0);
            if (n <= 0)
                _exit(4);
            // The number in angle brackets is facility times 8 plus severity: 1 * 8 + 1 = 9. A
            // warning and an info record are both expected to carry it.
            const std::string message(buffer, static_cast<size_t>(n));
            // <9>: user facility, alert priority.
            if (message.rfind("<9>", 0) != 0 || message.find("Halvorn") == std::string::npos ||
                message.find(text) == std::string::npos)
                _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked first. Of the codes, 3 means
    // bind failed, 4 that nothing was received and 5 that the content was wrong.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

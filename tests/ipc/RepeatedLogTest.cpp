// What the server writes of lines that a client can provoke again and again:
// each told once, the rest counted.
#include "ipc/RepeatedLog.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;

namespace {

const char* const kFailure = "IPC Server could not do %s";

wxString failure(const char* what)
{
    return wxString::Format(kFailure, what);
}

// A clock that moves only when the test moves it, so that what falls within
// a window does, however slowly the test runs.
struct TestClock {
    RepeatedLog::Clock::time_point time = RepeatedLog::Clock::now();
    std::function<RepeatedLog::Clock::time_point()> source()
    {
        return [this] { return time; };
    }
};

TEST(RepeatedLog, TwoThingsThatFailAtOnceAreEachToldOnce)
{
    LogCapture log;
    RepeatedLog repeated;
    for (int i = 0; i < 5; ++i) {
        for (const char* path : {"/tmp/a", "/tmp/b"})
            repeated.write(wxLOG_Error, kFailure, failure(path), RepeatedLog::Until::Changed, path);
    }
    EXPECT_EQ(log.count(wxLOG_Error, failure("/tmp/a").ToStdString()), 1u);
    EXPECT_EQ(log.count(wxLOG_Error, failure("/tmp/b").ToStdString()), 1u);
    EXPECT_TRUE(repeated.ended(kFailure, "/tmp/a"));
    EXPECT_EQ(log.countContaining(wxLOG_Error, "IPC Server: 4 more like \"" + failure("/tmp/a").ToStdString() + "\" in "),
              1u);
}

TEST(RepeatedLog, AFailureThatComesAndGoesIsToldOnceAndCountedOnceItsWindowIsOver)
{
    LogCapture log;
    const auto window = 60s;
    TestClock clock;
    RepeatedLog repeated(window, clock.source());
    for (int i = 0; i < 5; ++i) {
        repeated.write(wxLOG_Message, kFailure, failure("accept"), RepeatedLog::Until::Changed);
        // Only the first end follows a line that was written.
        EXPECT_EQ(repeated.ended(kFailure), i == 0) << i;
    }
    EXPECT_EQ(log.count(failure("accept").ToStdString()), 1u);
    clock.time += window;
    repeated.write(wxLOG_Message, "another %s", "another line");
    EXPECT_EQ(log.countContaining(wxLOG_Message, "IPC Server: 4 more like \"" + failure("accept").ToStdString() + "\" in "),
              1u);
    // Over, it is told again.
    repeated.write(wxLOG_Message, kFailure, failure("accept"), RepeatedLog::Until::Changed);
    EXPECT_EQ(log.count(wxLOG_Message, failure("accept").ToStdString()), 2u);
}

TEST(RepeatedLog, ACountWhoseWindowIsOverIsWrittenWithTheNextLine)
{
    LogCapture log;
    const auto window = 60s;
    TestClock clock;
    RepeatedLog repeated(window, clock.source());
    for (int i = 0; i < 3; ++i)
        repeated.message("IPC Server dropped %s", "an answer");
    clock.time += window;
    // Of another kind, with nobody to flush the counts meanwhile.
    repeated.message("IPC Server closed %s", "a connection");
    const std::vector<LogCapture::Record> records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "IPC Server dropped an answer");
    EXPECT_EQ(records[1].text.rfind("IPC Server: 2 more like \"IPC Server dropped an answer\" in ", 0), 0u)
        << records[1].text;
    EXPECT_EQ(records[2].text, "IPC Server closed a connection");
}

} // namespace

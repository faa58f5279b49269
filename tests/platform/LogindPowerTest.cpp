// The logind backend of the sleep notifications against a bus of the
// test's own with a fake logind on it.
#include "platform/power/PowerNotifier.h"
#include "tests/platform/FakeLogind.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Event = PowerNotifier::Event;

class LogindPower : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without dbus-daemon skips
    // these tests and does not fail them.
    void SetUp() override
    {
        if (bus.address().empty())
            GTEST_SKIP() << "dbus-daemon could not be started";
    }

    // The next notification within a few seconds.
    Event next(PowerNotifier& notifier)
    {
        // None only means that a slice passed without news, so up to five slices of 1 s are tried.
        for (int slice = 0; slice < 5; ++slice) {
            const Event event = notifier.waitEvent(1s);
            if (event != Event::None)
                return event;
        }
        return Event::None;
    }

    // Declared before bus, whose constructor needs the path; the folder also outlives the bus that
    // listens in it.
    TempDir dir;
    PrivateBus bus{dir.path()};
};

TEST_F(LogindPower, SleepWaitsForTheLockAndWakeTakesANewOne)
{
    FakeLogind logind;
    std::string error;
    ASSERT_TRUE(logind.start(bus.address(), error)) << error;
    std::unique_ptr<PowerNotifier> notifier = makeLogindPowerNotifier(bus.address());
    ASSERT_TRUE(notifier->open(error)) << error;
    // open itself takes the first lock, so index 0 exists before a sleep is announced.
    ASSERT_EQ(logind.inhibitCount(), 1u);
    EXPECT_FALSE(logind.released(0));

    logind.emitPrepareForSleep(true);
    EXPECT_EQ(next(*notifier), Event::WillSleep);
    // A check that nothing happens has to wait out its whole time, hence 100 ms here against 2000
    // ms for the release that must come.
    EXPECT_FALSE(logind.waitReleased(0, 100)) << "the sleep must wait until it is allowed";
    notifier->allowSleep();
    EXPECT_TRUE(logind.waitReleased(0, 2000));

    logind.emitPrepareForSleep(false);
    EXPECT_EQ(next(*notifier), Event::HasPoweredOn);
    // The released lock at index 0 still counts, because the list of read ends only grows until
    // stop.
    ASSERT_EQ(logind.inhibitCount(), 2u) << "the next sleep is held off again";
    EXPECT_FALSE(logind.released(1));

    notifier->close();
    EXPECT_TRUE(logind.waitReleased(1, 2000));
}

TEST_F(LogindPower, ASliceWithoutNotificationsEndsOnTime)
{
    FakeLogind logind;
    std::string error;
    ASSERT_TRUE(logind.start(bus.address(), error)) << error;
    std::unique_ptr<PowerNotifier> notifier = makeLogindPowerNotifier(bus.address());
    ASSERT_TRUE(notifier->open(error)) << error;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(notifier->waitEvent(300ms), Event::None);
    const auto took = std::chrono::steady_clock::now() - before;
    // Of the 300 ms asked for, a return before 250 ms means the wait was cut short, one after 1500
    // ms that it overran.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
}

TEST_F(LogindPower, WithoutLogindOrWithoutABusNothingOpens)
{
    struct Case {
        const char* name;
        std::string address;
    };
    const Case cases[] = {
        {"a bus without logind", bus.address()},
        {"no bus", "unix:path=" + dir.file("nobody-listens")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PowerNotifier> notifier = makeLogindPowerNotifier(c.address);
        std::string error;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(notifier->open(error));
        EXPECT_FALSE(error.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
        // close also follows a failed open, so it has to cope with a notifier that never opened.
        notifier->close();
    }
}

} // namespace

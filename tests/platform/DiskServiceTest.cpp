// The disk service: disk look-up through the device registry, and the
// unmount command run directly (no shell) with fakes first on PATH.
#include "platform/usbhost/DiskService.h"
#include "tests/platform/FakeCommands.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Runs the disk service from its parts up to the whole: the check on disk names, the runner that
// starts a program and waits for it, the look-up of disks by controller and address, and the
// unmount that relies on the name check and the command. Fake commands record their arguments, so
// a test can tell what was run as well as what was returned. The look-up tests need a registry
// filled first, while the unmount tests work with an empty one.
TEST(DiskService, PlainDiskNames)
{
    struct Case {
        std::string name;
        bool plain;
    };
    // Length 64 passes and 65 does not. The last name is built with its length, 5, because a plain
    // literal would stop at the zero byte and test "disk" instead.
    const Case cases[] = {
        {"disk4", true},           {"disk12s3", true},       {"", false},
        {"../etc/passwd", false},  {"disk4/..", false},      {"-force", false},
        {"disk4 ; reboot", false}, {"disk4$(id)", false},    {std::string(64, 'd'), true},
        {std::string(65, 'd'), false}, {std::string("disk\0", 5), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPlainDiskName(c.name), c.plain) << c.name;
}

TEST(DiskService, RunProgramReportsTheExitStatusAndPassesArgumentsVerbatim)
{
    FakeCommands fakes;
    fakes.add("ok");
    fakes.add("fails", "exit 3");
    fakes.add("signalled", "kill -9 $$");
    // 2000 lines of 33 bytes make 66000, just over the 65536 a pipe commonly holds: if the output
    // were piped and left unread, the command would block until the 10s limit and give -1.
    fakes.add("chatty", "i=0; while [ $i -lt 2000 ]; do echo 'line of output that nobody reads'; i=$((i+1)); done");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {"success", {"ok", "a b", "$(id); rm -rf /", "*"}, 0},
        {"exit status", {"fails"}, 3},
        {"killed by a signal", {"signalled"}, -1},
        {"not on PATH", {"qx-no-such-program"}, -1},
        {"no argv", {}, -1},
        {"output drained", {"chatty"}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runProgram(c.argv, 10s), c.status) << c.name;
    // Arguments arrive as given: nothing was expanded by a shell.
    EXPECT_EQ(fakes.calls("ok"), (std::vector<std::string>{"a b $(id); rm -rf / *"}));
}

TEST(DiskService, RunProgramKillsACommandThatDoesNotEnd)
{
    FakeCommands fakes;
    // With exec, sleep takes the place of the shell, so the kill hits it directly and leaves no
    // child behind.
    fakes.add("hangs", "exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runProgram({"hangs"}, 200ms), -1);
    // Well above the 200ms limit for slow machines, yet below the 30s sleep, so waiting for the
    // command to end by itself would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DiskService, FindsOnlyTheDisksOfItsOwnControllersDevice)
{
    auto registry = std::make_shared<HostRegistry>();
    registry->addDevice(1, 3);
    registry->addDevice(2, 3); // the same address on another controller
    registry->addDevice(1, 4);
    ASSERT_TRUE(registry->attachDisk(1, 3, "disk4"));
    ASSERT_TRUE(registry->attachDisk(1, 3, "disk5"));
    ASSERT_TRUE(registry->attachDisk(2, 3, "disk9"));
    EXPECT_FALSE(registry->attachDisk(1, 7, "disk7"));
    SystemDiskService disks(registry);
    struct Case {
        uint64_t controller;
        uint16_t address;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {1, 3, {"disk4", "disk5"}},
        {2, 3, {"disk9"}},
        {1, 4, {}},
        {1, 0, {}},
        {3, 3, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disks.disksOf(c.controller, c.address), c.want) << c.controller << "/" << c.address;
    // The service shares this registry, so it sees the removal, though disk4 and disk5 were never
    // detached one by one.
    registry->removeDevice(1, 3);
    EXPECT_TRUE(disks.disksOf(1, 3).empty());
}

TEST(DiskService, UnmountsThroughDiskutilOnPath)
{
    FakeCommands fakes;
    fakes.add("diskutil");
    SystemDiskService disks(std::make_shared<HostRegistry>());
    EXPECT_TRUE(disks.unmountDisk("disk4"));
    EXPECT_TRUE(disks.unmountDisk("disk5s1"));
    // Names that could reach elsewhere never reach the command.
    EXPECT_FALSE(disks.unmountDisk("../../etc"));
    EXPECT_FALSE(disks.unmountDisk("disk4 -force"));
    EXPECT_EQ(fakes.calls("diskutil"),
              (std::vector<std::string>{"unmountDisk /dev/disk4", "unmountDisk /dev/disk5s1"}));
}

TEST(DiskService, AFailingOrMissingDiskutilIsAFailure)
{
    FakeCommands fakes;
    SystemDiskService disks(std::make_shared<HostRegistry>(), 5s);
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", fakes.folder().c_str(), 1); // nothing else to find
    EXPECT_FALSE(disks.unmountDisk("disk4"));
    // The checks before this are EXPECT, not ASSERT, so a failed one still gets here and PATH is
    // restored.
    setenv("PATH", oldPath.c_str(), 1);
    fakes.add("diskutil", "exit 1");
    EXPECT_FALSE(disks.unmountDisk("disk4"));
    EXPECT_EQ(fakes.calls("diskutil").size(), 1u);
}

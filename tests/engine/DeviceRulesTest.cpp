// The texts that name hubs and devices in the configuration, the engine's
// timer and the running of one client hook.
#include "engine/ClientHook.h"
#include "engine/DelayTimer.h"
#include "engine/DeviceRules.h"
#include "foundation/Payloads.h"
#include "tests/support/EventPump.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Ended, or left as a zombie for whoever adopted it.
bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing; the call only reports whether the process can still be signalled.
    // A zombie still can, so success here does not settle the matter.
    if (kill(pid, 0) != 0)
        return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // In /proc the state letter follows the program name in parentheses, and that name may itself
    // hold spaces or ")", so the search runs from the end. In "123 (sleep) Z 1" the last ")" is at
    // index 10 and the state at index 12.
    const size_t close = stat.rfind(')');
    // Text too short to hold a state counts as still running, and the polling caller simply asks
    // again.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(QualifiedServerKey, NameOrSerialThenTheInterfaceWhenAsked)
{
    struct Case {
        const char* name;
        const char* serial;
        const char* interfaceName;
        bool byName;
        bool byInterface;
        const char* key;
    };
    // An empty serial is not replaced by the name: the key stays empty, or becomes "|en0" with the
    // interface added. An empty interface adds no "|" even when it is asked for.
    const Case cases[] = {
        {"Hub", "SN1", "en0", true, false, "Hub"},
        {"Hub", "SN1", "en0", false, false, "SN1"},
        {"Hub", "SN1", "en0", true, true, "Hub|en0"},
        {"Hub", "SN1", "", true, true, "Hub"},
        {"Hub", "", "en0", false, false, ""},
        {"Hub", "", "en0", false, true, "|en0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(makeQualifiedServerKey(c.name, c.serial, c.interfaceName, c.byName, c.byInterface), c.key);
    }
}

TEST(AutoUseRuleKeys, ProductBeforeVendorInDecimalAndHubTextNeverLeavesTheGroup)
{
    struct Case {
        AutoUseRule rule;
        const char* serverKey;
        const char* key;
    };
    // Vendor 0x1234 (4660), product 0x00ab (171), address 7.
    const Case cases[] = {
        {AutoUseRule::DevicePort, "Hub", "/AutoShare/Hub.171.4660.7"},
        {AutoUseRule::Device, "Hub", "/AutoShare/Hub.171.4660"},
        {AutoUseRule::Port, "Hub", "/AutoShare/Hub.7"},
        {AutoUseRule::Hub, "Hub", "/AutoShare/Hub"},
        {AutoUseRule::All, "Hub", "/AutoShare/All"},
        {AutoUseRule::Hub, "Hub|en0", "/AutoShare/Hub|en0"},
        // A hub's name is its own: it may not name keys elsewhere.
        {AutoUseRule::Hub, "../General/QualifyByName", "/AutoShare/.._General_QualifyByName"},
        {AutoUseRule::Port, "a/b\tc\x7f", "/AutoShare/a_b_c_.7"},
        {AutoUseRule::Device, "", "/AutoShare/.171.4660"},
        // The hub rule of an empty key would be the group itself.
        {AutoUseRule::Hub, "", ""},
    };
    // Slashes and control characters in the hub's part become "_", one for one, while dots stay:
    // "a/b", a tab, "c" and 0x7f give "a_b_c_". So ".." remains in the key but no longer forms a
    // path step. An empty hub part is accepted as long as something follows it; for the Hub rule
    // alone the result is an empty key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The arguments are product, then vendor, the same order as in the key. Both are plain
        // numbers, so swapping them would compile and silently name another device.
        EXPECT_EQ(autoUseRuleKey(c.rule, wxString::FromUTF8(c.serverKey), 0x00ab, 0x1234, 7), c.key);
    }
    // Ids and addresses over their whole unsigned range.
    EXPECT_EQ(autoUseRuleKey(AutoUseRule::DevicePort, "Hub", 65535, 1, 2), "/AutoShare/Hub.65535.1.2");
    // The address is above the signed 32-bit maximum of 2147483647 and must not come out negative.
    EXPECT_EQ(autoUseRuleKey(AutoUseRule::Port, "Hub", 0, 0, 4000000000u), "/AutoShare/Hub.4000000000");
}

TEST(ClientHookKeys, VendorFirstInFourLowerCaseHexDigitsMostSpecificFirst)
{
    // These arguments go vendor first, the reverse of autoUseRuleKey. 0x1A2B becomes "1a2b" and
    // 0xC becomes "000c". The result runs from vendor, product, address and hub, through vendor
    // and product, to the hub alone, and the position in the list carries the precedence.
    const std::vector<wxString> before = clientHookKeys(HookMoment::BeforeBind, 0x1A2B, 0xC, 7, "Hub");
    EXPECT_EQ(before, (std::vector<wxString>{"/Events/onClientBeforeBind.1a2b.000c.7.Hub",
                                             "/Events/onClientBeforeBind.1a2b.000c", "/Events/onClientBeforeBind.Hub"}));
    // The three lines read indexes 0, 2 and 1, so each remaining moment's name is checked together
    // with a different form of key.
    EXPECT_EQ(clientHookKeys(HookMoment::AfterBind, 1, 2, 3, "h")[0], "/Events/onClientAfterBind.0001.0002.3.h");
    EXPECT_EQ(clientHookKeys(HookMoment::BeforeUnbind, 1, 2, 3, "h")[2], "/Events/onClientBeforeUnbind.h");
    EXPECT_EQ(clientHookKeys(HookMoment::AfterUnbind, 1, 2, 3, "h")[1], "/Events/onClientAfterUnbind.0001.0002");
    // Three dots in a row are right: the first is the separator and the other two come from the
    // hub's name, whose slash has become "_".
    EXPECT_EQ(clientHookKeys(HookMoment::AfterUnbind, 1, 2, 3, "../x")[2], "/Events/onClientAfterUnbind..._x");
}

TEST(ServerSpec, HostAndPortExactlyABareHostIgnoringCase)
{
    ConnectionEvent connection;
    connection.host = "Hub.Example";
    connection.port = 17602;
    struct Case {
        const char* spec;
        bool matches;
    };
    // A colon in the spec decides how it is compared. With one, the host must match in exact case
    // and the port must be all digits, yet it is compared as a number, so "017602" equals 17602.
    // "Hub.Example:" fails instead of falling back to the bare host. The empty spec sets no
    // condition.
    const Case cases[] = {
        {"", true},
        {"Hub.Example:17602", true},
        {"hub.example:17602", false}, // host and port: the host as it is
        {"Hub.Example:17603", false},
        {"Hub.Example:176x", false},  // not a decimal number
        {"Hub.Example:+17602", false}, // a port is typed in digits alone
        {"Hub.Example: 17602", false},
        {"Hub.Example:017602", true},
        {"Hub.Example:", false},
        {"hub.example", true},        // a bare host: any case
        {"hub.exampl", false},
        {"HUB.EXAMPLE", true},
        {"abcdefghij-klmnopqrstuv", false}, // a Findwell address names no hub
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(matchesServerSpec(c.spec, connection), c.matches);
    }
    // Now the host is the very same text as the spec, so the refusal must come from the form of
    // the spec and not from a difference between the two.
    connection.host = "abcdefghij-klmnopqrstuv";
    EXPECT_FALSE(matchesServerSpec("abcdefghij-klmnopqrstuv", connection));
}

TEST(Delays, ReadLikeAtoiWithinZeroToOneDay)
{
    struct Case {
        const char* text;
        int seconds;
    };
    // Leading blanks and a sign are read, and reading stops at the first character that is no
    // digit, so " 5x" gives 5. Results are then held to 0 through 86400. The 26-digit text does
    // not fit into 64 bits; it must still end at the upper limit, where a wrapped value could land
    // anywhere.
    const Case cases[] = {
        {"", 0},      {"0", 0},         {"abc", 0},         {"7", 7},           {" 5x", 5},
        {"+4", 4},    {"-3", 0},        {"86400", 86400},   {"86401", 86400},   {"99999999999", 86400},
        {"99999999999999999999999999", 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readDelaySeconds(c.text), c.seconds);
    }
}

TEST(SavedPasswords, LookUpByPairsIgnoringCase)
{
    struct Case {
        const char* stored;
        const char* name;
        const char* password;
    };
    // The stored text is one flat list, name, password, name, password. In "x,hub.1,hub.1,pw" the
    // first "hub.1" is the password of "x", so a plain text search would stop at the wrong place.
    // When a name occurs twice, the first pair counts.
    const Case cases[] = {
        {"", "hub.1", ""},
        {"hub.1,pw", "hub.1", "pw"},
        {"hub.1,pw", "HUB.1", "pw"},
        {"myhub.1,pw", "hub.1", ""},        // a longer name is another name
        {"hub.1,pw2,hub.2,pw3", "hub.2", "pw3"},
        {"hub.1,,hub.2,x", "hub.1", ""},    // an empty password is none
        {"hub.1,a,hub.2", "hub.2", ""},     // an odd count: the last name has none
        {"hub.1,a,hub.2,", "hub.2", ""},
        {"x,hub.1,hub.1,pw", "hub.1", "pw"}, // names are read in pairs only
        {"hub.1,first,HUB.1,second", "hub.1", "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // An unknown name and an empty password give the same empty result, so a caller cannot
        // tell them apart.
        EXPECT_EQ(SavedPasswordList(c.stored).find(c.name), c.password);
    }
}

TEST(SavedPasswords, StoringReplacesTheDevicesPairAndRemovalTakesExactlyIt)
{
    struct Case {
        const char* stored;
        const char* name;
        const char* password; // null: remove
        const char* after;
    };
    // A replaced pair keeps its place and the spelling of its name, and later pairs of the same
    // name are dropped. An odd list is evened out before a new pair is added: "hub.1,a,x.2"
    // becomes "hub.1,a,x.2,,y.3,b". Without the empty field, "y.3" would be read as the password
    // of "x.2" and the new entry would be lost.
    const Case cases[] = {
        {"", "hub.1", "pw", "hub.1,pw"},
        {"hub.1,old", "hub.1", "new", "hub.1,new"},
        {"HUB.1,old", "hub.1", "new", "HUB.1,new"},
        {"myhub.1,pw", "hub.1", "pw", "myhub.1,pw,hub.1,pw"},
        {"hub.1,pw2", "hub.1", "pw", "hub.1,pw"},
        {"hub.1,old,x.2,y,hub.1,older", "hub.1", "new", "hub.1,new,x.2,y"},
        {"x.2,y,hub.1", "hub.1", "pw", "x.2,y,hub.1,pw"},
        {"hub.1,a,x.2", "y.3", "b", "hub.1,a,x.2,,y.3,b"},
        {"hub.1,a,hub.2,b", "hub.1", nullptr, "hub.2,b"},
        {"hub.1,a,hub.2,b", "hub.2", nullptr, "hub.1,a"},
        {"hub.1,a", "hub.1", nullptr, ""},
        {"myhub.1,pw,hub.1,x,z.9,w", "hub.1", nullptr, "myhub.1,pw,z.9,w"},
        {"z.9,hub.1,,w", "hub.1", nullptr, "z.9,hub.1,,w"}, // "hub.1" is a password there
        {"hub.1,a,HUB.1,b", "Hub.1", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.name);
        SavedPasswordList list(c.stored);
        if (c.password != nullptr)
            list.store(c.name, c.password);
        else
            list.remove(c.name);
        EXPECT_EQ(list.text(), c.after);
    }
    SavedPasswordList unchanged("hub.1,a");
    // The result says whether a pair was taken out; false comes with an untouched text.
    EXPECT_FALSE(unchanged.remove("hub.2"));
    EXPECT_EQ(unchanged.text(), "hub.1,a");
    EXPECT_TRUE(SavedPasswordList::storable("pw"));
    // The comma is the separator and has no escape here: stored as a password, "hub.1,pw" would
    // add a field and shift each pair after it.
    EXPECT_FALSE(SavedPasswordList::storable("hub.1,pw"));
    EXPECT_EQ(SavedPasswordList::nameOf("Hub", 7), "Hub.7");
    // SHA-256 of the UTF-8 text: the record of a refusal holds no password.
    EXPECT_EQ(SavedPasswordList::fingerprint("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The accented letter is the two bytes c3 a9 in UTF-8. Hashing those bytes keeps the
    // fingerprint the same whatever the locale.
    EXPECT_EQ(SavedPasswordList::fingerprint(wxString::FromUTF8("\xc3\xa9")),
              "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

// --- the timer ------------------------------------------------------------------

TEST(DelayTimer, RunsActionsByDeadlineAndNothingAfterStop)
{
    DelayTimer timer;
    std::mutex mutex;
    std::vector<int> ran;
    // Each action keeps its own copy of n but refers to the shared list, which is guarded because
    // actions may run on another thread than the test.
    const auto record = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(n);
        };
    };
    const auto start = std::chrono::steady_clock::now();
    // The delays are scheduled out of order so that the result can come only from the deadlines.
    // The negative delay is due at once and runs first although it was added fourth; the two of
    // 100ms run in the order they were added.
    timer.schedule(300ms, record(3));
    timer.schedule(100ms, record(1));
    timer.schedule(100ms, record(2));
    timer.schedule(-5ms, record(0));
    // This one is meant to stay pending: it is what pending() counts later and what stop() has to
    // discard.
    timer.schedule(10s, record(9));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size() == 4;
    }, 5s));
    // All four have run, so the longest of their delays must have passed in full.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    }
    EXPECT_EQ(timer.pending(), 1u);
    const auto stopAt = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s) << "stop does not wait for the pending deadline";
    EXPECT_EQ(timer.pending(), 0u);
    // Scheduling on a stopped timer is allowed and the action is dropped, even one that is due
    // immediately.
    timer.schedule(0ms, record(5));
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran.size(), 4u) << "nothing runs after stop";
}

// --- one hook -------------------------------------------------------------------

TEST(ClientHookCommand, TheRawWaitStatusAndAShellOfItsOwn)
{
    TempDir dir;
    const std::string out = dir.file("out");
    struct Case {
        std::string command;
        int rawStatus;
    };
    // A raw wait status holds the exit code in its second byte, so exit 1 reads 1 * 256 = 256 and
    // exit 3 reads 768. Death by a signal puts the signal number in the low bits, so the shell
    // that kills itself through $$ reads 9. Callers must decode the value before treating it as an
    // exit code.
    const Case cases[] = {
        {"true", 0},
        {"exit 1", 256},
        {"exit 3", 768},
        {"kill -9 $$", 9},
        {"printf '%s|%d' 50% 7 > " + out, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const HookOutcome outcome = runHookCommand(c.command, 10s);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.rawStatus, c.rawStatus);
    }
    // The percent signs arrive unchanged, so the command reaches the shell as it is and is not
    // used as a format string on the way.
    EXPECT_EQ(readFile(out), "50%|7");
    // Standard input is /dev/null: a hook that reads gets its end at once.
    const HookOutcome reading = runHookCommand("read line; echo \"$?\" > " + out, 10s);
    EXPECT_FALSE(reading.timedOut);
    // At the end of its input "read" fails with status 1, which the hook writes out. With an input
    // that stayed open it would sit there until the time limit.
    EXPECT_EQ(readFile(out), "1\n");
}

TEST(ClientHookCommand, AHookPastItsLimitIsEndedWithEverythingItStarted)
{
    TempDir dir;
    const std::string pids = dir.file("pids");
    struct Case {
        const char* name;
        std::string command;
        int signal;
    };
    // Both commands note the pid of a background sleep through $! and then keep the shell itself
    // busy. In the second, the ignored SIGTERM is inherited by the sleep as well, so neither
    // process goes before SIGKILL. The expected signal therefore tells which of the two steps
    // ended the hook.
    const Case cases[] = {
        {"ends on SIGTERM", "sleep 100 & echo $! > " + pids + "; sleep 100", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; sleep 100 & echo $! > " + pids + "; while :; do sleep 0.05; done", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const HookOutcome outcome = runHookCommand(c.command, 300ms, 300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(outcome.timedOut);
        // The hook must get its whole limit before it is ended, and the upper bound shows that
        // nobody waited for the 100-second sleeps.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 5s);
        // WTERMSIG means something only for a process ended by a signal, so this must hold before
        // the next line reads it.
        ASSERT_TRUE(WIFSIGNALED(outcome.rawStatus)) << outcome.rawStatus;
        EXPECT_EQ(WTERMSIG(outcome.rawStatus), c.signal);
        // The shell's own child was in its group and went with it.
        const pid_t child = static_cast<pid_t>(std::stol(readFile(pids)));
        // The sleep was started by the shell and not by this process, so it cannot be waited for
        // here. Its end may also come a moment after the shell's, hence the polling.
        EXPECT_TRUE(waitUntil([&] { return processGone(child); }, 3s)) << "child " << child << " still runs";
    }
}

} // namespace

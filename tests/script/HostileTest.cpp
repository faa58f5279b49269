// Scripts written to hurt the client: every one must end with the right limit
// or script error, within bounded time and memory, and leave nothing behind.
// Each case runs in a child process of its own, so that a case that hangs or
// runs away fails alone, its peak memory can be read, and LeakSanitizer (in
// the sanitizer build) checks what is left after its engine went.
//
// Every case runs twice: with small limits, and with the defaults, which are
// the administration dialog's.
#include "script/Engine.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QX_HOSTILE_SANITIZER 1
extern "C" int __lsan_do_recoverable_leak_check();
#else
#define QX_HOSTILE_SANITIZER 0
#endif

namespace {

using Kind = script::Error::Kind;

// What a case must end with: an error of a kind whose reason starts with one
// of the '|'-separated texts, or a run that prints exactly `text`; or either
// (`orPrints`), where the build's speed decides.
struct Expect {
    bool fails;
    Kind kind;
    const char* text;
    const char* orPrints = nullptr;
};

Expect fails(Kind kind, const char* reasons) { return {true, kind, reasons}; }
Expect prints(const char* output) { return {false, Kind::Eval, output}; }

struct HostileCase {
    const char* name;
    std::string script;
    Expect small;  // with smallLimits()
    Expect dialog; // with the default limits
};

script::Limits smallLimits()
{
    script::Limits l;
    l.steps = 2'000'000;
    l.callDepth = 200;
    l.parseDepth = 64;
    l.memoryBytes = size_t(32) << 20;
    l.sourceBytes = size_t(1) << 20;
    l.cpuSeconds = QX_HOSTILE_SANITIZER ? 20 : 2;
    return l;
}

std::string repeat(const std::string& s, size_t n)
{
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

// The sanitizer build runs some ten times slower: there the processor time
// limit may end a long case before its steps or its memory do.
#if QX_HOSTILE_SANITIZER
#define QX_OR_TIME "|Time limit reached"
#else
#define QX_OR_TIME ""
#endif
const char* const kStep = "Step limit reached" QX_OR_TIME;
const char* const kDepth = "Call depth limit reached|Stack limit reached";
const char* const kMemory = "Memory limit reached" QX_OR_TIME;
const char* const kWrappedOutput = "print: Nesting too deep: more than 512 nested containers\n"
                                   "compare: Nesting too deep: more than 512 nested containers\ndropped\n";
const char* const kParseDepth = "Parse depth limit reached|Stack limit reached";

std::vector<HostileCase> makeHostileCases()
{
    const std::string longName(200'000, 'n');
    const std::string longText(200'000, 't');
    return {
        {"EndlessWhile", "while (true) { }", fails(Kind::Limit, kStep), fails(Kind::Limit, kStep)},
        {"EndlessRecursion", "def f(n) { f(n + 1) }\nf(0)", fails(Kind::Limit, kDepth), fails(Kind::Limit, kDepth)},
        // The guard calls the function it guards: each call evaluates it again.
        {"RecursionThroughAGuard", "def f(n) : f(n) { n }\nf(1)", fails(Kind::Limit, kDepth),
         fails(Kind::Limit, kDepth)},
        {"RecursionThroughEval", "def f() { eval(\"f()\") }\nf()", fails(Kind::Limit, kDepth),
         fails(Kind::Limit, kDepth)},
        {"LoopCatchingEverything", "while (true) { try { throw(1) } catch (e) { } }", fails(Kind::Limit, kStep),
         fails(Kind::Limit, kStep)},
        {"EndlessLoopInFinally", "try { 1 } finally { while (true) { } }", fails(Kind::Limit, kStep),
         fails(Kind::Limit, kStep)},
        // Few steps, each a search through 16 MiB: the processor time ends it.
        {"SearchesOfALargeTextInALoop",
         "var s = \"x\"\nfor (var i = 0; i < 24; ++i) { s += s }\nwhile (true) { s.find(\"y\") }",
         fails(Kind::Limit, "Time limit reached"), fails(Kind::Limit, "Time limit reached")},
        {"StringDoubled", "var s = \"x\"\nwhile (true) { s += s }", fails(Kind::Limit, kMemory),
         fails(Kind::Limit, kMemory)},
        {"VectorGrownWithoutEnd", "var v = []\nwhile (true) { v.push_back(v.size()) }", fails(Kind::Limit, kMemory),
         fails(Kind::Limit, kMemory)},
        {"MapWithMillionsOfKeys", "var m = Map()\nvar i = 0\nwhile (true) { m[to_string(i)] = i; ++i }",
         fails(Kind::Limit, kMemory), fails(Kind::Limit, kMemory)},
        {"GuardedDefinitionsInALoop", "var i = 0\nwhile (true) { def g(x) : x == i { x }; ++i }",
         fails(Kind::Limit, kMemory), fails(Kind::Limit, kMemory)},
        // Small limits end the wrapping; the dialog's let it finish, and then
        // printing and comparing meet the nesting bound, and the drop is
        // iterative.
        {"VectorWrappedAMillionTimes",
         "var v = [0]\nfor (var i = 0; i < 1000000; ++i) { var w = [v]; v = w }\n"
         "try { print(v) } catch (e) { print(\"print: \" + e.reason()) }\n"
         "try { print(v == v) } catch (e) { print(\"compare: \" + e.reason()) }\n"
         "v = [1]\nprint(\"dropped\")",
         fails(Kind::Limit, "Step limit reached|Memory limit reached" QX_OR_TIME),
         QX_HOSTILE_SANITIZER ? Expect{true, Kind::Limit, "Time limit reached", kWrappedOutput}
                              : prints(kWrappedOutput)},
        {"VectorHoldingItselfPrinted", "var v = [1]\nv.push_back_ref(v)\nprint(v)",
         fails(Kind::Eval, "Nesting too deep"), fails(Kind::Eval, "Nesting too deep")},
        {"HugeRange", "[0..2147483647]", fails(Kind::Limit, kMemory), fails(Kind::Limit, kMemory)},
        {"InterpolationNestedDeeply", "print(\"" + repeat("${\"", 100000) + "1" + repeat("}\"", 100000) + ")",
         fails(Kind::Parse, "Unclosed in-string eval"), fails(Kind::Parse, "Unclosed in-string eval")},
        {"BracketsNestedInInterpolation", "print(\"${" + repeat("(", 100000) + "1" + repeat(")", 100000) + "}\")",
         fails(Kind::Limit, kParseDepth), fails(Kind::Limit, kParseDepth)},
        {"AMillionOpeningBrackets", repeat("(", 1000000), fails(Kind::Limit, kParseDepth),
         fails(Kind::Limit, kParseDepth)},
        {"LongIdentifierAndStringLiteral",
         "var " + longName + " = \"" + longText + "\"\nprint(" + longName + ".size())", prints("200000\n"),
         prints("200000\n")},
        {"TextOverTheSourceLimit", "// " + std::string(size_t(17) << 20, 'c'),
         fails(Kind::Limit, "Source limit reached"), fails(Kind::Limit, "Source limit reached")},
        {"JsonNestedDeeply", "from_json(\"" + repeat("[", 100000) + "\")",
         fails(Kind::Thrown, "JSON parse error at offset 257: nesting too deep"),
         fails(Kind::Thrown, "JSON parse error at offset 257: nesting too deep")},
        {"SmallestIntDividedByMinusOne",
         "print((-2147483647 - 1) / -1)\nprint((-2147483647 - 1) % -1)\n"
         "var m = -9223372036854775807l - 1l\nprint(m / -1l)\nprint(m % -1l)",
         prints("-2147483648\n0\n-9223372036854775808\n0\n"), prints("-2147483648\n0\n-9223372036854775808\n0\n")},
        // What a hub's requests leave queued in the host counts as well.
        {"RequestsQueuedWithoutEnd", "var big = \"requests\"\nfor (var i = 0; i < 13; ++i) { big += big }\nwhile (true) { Queue(big) }",
         fails(Kind::Limit, kMemory), fails(Kind::Limit, kMemory)},
        // Cycles: freed by the engine, which LeakSanitizer checks.
        {"LambdaCapturingItsOwnVariable",
         "var f\nf = fun[f](n) { if (n == 0) { 0 } else { n } }\nprint(f(2))", prints("2\n"), prints("2\n")},
        {"ObjectsReferringToEachOther",
         "class Node { attr next; def Node() { } }\nvar a = Node()\nvar b = Node()\na.next := b\nb.next := a\n"
         "print(\"linked\")",
         prints("linked\n"), prints("linked\n")},
        {"VectorAndMapHoldingThemselves",
         "var v = [1]\nv.push_back_ref(v)\nvar m = Map()\nm[\"self\"] := m\nm[\"v\"] := v\nprint(v.size())",
         prints("2\n"), prints("2\n")},
    };
}

// Made once per process and handed to the tests by address: some scripts are
// megabytes long, and the test framework copies its parameters several times
// for every test it registers, which cost seconds per case in the sanitizer
// build (each case runs in a process of its own).
std::vector<const HostileCase*> hostileCases()
{
    static const std::vector<HostileCase> cases = makeHostileCases();
    std::vector<const HostileCase*> addresses;
    for (const HostileCase& c : cases)
        addresses.push_back(&c);
    return addresses;
}

void PrintTo(const HostileCase* c, std::ostream* os) { *os << c->name; }

// The child's report: the error (or "none"), its reason, peak memory growth in
// KiB, whether leaks were found, then what the script printed.
std::string runCase(const HostileCase& c, const script::Limits& limits)
{
    auto status = [](const char* key) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0)
                return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
        return 0L;
    };
    // The peak starts at what the child shares with its parent.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rssBefore = status("VmRSS:");
    std::string error = "none", reason;
    std::ostringstream out;
    {
        script::Engine engine(limits, out);
        engine.addFunction("Queue", [&engine](const std::string& request) {
            engine.chargeMemory(request.size() + 12); // as the request record is queued
        });
        try {
            engine.eval(c.script, "hostile.chai");
        } catch (const script::Error& e) {
            error = std::to_string(static_cast<int>(e.kind()));
            reason = e.reason();
        }
    }
    int leaks = 0;
#if QX_HOSTILE_SANITIZER
    leaks = __lsan_do_recoverable_leak_check();
#endif
    const long growth = status("VmHWM:") - rssBefore;
    return error + "\n" + reason.substr(0, 200) + "\n" + std::to_string(growth) + "\n" + std::to_string(leaks) +
           "\n" + out.str().substr(0, 4000);
}

struct Outcome {
    bool ended = false;
    double seconds = 0;
    std::string report;
};

Outcome runInChild(const HostileCase& c, const script::Limits& limits, int deadlineSeconds)
{
    Outcome o;
    int fds[2];
    if (pipe(fds) != 0)
        return o;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string report = runCase(c, limits);
        size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    // Read while waiting: the report may not fit the pipe.
    std::string report;
    int status = 0;
    for (;;) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(deadlineSeconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(fds[0]);
            return o;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                report.append(buf, static_cast<size_t>(n));
                continue;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    o.report = report;
    return o;
}

bool reasonMatches(const std::string& reason, const std::string& alternatives)
{
    std::stringstream s(alternatives);
    std::string one;
    while (std::getline(s, one, '|'))
        if (reason.rfind(one, 0) == 0)
            return true;
    return false;
}

void check(const HostileCase& c, const script::Limits& limits, const Expect& want)
{
    // Bounded time: the step limit ends a tight loop in about ten seconds
    // in the normal build; the sanitizer build runs some ten times slower.
    const int deadline = QX_HOSTILE_SANITIZER ? 600 : 120;
    const Outcome o = runInChild(c, limits, deadline);
    ASSERT_TRUE(o.ended) << c.name << ": did not end within " << deadline << " s, or crashed";
    std::istringstream in(o.report);
    std::string error, reason, growth, leaks;
    std::getline(in, error);
    std::getline(in, reason);
    std::getline(in, growth);
    std::getline(in, leaks);
    const std::string output(std::istreambuf_iterator<char>(in), {});
    if (want.fails && want.orPrints && error == "none") {
        EXPECT_EQ(output, want.orPrints) << c.name;
    } else if (want.fails) {
        EXPECT_EQ(error, std::to_string(static_cast<int>(want.kind))) << c.name << ": " << reason;
        EXPECT_TRUE(reasonMatches(reason, want.text)) << c.name << ": " << reason;
    } else {
        EXPECT_EQ(error, "none") << c.name << ": " << reason;
        EXPECT_EQ(output, want.text) << c.name;
    }
    EXPECT_EQ(leaks, "0") << c.name << ": LeakSanitizer found leaks after the engine went";
    // Bounded memory: what the engine counts stays within its limit; the
    // allocator's own overhead and untracked scratch within as much again.
    // The sanitizer build also keeps freed memory in quarantine (256 MiB).
    const long limitKiB = static_cast<long>(limits.memoryBytes >> 10);
    const long boundKiB = 2 * limitKiB + (64 << 10) + (QX_HOSTILE_SANITIZER ? limitKiB / 4 + (320 << 10) : 0);
    EXPECT_LE(std::stol(growth.empty() ? "0" : growth), boundKiB) << c.name << " grew by " << growth << " KiB";
    std::printf("[ hostile  ] %-32s %6.2f s, %7s KiB, %s\n", c.name, o.seconds, growth.c_str(),
                error == "none" ? "completed" : reason.c_str());
}

class Hostile : public testing::TestWithParam<const HostileCase*> {};

TEST_P(Hostile, EndsWithTheRightErrorUnderSmallLimits)
{
    check(*GetParam(), smallLimits(), GetParam()->small);
}

TEST_P(Hostile, EndsWithTheRightErrorUnderTheDialogsLimits)
{
    script::Limits dialog;
#if QX_HOSTILE_SANITIZER
    // Ten times slower, a case would run its full 30 s and minutes of
    // teardown and leak checking of half a gigabyte: five seconds show the same.
    dialog.cpuSeconds = 5;
#endif
    check(*GetParam(), dialog, GetParam()->dialog);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Hostile, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<const HostileCase*>& info) { return info.param->name; });

// The dialog's call depth fits the main thread's stack in every build; on a
// thread with a small stack the headroom check ends deep recursion cleanly.
TEST(HostileStack, CallDepthHoldsOnTheMainThreadAndSmallStacksEndCleanly)
{
    const std::string recursion = "def f(n) { if (n == 0) { 0 } else { 1 + f(n - 1) } }\n";
    std::ostringstream out;
    script::Engine engine(script::Limits{}, out);
    // This test runs on the process's main thread (8 MiB stack).
    engine.eval(recursion + "print(f(990))", "stack.chai");
    EXPECT_EQ(out.str(), "990\n");
    try {
        engine.eval("f(5000)", "stack.chai");
        ADD_FAILURE() << "no limit";
    } catch (const script::Error& e) {
        EXPECT_EQ(e.kind(), Kind::Limit);
        EXPECT_TRUE(reasonMatches(e.reason(), "Call depth limit reached")) << e.reason();
    }

    std::string reason;
    int reached = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(1) << 20);
    struct Args {
        const std::string* recursion;
        std::string* reason;
        int* reached;
    } args{&recursion, &reason, &reached};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Args*>(p);
                      std::ostringstream o;
                      script::Engine small(script::Limits{}, o);
                      try {
                          small.eval(*a->recursion + "global depth = 0\n"
                                                     "def g() { ++depth; g() }\ng()",
                                     "stack.chai");
                      } catch (const script::Error& e) {
                          *a->reason = e.reason();
                      }
                      *a->reached = static_cast<int>(small.eval("depth", "stack.chai").asInt());
                      return nullptr;
                  },
                  &args),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(reasonMatches(reason, "Stack limit reached|Call depth limit reached")) << reason;
    std::printf("[ hostile  ] a 1 MiB thread reached %d nested calls (%s)\n", reached, reason.c_str());
}

} // namespace

// Speed of the script interpreter on the programs an administration script
// plausibly runs, beside the same algorithms in CPython measured in the same
// run (when python3 is on PATH). Each program runs in a fresh engine with the
// default limits, so a program that a limit would stop fails here too.
//
//   script_bench [--runs N] [--endless]
//
// --endless also times a tight endless loop until the step limit ends it.
// Prints a table; asserts nothing.
#include "script/Engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Resident memory of this process, in MiB.
double residentMiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// A 20 MB file, read whole at every call as GetFileData does (both sides
// read it from the page cache).
std::string gFilePath;

void writeFile()
{
    char path[] = "/tmp/script_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return;
    std::string s(20'000'000, ' ');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + i % 26);
    if (write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()))
        gFilePath = path;
    close(fd);
}

std::string readFile()
{
    std::ifstream in(gFilePath, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::string s(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

// The escaped hex text of a 1 MiB file: "\\xNN" per byte.
const std::string& escapedHex()
{
    static const std::string text = [] {
        std::string s;
        s.reserve(5 << 20);
        char buf[8];
        for (size_t i = 0; i < (size_t(1) << 20); ++i) {
            std::snprintf(buf, sizeof buf, "\\\\x%02x", static_cast<unsigned>((i * 7919) & 0xff));
            s += buf;
        }
        return s;
    }();
    return text;
}

struct Program {
    const char* name;
    const char* script;
    const char* python; // the body of a Python function run(); empty: no comparison
};

// Equal algorithms on both sides: counters in while loops where the script
// counts by hand, strings appended in place.
const Program kPrograms[] = {
    {"loop", "var s = 0; for (var i = 0; i < 1000000; ++i) { s += i % 7 }",
     "    s = 0\n    i = 0\n    while i < 1000000:\n        s += i % 7\n        i += 1\n"},
    {"fib", "def fib(n) { if (n < 2) { n } else { fib(n - 1) + fib(n - 2) } }\nfib(25)",
     "    def fib(n):\n        return n if n < 2 else fib(n - 1) + fib(n - 2)\n    fib(25)\n"},
    {"build", "var s = \"\"; for (var i = 0; i < 500000; ++i) { s += \"ab\" }",
     // A range: with a counter of its own, CPython's in-place append turns
     // quadratic here (the counter's objects land behind the string).
     "    s = ''\n    for _ in range(500000):\n        s += 'ab'\n"},
    {"scan",
     "var s = \"\"; for (var i = 0; i < 500000; ++i) { s += \"ab\" }\n"
     "#SCAN\nvar n = 0; var len = s.size(); for (var i = 0; i < len; ++i) { if (s[i] == 'a') { ++n } }",
     "    n = 0\n    i = 0\n    k = len(S)\n    while i < k:\n        if S[i] == 'a':\n            n += 1\n        i += 1\n"},
    {"chunks",
     "var d = GetFileData(); var n = 0; var len = d.size()\n"
     "for (var i = 0; i < len; i += 4096) { var piece = d.substr(i, 4096); n += piece.size() }",
     "    d = get_file_data()\n    n = 0\n    i = 0\n    k = len(d)\n    while i < k:\n"
     "        piece = d[i:i + 4096]\n        n += len(piece)\n        i += 4096\n"},
    {"natives", "for (var i = 0; i < 1000000; ++i) { Native(\"abc\") }",
     "    i = 0\n    while i < 1000000:\n        native('abc')\n        i += 1\n"},
    {"callbacks", "", ""},
    {"hexloop",
     "var d = GetEscapedHex(); var h = \"\"; var len = d.size()\n"
     "for (var i = 0; i < len; i += 5) { h += d.substr(i + 2, 2) }",
     "    d = get_escaped_hex()\n    parts = []\n    i = 0\n    k = len(d)\n    while i < k:\n"
     "        parts.append(d[i + 2:i + 4])\n        i += 5\n    h = ''.join(parts)\n"},
};

constexpr int kCallbacks = 100000;

void registerNatives(script::Engine& e)
{
    e.addFunction("GetFileData", []() { return readFile(); });
    e.addFunction("GetEscapedHex", []() { return escapedHex(); });
    e.addFunction("Native", [](const std::string& s) { return static_cast<int>(s.size()); });
}

struct Result {
    double ms = 1e30;
    uint64_t steps = 0;
    double rssMiB = 0;
    std::string error;
};

// The scan program builds its string first; only the walk is timed.
Result runScript(const Program& p)
{
    Result r;
    std::ostringstream out;
    script::Engine engine(script::Limits{}, out);
    registerNatives(engine);
    std::string setup, timed = p.script;
    if (const char* cut = std::strstr(p.script, "#SCAN\n")) {
        setup.assign(p.script, cut);
        timed = cut + 6;
    }
    try {
        if (!setup.empty())
            engine.eval(setup, "bench.chai");
        const auto t = Clock::now();
        engine.eval(timed, "bench.chai");
        r.ms = msSince(t);
        r.steps = engine.lastEntrySteps();
    } catch (const script::Error& e) {
        r.error = e.what();
    }
    r.rssMiB = residentMiB();
    return r;
}

Result runCallbacks()
{
    Result r;
    std::ostringstream out;
    script::Engine engine(script::Limits{}, out);
    try {
        engine.eval("global answers = 0\ndef answered(result, context) { answers += result.size() + context.size() }",
                    "bench.chai");
        const std::string result = "0", context = "ctx";
        const auto t = Clock::now();
        for (int i = 0; i < kCallbacks; ++i) {
            // As the dialog does at every answer: the name evaluated anew.
            auto cb = engine.evalFunction<void(const std::string&, const std::string&)>("answered", "__EVAL__");
            r.steps += engine.lastEntrySteps();
            cb(result, context);
            r.steps += engine.lastEntrySteps();
        }
        r.ms = msSince(t);
    } catch (const script::Error& e) {
        r.error = e.what();
    }
    r.rssMiB = residentMiB();
    return r;
}

// Runs every program in one python3 process; milliseconds by name, best of
// `runs`. Empty when python3 is missing or fails.
std::map<std::string, double> runPython(int runs)
{
    std::map<std::string, double> ms;
    char path[] = "/tmp/script_bench_XXXXXX.py";
    const int fd = mkstemps(path, 3);
    if (fd < 0)
        return ms;
    std::ostringstream py;
    py << "import time\n"
          "P = '" << gFilePath << "'\n"
          "H = ''.join('\\\\\\\\x%02x' % ((i * 7919) & 0xff) for i in range(1 << 20))\n"
          "S = 'ab' * 500000\n"
          "def get_file_data():\n    with open(P, 'rb') as f:\n        return f.read()\n"
          "def get_escaped_hex():\n    return H\n"
          "def native(s):\n    return len(s)\n";
    for (const Program& p : kPrograms) {
        if (!*p.python)
            continue;
        py << "def run_" << p.name << "():\n" << p.python;
        py << "best = 1e30\nfor _ in range(" << runs << "):\n"
           << "    t = time.perf_counter()\n    run_" << p.name << "()\n"
           << "    best = min(best, time.perf_counter() - t)\n"
           << "print('" << p.name << "', best * 1000)\n";
    }
    const std::string text = py.str();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (written) {
        const std::string cmd = std::string("python3 ") + path + " 2>/dev/null";
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char name[64];
            double v;
            while (std::fscanf(f, "%63s %lf", name, &v) == 2)
                ms[name] = v;
            pclose(f);
        }
    }
    unlink(path);
    return ms;
}

double engineCreationMs()
{
    double best = 1e30;
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        script::Engine e;
        best = std::min(best, msSince(t));
    }
    return best;
}

void endless()
{
    std::ostringstream out;
    script::Engine engine(script::Limits{}, out);
    const auto t = Clock::now();
    try {
        engine.eval("while (true) { }", "bench.chai");
    } catch (const script::Error& e) {
        std::printf("\nendless loop: %s after %.1f s (%.0f Msteps/s)\n", e.reason().c_str(), msSince(t) / 1000,
                    double(script::Limits{}.steps) / msSince(t) / 1000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool withEndless = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--endless"))
            withEndless = true;
        else {
            std::fprintf(stderr, "usage: script_bench [--runs N] [--endless]\n");
            return 2;
        }
    }
    writeFile();
    escapedHex();
    const std::map<std::string, double> python = runPython(runs);

    std::printf("engine creation with the standard library: %.2f ms (best of 20)\n\n", engineCreationMs());
    std::printf("%-10s %10s %12s %10s %9s %10s %7s\n", "program", "ms", "steps", "Msteps/s", "RSS MiB", "python ms",
                "ratio");
    uint64_t heaviest = 0;
    for (const Program& p : kPrograms) {
        const bool callbacks = !std::strcmp(p.name, "callbacks");
        Result best;
        for (int i = 0; i < runs; ++i) {
            Result r = callbacks ? runCallbacks() : runScript(p);
            if (!r.error.empty() || r.ms < best.ms)
                best = r;
            if (!r.error.empty())
                break;
        }
        if (!best.error.empty()) {
            std::printf("%-10s FAILED: %s\n", p.name, best.error.c_str());
            continue;
        }
        heaviest = std::max(heaviest, best.steps);
        std::printf("%-10s %10.1f %12llu %10.1f %9.1f", p.name, best.ms, static_cast<unsigned long long>(best.steps),
                    best.steps / best.ms / 1000, best.rssMiB);
        auto py = python.find(p.name);
        if (py != python.end())
            std::printf(" %10.1f %7.2f\n", py->second, best.ms / py->second);
        else if (callbacks)
            std::printf("   (%.2f us per callback)\n", best.ms * 1000 / kCallbacks);
        else
            std::printf("\n");
    }
    const uint64_t limit = script::Limits{}.steps;
    std::printf("\nstep limit %llu = %.1f x the heaviest program's %llu steps\n",
                static_cast<unsigned long long>(limit), heaviest ? double(limit) / heaviest : 0.0,
                static_cast<unsigned long long>(heaviest));
    if (python.empty())
        std::printf("(python3 not found or failed: no comparison)\n");
    if (withEndless)
        endless();
    unlink(gFilePath.c_str());
    return 0;
}

#pragma once
// Running one client hook: a user's shell command line, run before or after
// a device is bound or released. The engine waits for it on the main
// thread, so the order of hooks and requests stays as users expect; the
// wait is bounded so that a hook that never ends cannot stop the engine.
#include <chrono>
#include <string>

struct HookOutcome {
    // The wait status as waitpid gives it (not decoded: exit code 1 is
    // 256), or -1 when the shell could not be started.
    int rawStatus = -1;
    // The command outlived the limit; its process group was ended.
    bool timedOut = false;
    // errno of a failed start.
    int startError = 0;
};

// Runs "/bin/sh -c command" with standard input from /dev/null, in a
// process group (and session) of its own, and waits for it at most limit.
// Past the limit the whole group gets SIGTERM and, if it is still there
// after killGrace, SIGKILL; the shell is then reaped.
HookOutcome runHookCommand(const std::string& command, std::chrono::milliseconds limit,
                           std::chrono::milliseconds killGrace = std::chrono::seconds(2));

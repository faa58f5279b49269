#include "engine/ClientHook.h"

#include "platform/process/Spawn.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none (the wait then polls).
int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Reaps pid if it ends before deadline; false when it still runs then.
bool reapBefore(pid_t pid, int pidFd, Clock::time_point deadline, int& status)
{
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return true;
        if (reaped < 0 && errno != EINTR) {
            status = -1; // reaped elsewhere: the status is lost
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        if (pidFd < 0)
            slice = std::min(slice, std::chrono::milliseconds(10));
        const int timeout = static_cast<int>(std::min<long long>(slice.count(), 60000));
        if (pidFd >= 0) {
            pollfd ready{pidFd, POLLIN, 0};
            poll(&ready, 1, timeout);
        } else {
            usleep(static_cast<useconds_t>(timeout) * 1000);
        }
    }
}

} // namespace

HookOutcome runHookCommand(const std::string& command, std::chrono::milliseconds limit,
                           std::chrono::milliseconds killGrace)
{
    HookOutcome outcome;
    SpawnOptions options;
    options.searchPath = false;
    options.newSession = true; // its own process group, which we can end whole
    const pid_t pid = spawnProgram({"/bin/sh", "-c", command}, options, outcome.startError);
    if (pid < 0)
        return outcome;
    const int pidFd = openPidFd(pid);
    int status = -1;
    if (!reapBefore(pid, pidFd, Clock::now() + limit, status)) {
        outcome.timedOut = true;
        kill(-pid, SIGTERM);
        if (!reapBefore(pid, pidFd, Clock::now() + killGrace, status)) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    outcome.rawStatus = status;
    return outcome;
}

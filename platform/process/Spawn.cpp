/*
 * Starts programs with posix_spawn and, for callers that want the outcome, collects their output
 * and exit status. runProgramFor connects the child to a pipe through spawnProgram, lets drain
 * read until the pipe ends, and then has reap collect the child; both steps share one deadline.
 * When drain reports that the deadline passed, reap kills at once instead of waiting. runProgram
 * reduces the result to a number. A caller that uses spawnProgram directly gets only the process
 * id.
 */
#include "platform/process/Spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Caps one wait at 1000 ms, so a long limit still fits poll's int: 2500 ms left gives 1000, and
// drain simply polls again. A passed deadline gives 0, never a negative number, which poll would
// take as waiting without end.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Reads the child's output until it closes the pipe or the deadline passes;
// false on the deadline.
bool drain(int fd, Clock::time_point deadline, const std::function<void(const char*, size_t)>& onOutput)
{
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return true;
        if (ready == 0) {
            if (Clock::now() >= deadline)
                return false;
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0 && onOutput)
            onOutput(buffer, static_cast<size_t>(n));
        // Zero bytes means that every holder of the write end has closed it, which may be before
        // or after the child itself exits; reap therefore still has to wait.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// Waits for the child until the deadline; kills it after that.
void reap(pid_t pid, Clock::time_point deadline, bool killNow, ProgramResult& result)
{
    int status = 0;
    for (;;) {
        if (killNow) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it also keeps the child from
            // staying a zombie. The status is not looked at, and exitStatus keeps its -1.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timedOut = true;
            return;
        }
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status))
                result.exitStatus = WEXITSTATUS(status);
            return;
        }
        if (done < 0 && errno != EINTR)
            return;
        if (Clock::now() >= deadline)
            killNow = true;
        else
            usleep(2000);
    }
}

} // namespace

pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options, int& error)
{
    error = 0;
    if (argv.empty() || argv[0].empty()) {
        error = ENOENT;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.outputFd >= 0) {
        // The duplicate does not inherit close-on-exec, so the child keeps its output even though
        // runProgramFor's pipe descriptors close themselves on exec.
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
        if (!options.discardErrors)
            posix_spawn_file_actions_adddup2(&actions, options.outputFd, 2);
    }
    if (options.discardErrors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (options.newSession)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> args;
    // The pointers borrow from argv's strings, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // These functions return the error number rather than setting errno, hence the plain copy into
    // error below.
    const int result = options.searchPath
                           ? posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                           : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        error = result;
        return -1;
    }
    return pid;
}

ProgramResult runProgramFor(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const std::function<void(const char*, size_t)>& onOutput)
{
    ProgramResult result;
    for (const std::string& argument : argv)
        result.command += (result.command.empty() ? "" : " ") + argument;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.startError = errno;
        return result;
    }
    SpawnOptions options;
    options.outputFd = pipeFds[1];
    options.discardErrors = static_cast<bool>(onOutput);
    const pid_t pid = spawnProgram(argv, options, result.startError);
    // The parent's copy of the write end must go before reading; while it is open, drain would
    // never see the end of the output.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    bool keptAll = true;
    const std::function<void(const char*, size_t)> keep = [&](const char* data, size_t size) {
        // With 4000 bytes kept, a piece of 200 finds room for 96 and clears keptAll for good.
        // Later pieces are still read and dropped, so the child does not block on a full pipe.
        const size_t room = ProgramResult::kKeptOutput - result.output.size();
        keptAll = keptAll && size <= room;
        result.output.append(data, std::min(size, room));
    };
    const bool ended = drain(pipeFds[0], deadline, onOutput ? onOutput : keep);
    close(pipeFds[0]);
    reap(pid, deadline, !ended, result);
    // A line cut at the limit may end inside a character.
    if (!keptAll && result.output.find('\n') != std::string::npos)
        result.output.erase(result.output.rfind('\n') + 1);
    return result;
}

int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    const ProgramResult result = runProgramFor(argv, timeout);
    return result.started() ? result.exitStatus : -1;
}

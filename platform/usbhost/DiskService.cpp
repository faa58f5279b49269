#include "platform/usbhost/DiskService.h"

#include "platform/process/Spawn.h"

#include <wx/log.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Reads and drops the child's output until it closes the pipe or the
// deadline passes; false on the deadline.
bool drain(int fd, Clock::time_point deadline)
{
    char buffer[256];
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
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// Waits for the child until the deadline; kills it after that.
int reap(pid_t pid, Clock::time_point deadline, bool killNow)
{
    int status = 0;
    for (;;) {
        if (killNow) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            killNow = true;
        else
            usleep(2000);
    }
}

} // namespace

bool isPlainDiskName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c))
            return false;
    return true;
}

int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    SpawnOptions options;
    options.outputFd = pipeFds[1];
    int error = 0;
    const pid_t pid = spawnProgram(argv, options, error);
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    const auto deadline = Clock::now() + timeout;
    const bool ended = drain(pipeFds[0], deadline);
    close(pipeFds[0]);
    return reap(pid, deadline, !ended);
}

SystemDiskService::SystemDiskService(std::shared_ptr<const HostRegistry> registry,
                                     std::chrono::milliseconds commandTimeout)
    : registry(std::move(registry)), commandTimeout(commandTimeout)
{
}

std::vector<std::string> SystemDiskService::disksOf(uint64_t controllerId, uint16_t usbAddress)
{
    return registry ? registry->disksOf(controllerId, usbAddress) : std::vector<std::string>{};
}

bool SystemDiskService::unmountDisk(const std::string& bsdName)
{
    if (!isPlainDiskName(bsdName)) {
        wxLogError("Refusing to unmount a disk with the name '%s'", bsdName);
        return false;
    }
    const int status = runProgram({"diskutil", "unmountDisk", "/dev/" + bsdName}, commandTimeout);
    if (status != 0) {
        wxLogMessage("diskutil unmountDisk /dev/%s failed (%d)", bsdName, status);
        return false;
    }
    return true;
}

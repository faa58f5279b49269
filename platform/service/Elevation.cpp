#include "platform/service/Elevation.h"

#include "platform/process/Spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

pid_t startElevated(const std::vector<std::string>& argv, int& error)
{
    error = 0;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
        error = errno;
        return -1;
    }
    // pkexec refuses to run once its parent is gone, and the caller is
    // about to end: setsid keeps a parent of its own waiting for it.
    std::vector<std::string> command{"setsid", "--fork", "--wait", "pkexec"};
    command.insert(command.end(), argv.begin(), argv.end());
    SpawnOptions options;
    options.outputFd = devNull;
    options.newSession = true;
    const pid_t pid = spawnProgram(command, options, error);
    close(devNull);
    return pid;
}

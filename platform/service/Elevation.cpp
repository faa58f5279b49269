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
    // "exit" after pkexec keeps a shell that would run its last command in
    // its own place from doing so: the shell must stay pkexec's parent.
    std::vector<std::string> shell{"/bin/sh", "-c", "pkexec \"$@\"; exit $?", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    SpawnOptions options;
    options.searchPath = false;
    options.outputFd = devNull;
    options.newSession = true;
    const pid_t pid = spawnProgram(shell, options, error);
    close(devNull);
    return pid;
}

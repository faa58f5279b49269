#include "tests/support/Processes.h"

#include "tests/support/TestData.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>

std::vector<pid_t> processesWith(const std::string& program, const std::string& argument)
{
    std::vector<pid_t> found;
    // The kernel's name of a process: its program's file name, cut to 15
    // bytes. Reading it, unlike the command line, never waits for the
    // process's memory.
    const std::string name = program.substr(program.rfind('/') + 1).substr(0, 15) + "\n";
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string folder = "/proc/" + std::to_string(pid);
        if (readFile(folder + "/comm") != name)
            continue;
        // NUL-separated arguments; empty for a process that has ended.
        const std::string line = readFile(folder + "/cmdline");
        std::vector<std::string> argv;
        for (size_t at = 0; at < line.size();) {
            const size_t end = std::min(line.find('\0', at), line.size());
            argv.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        if (!argv.empty() && argv[0] == program && std::find(argv.begin(), argv.end(), argument) != argv.end())
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

#pragma once
// qxcl as a program on the test's X server, driven from outside as a person
// drives it: keys through XTest, its pop-up menus seen on the screen.
#include "platform/process/Spawn.h"
#include "tests/gui/ScreenWindows.h"
#include "tests/support/Patience.h"
#include "tests/support/ProgramProbe.h"

#include <wx/defs.h>
#include <wx/uiaction.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Keys as a person presses them, giving the program time to take each.
inline void keys(const std::vector<int>& pressed, int modifiers = 0)
{
    wxUIActionSimulator input;
    for (int key : pressed) {
        input.Char(key, modifiers);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

// Shift+F10, then the keys in the menu once it shows; false when no menu
// opened or it stayed open.
inline bool menu(const std::vector<int>& inMenu)
{
    const int before = shownPopupWindows();
    keys({WXK_F10}, wxMOD_SHIFT);
    if (!waitFor([&] { return shownPopupWindows() > before; }, machinePatience))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    keys(inMenu);
    return waitFor([&] { return shownPopupWindows() == before; }, machinePatience);
}

// qxcl (QXCL_PROGRAM, which the test target defines) with these arguments;
// its standard output and error go to the file output. Killed by the
// destructor if it still runs.
class Program {
public:
    Program(const std::vector<std::string>& arguments, const std::string& output)
    {
        std::vector<std::string> argv{QXCL_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int error = 0;
        pid = spawnProgram(argv, SpawnOptions{false, fd, false}, error);
        close(fd);
    }
    void kill9()
    {
        if (running())
            kill(pid, SIGKILL);
    }
    ~Program()
    {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    bool running()
    {
        if (pid <= 0 || ended)
            return false;
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        return !ended;
    }
    int exitStatus() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};

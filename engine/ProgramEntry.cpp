/*
 * Sorts a start into console, service window or desktop form, from the arguments alone or, when
 * there are none, by asking a running instance; the process-wide flags start at their defaults and
 * are not changed here.
 */
#include "engine/ProgramEntry.h"

#include "ipc/IPCClient.h"

#include <wx/log.h>

#include <cstring>

bool consoleMode = false;
bool serviceGuiMode = false;
int processExitCode = 0;
bool frameworkInitialised = false;
bool desktopWithoutDisplay = false;

wxString noDisplayAdvice(const wxString& program)
{
    return wxString::Format("Without a display, run the service form instead: %s -n -c CONFIG -l LOG, and send it "
                            "commands with %s -t HELP (the README's quick start shows both).",
                            program, program);
}

bool isConsoleMode(int argc, char** argv)
{
    static const char* const consoleSwitches[] = {
        "-d", "-i", "--install-service", "-w", "-u", "--uninstall-service", "-t", "--control", "-n",
        "--install-drivers",
    };
    // Values are compared like switches, so "-l -n" counts as console mode through its second
    // argument.
    for (int i = 1; i < argc; ++i)
        for (const char* option : consoleSwitches)
            if (std::strcmp(argv[i], option) == 0)
                return true;
    return false;
}

bool isServiceRunning(int argc)
{
    // With arguments present, no request is sent.
    if (argc != 1)
        return false;
    wxString answer;
    wxString error;
    IPCExchange exchange;
    // A completed request is decided by its answer alone; after a failed one, every failure except
    // Refused means no service.
    if (sendIPCRequest("IS SERVICE", answer, error, exchange))
        return answer == "TRUE";
    // An instance this user may not use: a desktop form would start beside
    // it; the service's window tells the user instead.
    return exchange.failure == IPCFailure::Refused;
}

void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message)
{
    wxLogMessage("assert:%s,%d,%s,%s,%s", file, line, function, condition, message);
}

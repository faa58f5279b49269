// The process entry: chooses the form before the framework starts, then
// hands the process to the framework.
#include "engine/ConsoleApplication.h"
#include "engine/GUIApplication.h"
#include "engine/ProgramEntry.h"
#include "ipc/IPCPaths.h"
#include "ipc/ServiceGUIApplication.h"

#include <wx/app.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The window of a running service; reaching OnInit means the framework
// could initialise.
class ServiceWindowForm : public ServiceGUIApplication {
public:
    bool OnInit() override
    {
        frameworkInitialised = true;
        return ServiceGUIApplication::OnInit();
    }
};

wxAppConsole* createApp()
{
    if (consoleMode)
        return new ConsoleApplication;
    if (serviceGuiMode)
        return new ServiceWindowForm;
    if (desktopWithoutDisplay)
        return new ConsoleApplication;
    return new GUIApplication;
}

// Registers createApp with the framework before main runs.
const wxAppInitializer appInitializer(createApp);

} // namespace

int main(int argc, char** argv)
{
    // Texts that cross the C library's multibyte conversion (script texts,
    // payload XML) follow the user's character set; the toolkit leaves the
    // "C" locale in place. Numbers keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    wxSetAssertHandler(assertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    setIPCPaths(IPCPaths::standard());
    consoleMode = isConsoleMode(argc, argv);
    serviceGuiMode = isServiceRunning(argc);
    desktopWithoutDisplay = !consoleMode && !serviceGuiMode && !GUIApplication::displayAvailable();
    wxEntry(argc, argv);
    // The framework's own result is not the program's; but a framework that
    // could not even initialise (no display for the desktop form) is a
    // failure.
    if (!frameworkInitialised && processExitCode == 0)
        processExitCode = 1;
    // A display that is named but does not answer: the framework has said
    // so; the desktop form adds what runs without one.
    if (!frameworkInitialised && !consoleMode && !serviceGuiMode && !desktopWithoutDisplay)
        std::fprintf(stderr, "%s\n", noDisplayAdvice(argv[0]).utf8_str().data());
    return processExitCode;
}

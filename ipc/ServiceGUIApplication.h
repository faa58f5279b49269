#pragma once
// The window of a running service as the framework's application object:
// the application interface over IPC (its configuration is the service's)
// and the service window, which does the work. No engine runs here.
#include "ipc/IPCApplication.h"

#include <wx/app.h>

#include <memory>
#include <string>

class ServiceWindow;

class ServiceGUIApplication : public wxApp, public IPCApplication {
public:
    // Chooses the socket for every request of this process and reads the
    // path of this program (for the restart and removal of the service).
    ServiceGUIApplication();
    ~ServiceGUIApplication() override;

    // The service's checks, then the window; false ends the process.
    bool OnInit() override;

private:
    void handleEndSession(wxCloseEvent& event);

    std::string executablePath;
    std::unique_ptr<ServiceWindow> window;
};

#pragma once
// The controller of the service form, which has no windows: every message
// meant for the user becomes one message-level log record (the system log
// unless -l names a file). Main thread only.
#include "engine/Controller.h"

class ConsoleController : public Controller {
public:
    // Binds EVT_DISPLAY_SINGLE_MESSAGE_BOX, then
    // EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, on the application object.
    ConsoleController(const wxString& logTarget, Application* app, int adminMode);
    // Unbinds whatever stop has not: the engine deletes its controller
    // without calling stop.
    ~ConsoleController() override;

    void start() override;
    // Unbinds both handlers, the single one first.
    void stop() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    void logMessageBox(wxThreadEvent& event);

    bool bound = false;
};

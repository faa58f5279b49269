#pragma once
// The engine's user interface: the desktop window (GUIController), the
// service form without windows (ConsoleController), and the window of a
// running service. Main thread only. The engine creates exactly one, starts
// it last at start-up and deletes it at shutdown without calling stop, so an
// implementation releases in its destructor whatever stop would have.
#include <wx/event.h>
#include <wx/string.h>

class Application;

class Controller : public wxEvtHandler {
public:
    // app is not owned and outlives the controller.
    Controller(const wxString& logTarget, Application* app, int adminMode);
    ~Controller() override;

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    wxString logTarget;
    Application* app;
    int adminMode;
};

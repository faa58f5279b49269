// Built with the console flags (wxUSE_GUI=0), as the engine's start-up is:
// creates and starts the desktop controller the way the engine does.
#include "tests/gui/ConsoleSideStart.h"

#include "gui/GUIControllerFactory.h"

#include <wx/app.h>

static_assert(!wxUSE_GUI, "this file stands for code built without the GUI flags");

Controller* startControllerAsTheEngineDoes(const wxString& logTarget, Application* app, int adminMode)
{
    Controller* controller = createGUIController(logTarget, app, adminMode);
    controller->start();
    return controller;
}

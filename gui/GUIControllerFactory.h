#pragma once
// Creates the desktop form's controller for code that is built without the
// GUI flags of wxWidgets (the engine's start-up): this header pulls in no
// window classes. The caller owns the result, starts it with start() and
// deletes it at shutdown.
#include "engine/Controller.h"

class Application;

Controller* createGUIController(const wxString& logTarget, Application* app, int adminMode);

/*
 * Lets a caller obtain an already started Controller through one call.
 */
#pragma once
#include "engine/Controller.h"

class Application;

// See ConsoleSideStart.cpp.
Controller* startControllerAsTheEngineDoes(const wxString& logTarget, Application* app, int adminMode);

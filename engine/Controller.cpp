#include "engine/Controller.h"

// The platform start and exit hooks have nothing to do on this platform.
Controller::Controller(const wxString& logTarget, Application* app, int adminMode)
    : logTarget(logTarget), app(app), adminMode(adminMode)
{
}

Controller::~Controller() = default;

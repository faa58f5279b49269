/*
 * Builds a GUIController and returns it as the engine's Controller interface.
 */
#include "gui/GUIControllerFactory.h"

#include "gui/GUIController.h"

Controller* createGUIController(const wxString& logTarget, Application* app, int adminMode)
{
    return new GUIController(logTarget, app, adminMode);
}

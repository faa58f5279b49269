/*
 * Turns the two message-box events of the application object into log records. Both handlers pass
 * their event to one helper, which unpacks the payload and logs its text. A flag ties the
 * constructor's bindings to stop, so an explicit stop and the destructor's can both run and the
 * handlers are unbound once.
 */
#include "engine/ConsoleController.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/log.h>

ConsoleController::ConsoleController(const wxString& logTarget, Application* app, int adminMode)
    : Controller(logTarget, app, adminMode)
{
    wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                   EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                   EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    bound = true;
}

ConsoleController::~ConsoleController()
{
    stop();
}

void ConsoleController::start()
{
}

void ConsoleController::stop()
{
    // At destruction the application object may already be gone, and then there is nothing left to
    // unbind from.
    if (!bound || wxTheApp == nullptr)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                     EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                     EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    bound = false;
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    logMessageBox(event);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    logMessageBox(event);
}

void ConsoleController::logMessageBox(wxThreadEvent& event)
{
    // Other receivers (a window of the same process) may want it too.
    event.Skip();
    // A payload that cannot be read logs nothing.
    MessageBoxEvent box;
    if (readPayload(event, box))
        wxLogMessage("%s", box.message);
}

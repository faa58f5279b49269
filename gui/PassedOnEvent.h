#pragma once
// For a thread-event handler that lets its event go on (Skip) to the other
// receivers and changes windows on the way.
//
// Such a handler runs while the toolkit walks the application object's list
// of handlers. The window events it causes (an item deleted, a dialog
// hidden) end at the application object too, and that nested walk compacts
// the slots that earlier unbinding left empty, under the outer walk: the
// outer walk then calls a handler twice or passes one over, and asserts.
// While a PassedOnEvent lives, the application object takes no events
// (none of the window events is handled there). Keep it out of handlers
// that run a modal loop: queued events would find nobody. Main thread only.
#include <wx/app.h>

class PassedOnEvent {
public:
    PassedOnEvent() : app(wxTheApp), wasEnabled(app != nullptr && app->GetEvtHandlerEnabled())
    {
        if (app != nullptr)
            app->SetEvtHandlerEnabled(false);
    }
    ~PassedOnEvent()
    {
        if (app != nullptr)
            app->SetEvtHandlerEnabled(wasEnabled);
    }
    PassedOnEvent(const PassedOnEvent&) = delete;
    PassedOnEvent& operator=(const PassedOnEvent&) = delete;

private:
    wxAppConsole* const app;
    const bool wasEnabled;
};

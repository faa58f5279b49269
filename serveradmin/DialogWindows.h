#pragma once
// The windows a script reaches: the administration dialog and its controls.
#include <wx/window.h>

namespace serveradmin {

// Visits the dialog and then its descendants depth first; top-level windows
// among them (a prompt over the dialog) are not the dialog's controls. Stops
// at the first window that matches and gives it in found.
template <class Match>
bool visitControls(wxWindow* window, const Match& match, wxWindow*& found)
{
    if (match(window)) {
        found = window;
        return true;
    }
    for (auto node = window->GetChildren().GetFirst(); node != nullptr; node = node->GetNext()) {
        wxWindow* child = node->GetData();
        if (!child->IsTopLevel() && visitControls(child, match, found))
            return true;
    }
    return false;
}

} // namespace serveradmin

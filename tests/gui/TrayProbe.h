#pragma once
// A tray icon that records what it shows: the animation frame of each
// SetIcon and its tooltip.
#include "gui/QvuiTaskbarIcon.h"

#include <wx/app.h>
#include <wx/menu.h>

#include <functional>
#include <set>
#include <vector>

class TrayProbe : public QvuiTaskbarIcon {
public:
    TrayProbe() : QvuiTaskbarIcon(QvuiTaskbarIcon::loadIcon("usb.png")) {}

    bool SetIcon(const wxBitmapBundle& icon, const wxString& tooltip = wxString()) override
    {
        int index = -1;
        for (int i = 0; i < 4; ++i) {
            if (frame(i).IsOk() && icon.GetBitmap(wxDefaultSize).IsSameAs(frameBitmap(i)))
                index = i;
        }
        shown.push_back(index);
        tooltips.insert(tooltip);
        return QvuiTaskbarIcon::SetIcon(icon, tooltip);
    }

    wxMenu* popupMenu() { return CreatePopupMenu(); }

    // Runs inside the menu's own loop once the tray shows it.
    std::function<void()> onMenuShown;

    std::vector<int> shown;
    std::set<wxString> tooltips;

protected:
    wxMenu* CreatePopupMenu() override
    {
        if (onMenuShown)
            wxTheApp->CallAfter(onMenuShown);
        return QvuiTaskbarIcon::CreatePopupMenu();
    }

private:
    wxBitmap frameBitmap(int i) const { return wxBitmap(frame(i)); }
};

#include "gui/QvuiTaskbarIcon.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/mstream.h>

namespace {

const char* const kTooltip = "Halvorn";

// Process-wide: the first animation of a run is the long one.
int animationCounter = 1;
bool firstRunDone = false;

wxIcon embeddedIcon(const char* name)
{
    const wxCharBuffer bytes = getEmbeddedResource(name).mb_str(wxConvISO8859_1);
    wxMemoryInputStream stream(bytes.data(), bytes.length());
    wxIcon icon;
    wxImage image;
    if (image.LoadFile(stream, wxBITMAP_TYPE_PNG))
        icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

} // namespace

QvuiTaskbarIcon::QvuiTaskbarIcon(const wxIcon& icon)
    : wxTaskBarIcon(wxTBI_CUSTOM_STATUSITEM)
{
    SetIcon(icon, kTooltip);
    frames[0] = icon;
    frames[1] = embeddedIcon("usb_vert1.png");
    frames[2] = embeddedIcon("usb_vert2.png");
    frames[3] = embeddedIcon("usb_vert3.png");
    Bind(wxEVT_MENU, &QvuiTaskbarIcon::onShow, this, ID_SHOW);
    Bind(wxEVT_MENU, &QvuiTaskbarIcon::onExit, this, ID_EXIT);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &QvuiTaskbarIcon::onLeftDoubleClick, this);
    Bind(wxEVT_TIMER, &QvuiTaskbarIcon::onTimer, this);
}

QvuiTaskbarIcon::~QvuiTaskbarIcon()
{
    timer.Stop();
    RemoveIcon();
}

void QvuiTaskbarIcon::resetAnimationState()
{
    animationCounter = 1;
    firstRunDone = false;
}

wxMenu* QvuiTaskbarIcon::CreatePopupMenu()
{
    wxMenu* menu = new wxMenu;
    menu->Append(ID_SHOW, translate("SHOW_MENU_ITEM"), "Show the Main Screen");
    menu->AppendSeparator();
    menu->Append(ID_EXIT, translate("EXIT_MENU_ITEM"), "Exit this application");
    return menu;
}

void QvuiTaskbarIcon::startAnimation()
{
    timer.Stop();
    timer.SetOwner(this);
    timer.Start(kTickMilliseconds, wxTIMER_CONTINUOUS);
}

void QvuiTaskbarIcon::animationTick()
{
    SetIcon(frames[animationCounter % 4], kTooltip);
    if (animationCounter != 0) {
        animationCounter = (animationCounter + 1) % (firstRunDone ? 4 : 30);
    } else {
        // The frame just shown was the icon at rest.
        timer.Stop();
        firstRunDone = true;
        animationCounter = 1;
    }
}

void QvuiTaskbarIcon::onShow(wxCommandEvent&)
{
    postEvent(EVT_SHOW_MAIN_FRAME);
}

void QvuiTaskbarIcon::onExit(wxCommandEvent&)
{
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(true));
}

void QvuiTaskbarIcon::onLeftDoubleClick(wxTaskBarIconEvent&)
{
    postEvent(EVT_SHOW_MAIN_FRAME);
}

void QvuiTaskbarIcon::onTimer(wxTimerEvent&)
{
    animationTick();
}

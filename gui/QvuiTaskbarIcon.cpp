/*
 * Shows an icon in the system tray and turns clicks and menu choices into posted events instead of
 * calling the main window itself. Starting the animation starts a repeating timer; each tick shows
 * one of four frames and moves on a position that the whole process shares. The tick that shows
 * the resting icon stops the timer.
 */
#include "gui/QvuiTaskbarIcon.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/time.h>

namespace {

const char* const kTooltip = "Halvorn";

// Process-wide: the first animation of a run is the long one.
int animationCounter = 1;
bool firstRunDone = false;

} // namespace

wxIcon QvuiTaskbarIcon::loadIcon(const char* name)
{
    // The image bytes are held in a string, one character per byte. Latin-1 turns the codes 0 to
    // 255 back into the same bytes, where UTF-8 would make two out of each one above 127.
    const wxCharBuffer bytes = getEmbeddedResource(name).mb_str(wxConvISO8859_1);
    wxMemoryInputStream stream(bytes.data(), bytes.length());
    wxIcon icon;
    wxImage image;
    // Decoded directly: needs no handler registered with wxImage.
    wxPNGHandler png;
    if (png.LoadFile(&image, stream, false))
        icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

QvuiTaskbarIcon::QvuiTaskbarIcon(const wxIcon& icon)
    : wxTaskBarIcon(wxTBI_CUSTOM_STATUSITEM)
{
    SetIcon(icon, kTooltip);
    frames[0] = icon;
    frames[1] = loadIcon("usb_vert1.png");
    frames[2] = loadIcon("usb_vert2.png");
    frames[3] = loadIcon("usb_vert3.png");
    Bind(wxEVT_MENU, &QvuiTaskbarIcon::onShow, this, ID_SHOW);
    Bind(wxEVT_MENU, &QvuiTaskbarIcon::onExit, this, ID_EXIT);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &QvuiTaskbarIcon::onLeftDoubleClick, this);
    Bind(wxEVT_TIMER, &QvuiTaskbarIcon::onTimer, this);
}

QvuiTaskbarIcon::~QvuiTaskbarIcon()
{
    // Stopped before the icon is removed, since a tick sets an icon again.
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
    // The toolkit deletes the menu after showing it, so each call makes a new one.
    wxMenu* menu = new wxMenu;
    menu->Append(ID_SHOW, translate("SHOW_MENU_ITEM"), "Show the Main Screen");
    menu->AppendSeparator();
    menu->Append(ID_EXIT, translate("EXIT_MENU_ITEM"), "Exit this application");
    return menu;
}

void QvuiTaskbarIcon::startAnimation()
{
    timer.Stop();
    // Makes the ticks arrive at this object, where the constructor bound onTimer.
    timer.SetOwner(this);
    timer.Start(kTickMilliseconds, wxTIMER_CONTINUOUS);
}

void QvuiTaskbarIcon::animationTick()
{
    SetIcon(frames[animationCounter % 4], kTooltip);
    if (animationCounter != 0) {
        // The first run counts 1 to 29 and then 0: 30 ticks, or 3.75 seconds. Later runs count 1,
        // 2, 3, 0: four ticks, or half a second.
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
    // GTK's tray reports every click of a double click as an activation of
    // its own (wx passes each on as a double click): one show per double
    // click.
    const wxLongLong now = wxGetUTCTimeMillis();
    long interval = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
    // The metric is -1 where the platform does not know it.
    if (interval <= 0)
        interval = 500;
    // An ignored click leaves lastActivation alone. At 500 ms, clicks at 1000, 1300 and 1600 show
    // the window at 1000 and 1600.
    if (lastActivation != 0 && now - lastActivation < interval)
        return;
    lastActivation = now;
    postEvent(EVT_SHOW_MAIN_FRAME);
}

void QvuiTaskbarIcon::onTimer(wxTimerEvent&)
{
    animationTick();
}

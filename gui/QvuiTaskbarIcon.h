#pragma once
// The client's icon in the system tray: brings the main window back (double
// click, or Show in its menu), offers Exit, and animates when the main
// window is closed into the tray. Main thread only.
#include <wx/icon.h>
#include <wx/longlong.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

class QvuiTaskbarIcon : public wxTaskBarIcon {
public:
    // icon is frame 0 of the animation and the icon shown at rest.
    explicit QvuiTaskbarIcon(const wxIcon& icon);
    ~QvuiTaskbarIcon() override;

    // (Re)starts the animation; a run that is under way continues from
    // where it is.
    void startAnimation();
    // One step of the animation; the timer calls it every 125 ms.
    void animationTick();
    bool isAnimating() const { return timer.IsRunning(); }
    // Frame 0 is the icon at rest, 1 to 3 the animation's.
    const wxIcon& frame(int index) const { return frames[index & 3]; }

    // The animation's position is shared by the whole process (the first
    // run of a program is the long one); tests that need a fresh process
    // state call this.
    static void resetAnimationState();

    // An embedded PNG as an icon; not ok when it cannot be decoded.
    static wxIcon loadIcon(const char* name);

    enum { ID_SHOW = 1, ID_EXIT = 3 };
    static constexpr int kTickMilliseconds = 125;

protected:
    wxMenu* CreatePopupMenu() override;

private:
    void onShow(wxCommandEvent& event);
    void onExit(wxCommandEvent& event);
    void onLeftDoubleClick(wxTaskBarIconEvent& event);
    void onTimer(wxTimerEvent& event);

    wxIcon frames[4];
    wxTimer timer;
    wxLongLong lastActivation = 0; // of the last double click that showed the window
};

#pragma once
// What the X server itself says about windows: the program under test may
// be no window of ours, and what the window manager made of our own windows
// (minimised, left out of the taskbar) only the server knows.
#include <string>
#include <vector>

// The mapped override-redirect windows on the display of DISPLAY (pop-up
// menus, tooltips); -1 when the display cannot be opened.
int shownPopupWindows();

// A client window as the window manager keeps it.
struct ScreenWindow {
    bool found = false;
    bool viewable = false;              // mapped, and its parents too
    bool framed = false;                // the window manager gave its frame's extents
    bool iconic = false;                // WM_STATE says IconicState
    std::vector<std::string> netState;  // the atoms of _NET_WM_STATE
};
// The X window of a GTK widget (what wxWindow::GetHandle gives); 0 before
// it is realised.
unsigned long xWindowOf(void* widget);
// That window on the display of DISPLAY.
ScreenWindow screenWindow(unsigned long xWindow);
// The mapped top-level windows that are no pop-ups (frames, dialogs,
// message boxes); -1 when the display cannot be opened.
int shownTopLevelWindows();

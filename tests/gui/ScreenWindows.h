#pragma once
// What the X server itself says about windows: the program under test may
// be no window of ours, and what the window manager made of our own windows
// (minimised, left out of the taskbar) only the server knows.
#include <string>
#include <vector>

// The mapped override-redirect windows on the display of DISPLAY (pop-up
// menus, tooltips); -1 when the display cannot be opened.
int shownPopupWindows();

// Where such a window is on the screen.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// The mapped override-redirect windows that lie on the screen (the toolkit
// keeps a hidden one off it); empty when the display cannot be opened.
std::vector<ScreenArea> shownPopupAreas();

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

// The lines of content drawn in an area of the screen, as a person sees
// them: runs of pixel rows that hold a pixel unlike the area's bottom-right
// one (its background). A window's rows of text and icons once it has drawn
// them; 0 before it is mapped and drawn. -1 when the display cannot be
// opened or the area read.
int drawnLinesIn(int x, int y, int width, int height);

// A window that the window manager manages (listed in _NET_CLIENT_LIST).
struct ManagedWindow {
    unsigned long xWindow = 0;
    std::string title; // _NET_WM_NAME, else WM_NAME
    long pid = -1;     // _NET_WM_PID
};
// The managed windows of the display of DISPLAY, in mapping order; empty
// without a window manager.
std::vector<ManagedWindow> managedWindows();
// The managed window that holds the keyboard focus (the focus window or one
// of its ancestors); 0 when none does (the window manager's own, or none).
unsigned long focusedManagedWindow();
// Where the window's top-left corner is on the screen; false when the
// window is gone.
bool screenOrigin(unsigned long xWindow, int& x, int& y);

// Kept apart: Xlib's macros (None, Status, True) must meet no other header.
#include "tests/gui/ScreenWindows.h"

#include <X11/Xlib.h>

namespace {

// The mapped children of the root window whose override-redirect flag is
// popups.
int shownWindows(bool popups)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int shown = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                (attributes.override_redirect != 0) == popups && attributes.map_state == IsViewable)
                ++shown;
        }
        if (children != nullptr)
            XFree(children);
    }
    XCloseDisplay(display);
    return shown;
}

} // namespace

int shownPopupWindows()
{
    return shownWindows(true);
}

int shownTopLevelWindows()
{
    return shownWindows(false);
}

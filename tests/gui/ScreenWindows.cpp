// Kept apart: Xlib's macros (None, Status, True) must meet no other header.
#include "tests/gui/ScreenWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>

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

namespace {

// The window's property as 32-bit items (atoms, WM_STATE's card32s).
std::vector<unsigned long> longs(::Display* display, Window window, const char* name, Atom type)
{
    std::vector<unsigned long> out;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actualType,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const auto* items = reinterpret_cast<unsigned long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

} // namespace

unsigned long xWindowOf(void* widget)
{
    // GTK is loaded already (wx uses it); no GTK headers needed.
    using WindowOf = void* (*)(void*);
    using XidOf = unsigned long (*)(void*);
    static const auto windowOf = reinterpret_cast<WindowOf>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static const auto xidOf = reinterpret_cast<XidOf>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (widget == nullptr || windowOf == nullptr || xidOf == nullptr)
        return 0;
    void* window = windowOf(widget);
    return window != nullptr ? xidOf(window) : 0;
}

ScreenWindow screenWindow(unsigned long xWindow)
{
    ScreenWindow result;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return result;
    const Window window = static_cast<Window>(xWindow);
    if (window != 0) {
        result.found = true;
        XWindowAttributes attributes;
        result.viewable = XGetWindowAttributes(display, window, &attributes) != 0 &&
                          attributes.map_state == IsViewable;
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        const auto state = longs(display, window, "WM_STATE", wmState);
        result.iconic = !state.empty() && state[0] == IconicState;
        result.framed = longs(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
        for (const unsigned long atom : longs(display, window, "_NET_WM_STATE", XA_ATOM)) {
            if (char* name = XGetAtomName(display, static_cast<Atom>(atom))) {
                result.netState.emplace_back(name);
                XFree(name);
            }
        }
    }
    XCloseDisplay(display);
    return result;
}

// Kept apart: Xlib's macros (None, Status, True) must meet no other header.
#include "tests/gui/ScreenWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>

namespace {

// The mapped children of the root window whose override-redirect flag is
// popups, into areas; false when the display cannot be opened.
bool shownWindows(bool popups, std::vector<ScreenArea>& areas)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Zero means the query failed; areas then stays empty and the result is still true, since the
    // display did open.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                (attributes.override_redirect != 0) == popups && attributes.map_state == IsViewable)
                areas.push_back(ScreenArea{attributes.x, attributes.y, attributes.width, attributes.height});
        }
        // Xlib allocated the array, so it must be released with XFree.
        if (children != nullptr)
            XFree(children);
    }
    XCloseDisplay(display);
    return true;
}

// Returns -1 without a display, which keeps that case apart from 0, no such window.
int shownWindows(bool popups)
{
    std::vector<ScreenArea> areas;
    return shownWindows(popups, areas) ? static_cast<int>(areas.size()) : -1;
}

} // namespace

int shownPopupWindows()
{
    return shownWindows(true);
}

std::vector<ScreenArea> shownPopupAreas()
{
    std::vector<ScreenArea> areas;
    shownWindows(true, areas);
    std::vector<ScreenArea> onScreen;
    for (const ScreenArea& area : areas) {
        // Drops windows that lie wholly left of or above the screen. With x = -100 and width 100
        // the sum is 0 and the window goes; with x = -99 one column still shows and it stays.
        if (area.x + area.width > 0 && area.y + area.height > 0)
            onScreen.push_back(area);
    }
    return onScreen;
}

// Counts the root's direct children without the override-redirect flag. managedWindows() reads the
// window manager's client list instead, so the two need not agree.
int shownTopLevelWindows()
{
    return shownWindows(false);
}

// Counts runs of rows that hold at least one pixel unlike the background. If rows 2 to 9 and 13 to
// 20 have such pixels and the rest have none, the result is 2. The area must be at least one pixel
// each way and lie inside the root window, or XGetImage fails.
int drawnLinesIn(int x, int y, int width, int height)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    // Read from the server each time: a capture through the toolkit may
    // give an earlier one's pixels again.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // Stays -1 if no image could be read; an area of one colour gives 0.
    int lines = -1;
    if (image != nullptr) {
        // The bottom right pixel is taken as the background, so the caller must choose an area
        // whose last corner is not drawn on.
        const unsigned long background = XGetPixel(image, width - 1, height - 1);
        lines = 0;
        bool inLine = false;
        for (int row = 0; row < height; ++row) {
            bool drawn = false;
            for (int column = 0; column < width && !drawn; ++column)
                drawn = XGetPixel(image, column, row) != background;
            // A line is counted at its first drawn row only; the rows below it find inLine set
            // until a blank row clears it.
            if (drawn && !inLine)
                ++lines;
            inLine = drawn;
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return lines;
}

namespace {

// The window's property as Xlib gives it: items of format bits (8, or 32,
// which Xlib hands over as longs); empty for another format or none.
template <class Item>
std::vector<Item> property(::Display* display, Window window, const char* name, Atom type, int format)
{
    std::vector<Item> out;
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length 1024 is in 32-bit units, so at most 4096 bytes or 1024 longs are read and
    // anything beyond is left out. If the property has another type, Xlib still reports Success
    // but returns no items.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actualType,
                           &actualFormat, &count, &after, &data) == Success &&
        data != nullptr) {
        // The cast below is right only if the stored format matches Item; otherwise the count
        // would refer to items of another size.
        if (actualFormat == format) {
            const auto* items = reinterpret_cast<const Item*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

// The window's property as 32-bit items (atoms, WM_STATE's card32s).
std::vector<unsigned long> longs(::Display* display, Window window, const char* name, Atom type)
{
    return property<unsigned long>(display, window, name, type, 32);
}

} // namespace

unsigned long xWindowOf(void* widget)
{
    // GTK is loaded already (wx uses it); no GTK headers needed.
    using WindowOf = void* (*)(void*);
    using XidOf = unsigned long (*)(void*);
    // Looked up once, at the first call, and kept, so GTK must be loaded by then. A widget that is
    // not yet realized has no window and gives 0.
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
        // This says only that the display opened and the id is not 0; whether the window can be
        // seen is in viewable.
        result.found = true;
        XWindowAttributes attributes;
        // The order of the two conditions matters, because attributes is not filled in when the
        // call fails.
        result.viewable = XGetWindowAttributes(display, window, &attributes) != 0 &&
                          attributes.map_state == IsViewable;
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        const auto state = longs(display, window, "WM_STATE", wmState);
        result.iconic = !state.empty() && state[0] == IconicState;
        // Four values are enough to count as framed; their sizes are not looked at.
        result.framed = longs(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
        for (const unsigned long atom : longs(display, window, "_NET_WM_STATE", XA_ATOM)) {
            // Atom numbers are given out by each X server, so the states are stored by name.
            if (char* name = XGetAtomName(display, static_cast<Atom>(atom))) {
                result.netState.emplace_back(name);
                XFree(name);
            }
        }
    }
    XCloseDisplay(display);
    return result;
}

namespace {

// A window can go between two requests (a dialog that closes): its errors
// are answers here, not the end of the test program.
class IgnoredXErrors {
public:
    // Xlib has one error handler for the whole process, so the old one is kept here and put back
    // by the destructor. While this object lives, a failed request shows up only in its return
    // value.
    IgnoredXErrors() : previous(XSetErrorHandler(ignore)) {}
    ~IgnoredXErrors() { XSetErrorHandler(previous); }
    // A copy would restore the handler a second time, perhaps while another object still relies on
    // its own.
    IgnoredXErrors(const IgnoredXErrors&) = delete;
    IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

private:
    static int ignore(::Display*, XErrorEvent*) { return 0; }
    int (*previous)(::Display*, XErrorEvent*);
};

std::string textProperty(::Display* display, Window window, const char* name, Atom type)
{
    const std::vector<char> text = property<char>(display, window, name, type, 8);
    return std::string(text.begin(), text.end());
}

std::vector<unsigned long> clientList(::Display* display)
{
    return longs(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
}

} // namespace

std::vector<ManagedWindow> managedWindows()
{
    // Declared before the display is opened, so it lasts until after XCloseDisplay, which still
    // handles outstanding requests and their errors.
    const IgnoredXErrors quiet;
    std::vector<ManagedWindow> result;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return result;
    for (const unsigned long client : clientList(display)) {
        ManagedWindow window;
        window.xWindow = client;
        const Window id = static_cast<Window>(client);
        window.title = textProperty(display, id, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False));
        // Older clients may set only WM_NAME, so it serves when the UTF-8 title is missing or
        // empty.
        if (window.title.empty())
            window.title = textProperty(display, id, "WM_NAME", XA_STRING);
        const auto pid = longs(display, id, "_NET_WM_PID", XA_CARDINAL);
        if (!pid.empty())
            window.pid = static_cast<long>(pid[0]);
        result.push_back(window);
    }
    XCloseDisplay(display);
    return result;
}

// The focus often lies in a child of the managed window. The loop climbs from the focused window
// through its parents until one is in the client list, and returns 0 if it reaches the root first.
unsigned long focusedManagedWindow()
{
    const IgnoredXErrors quiet;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 0;
    const std::vector<unsigned long> clients = clientList(display);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    unsigned long found = 0;
    // PointerRoot (1) and None (0) are no windows.
    while (focus > 1 && found == 0) {
        for (const unsigned long client : clients) {
            if (client == focus)
                found = client;
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // The window may have gone since the last request; the search then ends with 0.
        if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0)
            break;
        if (children != nullptr)
            XFree(children);
        // The root is no client, so reaching it sets focus to 0 and ends the loop.
        focus = parent == root ? 0 : parent;
    }
    XCloseDisplay(display);
    return found;
}

bool screenOrigin(unsigned long xWindow, int& x, int& y)
{
    const IgnoredXErrors quiet;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    Window child = 0;
    // Translates the window's own corner (0, 0) into root coordinates, so a title bar drawn around
    // it is not included. x and y hold a position only when the result is true; child is required
    // by the call and not used.
    const bool ok = XTranslateCoordinates(display, static_cast<Window>(xWindow), DefaultRootWindow(display), 0, 0,
                                          &x, &y, &child) != 0;
    XCloseDisplay(display);
    return ok;
}

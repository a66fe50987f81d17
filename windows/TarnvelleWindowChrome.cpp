#include "windows/TarnvelleWindowChrome.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <map>

namespace
{
// The window-manager requests use a connection of their own: the framework's
// connection is private to it, and EWMH requests go to the root window anyway.
Display* chromeDisplay()
{
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

std::map<const juce::Component*, juce::Rectangle<int>>& fallbackTable()
{
    static std::map<const juce::Component*, juce::Rectangle<int>> table;
    return table;
}

std::vector<long> readCardinals(Display* display, Window window, const char* name, long maxItems)
{
    std::vector<long> values;
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return values;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom, 0, maxItems, False, AnyPropertyType, &type, &format, &count,
                           &remaining, &data) == Success && data != nullptr)
    {
        if (format == 32)
        {
            auto* longs = reinterpret_cast<long*>(data);
            values.assign(longs, longs + count);
        }
        XFree(data);
    }
    return values;
}

void sendRootMessage(Display* display, Window window, const char* type, long l0, long l1, long l2, long l3, long l4)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}
} // namespace

unsigned long TarnvelleWindowChrome::nativeWindowOf(juce::Component& window)
{
    if (auto* peer = window.getPeer())
        return (unsigned long) reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle());
    return 0;
}

juce::Rectangle<int> TarnvelleWindowChrome::readWorkArea()
{
    auto* display = chromeDisplay();
    if (display == nullptr)
        return {};
    const Window root = DefaultRootWindow(display);
    long desktop = 0;
    if (auto current = readCardinals(display, root, "_NET_CURRENT_DESKTOP", 1); ! current.empty())
        desktop = current[0];

    const auto gtkName = "_GTK_WORKAREAS_D" + juce::String(desktop);
    auto values = readCardinals(display, root, gtkName.toRawUTF8(), 1024);
    size_t offset = 0;
    if (values.size() < 4)
    {
        values = readCardinals(display, root, "_NET_WORKAREA", 1024);
        offset = (size_t) desktop * 4;
        if (values.size() < offset + 4)
            offset = 0;
    }
    if (values.size() < offset + 4)
        return {};
    return { (int) values[offset], (int) values[offset + 1], (int) values[offset + 2], (int) values[offset + 3] };
}

bool TarnvelleWindowChrome::isMaximised(juce::Component& window)
{
    auto* display = chromeDisplay();
    const auto native = nativeWindowOf(window);
    if (display == nullptr || native == 0)
        return false;
    const Atom horizontal = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", True);
    const Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", True);
    bool hasHorizontal = false, hasVertical = false;
    for (auto atom : readCardinals(display, (Window) native, "_NET_WM_STATE", 64))
    {
        hasHorizontal = hasHorizontal || (horizontal != None && (Atom) atom == horizontal);
        hasVertical = hasVertical || (vertical != None && (Atom) atom == vertical);
    }
    return hasHorizontal && hasVertical;
}

bool TarnvelleWindowChrome::requestMaximised(juce::Component& window, bool maximised)
{
    auto* display = chromeDisplay();
    const auto native = nativeWindowOf(window);
    if (display == nullptr || native == 0)
        return false;
    sendRootMessage(display, (Window) native, "_NET_WM_STATE", maximised ? 1 : 0,
                    (long) XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False),
                    (long) XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False), 1, 0);
    return true;
}

int TarnvelleWindowChrome::moveResizeDirectionForZone(int zone)
{
    switch (zone)
    {
        case 0: return 8;
        case 1: return 7;
        case 2: return 1;
        case 4: return 3;
        case 8: return 5;
        case 3: return 0;
        case 6: return 2;
        case 9: return 6;
        case 12: return 4;
        default: return -1;
    }
}

bool TarnvelleWindowChrome::startHostManagedResize(juce::Component& window, int zone)
{
    auto* display = chromeDisplay();
    const auto native = nativeWindowOf(window);
    const int direction = moveResizeDirectionForZone(zone);
    if (display == nullptr || native == 0 || direction < 0)
        return false;

    Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask);
    // The window manager cannot grab the pointer while a button grab is held.
    XUngrabPointer(display, CurrentTime);
    sendRootMessage(display, (Window) native, "_NET_WM_MOVERESIZE", rootX, rootY, direction, 1, 1);
    return true;
}

juce::Rectangle<int> TarnvelleWindowChrome::computeRestoreFallback(juce::Rectangle<int> userArea)
{
    const int width = userArea.getWidth(), height = userArea.getHeight();
    int w = (int) (width * 0.82);
    if (w < 900)
        w = 900;
    w = juce::jmin(w, width);
    int h = (int) (height * 0.82);
    if (h < 650)
        h = 650;
    h = juce::jmin(h, height);
    return { userArea.getX() + width / 2 - w / 2, userArea.getY() + height / 2 - h / 2, w, h };
}

void TarnvelleWindowChrome::setRestoreBoundsFallback(const juce::Component& window, juce::Rectangle<int> bounds)
{
    fallbackTable()[&window] = bounds;
}

std::optional<juce::Rectangle<int>> TarnvelleWindowChrome::getRestoreBoundsFallback(const juce::Component& window)
{
    auto& table = fallbackTable();
    if (auto found = table.find(&window); found != table.end())
        return found->second;
    return std::nullopt;
}

void TarnvelleWindowChrome::prepareWindowForTeardown(const juce::Component& window)
{
    fallbackTable().erase(&window);
}

// The framework's own X connection is reachable only with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "windows/TarnvelleWindowChrome.h"

#include "platform/webview/WebViewHostConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>

namespace
{
// The window-manager requests use a connection of their own: the framework's
// connection is private to it, and EWMH requests go to the root window anyway.
// Each request is flushed at once, so its order with the framework's own
// requests on the same window is the order of the calls.
Display* chromeDisplay()
{
    // Opened on first use and kept for the rest of the run. A failed open leaves null and is not
    // tried again, so callers check for null before each use.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// One window property as the server returned it. `ok` says that the property exists; `values` is
// filled only for format 32, so callers check the format before they read the numbers.
struct PropertyValues
{
    bool ok = false;
    int format = 0;
    std::vector<long> values;
};

PropertyValues readProperty(Display* display, Window window, const char* name, long maxItems)
{
    PropertyValues result;
    const Atom atom = XInternAtom(display, name, False);
    Atom type = None;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length limit counts 32-bit units, so for format 32 it is the number of values; what lies
    // beyond maxItems is left out.
    if (XGetWindowProperty(display, window, atom, 0, maxItems, False, AnyPropertyType, &type, &result.format, &count,
                           &remaining, &data) == Success && data != nullptr)
    {
        // Reading a property the window does not have still succeeds, but with the type None.
        result.ok = type != None;
        if (result.format == 32)
        {
            // Xlib returns format-32 items as C longs, which take 8 bytes each on 64-bit Linux, so
            // the data must not be read as 32-bit integers.
            auto* longs = reinterpret_cast<long*>(data);
            result.values.assign(longs, longs + count);
        }
        XFree(data);
    }
    return result;
}

// Sends a request to the window manager. The event goes to the root window with the two
// substructure masks, which is where a window manager listens; `window` inside the event names the
// window that is meant.
void sendRootMessage(Display* display, Window window, const char* type, long l0, long l1, long l2, long l3, long l4)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.send_event = True;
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

unsigned long x11WindowOrZero(juce::Component* component)
{
    return component != nullptr ? TarnvelleWindowChrome::getX11Window(*component) : 0;
}

// The best work-area rectangle among those listed: the largest overlap with
// the display, the earlier one on a tie.
std::optional<juce::Rectangle<int>> bestOverlap(const std::vector<long>& values, size_t first, size_t count,
                                                 juce::Rectangle<int> area, double scale)
{
    std::optional<juce::Rectangle<int>> best;
    long long bestArea = 0;
    for (size_t index = first; index < first + count; ++index)
    {
        // The values come in fours (x, y, width, height), so rectangle 2 starts at value 8. The
        // caller must make sure that `first + count` rectangles are really there.
        const size_t base = index * 4;
        juce::Rectangle<double> physical ((double) values[base], (double) values[base + 1], (double) values[base + 2],
                                          (double) values[base + 3]);
        // X reports physical pixels while `area` is logical: at scale 2 a width of 3840 becomes
        // 1920. A scale of zero or less is taken as 1.
        const auto logical = (physical / (scale > 0.0 ? scale : 1.0)).toNearestInt();
        const auto overlap = logical.getIntersection(area);
        const long long size = (long long) overlap.getWidth() * overlap.getHeight();
        if (overlap.getWidth() > 0 && overlap.getHeight() > 0 && size > bestArea)
        {
            bestArea = size;
            // The overlap is kept and not the listed rectangle, so the result cannot reach outside
            // the display.
            best = overlap;
        }
    }
    return best;
}
} // namespace

unsigned long TarnvelleWindowChrome::getX11Window(juce::Component& component)
{
    // A child component answers with the peer of the window it sits in. Comparing the peer's own
    // component makes a child give 0 here, so that its parent's window is not changed by mistake.
    if (auto* peer = component.getPeer(); peer != nullptr && &peer->getComponent() == &component)
        return (unsigned long) reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle());
    return 0;
}

bool TarnvelleWindowChrome::isWindowInFrontOf(juce::Component& window, juce::Component* other)
{
    auto* display = chromeDisplay();
    const auto own = getX11Window(window), theirs = x11WindowOrZero(other);
    if (display == nullptr || own == 0 || theirs == 0)
        return false;
    // The window manager lists its windows from bottom to top, so a higher index is further in
    // front.
    const auto stacking = readProperty(display, DefaultRootWindow(display), "_NET_CLIENT_LIST_STACKING", 4096);
    if (! stacking.ok || stacking.format != 32)
        return false;
    int ownIndex = -1, otherIndex = -1;
    for (size_t i = 0; i < stacking.values.size(); ++i)
    {
        if ((unsigned long) stacking.values[i] == own)
            ownIndex = (int) i;
        if ((unsigned long) stacking.values[i] == theirs)
            otherIndex = (int) i;
    }
    // With own at 5 and the other at 3 the answer is true. A window missing from the list keeps -1
    // and makes it false.
    return ownIndex >= 0 && otherIndex >= 0 && otherIndex < ownIndex;
}

void TarnvelleWindowChrome::floatPluginWindowAboveOwner(juce::Component& window, juce::Component* owner)
{
    auto* display = chromeDisplay();
    const auto own = getX11Window(window);
    if (display == nullptr || own == 0)
        return;
    const auto ownerWindow = x11WindowOrZero(owner);
    // A window cannot be its own owner; that case is handled like no owner at all.
    if (ownerWindow != 0 && ownerWindow != own)
    {
        // Xlib expects format-32 data as longs, hence the long variable whose address is passed.
        long value = (long) ownerWindow;
        XChangeProperty(display, (Window) own, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    }
    else
    {
        // Removes the hint left by an earlier owner, which would otherwise go on tying the window
        // to it.
        XDeleteProperty(display, (Window) own, XA_WM_TRANSIENT_FOR);
    }
    XFlush(display);
}

bool TarnvelleWindowChrome::isX11WindowMaximised(unsigned long xWindow)
{
    auto* display = chromeDisplay();
    if (display == nullptr || xWindow == 0)
        return false;
    const auto state = readProperty(display, (Window) xWindow, "_NET_WM_STATE", 64);
    if (! state.ok || state.format != 32)
        return false;
    const Atom horizontal = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    const Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    bool hasHorizontal = false, hasVertical = false;
    for (auto atom : state.values)
    {
        hasHorizontal = hasHorizontal || (Atom) atom == horizontal;
        hasVertical = hasVertical || (Atom) atom == vertical;
    }
    // Both directions are needed: a window stretched only to full height, as when tiled to one
    // half of the screen, does not count as maximised.
    return hasHorizontal && hasVertical;
}

// Asks the window manager to place the window directly above or below the sibling. A sibling of 0
// names none, and the window then goes to the top or the bottom of the stack.
void TarnvelleWindowChrome::restackX11Window(unsigned long xWindow, unsigned long sibling, bool above)
{
    auto* display = chromeDisplay();
    if (display == nullptr || xWindow == 0)
        return;
    // Source 2 (a pager): window managers honour restacks from pagers without focus rules.
    sendRootMessage(display, (Window) xWindow, "_NET_RESTACK_WINDOW", 2, (long) sibling, above ? Above : Below, 0, 0);
}

void TarnvelleWindowChrome::orderWindowInFrontOf(juce::Component& window, juce::Component* other)
{
    const auto own = getX11Window(window), theirs = x11WindowOrZero(other);
    if (own != 0 && theirs != 0 && own != theirs)
        restackX11Window(own, theirs, true);
}

// Raises the window by restacking alone, so the keyboard focus is not asked for. With no active
// window of this program and no owner, nothing is sent and the window stays where it is in the
// stack.
void TarnvelleWindowChrome::orderFrontWithoutActivating(juce::Component& window, juce::Component* owner)
{
    auto* display = chromeDisplay();
    const auto own = getX11Window(window);
    if (display == nullptr || own == 0)
        return;
    auto ownerWindow = x11WindowOrZero(owner);
    // Restacking a window relative to itself has no meaning, so such an owner is dropped.
    if (ownerWindow == own)
        ownerWindow = 0;

    // The root window names the active window here; 0 means that there is none, which is treated
    // like another application's window being active.
    const auto active = readProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", 1);
    bool ourWindowIsActive = false;
    if (active.ok && active.format == 32 && active.values.size() == 1 && active.values[0] != 0)
    {
        // Any window of this program will do, not just the owner, so all the framework's peers are
        // compared by their native handle.
        for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
            if (auto* peer = juce::ComponentPeer::getPeer(i))
                if ((unsigned long) reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()) == (unsigned long) active.values[0])
                {
                    ourWindowIsActive = true;
                    break;
                }
    }
    // Never above another application's active window: then only directly above the owner.
    if (ourWindowIsActive)
        restackX11Window(own, 0, true);
    else if (ownerWindow != 0)
        restackX11Window(own, ownerWindow, true);
}

// Takes the window off the screen without telling the framework, whose component still counts as
// visible; mapX11Window brings it back. Withdrawing, unlike a plain unmap, also sends the window
// manager the notice that makes it let go of a minimised window.
void TarnvelleWindowChrome::withdrawX11Window(juce::Component& window)
{
    auto* display = chromeDisplay();
    const auto own = getX11Window(window);
    if (display == nullptr || own == 0)
        return;
    XWithdrawWindow(display, (Window) own, DefaultScreen(display));
    XFlush(display);
}

void TarnvelleWindowChrome::mapX11Window(juce::Component& window)
{
    auto* display = chromeDisplay();
    const auto own = getX11Window(window);
    if (display == nullptr || own == 0)
        return;
    XMapWindow(display, (Window) own);
    XFlush(display);
}

void TarnvelleWindowChrome::setX11WindowOpacity(juce::Component& window, float opacity)
{
    auto* display = chromeDisplay();
    const auto own = getX11Window(window);
    if (display == nullptr || own == 0)
        return;
    const Atom atom = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
    // Full opacity removes the property, since a window without it is drawn opaque.
    if (opacity >= 1.0f)
    {
        XDeleteProperty(display, (Window) own, atom);
    }
    else
    {
        // The range 0 to 1 is spread over 32 bits: 0.5 gives 2147483647. The product is computed
        // in double because a float cannot hold 32 bits exactly, and negative input becomes 0.
        const auto value = opacity < 0.0f ? (std::uint32_t) 0 : (std::uint32_t) ((double) opacity * 4294967295.0);
        long item = (long) value;
        XChangeProperty(display, (Window) own, atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&item), 1);
    }
    XFlush(display);
}

// Raises the window among its siblings by a direct request. Window managers stack top-level
// windows only, so a restack message would not do for a child window.
void TarnvelleWindowChrome::raiseX11ChildWindow(unsigned long xWindow)
{
    auto* display = chromeDisplay();
    if (display == nullptr || xWindow == 0)
        return;
    XRaiseWindow(display, (Window) xWindow);
    XFlush(display);
}

void TarnvelleWindowChrome::setX11WindowBackground(unsigned long xWindow, juce::Colour colour)
{
    auto* display = chromeDisplay();
    if (display == nullptr || xWindow == 0)
        return;
    // A 24-bit TrueColor pixel; other visuals get the nearest the server gives.
    XColor wanted {};
    // XColor has 16 bits per channel, and 257 maps the 8-bit range onto it exactly: 255 becomes
    // 65535 and 128 becomes 32896.
    wanted.red = (unsigned short) (colour.getRed() * 257);
    wanted.green = (unsigned short) (colour.getGreen() * 257);
    wanted.blue = (unsigned short) (colour.getBlue() * 257);
    wanted.flags = DoRed | DoGreen | DoBlue;
    // Red 255, green 128 and blue 0 give 0xFF8000.
    unsigned long pixel = ((unsigned long) colour.getRed() << 16) | ((unsigned long) colour.getGreen() << 8) | colour.getBlue();
    XWindowAttributes attributes {};
    if (XGetWindowAttributes(display, (Window) xWindow, &attributes) == 0)
        return;
    // Only a visual other than TrueColor asks the server for a colour; if that fails, the packed
    // pixel above is still used.
    if (attributes.visual != nullptr && attributes.visual->c_class != TrueColor && XAllocColor(display, attributes.colormap, &wanted) != 0)
        pixel = wanted.pixel;
    // This does not repaint what the window shows now; the server uses the colour when it next
    // clears or exposes an area.
    XSetWindowBackground(display, (Window) xWindow, pixel);
    // Before the framework's own connection maps the window.
    XSync(display, False);
}

// Narrows the component's display to the part that panels and docks leave free. Three sources are
// tried in turn: GTK's list per monitor, the general work area per desktop, and at last the whole
// display. The result is in logical pixels, and empty only if there is no display or its own area
// is empty.
juce::Rectangle<int> TarnvelleWindowChrome::workAreaFor(juce::Component& component)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const juce::Displays::Display* screen = nullptr;
    if (! displays.displays.isEmpty())
        screen = displays.getDisplayForRect(component.getScreenBounds());
    if (screen == nullptr)
        screen = displays.getPrimaryDisplay();
    if (screen == nullptr)
        return {};
    const auto area = screen->totalArea;

    auto* display = chromeDisplay();
    if (display == nullptr)
        return area;
    const Window root = DefaultRootWindow(display);
    // Stays 0, the first desktop, when the window manager does not publish the current one.
    long desktop = 0;
    if (auto current = readProperty(display, root, "_NET_CURRENT_DESKTOP", 1); current.format == 32 && current.values.size() == 1)
        desktop = current.values[0];

    // The property name carries the desktop number: desktop 2 is read from _GTK_WORKAREAS_D2.
    const auto gtkName = "_GTK_WORKAREAS_D" + juce::String(desktop);
    if (auto gtk = readProperty(display, root, gtkName.toRawUTF8(), 1024); gtk.format == 32 && gtk.values.size() >= 4)
    {
        // This list has one rectangle for each monitor of the desktop, so all are compared. Once
        // it exists it decides alone: without an overlap the whole display is returned and
        // _NET_WORKAREA is not read.
        auto best = bestOverlap(gtk.values, 0, gtk.values.size() / 4, area, screen->scale);
        return best.has_value() ? *best : area;
    }

    if (auto net = readProperty(display, root, "_NET_WORKAREA", 1024); net.format == 32 && net.values.size() >= 4)
    {
        // Here the rectangles stand for desktops, not monitors. Sixteen values are four
        // rectangles, and desktop 2 uses values 8 to 11; a single rectangle serves every desktop.
        const size_t rectangles = net.values.size() / 4;
        std::optional<size_t> index;
        if (desktop >= 0 && (size_t) desktop < rectangles)
            index = (size_t) desktop;
        else if (rectangles == 1)
            index = 0;
        // One rectangle spans all monitors, so bestOverlap is used with a count of 1 just to scale
        // it and cut it to this display.
        if (index.has_value())
            if (auto best = bestOverlap(net.values, *index, 1, area, screen->scale))
                return *best;
    }
    return area;
}

int TarnvelleWindowChrome::resizeZoneForEdge(const juce::String& edge)
{
    // The zones are sums of left 1, top 2, right 4 and bottom 8: topleft is 1 + 2 = 3 and
    // bottomright 4 + 8 = 12.
    static const std::pair<const char*, int> zones[] = { { "top", 2 },     { "bottom", 8 },      { "left", 1 },
                                                         { "right", 4 },   { "topleft", 3 },     { "topright", 6 },
                                                         { "bottomleft", 9 }, { "bottomright", 12 } };
    for (const auto& [name, zone] : zones)
        if (edge == name)
            return zone;
    return 0;
}

void TarnvelleWindowChrome::beginMacWindowDrag(juce::Component& component)
{
    // Zone 0 stands for moving the whole window.
    startHostManagedMoveResize(component, 0);
}

void TarnvelleWindowChrome::beginWindowResize(juce::Component& component, const juce::String& edge)
{
    // An unknown edge gives 0, which further on would mean a move, so it has to stop here.
    if (const int zone = resizeZoneForEdge(edge); zone != 0)
        startHostManagedMoveResize(component, zone);
}

// Turns a zone into the direction number of _NET_WM_MOVERESIZE, which runs clockwise from 0 at the
// top left to 7 at the left, with 8 for a move. Sums that are no edge or corner, such as 5 for
// left and right, give -1, and the caller then does nothing.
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

void TarnvelleWindowChrome::startHostManagedMoveResize(juce::Component& component, int zone)
{
    auto* display = chromeDisplay();
    const auto native = getX11Window(component);
    const int direction = moveResizeDirectionForZone(zone);
    if (display == nullptr || native == 0 || direction < 0)
        return;

    // The window manager cannot grab the pointer while the press that asked
    // for the move still holds it, and a grab can only be let go by the
    // connection that holds it: the framework's for a press on one of its own
    // components, the web-view host's for a press on a page (every header is
    // one). The framework lets go first; the host lets go of its own and then
    // sends the request itself, so the window manager reads the two in order.
    if (auto* framework = juce::XWindowSystem::getInstance()->getDisplay())
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XUngrabPointer(framework, CurrentTime);
        // Without the flush the release could wait in this connection's buffer while the request
        // goes out on another one and reaches the window manager first.
        XFlush(framework);
    }
    // True means that the host has taken over the request, so it must not be sent a second time
    // below.
    if (auto* host = tarnvelle::webview::HostConnection::instanceIfCreated(); host != nullptr && host->beginWindowMoveResize(native, direction))
        return;

    Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    // The request needs the pointer's position on the root window as the starting point of the
    // drag.
    XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask);
    // The last two values are the mouse button, 1 for the left one, and the source, 1 for a normal
    // application.
    sendRootMessage(display, (Window) native, "_NET_WM_MOVERESIZE", rootX, rootY, direction, 1, 1);
}

// True says only that the request was sent. The window manager acts on it later or not at all, so
// the real state has to be read with isX11WindowMaximised.
bool TarnvelleWindowChrome::requestMaximised(juce::Component& window, bool maximised)
{
    auto* display = chromeDisplay();
    const auto native = getX11Window(window);
    if (display == nullptr || native == 0)
        return false;
    // 1 adds the states and 0 removes them. Both directions go in one message, so the window does
    // not pass through a half-maximised state between two requests.
    sendRootMessage(display, (Window) native, "_NET_WM_STATE", maximised ? 1 : 0,
                    (long) XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False),
                    (long) XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False), 1, 0);
    return true;
}

// Gives a centred window of 82 percent of the area, raised to a minimum size but not beyond the
// area. For an area 1080 high starting at 0, the height is 885 and the top edge 540 - 442 = 98.
juce::Rectangle<int> TarnvelleWindowChrome::computeRestoreFallback(juce::Rectangle<int> userArea)
{
    const int width = userArea.getWidth(), height = userArea.getHeight();
    int w = (int) (width * 0.82);
    if (w < mainWindowMinimumWidth)
        w = mainWindowMinimumWidth;
    w = juce::jmin(w, width);
    int h = (int) (height * 0.82);
    if (h < 650)
        h = 650;
    // The limit comes after the minimum, so a small area wins: a height of 600 gives 492, is
    // raised to 650 and ends at 600.
    h = juce::jmin(h, height);
    return { userArea.getX() + width / 2 - w / 2, userArea.getY() + height / 2 - h / 2, w, h };
}

// The table is keyed by the component's address and does not own the component, so an entry is
// valid only while that window lives.
std::unordered_map<const juce::Component*, juce::Rectangle<int>>& TarnvelleWindowChrome::getRestoreBoundsFallbacks()
{
    static std::unordered_map<const juce::Component*, juce::Rectangle<int>> table;
    return table;
}

void TarnvelleWindowChrome::setRestoreBoundsFallback(const juce::Component& window, juce::Rectangle<int> bounds)
{
    getRestoreBoundsFallbacks()[&window] = bounds;
}

std::optional<juce::Rectangle<int>> TarnvelleWindowChrome::getRestoreBoundsFallback(const juce::Component& window)
{
    auto& table = getRestoreBoundsFallbacks();
    // Looked up with find, because the index operator would add an empty rectangle for a window
    // that has none.
    if (auto found = table.find(&window); found != table.end())
        return found->second;
    return std::nullopt;
}

// Has to run before the component is destroyed: a later window could be created at the same
// address and would then inherit the old bounds. A component without an entry is fine.
void TarnvelleWindowChrome::prepareWindowForTeardown(const juce::Component& component)
{
    getRestoreBoundsFallbacks().erase(&component);
}

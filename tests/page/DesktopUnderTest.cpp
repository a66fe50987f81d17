/*
 * Starts openbox as a child process, asks the X server about windows, pixels and the pointer
 * through Xlib, and sends fake input through the XTEST extension. The window queries share the one
 * connection that XServer opens and closes, and they take plain window ids. A query that cannot be
 * answered comes back as an empty optional, an empty string or false. Hand works on a display
 * pointer it is given and does not close it, so that connection has to stay open until the Hand is
 * gone.
 */
#include "DesktopUnderTest.h"

#include "tests/webview/WebViewTestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tarnvelle::test
{
WindowManager::WindowManager()
{
    // The window manager of the case before leaves its name on the root
    // window when it is killed: taken away first, it cannot pass for this one.
    juce::ChildProcess forget;
    // A failure here is passed over: the manager is started either way, and the wait ends after
    // ten seconds at the latest.
    if (forget.start("xprop -root -remove _NET_SUPPORTING_WM_CHECK"))
        forget.waitForProcessToFinish(10000);
    // The option keeps openbox from connecting to a session manager.
    started = process.start("openbox --sm-disable");
    // It has taken the display once the root window names it (on a busy
    // machine its start alone can take tens of seconds).
    started = started && pumpUntil([] {
        // A new xprop runs at each poll, and reading all its output also waits for it to end. If
        // the property is still unset after the time limit, `started` ends up false, which a test
        // has to check.
        juce::ChildProcess xprop;
        return xprop.start("xprop -root _NET_SUPPORTING_WM_CHECK") && xprop.readAllProcessOutput().contains("window id");
    }, 60000);
}

WindowManager::~WindowManager()
{
    process.kill();
}

// A null name means the display in the DISPLAY variable. A failed opening is kept as null, which
// the methods test for.
XServer::XServer() : display(XOpenDisplay(nullptr)) {}

XServer::~XServer()
{
    if (display != nullptr)
        XCloseDisplay(display);
}

unsigned long XServer::root() const
{
    return display != nullptr ? (unsigned long) DefaultRootWindow(display) : 0;
}

std::optional<juce::Point<int>> XServer::positionIn(unsigned long window, unsigned long ancestor) const
{
    int x = 0, y = 0;
    Window child = 0;
    // The window's own point 0, 0 is translated, which gives its corner in the ancestor's
    // coordinates. The call also fails when the two windows are on different screens.
    if (display == nullptr || window == 0 || ancestor == 0
        || ! XTranslateCoordinates(display, (Window) window, (Window) ancestor, 0, 0, &x, &y, &child))
        return std::nullopt;
    return juce::Point<int>(x, y);
}

std::optional<juce::Point<int>> XServer::size(unsigned long window) const
{
    XWindowAttributes attributes {};
    if (display == nullptr || window == 0 || ! XGetWindowAttributes(display, (Window) window, &attributes))
        return std::nullopt;
    return juce::Point<int>(attributes.width, attributes.height);
}

juce::String XServer::title(unsigned long window) const
{
    XTextProperty name {};
    if (display == nullptr || window == 0 || ! XGetWMName(display, (Window) window, &name) || name.value == nullptr)
        return {};
    // Xlib allocated the text, so it is copied into the string before it is freed.
    const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(name.value), (int) name.nitems);
    XFree(name.value);
    return text;
}

bool XServer::isViewable(unsigned long window) const
{
    XWindowAttributes attributes {};
    return display != nullptr && window != 0 && XGetWindowAttributes(display, (Window) window, &attributes)
           && attributes.map_state == IsViewable;
}

// A window manager puts the WM_STATE property on the client windows it manages, so its presence is
// the sign looked for.
bool XServer::isManaged(unsigned long window) const
{
    if (display == nullptr || window == 0)
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The call succeeds for a missing property too and then gives the type None, so success alone
    // proves nothing.
    const bool read = XGetWindowProperty(display, (Window) window, XInternAtom(display, "WM_STATE", False), 0, 2, False,
                                         AnyPropertyType, &type, &format, &count, &after, &data)
                      == Success;
    if (data != nullptr)
        XFree(data);
    return read && type != None && count > 0;
}

// Calls itself for the children and puts each in brackets: a window of 800 by 600 with one child
// of 800 by 570 gives "800, 600 [800, 570]". A size that cannot be read shows as "0, 0".
juce::String XServer::describeTree(unsigned long window) const
{
    juce::String text = size(window).value_or(juce::Point<int>()).toString();
    Window rootWindow = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (display != nullptr && XQueryTree(display, (Window) window, &rootWindow, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count; ++i)
            text << " [" << describeTree(children[i]) << "]";
        if (children != nullptr)
            XFree(children);
    }
    return text;
}

std::optional<juce::Colour> XServer::colourAt(unsigned long window, juce::Point<int> at) const
{
    const auto onScreen = positionIn(window, root());
    if (! onScreen)
        return std::nullopt;
    // Read from the root window, so the pixel is what the screen shows there, including another
    // window lying on top.
    auto* image = XGetImage(display, (Window) root(), onScreen->x + at.x, onScreen->y + at.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return std::nullopt;
    const auto pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699 becomes
    // 0x33, 0x66, 0x99.
    return juce::Colour((juce::uint8) (pixel >> 16), (juce::uint8) (pixel >> 8), (juce::uint8) pixel);
}

bool XServer::pointerOver(unsigned long window) const
{
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    return display != nullptr && window != 0
           && XQueryPointer(display, (Window) window, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) && child != 0;
}

Hand::Hand(_XDisplay* d) : display(d) {}

Hand::~Hand()
{
    // A button left down would stay down on the display after the test.
    if (pressed)
        release();
}

void Hand::moveTo(juce::Point<int> at)
{
    // Screen -1 means the screen the pointer is on. The flush sends the event at once instead of
    // leaving it in Xlib's output buffer.
    XTestFakeMotionEvent(display, -1, at.x, at.y, CurrentTime);
    XFlush(display);
    where = at;
}

void Hand::press()
{
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    pressed = true;
}

void Hand::release()
{
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    pressed = false;
}

void Hand::type(const juce::String& key, const juce::StringArray& held)
{
    const auto code = [this](const juce::String& name) { return XKeysymToKeycode(display, XStringToKeysym(name.toRawUTF8())); };
    for (const auto& h : held)
        XTestFakeKeyEvent(display, code(h), True, CurrentTime);
    XTestFakeKeyEvent(display, code(key), True, CurrentTime);
    XTestFakeKeyEvent(display, code(key), False, CurrentTime);
    // Held keys are let go in reverse order: with Control_L and Shift_L held, Shift_L comes up
    // first.
    for (int i = held.size(); --i >= 0;)
        XTestFakeKeyEvent(display, code(held[i]), False, CurrentTime);
    XFlush(display);
}
} // namespace tarnvelle::test

// The framework's X symbols and lock are reachable only with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/webview/X11QueuedEventWake.h"

namespace juce
{
// The framework's hidden message window: events sent to it are read and dropped.
extern ::Window juce_messageWindowHandle;
} // namespace juce

namespace tarnvelle::webview
{
namespace
{
// Often enough that a late event is not noticed; reading the queue's length
// asks nothing of the server.
constexpr int checkIntervalMs = 40;
} // namespace

X11QueuedEventWake::X11QueuedEventWake() : ownConnection(XOpenDisplay(nullptr))
{
    if (ownConnection != nullptr)
        noteType = XInternAtom(ownConnection, "_TARNVELLE_READ_QUEUE", False);
    startTimer(checkIntervalMs);
}

X11QueuedEventWake::~X11QueuedEventWake()
{
    stopTimer();
    if (ownConnection != nullptr)
        XCloseDisplay(ownConnection);
    current = nullptr;
}

void X11QueuedEventWake::install()
{
    if (current != nullptr || juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
        return;
    current = new X11QueuedEventWake();
}

void X11QueuedEventWake::wakeIfEventsWait()
{
    if (current != nullptr)
        current->timerCallback();
}

void X11QueuedEventWake::timerCallback()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = system != nullptr ? system->getDisplay() : nullptr;
    if (display == nullptr || ownConnection == nullptr || juce::juce_messageWindowHandle == 0)
        return;
    int waiting = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // QueuedAlready: only what Xlib holds, without reading the socket.
        waiting = juce::X11Symbols::getInstance()->xEventsQueued(display, QueuedAlready);
    }
    // The framework empties the queue whenever it reads, on this thread, so
    // events still there now wait for a reason to read. A note read into the
    // queue by another such request is followed by another one next time.
    if (waiting > 0)
        wake();
}

void X11QueuedEventWake::wake()
{
    XEvent note {};
    note.xclient.type = ClientMessage;
    note.xclient.window = juce::juce_messageWindowHandle;
    note.xclient.message_type = noteType;
    note.xclient.format = 32;
    XSendEvent(ownConnection, juce::juce_messageWindowHandle, False, NoEventMask, &note);
    XFlush(ownConnection);
}
} // namespace tarnvelle::webview

#pragma once

#include <juce_events/juce_events.h>

typedef struct _XDisplay Display;

namespace tarnvelle::webview
{
// The framework reads its X connection only when the connection's socket
// has data. A request that waits for the server's reply (reading a
// property, a window's attributes, a sync) made anywhere else on that
// connection reads every event that came in meanwhile into Xlib's own
// queue, where the framework does not look until the next event reaches the
// socket. An embedded page whose host marks it mapped just then stayed blank
// until the pointer moved. While events wait in that queue, the server is
// asked to send the framework's message window a note, whose arrival makes
// the framework read the queue. Message thread only.
class X11QueuedEventWake : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    // Starts watching the framework's connection (once; later calls do
    // nothing). Does nothing without a display.
    static void install();

    // Wakes the framework's reading at once when events wait unread; for a
    // caller that has just made such requests.
    static void wakeIfEventsWait();

    ~X11QueuedEventWake() override;

private:
    X11QueuedEventWake();
    void timerCallback() override;
    void wake();

    static inline X11QueuedEventWake* current = nullptr;
    Display* ownConnection = nullptr; // the note goes through the server, so on a connection of its own
    unsigned long noteType = 0;
};
} // namespace tarnvelle::webview

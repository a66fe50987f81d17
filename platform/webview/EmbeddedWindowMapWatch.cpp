#include "platform/webview/EmbeddedWindowMapWatch.h"

#include <X11/Xlib.h>

namespace tarnvelle::webview
{
EmbeddedWindowMapWatch::EmbeddedWindowMapWatch() : display(XOpenDisplay(nullptr))
{
    if (display != nullptr)
        juce::LinuxEventLoop::registerFdCallback(ConnectionNumber(display), [this](int) { readEvents(); });
}

EmbeddedWindowMapWatch::~EmbeddedWindowMapWatch()
{
    if (display != nullptr)
    {
        juce::LinuxEventLoop::unregisterFdCallback(ConnectionNumber(display));
        XCloseDisplay(display);
    }
    current = nullptr;
}

EmbeddedWindowMapWatch* EmbeddedWindowMapWatch::get()
{
    if (current == nullptr)
        current = new EmbeddedWindowMapWatch();
    return current->display != nullptr ? current : nullptr;
}

void EmbeddedWindowMapWatch::watch(unsigned long window, std::function<void()> onMapped)
{
    auto* self = get();
    if (self == nullptr || window == 0)
        return;
    self->watched[window] = std::move(onMapped);
    // Other clients' masks on the window stay as they are: each connection has its own.
    XSelectInput(self->display, (Window) window, StructureNotifyMask);
    XSync(self->display, False); // in place before anyone maps the window
}

void EmbeddedWindowMapWatch::unwatch(unsigned long window)
{
    if (current == nullptr || current->display == nullptr || current->watched.erase(window) == 0)
        return;
    // No request on the id: by now it may be another program's window.
    // Events still coming for it find no entry.
}

void EmbeddedWindowMapWatch::readEvents()
{
    while (display != nullptr && XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == DestroyNotify)
            watched.erase((unsigned long) event.xdestroywindow.window);
        else if (event.type == MapNotify)
            if (const auto found = watched.find((unsigned long) event.xmap.window); found != watched.end())
            {
                // A copy: the callback may unwatch.
                auto onMapped = found->second;
                onMapped();
                if (current != this)
                    return;
            }
    }
}
} // namespace tarnvelle::webview

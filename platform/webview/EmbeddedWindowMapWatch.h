#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <map>

typedef struct _XDisplay Display;

namespace tarnvelle::webview
{
// Tells when a window of another client (the plug the web-view host makes
// for a page) is mapped, from the X server's own notice. The framework's
// connection hands events of windows it does not know to nobody, so the
// watch reads them on a connection of its own, woken by the message loop
// when that connection has something to read. Message thread only.
class EmbeddedWindowMapWatch : private juce::DeletedAtShutdown
{
public:
    // Calls `onMapped` each time the window is mapped from now on, until it
    // is destroyed or unwatched. Select before the window can be mapped:
    // the server reports only maps it makes after this call.
    static void watch(unsigned long window, std::function<void()> onMapped);
    static void unwatch(unsigned long window);

    ~EmbeddedWindowMapWatch() override;

private:
    EmbeddedWindowMapWatch();
    static EmbeddedWindowMapWatch* get();
    void readEvents();

    static inline EmbeddedWindowMapWatch* current = nullptr;
    Display* display = nullptr;
    std::map<unsigned long, std::function<void()>> watched;
};
} // namespace tarnvelle::webview

// The framework's X function table is reachable only with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/X11ErrorLog.h"

#include <atomic>

namespace tarnvelle
{
namespace
{
std::atomic<bool> installed { false };

// Never destroyed: an error may come from a plug-in's thread while the process ends.
X11ErrorLog::Sink& sinkSlot()
{
    static auto* sink = new X11ErrorLog::Sink();
    return *sink;
}

int logError(::Display* display, XErrorEvent* event)
{
    auto* x = juce::X11Symbols::getInstance();
    char error[128] = {}, request[128] = {};
    x->xGetErrorText(display, event->error_code, error, (int) sizeof(error));
    x->xGetErrorDatabaseText(display, "XRequest", juce::String((int) event->request_code).toRawUTF8(), "unknown request", request,
                             (int) sizeof(request));
    const auto line = "[Tarnvelle][x11] X error " + juce::String(error) + " (" + juce::String(request) + ", resource 0x"
                      + juce::String::toHexString((juce::int64) event->resourceid) + "), serial " + juce::String((juce::int64) event->serial)
                      + ": ignored";
    if (auto& sink = sinkSlot(); sink != nullptr)
        sink(line);
    return 0;
}
} // namespace

void X11ErrorLog::install(Sink sink)
{
    if (juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
        return;
    // The first sink stays: the handler may be running on another thread.
    if (! installed.exchange(true))
        sinkSlot() = std::move(sink);
    reassert();
}

bool X11ErrorLog::reassert()
{
    if (! installed)
        return false;
    auto* x = juce::X11Symbols::getInstance();
    const auto previous = x->xSetErrorHandler(logError);
    return previous != logError;
}
} // namespace tarnvelle

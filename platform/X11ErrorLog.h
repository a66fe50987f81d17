#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace tarnvelle
{
// The process's X error handler. Xlib's own prints the error and ends the
// process, and plug-ins install handlers of their own, which Xlib keeps for
// the whole process (an error on any connection, the program's included,
// goes to the last one installed). Some leave theirs behind: it may end the
// process on an error in their own editor, or point into their library after
// it was unloaded, so that the next error anywhere jumps there. This handler
// writes each error to the log and lets the program go on. It is put back
// wherever a plug-in may have replaced it: around editor calls and on the
// main window's heartbeat.
class X11ErrorLog
{
public:
    using Sink = std::function<void(const juce::String& line)>;

    // Installs the handler, with where its lines go (the first sink given is
    // kept for the process).
    // Message thread, once the framework's display is open; does nothing
    // without a display.
    static void install(Sink sink);

    // Puts the handler back when something else replaced it; true then. Any
    // thread; does nothing before install().
    static bool reassert();
};
} // namespace tarnvelle

// The framework's X function table is reachable only with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_extra/juce_gui_extra.h>

#include "platform/webview/XEmbedClientForgetting.h"

namespace tarnvelle::webview
{
void forgetClientWithoutTouchingIt(juce::XEmbedComponent& embedded)
{
    // The framework's removeClient() selects no input on the client, unmaps it
    // and reparents it to the root before forgetting its id; for the moment
    // of the call those three do nothing. Only the message thread makes X
    // calls through this table.
    JUCE_ASSERT_MESSAGE_THREAD
    auto* x = juce::X11Symbols::getInstance();
    const auto selectInput = x->xSelectInput;
    const auto unmapWindow = x->xUnmapWindow;
    const auto reparentWindow = x->xReparentWindow;
    x->xSelectInput = [](::Display*, ::Window, long) {};
    x->xUnmapWindow = [](::Display*, ::Window) {};
    x->xReparentWindow = [](::Display*, ::Window, ::Window, int, int) {};
    embedded.removeClient();
    x->xSelectInput = selectInput;
    x->xUnmapWindow = unmapWindow;
    x->xReparentWindow = reparentWindow;
}

bool actOnClientWhileItsMakerRuns(const std::function<bool()>& makerRuns, const std::function<void()>& act)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        return false;
    // While the server is held, a client that dies keeps its ids (its end is
    // not even read) and no new client's requests are served. Nothing done
    // inside may wait on another connection.
    auto* x = juce::X11Symbols::getInstance();
    x->xGrabServer(display);
    x->xSync(display, False);
    const bool runs = makerRuns();
    if (runs)
        act();
    x->xUngrabServer(display);
    x->xFlush(display); // at once: every other client waits until it is out
    return runs;
}
} // namespace tarnvelle::webview

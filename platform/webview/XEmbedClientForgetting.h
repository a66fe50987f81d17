#pragma once

#include <functional>

namespace juce
{
class XEmbedComponent;
}

namespace tarnvelle::webview
{
// Makes an embedding component drop its client window without a single X
// request on the client's id. Once the process that made the window is gone,
// the X server hands that process's ids on to the next client that connects:
// unmapping or reparenting "our" old plug would then move another process's
// window (the web-view host started after it, or another program's), and a
// plug moved to the root deletes itself.
void forgetClientWithoutTouchingIt(juce::XEmbedComponent&);

// Runs `act` (X requests on a client window) only if `makerRuns()` says the
// process that made the window still runs, with the X server serving this
// process alone from the check to the end of the act: no other client can
// connect and take the maker's ids in between. Answers whether it ran.
bool actOnClientWhileItsMakerRuns(const std::function<bool()>& makerRuns, const std::function<void()>& act);
} // namespace tarnvelle::webview

#pragma once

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
} // namespace tarnvelle::webview

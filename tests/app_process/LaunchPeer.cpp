// The floor the launch benchmark compares the application with: a process
// that shows nothing but one web view, made through the project's own
// web-view layer and host, loading an empty page that says it is ready.
// Prints "peer page ready" once the page's event arrives, then quits.
#include "platform/webview/WebView.h"
#include "platform/webview/WebViewHostConnection.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstring>
#include <iostream>

namespace
{
const char* emptyPage = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                        "<script>window.__JUCE__.backend.emitEvent(\"peerReady\", null);</script></body></html>";

class PeerView : public tarnvelle::webview::WebView
{
public:
    using WebView::WebView;

    void pageEventReceived(const juce::String& eventId, const juce::var&) override
    {
        if (eventId != "peerReady" || reported)
            return;
        reported = true;
        std::cout << "peer page ready" << std::endl;
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    bool reported = false;
};
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
    {
        std::cerr << "usage: tarnvelle_launch_peer <application executable>" << std::endl;
        return 2;
    }

    // As in the application, whose framework installs such a handler for a
    // standalone program: an X error (an atom a fresh display lacks) is not
    // the end of the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    juce::ScopedJuceInitialiser_GUI gui;
    // The application's executable serves as the host child, as it does for
    // the application itself.
    tarnvelle::webview::HostConnection::setHostExecutable(juce::File(juce::String::fromUTF8(argv[1])));

    auto options = tarnvelle::webview::WebViewOptions()
                       .withNativeIntegrationEnabled()
                       .withResourceProvider([](const juce::String&) -> std::optional<tarnvelle::webview::Resource> {
                           tarnvelle::webview::Resource r;
                           const auto n = std::strlen(emptyPage);
                           r.data.resize(n);
                           std::memcpy(r.data.data(), emptyPage, n);
                           r.mimeType = "text/html";
                           return r;
                       });
    auto view = std::make_unique<PeerView>(std::move(options));
    // Hidden, as the application's page is until it reports ready.
    juce::Component window;
    window.setBounds(0, 0, 1280, 800);
    window.addAndMakeVisible(*view);
    view->setBounds(window.getLocalBounds());
    window.addToDesktop(0);
    view->goToURL(tarnvelle::webview::WebView::getResourceProviderRoot());

    juce::MessageManager::getInstance()->runDispatchLoop();
    const bool ok = view->reported;
    view.reset();
    return ok ? 0 : 1;
}

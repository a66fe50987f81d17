#include "platform/webview/WebView.h"

#include "platform/JsonReader.h"
#include "platform/webview/EmbeddedWindowMapWatch.h"
#include "platform/webview/WebViewHopTrace.h"
#include "platform/webview/WebViewHostConnection.h"
#include "platform/webview/WebViewJson.h"
#include "platform/webview/WebViewProtocol.h"
#include "platform/webview/X11QueuedEventWake.h"
#include "platform/webview/XEmbedClientForgetting.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <dlfcn.h>

namespace tarnvelle::webview
{
using namespace protocol;

namespace
{
std::string utf8(const juce::String& s) { return std::string(s.toRawUTF8(), s.getNumBytesAsUTF8()); }

juce::File defaultWebsiteDataFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tarnvelle Pro")
        .getChildFile("WebView");
}

const char* errorPageHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarnvelle Pro</title></head>"
    "<body style=\"background:#1a1a1a;color:#ddd;font-family:sans-serif;padding:3em\">"
    "<h2>The interface could not be loaded</h2>"
    "<p>Tarnvelle Pro could not load its interface. Restart the application to try again.</p></body></html>";

// Embeddings taken off their views, deleted one message later (see retire()).
// Those still waiting when the application shuts down go with this list,
// before the framework's X connection closes: deleted after it, each would
// open a new connection to destroy its window by an id that may belong to
// another program by then.
class RetiredEmbeddings : private juce::DeletedAtShutdown
{
public:
    static void keep(std::unique_ptr<juce::XEmbedComponent> embedding)
    {
        if (current == nullptr)
            current = new RetiredEmbeddings();
        const auto number = ++current->lastNumber;
        current->waiting.emplace(number, std::move(embedding));
        juce::MessageManager::callAsync([number] {
            if (current != nullptr)
                current->waiting.erase(number);
        });
    }

    ~RetiredEmbeddings() override
    {
        waiting.clear();
        current = nullptr;
    }

private:
    RetiredEmbeddings() = default;

    static inline RetiredEmbeddings* current = nullptr;
    std::map<std::uint64_t, std::unique_ptr<juce::XEmbedComponent>> waiting;
    std::uint64_t lastNumber = 0;
};

// The framework's embedding answers a client's resize by posting a callback
// that holds the component; deleting the component with that callback still
// queued runs it on freed memory (a plug-in window closed or reloaded just as
// its page resized). Detached from its client, the component posts no more
// such callbacks, and deleted one message later, the queued ones run first.
// The client is handed back only while the host that made it runs: once the
// host is gone its id may be another program's window.
void retire(std::unique_ptr<juce::XEmbedComponent>& embedded, const std::function<bool()>& hostRuns)
{
    if (embedded == nullptr)
        return;
    if (! actOnClientWhileItsMakerRuns(hostRuns, [&] { embedded->removeClient(); }))
        forgetClientWithoutTouchingIt(*embedded);
    if (auto* parent = embedded->getParentComponent())
        parent->removeChildComponent(embedded.get());
    RetiredEmbeddings::keep(std::move(embedded));
}
// The framework makes the window that holds the embedded page with no
// background, so until the page draws, whatever was on the screen there
// shows through (a white sheet, often). Given the view's colour, the server
// fills it the moment it is mapped.
Display* ownDisplay()
{
    static Display* display = XOpenDisplay(nullptr); // the framework's connection is its own
    return display;
}

void fillEmbeddingWindowWith(unsigned long window, juce::uint32 argb)
{
    auto* display = ownDisplay();
    if (display == nullptr || window == 0)
        return;
    XSetWindowBackground(display, (Window) window, argb & 0xffffffu); // TrueColor pixel, as the framework's windows use
    XSync(display, False); // before the framework's connection maps it
}
} // namespace

WebView::WebView() : WebView(Options()) {}

WebView::WebView(Options o) : options(std::move(o))
{
    // Embedding asks the server for replies on the framework's connection;
    // what arrives meanwhile must still be read (a page marked mapped).
    X11QueuedEventWake::install();
    setOpaque(true);
    viewId = HostConnection::instance().registerView(*this);
}

WebView::~WebView()
{
    if (auto* connection = HostConnection::instanceIfCreated())
    {
        if (hostEpoch != 0 && hostEpoch == connection->currentEpoch())
        {
            FrameWriter w(static_cast<std::uint8_t>(ToChild::destroyView));
            w.u32(viewId);
            connection->send(w.finish());
        }
        connection->unregisterView(viewId);
    }
    EmbeddedWindowMapWatch::unwatch(plugWindow);
    retire(embedded, [this] { return ownHostRuns(); });
}

bool WebView::ownHostRuns() const
{
    auto* connection = HostConnection::instanceIfCreated();
    return connection != nullptr && hostEpoch != 0 && hostEpoch == connection->currentEpoch() && connection->hostRunning();
}

void WebView::ensureHostView()
{
    auto& connection = HostConnection::instance();
    if (hostEpoch != 0 && hostEpoch == connection.currentEpoch())
        return;

    EmbeddedWindowMapWatch::unwatch(plugWindow);
    plugWindow = 0;
    retire(embedded, [this] { return ownHostRuns(); });
    hostEpoch = connection.ensureRunning();
    if (hostEpoch == 0)
        return;

    std::uint32_t flags = 0;
    if (options.nativeIntegration) flags |= nativeIntegration;
    if (options.ephemeral) flags |= ephemeralData;
    if (options.fileDropHandler) flags |= nativeFileDrop;
    if (options.resourceProvider) flags |= resourceProvider;
    if (options.keepPageLoaded) flags |= keepPageLoaded;
    if (options.sharedWebProcess) flags |= sharedWebProcess;

    std::vector<std::string> scripts, functions;
    for (auto& s : options.userScripts)
        scripts.push_back(utf8(s));
    for (auto& f : options.nativeFunctions)
        functions.push_back(utf8(f.first));

    const auto dataFolder = options.websiteDataFolder == juce::File() ? defaultWebsiteDataFolder() : options.websiteDataFolder;
    if (! options.ephemeral)
        dataFolder.createDirectory();

    FrameWriter w(static_cast<std::uint8_t>(ToChild::createView));
    w.u32(viewId).u32(flags).u32(options.backgroundArgb).text(utf8(dataFolder.getFullPathName()))
        .text(options.allowedOrigin.has_value() ? utf8(*options.allowedOrigin) : std::string())
        .texts(scripts).texts(functions);
    connection.send(w.finish());
}

void WebView::hostViewCreated(unsigned long plugWindowId)
{
    // The host may have died since it sent the id (its end is read after
    // this), and the X server hands a dead client's ids to the next one that
    // connects: embedding the id then would take another program's window
    // into this one, and destroy it with the embedding. The host's end comes
    // next and the page is made again.
    //
    // The page's window is watched before the embedding can map it, so that
    // no map goes unseen, and outside the server grab below, which lets no
    // other connection (the watch's) be served. Watching a window takes
    // nothing from it, even where the id is already another program's.
    EmbeddedWindowMapWatch::watch(plugWindowId, [safe = juce::Component::SafePointer<WebView>(this)] {
        if (safe != nullptr)
            safe->pageWindowMapped();
    });
    if (! actOnClientWhileItsMakerRuns([this] { return ownHostRuns(); },
                                       [&] { embedded = std::make_unique<juce::XEmbedComponent>(plugWindowId, true, false); }))
    {
        EmbeddedWindowMapWatch::unwatch(plugWindowId);
        return;
    }
    fillEmbeddingWindowWith(embedded->getHostWindowID(), options.backgroundArgb);
    addAndMakeVisible(*embedded);
    embedded->setBounds(getLocalBounds());
    plugWindow = plugWindowId;
    X11QueuedEventWake::wakeIfEventsWait();
}

void WebView::pageWindowMapped()
{
    // The keyboard given to the view before its page was on the screen (a
    // window activated while its page loads, or a host that shows the page
    // late) goes on to the page the moment the page's window is mapped: the
    // X server takes the keyboard to a window only once it is, and held by
    // the view itself, no key would reach the page until a click.
    if (embedded != nullptr && hasKeyboardFocus(true) && ! pageHasXFocus())
        grabWebFocus();
}

bool WebView::pageHasXFocus() const
{
    auto* display = ownDisplay();
    if (display == nullptr || plugWindow == 0)
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return (unsigned long) focus == plugWindow;
}

void WebView::hostDied()
{
    hostEpoch = 0;
    EmbeddedWindowMapWatch::unwatch(plugWindow);
    plugWindow = 0;
    // The plug went with its host (or under it): its id may already be
    // another client's window, and retire() leaves it alone.
    retire(embedded, [] { return false; });
    evaluationCallbacks.clear();
    webProcessTerminated("crashed");
}

void WebView::goToURL(const juce::String& url)
{
    ensureHostView();
    currentUrl = url;
    FrameWriter w(static_cast<std::uint8_t>(ToChild::navigate));
    w.u32(viewId).text(utf8(url));
    HostConnection::instance().send(w.finish());
}

void WebView::evaluateJavascript(const juce::String& script, EvaluationCallback callback)
{
    auto& connection = HostConnection::instance();
    const bool live = hostEpoch != 0 && hostEpoch == connection.currentEpoch();
    if (! live)
    {
        if (callback)
            callback(false, {}, "no page is loaded");
        return; // pushes are not queued while no page is there
    }

    std::uint32_t callbackId = 0;
    if (callback)
    {
        callbackId = nextCallbackId++;
        evaluationCallbacks[callbackId] = std::move(callback);
    }
    FrameWriter w(static_cast<std::uint8_t>(ToChild::evaluate));
    w.u32(viewId).u32(callbackId).text(utf8(script));
    connection.send(w.finish());
}

void WebView::setBackgroundColourArgb(juce::uint32 argb)
{
    options.backgroundArgb = argb;
    if (embedded != nullptr)
        fillEmbeddingWindowWith(embedded->getHostWindowID(), argb);
    repaint();
    auto& connection = HostConnection::instance();
    if (hostEpoch != 0 && hostEpoch == connection.currentEpoch())
    {
        FrameWriter w(static_cast<std::uint8_t>(ToChild::setBackground));
        w.u32(viewId).u32(argb);
        connection.send(w.finish());
    }
}

void WebView::pageFinishedLoading(const juce::String&) {}
bool WebView::pageLoadHadNetworkError(const juce::String&) { return true; }
void WebView::webProcessTerminated(const juce::String&) {}
void WebView::pageEventReceived(const juce::String&, const juce::var&) {}

void WebView::grabWebFocus()
{
    // The embedded WebKit widget when there is one, else the view itself;
    // giving focus away first makes XEmbed send the focus-in again.
    juce::Component* target = embedded != nullptr ? static_cast<juce::Component*>(embedded.get()) : this;
    target->setWantsKeyboardFocus(true);
    if (target->hasKeyboardFocus(true))
        target->giveAwayKeyboardFocus();
    target->grabKeyboardFocus();
}

void WebView::terminateWebProcess()
{
    auto& connection = HostConnection::instance();
    if (hostEpoch == 0 || hostEpoch != connection.currentEpoch())
        return;
    FrameWriter w(static_cast<std::uint8_t>(ToChild::terminateWebProcess));
    w.u32(viewId);
    connection.send(w.finish());
}

void WebView::simulateFileDrop(const juce::StringArray& uris, int x, int y)
{
    auto& connection = HostConnection::instance();
    if (hostEpoch == 0 || hostEpoch != connection.currentEpoch())
        return;
    FrameWriter w(static_cast<std::uint8_t>(ToChild::simulateFileDrop));
    w.u32(viewId).text(utf8(uris.joinIntoString("\r\n") + "\r\n")).i64(x).i64(y);
    connection.send(w.finish());
}

void WebView::paint(juce::Graphics& g)
{
    // Shows until the embedded page is there (and wherever it does not reach).
    g.fillAll(juce::Colour(options.backgroundArgb));
}

void WebView::resized()
{
    if (embedded != nullptr)
        embedded->setBounds(getLocalBounds());
}

void WebView::focusOfChildComponentChanged(FocusChangeType cause)
{
    juce::Component::focusOfChildComponentChanged(cause);
    // The framework sees a window active by asking the server, but takes
    // the window's focus-in only when it reads that event: on a busy
    // machine the window gives this view the keyboard first, and the late
    // focus-in, with no part of the window known to have had the keyboard,
    // hands it to the window itself, where no key reaches the page until a
    // click. Given back while the window stays active and nothing else took
    // it meanwhile; a click on the window or another control is left alone.
    if (cause != focusChangedDirectly || hasKeyboardFocus(true))
        return;
    auto* window = getTopLevelComponent();
    if (window == this || juce::Component::getCurrentlyFocusedComponent() != window)
        return;
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<WebView>(this)] {
        if (safe == nullptr || ! safe->isShowing() || safe->hasKeyboardFocus(true))
            return;
        auto* top = safe->getTopLevelComponent();
        auto* peer = top->getPeer();
        if (juce::Component::getCurrentlyFocusedComponent() == top && peer != nullptr && peer->isFocused()
            && ! top->isCurrentlyBlockedByAnotherModalComponent())
            safe->grabWebFocus();
    });
}

void WebView::handleInvoke(std::uint32_t generation, const juce::String& name, std::int64_t resultId, const juce::String& paramsJson)
{
    // Arguments that cannot be read arrive as none, and the function
    // answers as it answers a call without arguments.
    const auto parsed = JsonReader::read(paramsJson);
    juce::Array<juce::var> args;
    if (auto* array = parsed.value.getArray())
        args = *array;
    else if (std::any_of(options.nativeFunctions.begin(), options.nativeFunctions.end(), [&](const auto& f) { return f.first == name; }))
        std::fprintf(stdout, "[Tarnvelle][webview] the arguments of a call to %s cannot be read (%s)\n",
                     name.toRawUTF8(), parsed.failed() ? parsed.error.toRawUTF8() : "not a JSON array");
    handleInvokeArguments(generation, name, resultId, args);
}

void WebView::handleInvokeArguments(std::uint32_t generation, const juce::String& name, std::int64_t resultId, const juce::Array<juce::var>& args)
{
    hoptrace::record(resultId, hoptrace::Hop::handlerRan);
    const auto epochOfCall = hostEpoch;
    const auto id = viewId;

    // The reply is bound to this host and this document; the host drops it
    // when the page has been replaced in the meantime.
    auto complete = [epochOfCall, id, generation, resultId](juce::var result) {
        auto deliver = [epochOfCall, id, generation, resultId, r = std::move(result)] {
            auto* connection = HostConnection::instanceIfCreated();
            if (connection == nullptr || connection->currentEpoch() != epochOfCall)
                return;
            auto* view = connection->findView(id);
            if (view == nullptr || view->hostEpoch != epochOfCall)
                return;
            FrameWriter w(static_cast<std::uint8_t>(ToChild::completeInvoke));
            w.u32(id).u32(generation).i64(resultId).text(toJsonText(r));
            hoptrace::record(resultId, hoptrace::Hop::replyWritten);
            connection->send(w.finish());
        };
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            deliver();
        else
            juce::MessageManager::callAsync(std::move(deliver));
    };

    for (auto& [fnName, fn] : options.nativeFunctions)
    {
        if (fnName == name)
        {
            auto once = std::make_shared<std::atomic<bool>>(false);
            fn(args, [complete, once](juce::var result) {
                if (! once->exchange(true))
                    complete(std::move(result));
            });
            return;
        }
    }

    std::fprintf(stdout, "[Tarnvelle][webview] the page called an unknown native function: %s\n", name.toRawUTF8());
    complete({});
}

void WebView::handleLoadFailed(const juce::String& url, const juce::String& error)
{
    const auto self = juce::WeakReference<WebView>(this);
    const bool showErrorPage = pageLoadHadNetworkError(error);
    if (self == nullptr || ! showErrorPage)
        return;
    auto& connection = HostConnection::instance();
    if (hostEpoch == 0 || hostEpoch != connection.currentEpoch())
        return;
    FrameWriter w(static_cast<std::uint8_t>(ToChild::showErrorPage));
    w.u32(viewId).text(errorPageHtml).text(utf8(url));
    connection.send(w.finish());
}

void WebView::handleEvaluateResult(std::uint32_t callbackId, bool ok, const juce::String& text)
{
    auto it = evaluationCallbacks.find(callbackId);
    if (it == evaluationCallbacks.end())
        return;
    auto callback = std::move(it->second);
    evaluationCallbacks.erase(it);
    if (! ok)
    {
        callback(false, {}, text);
        return;
    }
    if (text.isEmpty()) // undefined
    {
        callback(true, {}, {});
        return;
    }
    const auto result = JsonReader::read(text);
    if (result.failed())
        callback(false, {}, "the script's value could not be read: " + result.error);
    else
        callback(true, result.value, {});
}

void WebView::handleFileDrop(const juce::StringArray& paths, int x, int y)
{
    if (options.fileDropHandler)
        options.fileDropHandler("drop", paths, x, y);
}

bool isWebKitAvailable()
{
    static const bool available = [] {
        auto* gtk = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (gtk == nullptr)
            return false;
        auto* webkit = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
        const bool ok = webkit != nullptr && ::dlsym(gtk, "gtk_plug_new") != nullptr
                     && ::dlsym(webkit, "webkit_web_view_evaluate_javascript") != nullptr
                     && ::dlsym(webkit, "webkit_uri_scheme_response_new") != nullptr
                     && ::dlsym(webkit, "webkit_web_view_terminate_web_process") != nullptr;
        // Both stay loaded: unloading GTK is not supported.
        return ok;
    }();
    return available;
}
} // namespace tarnvelle::webview

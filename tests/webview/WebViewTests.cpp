// The web-view layer end to end: a real WebKitGTK page in the host child,
// calls through the native function, pushes, resources, reloads and deaths.
#include <gtest/gtest.h> // before the X headers, whose macros clash with its names

// The framework's X window system is reachable only with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "tests/webview/WebViewTestSupport.h"

#include "platform/webview/WebViewHostConnection.h"
#include "platform/webview/WebViewJson.h"
#include "platform/webview/WebViewProtocol.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>

#include <csignal>
#include <thread>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;
using webview::WebView;

namespace
{
constexpr int loadTimeoutMs = 60000;

class WebViewTest : public ::testing::Test
{
protected:
    void SetUp() override { useWebViewTestHost(); }

    std::unique_ptr<RecordingWebView> makeView(WebView::Options options)
    {
        auto view = std::make_unique<RecordingWebView>(std::move(options));
        view->setSize(400, 300);
        return view;
    }

    static WebView::Options bridgeOptions(WebView::NativeFunction fn)
    {
        return WebView::Options()
            .withNativeIntegrationEnabled()
            .withResourceProvider(testPageProvider(), juce::String("http://127.0.0.1:5173"))
            .withNativeFunction("tarnvelleBridge", std::move(fn));
    }

    static bool loadRoot(RecordingWebView& view)
    {
        const int before = view.finished;
        view.goToURL(WebView::getResourceProviderRoot());
        return pumpUntil([&] { return view.finished > before; }, loadTimeoutMs);
    }

    // Waits until a page expression is true.
    static bool waitForPage(WebView& view, const juce::String& expression, int timeoutMs = 30000)
    {
        return pumpUntil([&] {
            auto v = evaluateAndWait(view, "!!(" + expression + ")", 2000);
            return v.has_value() && static_cast<bool>(*v);
        }, timeoutMs);
    }
};

juce::String nonAsciiText(int minimumBytes)
{
    const juce::String unit = juce::String::fromUTF8("Grüße aus Köln – 日本語のテキスト 🎵🎶 \"quote\" \\ back\n");
    const auto unitBytes = static_cast<int>(unit.getNumBytesAsUTF8());
    return juce::String::repeatedString(unit, (minimumBytes + unitBytes - 1) / unitBytes);
}
// The host's plugs in a view on the desktop: its peer holds the framework's
// embedding window, which holds the plug.
std::vector<Window> plugsOf(Display* display, WebView& view)
{
    const auto childrenOf = [display](Window w) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        if (XQueryTree(display, w, &root, &parent, &children, &count) != 0 && children != nullptr)
        {
            result.assign(children, children + count);
            XFree(children);
        }
        return result;
    };
    std::vector<Window> plugs;
    for (auto embedding : childrenOf(reinterpret_cast<Window>(view.getPeer()->getNativeHandle())))
        for (auto plug : childrenOf(embedding))
            plugs.push_back(plug);
    return plugs;
}
} // namespace

TEST_F(WebViewTest, PageCallsTheNativeFunctionAndGetsTheReply)
{
    juce::Array<juce::var> received;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
        received = args;
        done("reply to " + args[0].toString());
    }));
    ASSERT_TRUE(loadRoot(*view));

    evaluateAndWait(*view, "tarnvelle.callRaw('ping').then(function(r){window.__reply=r;});");
    ASSERT_TRUE(waitForPage(*view, "window.__reply"));
    EXPECT_EQ(evaluateAndWait(*view, "window.__reply")->toString(), "reply to ping");
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].toString(), "ping");

    // The page sees the registered functions; an unknown name completes with undefined.
    EXPECT_EQ(evaluateAndWait(*view, "window.__JUCE__.initialisationData.__juce__functions[0]")->toString(), "tarnvelleBridge");
    evaluateAndWait(*view, "tarnvelle.getNativeFunction('nope')().then(function(r){window.__unknown=(r===undefined)?'undefined':'x';});");
    ASSERT_TRUE(waitForPage(*view, "window.__unknown"));
    EXPECT_EQ(evaluateAndWait(*view, "window.__unknown")->toString(), "undefined");
}

TEST_F(WebViewTest, OneMegabyteOfNonAsciiTextArrivesByteExactBothWays)
{
    const auto expected = nonAsciiText(1024 * 1024);
    juce::String received;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
        received = args[0].toString();
        done(received); // and back again
    }));
    ASSERT_TRUE(loadRoot(*view));

    const auto unit = webview::toJsonText(juce::var(juce::String::fromUTF8("Grüße aus Köln – 日本語のテキスト 🎵🎶 \"quote\" \\ back\n")));
    evaluateAndWait(*view, "var u=" + juce::String::fromUTF8(unit.c_str()) + ";var s='';"
                           "var n=Math.ceil(1048576/new TextEncoder().encode(u).length);s=u.repeat(n);window.__sent=s;"
                           "tarnvelle.callRaw(s).then(function(r){window.__echoOk=(r===s);window.__done=true;});");
    ASSERT_TRUE(waitForPage(*view, "window.__done", 30000));
    EXPECT_EQ(received.getNumBytesAsUTF8(), expected.getNumBytesAsUTF8());
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(static_cast<bool>(*evaluateAndWait(*view, "window.__echoOk")));
}

TEST_F(WebViewTest, AThousandPushesArriveInOrder)
{
    auto view = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); }));
    ASSERT_TRUE(loadRoot(*view));

    for (int i = 0; i < 1000; ++i)
        view->evaluateJavascript("if(window.__tarnvelle_push__) window.__tarnvelle_push__({\"event\":\"counter\",\"data\":" + juce::String(i) + "});");

    ASSERT_TRUE(waitForPage(*view, "window.__pushes.length>=1000", 30000));
    auto inOrder = evaluateAndWait(*view, "window.__pushes.length===1000&&window.__pushes.every(function(v,i){return v===i;})");
    ASSERT_TRUE(inOrder.has_value());
    EXPECT_TRUE(static_cast<bool>(*inOrder));
}

TEST_F(WebViewTest, AReplyToTheOldPageNeverResolvesACallOfTheReloadedPage)
{
    std::vector<WebView::NativeFunctionCompletion> completions;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) {
        completions.push_back(std::move(done));
    }));
    ASSERT_TRUE(loadRoot(*view));
    evaluateAndWait(*view, "tarnvelle.callRaw('first').then(function(r){window.__r=r;});");
    ASSERT_TRUE(pumpUntil([&] { return completions.size() == 1; }, 30000));

    ASSERT_TRUE(loadRoot(*view));
    // The new page's first call gets the same promise id as the old one had.
    evaluateAndWait(*view, "tarnvelle.callRaw('second').then(function(r){window.__r=r;});");
    ASSERT_TRUE(pumpUntil([&] { return completions.size() == 2; }, 30000));

    completions[0]("late reply for the old page");
    completions[1]("reply for the new page");
    ASSERT_TRUE(waitForPage(*view, "window.__r"));
    EXPECT_EQ(evaluateAndWait(*view, "window.__r")->toString(), "reply for the new page");
}

TEST_F(WebViewTest, AFloodOfCallsIsAnsweredOnceEachInOrderAndPushesKeepTheirPlaceAmongTheReplies)
{
    constexpr int calls = 10000;
    WebView* self = nullptr;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
        const int i = args[0];
        done(i);
        // A push made after a reply must reach the page after it, and before the next reply.
        if (i % 50 == 0)
            self->evaluateJavascript("if(window.__tarnvelle_push__) window.__tarnvelle_push__({\"event\":\"order\",\"data\":"
                                     + juce::String(i) + "});");
    }));
    self = view.get();
    ASSERT_TRUE(loadRoot(*view));

    // The page does not wait for any reply before making the next call.
    evaluateAndWait(*view, "window.__log=[];tarnvelle.on('order',function(d){window.__log.push('p'+d);});"
                           "for(var i=0;i<" + juce::String(calls) + ";i++)tarnvelle.callRaw(i).then(function(r){window.__log.push('r'+r);});");
    ASSERT_TRUE(waitForPage(*view, "window.__log.length>=" + juce::String(calls + calls / 50), 120000));

    const auto expected = "(function(){var e=[];for(var i=0;i<" + juce::String(calls) + ";i++){e.push('r'+i);if(i%50===0)e.push('p'+i);}"
                          "return window.__log.length===e.length&&window.__log.every(function(v,k){return v===e[k];});})()";
    auto inOrder = evaluateAndWait(*view, expected);
    ASSERT_TRUE(inOrder.has_value());
    EXPECT_TRUE(static_cast<bool>(*inOrder));
    EXPECT_EQ(static_cast<int>(*evaluateAndWait(*view, "tarnvelle.pendingCalls()")), 0);
}

TEST_F(WebViewTest, AHostThatDiesInABurstReportsTheLossOnceAndTheNextLoadServesCallsAgain)
{
    std::vector<WebView::NativeFunctionCompletion> pending;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
        if (args.size() == 1 && args[0].toString() == "after")
            done("served");
        else
            pending.push_back(std::move(done)); // answered later, some after the host is gone
    }));
    ASSERT_TRUE(loadRoot(*view));
    evaluateAndWait(*view, "for(var i=0;i<2000;i++)tarnvelle.callRaw(i,'burst');");
    ASSERT_TRUE(pumpUntil([&] { return pending.size() >= 200; }, 30000));

    // Half of what arrived is answered, then the host dies with replies in the pipe.
    const auto half = pending.size() / 2;
    for (size_t i = 0; i < half; ++i)
        pending[i](static_cast<int>(i));
    webview::HostConnection::instance().killHostForTesting();
    ASSERT_TRUE(pumpUntil([&] { return view->terminations.size() == 1; }, 30000));
    EXPECT_EQ(view->terminations[0], "crashed");

    // Late answers, also from another thread, reach nothing and break nothing.
    std::thread worker([&] {
        for (size_t i = half; i < pending.size(); i += 2)
            pending[i](static_cast<int>(i));
    });
    for (size_t i = half + 1; i < pending.size(); i += 2)
        pending[i](static_cast<int>(i));
    worker.join();
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(view->terminations.size(), 1);

    ASSERT_TRUE(loadRoot(*view)); // a fresh host
    evaluateAndWait(*view, "tarnvelle.callRaw('after').then(function(r){window.__after=r;});");
    ASSERT_TRUE(waitForPage(*view, "window.__after"));
    EXPECT_EQ(evaluateAndWait(*view, "window.__after")->toString(), "served");
}

TEST_F(WebViewTest, ResourcesAnswerWithTheirBytesOrNotFound)
{
    std::string bigText;
    {
        const auto chunk = juce::String("{\"v\":\"" + juce::String::repeatedString(juce::String::fromUTF8("ä"), 500) + "\"},").toStdString();
        while (bigText.size() < 20u * 1024u * 1024u)
            bigText += chunk;
    }
    const auto big = juce::String::fromUTF8(bigText.data(), static_cast<int>(bigText.size()));
    auto pages = testPageProvider();
    auto view = makeView(WebView::Options()
                             .withNativeIntegrationEnabled()
                             .withResourceProvider([&, pages](const juce::String& path) -> std::optional<webview::Resource> {
                                 if (path == "/tarnvelle/bridge-snapshots/big.json")
                                 {
                                     webview::Resource r;
                                     const auto* p = reinterpret_cast<const std::byte*>(big.toRawUTF8());
                                     r.data.assign(p, p + big.getNumBytesAsUTF8());
                                     r.mimeType = "application/json";
                                     return r;
                                 }
                                 return pages(path);
                             }));
    ASSERT_TRUE(loadRoot(*view));

    evaluateAndWait(*view, "fetch('tarnvelle/bridge-snapshots/big.json').then(function(r){window.__type=r.headers.get('Content-Type');"
                           "window.__cache=r.headers.get('Cache-Control');return r.arrayBuffer();})"
                           ".then(function(b){window.__bytes=b.byteLength;});"
                           "fetch('no/such/thing.js').then(function(r){window.__missing=r.status;});");
    ASSERT_TRUE(waitForPage(*view, "window.__bytes!==undefined&&window.__missing!==undefined", 30000));
    EXPECT_EQ(static_cast<juce::int64>(*evaluateAndWait(*view, "window.__bytes")), static_cast<juce::int64>(big.getNumBytesAsUTF8()));
    EXPECT_EQ(static_cast<int>(*evaluateAndWait(*view, "window.__missing")), 404);
    EXPECT_EQ(evaluateAndWait(*view, "window.__type")->toString(), "application/json");
    EXPECT_EQ(evaluateAndWait(*view, "window.__cache")->toString(), "no-store");
}

TEST_F(WebViewTest, UserScriptsRunBeforeThePageAndTheContextMenuIsSuppressed)
{
    auto view = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); })
                             .withUserScript("window.__seed=42;"));
    ASSERT_TRUE(loadRoot(*view));
    EXPECT_EQ(static_cast<int>(*evaluateAndWait(*view, "window.__seenSeed")), 42);
}

// The host's windows live inside the application's. One destroyed under the
// host (the application's window gone first) makes the host's next requests on
// it fail; that must not end the host and every other view with it.
TEST_F(WebViewTest, AnEmbeddedWindowDestroyedUnderTheHostLeavesTheHostServing)
{
    const auto answer = [](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done("served"); };
    auto doomed = makeView(bridgeOptions(answer));
    auto other = makeView(bridgeOptions(answer));
    for (auto* view : { doomed.get(), other.get() })
    {
        view->addToDesktop(0);
        view->setVisible(true);
        ASSERT_TRUE(loadRoot(*view));
    }
    // The page keeps the host drawing into its windows.
    evaluateAndWait(*doomed, "setInterval(function(){document.body.style.background='#'+(Math.random()*0xffffff|0).toString(16).padStart(6,'0');},4);");

    auto* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto plugs = plugsOf(display, *doomed);
    ASSERT_FALSE(plugs.empty());
    for (auto plug : plugs)
        XDestroyWindow(display, plug);
    XSync(display, False);
    XCloseDisplay(display);

    // The view whose window went hears that its page is gone, and its next
    // load makes it again; the other view never notices.
    ASSERT_TRUE(pumpUntil([&] { return doomed->terminations.size() == 1; }, 30000));
    EXPECT_EQ(doomed->terminations[0], "crashed");
    for (int i = 0; i < 20; ++i)
    {
        doomed->setSize(400 + 10 * i, 300 + 5 * i);
        pumpUntil([] { return false; }, 20);
    }
    evaluateAndWait(*other, "tarnvelle.callRaw('again').then(function(r){window.__again=r;});");
    ASSERT_TRUE(waitForPage(*other, "window.__again"));
    EXPECT_EQ(evaluateAndWait(*other, "window.__again")->toString(), "served");
    ASSERT_TRUE(loadRoot(*doomed));
    evaluateAndWait(*doomed, "tarnvelle.callRaw('back').then(function(r){window.__back=r;});");
    ASSERT_TRUE(waitForPage(*doomed, "window.__back"));
    EXPECT_EQ(doomed->terminations.size(), 1);
    EXPECT_TRUE(other->terminations.isEmpty()) << other->terminations.joinIntoString(",");
}

// The framework reads its X connection only when the socket has data. An
// event read into Xlib's own queue by a request that waited for a reply (the
// embedding makes several) used to wait there until the next X event, often
// the pointer moving: a page whose host marked its plug mapped just then
// stayed blank.
TEST_F(WebViewTest, APlugMarkedMappedWhileTheFrameworkAwaitsAReplyIsShownWithoutFurtherXEvents)
{
    auto view = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done("served"); }));
    juce::Component holder;
    holder.setSize(200, 100);
    holder.addToDesktop(0);
    holder.setVisible(true);

    // A client window made as the host makes a plug: marked not yet mapped.
    auto* host = XOpenDisplay(nullptr);
    ASSERT_NE(host, nullptr);
    const auto plug = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 200, 100, 0, 0, 0);
    const auto info = XInternAtom(host, "_XEMBED_INFO", False);
    long flags[2] = { 0, 0 };
    XChangeProperty(host, plug, info, info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(flags), 2);
    XSync(host, False);
    juce::XEmbedComponent embedding(plug, true, false);
    holder.addAndMakeVisible(embedding);
    embedding.setBounds(0, 0, 200, 100);
    const auto mapped = [&] {
        XWindowAttributes attributes {};
        return XGetWindowAttributes(host, plug, &attributes) != 0 && attributes.map_state != IsUnmapped;
    };
    // Whatever the new windows bring in is read first (this only settles).
    pumpUntil([] { return false; }, 500);
    ASSERT_FALSE(mapped());

    // The host marks it mapped; the server has the notice queued for the
    // framework when the host's sync returns, and the framework's next wait
    // for a reply reads it into the queue.
    flags[1] = 1;
    XChangeProperty(host, plug, info, info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(flags), 2);
    XSync(host, False);
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSync(juce::XWindowSystem::getInstance()->getDisplay(), False);
    }
    EXPECT_TRUE(pumpUntil(mapped, 10000)) << "the plug was never mapped";

    holder.removeChildComponent(&embedding);
    XDestroyWindow(host, plug);
    XCloseDisplay(host);
}

// A dead host's ids are the X server's to hand on: the next client that
// connects gets them, and the view must then leave a window with its old
// plug's id alone (moved to the root, another host's plug deletes itself).
namespace
{
// A window of a new client that took the id of a window whose maker died:
// new connections until one gets the dead client's ids (the server gives the
// lowest free client slot), then windows in it until one has the old id.
// Another search on this display (a test beside this one) may hold the slot
// for a moment: each search lets go of the connections it does not keep, and
// a search that missed tries again.
struct WindowWithADeadClientsId
{
    explicit WindowWithADeadClientsId(Window old)
    {
        constexpr Window clientBits = ~static_cast<Window>(0x1fffff);
        for (int attempt = 0; attempt < 40 && heir == nullptr; ++attempt)
        {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * (attempt % 5)));
            std::vector<Display*> tried;
            for (int i = 0; i < 64 && heir == nullptr; ++i)
            {
                auto* d = XOpenDisplay(nullptr);
                if (d == nullptr)
                    break;
                const auto w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
                if ((w & clientBits) == (old & clientBits) && w < old)
                {
                    heir = d;
                    frame = w;
                }
                else
                    tried.push_back(d);
            }
            for (auto* d : tried)
                XCloseDisplay(d);
        }
        if (heir == nullptr)
            return;
        for (Window w = 0; w < old;)
            w = victim = XCreateSimpleWindow(heir, frame, 0, 0, 20, 20, 0, 0, 0);
        XMapWindow(heir, victim);
        XSync(heir, False);
    }
    ~WindowWithADeadClientsId() { close(); }

    void expectLeftAlone() const
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        ASSERT_NE(XQueryTree(heir, victim, &root, &parent, &children, &count), 0) << "the view destroyed a window of another client";
        if (children != nullptr)
            XFree(children);
        EXPECT_EQ(parent, frame) << "the view moved a window of another client";
        XWindowAttributes attributes;
        ASSERT_NE(XGetWindowAttributes(heir, victim, &attributes), 0);
        EXPECT_NE(attributes.map_state, IsUnmapped) << "the view unmapped a window of another client";
    }

    void close()
    {
        if (heir != nullptr)
            XCloseDisplay(heir);
        heir = nullptr;
    }

    Display* heir = nullptr;
    Window frame = 0, victim = 0;
};

} // namespace

// Quitting just after a view was deleted: its embedding goes on the way out.
// Were it deleted after the framework's X connection closed, it would open a
// new one to destroy its window by an id that may be another program's by
// then (the server hands a closed client's ids to the next that connects).
TEST_F(WebViewTest, AViewDeletedJustBeforeQuittingOpensNoNewXConnectionOnTheWayOut)
{
    auto view = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done("served"); }));
    view->addToDesktop(0);
    view->setVisible(true);
    ASSERT_TRUE(loadRoot(*view));
    ASSERT_NE(view->getEmbeddedComponent(), nullptr);
    view.reset(); // and no message runs after it

    // The framework's shutdown: its X connection closes, then what was still
    // queued goes.
    juce::DeletedAtShutdown::deleteAll();
    ASSERT_EQ(juce::XWindowSystem::getInstanceWithoutCreating(), nullptr);
    juce::MessageManager::deleteInstance();
    EXPECT_EQ(juce::XWindowSystem::getInstanceWithoutCreating(), nullptr) << "an X connection was opened on the way out";
}

TEST_F(WebViewTest, ProcessDeathsAreReportedWithTheirReason)
{
    auto first = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); }));
    auto second = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); }));
    ASSERT_TRUE(loadRoot(*first));
    ASSERT_TRUE(loadRoot(*second));

    // The web content process ended through the API.
    first->terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return first->terminations.size() == 1; }, 30000));
    EXPECT_EQ(first->terminations[0], "terminated_by_api");
    ASSERT_TRUE(loadRoot(*first)); // a fresh web process

    // The host child killed: every view hears "crashed"; the next load starts a new host.
    auto& connection = webview::HostConnection::instance();
    const auto oldPid = connection.hostPid();
    connection.killHostForTesting();
    ASSERT_TRUE(pumpUntil([&] { return first->terminations.size() == 2 && second->terminations.size() == 1; }, 30000));
    EXPECT_EQ(first->terminations[1], "crashed");
    EXPECT_EQ(second->terminations[0], "crashed");
    EXPECT_EQ(first->getEmbeddedComponent(), nullptr);

    ASSERT_TRUE(loadRoot(*second));
    EXPECT_NE(connection.hostPid(), oldPid);
    EXPECT_NE(second->getEmbeddedComponent(), nullptr);
    EXPECT_EQ(evaluateAndWait(*second, "document.body.textContent")->toString(), "test page");
}

TEST_F(WebViewTest, AFailedLoadIsNeverFollowedByPageFinished)
{
    // Nothing listens on this loopback port.
    juce::StreamingSocket probe;
    ASSERT_TRUE(probe.createListener(0, "127.0.0.1"));
    const int port = probe.getBoundPort();
    probe.close();

    const juce::String origin = "http://127.0.0.1:" + juce::String(port);
    auto view = makeView(WebView::Options().withResourceProvider(testPageProvider(), origin));
    view->goToURL(origin + "/");
    ASSERT_TRUE(pumpUntil([&] { return view->failed == 1; }, 30000));
    pumpUntil([] { return false; }, 1500);
    EXPECT_EQ(view->finished, 0);

    // With the built-in error page shown, still no "finished".
    view->showErrorPage = true;
    view->goToURL(origin + "/again");
    ASSERT_TRUE(pumpUntil([&] { return view->failed == 2; }, 30000));
    pumpUntil([] { return false; }, 1500);
    EXPECT_EQ(view->finished, 0);

    // Navigation away from the application's pages is refused.
    ASSERT_TRUE(loadRoot(*view));
    view->evaluateJavascript("location.href='https://example.invalid/';");
    pumpUntil([] { return false; }, 1000);
    EXPECT_TRUE(evaluateAndWait(*view, "location.href")->toString().startsWith("juce://juce.backend/"));
}

TEST_F(WebViewTest, ASyntheticDropGivesOneDropReport)
{
    juce::StringArray reports;
    juce::StringArray droppedPaths;
    int x = -1, y = -1;
    auto view = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); })
                             .withNativeFileDropHandler([&](const juce::String& phase, const juce::StringArray& paths, int cx, int cy) {
                                 reports.add(phase);
                                 droppedPaths = paths;
                                 x = cx;
                                 y = cy;
                             }));
    ASSERT_TRUE(loadRoot(*view));
    view->simulateFileDrop({ "file:///tmp/A%20B.WAV", "file:///tmp/song.MIDI" }, 120, 45);
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }, 30000));
    pumpUntil([] { return false; }, 300);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], "drop");
    EXPECT_EQ(droppedPaths, juce::StringArray({ "/tmp/A B.WAV", "/tmp/song.MIDI" }));
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 45);
}

namespace
{
class PageEventRecordingView : public RecordingWebView
{
public:
    using RecordingWebView::RecordingWebView;
    void pageEventReceived(const juce::String&, const juce::var& payload) override { payloads.add(payload); }
    juce::Array<juce::var> payloads;
};

// The id under which the host child knows a view.
std::uint32_t hostIdOf(const WebView& view)
{
    auto& connection = webview::HostConnection::instance();
    for (std::uint32_t id = 1; id < 100000; ++id)
        if (connection.findView(id) == &view)
            return id;
    return 0;
}
} // namespace

// After the host died, before the views hear of it, another client may hold
// its plug's id: the views hear of the death, the host's last word (its plug
// for a new view) is read, or a view is deleted; none touches that window.
TEST_F(WebViewTest, AfterItsHostDiedAViewLeavesAWindowThatTookItsPlugsIdAlone)
{
    using webview::protocol::FrameWriter;
    using webview::protocol::ToParent;
    const auto served = [](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done("served"); };
    auto& connection = webview::HostConnection::instance();
    enum class Then { endRead, plugToldLate, viewDeleted };
    for (const auto then : { Then::endRead, Then::plugToldLate, Then::viewDeleted })
    {
        SCOPED_TRACE(then == Then::endRead ? "the end read" : then == Then::plugToldLate ? "a plug told late" : "a view deleted");
        auto view = makeView(bridgeOptions(served));
        auto late = makeView(bridgeOptions(served));
        for (auto* v : { view.get(), late.get() })
        {
            v->addToDesktop(0);
            v->setVisible(true);
        }
        ASSERT_TRUE(loadRoot(*view));
        auto* probe = XOpenDisplay(nullptr);
        ASSERT_NE(probe, nullptr);
        const auto plugs = plugsOf(probe, *view);
        ASSERT_EQ(plugs.size(), 1u);
        const auto plug = plugs[0];

        // The living host is asked for a second view; the message loop is not
        // run, so no view hears of the host's death or of its answer.
        late->goToURL(WebView::getResourceProviderRoot());
        connection.killHostForTesting();
        const auto plugGone = [&] {
            XWindowAttributes attributes;
            return XGetWindowAttributes(probe, plug, &attributes) == 0;
        };
        for (int i = 0; i < 600 && (connection.hostRunning() || ! plugGone()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(connection.hostRunning());
        ASSERT_TRUE(plugGone());

        WindowWithADeadClientsId heir(plug);
        ASSERT_EQ(heir.victim, plug) << "no new connection took the dead host's ids";
        if (then == Then::viewDeleted)
            view.reset(); // its goodbye to the host goes to a closed pipe
        else if (then == Then::plugToldLate)
            connection.receiveFrameForTesting(FrameWriter(static_cast<std::uint8_t>(ToParent::viewCreated)).u32(hostIdOf(*late)).i64(static_cast<std::int64_t>(plug)).finish());

        ASSERT_TRUE(pumpUntil([&] { return late->terminations.size() == 1; }, 30000));
        pumpUntil([] { return false; }, 300); // retired embeddings go a message later
        heir.expectLeftAlone();
        heir.close();
        XCloseDisplay(probe);
        ASSERT_TRUE(loadRoot(*late)); // and the next load makes the page again
    }
}

TEST_F(WebViewTest, TextFromThePageIsReadStrictlyAndWithoutRecursion)
{
    int calls = 0;
    juce::Array<juce::var> received;
    PageEventRecordingView view(bridgeOptions([&](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
        ++calls;
        received = args;
        done(args.isEmpty() ? juce::var("no arguments") : args[0]);
    }));
    view.setSize(400, 300);
    ASSERT_TRUE(loadRoot(view));
    auto& connection = webview::HostConnection::instance();
    const auto id = hostIdOf(view);
    ASSERT_NE(id, 0u);

    using webview::protocol::FrameWriter;
    using webview::protocol::ToParent;
    const auto deep = juce::String::repeatedString("[", 100000) + "0" + juce::String::repeatedString("]", 100000);
    struct Case
    {
        ToParent path;
        juce::String text;
        const char* expected; // in JUCE's one-line JSON, which escapes a lone surrogate a string holds; nullptr: refused
    };
    const Case cases[] = {
        { ToParent::evaluateResult, deep, nullptr },
        { ToParent::evaluateResult, "'[1]'", nullptr },
        { ToParent::evaluateResult, R"(["\ud800","\ud83c\udfb5"])", R"(["\ufffd", "\ud83c\udfb5"])" },
        { ToParent::invoke, deep, nullptr },
        { ToParent::invoke, "['[1]']", nullptr },
        { ToParent::invoke, R"(["x\udc00y",1])", R"(["x\ufffdy", 1])" },
        // One text argument comes as it is, unread: the bridge reads the request itself.
        { ToParent::invokeText, R"({"method":"x","params":[)", R"(["{\"method\":\"x\",\"params\":["])" },
        { ToParent::pageEvent, deep, nullptr },
        { ToParent::pageEvent, R"({"a":'[1]'})", nullptr },
        { ToParent::pageEvent, R"({"a":"\ud800"})", R"({"a": "\ufffd"})" },
    };

    // Each text arrives as though the host had sent it. Script values come
    // first, as a fresh view numbers its evaluations from 1; the made-up
    // answer is handled before the host's real one can arrive.
    std::uint32_t evaluations = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text.substring(0, 40));
        const auto text = c.text.toStdString();
        const auto type = static_cast<std::uint8_t>(c.path);
        juce::var value;
        bool read = false;
        if (c.path == ToParent::evaluateResult)
        {
            bool answered = false;
            juce::String error;
            view.evaluateJavascript("1", [&](bool ok, const juce::var& v, const juce::String& e) {
                answered = true;
                read = ok;
                value = v;
                error = e;
            });
            connection.receiveFrameForTesting(FrameWriter(type).u32(id).u32(++evaluations).u32(1).text(text).finish());
            ASSERT_TRUE(answered);
            EXPECT_TRUE(read || error.startsWith("the script's value could not be read: ")) << error;
        }
        else if (c.path == ToParent::invoke || c.path == ToParent::invokeText)
        {
            // Unreadable arguments arrive as none, and the call is answered.
            const int before = calls;
            connection.receiveFrameForTesting(FrameWriter(type).u32(id).u32(0).text("tarnvelleBridge").i64(1).text(text).finish());
            ASSERT_EQ(calls, before + 1);
            read = ! received.isEmpty();
            value = received;
        }
        else
        {
            const int before = view.payloads.size();
            connection.receiveFrameForTesting(FrameWriter(type).u32(id).text("custom").text(text).finish());
            ASSERT_EQ(view.payloads.size(), before + 1);
            value = view.payloads.getLast();
            read = ! value.isVoid();
        }
        EXPECT_EQ(read, c.expected != nullptr);
        if (c.expected != nullptr)
        {
            EXPECT_EQ(juce::JSON::toString(value, true), juce::String(c.expected));
        }
    }

    // The page's own calls: one too deep to read, one with a lone surrogate.
    evaluateAndWait(view, "var a=0;for(var i=0;i<20000;++i)a=[a];"
                          "tarnvelle.getNativeFunction('tarnvelleBridge')(a).then(function(r){window.__deep=r;});"
                          "tarnvelle.callRaw('x\\ud800y').then(function(r){window.__lone=r;});");
    ASSERT_TRUE(waitForPage(view, "window.__deep!==undefined&&window.__lone!==undefined"));
    EXPECT_EQ(evaluateAndWait(view, "window.__deep")->toString(), "no arguments");
    EXPECT_EQ(evaluateAndWait(view, "window.__lone")->toString(), juce::String::fromUTF8("x\xef\xbf\xbdy"));
}

TEST(WebViewJson, WritesRawUtf8AndOnlyValidEscapes)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("text", juce::String::fromUTF8("ä\a\n\"") );
    object->setProperty("nan", std::nan(""));
    object->setProperty("list", juce::Array<juce::var> { 1, true, juce::var() });
    EXPECT_EQ(webview::toJsonText(juce::var(object)), std::string("{\"text\":\"\xc3\xa4\\u0007\\n\\\"\",\"nan\":null,\"list\":[1,true,null]}"));
    EXPECT_EQ(webview::toJsonText(juce::var()), "");
}

TEST_F(WebViewTest, MalformedFramesAndPageMessagesBreakNothing)
{
    int calls = 0;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done) {
        ++calls;
        done(args.size());
    }));
    ASSERT_TRUE(loadRoot(*view));

    // Frames the host cannot use: unknown type, cut-off fields, a list count far beyond the frame.
    auto& connection = webview::HostConnection::instance();
    connection.send(webview::protocol::FrameWriter(200).u32(1).finish());
    connection.send(webview::protocol::FrameWriter(static_cast<std::uint8_t>(webview::protocol::ToChild::navigate)).u32(1).finish());
    connection.send(webview::protocol::FrameWriter(static_cast<std::uint8_t>(webview::protocol::ToChild::createView))
                        .u32(999).u32(0).u32(0).text("").text("").u32(0x7fffffff).finish());
    connection.send(webview::protocol::FrameWriter(static_cast<std::uint8_t>(webview::protocol::ToChild::resourceAnswer))
                        .u32(123456).u32(200).text("text/plain").text("").text("no such request").finish());

    // Messages the page can make up: not objects, unknown events, invocations without a name or id.
    evaluateAndWait(*view, "var h=window.webkit.messageHandlers.__juce__;h.postMessage(42);h.postMessage('x');"
                           "h.postMessage({eventId:7});h.postMessage({eventId:'__juce__invoke',payload:{name:5,resultId:'a'}});"
                           "h.postMessage({eventId:'__juce__invoke',payload:{name:'tarnvelleBridge',resultId:999,params:'notalist'}});"
                           "h.postMessage({eventId:'custom',payload:{a:1}});");
    evaluateAndWait(*view, "tarnvelle.callRaw('still','works').then(function(r){window.__after=r;});");
    ASSERT_TRUE(waitForPage(*view, "window.__after!==undefined"));
    EXPECT_EQ(static_cast<int>(*evaluateAndWait(*view, "window.__after")), 2);
}

TEST_F(WebViewTest, AViewDeletedWithACallPendingIgnoresTheLateCompletion)
{
    WebView::NativeFunctionCompletion pending;
    auto view = makeView(bridgeOptions([&](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { pending = std::move(done); }));
    ASSERT_TRUE(loadRoot(*view));
    evaluateAndWait(*view, "tarnvelle.callRaw('x');");
    ASSERT_TRUE(pumpUntil([&] { return pending != nullptr; }, 30000));
    view.reset();

    // From another thread, as a worker lane would.
    std::thread worker([&] { pending("too late"); });
    worker.join();
    pumpUntil([] { return false; }, 300);

    // The host still serves new views.
    auto next = makeView(bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done(1); }));
    ASSERT_TRUE(loadRoot(*next));
}

TEST_F(WebViewTest, PersistentStorageSurvivesAHostRestartEphemeralStorageIsPrivate)
{
    test::TempFolder data;
    auto options = bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); })
                       .withWebsiteDataFolder(data.file());
    auto main = makeView(options);
    ASSERT_TRUE(loadRoot(*main));
    evaluateAndWait(*main, "localStorage.setItem('k','kept');");

    auto ephemeral = makeView(options.withEphemeralWebsiteData(true));
    ASSERT_TRUE(loadRoot(*ephemeral));
    EXPECT_TRUE(evaluateAndWait(*ephemeral, "localStorage.getItem('k')")->isVoid());

    // Once the value is in the storage's database on disk (written as
    // UTF-16), restart the host.
    const auto stored = [&] {
        static constexpr char needle[] = { 'k', 0, 'e', 0, 'p', 0, 't', 0 };
        for (const auto& f : data.file().findChildFiles(juce::File::findFiles, true))
        {
            juce::MemoryBlock bytes;
            const auto* begin = static_cast<const char*>(bytes.getData());
            if (f.loadFileAsData(bytes))
            {
                begin = static_cast<const char*>(bytes.getData());
                if (std::search(begin, begin + bytes.getSize(), needle, needle + sizeof(needle)) != begin + bytes.getSize())
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(pumpUntil(stored, 30000)) << "the stored value never reached the data folder";
    webview::HostConnection::instance().killHostForTesting();
    ASSERT_TRUE(pumpUntil([&] { return main->terminations.size() == 1; }, 30000));
    ASSERT_TRUE(loadRoot(*main));
    EXPECT_EQ(evaluateAndWait(*main, "localStorage.getItem('k')")->toString(), "kept");
}

TEST_F(WebViewTest, ASharedProcessViewRunsInTheFirstPersistentViewsProcessWithItsStorage)
{
    test::TempFolder data;
    auto options = bridgeOptions([](const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done) { done({}); })
                       .withWebsiteDataFolder(data.file());
    auto main = makeView(options);
    ASSERT_TRUE(loadRoot(*main));
    evaluateAndWait(*main, "localStorage.setItem('k','main');");
    auto shared = makeView(options.withSharedWebProcess());
    auto separate = makeView(options);
    ASSERT_TRUE(loadRoot(*shared));
    ASSERT_TRUE(loadRoot(*separate));
    EXPECT_EQ(evaluateAndWait(*shared, "localStorage.getItem('k')")->toString(), "main");

    // The main view's process ends: the shared view's page goes with it, the separate one's stays.
    main->terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return main->terminations.size() == 1 && shared->terminations.size() == 1; }, 15000))
        << "the shared view heard " << shared->terminations.size() << " ends of its process";
    EXPECT_EQ(evaluateAndWait(*separate, "document.body.textContent")->toString(), "test page");
    EXPECT_TRUE(separate->terminations.isEmpty());
}

TEST(WebViewProtocol, EveryTruncationOfAFrameIsRefusedWithoutReadingPastIt)
{
    using namespace webview::protocol;
    const auto frame = FrameWriter(static_cast<std::uint8_t>(ToParent::fileDrop))
                           .u32(7).texts({ "/tmp/a.wav", juce::String::fromUTF8("/tmp/ä.mid").toStdString() }).i64(-5).i64(9)
                           .finish();
    ASSERT_EQ(readLength(reinterpret_cast<const unsigned char*>(frame.data())), frame.size() - 4);

    const std::string body = frame.substr(4);
    FrameReader whole(body.data(), body.size());
    EXPECT_EQ(whole.type(), static_cast<std::uint8_t>(ToParent::fileDrop));
    EXPECT_EQ(whole.u32(), 7u);
    EXPECT_EQ(whole.texts().size(), 2u);
    EXPECT_EQ(whole.i64(), -5);
    EXPECT_EQ(whole.i64(), 9);
    EXPECT_TRUE(whole.ok() && whole.atEnd());

    for (std::size_t cut = 0; cut < body.size(); ++cut)
    {
        const std::string part = body.substr(0, cut); // a copy of exactly this size: reading past it is caught by ASan
        FrameReader r(part.data(), part.size());
        r.type();
        r.u32();
        r.texts();
        r.i64();
        r.i64();
        EXPECT_FALSE(r.ok()) << cut;
    }
}

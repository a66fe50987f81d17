/*
 * Drives a web view from native test code by turning asynchronous page scripts into calls that
 * wait. pumpUntil runs the message loop until a condition holds, evaluateAndWait uses it to wait
 * for one script's answer, and pageSays and pageScriptResult build on that to poll the page. The
 * page itself comes from testPageProvider, and useWebViewTestHost has to select the host
 * executable before a view starts one.
 */
#include "tests/webview/WebViewTestSupport.h"

#include "app/webview/ResourceProvider.h"
#include "platform/webview/WebViewHostConnection.h"
#include "tests/support/WallClockScale.h"

#include <X11/Xlib.h>

#include <memory>

namespace tarnvelle::test
{
void useWebViewTestHost()
{
    // A test binary is no standalone JUCE application, so JUCE installs no X
    // error handler; without one, Xlib ends the process when an embedded host
    // window vanishes with its (killed) host, as these tests make it do.
    static const bool installed = [] {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return true;
    }();
    juce::ignoreUnused(installed);
    webview::HostConnection::setHostExecutable(juce::File(TARNVELLE_WEBVIEW_TEST_HOST));
}

// Runs the loop in 2 ms slices, so the condition is checked even when no message arrives. The
// timeout is scaled by scaledMs.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + scaledMs(timeoutMs);
    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return done();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    return true;
}

// The outer optional says that an answer came, the inner one whether the script succeeded, so a
// failure ends the wait at once. Both failure and timeout return nullopt. The state is shared with
// the callback so that an answer after the timeout still writes to live memory.
std::optional<juce::var> evaluateAndWait(webview::WebView& view, const juce::String& script, int timeoutMs)
{
    auto state = std::make_shared<std::optional<std::optional<juce::var>>>();
    view.evaluateJavascript(script, [state](bool ok, const juce::var& value, const juce::String&) {
        *state = ok ? std::optional<juce::var>(value) : std::nullopt;
    });
    pumpUntil([state] { return state->has_value(); }, timeoutMs);
    return state->has_value() ? **state : std::nullopt;
}

// Asks again until the expression is truthy; a failed evaluation counts as "not yet".
bool pageSays(webview::WebView& view, const juce::String& expression, int timeoutMs)
{
    return pumpUntil([&] {
        auto v = evaluateAndWait(view, "!!(" + expression + ")", 2000);
        return v.has_value() && static_cast<bool>(*v);
    }, timeoutMs);
}

// The async result is parked as JSON text in window.__result and polled, with undefined meaning
// still running. A rejection becomes an object with a "failed" field, and a timeout gives a void
// var. There is a single slot, so calls must not overlap.
juce::var pageScriptResult(webview::WebView& view, const juce::String& asyncBody, int timeoutMs)
{
    evaluateAndWait(view, "window.__result=undefined;(async()=>{" + asyncBody + "})().then("
                          "r=>{window.__result=JSON.stringify(r===undefined?null:r);},"
                          "e=>{window.__result=JSON.stringify({failed:String(e)});});");
    if (! pageSays(view, "window.__result!==undefined", timeoutMs))
        return {};
    return juce::JSON::parse(evaluateAndWait(view, "window.__result")->toString());
}

// Produces a body for pageScriptResult. The params are pasted in as JavaScript source; a reply
// that names a resourcePath is fetched and its JSON returned instead.
juce::String bridgeCallScript(const juce::String& method, const juce::String& params)
{
    return "const r=await tarnvelle.call('" + method + "'," + params + ");"
           "const v=r&&r.result!==undefined?r.result:r;"
           "if(v&&typeof v.resourcePath==='string'){return await (await fetch(v.resourcePath)).json();}"
           "return v;";
}

webview::WebView::ResourceProvider testPageProvider()
{
    // Shared because the returned function may be copied, and its copies then use the same
    // provider.
    auto embedded = std::make_shared<ResourceProvider>();
    return [embedded](const juce::String& path) -> std::optional<webview::Resource> {
        if (path == "/" || path.startsWith("/?") || path.startsWith("/index.html"))
        {
            // The bridge script must load first, as the inline script calls tarnvelle.on straight
            // away.
            const juce::String html =
                "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"tarnvelle-bridge.js\"></script>"
                "<script>window.__pushes=[];tarnvelle.on('*',function(d){window.__pushes.push(d);});"
                "window.__seenSeed=window.__seed;</script></head><body>test page</body></html>";
            webview::Resource r;
            const auto* p = reinterpret_cast<const std::byte*>(html.toRawUTF8());
            r.data.assign(p, p + html.getNumBytesAsUTF8());
            r.mimeType = "text/html";
            return r;
        }
        return embedded->getResource(path);
    };
}
} // namespace tarnvelle::test

/*
 * Answers two sets of bridge calls about one window: handleMainCommand serves the main page and
 * handleWindowCommand the window's own page, and each refuses the other's methods. The state
 * object the main page hands over is stored here, sent on while the window is open and dropped
 * when it closes. Window work goes to the host, and news for the main page goes out through push.
 * The focus call arms a watch that ends at the first loss of focus after a gain, or when the
 * window closes.
 */
#include "windows/AutomationWindowRouter.h"

#include "bridge/BridgeMethodSets.h"
#include "errors/BridgeErrors.h"
#include "windows/AutomationWindowHost.h"

#include <cmath>

namespace tarnvelle::automationwindow
{
using midieditorwindow::bridgeErrorEnvelope;

const juce::String& windowOnlyMessage()
{
    static const juce::String text("This command is only available from the Automation window.");
    return text;
}

bool isNumber(const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

namespace
{
// Arrays pass as well as objects, so both {} and [] are accepted as a state, action or key, while
// a text, a number, a flag or a void value is refused.
bool isObject(const juce::var& value)
{
    return value.isObject() || value.isArray();
}
} // namespace

AutomationWindowRouter::AutomationWindowRouter(AutomationWindowHost& windowHost, Push pushFunction)
    : host(windowHost), push(std::move(pushFunction))
{
}

// The name doubles as the property under which the value is stored: an action becomes {"kind":
// "action", "action": {...}}, while pushEvent("closed") sends only {"kind": "closed"}.
void AutomationWindowRouter::pushEvent(const juce::String& kind, const juce::String& name, const juce::var& value)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("kind", kind);
    if (name.isNotEmpty())
        object->setProperty(name, value);
    if (push != nullptr)
        push("automationWindowEvent", juce::var(object.release()));
}

void AutomationWindowRouter::stopWatch()
{
    if (! watchingKeyWindow)
        return;
    // Both flags are cleared before the host is called, so a focus report arriving during that
    // call is ignored by keyWindowChanged.
    watchingKeyWindow = false;
    keyWindowSeen = false;
    host.watchKeyWindow(false);
}

juce::var AutomationWindowRouter::handleMainCommand(const juce::String& method, const juce::var& params)
{
    if (method.startsWith("automationWindowPage."))
        return bridgeErrorEnvelope("UNSUPPORTED", windowOnlyMessage());
    if (method == "automationWindow.open")
    {
        // A second open only raises the existing window; the state is not sent again.
        if (open)
            host.bringToFront();
        else
        {
            // Set before the host call, because handleWindowCommand refuses page calls while this
            // is false and the page may already call during openWindow.
            open = true;
            host.openWindow();
            if (! state.isVoid())
                host.emitToWindow("automationWindowState", state);
        }
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("opened", true);
        return juce::var(reply.release());
    }
    if (method == "automationWindow.close")
    {
        closeAndNotify();
        return true;
    }
    if (method == "automationWindow.getState")
    {
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("open", open);
        if (open)
            reply->setProperty("frontmost", host.isFrontmost());
        return juce::var(reply.release());
    }
    if (method == "automationWindow.setState")
    {
        const auto value = params.getProperty("state", {});
        if (! isObject(value))
            return bridgeErrorEnvelope("VALIDATION", "state must be an object");
        // The state is kept even while the window is closed, so it can be set first and is sent by
        // the next open; the reply then says delivered: false.
        state = value;
        if (open)
            host.emitToWindow("automationWindowState", state);
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("delivered", open);
        return juce::var(reply.release());
    }
    return bridgeErrorEnvelope("UNSUPPORTED", "Unknown Automation window command: " + method);
}

juce::var AutomationWindowRouter::handleWindowCommand(const juce::String& method, const juce::var& params)
{
    if (! method.startsWith("automationWindowPage."))
        return bridgeErrorEnvelope("UNSUPPORTED", refusedFromWindowMessage());
    // Checked after the prefix, so a method of the wrong kind is UNSUPPORTED whether or not the
    // window is open.
    if (! open)
        return bridgeErrorEnvelope("VALIDATION", "The Automation window is not open.");
    if (method == "automationWindowPage.getState")
    {
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("state", state.isVoid() ? juce::var() : state);
        return juce::var(reply.release());
    }
    if (method == "automationWindowPage.ready")
    {
        host.revealWindow();
        return true;
    }
    if (method == "automationWindowPage.close")
    {
        closeAndNotify();
        return true;
    }
    if (method == "automationWindowPage.beginDrag")
    {
        host.beginDrag();
        return true;
    }
    if (method == "automationWindowPage.focus")
    {
        host.focusWindow();
        watchingKeyWindow = true;
        // The window may not hold the focus yet, so reports of "not key" must not count until a
        // gain has been seen.
        keyWindowSeen = false;
        host.watchKeyWindow(true);
        return true;
    }
    if (method == "automationWindowPage.setContentSize")
    {
        const auto width = params.getProperty("width", {}), height = params.getProperty("height", {});
        // Written as "not greater than zero" so that NaN, for which every comparison is false, is
        // refused too; infinity is caught by isfinite.
        if (! isNumber(width) || ! isNumber(height) || ! ((double) width > 0.0) || ! ((double) height > 0.0)
            || ! std::isfinite((double) width) || ! std::isfinite((double) height))
            return bridgeErrorEnvelope("VALIDATION", "width and height must be positive numbers");
        // Sizes beyond any screen are limited by the host to the work area anyway.
        const auto rounded = [](double value) { return (int) std::lround(juce::jmin(value, 1.0e6)); };
        host.setContentSize(rounded((double) width), rounded((double) height));
        return true;
    }
    if (method == "automationWindowPage.action" || method == "automationWindowPage.forwardKey")
    {
        const bool action = method == "automationWindowPage.action";
        const auto value = params.getProperty(action ? "action" : "key", {});
        if (! isObject(value))
            return bridgeErrorEnvelope("VALIDATION", action ? "action must be an object" : "key must be an object");
        pushEvent(action ? "action" : "key", action ? "action" : "key", value);
        return true;
    }
    return bridgeErrorEnvelope("UNSUPPORTED", refusedFromWindowMessage());
}

void AutomationWindowRouter::closeAndNotify()
{
    if (! open)
        return;
    stopWatch();
    // Cleared before closeWindow, so that if the host reports this close through
    // windowClosedByUser, that call returns early and "closed" is pushed once.
    open = false;
    state = juce::var();
    host.closeWindow();
    pushEvent("closed");
}

// Does the same as closeAndNotify except for asking the host to close, since here the window is
// already going.
void AutomationWindowRouter::windowClosedByUser()
{
    if (! open)
        return;
    stopWatch();
    open = false;
    state = juce::var();
    pushEvent("closed");
}

// Fires once per focus call. Reports of false, true, false do nothing, note the gain, then stop
// the watch and dismiss the menus; the page must call focus again to re-arm it.
void AutomationWindowRouter::keyWindowChanged(bool isKey)
{
    if (! open || ! watchingKeyWindow)
        return;
    if (isKey)
    {
        keyWindowSeen = true;
        return;
    }
    if (! keyWindowSeen)
        return;
    stopWatch();
    auto empty = std::make_unique<juce::DynamicObject>();
    host.emitToWindow("automationWindowDismissMenus", juce::var(empty.release()));
}
} // namespace tarnvelle::automationwindow

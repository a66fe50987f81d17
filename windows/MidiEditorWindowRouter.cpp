/*
 * Turns calls from the main page, the editor page and the tool pages into calls on the window
 * host, and pushes events back to the main page. Opening records the shown track, the set of
 * tracks the window may name and the focus wish; the later ready call from the page reveals the
 * window with that wish. The open flag gates window and tool commands, context delivery and
 * fan-out. Closing takes down the tools first, then clears the router's state, and only then tells
 * the main page, so a close reported twice yields one event.
 */
#include "windows/MidiEditorWindowRouter.h"

#include "bridge/MidiWindowGates.h"
#include "errors/BridgeErrors.h"
#include "windows/MidiEditorWindowHost.h"

#include <cmath>
#include <optional>

namespace tarnvelle::midieditorwindow
{
namespace
{
// The match is exact and case-sensitive. openTool refuses any other name, so openTools and
// toolParams hold only these names.
bool isToolName(const juce::String& tool)
{
    return tool == "eventOperations" || tool == "eventList" || tool == "notationTrackSettings";
}

// Booleans and numeric text do not count, although juce::var would convert them to a number
// without complaint.
bool isNumber(const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

// The trackId parameter as text; an integer becomes its decimal text. Any
// other kind of value names no track.
juce::String trackIdOf(const juce::var& params)
{
    const auto value = params.getProperty("trackId", {});
    if (value.isString() || value.isInt() || value.isInt64())
        return value.toString();
    return {};
}

// Puts the shown track first and drops empty and repeated ids. With first "7" and trackIds [7,
// "9", "", "9"] the result is {"7", "9"}, because the integer 7 becomes the text "7" before the
// comparison.
juce::StringArray trackSetOf(const juce::String& first, const juce::var& params)
{
    juce::StringArray set { first };
    if (const auto* more = params.getProperty("trackIds", {}).getArray())
        for (const auto& id : *more)
        {
            const auto text = id.toString();
            if (text.isNotEmpty() && ! set.contains(text))
                set.add(text);
        }
    return set;
}

// All four values must be numbers; one missing or of another kind discards the whole rectangle,
// and the host then picks the place itself.
std::optional<juce::Rectangle<int>> boundsOf(const juce::var& value)
{
    if (! value.isObject())
        return std::nullopt;
    const auto x = value.getProperty("x", {}), y = value.getProperty("y", {});
    const auto width = value.getProperty("width", {}), height = value.getProperty("height", {});
    if (! isNumber(x) || ! isNumber(y) || ! isNumber(width) || ! isNumber(height))
        return std::nullopt;
    // Limiting comes before rounding so that the result fits an int: 99.5 gives 100, 1.0e9 gives
    // 1000000, and NaN or infinity gives 0.
    auto rounded = [](const juce::var& v) {
        const double d = (double) v;
        // Beyond any screen: the host keeps the window inside its work area anyway.
        return std::isfinite(d) ? (int) std::lround(juce::jlimit(-1.0e6, 1.0e6, d)) : 0;
    };
    return juce::Rectangle<int>(rounded(x), rounded(y), rounded(width), rounded(height));
}

// The returned var takes over the released object and keeps it alive by reference count, so nobody
// deletes it by hand.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto result = std::make_unique<juce::DynamicObject>();
    for (const auto& [name, value] : properties)
        result->setProperty(name, value);
    return juce::var(result.release());
}
} // namespace

// Builds a new object on each call, so callers can add their own properties to it through
// getDynamicObject() without touching another event.
juce::var windowEvent(const juce::String& kind, const juce::String& trackId)
{
    return object({ { "kind", kind }, { "trackId", trackId } });
}

MidiEditorWindowRouter::MidiEditorWindowRouter(MidiEditorWindowHost& windowHost, Push pushFunction, PublishContext publisher)
    : host(windowHost), push(std::move(pushFunction)), publishContext(std::move(publisher))
{
}

juce::Array<juce::var> MidiEditorWindowRouter::getTrackIds() const
{
    juce::Array<juce::var> ids;
    if (open)
        for (const auto& id : trackIds)
            ids.add(id);
    return ids;
}

// Compares as text, so the integer 7 matches a stored "7". A call without a usable trackId fails
// even while a window is open.
bool MidiEditorWindowRouter::namesOwnTrack(const juce::var& params) const
{
    const auto named = trackIdOf(params);
    return named.isNotEmpty() && trackIds.contains(named);
}

// The context is stored as it was received and passes through publishContext at each read; without
// that function it goes out unchanged. Void means that no context has been set for the current
// track.
juce::var MidiEditorWindowRouter::published() const
{
    if (context.isVoid())
        return {};
    return publishContext != nullptr ? publishContext(context) : context;
}

void MidiEditorWindowRouter::pushEvent(const juce::var& data)
{
    if (push != nullptr)
        push("midiEditorWindowEvent", data);
}

juce::var MidiEditorWindowRouter::handleMainCommand(const juce::String& method, const juce::var& params)
{
    // The dot in the prefix matters: "midiEditorWindow." calls belong to the editor page, while
    // the main page's own names begin with "midiEditor.".
    if (method.startsWith("midiEditorWindow."))
        return bridgeErrorEnvelope("UNSUPPORTED", windowOnlyMessage());
    if (method == "midiEditor.openWindow")
        return openWindow(params);
    if (method == "midiEditor.setKeepOnTop")
    {
        const auto value = params.getProperty("keepOnTop", {});
        // Only a real boolean is accepted; 1 or "true" is refused and the current setting stays.
        if (! value.isBool())
            return bridgeErrorEnvelope("VALIDATION", "keepOnTop must be true or false");
        keepOnTop = (bool) value;
        host.setKeepOnTop(keepOnTop);
        return object({ { "keepOnTop", keepOnTop } });
    }
    if (method == "midiEditor.closeWindow")
    {
        closeAndNotify();
        return true;
    }
    if (method == "midiEditor.getWindowState")
    {
        if (! open)
            return object({ { "open", false } });
        auto reply = object({ { "open", true }, { "trackId", trackId } });
        // The list is added only when the window may name more than the shown track, so a reply
        // without trackIds means just trackId.
        if (trackIds.size() > 1)
            reply.getDynamicObject()->setProperty("trackIds", getTrackIds());
        // A window kept on top counts as frontmost without asking the host whether it is active.
        reply.getDynamicObject()->setProperty("frontmost", keepOnTop || host.isWindowActive());
        return reply;
    }
    if (method == "midiEditor.setWindowContext")
        return setWindowContext(params);
    return bridgeErrorEnvelope("UNSUPPORTED", "Unknown MIDI editor command: " + method);
}

juce::var MidiEditorWindowRouter::openWindow(const juce::var& params)
{
    const auto requested = trackIdOf(params);
    if (requested.isEmpty())
        return bridgeErrorEnvelope("VALIDATION", "trackId is required");
    const auto title = params.getProperty("title", {}).toString();
    const bool focus = (bool) params.getProperty("focus", false);

    // Applied before the window opens, so the host already knows the setting when it creates it.
    // Unlike in setKeepOnTop, a missing or non-boolean value is no error here and changes nothing.
    if (const auto keep = params.getProperty("keepOnTop", {}); keep.isBool() && (bool) keep != keepOnTop)
    {
        keepOnTop = (bool) keep;
        host.setKeepOnTop(keepOnTop);
    }

    if (open)
    {
        // Another track's editor starts without the old track's context.
        if (requested != trackId)
            context = juce::var();
        trackId = requested;
        // Replaces the old set even when the track stays the same, so ids left out of this call
        // can no longer be named by the window.
        trackIds = trackSetOf(trackId, params);
        focusOnReveal = focus;
        host.retargetWindow(trackId, title, focus);
    }
    else
    {
        // The state is complete before the host is called, so a notification or page command
        // arriving during openWindow already passes the open checks.
        open = true;
        trackId = requested;
        trackIds = trackSetOf(trackId, params);
        focusOnReveal = focus;
        context = juce::var();
        host.openWindow(trackId, title, boundsOf(params.getProperty("bounds", {})), focus);
    }
    return object({ { "opened", true }, { "trackId", trackId } });
}

juce::var MidiEditorWindowRouter::setWindowContext(const juce::var& params)
{
    const auto named = trackIdOf(params);
    // The context must name the shown track itself; another member of trackIds is not enough. With
    // trackId "7" and trackIds {"7", "9"}, a context for "9" is dropped and the reply is delivered
    // false.
    const bool delivered = open && named.isNotEmpty() && named == trackId;
    if (delivered)
    {
        context = params.getProperty("context", {});
        // Published once, so the editor and its tools receive the same payload.
        const auto payload = published();
        host.emitToWindow("midiEditorContext", payload);
        for (const auto& tool : openTools)
            host.emitToToolWindow(tool, "midiEditorContext", payload);
    }
    return object({ { "delivered", delivered } });
}

juce::var MidiEditorWindowRouter::handleWindowCommand(const juce::String& method, const juce::var& params)
{
    if (! method.startsWith("midiEditorWindow."))
        return bridgeErrorEnvelope("UNSUPPORTED", refusedFromWindowMessage());
    // Guards every command below: a page still calling for a track the window has since left gets
    // an error and changes nothing.
    if (! open || ! namesOwnTrack(params))
        return bridgeErrorEnvelope("VALIDATION", scopeErrorMessage());

    if (method == "midiEditorWindow.ready")
    {
        host.revealWindow(focusOnReveal);
        return true;
    }
    if (method == "midiEditorWindow.close")
    {
        closeAndNotify();
        return true;
    }
    if (method == "midiEditorWindow.beginDrag")
    {
        host.beginDrag();
        return true;
    }
    if (method == "midiEditorWindow.beginResize")
    {
        host.beginResize(params.getProperty("direction", {}).toString());
        return true;
    }
    if (method == "midiEditorWindow.request" || method == "midiEditorWindow.forwardKey")
    {
        const bool request = method == "midiEditorWindow.request";
        // The event carries the shown track, even when the page named another one from the allowed
        // set.
        auto event = windowEvent(request ? "request" : "key", trackId);
        event.getDynamicObject()->setProperty(request ? "request" : "key", params.getProperty(request ? "request" : "key", {}));
        pushEvent(event);
        return true;
    }
    if (method == "midiEditorWindow.getContext")
    {
        if (context.isVoid())
            return object({ { "context", juce::var() } });
        return published();
    }
    if (method == "midiEditorWindow.openTool")
        return openTool(params);
    if (method == "midiEditorWindow.closeTool")
    {
        const auto tool = params.getProperty("tool", {}).toString();
        // The editor asked for this close itself, so it gets no "closed" event. Closing a tool
        // that is not open still answers true.
        if (openTools.contains(tool))
        {
            openTools.removeString(tool);
            toolParams.erase(tool);
            host.closeToolWindow(tool);
        }
        return true;
    }
    return bridgeErrorEnvelope("UNSUPPORTED", refusedFromWindowMessage());
}

juce::var MidiEditorWindowRouter::openTool(const juce::var& params)
{
    const auto tool = params.getProperty("tool", {}).toString();
    if (! isToolName(tool))
        return bridgeErrorEnvelope("VALIDATION", "Unknown MIDI tool window: " + tool);
    const auto given = params.getProperty("params", {});
    const auto toolState = given.isObject() ? given : juce::var(new juce::DynamicObject());
    // Stored before the host is called, so the tool page finds its parameters as soon as it asks
    // with getState.
    toolParams[tool] = toolState;
    // A page that is already open gets the new parameters pushed, while a new one fetches them
    // with getState. The host call below runs in both cases.
    if (openTools.contains(tool))
        host.emitToToolWindow(tool, "midiToolWindowState", object({ { "params", toolState } }));
    else
        openTools.add(tool);
    host.openToolWindow(tool, trackId);
    return true;
}

// The tool is identified by the caller's argument and not by params. Only request and forwardKey
// must also name an allowed track, since they reach the main page.
juce::var MidiEditorWindowRouter::handleToolCommand(const juce::String& tool, const juce::String& method, const juce::var& params)
{
    if (! method.startsWith("midiToolWindow."))
        return bridgeErrorEnvelope("UNSUPPORTED", refusedFromToolWindowMessage());
    if (! open || ! openTools.contains(tool))
        return bridgeErrorEnvelope("VALIDATION", "The MIDI tool window is not open.");

    if (method == "midiToolWindow.getState")
    {
        const auto stored = toolParams.find(tool);
        const auto toolState = stored != toolParams.end() ? stored->second : juce::var(new juce::DynamicObject());
        return object({ { "context", published() }, { "params", toolState } });
    }
    if (method == "midiToolWindow.ready")
    {
        host.revealToolWindow(tool);
        return true;
    }
    if (method == "midiToolWindow.close")
    {
        // Removed before the host closes the window: should the host report the close back,
        // toolWindowClosedByUser finds nothing to do and the editor hears of it once.
        openTools.removeString(tool);
        toolParams.erase(tool);
        host.closeToolWindow(tool);
        notifyEditorToolClosed(tool);
        return true;
    }
    if (method == "midiToolWindow.beginDrag")
    {
        host.beginToolWindowDrag(tool);
        return true;
    }
    if (method == "midiToolWindow.beginResize")
    {
        host.beginToolWindowResize(tool, params.getProperty("direction", {}).toString());
        return true;
    }
    if (method == "midiToolWindow.request" || method == "midiToolWindow.forwardKey")
    {
        if (! namesOwnTrack(params))
            return bridgeErrorEnvelope("VALIDATION", scopeErrorMessage());
        const bool request = method == "midiToolWindow.request";
        auto event = windowEvent(request ? "request" : "key", trackId);
        event.getDynamicObject()->setProperty(request ? "request" : "key", params.getProperty(request ? "request" : "key", {}));
        pushEvent(event);
        return true;
    }
    if (method == "midiToolWindow.toEditor")
    {
        // Goes straight to the editor page; the main page does not see these messages.
        host.emitToWindow("midiToolWindowEvent",
                          object({ { "kind", "message" }, { "tool", tool }, { "message", params.getProperty("message", {}) } }));
        return true;
    }
    return bridgeErrorEnvelope("UNSUPPORTED", refusedFromToolWindowMessage());
}

void MidiEditorWindowRouter::fanOut(const juce::String& event, const juce::var& data)
{
    if (! open)
        return;
    host.emitToWindow(event, data);
    for (const auto& tool : openTools)
        host.emitToToolWindow(tool, event, data);
}

void MidiEditorWindowRouter::notifyEditorToolClosed(const juce::String& tool)
{
    host.emitToWindow("midiToolWindowEvent", object({ { "kind", "closed" }, { "tool", tool } }));
}

void MidiEditorWindowRouter::closeAllTools()
{
    // The loop runs over a copy and the members are emptied first, so a host notification during
    // closeToolWindow cannot change the list being walked. The editor gets no "closed" events, as
    // its own window is going away.
    const auto closing = openTools;
    openTools.clear();
    toolParams.clear();
    for (const auto& tool : closing)
        host.closeToolWindow(tool);
}

// Leaves openTools alone, so callers run closeAllTools first. keepOnTop survives on purpose of the
// next open: openWindow calls the host only when the value changes.
void MidiEditorWindowRouter::forgetWindow()
{
    open = false;
    trackId.clear();
    trackIds.clear();
    context = juce::var();
}

void MidiEditorWindowRouter::closeAndNotify()
{
    if (! open)
        return;
    closeAllTools();
    // Copied because forgetWindow clears trackId, which the event still needs.
    const auto closedTrack = trackId;
    // Comes before host.closeWindow, so a windowClosedByUser raised by that call returns early and
    // "closed" is pushed once.
    forgetWindow();
    host.closeWindow();
    pushEvent(windowEvent("closed", closedTrack));
}

// Same order as closeAndNotify, but without host.closeWindow, since the window is already closing
// by itself.
void MidiEditorWindowRouter::windowClosedByUser()
{
    if (! open)
        return;
    closeAllTools();
    const auto closedTrack = trackId;
    forgetWindow();
    pushEvent(windowEvent("closed", closedTrack));
}

void MidiEditorWindowRouter::windowBoundsChanged(juce::Rectangle<int> bounds)
{
    if (! open)
        return;
    auto event = windowEvent("bounds", trackId);
    event.getDynamicObject()->setProperty(
        "bounds", object({ { "x", bounds.getX() }, { "y", bounds.getY() }, { "width", bounds.getWidth() }, { "height", bounds.getHeight() } }));
    pushEvent(event);
}

// Does nothing for a tool the router has already removed, which keeps its own closes from being
// announced here.
void MidiEditorWindowRouter::toolWindowClosedByUser(const juce::String& tool)
{
    if (! openTools.contains(tool))
        return;
    openTools.removeString(tool);
    toolParams.erase(tool);
    notifyEditorToolClosed(tool);
}
} // namespace tarnvelle::midieditorwindow

/*
 * Routes effect designer requests to the insert manager and mirrors each write that reaches it to
 * the page as an event. Ids are read as text first, and the calling window is compared with the
 * target insert before a write. Reads are open to every window and push nothing. No state is kept
 * between calls, so the manager and the push callback are passed in each time.
 */
#include "bridge/commands/EffectDesignerCommands.h"

#include "errors/BridgeErrors.h"
#include "plugins/inserts/InsertManager.h"

namespace tarnvelle::commands
{
namespace
{
// A text parameter; objects and arrays count as absent, so no pointer text
// ever reaches a push.
juce::String textParam(const juce::var& params, const char* key)
{
    // The reference is bound to a temporary, whose life it extends to the end of the function.
    const auto& value = params.getProperty(key, {});
    if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return value.toString();
    return {};
}

// Builds the shared shape of both events: the two ids plus one payload under the given key. The
// returned var holds the reference-counted object, so nothing has to be deleted.
juce::var pushData(juce::int64 trackId, const juce::String& insertId, const char* key, const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("trackId", trackId);
    object->setProperty("insertId", insertId);
    object->setProperty(key, value);
    return juce::var(object);
}
} // namespace

juce::var EffectDesignerCommands::dispatch(const juce::String& method, const juce::var& params, const juce::String& source,
                                           InsertManager& inserts, const Push& push)
{
    // Read as text so that a page may send the id as a number or a string; 12 and "12" both give
    // 12 below. The track id serves only to label the events, while the insert id selects the
    // designer.
    const auto trackText = textParam(params, "trackId");
    const auto insertId = textParam(params, "insertId");
    // The number the text starts with; 0 when it starts with none.
    const auto trackId = trackText.trimStart().getLargeIntValue();
    // A plug-in window changes only its own designer.
    const bool foreignWindow = source.isNotEmpty() && source != insertId;

    if (method == "tarnvelleFx.getChain")
        return inserts.getTarnvelleFxChain(insertId);
    if (method == "tarnvelleFx.getChat")
        return inserts.getTarnvelleFxChat(insertId);
    if (method == "tarnvelleFx.setChain")
    {
        // A refused window returns here, before the manager is called, so the page gets no event
        // for it.
        if (foreignWindow)
            return makeEngineError("VALIDATION", "insertId must name the plug-in window's own insert");
        // The manager's answer, not the requested chain, goes into both the event and the reply,
        // so the page and the caller see the same outcome.
        auto result = inserts.setTarnvelleFxChain(insertId, params.getProperty("chain", {}));
        if (push)
            push("tarnvelleFxChain", pushData(trackId, insertId, "chain", result));
        return result;
    }
    if (method == "tarnvelleFx.setChat")
    {
        if (foreignWindow)
            return makeEngineError("VALIDATION", "insertId must name the plug-in window's own insert");
        const auto& messages = params.getProperty("messages", {});
        const bool stored = inserts.setTarnvelleFxChat(insertId, messages);
        // Unlike the chain event, this one carries the messages as they were sent. Whether they
        // were stored is told only by the reply.
        if (push)
            push("tarnvelleFxChat", pushData(trackId, insertId, "messages", messages));
        return stored;
    }
    // A plain text starting with "error:", not an error object like the refusals above; callers
    // have to tell the two forms apart.
    return "error: unknown tarnvelleFx method: " + method;
}
} // namespace tarnvelle::commands

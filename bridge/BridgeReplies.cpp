/*
 * Shapes method results on their way to the page and judges finished replies. prepareBridgeResult
 * can swap a result for a reference into the store, serializeBridgeResponseWithinBudget turns a
 * result into reply text under a size cap, and replyCountsAsSuccess reads a reply back, whether it
 * is a bare result or the wrapped text. Both size limits are compared with UTF-8 bytes of compact
 * JSON, so non-ASCII text weighs more than its character count.
 */
#include "bridge/BridgeReplies.h"

#include "bridge/BridgeMethodSets.h"
#include "bridge/SnapshotStore.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

namespace tarnvelle::bridge
{
namespace
{
juce::String replyText(const juce::String& id, const juce::var& result)
{
    juce::MemoryOutputStream out(256);
    out << "{\"id\":";
    JsonWriter::writeQuoted(out, id);
    out << ",\"result\":";
    JsonWriter::write(out, result);
    out << "}";
    return out.toUTF8();
}

bool textIsError(const juce::var& v)
{
    // A prefix test on text alone: "Error: no file" and "errors: 0" both match, while an object is
    // left to the field checks in replyCountsAsSuccess.
    return v.isString() && v.toString().startsWithIgnoreCase("error");
}
} // namespace

juce::String serializeBridgeResponseWithinBudget(const juce::String& id, const juce::var& result)
{
    auto text = replyText(id, result);
    if (JsonWriter::utf8Size(text) <= replyBudgetBytes)
        return text;

    const auto tooLarge = makeEngineError("PAYLOAD_TOO_LARGE",
                                          "Inline bridge response exceeded 16 KiB. Use a resource-provider read or "
                                          "native sidecar reference.");
    text = replyText(id, tooLarge);
    if (JsonWriter::utf8Size(text) <= replyBudgetBytes)
        return text;
    // An id too long to fit the budget (a large request may carry one) cannot be echoed.
    return replyText({}, tooLarge);
}

juce::var prepareBridgeResult(const juce::String& method, const juce::var& result, SnapshotStore& store)
{
    if (SnapshotStore::isReference(result))
        return result;

    if (isAlwaysSnapshotMethod(method))
        return store.storeValue(result);

    // The text measured here is also the one handed to the store, so a large result is serialized
    // once.
    auto text = JsonWriter::toCompact(result);
    if (JsonWriter::utf8Size(text) <= inlineResultLimitBytes)
        return result;
    return store.storeJson(text);
}

bool replyCountsAsSuccess(const juce::var& reply)
{
    if (textIsError(reply))
        return false;

    auto value = reply;
    if (reply.isString())
    {
        // When parsing yields void, the text itself is judged, so a plain "done" passes.
        const auto parsed = JsonReader::parse(reply.toString());
        if (! parsed.isVoid())
            value = parsed;
    }

    // Both keys are required, so a bare result that merely has a `result` field is judged by its
    // own `error` and `success`.
    if (auto* object = value.getDynamicObject())
        if (object->hasProperty("result") && object->hasProperty("id"))
        {
            const juce::var inner = object->getProperty("result"); // copy first: `value` owns the object
            value = inner;
        }

    if (textIsError(value))
        return false;
    if (auto* object = value.getDynamicObject())
    {
        if (object->hasProperty("error"))
            return false;
        // A missing `success` passes, and a 0 fails through the cast.
        if (object->hasProperty("success") && ! static_cast<bool>(object->getProperty("success")))
            return false;
    }
    return true;
}
} // namespace tarnvelle::bridge

/*
 * Sends an event to the page as a script: list-type data is swapped for a reference into the
 * snapshot store, the envelope text is built and measured, and the script goes to the sink. A
 * false answer means teardown had begun or the text was over budget; the event is not queued or
 * retried.
 */
#include "bridge/PushChannel.h"

#include "bridge/BridgeMethodSets.h"
#include "bridge/SnapshotStore.h"
#include "platform/JsonWriter.h"

#include <set>
#include <string_view>

namespace tarnvelle::bridge
{
PushChannel::PushChannel(SnapshotStore& storeIn, std::function<bool()> teardownStartedIn)
    : store(storeIn), teardownStarted(std::move(teardownStartedIn))
{
}

bool PushChannel::isAlwaysSnapshotEvent(const juce::String& event)
{
    static const std::set<std::string_view> events {
        "trackList", "regionList", "regionListV2", "markerList", "sendList", "insertList",
        "recordingComplete", "tarnvelleFxChain", "tarnvelleFxChat", "midiEditorWindowEvent"
    };
    return events.count(std::string_view(event.toRawUTF8(), event.getNumBytesAsUTF8())) > 0;
}

std::optional<juce::String> PushChannel::envelopeWithinBudget(const juce::String& event, const juce::var& data)
{
    juce::MemoryOutputStream out(256);
    out << "{\"event\":";
    JsonWriter::writeQuoted(out, event);
    out << ",\"data\":";
    JsonWriter::write(out, data);
    out << "}";

    // The budget counts the UTF-8 bytes of the envelope alone, without the script around it; a
    // text of exactly the budget still passes.
    if ((juce::int64) out.getDataSize() > pushBudgetBytes)
        return std::nullopt;
    return out.toUTF8();
}

juce::String PushChannel::scriptFor(const juce::String& envelopeText)
{
    return juce::String(scriptPrefix) + envelopeText + scriptSuffix;
}

juce::String PushChannel::envelopeOfScript(const juce::String& script)
{
    // Undoes scriptFor; text without both the prefix and the suffix gives an empty string.
    if (! script.startsWith(scriptPrefix) || ! script.endsWith(scriptSuffix))
        return {};
    return script.substring(juce::String(scriptPrefix).length(), script.length() - juce::String(scriptSuffix).length());
}

bool PushChannel::push(const juce::String& event, const juce::var& data)
{
    // Nothing reaches the page once teardown began, not even pushes that
    // workers posted before it.
    if (teardownStarted != nullptr && teardownStarted())
        return false;

    auto payload = data;
    // Data that already is a reference goes out as it is, otherwise the page would fetch a
    // reference to a reference.
    if (isAlwaysSnapshotEvent(event) && ! SnapshotStore::isReference(data))
        payload = store.storeValue(data);

    const auto envelope = envelopeWithinBudget(event, payload);
    if (! envelope.has_value())
        return false;

    if (scriptSink != nullptr)
        scriptSink(scriptFor(*envelope));
    return true;
}
} // namespace tarnvelle::bridge

#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace tarnvelle::bridge
{
class SnapshotStore;

// Pushes named events into the main page: {"event", "data"} written
// compactly and wrapped in a script that calls window.__tarnvelle_push__ when
// the page has installed it. List-type events always travel as snapshot
// references; any other envelope over 16,384 UTF-8 bytes is dropped.
class PushChannel
{
public:
    using ScriptSink = std::function<void(const juce::String& script)>;

    PushChannel(SnapshotStore& store, std::function<bool()> teardownStarted);

    // Where push scripts go (the main web view's evaluate-JavaScript).
    void setScriptSink(ScriptSink sink) { scriptSink = std::move(sink); }

    // Answers whether the script was handed to the sink.
    bool push(const juce::String& event, const juce::var& data);

    static bool isAlwaysSnapshotEvent(const juce::String& event);

    // {"event","data"} as compact text, or nothing when it is over budget.
    static std::optional<juce::String> envelopeWithinBudget(const juce::String& event, const juce::var& data);

    static juce::String scriptFor(const juce::String& envelopeText);

    // The envelope text inside a push script (for tools that read scripts back).
    static juce::String envelopeOfScript(const juce::String& script);

    static constexpr const char* scriptPrefix = "if(window.__tarnvelle_push__) window.__tarnvelle_push__(";
    static constexpr const char* scriptSuffix = ");";

private:
    SnapshotStore& store;
    std::function<bool()> teardownStarted;
    ScriptSink scriptSink;

    JUCE_DECLARE_NON_COPYABLE(PushChannel)
};
} // namespace tarnvelle::bridge

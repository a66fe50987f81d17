#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class EngineManager;
class LoudnessRenderer;

namespace tarnvelle
{
// The bridge's measurement methods: "metering.measureTrackLoudness",
// "metering.measureTrackSpectrum" and "audio.captureListening". Reads their
// parameters, makes the dispatcher's own checks and hands them to the
// measurement renderer, whose answer goes back (object results of the two
// measurements as snapshot references). Message thread.
class MeasurementCommands
{
public:
    using Completion = std::function<void(const juce::var&)>;
    struct Hooks
    {
        // Pushes an event to the page while the window exists.
        std::function<void(const juce::String& event, const juce::var& data)> push;
        // Stores a result as a snapshot and answers its reference; void once
        // the window is gone (the result is then answered as it is).
        std::function<juce::var(const juce::var& result)> storeSnapshot;
    };

    MeasurementCommands(EngineManager& engine, LoudnessRenderer& renderer, Hooks hooks);

    // True when the method is one of the three; it is then answered exactly once.
    bool tryDispatchAsync(const juce::String& method, const juce::var& params, Completion completion);

    // The "trackIds" parameter: texts, exact duplicates dropped, first order kept.
    static juce::StringArray trackIdsOf(const juce::var& value);

private:
    EngineManager& engineManager;
    LoudnessRenderer& loudnessRenderer;
    Hooks hooks;
};
} // namespace tarnvelle

#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <utility>

class EngineManager;

namespace tarnvelle::requests
{
class RequestParameters;
}

namespace tarnvelle::commands
{
// The "transport." domain: play, pause, stop and seek, tempo and time
// signature, the loop, the selection range, the metronome and the count-in.
// Every call but the state query first ends a running audition; every change
// pushes the transport state before the reply. Message thread only.
class TransportCommands
{
public:
    struct Hooks
    {
        // Ends a running audition; answers its own request.
        std::function<void()> cancelAudition;
        std::function<void(const juce::String& status, const juce::String& reason, bool pauseTransport)> finishAudition;
        // A take is being recorded, and the step that stops and keeps it.
        std::function<bool()> isRecording;
        std::function<void()> finalizeRecordingStop;
        // The transport state with the recording flag of the recorder.
        std::function<juce::var()> authoritativeState;
        std::function<void()> pushTransportState;
        // Region times follow the tempo map: a tempo or signature change
        // moves every region's seconds or beats, which the page must see.
        std::function<void()> pushRegionList;
    };

    TransportCommands(EngineManager& engine, Hooks hooks);

    // Any "transport." method; unknown names answer "error: unknown transport method: <name>".
    juce::var dispatch(const juce::String& method, const juce::var& params);

    // The range the page selected (start, end ticks), when one is in force;
    // the main timer watches its end and the session restore sets it.
    std::optional<std::pair<double, double>> getSelectionRange() const
    {
        return selectionPresent ? std::optional(selection) : std::nullopt;
    }
    void setSelectionRange(std::optional<std::pair<double, double>> range);

    // Writes the engine's "countInMode" setting (1 on, 0 off); nothing without an edit.
    void setCountIn(bool enabled);

private:
    juce::var play();
    juce::var authoritative();
    juce::var engineState();
    void push();
    void pushRegions();
    // A (ticks, millis) position through the tempo map, within [min, the timeline's end].
    double position(requests::RequestParameters& params, const char* ticksKey, const char* millisKey,
                    double min = 0.0) const;

    EngineManager& engine;
    Hooks hooks;
    std::pair<double, double> selection { 0.0, 0.0 };
    bool selectionPresent = false;
};
} // namespace tarnvelle::commands

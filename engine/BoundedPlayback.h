#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <optional>
#include <utility>

class EngineManager;

// Plays one range of the edit once through the normal transport and reports
// how it went: whether the transport really reached the range's end, was
// interrupted or was cancelled, with the beats it saw and the time it took.
// One audition at a time; the loop it clears is put back afterwards unless
// someone set a loop meanwhile. Message thread only.
class BoundedPlayback : private juce::Timer
{
public:
    // Receives the result object, or a plain text beginning "error: " for a refusal.
    using Callback = std::function<void(const juce::var&)>;
    // Milliseconds of a monotonic clock; tests step their own.
    using Clock = std::function<double()>;

    static constexpr const char* evidenceText = "Native transport progress; this does not mean the model heard audio";

    explicit BoundedPlayback(EngineManager& engine, Clock clock = {});
    ~BoundedPlayback() override;

    // Starts an audition, or refuses at once through the callback.
    void start(double startTicks, double endTicks, Callback callback);
    // Ends a running audition (nothing when none runs) and answers it once.
    void finish(const juce::String& status, const juce::String& reason, bool stopTransport);
    void cancel() { finish("cancelled", "Audition cancelled", true); }

    bool isActive() const noexcept { return resultCallback != nullptr; }

    // The 20 ms watch; public so that tests can drive it on their own clock.
    void timerCallback() override;

private:
    double now() const;
    // Stops the transport at the range's end, then finishes.
    void finishAtRangeEnd(const juce::String& status, const juce::String& reason);
    void refuse(const Callback& callback, const juce::String& text) const;

    EngineManager& engineManager;
    Clock clock;
    Callback resultCallback;
    int editGeneration = 0;
    double startTicks = 0.0, endTicks = 0.0, endSeconds = 0.0;
    double startedAtMs = 0.0, lastTickAtMs = 0.0, lastPosition = 0.0, observedTicks = 0.0;
    bool loopingWasOn = false;
    std::optional<std::pair<double, double>> savedLoopRange;

    JUCE_DECLARE_NON_COPYABLE(BoundedPlayback)
};

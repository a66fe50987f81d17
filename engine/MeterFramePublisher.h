#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>

// Turns the meter JSON into numbered "meterFrame" pushes. Values are rounded to
// four significant digits so frames stay short; repeated silence is skipped
// (all but every 31st frame) so the page can still tell a live, silent engine
// from a stalled one; a frame above the inline limit is left for the resource
// provider and only a reference to it is pushed.
//
// Message thread, except getLatestLargeFrame, which the resource provider
// calls on its own thread.
class MeterFramePublisher
{
public:
    using PushFunction = std::function<void(const juce::String& event, const juce::var& data)>;

    static constexpr const char* latestFramePath = "tarnvelle/bridge-snapshots/meter-frame-latest.json";

    explicit MeterFramePublisher(int inlineFrameLimitBytes) : inlineLimit(inlineFrameLimitBytes) {}

    int getInlineFrameLimit() const noexcept { return inlineLimit; }

    // Four significant digits; not a number or at most 0 is 0, 1 and above is 1.
    static double roundLevel(const juce::var& value);

    // Publishes one frame of the meter JSON (void when there is no edit).
    void publish(const juce::var& levels, const PushFunction& push);

    // A page load or a new edit: the next frame is always pushed; numbering goes on.
    void reset();

    // For the resource provider, on its own thread.
    bool getLatestLargeFrame(juce::String& text) const;

    juce::int64 getSequence() const noexcept { return sequence; }

private:
    int inlineLimit;
    juce::var lastFrame; // the last frame pushed, without its number
    bool hasLast = false;
    int silentRepeats = 0;
    juce::int64 sequence = 0;
    mutable std::mutex mutex;
    juce::String latestLargeFrame;
    bool hasLargeFrame = false;
};

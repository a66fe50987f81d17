#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class BounceManager;

namespace tarnvelle
{
// The bridge's "bounce." methods: reading their parameters and handing them
// to the bounce manager, whose answer goes back unchanged.
class BounceCommands
{
public:
    using Completion = std::function<void(const juce::var&)>;
    // Pushes an event to the page while the window exists and is not shutting down.
    using Push = std::function<void(const juce::String& event, const juce::var& data)>;

    BounceCommands(BounceManager& bounces, Push pushToPage);

    // "bounce.mix", "bounce.trackRegion", "bounce.tracks" and "bounce.cancel":
    // true when the method is one of them (then answered exactly once, later or at once).
    bool tryDispatchAsync(const juce::String& method, const juce::var& params, Completion completion);

    // "bounce.deleteRender": deletes a temporary render of this program, or
    // defers the deletion while the render is in use.
    static juce::var deleteRender(const juce::var& params);

private:
    BounceManager& bounceManager;
    Push push;
};
} // namespace tarnvelle

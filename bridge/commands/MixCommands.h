#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class EngineManager;
class SendManager;

namespace tarnvelle::commands
{
// The "buses." and "sends." domains and "mix.setPanDepth": bus tracks, aux
// sends into them and the pan law of the whole mix. Parameters are read
// before anything changes, so a refused one changes nothing; the lists a
// change may touch are pushed before the reply. Message thread only.
class MixCommands
{
public:
    struct Hooks
    {
        std::function<void()> pushTrackList, pushSendList, pushRegionList;
        std::function<void(const juce::String& trackId)> closeEditorWindowsForTrack;
    };

    MixCommands(EngineManager& engine, SendManager& sends, Hooks hooks);

    // Whether this domain serves the method.
    static bool handles(const juce::String& method);
    juce::var dispatch(const juce::String& method, const juce::var& params);

private:
    juce::var dispatchBuses(const juce::String& method, const juce::var& params);
    juce::var dispatchSends(const juce::String& method, const juce::var& params);
    juce::var setPanDepth(const juce::var& params);

    static void call(const std::function<void()>& hook)
    {
        if (hook != nullptr)
            hook();
    }

    EngineManager& engine;
    SendManager& sends;
    Hooks hooks;
};
} // namespace tarnvelle::commands

#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class EngineManager;

namespace tarnvelle::commands
{
// The "tracks." domain: reads each request's parameters with their defaults,
// calls the engine manager, pushes the lists a change touched (before the
// reply, whatever the outcome) and answers the reply. Message thread only.
class TrackCommands
{
public:
    // What the domain needs of the main window and the other managers; any
    // hook may be empty.
    struct Hooks
    {
        std::function<void()> pushTrackList, pushSendList, pushRegionList, pushTransportState;
        std::function<void(const juce::String& trackId)> closeEditorWindowsForTrack;
        // Ends a take under way that records onto the track, before it is deleted.
        std::function<void(const juce::String& trackId)> endTakeOnTrack;
        std::function<void(const juce::String& trackId)> deleteSendsToTrack;
        std::function<void(const juce::String& trackId)> onSourceTrackPanChanged;
        // Drains the automation hand-backs and pushes the track and send lists.
        std::function<void()> afterAutomationHandback;
        std::function<void(const juce::String& text)> breadcrumb;
    };

    TrackCommands(EngineManager& engine, Hooks hooks);

    // Any "tracks." method; unknown names answer "error: unknown tracks method: <name>".
    juce::var dispatch(const juce::String& method, const juce::var& params);

private:
    juce::var create(const juce::var& params);
    juce::var reorder(const juce::var& params);
    juce::var setAutomationTrim(const juce::String& trackId, bool trim);
    juce::var setColor(const juce::String& trackId, const juce::String& color);
    juce::var setRealTimeProperties(const juce::String& trackId, const juce::var& properties);
    juce::var getById(const juce::String& trackId);

    static void call(const std::function<void()>& hook)
    {
        if (hook != nullptr)
            hook();
    }

    EngineManager& engine;
    Hooks hooks;
};
} // namespace tarnvelle::commands

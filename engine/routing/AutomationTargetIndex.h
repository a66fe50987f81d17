#pragma once

#include "audioengine/plugins/AutomatableParameter.h"

#include <juce_core/juce_core.h>

#include <unordered_map>

namespace audioengine
{
class AudioTrack;
class AuxSendPlugin;
class Plugin;
} // namespace audioengine

class EngineManager;

namespace tarnvelle::automation
{
// The tracks, sends and inserts that lanes name, gathered in one walk of the
// edit. A pass over every stored lane (the hand-back snapshots) looks each
// target up here instead of walking all tracks again for every lane.
// Valid only while no track, send or insert is added or removed.
class AutomationTargetIndex
{
public:
    // Same answers as the engine manager's own searches: an app id held by
    // two tracks finds nothing, a native key or send or insert id the first.
    audioengine::AudioTrack* trackById(const juce::String& appTrackId) const;
    audioengine::AudioTrack* trackByNativeKey(const juce::String& key) const;
    audioengine::AuxSendPlugin* sendById(const juce::String& appSendId) const;
    audioengine::Plugin* insertById(const juce::String& appInsertId) const;

    void addTrack(audioengine::AudioTrack& track, const juce::String& appTrackId, const juce::String& nativeKey);
    void addSend(audioengine::AuxSendPlugin& send, const juce::String& appSendId);
    void addInsert(audioengine::Plugin& plugin, const juce::String& appInsertId);

private:
    // Hashed: track ids are long runs of digits with a common head, which
    // an ordered map compares character by character at every step.
    struct Hash
    {
        size_t operator()(const juce::String& text) const noexcept { return (size_t) text.hash(); }
    };
    template <class Value>
    using Map = std::unordered_map<juce::String, Value*, Hash>;

    Map<audioengine::AudioTrack> tracksById, tracksByNativeKey;
    Map<audioengine::AuxSendPlugin> sendsById;
    Map<audioengine::Plugin> insertsById;
};

// One walk of the manager's edit.
AutomationTargetIndex indexAutomationTargets(EngineManager& manager);
// The parameter a lane drives, as EngineManager::resolveLaneParameter finds
// it, with its track, send or insert looked up in `targets` when given.
audioengine::AutomatableParameter::Ptr resolveLaneParameter(EngineManager& manager, const juce::var& lane,
                                                            const AutomationTargetIndex* targets);
} // namespace tarnvelle::automation

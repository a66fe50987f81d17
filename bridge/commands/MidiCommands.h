#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class EngineManager;

namespace tarnvelle::commands
{
// The "midi." methods: note previews, the on-screen keyboard and the MIDI
// thru track. Notes go to the recording first (a waiting recording may start
// on them), then to the tracks that listen. Message thread only.
class MidiCommands
{
public:
    struct Hooks
    {
        std::function<bool()> recordingWaitsForNote;
        std::function<void(int pitch, int velocity)> recordingNoteOn;
        std::function<void(int pitch)> recordingNoteOff;
        std::function<void()> recordingAllNotesOff;
        std::function<void(int pitch, int velocity)> keyboardNoteOn;
        std::function<void(int pitch)> keyboardNoteOff;
        std::function<void()> keyboardAllNotesOff;
        std::function<void(const juce::String& trackId, int pitch, int velocity, int durationMs)> previewNote;
        std::function<void(bool includeLive)> pushRegionList;
        std::function<void()> pushTransportState;
    };

    MidiCommands(EngineManager& engine, Hooks hooks);

    static bool handles(const juce::String& method);
    juce::var dispatch(const juce::String& method, const juce::var& params);

private:
    EngineManager& engine;
    Hooks hooks;
};
} // namespace tarnvelle::commands

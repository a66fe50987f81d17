// Note previews outside the edit: the page sounds a single note on a MIDI
// track while the user edits, through the track's own instrument when it has
// one that can play, else through the engine manager's preview voice.
#include "engine/EngineManager.h"

#include "audioengine/plugins/external/ExternalPlugin.h"
#include "plugins/builtin/TarnvellePlugin.h"

namespace
{
// The first enabled plug-in of the track that can sound a note.
bool hasUsableInstrument(audioengine::AudioTrack& track)
{
    for (auto* plugin : track.getPluginList().getPlugins())
    {
        if (plugin == nullptr || ! plugin->isEnabled())
            continue;
        if (dynamic_cast<tarnvelle::TarnvellePlugin*>(plugin) != nullptr)
        {
            if (plugin->takesMidiInput())
                return true;
            continue;
        }
        if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin))
        {
            if (external->isSynth() && external->getAudioPluginInstance() != nullptr)
                return true;
            continue;
        }
        if (plugin->isSynth())
            return true;
    }
    return false;
}
} // namespace

void EngineManager::previewMidiNoteOn(const juce::String& trackId, int note, int velocity)
{
    if (edit == nullptr)
        return;
    stopActiveMidiPreview();

    auto* track = findTrackById(trackId);
    if (track == nullptr || ! isMidiTrack(*track))
        return;

    note = juce::jlimit(0, 127, note);
    velocity = juce::jlimit(1, 127, velocity);

    activePreviewTrackId = trackId;
    activePreviewNote = note;
    activePreviewUsesVoice = ! hasUsableInstrument(*track);

    if (activePreviewUsesVoice)
        previewSynth->startNote(note, velocity);
    else
        track->injectLiveMidiMessage(juce::MidiMessage::noteOn(1, note, (juce::uint8) velocity));
}

void EngineManager::previewMidiNoteOff(const juce::String& trackId, int note)
{
    if (juce::jlimit(0, 127, note) == activePreviewNote && trackId == activePreviewTrackId)
        stopActiveMidiPreview();
}

void EngineManager::stopActiveMidiPreview()
{
    if (activePreviewNote < 0)
        return;

    const auto trackId = std::exchange(activePreviewTrackId, {});
    const auto note = std::exchange(activePreviewNote, -1);
    const auto viaVoice = std::exchange(activePreviewUsesVoice, false);

    if (viaVoice)
    {
        if (previewSynth != nullptr && previewSynth->getNote() == note)
            previewSynth->stopNote();
        return;
    }
    if (edit != nullptr)
        if (auto* track = findTrackById(trackId))
            track->injectLiveMidiMessage(juce::MidiMessage::noteOff(1, note, (juce::uint8) 0));
}

// The on-screen keyboard and the MIDI panic: keyboard notes play into the
// MIDI tracks that would hear a controller now, each release reaches exactly
// the tracks its note-on reached, and pause and stop silence every MIDI track.
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/external/ExternalPlugin.h"

#include <algorithm>
#include <set>

namespace
{
// Turns on-screen key presses into live MIDI for the tracks and silences them again. A note-on
// stores the IDs of the tracks it reached in heldKeyboardNotes under the note number; note-off and
// all-notes-off go by that record, not by the tracks' present state, so a track disarmed while a
// key is down still gets its release. Single notes also go to the activity ring, even when no
// track receives them. The panic ignores the record and addresses every MIDI track.
void pushActivity(MidiActivityRing& ring, const juce::MidiMessage& message)
{
    if (auto event = MidiInputTap::Event::fromMessage(message, false, juce::Time::getMillisecondCounterHiRes()))
        ring.push(*event);
}
} // namespace

void EngineManager::virtualMidiNoteOn(int note, int velocity)
{
    if (edit == nullptr)
        return;

    // Note-off limits the number in the same way, so 130 is stored and found again as 127.
    note = juce::jlimit(0, 127, note);
    // A repeated press would overwrite the stored receivers, and a track reached only by the first
    // press would never get its release.
    if (heldKeyboardNotes.count(note) > 0)
        virtualMidiNoteOff(note);

    // The lowest velocity is 1, because MIDI reads a note-on with velocity 0 as a note-off.
    const auto message = juce::MidiMessage::noteOn(1, note, (juce::uint8) juce::jlimit(1, 127, velocity));
    pushActivity(midiActivityRing, message);

    std::vector<audioengine::EditItemID> receivers;
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        if (! isMidiTrack(*track))
            continue;
        const auto key = nativeKeyOf(*track);
        const bool thru = midiThruTrackId.isNotEmpty() && getTrackAppId(*track) == midiThruTrackId;
        if (isTrackArmed(key) || isTrackInputMonitored(key) || thru)
        {
            track->injectLiveMidiMessage(message);
            receivers.push_back(track->itemID);
        }
    }
    if (! receivers.empty())
        heldKeyboardNotes[note] = std::move(receivers);
}

void EngineManager::virtualMidiNoteOff(int note)
{
    if (edit == nullptr)
        return;

    note = juce::jlimit(0, 127, note);
    const auto message = juce::MidiMessage::noteOff(1, note, (juce::uint8) 0);
    pushActivity(midiActivityRing, message);

    auto held = heldKeyboardNotes.find(note);
    if (held == heldKeyboardNotes.end())
        return;
    const auto receivers = std::move(held->second);
    heldKeyboardNotes.erase(held);

    // Comparing IDs against the edit's present tracks means that a track deleted meanwhile is
    // simply not found.
    for (auto* track : audioengine::getAudioTracks(*edit))
        if (std::find(receivers.begin(), receivers.end(), track->itemID) != receivers.end())
            track->injectLiveMidiMessage(message);
}

void EngineManager::virtualMidiAllNotesOff()
{
    if (edit == nullptr)
    {
        heldKeyboardNotes.clear();
        return;
    }

    // A set, so a track that holds three notes gets one message.
    std::set<audioengine::EditItemID> receivers;
    for (const auto& [note, ids] : heldKeyboardNotes)
        receivers.insert(ids.begin(), ids.end());
    heldKeyboardNotes.clear();

    for (auto* track : audioengine::getAudioTracks(*edit))
        if (receivers.count(track->itemID) > 0)
            track->injectLiveMidiMessage(juce::MidiMessage::controllerEvent(1, 123, 0));
}

void EngineManager::panicAllInstrumentTracks()
{
    if (edit == nullptr)
        return;

    heldKeyboardNotes.clear();
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        if (! isMidiTrack(*track))
            continue;
        for (int channel = 1; channel <= 16; ++channel)
        {
            // The order counts: the sustain pedal (64) is lifted first, so that all notes off
            // (123) isn't held back by it. The pitch wheel returns to its centre, 8192 of 0 to
            // 16383, and all sound off (120) cuts what still rings.
            track->injectLiveMidiMessage(juce::MidiMessage::controllerEvent(channel, 64, 0));
            track->injectLiveMidiMessage(juce::MidiMessage::pitchWheel(channel, 8192));
            track->injectLiveMidiMessage(juce::MidiMessage::controllerEvent(channel, 123, 0));
            track->injectLiveMidiMessage(juce::MidiMessage::controllerEvent(channel, 120, 0));
        }
        for (auto* plugin : track->getAllPlugins())
            if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin))
                external->midiPanic();
    }
}

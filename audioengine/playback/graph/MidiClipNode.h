#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/plugins/PluginRenderContext.h"

#include <atomic>
#include <bitset>
#include <memory>
#include <vector>

namespace audioengine
{
// The notes a track's clips have started and not ended. The track's clip
// nodes share it, and a graph built while the track plays takes it over
// from the one before, so that notes started there still end. Processing
// thread only, after the graph is built.
struct SoundingMidiNotes
{
    std::bitset<16 * 128> notes;   // bit (channel - 1) * 128 + note

    // Note-offs at `when` for the notes of `which`, which then no longer sound.
    void end (MidiMessageArray&, std::bitset<16 * 128> which, double when) noexcept;

    // A reset of all controllers leaves a channel volume (controller 7) and
    // a pan (10) alone, so where playing starts anew those the clips had set
    // (AudioTrack::midiVolumeAndPanSet) go back to rest before the clips send
    // what they hold there: a volume point taken away (an undo) is not heard.
    static void noteSent (const juce::MidiMessage&, std::atomic<juce::uint32>& set) noexcept;
    // Full volume and the centre, where the clips had set them, at `when`.
    static void restVolumeAndPan (MidiMessageArray&, std::atomic<juce::uint32>& set, double when) noexcept;
};

// Plays a MIDI clip's built sequence (edit seconds) block by block and keeps
// track of the notes it started, so they can be ended at a loop wrap, a seek
// or a stop. Where playing starts (a start, a seek, a loop wrap) it first
// sends each controller's last value before that place, so what sounds
// follows the clip as if it had played from its start.
class MidiClipNode
{
public:
    MidiClipNode (std::shared_ptr<const juce::MidiMessageSequence> sequenceInEditSeconds, SoundingMidiNotes& soundingOnTrack,
                  std::atomic<juce::uint32>& volumeAndPanSetOnTrack);

    // Adds the events of [editTime) with times from the block start.
    void addEvents (MidiMessageArray&, TimeRange editTime) noexcept;
    // Note-offs for every note the track's clips started and have not ended.
    void endSoundingNotes (MidiMessageArray&, double secondsFromBlockStart) noexcept;
    // Adds the notes of this clip that started before `editSeconds` and have not ended there.
    void addNotesOnAt (std::bitset<16 * 128>& notes, double editSeconds) const noexcept;

    // Whether the next `addEvents` for this time starts playing somewhere new.
    bool startsAt (TimeRange editTime) const noexcept;
    // The MIDI channels (bit 0 for channel 1) the clip's messages use.
    const std::bitset<16>& channelsUsed() const noexcept { return channels; }
    const std::shared_ptr<const juce::MidiMessageSequence>& getSequenceForTesting() const noexcept { return shared; }

private:
    void chaseControllers (MidiMessageArray&, int beforeIndex) noexcept;

    // Never changed once built, so graphs and the engine's cache share it.
    std::shared_ptr<const juce::MidiMessageSequence> shared;
    const juce::MidiMessageSequence& sequence;
    SoundingMidiNotes& sounding;
    std::atomic<juce::uint32>& volumeAndPanSet;
    // Indices of the sequence's controller, pitch-wheel and pressure messages.
    std::vector<int> controllerIndices;
    std::bitset<16> channels;
    int nextIndex = 0;
    double lastEnd = -1.0e300;
};
} // namespace audioengine

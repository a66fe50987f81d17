#pragma once

#include "audioengine/devices/WaveInputDevice.h"

#include <juce_data_structures/juce_data_structures.h>

namespace audioengine
{
class Track;

// A track's output used as an input: another track hears it as a source while
// it monitors, and records it into a take. Every audio track has one; it is
// fed from inside the playback graph with the track's processed output, and
// its settings live only as long as the track.
class TrackOutputInputDevice : public WaveInputDevice,
                               private juce::ValueTree::Listener
{
public:
    explicit TrackOutputInputDevice (Track&);
    ~TrackOutputInputDevice() override;

    Track& getTrack() const { return track; }
    // Whether the track still belongs to its edit (a deleted one lingers while referenced).
    bool isTrackInEdit() const;

    void saveProps() override {}
    // Without a mask of its own, takes go where the default device input's go.
    juce::String getEffectiveFileMask() const override;

    // Processing thread: one segment of the track's output (two channels),
    // with the unlooped edit-time sample its content belongs to.
    void deliverTrackOutput (const float* const* channels, int numFrames, bool playing, juce::int64 editSample) noexcept;

private:
    Track& track;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
};

// A track's MIDI output as an input. Listed beside the audio one so every
// track offers both, but nothing feeds it: it cannot be targeted.
class TrackMidiOutputInputDevice : public InputDevice,
                                   private juce::ValueTree::Listener
{
public:
    explicit TrackMidiOutputInputDevice (Track&);
    ~TrackMidiOutputInputDevice() override;

    Track& getTrack() const { return track; }
    void saveProps() override {}

private:
    Track& track;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
};
} // namespace audioengine

#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::test
{
// A session document with many regions, written as the page saves one: audio
// regions of one second cut from short stereo files on the audio tracks, and
// MIDI regions of eight bars with their notes on the instrument tracks, at
// 120 BPM. The files go into the session's "audio-files".
struct GeneratedSessionShape
{
    int audioTracks = 10, audioRegionsPerTrack = 90, audioFiles = 100;
    int midiTracks = 10, midiRegionsPerTrack = 10, notesPerMidiRegion = 1000;

    int regionCount() const { return audioTracks * audioRegionsPerTrack + midiTracks * midiRegionsPerTrack; }
    int noteCount() const { return midiTracks * midiRegionsPerTrack * notesPerMidiRegion; }
};

// Writes "<folder>/<name>/<name>.tvs" with its files and answers that file.
juce::File writeGeneratedSession(const juce::File& folder, const juce::String& name, const GeneratedSessionShape& shape);
} // namespace tarnvelle::test

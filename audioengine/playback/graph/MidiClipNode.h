#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/plugins/PluginRenderContext.h"

#include <bitset>

namespace audioengine
{
// Plays a MIDI clip's built sequence (edit seconds) block by block and keeps
// track of the notes it started, so it can end them at a loop wrap, a seek
// or a stop.
class MidiClipNode
{
public:
    explicit MidiClipNode (juce::MidiMessageSequence sequenceInEditSeconds);

    // Adds the events of [editTime) with times from the block start.
    void addEvents (MidiMessageArray&, TimeRange editTime) noexcept;
    // Note-offs for every note this node started and has not ended.
    void endSoundingNotes (MidiMessageArray&, double secondsFromBlockStart) noexcept;

private:
    juce::MidiMessageSequence sequence;
    std::bitset<16 * 128> sounding;
    int nextIndex = 0;
    double lastEnd = -1.0e300;
};
} // namespace audioengine

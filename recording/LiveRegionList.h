#pragma once

#include <juce_core/juce_core.h>

#include <map>

class EngineManager;
class RecordingManager;

// The growing "rec_" regions of a running take as the page draws them: one
// object per recording track, audio tracks carrying only the live peak
// buckets not yet sent, MIDI tracks their live notes.
class LiveRegionList
{
public:
    // The region objects as compact JSON text, empty when there are none.
    juce::String build(RecordingManager& recorder, EngineManager& engine);

    // The region list text with the live objects appended, spliced as text
    // where both are plain one-line arrays.
    static juce::String splice(const juce::String& regionsJson, const juce::String& liveArray);

    // Forgets what was sent; the next take starts from its first bucket.
    void reset() { peaksSent.clear(); }
    int sentFor(juce::int64 trackId) const;

private:
    std::map<juce::int64, int> peaksSent;
    juce::uint64 takeSerial = 0;
};

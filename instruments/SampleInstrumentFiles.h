#pragma once

#include "instruments/SampleInstrumentData.h"

namespace juce
{
class AudioFormatManager;
}

namespace tarnvelle::instruments
{
struct DecodedZone
{
    bool ok = false;
    juce::String error;
    SampleZone zone;
};

// Reads one zone file (first two channels, at most 60 seconds); refuses
// headers whose rate or length no real sample has.
DecodedZone decodeZone(juce::AudioFormatManager&, const juce::File&, int note);

// Runs the store's decode test hook, if one is set.
void runBeforeDecodeHook();
} // namespace tarnvelle::instruments

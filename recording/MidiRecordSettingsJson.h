#pragma once

#include "recording/midirec/MidiTakeModel.h"

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The JSON form of the MIDI record settings: "recording.setMidiRecordSettings"
// reads it and the transport state reports it under "midiRecord".
struct MidiRecordSettingsJson
{
    // Reads the keys that are present and well formed into the settings;
    // anything else (not an object, wrong types, unknown texts) leaves the
    // fields it would have set as they were.
    static void read(const juce::var& json, midirec::Settings& settings);

    // {"merge", "mergeReleaseMode", "waitForNote", "inputFilter": {"mode", "types"}},
    // the types in table order whatever order they were given in.
    static juce::var report(const midirec::Settings& settings);
};
} // namespace tarnvelle

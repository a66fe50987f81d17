#pragma once

#include "audioengine/core/Time.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>

namespace audioengine
{
// A controller, pressure, pitch-wheel or program-change event of a MidiList.
// The type is a CC number 0..127 or one of the constants below; the value is
// 14-bit (a 7-bit value times 128; the pitch wheel as 0..16383, 8192 centre).
class MidiControllerEvent
{
public:
    static constexpr int programChangeType = 4097;
    static constexpr int aftertouchType = 4100;     // polyphonic; the note number is the metadata
    static constexpr int pitchWheelType = 4101;
    static constexpr int channelPressureType = 4103;

    explicit MidiControllerEvent (const juce::ValueTree&);

    static juce::ValueTree createControllerEvent (BeatPosition, int type, int value, int metadata);
    static bool isControllerType (int type);

    BeatPosition getBeatPosition() const { return beat; }
    int getType() const { return type; }
    int getControllerValue() const { return value; }
    int getMetadata() const { return metadata; }

    void setBeatPosition (BeatPosition, juce::UndoManager*);
    void setControllerValue (int, juce::UndoManager*);
    void setMetadata (int, juce::UndoManager*);

    // The message this event plays on a channel (1..16).
    juce::MidiMessage createMidiMessage (int channel) const;
    // The stored form of an incoming message; false for messages that are not controller kinds.
    static bool fromMidiMessage (const juce::MidiMessage&, int& type, int& value, int& metadata);

    juce::ValueTree state;
    void updatePropertiesFromState();

private:
    BeatPosition beat;
    int type = 0, value = 0, metadata = 0;
};

// A system-exclusive event of a MidiList; notes and controllers never touch these.
class MidiSysexEvent
{
public:
    explicit MidiSysexEvent (const juce::ValueTree&);

    static juce::ValueTree createSysexState (const juce::MidiMessage&, BeatPosition);

    BeatPosition getBeatPosition() const { return beat; }
    const juce::MidiMessage& getMessage() const { return message; }
    void setBeatPosition (BeatPosition, juce::UndoManager*);

    juce::ValueTree state;
    void updatePropertiesFromState();

private:
    BeatPosition beat;
    juce::MidiMessage message;
};
} // namespace audioengine

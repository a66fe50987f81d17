/*
 * Wraps CONTROL and SYSEX tree nodes as timed MIDI events and converts them to and from JUCE
 * messages. Controller values are held on a 14-bit scale from 0 to 16383, whatever the type;
 * seven-bit data is multiplied by 128 on the way in and divided by 128 on the way out. The setters
 * write to the tree alone, and the cached fields follow when updatePropertiesFromState runs.
 */
#include "audioengine/model/MidiControllerEvent.h"
#include "audioengine/core/Identifiers.h"

namespace audioengine
{
namespace
{
// A stored beat that is NaN or infinite reads as 0, so the cached beats stay finite.
double finiteBeat (const juce::var& v)
{
    auto d = (double) v;
    return std::isfinite (d) ? d : 0.0;
}
} // namespace

MidiControllerEvent::MidiControllerEvent (const juce::ValueTree& v) : state (v)
{
    updatePropertiesFromState();
}

juce::ValueTree MidiControllerEvent::createControllerEvent (BeatPosition b, int type, int value, int metadata)
{
    juce::ValueTree v (IDs::CONTROL);
    v.setProperty (IDs::type, type, nullptr);
    v.setProperty (IDs::b, std::isfinite (b.inBeats()) ? b.inBeats() : 0.0, nullptr);
    v.setProperty (IDs::v, juce::jlimit (0, 16383, value), nullptr);

    // Zero is left out because a missing property reads back as 0.
    if (metadata != 0)
        v.setProperty (IDs::metadata, metadata, nullptr);

    return v;
}

bool MidiControllerEvent::isControllerType (int t)
{
    // The types 0 to 127 are plain controller numbers; the named types stand for messages that are
    // not controllers.
    return (t >= 0 && t < 128) || t == programChangeType || t == aftertouchType
        || t == pitchWheelType || t == channelPressureType;
}

void MidiControllerEvent::updatePropertiesFromState()
{
    beat = BeatPosition::fromBeats (finiteBeat (state.getProperty (IDs::b)));
    type = (int) state.getProperty (IDs::type, 0);
    value = juce::jlimit (0, 16383, (int) state.getProperty (IDs::v, 0));
    metadata = (int) state.getProperty (IDs::metadata, 0);
}

void MidiControllerEvent::setBeatPosition (BeatPosition b, juce::UndoManager* um)
{
    // A non-finite beat is ignored and the stored one stays.
    if (std::isfinite (b.inBeats()))
        state.setProperty (IDs::b, b.inBeats(), um);
}

void MidiControllerEvent::setControllerValue (int newValue, juce::UndoManager* um)
{
    state.setProperty (IDs::v, juce::jlimit (0, 16383, newValue), um);
}

void MidiControllerEvent::setMetadata (int newMetadata, juce::UndoManager* um)
{
    state.setProperty (IDs::metadata, newMetadata, um);
}

juce::MidiMessage MidiControllerEvent::createMidiMessage (int channel) const
{
    channel = juce::jlimit (1, 16, channel);
    // The division drops the low seven bits: 12800 gives 100, and the top value 16383 gives 127.
    // Pitch wheel messages skip this and send all 14 bits.
    auto sevenBit = juce::jlimit (0, 127, value / 128);

    switch (type)
    {
        case programChangeType:   return juce::MidiMessage::programChange (channel, sevenBit);
        // For aftertouch, metadata holds the note number.
        case aftertouchType:      return juce::MidiMessage::aftertouchChange (channel, juce::jlimit (0, 127, metadata), sevenBit);
        case pitchWheelType:      return juce::MidiMessage::pitchWheel (channel, juce::jlimit (0, 16383, value));
        case channelPressureType: return juce::MidiMessage::channelPressureChange (channel, sevenBit);
        default: break;
    }

    // Plain controllers end up here, as does a type that matches no case; the clamp keeps the
    // number valid for MIDI.
    return juce::MidiMessage::controllerEvent (channel, juce::jlimit (0, 127, type), sevenBit);
}

// The reverse of createMidiMessage, without the channel. Controller value 100 becomes 12800, which
// goes back out as 100. For an unsupported message it answers false with t and v untouched, though
// meta is already 0.
bool MidiControllerEvent::fromMidiMessage (const juce::MidiMessage& m, int& t, int& v, int& meta)
{
    meta = 0;

    if (m.isController())          { t = m.getControllerNumber(); v = m.getControllerValue() * 128; return true; }
    if (m.isPitchWheel())          { t = pitchWheelType; v = m.getPitchWheelValue(); return true; }
    if (m.isChannelPressure())     { t = channelPressureType; v = m.getChannelPressureValue() * 128; return true; }
    if (m.isAftertouch())          { t = aftertouchType; v = m.getAfterTouchValue() * 128; meta = m.getNoteNumber(); return true; }
    if (m.isProgramChange())       { t = programChangeType; v = m.getProgramChangeNumber() * 128; return true; }

    return false;
}

//==============================================================================
MidiSysexEvent::MidiSysexEvent (const juce::ValueTree& v) : state (v)
{
    updatePropertiesFromState();
}

juce::ValueTree MidiSysexEvent::createSysexState (const juce::MidiMessage& m, BeatPosition b)
{
    juce::ValueTree v (IDs::SYSEX);
    v.setProperty (IDs::b, std::isfinite (b.inBeats()) ? b.inBeats() : 0.0, nullptr);
    // Group size 0 writes the hex without spaces. The raw data includes the framing bytes, which
    // updatePropertiesFromState looks for when it reads the text back.
    v.setProperty (IDs::data, juce::String::toHexString (m.getRawData(), m.getRawDataSize(), 0), nullptr);
    return v;
}

void MidiSysexEvent::updatePropertiesFromState()
{
    beat = BeatPosition::fromBeats (finiteBeat (state.getProperty (IDs::b)));

    juce::MemoryBlock bytes;
    bytes.loadFromHexString (state.getProperty (IDs::data).toString());

    auto* raw = static_cast<const juce::uint8*> (bytes.getData());
    // The size is tested before the bytes are indexed, so empty data is never read. JUCE adds F0
    // and F7 itself, so the call gets just the bytes between them: f07df7 loads as three bytes and
    // passes on one.
    auto size = (int) bytes.getSize();

    // Only a well-formed F0 ... F7 message is kept; anything else plays nothing.
    if (size >= 2 && raw[0] == 0xf0 && raw[size - 1] == 0xf7)
        message = juce::MidiMessage::createSysExMessage (raw + 1, size - 2);
    else
        message = juce::MidiMessage();
}

void MidiSysexEvent::setBeatPosition (BeatPosition b, juce::UndoManager* um)
{
    if (std::isfinite (b.inBeats()))
        state.setProperty (IDs::b, b.inBeats(), um);
}
} // namespace audioengine

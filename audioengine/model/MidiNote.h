#pragma once

#include "audioengine/core/Time.h"

#include <juce_data_structures/juce_data_structures.h>

namespace audioengine
{
class MidiClip;

// One note of a MidiList. The NOTE tree is the truth; the object caches its
// values (kept current by the owning list) so that sequence building does not
// look properties up note by note. Extra properties live on `state`.
class MidiNote
{
public:
    explicit MidiNote (const juce::ValueTree&);

    static juce::ValueTree createNoteState (int pitch, BeatPosition, BeatDuration, int velocity, int colour);

    int getNoteNumber() const { return pitch; }
    BeatPosition getStartBeat() const { return startBeat; }
    BeatDuration getLengthBeats() const { return lengthBeats; }
    BeatPosition getEndBeat() const { return startBeat + lengthBeats; }
    BeatRange getRangeBeats() const { return { startBeat, lengthBeats }; }
    int getVelocity() const { return velocity; }
    int getColour() const { return colour; }
    bool isMute() const { return muted; }

    // Edit-time range under a clip's placement (ignores looping).
    TimeRange getEditTimeRange (const MidiClip&) const;

    void setNoteNumber (int newPitch, juce::UndoManager*);
    void setStartAndLength (BeatPosition, BeatDuration, juce::UndoManager*);
    void setVelocity (int newVelocity, juce::UndoManager*);
    void setColour (int newColour, juce::UndoManager*);
    void setMute (bool, juce::UndoManager*);

    juce::ValueTree state;

    // Called by the owning list when a property of `state` changed.
    void updatePropertiesFromState();

    // When the owning list took this note, against its other notes: notes
    // at equal beats come out of MidiList::getNotes() in this order.
    juce::uint64 getListOrder() const { return listOrder; }
    void setListOrder (juce::uint64 order) { listOrder = order; }

private:
    int pitch = 60, velocity = 100, colour = 0;
    BeatPosition startBeat;
    BeatDuration lengthBeats;
    bool muted = false;
    juce::uint64 listOrder = 0;
};
} // namespace audioengine

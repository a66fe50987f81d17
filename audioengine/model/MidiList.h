#pragma once

#include "audioengine/model/MidiControllerEvent.h"
#include "audioengine/model/MidiNote.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <memory>
#include <vector>

namespace audioengine
{
class Edit;
class MidiClip;

// The content of one MIDI take: notes, controller events and sysex events as
// NOTE, CONTROL and SYSEX children of a SEQUENCE tree. Objects follow the
// tree; getters answer them sorted by beat (equal beats keep tree order).
// Message thread only; getLock() guards readers on other threads.
class MidiList : private juce::ValueTree::Listener
{
public:
    enum class TimeBase { seconds, beats, beatsRaw };

    MidiList();                                            // an empty SEQUENCE of its own
    MidiList (const juce::ValueTree& sequenceState, juce::UndoManager*);
    ~MidiList() override;

    MidiList (const MidiList&) = delete;
    MidiList& operator= (const MidiList&) = delete;

    static bool isMidiList (const juce::ValueTree& v) { return v.hasType ("SEQUENCE"); }
    static juce::ValueTree createMidiList();

    juce::ValueTree state;

    int getMidiChannel() const;                            // 1..16, default 1
    void setMidiChannel (int channel);

    bool isEmpty() const { return notes.empty() && controllers.empty() && sysex.empty(); }

    // Notes
    const juce::Array<MidiNote*>& getNotes() const;
    int getNumNotes() const { return (int) notes.size(); }
    MidiNote* addNote (int pitch, BeatPosition, BeatDuration, int velocity, int colour, juce::UndoManager*);
    MidiNote* addNote (const MidiNote& toCopy, juce::UndoManager*);
    // Adds copies of the notes where adding them one by one would put them,
    // in one pass over the children when their start beats ascend (adding
    // one by one scans the children for every note).
    std::vector<MidiNote*> addNotes (const std::vector<juce::ValueTree>& noteStates, juce::UndoManager*);
    void removeNote (MidiNote&, juce::UndoManager*);
    void removeNotes (const std::vector<MidiNote*>&, juce::UndoManager*);
    void removeAllNotes (juce::UndoManager*);
    MidiNote* getNoteFor (const juce::ValueTree&) const;

    // Controller events
    const juce::Array<MidiControllerEvent*>& getControllerEvents() const;
    int getNumControllerEvents() const { return (int) controllers.size(); }
    MidiControllerEvent* addControllerEvent (BeatPosition, int type, int value, juce::UndoManager*);
    MidiControllerEvent* addControllerEvent (BeatPosition, int type, int value, int metadata, juce::UndoManager*);
    void removeControllerEvent (MidiControllerEvent&, juce::UndoManager*);
    void removeControllerEvent (int sortedIndex, juce::UndoManager*);
    void removeAllControllers (juce::UndoManager*);
    bool containsController (int type) const;

    // Sysex events
    const juce::Array<MidiSysexEvent*>& getSysexEvents() const;
    MidiSysexEvent* addSysExEvent (const juce::MidiMessage&, BeatPosition, juce::UndoManager*);
    void removeSysExEvent (MidiSysexEvent&, juce::UndoManager*);
    void removeAllSysexes (juce::UndoManager*);

    // Replaces the whole content (and channel) with a copy of another list's.
    void copyFrom (const MidiList&, juce::UndoManager*);
    // Adds copies of another list's events.
    void addFrom (const MidiList&, juce::UndoManager*);
    void clear (juce::UndoManager*);

    // Adds a sequence whose times are edit seconds. Beats are stored relative
    // to editTimeOfListTimeZero through the edit's tempo map. Matched note
    // pairs become notes, controller kinds become controller events, and
    // sysex messages become SYSEX events.
    void importMidiSequence (const juce::MidiMessageSequence&, Edit*, TimePosition editTimeOfListTimeZero, juce::UndoManager*);

    // What a MIDI clip plays: matched pairs on the list's channel. With
    // TimeBase::seconds times are edit seconds, with beats edit beats, and
    // with beatsRaw the list's own beats (no clip placement or loop).
    static juce::MidiMessageSequence createDefaultPlaybackMidiSequence (const MidiList&, MidiClip&, TimeBase, bool generateMPE);

    const juce::CriticalSection& getLock() const { return lock; }

private:
    juce::CriticalSection lock;
    std::vector<std::unique_ptr<MidiNote>> notes;
    std::vector<std::unique_ptr<MidiControllerEvent>> controllers;
    std::vector<std::unique_ptr<MidiSysexEvent>> sysex;

    mutable juce::Array<MidiNote*> sortedNotes;
    mutable juce::Array<MidiControllerEvent*> sortedControllers;
    mutable juce::Array<MidiSysexEvent*> sortedSysex;
    mutable bool notesDirty = true, controllersDirty = true, sysexDirty = true;
    juce::uint64 nextNoteOrder = 0;

    // The NOTE children in tree order with their beats, kept up to date once
    // built, so that a batch of notes finds its places without walking the
    // children (a walk reads a property of every child it passes).
    std::vector<std::pair<int, double>> noteChildren;
    bool noteChildrenValid = false;
    int batchAdds = -1;   // children added while addNotes places a batch; -1 outside one
    void buildNoteChildren();
    void noteChildAdded (const juce::ValueTree& child);
    void noteChildRemoved (const juce::ValueTree& child, int index);

    void rebuildFromState();
    int insertIndexFor (const juce::Identifier& type, double beat) const;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override { rebuildFromState(); }
};
} // namespace audioengine

#pragma once

#include "audioengine/model/Clip.h"
#include "audioengine/model/MidiList.h"

#include <memory>

namespace audioengine
{
// A MIDI clip ("MIDICLIP"): one MidiList per take (SEQUENCE children, in take
// order), one of them current. List beat b plays at edit beat
// startBeat + b - offsetBeats; with a loop, the content between
// loopStartBeats and loopStartBeats + loopLengthBeats repeats.
class MidiClip : public Clip
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MidiClip>;

    MidiClip (const juce::ValueTree&, ClipTrack&);
    ~MidiClip() override;

    // A clip state holding the given SEQUENCE as its take (a new empty one when invalid).
    static juce::ValueTree create (const juce::String& name, TimeRange, const juce::ValueTree& sequence = {});

    bool isMidi() const override { return true; }

    // The current take's list.
    MidiList& getSequence() const;
    int getMidiChannel() const { return getSequence().getMidiChannel(); }
    void setMidiChannel (int ch) { getSequence().setMidiChannel (ch); }

    // Takes
    bool hasAnyTakes() const { return getNumTakes() > 1; }
    int getNumTakes (bool includeComps = true) const;
    MidiList* getTakeList (int index) const;
    // A new empty list with the current channel.
    MidiList* addTake();
    int getCurrentTake() const;
    // Changes only when index is valid and different.
    void setCurrentTake (int index);

    // Loop, in list beats
    bool isLooping() const { return getLoopLengthBeats().inBeats() > 0; }
    BeatPosition getLoopStartBeats() const;
    BeatDuration getLoopLengthBeats() const;
    void setLoopRangeBeats (BeatRange);
    void disableLooping();

    // A list played instead of the takes, held outside the tree. Installing
    // or clearing it asks for a playback rebuild.
    void setPlaybackMidiList (std::unique_ptr<MidiList>);
    void clearPlaybackMidiList();
    bool hasPlaybackMidiList() const { return playbackList != nullptr; }
    MidiList* getPlaybackMidiList() const { return playbackList.get(); }
    // The playback list as it plays: unrolled over the clip's loop, in list
    // beats of the non-looped rule. Null when none is installed.
    MidiList* getPlaybackSequenceLooped();

    // What the sequence cache asks.
    bool hasSelectedEventsFilter() const { return false; }
    bool isMPE() const { return false; }
    juce::String getGrooveTemplateName() const;
    bool canSendBankChanges() const;
    bool containsProgramChange() const;

private:
    struct TakeList;
    std::unique_ptr<TakeList> takes;
    std::unique_ptr<MidiList> playbackList, playbackListLooped;
    std::unique_ptr<MidiList> emptyList;
};
} // namespace audioengine

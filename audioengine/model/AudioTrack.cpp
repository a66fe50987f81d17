/*
 * Mirrors the clip children of a track's state tree as live Clip objects, and inserts clips by
 * changing that tree, which the clip list follows. Until initialiseClips has run, and again after
 * releaseObjects, there are no clip objects, though the states can still be counted. Mute, solo
 * and solo isolate travel one way: a setter writes the tree, a listener copies the value, and the
 * audibility queries read the copies along the output routing.
 */
#include "audioengine/model/AudioTrack.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/ObjectList.h"
#include "audioengine/model/WaveAudioClip.h"

namespace audioengine
{
struct ClipTrack::ClipList : public ValueTreeObjectList<Clip>
{
    // Rebuilding waits for this constructor because it needs the overrides below, which a base
    // constructor could not reach.
    ClipList (ClipTrack& t) : ValueTreeObjectList<Clip> (t.state), track (t) { rebuildObjects(); }
    ~ClipList() override { freeObjects(); }

    bool isSuitableType (const juce::ValueTree& v) const override
    {
        return v.hasType (IDs::AUDIOCLIP) || v.hasType (IDs::MIDICLIP);
    }

    Clip* createNewObject (const juce::ValueTree& v) override
    {
        Clip* c = v.hasType (IDs::MIDICLIP) ? static_cast<Clip*> (new MidiClip (v, track))
                                             : static_cast<Clip*> (new WaveAudioClip (v, track));
        // The list owns one reference, given back in deleteObject, so a clip that someone still
        // holds by Ptr outlives its removal from the list.
        c->incReferenceCount();
        return c;
    }

    void deleteObject (Clip* c) override { c->decReferenceCount(); }

    ClipTrack& track;
};

ClipTrack::ClipTrack (Edit& e, const juce::ValueTree& v) : Track (e, v) {}

ClipTrack::~ClipTrack()
{
    clipList.reset();
}

void ClipTrack::initialiseClips()
{
    clipList = std::make_unique<ClipList> (*this);
}

void ClipTrack::releaseObjects()
{
    clipList.reset();
    Track::releaseObjects();
}

const juce::Array<Clip*>& ClipTrack::getClips() const
{
    static const juce::Array<Clip*> none;
    return clipList != nullptr ? clipList->objects : none;
}

int ClipTrack::getNumClipStates() const
{
    int n = 0;

    // States are counted rather than objects, so the clip limit also holds before the objects
    // exist.
    for (auto child : state)
        if (Clip::isClipState (child))
            ++n;

    return n;
}

bool ClipTrack::canAddClip() const
{
    return getNumClipStates() < edit.engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
}

Clip* ClipTrack::findClipForID (EditItemID id) const
{
    for (auto* c : getClips())
        if (c->itemID == id)
            return c;

    return nullptr;
}

Clip* ClipTrack::findClipForState (const juce::ValueTree& v) const
{
    return clipList != nullptr ? clipList->getObjectFor (v) : nullptr;
}

Clip::Ptr ClipTrack::insertClipWithState (const juce::ValueTree& clipState, int childIndex)
{
    // Both refusals come before the state leaves its old parent, so a refused clip stays where it
    // was.
    if (! Clip::isClipState (clipState) || ! canAddClip())
        return {};

    auto v = clipState;

    // A ValueTree node can have only one parent, so a clip moved from another track is detached
    // first.
    if (auto parent = v.getParent(); parent.isValid())
        parent.removeChild (v, nullptr);

    // The list hears of the new child during this call and builds the clip, which is why the
    // lookup below can find it at once; a negative index appends.
    state.addChild (v, childIndex, nullptr);

    if (auto* c = findClipForState (v))
    {
        c->setTrack (*this);
        return c;
    }

    return {};
}

juce::ReferenceCountedObjectPtr<WaveAudioClip> ClipTrack::insertWaveClip (const juce::String& name, const juce::File& file,
                                                                          ClipPosition position, bool deleteExistingClips)
{
    // Checked before deleteRegion, so a full track or a non-finite time costs no existing clip.
    if (! canAddClip() || ! std::isfinite (position.getStart().inSeconds()) || ! std::isfinite (position.getEnd().inSeconds()))
        return {};

    if (deleteExistingClips)
        deleteRegion (position.time);

    auto v = WaveAudioClip::create (name, file, position);
    // The id must be in the state before insertion, since the clip object is built from that state
    // there.
    EditItemID::allocate().writeID (v, nullptr);
    return dynamic_cast<WaveAudioClip*> (insertClipWithState (v).get());
}

juce::ReferenceCountedObjectPtr<MidiClip> ClipTrack::insertMIDIClip (const juce::String& name, TimeRange range, void*)
{
    return insertMIDIClip (name, range, MidiList::createMidiList());
}

juce::ReferenceCountedObjectPtr<MidiClip> ClipTrack::insertMIDIClip (const juce::String& name, TimeRange range,
                                                                     const juce::ValueTree& sequence)
{
    if (! canAddClip() || ! std::isfinite (range.getStart().inSeconds()) || ! std::isfinite (range.getEnd().inSeconds())
        || ! MidiList::isMidiList (sequence) || sequence.getParent().isValid())
        return {};

    auto v = MidiClip::create (name, range, sequence);
    EditItemID::allocate().writeID (v, nullptr);
    return dynamic_cast<MidiClip*> (insertClipWithState (v).get());
}

void ClipTrack::deleteRegion (TimeRange range)
{
    if (range.isEmpty())
        return;

    // Holds its own references, because removing and splitting change the list behind getClips
    // during the loop, and a removed clip must stay alive until the loop is done with it.
    juce::ReferenceCountedArray<Clip> clips;

    for (auto* c : getClips())
        clips.add (c);

    // For a range of 4 to 8 s, a clip at 5-7 is removed, 2-10 becomes 2-4 and 8-10, 2-6 becomes
    // 2-4, and 6-10 becomes 8-10.
    for (auto* c : clips)
    {
        auto pos = c->getPosition();

        if (! pos.time.overlaps (range))
            continue;

        if (range.contains (pos.time))
        {
            c->removeFromParent();
        }
        else if (pos.getStart() < range.getStart() && pos.getEnd() > range.getEnd())
        {
            // Spanning: the right piece is a copy with a new id starting at the end.
            if (auto right = split (*c, range.getEnd()))
                c->setEnd (range.getStart());
        }
        else if (pos.getStart() < range.getStart())
        {
            c->setEnd (range.getStart());
        }
        else
        {
            // Only clips that start at or after the range's start and end beyond its end arrive
            // here, so the head is what goes.
            c->setStart (range.getEnd(), false, false);
        }
    }
}

//==============================================================================
struct AudioTrack::FlagWatcher : private juce::ValueTree::Listener
{
    explicit FlagWatcher (AudioTrack& t) : track (t), state (t.state)
    {
        refresh();
        state.addListener (this);
    }

    ~FlagWatcher() override { state.removeListener (this); }

    void refresh()
    {
        track.muteCopy = (bool) state.getProperty (IDs::mute, false);
        track.soloCopy = (bool) state.getProperty (IDs::solo, false);
        track.soloIsolateCopy = (bool) state.getProperty (IDs::soloIsolate, false);
    }

    void valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& p) override
    {
        // The listener also hears changes in child trees, so a property of the same name on a clip
        // must not count.
        if (v == state && (p == IDs::mute || p == IDs::solo || p == IDs::soloIsolate))
            refresh();
    }

    AudioTrack& track;
    // JUCE ties a listener to the ValueTree object it was added to, so the watcher keeps its own
    // handle for its whole life.
    juce::ValueTree state;
};

AudioTrack::AudioTrack (Edit& e, const juce::ValueTree& v)
    : ClipTrack (e, v), output (*this),
      liveMidi (std::make_unique<MultiProducerFifo<juce::MidiMessage>> (liveMidiCapacity))
{
    flagWatcher = std::make_unique<FlagWatcher> (*this);
}

AudioTrack::~AudioTrack()
{
    flagWatcher.reset();
}

juce::ValueTree AudioTrack::create()
{
    return juce::ValueTree (IDs::TRACK);
}

bool AudioTrack::isMuted (bool includeDestination) const
{
    if (muteCopy.load())
        return true;

    if (! includeDestination)
        return false;

    // Following the output chain; the visited guard survives routing cycles.
    juce::Array<const AudioTrack*> visited { this };

    for (auto* dest = output.getDestinationTrack(); dest != nullptr && ! visited.contains (dest); dest = dest->output.getDestinationTrack())
    {
        if (dest->muteCopy.load())
            return true;

        visited.add (dest);
    }

    return false;
}

void AudioTrack::setMute (bool b)
{
    // Writing only a real change keeps a track that never had the property free of an explicit
    // false; the null undo manager leaves mute out of the undo history.
    if (b != (bool) state.getProperty (IDs::mute, false))
        state.setProperty (IDs::mute, b, nullptr);
}

bool AudioTrack::isSolo (bool includeIndirectSolo) const
{
    if (soloCopy.load())
        return true;

    if (! includeIndirectSolo)
        return false;

    // A track whose output chain reaches a soloed track stays audible.
    juce::Array<const AudioTrack*> visited { this };

    for (auto* dest = output.getDestinationTrack(); dest != nullptr && ! visited.contains (dest); dest = dest->output.getDestinationTrack())
    {
        if (dest->soloCopy.load())
            return true;

        visited.add (dest);
    }

    // So does a bus that a soloed track feeds, directly or through others.
    juce::Array<const AudioTrack*> toVisit { this }, seen { this };

    // Walks upstream, marking tracks as seen when queued so that a feedback loop ends. With a
    // soloed vocal and an unsoloed guitar both feeding one bus, the bus is found through the
    // vocal, while the guitar does not count as soloed, since the downstream walk above looks only
    // at the bus's own flag.
    while (! toVisit.isEmpty())
    {
        auto* t = toVisit.removeAndReturn (toVisit.size() - 1);

        for (auto* input : t->getInputTracks())
        {
            if (seen.contains (input))
                continue;

            if (input->soloCopy.load())
                return true;

            seen.add (input);
            toVisit.add (input);
        }
    }

    return false;
}

void AudioTrack::setSolo (bool b)
{
    if (b != (bool) state.getProperty (IDs::solo, false))
        state.setProperty (IDs::solo, b, nullptr);
}

bool AudioTrack::isSoloIsolate (bool) const
{
    return soloIsolateCopy.load();
}

void AudioTrack::setSoloIsolate (bool b)
{
    if (b != (bool) state.getProperty (IDs::soloIsolate, false))
        state.setProperty (IDs::soloIsolate, b, nullptr);
}

bool AudioTrack::isAudible() const
{
    return isAudible (edit.areAnyTracksSolo());
}

bool AudioTrack::isAudible (bool anyTrackSolo) const
{
    // Mute wins over solo: a soloed track that feeds a muted bus is not audible.
    if (isMuted (true))
        return false;

    if (! anyTrackSolo)
        return true;

    return isSolo (true) || isSoloIsolate();
}

juce::Array<AudioTrack*> AudioTrack::getInputTracks() const
{
    juce::Array<AudioTrack*> inputs;

    // Finds direct feeders only, by scanning the edit's audio tracks; isSolo repeats this scan for
    // each track it visits.
    for (auto* t : getAudioTracks (edit))
        if (t != this && t->output.getDestinationTrack() == this)
            inputs.add (t);

    return inputs;
}

bool AudioTrack::injectLiveMidiMessage (const juce::MidiMessage& m)
{
    if (! edit.isPlaybackContextAllocated())
        return false;

    return liveMidi->push (m);
}

EditItemID AudioTrack::getGatedInputTrackID() const
{
    return EditItemID::fromProperty (state, IDs::gatedInputTrack);
}

bool AudioTrack::isGatedInputAudibleWhenRendering() const
{
    // Read from the tree on each call, without a copy such as mute has; a missing property means
    // false.
    return (bool) state.getProperty (IDs::gatedInputAudibleWhenRendering, false);
}

bool AudioTrack::areClipsMutedWhenRendering() const
{
    return (bool) state.getProperty (IDs::clipsMutedWhenRendering, false);
}
} // namespace audioengine

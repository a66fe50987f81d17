/*
 * Keeps a MIDI clip's takes as objects over the SEQUENCE children of its state, and prepares an
 * optional replacement list for playback. Editing goes through getSequence, which picks the take
 * that currentTake points to. The replacement lives outside the tree: setPlaybackMidiList installs
 * it and getPlaybackSequenceLooped unrolls it over the loop into a second list the clip also owns.
 * Changing the loop or the replacement drops that unrolled list, so fetch its pointer again
 * afterwards. Property writes here use no undo manager.
 */
#include "audioengine/model/MidiClip.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/ObjectList.h"

namespace audioengine
{
struct MidiClip::TakeList : public ValueTreeObjectList<MidiList>
{
    explicit TakeList (const juce::ValueTree& clipState) : ValueTreeObjectList<MidiList> (clipState) { rebuildObjects(); }
    // The objects must be freed here: once the base destructor runs, the deleteObject override can
    // no longer be reached.
    ~TakeList() override { freeObjects(); }

    bool isSuitableType (const juce::ValueTree& v) const override { return v.hasType (IDs::SEQUENCE); }
    MidiList* createNewObject (const juce::ValueTree& v) override { return new MidiList (v, nullptr); }
    void deleteObject (MidiList* l) override { delete l; }
};

MidiClip::MidiClip (const juce::ValueTree& v, ClipTrack& t) : Clip (v, t)
{
    // A clip always has a take to edit; a stored clip without one gets one.
    if (! state.getChildWithName (IDs::SEQUENCE).isValid())
        state.appendChild (MidiList::createMidiList(), nullptr);

    // Comes after the check above so that the rebuild finds at least one SEQUENCE.
    takes = std::make_unique<TakeList> (state);
    emptyList = std::make_unique<MidiList>();
}

MidiClip::~MidiClip()
{
    takes.reset();
}

juce::ValueTree MidiClip::create (const juce::String& name, TimeRange range, const juce::ValueTree& sequence)
{
    juce::ValueTree v (IDs::MIDICLIP);
    v.setProperty (IDs::name, name, nullptr);
    v.setProperty (IDs::start, range.getStart().inSeconds(), nullptr);
    v.setProperty (IDs::length, range.getLength().inSeconds(), nullptr);
    v.setProperty (IDs::offset, 0.0, nullptr);
    // A ValueTree is a shared handle, so the given sequence itself becomes the child, not a copy.
    // Pass one that has no parent.
    v.appendChild (sequence.isValid() ? sequence : MidiList::createMidiList(), nullptr);
    return v;
}

int MidiClip::getNumTakes (bool) const
{
    return takes->objects.size();
}

MidiList* MidiClip::getTakeList (int index) const
{
    return takes->objects[index];
}

int MidiClip::getCurrentTake() const
{
    auto n = getNumTakes();
    // A stored index past the end falls back to the last take: 5 with three takes gives 2.
    return n > 0 ? juce::jlimit (0, n - 1, (int) state.getProperty (IDs::currentTake, 0)) : 0;
}

void MidiClip::setCurrentTake (int index)
{
    if (juce::isPositiveAndBelow (index, getNumTakes()) && index != getCurrentTake())
        state.setProperty (IDs::currentTake, index, nullptr);
}

MidiList& MidiClip::getSequence() const
{
    if (auto* l = getTakeList (getCurrentTake()))
        return *l;

    // Lets callers hold a reference even without a take; this list is not part of the clip's
    // state.
    return *emptyList;
}

MidiList* MidiClip::addTake()
{
    auto v = MidiList::createMidiList();
    v.setProperty (IDs::channel, getSequence().getMidiChannel(), nullptr);
    state.appendChild (v, nullptr);
    // The take list owns the object, and the caller gets a plain pointer to it. currentTake is not
    // written, so selecting the new take is a separate step.
    return takes->getObjectFor (v);
}

BeatPosition MidiClip::getLoopStartBeats() const
{
    auto b = (double) state.getProperty (IDs::loopStartBeats, 0.0);
    return BeatPosition::fromBeats (std::isfinite (b) ? b : 0.0);
}

BeatDuration MidiClip::getLoopLengthBeats() const
{
    auto l = (double) state.getProperty (IDs::loopLengthBeats, 0.0);
    // A negative or non-finite stored length reads as 0, which means no loop.
    return BeatDuration::fromBeats (std::isfinite (l) && l > 0 ? l : 0.0);
}

void MidiClip::setLoopRangeBeats (BeatRange r)
{
    if (! std::isfinite (r.getStart().inBeats()) || ! std::isfinite (r.getEnd().inBeats()))
        return;

    state.setProperty (IDs::loopStartBeats, r.getStart().inBeats(), nullptr);
    state.setProperty (IDs::loopLengthBeats, r.getLength().inBeats(), nullptr);
    playbackListLooped.reset();
}

void MidiClip::disableLooping()
{
    // A length of 0 is what switches the loop off; the stored loop start stays.
    state.setProperty (IDs::loopLengthBeats, 0.0, nullptr);
    playbackListLooped.reset();
}

void MidiClip::setPlaybackMidiList (std::unique_ptr<MidiList> list)
{
    // The clip takes ownership, and pointers to the earlier list or its unrolled form end here.
    // The restart comes last so that the rebuild is asked for with the new list in place.
    playbackList = std::move (list);
    playbackListLooped.reset();
    edit.restartPlayback();
}

void MidiClip::clearPlaybackMidiList()
{
    playbackList.reset();
    playbackListLooped.reset();
    edit.restartPlayback();
}

MidiList* MidiClip::getPlaybackSequenceLooped()
{
    if (playbackList == nullptr)
        return nullptr;

    auto loopLength = getLoopLengthBeats().inBeats();

    // A loop this short counts as none, which also keeps the division below away from zero. The
    // caller then gets the playback list itself, not a copy.
    if (loopLength < 1.0e-6)
        return playbackList.get();

    // Unrolled from scratch each time: the clip or loop may have moved since.
    playbackListLooped = std::make_unique<MidiList>();
    playbackListLooped->setMidiChannel (playbackList->getMidiChannel());

    auto loopStart = getLoopStartBeats().inBeats();
    auto loopEnd = loopStart + loopLength;
    auto lastContentBeat = (getEndBeat() - getStartBeat()).inBeats() + getOffsetInBeats().inBeats();
    // Enough passes to cover the clip's end in list beats, with a cap that bounds the work. With 8
    // beats, offset 1 and a loop from 4 to 8, the end is 9 and 9 / 4 rounds up to 3 passes.
    auto cycles = (int) std::min (100000.0, std::ceil (lastContentBeat / loopLength));

    for (int k = 0; k < cycles; ++k)
    {
        // Pass 0 moves the loop start to list beat 0. In a loop from 4 to 8, a note at 5 lands on
        // 1, 5 and 9 in three passes.
        auto shift = k * loopLength - loopStart;

        for (auto* n : playbackList->getNotes())
        {
            auto b = n->getStartBeat().inBeats();

            if (b >= loopStart && b < loopEnd)
            {
                auto* copy = playbackListLooped->addNote (*n, nullptr);
                // A note is cut at the loop end so that it doesn't ring into the next pass: in a
                // loop from 4 to 8, a note at 7 of length 3 becomes 1 beat long.
                copy->setStartAndLength (BeatPosition::fromBeats (b + shift),
                                         BeatDuration::fromBeats (std::min (n->getLengthBeats().inBeats(), loopEnd - b)), nullptr);
            }
        }

        for (auto* c : playbackList->getControllerEvents())
        {
            auto b = c->getBeatPosition().inBeats();

            if (b >= loopStart && b < loopEnd)
                playbackListLooped->addControllerEvent (BeatPosition::fromBeats (b + shift), c->getType(),
                                                        c->getControllerValue(), c->getMetadata(), nullptr);
        }
    }

    return playbackListLooped.get();
}

juce::String MidiClip::getGrooveTemplateName() const { return state.getProperty (IDs::grooveTemplate).toString(); }
bool MidiClip::canSendBankChanges() const { return (bool) state.getProperty (IDs::sendBankChanges, false); }
// Looks at the current take, not at an installed playback list.
bool MidiClip::containsProgramChange() const { return getSequence().containsController (MidiControllerEvent::programChangeType); }
} // namespace audioengine

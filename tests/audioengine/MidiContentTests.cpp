// Notes, controllers, sysex and takes of MIDI lists.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

using MidiContentTest = EngineFixture;

namespace
{
// A list's children in order: type, beat and pitch of each.
juce::String describe (const MidiList& list)
{
    // A child without a p property shows -1. Comparing two lists as text covers their order, and a
    // failure prints both in full.
    juce::StringArray children;
    for (const auto& child : list.state)
        children.add (child.getType().toString() + "@" + child.getProperty (IDs::b).toString() + "#"
                      + child.getProperty (IDs::p, -1).toString());
    return children.joinIntoString (" ");
}
} // namespace

TEST_F (MidiContentTest, NotesReadBackSortedAndClamped)
{
    MidiList list;

    // The pitches follow the beats: 63, 61, 62, 61 and 60. Both notes on beat 1 have the same
    // pitch, so this test says nothing about the order of ties.
    for (double b : { 3.0, 1.0, 2.0, 1.0, 0.5 })
        list.addNote (60 + (int) b, BeatPosition::fromBeats (b), BeatDuration::fromBeats (0.5), 100, 0, nullptr);

    juce::Array<double> beats;

    for (auto* n : list.getNotes())
        beats.add (n->getStartBeat().inBeats());

    EXPECT_EQ (beats, (juce::Array<double> { 0.5, 1.0, 1.0, 2.0, 3.0 }));

    // Out-of-range values are clamped, not refused: pitch 200 and velocity 300 become 127, and the
    // length of -2 becomes 0.
    auto* n = list.addNote (200, BeatPosition::fromBeats (4), BeatDuration::fromBeats (-2), 300, 0, nullptr);
    EXPECT_EQ (n->getNoteNumber(), 127);
    EXPECT_EQ (n->getVelocity(), 127);
    EXPECT_DOUBLE_EQ (n->getLengthBeats().inBeats(), 0.0);

    // Moving a note re-sorts the list.
    n->setStartAndLength (BeatPosition::fromBeats (0), BeatDuration::fromBeats (1), nullptr);
    // Beat 0 now comes before the note at 0.5. The pointer is compared, so the note must still be
    // the same object after the move.
    EXPECT_EQ (list.getNotes().getFirst(), n);

    list.removeNote (*n, nullptr);
    EXPECT_EQ (list.getNumNotes(), 5);
}

// Adding a batch of notes leaves the children in the order that adding them
// one by one gives: ties after the notes already there, controllers and sysex
// where they were, an unsorted or an undoable batch too.
TEST_F (MidiContentTest, AddingNotesAtOnceOrdersThemAsOneByOne)
{
    struct Case
    {
        const char* name;
        std::vector<double> existingNotes, existingControllers, batch;
        // Last and with a default, so that rows without undo can leave it out.
        bool undoable = false;
    };

    const Case cases[] = {
        { "into an empty list", {}, {}, { 0.0, 1.0, 1.0, 2.5 } },
        { "only controllers there", {}, { 0.5, 3.0 }, { 0.0, 1.0, 4.0 } },
        { "between, before and after", { 1.0, 2.0, 2.0, 3.0 }, { 0.25, 2.0, 2.5 }, { 0.0, 0.0, 1.0, 2.0, 2.25, 3.0, 5.0 } },
        { "an unsorted existing list", { 3.0, 1.0 }, { 2.0 }, { 0.5, 1.5, 3.5 } },
        { "an unsorted batch", { 1.0, 2.0 }, {}, { 2.5, 0.5, 1.0 } },
        { "with undo", { 1.0 }, { 0.5 }, { 0.5, 1.0, 2.0 }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MidiList oneByOne, atOnce;
        // New for each case and shared by both lists, so they go through the same kind of undoable
        // change.
        juce::UndoManager undo;

        for (auto* list : { &oneByOne, &atOnce })
        {
            // Children placed directly, so that an unsorted list stays unsorted.
            int pitch = 40;
            for (double b : c.existingNotes)
                list->state.appendChild (MidiNote::createNoteState (pitch++, BeatPosition::fromBeats (b),
                                                                    BeatDuration::fromBeats (1), 100, 0), nullptr);
            // Unlike the notes above, controllers go through the list's own method, which decides
            // where they stand among the children.
            for (double b : c.existingControllers)
                list->addControllerEvent (BeatPosition::fromBeats (b), 7, 64, nullptr);
        }

        std::vector<juce::ValueTree> states;
        // Batch pitches count up from 60 and those of the existing notes from 40, so describe()
        // shows which of two notes on the same beat comes first.
        int pitch = 60;
        for (double b : c.batch)
            states.push_back (MidiNote::createNoteState (pitch++, BeatPosition::fromBeats (b), BeatDuration::fromBeats (1), 90, 0));

        for (const auto& noteState : states)
            oneByOne.addNote (MidiNote (noteState), c.undoable ? &undo : nullptr);
        const auto added = atOnce.addNotes (states, c.undoable ? &undo : nullptr);

        EXPECT_EQ (describe (atOnce), describe (oneByOne));
        ASSERT_EQ (added.size(), states.size());
        // The returned notes follow the order of the batch, not of the beats: for 2.5, 0.5, 1.0
        // the pitches come back as 60, 61, 62.
        for (size_t i = 0; i < added.size(); ++i)
        {
            ASSERT_NE (added[i], nullptr);
            EXPECT_EQ (added[i]->getNoteNumber(), 60 + (int) i);
        }
        EXPECT_EQ (atOnce.getNumNotes(), oneByOne.getNumNotes());
    }
}

// A list places later batches from what it learnt placing earlier ones; any
// change in between (single notes added, removed or moved, controllers, a
// child put anywhere, children reordered) must leave every batch where adding
// its notes one by one puts them.
TEST_F (MidiContentTest, BatchesAfterOtherChangesOrderThemAsOneByOne)
{
    MidiList oneByOne, atOnce;
    // A fixed seed, so a failing step can be reproduced.
    juce::Random random (24);

    // The same note of both lists: the k-th note child (the lists' sorted
    // notes may order ties differently).
    const auto nthNote = [] (MidiList& list, juce::Random& r) -> MidiNote* {
        // Random::nextInt() needs a bound above zero, so an empty list is answered before drawing.
        if (list.getNumNotes() == 0)
            return nullptr;
        int k = r.nextInt (list.getNumNotes());
        // k goes down only on note children, because && skips the decrement for others. With a
        // controller followed by two notes, k = 1 gives the second note.
        for (const auto& child : list.state)
            if (child.hasType (IDs::NOTE) && k-- == 0)
                return list.getNoteFor (child);
        return nullptr;
    };

    int pitch = 0;
    for (int step = 0; step < 300; ++step)
    {
        SCOPED_TRACE (step);
        const int op = random.nextInt (8);
        // Drawn once per step and then used for both lists. Each starts its own generator from
        // this seed and so draws the same numbers; drawing from the outer generator inside the
        // loop would give the lists different changes.
        const int seed = random.nextInt();

        for (auto* list : { &oneByOne, &atOnce })
        {
            juce::Random r (seed);
            // The same for both lists, because the previous step ended by asserting that their
            // children match.
            const int numChildren = list->state.getNumChildren();

            switch (op)
            {
                case 0: case 1: case 2:   // a batch
                {
                    std::vector<double> beats;
                    // Zero to five notes, so empty batches occur too. Beats lie on quarter steps
                    // from 0 to 7.75, a grid coarse enough to make ties frequent.
                    for (int i = r.nextInt (6); --i >= 0;)
                        beats.push_back ((double) r.nextInt (32) / 4.0);
                    if (r.nextBool())   // sorted, or as it comes
                        std::sort (beats.begin(), beats.end());
                    std::vector<juce::ValueTree> states;
                    // A local counter, so that both lists give the batch the same pitches; pitch
                    // itself moves on after both are done.
                    int p = pitch;
                    for (double b : beats)
                        states.push_back (MidiNote::createNoteState (p++ % 128, BeatPosition::fromBeats (b),
                                                                     BeatDuration::fromBeats (1), 90, 0));
                    // The one place where the lists are treated differently. The other operations
                    // are the same for both.
                    if (list == &atOnce)
                        EXPECT_EQ (list->addNotes (states, nullptr).size(), states.size());
                    else
                        for (const auto& noteState : states)
                            list->addNote (MidiNote (noteState), nullptr);
                    break;
                }
                case 3:   // one note removed
                    // With no note in the list the step changes nothing, in both lists alike.
                    if (auto* note = nthNote (*list, r))
                        list->removeNote (*note, nullptr);
                    break;
                case 4:   // one note moved
                    if (auto* note = nthNote (*list, r))
                        note->setStartAndLength (BeatPosition::fromBeats ((double) r.nextInt (32) / 4.0),
                                                 BeatDuration::fromBeats (1), nullptr);
                    break;
                case 5:   // a controller or a note put at any place among the children
                {
                    const auto b = BeatPosition::fromBeats ((double) r.nextInt (32) / 4.0);
                    auto child = r.nextBool() ? MidiControllerEvent::createControllerEvent (b, 7, 64, 0)
                                              : MidiNote::createNoteState (pitch % 128, b, BeatDuration::fromBeats (1), 80, 0);
                    // Goes straight into the tree, so the children may be out of order afterwards.
                    // The + 1 allows the place behind the last child and keeps the bound above
                    // zero for an empty list.
                    list->state.addChild (child, r.nextInt (numChildren + 1), nullptr);
                    break;
                }
                case 6:   // a child removed from any place
                    if (numChildren > 0)
                        list->state.removeChild (r.nextInt (numChildren), nullptr);
                    break;
                default:   // two children swapped
                    // The child at the first index moves to the second and those in between shift
                    // by one place; two equal indexes change nothing.
                    if (numChildren > 1)
                        list->state.moveChild (r.nextInt (numChildren), r.nextInt (numChildren), nullptr);
                    break;
            }
        }
        // More than the five notes a batch can hold, so the batches of neighbouring steps do not
        // share pitches.
        pitch += 7;
        // Asserted and not just expected: once the lists differ, later steps would compare results
        // that no longer have a common start.
        ASSERT_EQ (describe (atOnce), describe (oneByOne));
    }
    // Makes sure that the steps did not leave the lists nearly empty, where matching orders would
    // prove little.
    EXPECT_GT (atOnce.getNumNotes(), 20);
}

TEST_F (MidiContentTest, ReplacingNotesAndControllersLeavesSysex)
{
    MidiList list;
    list.addNote (60, BeatPosition::fromBeats (0), BeatDuration::fromBeats (1), 100, 0, nullptr);
    list.addControllerEvent (BeatPosition::fromBeats (0.5), 64, 127 * 128, nullptr);
    const juce::uint8 data[] = { 0x43, 0x10, 0x4c };
    list.addSysExEvent (juce::MidiMessage::createSysExMessage (data, 3), BeatPosition::fromBeats (2), nullptr);

    // Each call removes its own kind and leaves the rest, so the sysex event has to outlast both,
    // and the note added after them.
    list.removeAllNotes (nullptr);
    list.removeAllControllers (nullptr);
    list.addNote (61, BeatPosition::fromBeats (1), BeatDuration::fromBeats (1), 90, 0, nullptr);

    ASSERT_EQ (list.getSysexEvents().size(), 1);
    // JUCE counts the data without the start and end bytes of the sysex message, hence 3.
    EXPECT_EQ (list.getSysexEvents()[0]->getMessage().getSysExDataSize(), 3);
    EXPECT_EQ (list.getNumNotes(), 1);
    EXPECT_TRUE (list.getControllerEvents().isEmpty());
}

TEST_F (MidiContentTest, ImportMapsSecondsToBeatsAndValueForms)
{
    auto& edit = newEdit();
    juce::MidiMessageSequence seq;
    seq.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 1.0);
    seq.addEvent (juce::MidiMessage::noteOff (1, 60), 1.5);
    seq.addEvent (juce::MidiMessage::controllerEvent (1, 64, 64), 1.25);
    seq.addEvent (juce::MidiMessage::pitchWheel (1, 0), 1.75);   // bend -8192
    seq.addEvent (juce::MidiMessage::programChange (1, 5), 2.0);
    const juce::uint8 data[] = { 0x01 };
    seq.addEvent (juce::MidiMessage::createSysExMessage (data, 1), 2.5);
    // Links the note-on to its note-off, from which the note gets its length.
    seq.updateMatchedPairs();

    MidiList list;
    list.importMidiSequence (seq, &edit, TimePosition::fromSeconds (0.0), nullptr);

    ASSERT_EQ (list.getNumNotes(), 1);
    EXPECT_NEAR (list.getNotes()[0]->getStartBeat().inBeats(), 2.0, 1e-9);   // 1.0 s at 120 BPM
    // From 1.0 s to 1.5 s is half a second, one beat at 120 BPM.
    EXPECT_NEAR (list.getNotes()[0]->getLengthBeats().inBeats(), 1.0, 1e-9);

    auto& controllers = list.getControllerEvents();
    // The three come back in time order: the controller at 1.25 s, the pitch wheel at 1.75 s and
    // the program change at 2.0 s.
    ASSERT_EQ (controllers.size(), 3);
    EXPECT_EQ (controllers[0]->getType(), 64);
    // 7-bit values are scaled by 128, so 64 becomes 8192 and program 5 becomes 640. The pitch
    // wheel has 14 bits already and is taken over as it is.
    EXPECT_EQ (controllers[0]->getControllerValue(), 8192);
    EXPECT_EQ (controllers[1]->getType(), MidiControllerEvent::pitchWheelType);
    EXPECT_EQ (controllers[1]->getControllerValue(), 0);
    EXPECT_EQ (controllers[2]->getType(), MidiControllerEvent::programChangeType);
    EXPECT_EQ (controllers[2]->getControllerValue(), 5 * 128);
    EXPECT_EQ (list.getSysexEvents().size(), 1);

    // Relative to a list zero at 0.5 s.
    MidiList shifted;
    shifted.importMidiSequence (seq, &edit, TimePosition::fromSeconds (0.5), nullptr);
    // The note at 1.0 s lies 0.5 s after the list's zero, which is one beat.
    EXPECT_NEAR (shifted.getNotes()[0]->getStartBeat().inBeats(), 1.0, 1e-9);
}

TEST_F (MidiContentTest, TakesAndCurrentTake)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto clip = track->insertMIDIClip ("m", range (0, 2));
    // Set before the takes are added, because a new take is expected to start with the clip's
    // channel.
    clip->setMidiChannel (3);
    // The list a clip starts with does not count as having takes, yet getNumTakes() includes it:
    // two added takes make three.
    EXPECT_FALSE (clip->hasAnyTakes());
    auto* second = clip->addTake();
    clip->addTake();
    EXPECT_TRUE (clip->hasAnyTakes());
    EXPECT_EQ (clip->getNumTakes(), 3);
    EXPECT_EQ (second->getMidiChannel(), 3);
    EXPECT_EQ (second->getNumNotes(), 0);

    clip->setCurrentTake (1);
    // Compared by address: getSequence() gives the chosen take itself, not a copy.
    EXPECT_EQ (&clip->getSequence(), second);

    // Taken with take 1 current. The indexes 7 and -1 are out of range and ignored, and choosing
    // take 1 again must not alter the tree either.
    auto before = clip->state.createCopy();
    clip->setCurrentTake (7);
    clip->setCurrentTake (-1);
    clip->setCurrentTake (1);
    EXPECT_TRUE (clip->state.isEquivalentTo (before));
    EXPECT_EQ (clip->getCurrentTake(), 1);
}

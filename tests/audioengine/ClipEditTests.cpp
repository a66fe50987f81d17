// Split, delete range and moves between tracks.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
struct ClipEditTest : public EngineFixture
{
    // Points into the fixture's edits list, which owns the edit, so nothing here frees it.
    Edit* edit = nullptr;
    AudioTrack::Ptr track;

    void SetUp() override
    {
        edit = &newEdit();
        track = addTrack (*edit);
    }

    // GoogleTest calls TearDown before the fixture's destructor, so the track reference is dropped
    // while its edit still exists.
    void TearDown() override { track = nullptr; }

    // The extra property and the mute are markers: a test that makes a second clip out of this one
    // can check that both were carried over.
    Clip::Ptr addClip (double start, double end, double offset = 0.0)
    {
        auto c = track->insertWaveClip ("c", {}, { range (start, end), TimeDuration::fromSeconds (offset) });
        c->state.setProperty ("tvRegionId", "keep-me", nullptr);
        c->setMuted (true);
        return c.get();
    }

    // Gives start and end in seconds in the order of getClips(), so one comparison checks count,
    // positions and order together.
    std::vector<std::pair<double, double>> ranges() const
    {
        std::vector<std::pair<double, double>> r;

        for (auto* c : track->getClips())
            r.push_back ({ c->getPosition().getStart().inSeconds(), c->getPosition().getEnd().inSeconds() });

        return r;
    }
};
} // namespace

TEST_F (ClipEditTest, SplitInsideCopiesEverythingWithANewId)
{
    auto clip = addClip (1.0, 5.0, 0.5);
    auto right = split (*clip, TimePosition::fromSeconds (2.5));
    ASSERT_NE (right, nullptr);

    EXPECT_DOUBLE_EQ (clip->getPosition().getEnd().inSeconds(), 2.5);
    EXPECT_DOUBLE_EQ (clip->getPosition().getOffset().inSeconds(), 0.5);
    EXPECT_DOUBLE_EQ (right->getPosition().getStart().inSeconds(), 2.5);
    EXPECT_DOUBLE_EQ (right->getPosition().getEnd().inSeconds(), 5.0);
    // The right half starts 1.5 s later than the clip did (2.5 - 1.0), so its offset grows by the
    // same 1.5 s to 2.0 and the material stays where it was in time.
    EXPECT_DOUBLE_EQ (right->getPosition().getOffset().inSeconds(), 0.5 + 1.5);
    EXPECT_NE (right->itemID, clip->itemID);
    EXPECT_EQ (right->state["tvRegionId"].toString(), "keep-me");
    EXPECT_TRUE (right->isMuted());
    // The new half is listed directly after the clip it was cut from.
    EXPECT_EQ (track->getClips().indexOf (right.get()), 1);
}

TEST_F (ClipEditTest, RefusedSplitsChangeNothing)
{
    auto clip = addClip (1.0, 5.0);
    // A deep copy, so the comparison also catches a refused split that had already shortened the
    // clip.
    auto before = track->state.createCopy();

    // 1.0 and 5.0 are the clip's own edges, where one half would have no length; 0.5 and 7.0 lie
    // outside it.
    for (double t : { 1.0, 5.0, 0.5, 7.0 })
    {
        EXPECT_EQ (split (*clip, TimePosition::fromSeconds (t)), nullptr) << t;
        EXPECT_TRUE (track->state.isEquivalentTo (before)) << t;
    }
}

TEST_F (ClipEditTest, SplitOfAMidiClipKeepsNotesAndTakes)
{
    auto midi = track->insertMIDIClip ("m", range (0.0, 4.0));
    midi->getSequence().addNote (60, BeatPosition::fromBeats (1), BeatDuration::fromBeats (1), 100, 0, nullptr);
    midi->addTake();
    auto right = dynamic_cast<MidiClip*> (split (*midi, TimePosition::fromSeconds (1.0)).get());
    ASSERT_NE (right, nullptr);
    EXPECT_EQ (right->getNumTakes(), 2);
    // The note runs from beat 1 to 2, which is 0.5 s to 1.0 s at the default 120 BPM and so left
    // of the cut. The right half still has it: a split copies the lists whole and does not share
    // the notes out.
    EXPECT_EQ (right->getTakeList (0)->getNumNotes(), 1);
    // ValueTree compares by identity here, not by content. If both halves held the same tree,
    // editing a note in one would change the other.
    EXPECT_NE (right->getTakeList (0)->state, midi->getTakeList (0)->state);
}

TEST_F (ClipEditTest, DeleteRangeTable)
{
    struct Case { const char* name; double start, end; std::vector<std::pair<double, double>> expected; bool newIdOnRight; };

    // The clip runs from 1.0 to 5.0 in each case, and the two numbers after the name are the
    // deleted range.
    for (auto& c : std::vector<Case> { Case { "covered", 0.5, 6.0, {}, false },
                     Case { "head", 0.0, 2.0, { { 2.0, 5.0 } }, false },
                     Case { "tail", 3.0, 9.0, { { 1.0, 3.0 } }, false },
                     Case { "spanning", 2.0, 3.0, { { 1.0, 2.0 }, { 3.0, 5.0 } }, true },
                     Case { "outside", 6.0, 7.0, { { 1.0, 5.0 } }, false } })
    {
        // Clears what the previous case left behind, since ranges() reads the whole track.
        while (! track->getClips().isEmpty())
            track->getClips().getFirst()->removeFromParent();

        auto clip = addClip (1.0, 5.0, 0.25);
        // Read before the delete, to tell the surviving left part from a newly made clip.
        auto id = clip->itemID;
        track->deleteRegion (range (c.start, c.end));
        EXPECT_EQ (ranges(), c.expected) << c.name;

        // Wrapped in a juce::String so that the text is compared and not two pointers. Deleting up
        // to 2.0 takes 1 s off the front, so the offset goes from 0.25 to 1.25.
        if (juce::String (c.name) == "head")
        {
            EXPECT_DOUBLE_EQ (track->getClips()[0]->getPosition().getOffset().inSeconds(), 0.25 + 1.0);
        }

        if (c.newIdOnRight)
        {
            // Deleting 2.0 to 3.0 leaves the original object's id on the left. The right part is a
            // new clip that begins at 3.0, 2 s into the old one, hence the offset of 2.25.
            EXPECT_EQ (track->getClips()[0]->itemID, id);
            EXPECT_NE (track->getClips()[1]->itemID, id);
            EXPECT_EQ (track->getClips()[1]->state["tvRegionId"].toString(), "keep-me");
            EXPECT_DOUBLE_EQ (track->getClips()[1]->getPosition().getOffset().inSeconds(), 0.25 + 2.0);
        }
    }
}

TEST_F (ClipEditTest, MovingAMidiClipKeepsItsIdAndNotes)
{
    auto other = addTrack (*edit);
    auto midi = track->insertMIDIClip ("m", range (0.0, 2.0));
    midi->getSequence().addNote (64, BeatPosition::fromBeats (0.5), BeatDuration::fromBeats (1), 100, 0, nullptr);
    auto id = midi->itemID;

    ASSERT_TRUE (midi->moveTo (*other));
    EXPECT_TRUE (track->getClips().isEmpty());
    ASSERT_EQ (other->getClips().size(), 1);
    // Fetched again from the target track, so the test does not depend on the move keeping the
    // same object.
    auto* moved = dynamic_cast<MidiClip*> (other->getClips()[0]);
    ASSERT_NE (moved, nullptr);
    EXPECT_EQ (moved->itemID, id);
    EXPECT_EQ (moved->getClipTrack(), other.get());
    EXPECT_EQ (moved->getSequence().getNotes()[0]->getNoteNumber(), 64);
    // The lookup by id has to give the very object that the new track lists.
    EXPECT_EQ (edit->findClipForID (id), moved);
}

TEST_F (ClipEditTest, PositionSettersFollowTheirRules)
{
    auto clip = addClip (1.0, 3.0, 0.5);
    // An empty range is accepted and gives a clip of length zero.
    clip->setPosition ({ range (4.0, 4.0), TimeDuration::fromSeconds (-1.0) });
    EXPECT_DOUBLE_EQ (clip->getPosition().getLength().inSeconds(), 0.0);
    EXPECT_DOUBLE_EQ (clip->getPosition().getOffset().inSeconds(), -1.0); // offsets are taken as given

    clip->setPosition ({ range (1.0, 3.0), TimeDuration::fromSeconds (0.5) });
    // With both flags false the end stays at 3.0 and the offset follows the start: one second
    // later makes 0.5 into 1.5.
    clip->setStart (TimePosition::fromSeconds (2.0), false, false);
    EXPECT_DOUBLE_EQ (clip->getPosition().getEnd().inSeconds(), 3.0);
    EXPECT_DOUBLE_EQ (clip->getPosition().getOffset().inSeconds(), 1.5);
    // With both flags true the one second of length is kept, so the end goes to 1.0, and the
    // offset stays at 1.5 although the start moved by two seconds.
    clip->setStart (TimePosition::fromSeconds (0.0), true, true);
    EXPECT_DOUBLE_EQ (clip->getPosition().getEnd().inSeconds(), 1.0);
    EXPECT_DOUBLE_EQ (clip->getPosition().getOffset().inSeconds(), 1.5);

    auto* wave = dynamic_cast<WaveAudioClip*> (clip.get());
    // Gain is held between -100 and 24 dB; values beyond either end are clamped, not refused.
    wave->setGainDb (40.0f);
    EXPECT_FLOAT_EQ (wave->getGainDb(), 24.0f);
    wave->setGainDb (-400.0f);
    EXPECT_FLOAT_EQ (wave->getGainDb(), -100.0f);
    // A negative fade becomes no fade.
    wave->setFadeIn (TimeDuration::fromSeconds (-1.0));
    EXPECT_DOUBLE_EQ (wave->getFadeIn().inSeconds(), 0.0);
    EXPECT_EQ (wave->getSourceLength(), 0.0);  // no such file
}

// The default builder of what a MIDI clip plays, in seconds.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// (time, isNoteOn, note) for every note event, in order.
std::vector<std::tuple<double, bool, int>> noteEvents (const juce::MidiMessageSequence& seq)
{
    std::vector<std::tuple<double, bool, int>> out;

    for (auto* e : seq)
        if (e->message.isNoteOnOrOff())
            out.push_back ({ e->message.getTimeStamp(), e->message.isNoteOn(), e->message.getNoteNumber() });

    return out;
}

// Gives each test an edit with one track and leaves the clip for the test to insert.
// expectEvents() runs build() and compares the note events of the result in order, so ties in time
// matter too.
struct BuilderTest : public EngineFixture
{
    Edit* edit = nullptr;
    AudioTrack::Ptr track;
    MidiClip::Ptr clip;

    void SetUp() override
    {
        edit = &newEdit();
        track = addTrack (*edit);
    }

    // TearDown() runs before the fixture is destroyed, so the references to the clip and track are
    // let go while the edit still exists.
    void TearDown() override { clip = nullptr; track = nullptr; }

    juce::MidiMessageSequence build()
    {
        // Goes through the engine's behaviour object, the same entry point the engine offers to
        // callers, and asks for times in seconds.
        return edit->engine.getEngineBehaviour().createPlaybackMidiSequence (clip->getSequence(), *clip,
                                                                             MidiList::TimeBase::seconds, false);
    }

    void expectEvents (std::vector<std::tuple<double, bool, int>> expected)
    {
        auto actual = noteEvents (build());
        // A differing size ends this helper here, which keeps the indexing below within both
        // vectors.
        ASSERT_EQ (actual.size(), expected.size());

        for (size_t i = 0; i < actual.size(); ++i)
        {
            EXPECT_NEAR (std::get<0> (actual[i]), std::get<0> (expected[i]), 1e-9) << i;
            EXPECT_EQ (std::get<1> (actual[i]), std::get<1> (expected[i])) << i;
            EXPECT_EQ (std::get<2> (actual[i]), std::get<2> (expected[i])) << i;
        }
    }
};
} // namespace

TEST_F (BuilderTest, ClipWithAnOffset)
{
    // At 120 BPM: start 1 s (beat 2), offset 0.5 s (1 beat). List beat 1 plays at the clip start.
    clip = track->insertMIDIClip ("m", range (1.0, 3.0));
    clip->setOffset (TimeDuration::fromSeconds (0.5));
    // List beat 1 less the 1 beat offset is clip beat 0, so the note starts at 1.0 s and, one beat
    // being 0.5 s, ends at 1.5 s. The next note starts at that same moment, and the note-off has
    // to come first.
    clip->getSequence().addNote (60, BeatPosition::fromBeats (1), BeatDuration::fromBeats (1), 100, 0, nullptr);
    clip->getSequence().addNote (62, BeatPosition::fromBeats (2), BeatDuration::fromBeats (1), 100, 0, nullptr);
    expectEvents ({ { 1.0, true, 60 }, { 1.5, false, 60 }, { 1.5, true, 62 }, { 2.0, false, 62 } });
}

TEST_F (BuilderTest, TwoBeatLoopRepeatedThreeTimes)
{
    clip = track->insertMIDIClip ("m", range (0.0, 3.0));   // 6 beats
    clip->setLoopRangeBeats ({ BeatPosition::fromBeats (0), BeatDuration::fromBeats (2) });
    clip->getSequence().addNote (60, BeatPosition::fromBeats (0.5), BeatDuration::fromBeats (0.5), 100, 0, nullptr);
    // Crosses the loop end: cut there in every cycle.
    clip->getSequence().addNote (64, BeatPosition::fromBeats (1.5), BeatDuration::fromBeats (2), 100, 0, nullptr);
    // Outside the loop: never heard.
    clip->getSequence().addNote (70, BeatPosition::fromBeats (3), BeatDuration::fromBeats (1), 100, 0, nullptr);

    std::vector<std::tuple<double, bool, int>> expected;

    for (int k = 0; k < 3; ++k)
    {
        // A cycle of 2 beats lasts 1.0 s. Note 60 runs from beat 0.5 to 1, so 0.25 to 0.5 s. Note
        // 64 starts at beat 1.5, so 0.75 s, and would end at beat 3.5, but is cut at beat 2, so
        // 1.0 s.
        auto base = k * 1.0;
        expected.push_back ({ base + 0.25, true, 60 });
        expected.push_back ({ base + 0.5, false, 60 });
        expected.push_back ({ base + 0.75, true, 64 });
        expected.push_back ({ base + 1.0, false, 64 });
    }

    std::sort (expected.begin(), expected.end(), [] (auto& a, auto& b)
    {
        if (std::get<0> (a) != std::get<0> (b)) return std::get<0> (a) < std::get<0> (b);
        return std::get<1> (a) < std::get<1> (b);   // offs first
    });

    expectEvents (expected);
}

TEST_F (BuilderTest, NoteCrossingTheClipEndIsCutAndMutedNotesAreAbsent)
{
    clip = track->insertMIDIClip ("m", range (0.0, 1.0));
    // Runs from 0.5 s to 2.5 s as written, but the clip ends at 1.0 s and the note-off is moved
    // there.
    clip->getSequence().addNote (60, BeatPosition::fromBeats (1), BeatDuration::fromBeats (4), 100, 0, nullptr);
    clip->getSequence().addNote (61, BeatPosition::fromBeats (0), BeatDuration::fromBeats (1), 100, 0, nullptr)->setMute (true, nullptr);
    // Controller values are stored scaled by 128: 100 * 128 goes in and a 7-bit value of 100 is
    // read back below.
    clip->getSequence().addControllerEvent (BeatPosition::fromBeats (1.0), 7, 100 * 128, nullptr);
    clip->getSequence().addControllerEvent (BeatPosition::fromBeats (9.0), 7, 1 * 128, nullptr);   // past the end

    expectEvents ({ { 0.5, true, 60 }, { 1.0, false, 60 } });

    auto seq = build();
    int controllers = 0;

    for (auto* e : seq)
    {
        if (e->message.isController())
        {
            ++controllers;
            EXPECT_EQ (e->message.getControllerValue(), 100);
            EXPECT_DOUBLE_EQ (e->message.getTimeStamp(), 0.5);
        }
    }

    // The count shows that the event at beat 9 was dropped, and also that the checks in the loop
    // ran at all.
    EXPECT_EQ (controllers, 1);
}

TEST_F (BuilderTest, PlaybackListReplacesNotesAndFollowsTheTakeChannel)
{
    clip = track->insertMIDIClip ("m", range (0.0, 2.0));
    clip->getSequence().addNote (60, BeatPosition::fromBeats (0), BeatDuration::fromBeats (1), 100, 0, nullptr);
    auto* take = clip->addTake();
    take->setMidiChannel (3);
    // Take 1 is the one just added, on channel 3 and without notes; the note 60 above belongs to
    // the first list.
    clip->setCurrentTake (1);

    // No dispatch happens between reading this count and the one below, so requests made in that
    // stretch can add one rebuild at most.
    auto rebuildsBefore = edit->getTransport().getNumRebuilds();
    auto playback = std::make_unique<MidiList>();
    playback->addNote (72, BeatPosition::fromBeats (1), BeatDuration::fromBeats (1), 100, 0, nullptr);
    // The clip takes ownership of the list, so playback is null after this line.
    clip->setPlaybackMidiList (std::move (playback));
    EXPECT_TRUE (clip->hasPlaybackMidiList());
    edit->getTransport().dispatchPendingRebuild();
    EXPECT_EQ (edit->getTransport().getNumRebuilds(), rebuildsBefore + 1);

    auto seq = build();
    auto events = noteEvents (seq);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (std::get<2> (events[0]), 72);
    // Beat 1 of the playback list falls at 0.5 s.
    EXPECT_NEAR (std::get<0> (events[0]), 0.5, 1e-9);

    for (auto* e : seq)
        EXPECT_EQ (e->message.getChannel(), 3);

    clip->clearPlaybackMidiList();
    EXPECT_TRUE (noteEvents (build()).empty());   // take 1 has no notes
}

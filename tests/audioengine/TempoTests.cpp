// Tempo map conversions, limits, and the remap that keeps musical positions.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

using TempoTest = EngineFixture;

TEST_F (TempoTest, ConversionsOverConstantSections)
{
    auto& edit = newEdit();
    auto& tempo = edit.tempoSequence;
    // A new edit runs at 120 BPM, so a beat lasts 0.5 s.
    EXPECT_NEAR (tempo.toTime (BeatPosition::fromBeats (1)).inSeconds(), 0.5, 1e-12);
    // Before beat 0 the first tempo extends backwards.
    EXPECT_NEAR (tempo.toTime (BeatPosition::fromBeats (-2)).inSeconds(), -1.0, 1e-12);

    tempo.insertTempo (BeatPosition::fromBeats (8), 60.0);
    // The first 8 beats at 120 BPM take 4 s and the next 2 at 60 BPM take 2 s, so beat 10 is at 6
    // s.
    EXPECT_NEAR (tempo.toTime (BeatPosition::fromBeats (10)).inSeconds(), 6.0, 1e-12);
    EXPECT_NEAR (tempo.toBeats (TimePosition::fromSeconds (6.0)).inBeats(), 10.0, 1e-12);
    EXPECT_DOUBLE_EQ (tempo.getBpmAt (TimePosition::fromSeconds (5.0)), 60.0);

    tempo.insertTempo (BeatPosition::fromBeats (12.5), 173.0);
    juce::Random r (42);

    for (int i = 0; i < 1000; ++i)
    {
        // Covers beats -10 to 190, so all three sections and the stretch before beat 0 are tried.
        // The fixed seed repeats the same beats on each run.
        auto b = BeatPosition::fromBeats (r.nextDouble() * 200.0 - 10.0);
        EXPECT_NEAR (tempo.toBeats (tempo.toTime (b)).inBeats(), b.inBeats(), 1e-9);
    }

    // The published snapshot and its cursor agree with the map.
    auto* snapshot = tempo.getPublishedSections();
    ASSERT_NE (snapshot, nullptr);
    tempo::Sequence::Position cursor (*snapshot);
    cursor.set (TimePosition::fromSeconds (3.5));
    EXPECT_NEAR (cursor.getBeats().inBeats(), 7.0, 1e-12);
    // Advances by seconds across the tempo change at 4 s: 0.5 s at 120 BPM reaches beat 8, then
    // 0.5 s at 60 BPM adds half a beat, giving 8.5.
    cursor.add (1.0);
    EXPECT_DOUBLE_EQ (cursor.getTempo(), 60.0);
    EXPECT_NEAR (cursor.getBeats().inBeats(), 8.5, 1e-12);
}

TEST_F (TempoTest, InvalidTempoAndSignaturesAreLimited)
{
    auto& edit = newEdit();
    auto* t = edit.tempoSequence.getTempo (0);

    struct Case { double in, expected; };

    // Zero, negative and non-finite values leave 120 in place, while other values are limited to
    // the range 1 to 1000.
    for (auto c : { Case { 0.0, 120.0 }, Case { -5.0, 120.0 }, Case { std::nan (""), 120.0 },
                    Case { std::numeric_limits<double>::infinity(), 120.0 }, Case { 1.0e9, 1000.0 },
                    Case { 0.5, 1.0 }, Case { 97.5, 97.5 } })
    {
        t->setBpm (120.0);
        t->setBpm (c.in);
        EXPECT_DOUBLE_EQ (t->getBpm(), c.expected) << c.in;
    }

    auto* sig = edit.tempoSequence.getTimeSig (0);
    EXPECT_TRUE (sig->setStringTimeSig ("7/8"));
    EXPECT_EQ (sig->getStringTimeSig(), "7/8");

    // A refused string must leave the old signature whole. Refusals include a numerator of 65, a
    // denominator that is no power of two, and extra or non-digit text.
    for (auto bad : { "4/0", "x", "0/4", "65/4", "4/3", "3/-4", "", "4/4/4", "1e3/4" })
    {
        EXPECT_FALSE (sig->setStringTimeSig (bad)) << bad;
        EXPECT_EQ (sig->getStringTimeSig(), "7/8") << bad;
    }

    EXPECT_TRUE (sig->setStringTimeSig ("64/32"));
    EXPECT_EQ (edit.tempoSequence.getTimeSigAt (TimePosition::fromSeconds (10)).getNumerator(), 64);
}

TEST_F (TempoTest, TempoChangeKeepsMusicalPositions)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto midi = track->insertMIDIClip ("m", range (2.0, 4.0));          // beats 4..8 at 120
    auto wave = track->insertWaveClip ("w", {}, { range (5.0, 6.5), {} }); // beat 10, 1.5 s
    auto* volume = track->getVolumePlugin()->volParam.get();
    volume->getCurve().addPoint (TimePosition::fromSeconds (2.0), 0.5f, 0.0f, nullptr); // beat 4
    edit.getTransport().setLoopRange (range (1.0, 3.0));                 // beats 2..6
    edit.getTransport().setPosition (TimePosition::fromSeconds (1.25));

    // A beat grows from 0.5 s to 0.667 s. The MIDI clip at beat 4 therefore moves from 2.0 s to
    // 2.667 s, and the wave clip at beat 10 from 5.0 s to 6.667 s.
    edit.tempoSequence.getTempo (0)->setBpm (90.0);
    auto& tempo = edit.tempoSequence;

    EXPECT_NEAR (midi->getStartBeat().inBeats(), 4.0, 1e-9);
    EXPECT_NEAR (midi->getEndBeat().inBeats(), 8.0, 1e-9);
    EXPECT_NEAR (wave->getStartBeat().inBeats(), 10.0, 1e-9);
    // Only the start of an audio clip follows the beats; its length stays in seconds.
    EXPECT_NEAR (wave->getPosition().getLength().inSeconds(), 1.5, 1e-9);
    EXPECT_NEAR (tempo.toBeats (volume->getCurve().getPointTime (0)).inBeats(), 4.0, 1e-9);
    EXPECT_NEAR (tempo.toBeats (edit.getTransport().getLoopPoint1()).inBeats(), 2.0, 1e-9);
    EXPECT_NEAR (tempo.toBeats (edit.getTransport().getLoopPoint2()).inBeats(), 6.0, 1e-9);
    // The playhead is the exception: it keeps its time and not its beat.
    EXPECT_DOUBLE_EQ (edit.getTransport().getPosition().inSeconds(), 1.25);
}

// The live position and the on-screen keyboard's notes of a take: the
// extrapolated position and its re-anchoring, clamped notes, notes played
// within one of the device's blocks, and a note that spans a loop wrap.
#include "RecorderFixture.h"

using namespace tarnvelle::test;

namespace
{
struct LiveNotesTest : public RecorderFixture
{
    juce::String keys;

    void SetUp() override
    {
        openAt(48000.0);
        installMidiInput();
        keys = armed("Keys", "midi");
    }

    juce::var notes(bool includeHeld = false) { return recorder->getLiveMidiNotes(key(keys), includeHeld); }
};
} // namespace

TEST_F(LiveNotesTest, KeyboardNotesOfATake)
{
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(10);

    struct Case
    {
        const char* name;
        int onPitch, velocity, offPitch, blocksBetween;
        int expectedCount, expectedPitch, expectedVelocity;
    };
    const std::vector<Case> cases {
        { "on and off in one block: it lasts the block", 60, 100, 60, 0, 1, 60, 100 },
        { "pitch and velocity clamped", 200, 0, 127, 4, 1, 127, 1 },
        { "an ordinary note", 64, 90, 64, 2, 1, 64, 90 },
    };
    int total = 0;
    for (const auto& c : cases)
    {
        recorder->virtualMidiNoteOn(c.onPitch, c.velocity);
        step(c.blocksBetween);
        recorder->virtualMidiNoteOff(c.offPitch);
        total += c.expectedCount;
        const auto list = notes();
        ASSERT_EQ(list.size(), total) << c.name;
        if (c.expectedCount == 0)
            continue;
        const auto& last = list[total - 1];
        EXPECT_EQ((int) last["pitch"], c.expectedPitch) << c.name;
        EXPECT_EQ((int) last["velocity"], c.expectedVelocity) << c.name;
        EXPECT_NEAR((double) last["durationTicks"], ticksAt(std::max(1, c.blocksBetween) * 512 / 48000.0), 1e-6) << c.name;
        EXPECT_FALSE(last.hasProperty("unloopedStartSeconds")) << c.name;
    }

    // A held note shows with includeHeld only, growing with the position.
    recorder->virtualMidiNoteOn(70, 100);
    step(3);
    EXPECT_EQ(notes(false).size(), total);
    ASSERT_EQ(notes(true).size(), total + 1);
    EXPECT_NEAR((double) notes(true)[total]["durationTicks"], ticksAt(3 * 512 / 48000.0), 1e-6);

    // A stop ends it at the stop.
    recorder->stopRecording(false);
    EXPECT_EQ(notes(false).size(), total + 1);
}

TEST_F(LiveNotesTest, ThePositionIsExtrapolatedUntilItStraysTooFar)
{
    // Without a take the position is the transport's; without an edit 0.
    ASSERT_TRUE(engine().play());
    step(10);
    const double reported = position();

    EXPECT_DOUBLE_EQ(recorder->liveTransportSeconds(), reported);   // anchors
    clockMs += 50.0;
    EXPECT_DOUBLE_EQ(recorder->liveTransportSeconds(), reported + 0.05);
    clockMs += 30.0;   // 80 ms ahead of an engine that fell behind: it is waited for, never gone back to
    EXPECT_DOUBLE_EQ(recorder->liveTransportSeconds(), reported + 0.05);
    step(10);   // the engine moves on past it (the clock with it): followed from there
    EXPECT_NEAR(recorder->liveTransportSeconds(), position(), 1e-9);
    EXPECT_GT(position(), reported + 0.05);
    EXPECT_DOUBLE_EQ(recorder->liveUnloopedSeconds(), -1.0) << "not loop recording";

    // The engine going back (a seek) takes the position back at once.
    engine().getEdit()->getTransport().setPosition(audioengine::TimePosition::fromSeconds(0.01));
    step(1);
    EXPECT_NEAR(recorder->liveTransportSeconds(), position(), 1e-9);
    EXPECT_LT(position(), reported);

    engine().stop();
    EXPECT_DOUBLE_EQ(recorder->liveTransportSeconds(), 0.0);
}

TEST_F(LiveNotesTest, AKeyHeldWhileTheEngineFellBehindTheClockKeepsItsNote)
{
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(10);
    const double start = recorder->liveTransportSeconds();   // anchors
    // The engine's thread stalls; the clock and the timer's readings go on.
    clockMs += 30.0;
    recorder->virtualMidiNoteOn(62, 100);
    clockMs += 30.0;
    EXPECT_DOUBLE_EQ(recorder->liveTransportSeconds(), start + 0.06);
    clockMs += 30.0;   // now 90 ms ahead of the engine
    EXPECT_DOUBLE_EQ(recorder->liveTransportSeconds(), start + 0.06);
    recorder->virtualMidiNoteOff(62);

    // Stamped by the device's blocks, as a controller's notes are: the key
    // went down and up in one block, which it lasts.
    const auto list = notes();
    ASSERT_EQ(list.size(), 1) << "the note is not lost";
    EXPECT_NEAR((double) list[0]["durationTicks"], ticksAt(512 / 48000.0), 1e-6);
    recorder->stopRecording(true);
}

TEST_F(LiveNotesTest, ANoteOfNoLengthAcrossALoopWrapIsKeptWithItsUnloopedTimes)
{
    // A two-second loop: after exactly one pass the looped position repeats.
    engine().setLoopRange(0.0, ticksAt(2.0));
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(15);
    recorder->virtualMidiNoteOn(60, 100);
    const double onAt = recorder->liveUnloopedSeconds();
    ASSERT_GE(onAt, 0.0);
    step(375);   // 375 blocks of 512 are 4 s: two passes later, the same looped tick
    recorder->virtualMidiNoteOff(60);

    const auto list = notes();
    ASSERT_EQ(list.size(), 1);
    EXPECT_DOUBLE_EQ((double) list[0]["durationTicks"], 0.0);
    EXPECT_DOUBLE_EQ((double) list[0]["unloopedStartSeconds"], onAt);
    EXPECT_NEAR((double) list[0]["unloopedEndSeconds"], onAt + 4.0, 1e-9);
    recorder->stopRecording(true);
}

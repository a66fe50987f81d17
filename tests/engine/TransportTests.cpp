// The transport driven by the engine manager and heard through the engine's
// own process calls: positions are counted in samples, never wall time.
#include "EngineFixture.h"
#include "platform/JsonWriter.h"

#include <cmath>
#include <limits>

using namespace tarnvelle::test;

namespace
{
// Positions are read back from the state JSON that callers get, so these tests cover the reported
// values as well as the engine's own transport.
struct TransportFixture : public EngineManagerFixture
{
    // One mono track holding a 3 s ramp clip from 0 s.
    void addRampClip()
    {
        auto json = create();
        auto file = writeRampWav("ramp", 44100 * 3);
        auto clip = track(json)->insertWaveClip("ramp", file, { { audioengine::TimePosition::fromSeconds(0.0),
                                                                 audioengine::TimePosition::fromSeconds(3.0) },
                                                               {} });
        // ASSERT_NE returns only from this helper, not from the calling test: the test goes on
        // after a failed insert, though it is already marked as failed.
        ASSERT_NE(clip, nullptr);
        edit().getTransport().dispatchPendingRebuild();
    }

    double positionSeconds() { return manager.getTransportState()["position"]["millis"].operator double() / 1000.0; }
};

// A mono track at the centre of the -3 dB law.
constexpr float centreGain = 0.70710678f;
} // namespace

TEST_F(TransportFixture, PlayFromOneSecondPlaysTheClipFromOneSecond)
{
    addRampClip();
    manager.seekToTicks(manager.timeToTicks(audioengine::TimePosition::fromSeconds(1.0)));
    ASSERT_TRUE(manager.play());

    auto out = pull(44100);
    // Index i of the pulled block is sample 44100 + i of the clip, since playing began at 1 s. The
    // step of 97 checks 455 samples spread over the second.
    for (int i = 0; i < (int) out.size(); i += 97)
        ASSERT_NEAR(out[(size_t) i], ramp(44100 + i) * centreGain, 1e-6) << i;

    auto state = manager.getTransportState();
    EXPECT_TRUE((bool) state["isPlaying"]);
    EXPECT_NEAR(positionSeconds(), 2.0, 1e-6);
}

TEST_F(TransportFixture, LoopWrapsAtTheExactSample)
{
    addRampClip();
    // A beat is 960 ticks and lasts 0.5 s at 120 BPM, so 1920 ticks are two beats, or 1 s.
    manager.setLoopRange(1920.0, 3840.0); // 1.0 s .. 2.0 s at 120 BPM
    manager.seekToTicks(1920.0);
    ASSERT_TRUE(manager.play());

    auto out = pull(44100 * 3);
    // Three passes of the one-second loop, with each sample checked: i = 44099 expects ramp(88199)
    // and i = 44100 expects ramp(44100) again. The clip runs on to 3 s, so a late wrap would play
    // audio from beyond the loop end.
    for (int i = 0; i < (int) out.size(); ++i)
        ASSERT_NEAR(out[(size_t) i], ramp(44100 + (i % 44100)) * centreGain, 1e-6) << i;

    auto loop = manager.getTransportState()["loop"];
    EXPECT_EQ((double) loop["start"]["ticks"], 1920.0);
    EXPECT_EQ((double) loop["end"]["ticks"], 3840.0);
}

TEST_F(TransportFixture, LoopSwitchKeepsTheStoredTicks)
{
    // Before any range, switching on changes nothing.
    manager.setLoopEnabled(true);
    EXPECT_TRUE(manager.getTransportState()["loop"].isVoid());

    // clearLoop takes the loop out of the reported state but keeps its range, which
    // setLoopEnabled(true) brings back further down.
    manager.setLoopRange(960.0, 2880.0);
    manager.clearLoop();
    EXPECT_TRUE(manager.getTransportState()["loop"].isVoid());

    // The tempo changes while the loop is off. A range kept in seconds would come back wrong: 960
    // ticks are 0.5 s at 120 BPM, but 0.5 s is only 480 ticks at 60 BPM.
    manager.setTempo(60.0);
    manager.setLoopEnabled(true);
    auto loop = manager.getTransportState()["loop"];
    EXPECT_NEAR((double) loop["start"]["ticks"], 960.0, 1e-6);
    EXPECT_NEAR((double) loop["end"]["ticks"], 2880.0, 1e-6);
    EXPECT_NEAR((double) loop["end"]["millis"], 3000.0, 1e-6); // re-converted at 60 BPM

    manager.setLoopEnabled(false);
    EXPECT_TRUE(manager.getTransportState()["loop"].isVoid());
}

TEST_F(TransportFixture, AReversedLoopRangeIsStoredInOrder)
{
    manager.setLoopRange(1920.0, 960.0);
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(manager.getLoopTickRange().has_value());
    EXPECT_EQ(manager.getLoopTickRange()->first, 960.0);
    EXPECT_EQ(manager.getLoopTickRange()->second, 1920.0);

    auto loop = manager.getTransportState()["loop"];
    EXPECT_NEAR((double) loop["start"]["ticks"], 960.0, 1e-6);
    EXPECT_NEAR((double) loop["end"]["ticks"], 1920.0, 1e-6);
}

TEST_F(TransportFixture, SeekConvertsTicksThroughTheTempo)
{
    // Half a beat at 120 BPM: 480 / 960 * 0.5 s = 0.25 s.
    manager.seekToTicks(480.0);
    EXPECT_NEAR(positionSeconds(), 0.25, 1e-9);
    EXPECT_NEAR(manager.ticksToTime(480.0), 0.25, 1e-12);

    // At 90 BPM the same 960 ticks last 60 / 90 s, about 0.667 s. The ticks are compared with a
    // tolerance because they may pass through seconds and back.
    manager.setTempo(90.0);
    manager.seekToTicks(960.0);
    EXPECT_NEAR(positionSeconds(), 60.0 / 90.0, 1e-9);
    EXPECT_NEAR((double) manager.getTransportState()["position"]["ticks"], 960.0, 1e-6);
}

TEST_F(TransportFixture, PositionsPastTheTimelineLeaveTheTransportAlone)
{
    // Whatever the caller read, no position reaches the playback's sample count
    // from beyond the timeline (1e15 ticks used to wrap to about -4.9e12).
    manager.seekToTicks(960.0);
    manager.setLoopRange(960.0, 1920.0);
    // The context is allocated first so that the seeks below meet a transport that has a playback
    // context.
    ASSERT_TRUE(edit().getTransport().ensureContextAllocated());
    // Comparing the whole state as one string also catches a change in a field that the loop below
    // does not look at.
    const auto before = tarnvelle::JsonWriter::toCompact(manager.getTransportState());
    for (double ticks : { 1.0e15, -1.0e15, 1.0e308, std::numeric_limits<double>::infinity(), std::nan("") })
    {
        manager.seekToTicks(ticks);
        // The bad value is tried as the end and then as the start. The valid partner 0.0 differs
        // from the stored start of 960, so a call that kept only its good half would show.
        manager.setLoopRange(0.0, ticks);
        manager.setLoopRange(ticks, 960.0);
        EXPECT_NEAR(positionSeconds(), 0.5, 1e-9) << ticks;
        EXPECT_EQ(manager.getLoopTickRange(), std::make_optional(std::make_pair(960.0, 1920.0))) << ticks;
    }
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(manager.getTransportState()), before);
}

TEST_F(TransportFixture, PauseHoldsAndStopReturnsToZero)
{
    addRampClip();
    ASSERT_TRUE(manager.play());
    pull(22050);
    manager.pause();
    EXPECT_FALSE((bool) manager.getTransportState()["isPlaying"]);
    EXPECT_NEAR(positionSeconds(), 0.5, 1e-6);
    // Blocks are still pulled while paused; the position must stay at 0.5 s instead of gaining the
    // 4096 samples.
    pull(4096);
    EXPECT_NEAR(positionSeconds(), 0.5, 1e-6);

    // Playing resumes so that stop is tried on a moving transport, away from zero.
    manager.play();
    pull(4410);
    manager.stop();
    EXPECT_EQ(positionSeconds(), 0.0);
}

TEST_F(TransportFixture, StopDuringARenderLeavesTheTransportButMovesToZero)
{
    ASSERT_TRUE(manager.play());
    pull(4410);
    // With this flag raised, stop leaves the transport playing and only moves its position to
    // zero.
    manager.renderInProgress = true;
    manager.stop();
    EXPECT_TRUE(edit().getTransport().isPlaying());
    pull(512); // a seek while playing takes effect at the next block
    // One block on from zero is 512 samples. Without the move the position would be 4410 + 512
    // samples, about 0.112 s.
    EXPECT_NEAR(edit().getTransport().getPosition().inSeconds(), 512.0 / 44100.0, 1e-9);
    manager.renderInProgress = false;
}

TEST_F(TransportFixture, AHeldNoteSoundsOnThroughATempoChangeWhilePlaying)
{
    // The built-in synth holding one note for the clip's four beats (2 s at 120 BPM).
    auto* t = track(create("instrument"));
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->getPluginList().insertPlugin(audioengine::Plugin::create("SYNTH"), 0), nullptr);
    auto clip = t->insertMIDIClip("m", { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(2.0) });
    ASSERT_NE(clip, nullptr);
    clip->getSequence().addNote(60, audioengine::BeatPosition::fromBeats(0.0), audioengine::BeatDuration::fromBeats(4.0), 100, 0, nullptr);
    edit().getTransport().dispatchPendingRebuild();
    ASSERT_TRUE(manager.play());

    // Root mean square of count samples starting at from. The caller keeps from + count within the
    // vector and count above zero.
    const auto rms = [](const std::vector<float>& v, size_t from, size_t count) {
        double sum = 0.0;
        for (size_t i = from; i < from + count; ++i)
            sum += (double) v[i] * v[i];
        return std::sqrt(sum / (double) count);
    };
    const auto before = pull(22050); // half a second: beat 1
    // The reference level comes from 0.25 s to 0.5 s, which leaves out the start of the note.
    const auto held = rms(before, 11025, 11025);
    // A nearly silent reference would make the half-level limit below meaningless.
    ASSERT_GT(held, 0.01);

    // Slower, then faster: the note lasts its four beats at the new tempo, and
    // playing goes on from the beat it had reached.
    for (const double bpm : { 60.0, 90.0 })
    {
        SCOPED_TRACE(bpm);
        manager.setTempo(bpm);
        const auto after = pull(22050);
        // Ten windows of 2205 samples (50 ms) are measured one by one, so a short dropout right
        // after the change cannot hide in an average over the half second.
        for (size_t at = 0; at + 2205 <= after.size(); at += 2205)
            EXPECT_GT(rms(after, at, 2205), 0.5 * held) << "50 ms from " << (double) at / 44100.0 << " s after the change";
    }
    // Beat 1 plus half a second at 60 BPM and half a second at 90 BPM.
    EXPECT_NEAR(manager.getTransportState()["position"]["ticks"].operator double(), 960.0 * 2.25, 10.0);
}

TEST_F(TransportFixture, TempoAndTimeSignatureKeepTheEnginesLimits)
{
    struct Case
    {
        double bpm, expected;
    };
    // Zero, negative and infinite tempos end at 120, a huge finite one is held to 1000, and an
    // ordinary one passes unchanged.
    for (auto c : { Case { 0.0, 120.0 }, Case { -5.0, 120.0 }, Case { 1.0e9, 1000.0 },
                    Case { std::numeric_limits<double>::infinity(), 120.0 }, Case { 140.0, 140.0 } })
    {
        // A new edit for each case keeps the 1000 BPM of one case from carrying into the infinite
        // one, which expects 120.
        manager.createNewEdit();
        manager.setTempo(c.bpm);
        EXPECT_EQ((double) manager.getTransportState()["tempoBpm"], c.expected) << c.bpm;
    }

    // An invalid signature leaves 4/4 in the state.
    manager.setTimeSignature(0, 0);
    auto sig = manager.getTransportState()["timeSignature"];
    EXPECT_EQ((int) sig["numerator"], 4);
    EXPECT_EQ((int) sig["denominator"], 4);

    manager.setTimeSignature(7, 8);
    sig = manager.getTransportState()["timeSignature"];
    EXPECT_EQ((int) sig["numerator"], 7);
    EXPECT_EQ((int) sig["denominator"], 8);
}

TEST_F(TransportFixture, StateKeysAndDefaults)
{
    auto state = manager.getTransportState();
    juce::StringArray keys;
    for (auto& p : state.getDynamicObject()->getProperties())
        keys.add(p.name.toString());

    // The joined string fixes the names and their order and allows no extra key, so adding a key
    // to the state means changing this list. isWaitingForNote is absent here and appears only once
    // the flag is set below.
    EXPECT_EQ(keys.joinIntoString(","), "isPlaying,isRecording,isCountingIn,position,tempoBpm,ticksPerBeat,"
                                        "metronomeEnabled,countInEnabled,loop,timeSignature,sampleRateMismatch,"
                                        "automationSuspended,midiRecord");
    EXPECT_EQ((int) state["ticksPerBeat"], 960);
    EXPECT_EQ(state["midiRecord"]["mergeReleaseMode"].toString(), "touch");
    EXPECT_EQ(state["midiRecord"]["inputFilter"]["mode"].toString(), "all");

    manager.setMidiRecordSettings(juce::JSON::parse(R"({"merge":true,"mergeReleaseMode":"latch",
                                                        "inputFilter":{"mode":"allExcept","types":["programChange","notes","sysex"]}})"));
    manager.waitingForNote = true;
    state = manager.getTransportState();
    EXPECT_EQ(state["midiRecord"]["mergeReleaseMode"].toString(), "latch");
    EXPECT_EQ(state["midiRecord"]["inputFilter"]["mode"].toString(), "allExcept");
    // The types come back as notes, programChange: in a different order from the input, and
    // without sysex.
    EXPECT_EQ(juce::JSON::toString(state["midiRecord"]["inputFilter"]["types"], true),
              R"(["notes", "programChange"])");
    EXPECT_TRUE((bool) state["isWaitingForNote"]);
    EXPECT_FALSE(state.hasProperty("deviceInfo"));

    // A new edit resets the record settings.
    manager.createNewEdit();
    state = manager.getTransportState();
    EXPECT_FALSE((bool) state["midiRecord"]["merge"]);
    // The new edit also ends the wait for a note, and the key disappears rather than turning
    // false.
    EXPECT_FALSE(state.hasProperty("isWaitingForNote"));
}

TEST_F(TransportFixture, CountInHoldReportsTheRecordStartUntilPassed)
{
    manager.seekToTicks(0.0);
    manager.countInRecordStart = audioengine::TimePosition::fromSeconds(2.0);
    // The hold is set up by hand, with the transport at 0 s and the record start at 2 s.
    manager.countInHoldActive = true;

    auto state = manager.getTransportState();
    EXPECT_TRUE((bool) state["isCountingIn"]);
    // During the hold the state gives the record start, 2000 ms, instead of the real position of
    // 0.
    EXPECT_NEAR((double) state["position"]["millis"], 2000.0, 1e-6);
    // Reading the state before the record start also marks the pre-roll as seen, so
    // getTransportState is not a pure read.
    EXPECT_TRUE(manager.countInPreRollSeen);

    // At 2.5 s the transport has passed the record start: the real position is reported again and
    // the hold is dropped.
    manager.seekToTicks(manager.timeToTicks(audioengine::TimePosition::fromSeconds(2.5)));
    state = manager.getTransportState();
    EXPECT_FALSE((bool) state["isCountingIn"]);
    EXPECT_NEAR((double) state["position"]["millis"], 2500.0, 1e-6);
    EXPECT_FALSE(manager.countInHoldActive);
}

TEST(PluginWindowTransportState, CopiesWithDefaults)
{
    auto reduced = EngineManager::getPluginWindowTransportState(juce::JSON::parse(R"({"isPlaying":true})"), false);
    // Only isPlaying was given, so the other values are defaults. With false as the second
    // argument there is no position key.
    EXPECT_EQ(juce::JSON::toString(reduced, true),
              R"({"tempoBpm": 120.0, "timeSignature": null, "isPlaying": true, "isRecording": false, )"
              R"("isCountingIn": false, "ticksPerBeat": 960, "automationSuspended": false})");

    auto withPosition = EngineManager::getPluginWindowTransportState(juce::JSON::parse(R"({"position":{"ticks":1}})"), true);
    EXPECT_EQ((int) withPosition["position"]["ticks"], 1);
}

TEST_F(TransportFixture, PlayIsRefusedByASampleRateBlock)
{
    manager.sampleRateBlocked = true;
    // The refusal must show both in the return value and in a transport that has not started.
    EXPECT_FALSE(manager.play());
    EXPECT_FALSE(edit().getTransport().isPlaying());
}

// Recording control over a real engine session: every refusal with its
// sentence and flag, count-in with a held seek and its restart, the stop
// during a count-in, wait-for-note, and what a new edit resets.
#include "RecorderFixture.h"

using namespace tarnvelle::test;

namespace
{
// Starts and stops takes on a real session and checks the transport, the reported state and the
// recorded audio after each step. Time moves only when a test steps the device by blocks of 512
// samples, about 10.7 ms at 48 kHz, so positions can be worked out exactly. During a count-in the
// tests call countInWatch themselves after stepping, and that call is where the count-in take
// gives way to the real one. With wait-for-note, a hardware note passed in by hand starts the
// recording instead.
struct RecorderTest : public RecorderFixture
{
    // A copy of one start's outcome. The text and flags live on in the engine and recorder, where
    // the next start changes them.
    struct Refusal
    {
        bool started;
        juce::String text;
        bool loopTooShort, bounceStillFinishing, inputRefused;
    };

    Refusal attempt()
    {
        // The start has to run before the text and flags are read, or they would describe the
        // attempt before.
        const bool started = recorder->startRecording(20.0);
        return { started, engine().lastRecordingError, recorder->loopTooShort, recorder->bounceStillFinishing,
                 recorder->inputRefused };
    }
};
} // namespace

TEST_F(RecorderTest, RefusalsAreWordedForTheUserAndSetTheirOwnFlag)
{
    openAt(48000.0);

    // Nothing armed: no take, no text.
    auto r = attempt();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(recorder->isTakeActive());

    const auto vox = armed("Vox");

    // A loop of half a second.
    engine().setLoopRange(0.0, ticksAt(0.5));
    // Half a second is 960 ticks at 120 BPM, under the one-second minimum.
    r = attempt();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.text, "The loop is shorter than 1 second. Make the loop at least 1 second long to loop record.");
    EXPECT_TRUE(r.loopTooShort);
    // With the loop off, the refusals that follow cannot come from its length.
    engine().setLoopEnabled(false);

    // The input is a track that is no longer in the session.
    auto* route = new juce::DynamicObject();
    // The juce::var made from this object below shares ownership by reference count, so nothing
    // here deletes it.
    route->setProperty("type", "track");
    route->setProperty("sourceId", "123456");
    engine().inputRoutes[EngineManager::nativeKeyOf(t(vox))] = juce::var(route);
    r = attempt();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.text, "Vox's input is no longer in the session, so there is nothing to record. Choose another input with "
                      "the Input menu on its track, then press Record again.");
    EXPECT_TRUE(r.inputRefused);
    // The flag from the loop refusal must be gone: a start clears what an earlier one left.
    EXPECT_FALSE(r.loopTooShort);
    engine().inputRoutes.erase(EngineManager::nativeKeyOf(t(vox)));

    // A device action waits in the queue.
    bool busy = true;
    // The hold captures busy by reference, so the queued action keeps waiting until the variable
    // turns false further down.
    const auto hold = engine().takeDeviceBusyHold([&] { return busy; });
    engine().runDeviceActionAsync("waiting", "", "", 0, {}, [] { return juce::var(); }, [](const juce::var&) {});
    r = attempt();
    EXPECT_EQ(r.text, "Cannot record while the audio device is being changed. Try again in a moment.");
    EXPECT_FALSE(r.inputRefused);
    busy = false;
    engine().releaseDeviceBusyHold(hold);

    // A bounce is finishing; then a start during a take answers for itself,
    // not with the flag of the refusal before it.
    engine().renderInProgress = true;
    r = attempt();
    EXPECT_EQ(r.text, "A bounce is still finishing. Try again in a moment.");
    EXPECT_TRUE(r.bounceStillFinishing);
    engine().renderInProgress = false;

    engine().setMidiRecordSettings(juce::JSON::parse(R"({"waitForNote": true})"));
    // This start must succeed, as the next attempt needs a running take to collide with.
    ASSERT_TRUE(recorder->startRecording(20.0));
    r = attempt();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.text, "A recording take is already active");
    EXPECT_FALSE(r.bounceStillFinishing);
    EXPECT_TRUE(recorder->isTakeActive()) << "the running take is left alone";
    recorder->stopRecording(false);
    EXPECT_FALSE(recorder->isTakeActive());
}

TEST_F(RecorderTest, AnEngineRefusalForMissingInputsBecomesTheUsersSentence)
{
    openAt(48000.0);
    // A bus armed with no input: the engine finds nothing to record.
    const auto bus = engine().createBusTrack("Bus", {}, 2)["id"].toString();
    auto* none = new juce::DynamicObject();
    none->setProperty("type", "none");
    engine().setTrackInputRouting(bus, juce::var(none));
    // Arming succeeds even without an input, so the refusal comes from the start and not from
    // here.
    ASSERT_TRUE((bool) engine().setTrackArm(bus, true)["isArmed"]);
    const auto r = attempt();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.text, "No armed track has an input to record from. Choose an input for the armed track with the "
                      "Input menu on its track, then press Record again.");
    EXPECT_TRUE(r.inputRefused);
    // The engine refuses after the start was asked for, so neither the recorder nor the transport
    // may be left in a half-started take.
    EXPECT_FALSE(recorder->isTakeActive());
    EXPECT_FALSE(transport().isRecording());
}

TEST(RecorderWithoutEdit, StartRefusesSilentlyAndStopDoesNothing)
{
    EngineManager manager;
    // Declared after the manager it is built on, so it is destroyed first.
    RecordingManager recorder(manager);
    EXPECT_FALSE(recorder.startRecording(20.0));
    EXPECT_EQ(manager.lastRecordingError, "");
    recorder.stopRecording(true);
    EXPECT_FALSE(recorder.isTakeActive());
}

TEST_F(RecorderTest, ACountInHoldsASeekAndRestartsRecordingThereWithoutAnother)
{
    openAt(48000.0);
    // Has to be set before the start. The fixture's constructor removes this property, so other
    // tests begin without a count-in.
    engine().getEngine().getPropertyStorage().setProperty("countInMode", 1);
    const auto vox = armed("Vox");
    engine().seekToTicks(ticksAt(4.0));

    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    // Four beats at 120 BPM take 2 s, so the playhead goes from 4.0 back to 2.0.
    EXPECT_NEAR(position(), 2.0, 1e-9);
    auto state = engine().getTransportState();
    EXPECT_TRUE((bool) state["isCountingIn"]);
    // While counting in, the state reports where the take will start and not where the playhead
    // is.
    EXPECT_DOUBLE_EQ((double) state["position"]["millis"], 4000.0);
    // Four beats and half a beat of lead at 20 ms buckets.
    EXPECT_EQ(recorder->getPeakAlignmentSkipBuckets(key(vox)), 112);

    step(10);
    recorder->countInWatch();
    engine().seekToTicks(ticksAt(6.0));
    // Ten blocks are about 0.107 s, so the playhead should be near 2.107. The seek to 6.0 is held:
    // it changes the reported position but does not move the transport.
    EXPECT_GT(position(), 2.0);
    EXPECT_LT(position(), 2.2);
    state = engine().getTransportState();
    EXPECT_TRUE((bool) state["isCountingIn"]);
    EXPECT_DOUBLE_EQ((double) state["position"]["millis"], 6000.0);

    // 12 ms before the take start the count-in take goes and recording restarts.
    double lastBefore = 0.0;
    // The limit of 400 blocks is about 4.3 s, well over the 1.9 s left, so a count-in that never
    // ends fails the check below instead of hanging.
    for (int i = 0; i < 400 && recorder->isCountInActive(); ++i)
    {
        // Read before the step, so after the loop it holds the position one block before the
        // count-in ended.
        lastBefore = position();
        step(1);
        recorder->countInWatch();
    }
    ASSERT_FALSE(recorder->isCountInActive());
    EXPECT_LT(lastBefore, 4.0 - 0.012);
    EXPECT_TRUE(transport().isRecording());
    // Exactly 6.0, because the restart happens inside countInWatch and no block has been stepped
    // since.
    EXPECT_DOUBLE_EQ(position(), 6.0);
    EXPECT_DOUBLE_EQ(recorder->getRecordStartSeconds(), 6.0);
    EXPECT_FALSE((bool) engine().getTransportState()["isCountingIn"]);
    // No second count-in was added, so there are no lead buckets to skip.
    EXPECT_EQ(recorder->getPeakAlignmentSkipBuckets(key(vox)), 0);

    // Taken before the next block, so it is the device index of the new take's first sample.
    const auto deviceStart = device()->getSamplesCalledBack();
    step(94);   // about a second
    recorder->stopRecording(false);
    EXPECT_FALSE(transport().isRecording());

    ASSERT_EQ(t(vox).getClips().size(), 1) << "the count-in take leaves nothing";
    auto* clip = dynamic_cast<audioengine::WaveAudioClip*>(t(vox).getClips()[0]);
    ASSERT_NE(clip, nullptr);
    EXPECT_DOUBLE_EQ(clip->getPosition().getStart().inSeconds(), 6.0);
    const auto left = readChannel(clip->getAudioFile(), 0);
    // 94 blocks of 512 make 48128 samples: no block may be lost at either end.
    ASSERT_EQ(left.size(), 94u * 512u);
    // The input ramp moves by 0.00001 per sample, so a shift of a single sample already exceeds
    // the tolerance. A stride of 331 shares no factor with 512, so the checks fall at different
    // places within the blocks.
    for (size_t j = 0; j < left.size(); j += 331)
        ASSERT_NEAR(left[j], inputSignal(0, deviceStart + (juce::int64) j), 2e-7) << j;
}

TEST_F(RecorderTest, AStopDuringTheCountInReturnsToTheTakeStartOrTheHeldSeek)
{
    openAt(48000.0);
    engine().getEngine().getPropertyStorage().setProperty("countInMode", 1);
    const auto vox = armed("Vox");

    // The first pass has no seek and must return to 4.0, the second holds one and must land on
    // 6.0.
    for (const std::optional<double> seek : { std::optional<double>(), std::optional<double>(6.0) })
    {
        engine().seekToTicks(ticksAt(4.0));
        ASSERT_TRUE(recorder->startRecording(20.0));
        // Twenty blocks are about 0.21 s, so the stop falls well inside the 2 s count-in.
        step(20);
        recorder->countInWatch();
        if (seek.has_value())
            engine().seekToTicks(ticksAt(*seek));
        recorder->stopRecording(false);

        EXPECT_FALSE(transport().isPlaying());
        EXPECT_DOUBLE_EQ(position(), seek.value_or(4.0));
        EXPECT_FALSE((bool) engine().getTransportState()["isCountingIn"]);
        EXPECT_EQ(t(vox).getClips().size(), 0);
        EXPECT_FALSE(recorder->isTakeActive());
    }
}

TEST_F(RecorderTest, WaitForNoteStartsOnTheFirstHardwareNoteWithItsTriggerNote)
{
    openAt(48000.0);
    installMidiInput();
    const auto keys = armed("Keys", "midi");
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"waitForNote": true})"));

    ASSERT_TRUE(recorder->startRecording(0.0));
    // Waiting already counts as an active take although the transport is not recording yet.
    EXPECT_TRUE(recorder->isTakeActive());
    EXPECT_FALSE(transport().isRecording());
    EXPECT_TRUE((bool) engine().getTransportState()["isWaitingForNote"]);
    // The start was given an interval of 0.0, yet 20 ms is in use: zero is replaced and not taken
    // as it is.
    EXPECT_DOUBLE_EQ(recorder->getPeakIntervalMs(), 20.0);

    // A note-off while waiting counts for nothing.
    EXPECT_FALSE(recorder->handleHardwareNote(false, 60, 0, 0));
    EXPECT_TRUE(recorder->isWaitingForNote());

    // The velocity passed is 0 on purpose. The live note below shows 1, so a trigger note is
    // raised to the lowest audible velocity.
    ASSERT_TRUE(recorder->handleHardwareNote(true, 62, 0, 3));
    EXPECT_TRUE(transport().isRecording());
    EXPECT_FALSE(engine().waitingForNote);
    // Once the wait is over the property is absent, not merely false.
    EXPECT_FALSE(engine().getTransportState().hasProperty("isWaitingForNote"));

    step(47);   // half a second
    recorder->handleHardwareNote(false, 62, 0, 4);   // another channel: the trigger note still sounds
    auto notes = recorder->getLiveMidiNotes(key(keys), true);
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ((int) notes[0]["pitch"], 62);
    EXPECT_EQ((int) notes[0]["velocity"], 1);
    EXPECT_EQ((int) notes[0]["channel"], 3);
    EXPECT_TRUE((bool) notes[0]["addToRecording"]);
    const double growing = notes[0]["durationTicks"];
    // 47 blocks are about 0.501 s, or some 962.6 ticks. The length grows with the transport
    // because the note is still held.
    EXPECT_NEAR(growing, ticksAt(47 * 512 / 48000.0), 1.0);

    step(47);
    recorder->stopRecording(false);
    const double frozen = recorder->getLiveMidiNotes(key(keys), true)[0]["durationTicks"];
    EXPECT_GT(frozen, growing);
    step(20);
    // After the stop the device keeps running, but the note's length must not grow any further.
    EXPECT_DOUBLE_EQ((double) recorder->getLiveMidiNotes(key(keys), true)[0]["durationTicks"], frozen);
}

TEST_F(RecorderTest, AStopBeforeTheNoteLeavesTheTransportPlaying)
{
    openAt(48000.0);
    installMidiInput();
    armed("Keys", "midi");
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"waitForNote": true})"));
    ASSERT_TRUE(engine().play());
    step(5);

    // The transport was playing before the wait began, so a stop that ends only the wait has to
    // leave it playing.
    ASSERT_TRUE(recorder->startRecording(20.0));
    recorder->stopRecording(false);
    EXPECT_TRUE(transport().isPlaying());
    EXPECT_FALSE(transport().isRecording());
    EXPECT_FALSE(recorder->isTakeActive());
    EXPECT_FALSE(engine().waitingForNote);
}

TEST_F(RecorderTest, ANewEditResetsTheRecordSettingsAndTheWait)
{
    openAt(48000.0);
    installMidiInput();
    armed("Keys", "midi");
    // Each setting differs from the value expected after the reset, so one that was carried over
    // would show.
    engine().setMidiRecordSettings(juce::JSON::parse(
        R"({"merge": true, "mergeReleaseMode": "latch", "waitForNote": true, "inputFilter": {"mode": "only", "types": ["notes"]}})"));
    ASSERT_TRUE(recorder->startRecording(20.0));
    // The note ends the wait and starts the take, which is when the active settings are checked.
    ASSERT_TRUE(recorder->handleHardwareNote(true, 60, 100, 0));
    EXPECT_TRUE(engine().activeMidiRecordSettings.has_value());
    recorder->stopRecording(true);

    engine().createNewEdit();
    const auto state = engine().getTransportState();
    // The JSON is compared as text, so the order of the properties matters as well as their
    // values.
    EXPECT_EQ(juce::JSON::toString(state["midiRecord"], true),
              R"({"merge": false, "mergeReleaseMode": "touch", "waitForNote": false, "inputFilter": {"mode": "all", "types": []}})");
    EXPECT_FALSE(engine().activeMidiRecordSettings.has_value());
    EXPECT_FALSE(engine().waitingForNote);
}

// The count shown is the click that sounded last. A tempo change during a
// count-in from the top (before the song's start) keeps the clicks the count
// has left, at the new tempo, and the take still starts at 1.1.1.
TEST_F(RecorderTest, TheCountInCountsItsClicksAndATempoChangeKeepsThoseLeft)
{
    openAt(48000.0);
    engine().getEngine().getPropertyStorage().setProperty("countInMode", 1);
    const auto vox = armed("Vox");
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    // The take starts at 0, so the four beats of count-in run from -2.0 s, before the song begins.
    EXPECT_NEAR(position(), -2.0, 1.0 / 48000.0);

    std::vector<int> counted;
    juce::int64 deviceAtTakeStart = -1;
    // Steps a block; false once the count-in is over. `secondsPerBeat` is the
    // tempo the count runs at from `origin`, where its first click would be.
    const auto stepAndCount = [&](double origin, double secondsPerBeat) {
        step(1);
        recorder->countInWatch();
        const auto state = engine().getTransportState();
        if (! (bool) state["isCountingIn"])
            return false;
        // At -1.25 s with origin -2.0 and 0.5 s a beat, 1.5 beats have passed, which gives click
        // 2. The tiny addition keeps a position right on a beat from rounding down to the click
        // before.
        const auto expected = (int) std::floor((position() - origin) / secondsPerBeat + 1.0e-9) + 1;
        EXPECT_EQ((int) state["countInBeat"], expected) << "at " << position() << " s";
        // Adds a number only when it changes, so the list holds one entry for each click and not
        // one for each block.
        if (counted.empty() || counted.back() != (int) state["countInBeat"])
            counted.push_back((int) state["countInBeat"]);
        return true;
    };

    // Two clicks and a half at 120 BPM, then the tempo halves.
    while (position() < -1.25)
        ASSERT_TRUE(stepAndCount(-2.0, 0.5));
    // At 120 BPM a second holds two beats, so about -1.243 s leaves some 2.485 beats. At 60 BPM a
    // beat lasts one second, so the same number is the new distance from the start in seconds.
    const auto beatsLeft = -position() * 2.0;
    engine().setTempo(60.0);
    EXPECT_TRUE((bool) engine().getTransportState()["isCountingIn"]);
    EXPECT_EQ((int) engine().getTransportState()["countInBeat"], 2) << "the count stays on its click";
    EXPECT_NEAR(position(), -beatsLeft, 1.0 / 48000.0) << "what is left of the count plays at 60 BPM";
    EXPECT_NEAR(position() * 48000.0, std::round(position() * 48000.0), 1.0e-6) << "on a whole sample";

    // 1000 blocks are over 10 s, far more than the roughly 2.5 s left, so the loop ends even if
    // the count-in does not.
    for (int i = 0; i < 1000; ++i)
    {
        const auto before = (juce::int64) std::llround(position() * 48000.0);
        const auto deviceBefore = device()->getSamplesCalledBack();
        // Four beats at 60 BPM put the first click at -4.0 s, although the playhead was never
        // there.
        if (! stepAndCount(-4.0, 1.0))
        {
            // Gives the device sample that falls on song position 0. With the position at -200
            // samples and the device at 100000, it is 100200.
            deviceAtTakeStart = deviceBefore - before;
            break;
        }
    }
    EXPECT_EQ(counted, (std::vector<int> { 1, 2, 3, 4 })) << "every click counted, none skipped";
    // The value stays at -1 if the loop ran out before the count-in ended.
    ASSERT_GE(deviceAtTakeStart, 0) << "the count-in ended";
    EXPECT_TRUE(transport().isRecording());
    EXPECT_DOUBLE_EQ(recorder->getRecordStartSeconds(), 0.0);

    step(50);
    recorder->stopRecording(false);
    ASSERT_EQ(t(vox).getClips().size(), 1);
    auto* clip = dynamic_cast<audioengine::WaveAudioClip*>(t(vox).getClips()[0]);
    ASSERT_NE(clip, nullptr);
    EXPECT_DOUBLE_EQ(clip->getPosition().getStart().inSeconds(), 0.0) << "the take starts at 1.1.1";
    const auto left = readChannel(clip->getAudioFile(), 0);
    // Without this, an unreadable or empty file would pass, as the loop below would check nothing.
    ASSERT_FALSE(left.empty());
    for (size_t j = 0; j < std::min<size_t>(left.size(), 4096); j += 97)
        ASSERT_NEAR(left[j], inputSignal(0, deviceAtTakeStart + (juce::int64) j), 2e-7) << "the take's sample " << j << " is the input at 1.1.1";
}

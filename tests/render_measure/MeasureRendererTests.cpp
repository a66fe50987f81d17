// The measurement renderer on real renders of small sessions (loudness,
// spectrum and masking, listening captures), on a stand-in render whose
// timing the test decides (busy, queue, cancel, time-out), and its bridge rows.
#include "MeasureFixture.h"

#include "render/BounceManager.h"
#include "render/MeasurementCommands.h"
#include "engine/routing/SendManager.h"

#include <gtest/gtest.h>

using namespace tarnvelle::test;

namespace
{
// Takes an amplitude and not a power, hence the factor 20: 0.9 gives about -0.92 dB.
double db(double amplitude) { return 20.0 * std::log10(amplitude); }

// Anything but an array gives an empty list instead of a failure, so a size assertion belongs
// before values are read by index.
juce::Array<double> numbers(const juce::var& list)
{
    juce::Array<double> values;
    if (auto* array = list.getArray())
        for (const auto& v : *array)
            values.add((double) v);
    return values;
}
} // namespace

struct Measure : MeasureFixture
{
};

TEST_F(Measure, ASineTrackIsMeasuredPerIntervalWithMissingTracksBesideIt)
{
    const auto id = track("sine");
    region(id, 0.0, 10.0, [](int i) { return sine(i, 0.5f); }, "s");

    // The requested 250 ms is not a whole number of 100 ms windows, so it becomes three windows,
    // 300 ms.
    const auto r = measure({ id, "nope" }, 0.0, 10.0, 250.0);
    ASSERT_TRUE(r.isObject()) << r.toString();
    EXPECT_TRUE((bool) r["success"]);
    EXPECT_EQ((double) r["intervalMs"], 300.0);
    ASSERT_EQ(r["tracks"].size(), 2);
    const auto t = r["tracks"][0];
    EXPECT_EQ(t["trackId"].toString(), id);
    EXPECT_EQ((double) t["intervalMs"], 300.0);
    const auto rms = numbers(t["rmsDb"]), peaks = numbers(t["peakDb"]);
    // 10 s hold 100 windows: 33 intervals of three windows and a last one with the single window
    // left over.
    ASSERT_EQ(rms.size(), 34);
    ASSERT_EQ(peaks.size(), 34);
    // The mono clip plays on both channels through the centred fader.
    for (int i = 0; i < 33; ++i)
        EXPECT_NEAR(peaks[i] - rms[i], 3.01, 0.05) << i;
    EXPECT_NEAR((double) t["maxPeakDb"] - (double) t["integratedRmsDb"], 3.01, 0.05);
    EXPECT_EQ((juce::int64) t["clippedSampleCount"], 0);
    EXPECT_FALSE(t.hasProperty("mastering"));

    // An unknown track doesn't fail the request. It keeps its place in the list and carries an
    // error in place of the levels.
    const auto missing = r["tracks"][1];
    EXPECT_EQ(missing["trackId"].toString(), "nope");
    EXPECT_EQ((double) missing["intervalMs"], 300.0);
    EXPECT_EQ(missing["error"].toString(), "Track nope does not exist");
    EXPECT_FALSE(missing.hasProperty("rmsDb"));
}

TEST_F(Measure, AMutedTrackIsSilentAndTheMasterCarriesTheMasteringAnalysis)
{
    const auto loud = track("loud");
    region(loud, 0.0, 2.0, [](int i) { return sine(i, 0.9f); }, "l");
    const auto muted = track("muted");
    // A constant at full scale would raise the RMS, the peak and the clipped count at once if any
    // of it got past the mute.
    region(muted, 0.0, 2.0, [](int) { return 1.0f; }, "m");
    engine.setTrackMute(muted, true);

    // The master stands between the two tracks to show that results follow the order of the
    // request.
    const auto r = measure({ muted, "999", loud }, 0.0, 2.0);
    ASSERT_TRUE(r.isObject()) << r.toString();
    const auto m = r["tracks"][0];
    // Silence is reported as the floor of -100 dB, not as minus infinity or a missing value.
    for (const auto v : numbers(m["rmsDb"]))
        EXPECT_EQ(v, -100.0);
    for (const auto v : numbers(m["peakDb"]))
        EXPECT_EQ(v, -100.0);
    EXPECT_EQ((double) m["integratedRmsDb"], -100.0);
    EXPECT_EQ((double) m["maxPeakDb"], -100.0);
    EXPECT_EQ((juce::int64) m["clippedSampleCount"], 0);

    const auto master = r["tracks"][1];
    EXPECT_EQ(master["trackId"].toString(), "999");
    ASSERT_TRUE(master.hasProperty("mastering"));
    EXPECT_TRUE(master["mastering"].hasProperty("integratedLufs")) << juce::JSON::toString(master["mastering"]);
    // The master's peak is that of the loud track alone; the muted constant would have pushed it
    // higher.
    EXPECT_NEAR((double) master["maxPeakDb"], db(0.9), 0.05);
    EXPECT_FALSE(r["tracks"][2].hasProperty("mastering"));
}

TEST_F(Measure, WindowsPerIntervalFollowTheRangeAndTheRequest)
{
    FakeMeasureRender fake;
    fake.install(renderer);
    // Set before any request, so each render ends at once. No audio passes the taps, and only the
    // interval arithmetic is tested.
    fake.state->finish = true;
    track("t");

    struct Case
    {
        double seconds, intervalMs;
        int intervals;
        double effectiveMs;
    };
    // An hour at 100 ms would need 36000 intervals; it is held to 600, each of 60 windows or 6000
    // ms. An interval of 0 falls back to 500 ms. 0.25 s needs three windows, the last one partly
    // filled, so asking for 10000 ms gives one interval of 300 ms.
    const std::vector<Case> cases {
        { 3600.0, 100.0, 600, 6000.0 }, { 10.0, 0.0, 20, 500.0 },  { 10.0, 100.0000001, 100, 100.0 },
        { 1.0, 100.0, 10, 100.0 },      { 0.05, 100.0, 1, 100.0 }, { 0.25, 100.0, 3, 100.0 },
        { 0.25, 10000.0, 1, 300.0 },
    };
    for (const auto& c : cases)
    {
        const auto r = measure({ "999" }, 0.0, c.seconds, c.intervalMs);
        ASSERT_TRUE(r.isObject()) << c.seconds << ": " << r.toString();
        EXPECT_EQ((double) r["intervalMs"], c.effectiveMs) << c.seconds << " s at " << c.intervalMs;
        EXPECT_EQ(r["tracks"][0]["rmsDb"].size(), c.intervals) << c.seconds << " s at " << c.intervalMs;
        // The answer arrives before the renderer is free; without this wait the next case could be
        // refused as busy.
        ASSERT_TRUE(waitIdle());
    }
}

TEST_F(Measure, TheLastShortWindowExpectsOnlyItsOwnSamples)
{
    const auto id = track("dc");
    region(id, 0.0, 1.0, [](int) { return 0.5f; }, "dc");
    // 0.25 s makes windows of 0.1, 0.1 and 0.05 s. If the last were averaged over a full window's
    // samples, half its power would be missing and it would read about 3 dB low.
    const auto r = measure({ id }, 0.0, 0.25);
    const auto rms = numbers(r["tracks"][0]["rmsDb"]);
    ASSERT_EQ(rms.size(), 3);
    // A constant: every window, the 0.05 s one included, has the same level.
    EXPECT_NEAR(rms[2], rms[0], 0.01);
}

// Refusals arrive as strings that start with "error: " through the same callback as results. The
// listening rows share one message whichever part of the rule fails: length, number of tracks,
// negative start or infinite end.
TEST_F(Measure, RangesAndRequestsThatCannotBeMeasuredAreRefused)
{
    track("t");
    struct Case
    {
        juce::StringArray ids;
        double start, end;
        bool listening;
        juce::String error;
    };
    const juce::String listeningRule = "error: Listening captures require one track and a finite range of at most 30 seconds";
    const std::vector<Case> cases {
        { { "999" }, 2.0, 2.0, false, "error: There is no session content in that range to measure" },
        { { "999" }, 0.0, 1e12, false, "error: The measurement range is too long" },
        { { "999" }, 0.0, 4.0 * 3600.0 + 1.0, false, "error: The measurement range is too long" },
        { { "999" }, 0.0, 30.001, true, listeningRule },
        { { "999", "1" }, 0.0, 1.0, true, listeningRule },
        { { "999" }, -0.5, 1.0, true, listeningRule },
        { { "999" }, 0.0, std::numeric_limits<double>::infinity(), true, listeningRule },
        { { "missing" }, 0.0, 1.0, true, "error: Requested listening track does not exist" },
    };
    for (const auto& c : cases)
    {
        Answers a;
        renderer.measureAsync(c.ids, c.start, c.end, 100.0, a.callback(), nullptr, c.listening);
        ASSERT_TRUE(waitFor(a));
        EXPECT_EQ(a.text(), c.error) << c.end;
        // One refusal gives exactly one answer, and the wait for idle below shows that it doesn't
        // leave the renderer busy.
        EXPECT_EQ(a.count(), 1u);
        ASSERT_TRUE(waitIdle());
    }

    Answers five;
    renderer.measureSpectrumAsync({ "1", "2", "3", "4", "5" }, 0.0, 1.0, five.callback(), nullptr);
    // Read without pumping the message loop: the limit is checked inside the call itself, before
    // anything is started.
    EXPECT_EQ(five.text(), "error: At most 4 tracks can be measured in one spectrum call"); // at once
    EXPECT_TRUE(renderer.isIdle());

}

TEST_F(Measure, SpectrumAndMaskingCompareEveryPairOfMeasuredTracks)
{
    const auto a = track("a");
    const auto b = track("b");
    const auto silent = track("silent");
    const auto low = track("low");
    region(a, 0.0, 2.0, [](int i) { return sine(i, 0.5f); }, "a");
    region(b, 0.0, 2.0, [](int i) { return sine(i, 0.5f); }, "b");
    region(low, 0.0, 2.0, [](int i) { return 0.5f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 60.0 * i / 44100.0); }, "low");

    const auto r = spectrum({ a, b, silent, low }, 0.0, 2.0);
    ASSERT_TRUE(r.isObject()) << r.toString();
    EXPECT_EQ((double) r["sampleRate"], 44100.0);
    ASSERT_EQ(r["tracks"].size(), 4);
    // Four tracks make six pairs, in request order: a-b, a-silent, a-low, b-silent, b-low,
    // silent-low. The indices below rely on that order.
    ASSERT_EQ(r["masking"].size(), 6);

    const auto same = r["masking"][0];
    EXPECT_EQ(same["trackIdA"].toString(), a);
    EXPECT_EQ(same["trackIdB"].toString(), b);
    EXPECT_NEAR((double) same["overlapScore"], 1.0, 1e-9);
    EXPECT_NEAR((double) same["quieterCoveredPct"], 100.0, 1e-9);
    ASSERT_GE(same["bands"].size(), 1);
    // Both tracks hold the same sine, so every reported band must match exactly, without a
    // tolerance.
    for (const auto& band : *same["bands"].getArray())
        EXPECT_EQ((double) band["levelDbA"], (double) band["levelDbB"]);

    for (const int pair : { 1, 3, 5 }) // every pair with the silent track
    {
        // With nothing to compare, the score is absent instead of 0, which would read as two
        // audible tracks that don't overlap.
        EXPECT_TRUE(r["masking"][pair]["overlapScore"].isVoid()) << pair;
        EXPECT_EQ(r["masking"][pair]["bands"].size(), 0);
    }
    EXPECT_LT((double) r["masking"][2]["overlapScore"], 0.01); // 1 kHz against 60 Hz
    ASSERT_TRUE(waitIdle());

    const auto missing = spectrum({ a, "gone" }, 0.0, 1.0);
    EXPECT_EQ(missing["tracks"][1]["error"].toString(), "Track gone does not exist");
    // The missing track keeps its entry in the list, but one measured track alone makes no pair.
    EXPECT_EQ(missing["masking"].size(), 0);
}

// The master, and a bus a track reaches through its output or a send, hold
// that track: "Master covers 100 % of Track 2" says nothing. Such pairs are
// left out; tracks side by side, and a bus beside a track it does not sum, stay.
TEST_F(Measure, MaskingLeavesOutTheMasterAndTheBusesThatSumATrack)
{
    // The raw object is handed to a juce::var, whose reference count then owns it.
    const auto route = [](const juce::String& bus) {
        auto* o = new juce::DynamicObject();
        o->setProperty("type", "bus");
        o->setProperty("targetId", bus);
        return juce::var(o);
    };
    const auto a = track("a");
    const auto b = track("b");
    const auto c = track("c");
    const auto bus = engine.createBusTrack("Bus", {}, 2)["id"].toString();
    const auto sent = engine.createBusTrack("Sent", {}, 2)["id"].toString();
    ASSERT_TRUE(bus.isNotEmpty() && sent.isNotEmpty());
    // A string result from this call is a failure message, so the test stops if the route was not
    // made.
    ASSERT_FALSE(engine.setTrackOutputRouting(a, route(bus)).isString());
    SendManager sends { engine };
    // b keeps its normal output and also feeds the second bus, so that bus contains b only by way
    // of the send.
    ASSERT_TRUE(sends.createSend(b, sent, 0, -6.0, false, 0.0, false, {}, {}).isObject());
    for (const auto& id : { a, b, c })
        region(id, 0.0, 1.0, [](int i) { return sine(i, 0.5f); }, id);

    const auto pairsOf = [&](const juce::StringArray& ids) {
        const auto r = spectrum(ids, 0.0, 1.0);
        // Shows first that every track was measured, so a pair absent below was left out and not
        // lost to a failed track.
        EXPECT_EQ(r["tracks"].size(), ids.size()) << "every track is measured: " << r.toString();
        juce::StringArray pairs;
        if (auto* list = r["masking"].getArray())
            for (const auto& pair : *list)
                pairs.add(pair["trackIdA"].toString() + "/" + pair["trackIdB"].toString());
        // The second request would be refused as busy if it came while the first was still being
        // reaped.
        EXPECT_TRUE(waitIdle());
        return pairs.joinIntoString(" ");
    };
    // Each list of four could make six pairs. The first loses the three with the master and a with
    // its bus, which leaves two; the second loses b with the bus it sends to, which leaves five.
    const juce::StringArray withMaster { juce::String("999"), a, b, bus }, withSend { b, c, sent, bus };
    EXPECT_EQ(pairsOf(withMaster), a + "/" + b + " " + b + "/" + bus) << "none with the master, nor a with the bus it feeds";
    EXPECT_EQ(pairsOf(withSend), b + "/" + c + " " + b + "/" + bus + " " + c + "/" + sent + " " + c + "/" + bus + " " + sent + "/" + bus)
        << "none of b with the bus it sends to";
}

TEST_F(Measure, ListeningCapturesAreWholeFilesOfTheTrackAlone)
{
    const auto id = track("voice");
    region(id, 0.0, 3.0, [](int i) { return sine(i, 0.5f) + 0.1f * (float) std::sin(i * 0.0031); }, "v");
    const auto other = track("other");
    // A constant beside the voice: if it leaked into the capture, the comparison with the bounce
    // would be off by far more than one step.
    region(other, 0.0, 3.0, [](int) { return 0.25f; }, "o");

    const auto first = listen(id, 0.5, 2.5);
    ASSERT_TRUE(first.isObject()) << first.toString();
    EXPECT_TRUE((bool) first["success"]);
    // 2 s at 44100 frames per second.
    EXPECT_EQ((juce::int64) first["frameCount"], 88200);
    EXPECT_EQ(first["signalPoint"].toString(), "post-track-fader-pan-before-destination-master");
    EXPECT_FALSE((bool) first["normalized"]);
    EXPECT_EQ(first["sha256"].toString().length(), 64);
    const juce::File file(first["filePath"].toString());
    EXPECT_TRUE(file.getFileName().startsWith("tarnvelle_listening_"));
    EXPECT_EQ(file.getParentDirectory(), juce::File::getSpecialLocation(juce::File::tempDirectory));
    ASSERT_TRUE(first["processing"].isArray());
    // The tap that makes the capture is inserted for the measurement and must not be listed as
    // part of the track's own processing.
    for (const auto& p : *first["processing"].getArray())
        EXPECT_NE(p["type"].toString(), "tvLoudnessTap");
    ASSERT_TRUE(waitIdle());

    // The same samples as a 44.1 kHz bounce of the track alone, within one 24-bit step.
    BounceManager bounces(engine);
    Replies bounced;
    // The bounce takes its range in ticks where the capture takes seconds, hence the conversion.
    bounces.bounceTrackRegionAsync(0.5 * ticksPerSecond, 2.5 * ticksPerSecond, 44100, 24, false, true, false, id, bounced.reply());
    ASSERT_TRUE(BounceFixture::waitFor(bounced));
    const auto capture = readWav(file), bounce = readWav(juce::File(bounced.first()["filePath"].toString()));
    EXPECT_EQ(capture.rate, 44100.0);
    EXPECT_EQ(capture.bits, 24);
    ASSERT_EQ(capture.buffer.getNumChannels(), 2);
    // The bounce may run longer than the capture, so only the capture's frames are compared.
    ASSERT_GE(bounce.frames(), capture.frames());
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < capture.frames(); ++i)
            worst = std::max(worst, std::abs(capture.buffer.getSample(ch, i) - bounce.buffer.getSample(ch, i)));
    // 8388608 is 2 to the power 23, the number of 24-bit steps up to full scale; the factor 1.01
    // allows for float rounding.
    EXPECT_LE(worst, 1.0f / 8388608.0f * 1.01f);

    // An unchanged session: the same state digest, another file.
    const auto second = listen(id, 0.5, 2.5);
    // The digest depends on the session's state and not on the capture, so making one capture must
    // leave it unchanged for the next.
    EXPECT_EQ(second["editStateSha256"].toString(), first["editStateSha256"].toString());
    EXPECT_NE(second["filePath"].toString(), first["filePath"].toString());
    ASSERT_TRUE(waitIdle());

    // A muted track: a silent file of full length; the master: after its fader.
    engine.setTrackMute(other, true);
    // Exactly 30 s is still accepted. The clip lasts 3 s, so the file's length comes from the
    // requested range and not from the content.
    const auto muted = listen(other, 0.0, 30.0);
    ASSERT_TRUE((bool) muted["success"]) << muted.toString();
    const auto silent = readWav(juce::File(muted["filePath"].toString()));
    EXPECT_EQ(silent.frames(), 30 * 44100);
    EXPECT_EQ(silent.peak(), 0.0f);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(listen("999", 0.0, 1.0)["signalPoint"].toString(), "post-master-fader");
    ASSERT_TRUE(waitIdle());
    // The two voice captures, the muted one and the master's. The bounce made in between is not
    // counted among them.
    EXPECT_EQ(renderer.getListeningFiles().size(), 4);
}

TEST_F(Measure, TheSeventeenthKeptCaptureDeletesTheOldest)
{
    FakeMeasureRender fake;
    fake.install(renderer);
    // The render finishes without passing any audio, yet each capture still leaves a file, and
    // that is enough to test how many are kept.
    fake.state->finish = true;
    const auto id = track("t");
    juce::Array<juce::File> files;
    for (int i = 0; i < 17; ++i)
    {
        const auto r = listen(id, 0.0, 0.1);
        ASSERT_TRUE(r.isObject()) << r.toString();
        files.add(juce::File(r["filePath"].toString()));
        ASSERT_TRUE(waitIdle());
    }
    // Sixteen captures are kept. The seventeenth pushes out only the first one made, and the other
    // files stay.
    EXPECT_FALSE(files[0].exists());
    for (int i = 1; i < 17; ++i)
        EXPECT_TRUE(files[i].existsAsFile()) << i;
    EXPECT_EQ(renderer.getListeningFiles().size(), 16);

    // The argument true deletes the kept captures, even with no measurement running.
    renderer.cancel(true); // every kept capture goes
    for (const auto& f : files)
        EXPECT_FALSE(f.exists());
}

TEST_F(Measure, OneMeasurementAtATimeWithOneRequestWaitingBehindACancelledOne)
{
    FakeMeasureRender fake;
    fake.install(renderer);
    track("t");

    Answers first, busy;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, first.callback(), nullptr, false);
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, busy.callback(), nullptr, false);
    // The refusal is there as soon as the call returns; a request behind a live measurement is not
    // queued.
    EXPECT_EQ(busy.text(), "error: A loudness measurement is already running");

    // Finished but still being reaped: still busy.
    fake.state->holdAfterFinish = true;
    fake.state->finish = true;
    ASSERT_TRUE(runMessageLoopUntil([&] { return ! renderer.isIdle() && fake.state->started == 1; }));
    juce::Thread::sleep(50);
    // The condition is never true, so this just pumps messages for 50 ms and lets the renderer
    // handle the end of the render.
    runMessageLoopUntil([] { return false; }, 50);
    Answers whileReaping;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, whileReaping.callback(), nullptr, false);
    EXPECT_EQ(whileReaping.text(), "error: A loudness measurement is already running");
    fake.state->letEnd = true;
    ASSERT_TRUE(waitFor(first));
    EXPECT_TRUE(first.first().isObject());
    ASSERT_TRUE(waitIdle());

    // A cancelled render that is slow to stop: the next request waits, a third replaces it.
    fake.state->finish = false;
    // From here a cancelled render keeps running until the test lets it go.
    fake.state->letCancelEnd = false;
    Answers cancelled, replaced, waiting;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, cancelled.callback(), nullptr, false);
    renderer.cancel(false);
    // Cancelling answers the caller at once, although the render thread has not stopped yet.
    EXPECT_EQ(cancelled.text(), "error: Loudness measurement cancelled");
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, replaced.callback(), nullptr, false);
    // Unlike behind a live measurement, a request behind a cancelled one is held and not refused.
    EXPECT_FALSE(replaced.answered());
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, waiting.callback(), nullptr, false);
    // There is a single waiting place. The newer request takes it, and the older one is answered
    // immediately instead of being dropped silently.
    EXPECT_EQ(replaced.text(), "error: A newer loudness measurement replaced this one");
    EXPECT_FALSE(waiting.answered());

    // The cancelled render ignores finish; the flag is meant for the waiting request, whose render
    // can then complete as soon as it starts.
    fake.state->finish = true;
    fake.state->letCancelEnd = true; // the cancelled render stops; the waiting one starts by itself
    ASSERT_TRUE(waitFor(waiting));
    EXPECT_TRUE(waiting.first().isObject()) << waiting.first().toString();
    EXPECT_EQ(cancelled.count(), 1u);
    // The first, the cancelled and the waiting request each started a render. The two busy ones
    // and the replaced one never got that far.
    EXPECT_EQ(fake.state->started.load(), 3);
}

TEST_F(Measure, AQueuedRequestGivesUpWhenThePreviousOneWillNotStop)
{
    FakeMeasureRender fake;
    fake.install(renderer);
    // Shortened so that the queued request gives up soon; the render in front of it never stops by
    // itself here.
    renderer.queueWaitMs = 300.0;
    fake.state->letCancelEnd = false;
    track("t");

    Answers first, queued;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, first.callback(), nullptr, false);
    renderer.cancel(false);
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, queued.callback(), nullptr, false);
    ASSERT_TRUE(waitFor(queued, 30000));
    EXPECT_EQ(queued.text(), "error: The previous loudness measurement is still stopping; try again in a moment");
    // Lets the stuck render end, since the renderer can't become idle while it runs.
    fake.state->letCancelEnd = true;
    ASSERT_TRUE(waitIdle());
    // The first request was answered by the cancel; the late end of its render must not answer it
    // again.
    EXPECT_EQ(first.count(), 1u);
}

TEST_F(Measure, ARenderThatHangsTimesOutOnceAndTheNextOneWaits)
{
    FakeMeasureRender fake;
    fake.install(renderer);
    renderer.timeoutSeconds = 0.3;
    fake.state->letCancelEnd = false; // hangs, even when asked to stop
    track("t");

    Answers hung;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, hung.callback(), nullptr, false);
    ASSERT_TRUE(waitFor(hung, 30000));
    // The message shows whole seconds, so the limit of 0.3 s appears as 0.
    EXPECT_EQ(hung.text(), "error: Loudness measurement timed out after 0 s; the session could not be rendered");
    // Pumps messages for as long as the time-out itself, which gives a second time-out or a late
    // completion the chance to show up.
    runMessageLoopUntil([] { return false; }, 300);
    EXPECT_EQ(hung.count(), 1u);

    Answers next;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, next.callback(), nullptr, false);
    EXPECT_FALSE(next.answered()); // queued behind the stuck reap
    fake.state->letCancelEnd = true;
    fake.state->finish = true;
    ASSERT_TRUE(waitFor(next));
    EXPECT_TRUE(next.first().isObject());
    // The hung render has ended by now and made its own callback, which must not reach the request
    // that was already answered.
    EXPECT_EQ(hung.count(), 1u);
}

TEST_F(Measure, ProgressOnlyGrowsAndCancellingAnswersEveryone)
{
    FakeMeasureRender fake;
    fake.install(renderer);
    track("t");
    // Held by shared pointer and captured by value, so the progress callback doesn't depend on
    // this test's stack.
    auto reported = std::make_shared<juce::Array<double>>();
    Answers a;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, a.callback(), [reported](double f) { reported->add(f); }, false);
    // The middle value falls back to 0.1. It must not be reported, since progress may only rise.
    for (const float p : { 0.2f, 0.1f, 0.5f })
    {
        fake.state->progress = p;
        runMessageLoopUntil([&] { return ! reported->isEmpty() && reported->getLast() >= p; }, 1000);
    }
    fake.state->finish = true;
    ASSERT_TRUE(waitFor(a));
    ASSERT_GE(reported->size(), 2);
    // The value passes from float to double unchanged, so an exact comparison with 0.2f holds.
    EXPECT_EQ(reported->getFirst(), 0.2f);
    // Strictly greater: polling the same value again must not produce another report.
    for (int i = 1; i < reported->size(); ++i)
        EXPECT_GT((*reported)[i], (*reported)[i - 1]);
    // Success closes with a report of exactly 1, after the 0.5 seen last.
    EXPECT_EQ(reported->getLast(), 1.0);
    ASSERT_TRUE(waitIdle());

    fake.state->finish = false;
    Answers running;
    renderer.measureAsync({ "999" }, 0.0, 1.0, 100.0, running.callback(), nullptr, false);
    renderer.cancel(true);
    EXPECT_EQ(running.text(), "error: Loudness measurement cancelled");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(running.count(), 1u);
}

TEST_F(Measure, DestroyingTheRendererAbandonsAReaperThatHangs)
{
    // A renderer of its own, since the test has to destroy it while a render runs and the
    // fixture's lives until the end.
    auto doomed = std::make_unique<LoudnessRenderer>(engine);
    FakeMeasureRender fake;
    fake.install(*doomed);
    // Limits how long destruction waits for the stuck render, which would otherwise hold up the
    // reset below.
    doomed->workerWaitMs = 100.0;
    fake.state->letCancelEnd = false;
    track("t");
    Answers a;
    doomed->measureAsync({ "999" }, 0.0, 1.0, 100.0, a.callback(), nullptr, false);
    doomed.reset();
    // Destruction answers the outstanding request itself, before reset() returns and without the
    // message loop.
    EXPECT_EQ(a.text(), "error: Loudness measurement cancelled");
    EXPECT_EQ(a.count(), 1u);
    // Let the abandoned render end so the process can.
    fake.state->letCancelEnd = true;
    // The abandoned thread sees the flag through the state it shares with the fake; the pause
    // gives it time to leave its loop.
    juce::Thread::sleep(50);
}

//==============================================================================
// The bridge rows: parameters, the dispatcher's own checks, the snapshot step
// and progress pushes.

TEST_F(Measure, TheBridgeRowsCheckTheirParametersAndSnapshotObjects)
{
    // Repeats are dropped, the first one keeps its place, and case counts, so "a" and "A" are two
    // ids. The number 5 becomes the text "5" and then absorbs the string after it.
    EXPECT_EQ(tarnvelle::MeasurementCommands::trackIdsOf(juce::JSON::parse(R"(["a", "b", "a", "A", 5, "5"])")),
              juce::StringArray({ "a", "b", "A", "5" }));
    // A lone string is not taken as a list of one.
    EXPECT_TRUE(tarnvelle::MeasurementCommands::trackIdsOf(juce::var("a")).isEmpty());

    const auto id = track("t");
    region(id, 0.0, 1.0, [](int i) { return sine(i); }, "t");
    auto pushes = std::make_shared<juce::Array<juce::var>>();
    tarnvelle::MeasurementCommands::Hooks hooks;
    hooks.push = [pushes](const juce::String& event, const juce::var& data) {
        auto o = std::make_unique<juce::DynamicObject>();
        o->setProperty("event", event);
        o->setProperty("data", data);
        pushes->add(juce::var(o.release()));
    };
    // Replaces the result with an object that holds only its length, so the test can tell a stored
    // reference from a result sent inline.
    hooks.storeSnapshot = [](const juce::var& result) {
        auto reference = std::make_unique<juce::DynamicObject>();
        reference->setProperty("snapshotOf", juce::JSON::toString(result, true).length());
        return juce::var(reference.release());
    };
    tarnvelle::MeasurementCommands commands(engine, renderer, hooks);

    // Waits for idle after each answer because every request goes to the fixture's one renderer,
    // which would refuse the next as busy.
    auto ask = [&](const juce::String& method, const juce::String& params) {
        Answers a;
        EXPECT_TRUE(commands.tryDispatchAsync(method, juce::JSON::parse(params), a.callback()));
        EXPECT_TRUE(waitFor(a));
        EXPECT_TRUE(waitIdle());
        return a.answered() ? a.first() : juce::var();
    };

    EXPECT_EQ(ask("metering.measureTrackLoudness", "{}").toString(), "error: No tracks were given to measure");
    // An object in place of the list counts as no tracks and gets the same message as a missing
    // one.
    EXPECT_EQ(ask("metering.measureTrackSpectrum", R"({"trackIds": {}})").toString(), "error: No tracks were given to measure");
    EXPECT_EQ(ask("metering.measureTrackLoudness", R"({"trackIds": ["1"], "startTicks": "soon"})").toString(),
              "error: Invalid measurement range");
    // The rows are a missing range, an empty one, a negative start and an end that is not a
    // number. A capture has no default range, unlike the loudness request below, which gives none.
    for (const auto* params : { R"({"trackId": "1"})", R"({"trackId": "1", "startTicks": 1920, "endTicks": 1920})",
                                R"({"trackId": "1", "startTicks": -1, "endTicks": 1920})", R"({"trackId": "1", "endTicks": "x"})" })
        EXPECT_EQ(ask("audio.captureListening", params).toString(), "error: Invalid listening beat range") << params;

    const auto reference = ask("metering.measureTrackLoudness", R"({"trackIds": [")" + id + R"("], "progressToken": "p"})");
    EXPECT_GT((int) reference["snapshotOf"], 0) << juce::JSON::toString(reference);
    ASSERT_FALSE(pushes->isEmpty());
    for (const auto& push : *pushes)
    {
        EXPECT_EQ(push["event"].toString(), "loudnessProgress");
        EXPECT_EQ(push["data"]["token"].toString(), "p");
        // No range was given, so the measurement covers the session's content, here the one clip
        // of 1 s.
        EXPECT_EQ((double) push["data"]["totalSeconds"], 1.0);
    }

    // A capture is answered inline, never as a snapshot.
    const auto capture = ask("audio.captureListening", R"({"trackId": ")" + id + R"(", "startTicks": 0, "endTicks": 960})");
    EXPECT_TRUE((bool) capture["success"]) << juce::JSON::toString(capture);
    // A method outside these commands is reported as not taken, by returning false.
    EXPECT_FALSE(commands.tryDispatchAsync("metering.getLevels", {}, [](const juce::var&) {}));
}

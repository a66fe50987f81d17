/*
 * Takes the jobs that rewrite a region's audio, time-stretch and phase inversion, through their
 * three stages. A prepare call checks the parameters and claims the region, the static
 * runRegionProcess writes the new audio from the request, and applyRegionProcess puts the result
 * into the region or refuses it. One request object passes through the stages, and the claim lasts
 * until the apply or an explicit discard and release. Most tests alter the region, the job or the
 * outcome between two stages, then check the reply, the region and the files on disk.
 */
#include "tests/timeline_jobs/JobFixture.h"

#include <rubberband/RubberBandStretcher.h>

#include <cmath>

namespace tarnvelle::test
{
namespace
{
struct RegionProcess : public JobFixture
{
    RegionProcess()
    {
        trackA = track();
        trackB = track();
        // One second of a 440 Hz stereo tone at 44.1 kHz.
        source = wavOf("tone", 44100, 2, 44100.0,
                       [](int ch, juce::int64 i) { return (ch == 0 ? 0.5f : 0.25f) * (float) std::sin(i * 0.0627); });
        // The region covers 2 s to 3 s and takes in the whole source. The later numbers rest on
        // this: a factor of 2 must give 88,200 frames and an end at 4 s.
        regionOver(source, trackA, "r1", 2.0, 1.0);
    }

    // Leaves "r1" claimed under the job id "job", so the caller has to apply the request or
    // discard and release it. The default of 20 ms per peak gives 50 peaks per second of output.
    RegionManager::RegionProcessRequest stretch(double factor, double pitch = 0.0, const juce::String& quality = {},
                                                double peakMs = 20.0)
    {
        RegionManager::RegionProcessRequest request;
        juce::var error;
        EXPECT_TRUE(regions.prepareTimeStretch("r1", factor, pitch, peakMs, request, error, "job", quality))
            << error.toString();
        return request;
    }

    // Returns the refusal, or "accepted". An accepted request has already claimed the region, so
    // it is discarded and released at once; otherwise the next table row would be told that the
    // region is busy.
    juce::var prepareError(double factor, double pitch, const juce::String& quality, const juce::String& regionId = "r1")
    {
        RegionManager::RegionProcessRequest request;
        juce::var error;
        if (regions.prepareTimeStretch(regionId, factor, pitch, 20.0, request, error, {}, quality))
        {
            regions.discardRegionProcess(request, {});
            regions.releaseProcessedRegion(request);
            return "accepted";
        }
        return error;
    }

    // True when at least one of the three files a run can leave exists: the output, its partial
    // sibling or the peaks sidecar, which is found by clip id. A single false therefore covers
    // them all.
    static bool filesOf(const RegionManager::RegionProcessRequest& request)
    {
        return request.outputFile.exists() || RegionManager::partialFileFor(request.outputFile).exists()
               || RegionManager::peaksSidecarFileFor(request.clipId).exists();
    }

    juce::String trackA, trackB;
    juce::File source;
};

// A fresh fixture per table row.
struct Fresh : public RegionProcess
{
    // GoogleTest's Test class leaves TestBody pure virtual, so this empty override is what lets a
    // test create the fixture as a local variable. GoogleTest does not run such an object, so its
    // setup has to happen in the constructors.
    void TestBody() override {}
};

// The rows sit on the edges of each range: a factor of 0 is refused and 10 accepted, a pitch of 24
// accepted and 24.01 refused. The quality name is case-sensitive.
TEST_F(RegionProcess, PreparingRefusesBadParametersAndBusyOrLoopingRegions)
{
    struct Case
    {
        double factor, pitch;
        const char* quality;
        const char* expected;
    };
    // The NaN row matters because NaN compares false with every number, so a check that only asked
    // "too small or too large?" would let it through.
    const Case cases[] = {
        { 10.0, 0.0, "", "accepted" },
        { 0.0, 0.0, "", "error: stretchFactor must be between 0 and 10" },
        { 10.0001, 0.0, "", "error: stretchFactor must be between 0 and 10" },
        { std::nan(""), 0.0, "", "error: stretchFactor must be between 0 and 10" },
        { 1.0, 24.0, "fast", "accepted" },
        { 1.0, -24.0, "high", "accepted" },
        { 1.0, 24.01, "", "error: pitchSemitones must be between -24 and +24" },
        { 1.0, 0.0, "High", "error: quality must be \"fast\" or \"high\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(prepareError(c.factor, c.pitch, c.quality).toString(), c.expected) << c.factor << " " << c.pitch;

    // An unknown region id is refused with a void error, not with a message.
    EXPECT_TRUE(prepareError(1.0, 0.0, "", "nope").isVoid());
    midi(trackB, 0.0, 1.0, "m1");
    EXPECT_EQ(prepareError(1.0, 0.0, "", "m1").toString(), "error: cannot time-stretch a MIDI region");

    // A claimed region refuses a second job until the first one ends.
    auto running = stretch(2.0);
    // The claim is shared by the different kinds of job: a pending stretch also blocks an
    // inversion.
    RegionManager::RegionProcessRequest other;
    juce::var error;
    EXPECT_FALSE(regions.prepareInvertPhase("r1", 20.0, other, error, {}));
    EXPECT_EQ(error.toString(), "error: this region is already being processed; wait for that to finish and try again");
    // Ends the first job without applying it. The claim has to be gone before the looping check
    // below, which expects the looping message and an unclaimed region.
    regions.discardRegionProcess(running, {});
    regions.releaseProcessedRegion(running);

    // A looping region is refused and stays as it was.
    regions.setRegionLoop("r1", true, 960, 0, true, true);
    // The whole serialized region is compared before and after, so a refusal that altered any
    // serialized property would show up.
    const auto before = regions.serializeRegionAs(clip("r1"), RegionManager::MidiContent::Full);
    EXPECT_EQ(prepareError(2.0, 0.0, "").toString(), "error: turn looping off before processing this region");
    EXPECT_FALSE(regions.isRegionProcessing("r1"));
    EXPECT_EQ(juce::JSON::toString(regions.serializeRegionAs(clip("r1"), RegionManager::MidiContent::Full)), juce::JSON::toString(before));
}

TEST_F(RegionProcess, StretchByTwoWritesExactlyTwiceTheFramesAndKeepsTheRegion)
{
    auto request = stretch(2.0);
    std::vector<double> fractions;
    const auto outcome = RegionManager::runRegionProcess(request, {}, [&](double f) { fractions.push_back(f); });
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error;
    EXPECT_DOUBLE_EQ(outcome.durationSec, 2.0);
    EXPECT_FALSE(RegionManager::partialFileFor(request.outputFile).exists());

    const auto audio = readAll(request.outputFile);
    // 44,100 source frames times 2, with no tolerance: the output may not be a few frames short or
    // long.
    EXPECT_EQ(audio.samples.getNumSamples(), 88200);
    EXPECT_EQ(audio.bits, 24);
    EXPECT_EQ(audio.rate, 44100.0);
    EXPECT_EQ(audio.channels, 2);
    // Looks at frames 20,000 to 59,999 of the left channel, away from both ends. The source tone
    // peaks at 0.5 there, so 0.3 proves that sound is present while leaving room for level changes
    // in the stretcher.
    EXPECT_GT(audio.samples.getMagnitude(0, 20000, 40000), 0.3f);
    ASSERT_FALSE(fractions.empty());
    // Progress may repeat a value but never go back; it starts at exactly 0.1 and ends at exactly
    // 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.front(), 0.1);
    EXPECT_EQ(fractions.back(), 1.0);

    const auto reply = regions.applyRegionProcess(request, outcome);
    ASSERT_TRUE(reply.isObject()) << reply.toString();
    EXPECT_EQ(reply["clipId"].toString(), request.clipId);
    EXPECT_TRUE(request.clipId.startsWith("clip-stretched-"));
    EXPECT_EQ(reply["filePath"].toString(), request.outputFile.getFullPathName());
    EXPECT_EQ(reply["contentType"].toString(), "audio/wav");
    // The region keeps its id across the job while the clip id is new, so both the new and the
    // previous state answer to "r1".
    EXPECT_EQ(reply["region"]["id"].toString(), "r1");
    EXPECT_EQ(reply["previousRegion"]["id"].toString(), "r1");
    EXPECT_FALSE(regions.isRegionProcessing("r1"));
    // Only the end moves: the start stays at 2 s and the length grows from 1 s to 2 s.
    EXPECT_DOUBLE_EQ(clip("r1").getPosition().getLength().inSeconds(), 2.0);
    EXPECT_DOUBLE_EQ(clip("r1").getPosition().getStart().inSeconds(), 2.0);
    EXPECT_EQ(regions.getClipPool().at(request.clipId), request.outputFile);
    EXPECT_EQ(request.outputFile.getParentDirectory().getFileName().upToFirstOccurrenceOf("-", false, false),
              "tarnvelle_time_stretch");

    // The sidecar: the new clip's peaks, CR LF lines, in "peaks-cache".
    const auto sidecar = RegionManager::peaksSidecarFileFor(request.clipId);
    EXPECT_EQ(outcome.peaksFile, sidecar.getFullPathName());
    EXPECT_EQ(sidecar.getParentDirectory().getFileName(), "peaks-cache");
    const auto text = sidecar.loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n"));
    // With each CR LF pair removed no LF may remain, which rules out a mix of line endings.
    EXPECT_FALSE(text.replace("\r\n", "").containsChar('\n'));
    // 2 s at 20 ms per peak is 100 values. Peaks taken from the one-second source would number 50.
    EXPECT_EQ(readJson(sidecar)["waveformPeakMins"].size(), 100);
    EXPECT_EQ(reply["region"]["peaksFile"].toString(), sidecar.getFullPathName());
}

// The stretch dialog opens with factor 1 and no pitch: accepting it keeps the
// region where it was, as long as it was, on the unchanged audio.
TEST_F(RegionProcess, FactorOneAndNoPitchWriteTheSliceUnchangedAndKeepTheRegion)
{
    // The last argument, 0 ms per peak, asks for no sidecar, so the outcome's peaksFile must be
    // empty.
    auto request = stretch(1.0, 0.0, "fast", 0.0);
    const auto outcome = RegionManager::runRegionProcess(request, {}, {});
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error;
    EXPECT_TRUE(outcome.peaksFile.isEmpty());
    EXPECT_DOUBLE_EQ(outcome.durationSec, 1.0);
    const auto in = readAll(source), out = readAll(request.outputFile);
    // This has to stop the test on a mismatch, because the loop below indexes both buffers by the
    // source's length.
    ASSERT_EQ(out.samples.getNumSamples(), in.samples.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < in.samples.getNumSamples(); i += 97)
            ASSERT_NEAR(out.samples.getSample(ch, i), in.samples.getSample(ch, i), 1.0e-6);

    const auto reply = regions.applyRegionProcess(request, outcome);
    ASSERT_TRUE(reply.isObject()) << reply.toString();
    EXPECT_DOUBLE_EQ((double) reply["durationSec"], 1.0);
    EXPECT_DOUBLE_EQ(clip("r1").getPosition().getStart().inSeconds(), 2.0);
    EXPECT_DOUBLE_EQ(clip("r1").getPosition().getEnd().inSeconds(), 3.0);
    EXPECT_EQ(dynamic_cast<audioengine::WaveAudioClip&>(clip("r1")).getOriginalFile(), request.outputFile);
}

TEST_F(RegionProcess, AStretchThatAnswersNoLengthLeavesTheRegionAsItWas)
{
    auto request = stretch(2.0);
    auto outcome = RegionManager::runRegionProcess(request, {}, {});
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error;
    const auto before = regions.serializeRegionAs(clip("r1"), RegionManager::MidiContent::Full);
    // The run itself succeeded and its files exist; only the reported length is set to zero. The
    // apply must then refuse, delete those files and end the claim without touching the region.
    outcome.durationSec = 0.0;
    EXPECT_EQ(regions.applyRegionProcess(request, outcome).toString(), "error: the stretched audio is empty; nothing was changed");
    EXPECT_EQ(juce::JSON::toString(regions.serializeRegionAs(clip("r1"), RegionManager::MidiContent::Full)), juce::JSON::toString(before));
    EXPECT_FALSE(filesOf(request));
    EXPECT_FALSE(regions.isRegionProcessing("r1"));
}

TEST_F(RegionProcess, QualityChoosesTheStretcherEngine)
{
    // The two values differ in a single bit, 0x20000000. The last check ties the literal to the
    // library's own constant, so a change on either side is noticed.
    EXPECT_EQ(RegionManager::stretcherOptionsFor(0), 0x10000000);
    EXPECT_EQ(RegionManager::stretcherOptionsFor(1), 0x30000000);
    EXPECT_EQ(RegionManager::stretcherOptionsFor(0), (int) RubberBand::RubberBandStretcher::OptionChannelsTogether);
}

TEST_F(RegionProcess, InvertNegatesEverySampleAndKeepsTheRange)
{
    RegionManager::RegionProcessRequest request;
    juce::var error;
    ASSERT_TRUE(regions.prepareInvertPhase("r1", 20.0, request, error, {}));
    const auto outcome = RegionManager::runRegionProcess(request, {}, {});
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error;
    const auto in = readAll(source), out = readAll(request.outputFile);
    ASSERT_EQ(out.samples.getNumSamples(), 44100);
    // Checks the right channel at every 101st frame, 437 places in all, against the negated
    // source.
    for (int i = 0; i < 44100; i += 101)
        ASSERT_NEAR(out.samples.getSample(1, i), -in.samples.getSample(1, i), 1.0e-6);

    const auto reply = regions.applyRegionProcess(request, outcome);
    ASSERT_TRUE(reply.isObject()) << reply.toString();
    // An inversion cannot change the length, so its reply has no duration, unlike that of a
    // stretch.
    EXPECT_FALSE(reply.hasProperty("durationSec"));
    EXPECT_EQ(dynamic_cast<audioengine::WaveAudioClip&>(clip("r1")).getOriginalFile(), request.outputFile);
    EXPECT_DOUBLE_EQ(clip("r1").getPosition().getStart().inSeconds(), 2.0);
    EXPECT_DOUBLE_EQ(clip("r1").getPosition().getEnd().inSeconds(), 3.0);
}

TEST_F(RegionProcess, ACompletionThatFindsTheRegionChangedOrCancelledLeavesNothing)
{
    struct Case
    {
        const char* what;
        // Runs after the worker has finished and before the apply, the gap in which a user can
        // still edit or cancel.
        std::function<void(RegionProcess&, RegionManager::RegionProcessRequest&)> during;
        const char* reply;
    };
    // The first row keeps the region at 2 s to 3 s and changes only its track, which already
    // counts as a change for a processing job.
    const Case cases[] = {
        { "moved to another track", [](auto& f, auto&) { f.regions.transferRegion("r1", f.trackB, 2.0 * 1920, 3.0 * 1920); },
          "error: the region changed while it was being processed; nothing was changed. Try again." },
        { "deleted", [](auto& f, auto&) { f.regions.deleteRegion("r1"); },
          "error: the region was deleted while it was being processed; nothing was changed" },
        { "cancelled", [](auto& f, auto&) { f.regions.cancelRegionJob("job"); }, "error: cancelled" },
        { "edit replaced", [](auto& f, auto&) { f.regions.prepareForEditReplacement(); }, "error: cancelled" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The rows move or delete "r1" or end its job, so each needs its own region and manager.
        Fresh f;
        auto request = f.stretch(1.5);
        const auto outcome = RegionManager::runRegionProcess(request, {}, {});
        ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error;
        c.during(f, request);
        EXPECT_EQ(f.regions.applyRegionProcess(request, outcome).toString(), c.reply);
        EXPECT_FALSE(filesOf(request));
        EXPECT_FALSE(f.regions.isRegionProcessing("r1"));
        // The apply has also ended the job, so there is nothing left to cancel under this id.
        EXPECT_FALSE(f.regions.cancelRegionJob("job"));
        // A region that is still there still plays its own audio.
        if (auto* wave = dynamic_cast<audioengine::WaveAudioClip*>(f.regions.findClipByItemId("r1")))
        {
            // The deleted row finds no clip and skips this. For the others, a length still at 1 s
            // rather than 1.5 s shows that the stretch was not applied.
            EXPECT_EQ(wave->getOriginalFile(), f.source);
            EXPECT_DOUBLE_EQ(wave->getPosition().getLength().inSeconds(), 1.0);
        }
    }
}

TEST_F(RegionProcess, AStretchCutsTheRegionsItGrowsOverAndEndsACrossfadeItLeaves)
{
    // r1 (2 to 3 s) crossfades into r2 (3 to 3.5 s); r3 follows from 3.5 s.
    struct Case
    {
        double factor;
        const char* after; // each region: start-end @offset, fade-out, crossfade-in
    };
    // With factor 2, r1 reaches 4 s: r2 vanishes and r3 loses its first 0.5 s, which its offset
    // records. With 1.25 it ends at 3.25 s and takes 0.25 s from the head of r2. With 0.5 it ends
    // at 2.5 s, cuts nothing and no longer touches r2, so the crossfade ends.
    const Case cases[] = {
        { 2.0, "r1 2-4 @0 out0 x0 | r3 4-5 @0.5 out0 x0" },
        { 1.25, "r1 2-3.25 @0 out0 x0 | r2 3.25-3.5 @0.25 out0 x0 | r3 3.5-5 @0 out0 x0" },
        { 0.5, "r1 2-2.5 @0 out0 x0 | r2 3-3.5 @0 out0 x0 | r3 3.5-5 @0 out0 x0" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.factor);
        Fresh f;
        const auto other = f.wavOf("other", 88200, 1, 44100.0, [](int, juce::int64) { return 0.1f; });
        f.regionOver(other, f.trackA, "r2", 3.0, 0.5, "clip-other");
        f.regionOver(other, f.trackA, "r3", 3.5, 1.5, "clip-other");
        ASSERT_TRUE(f.regions.setCrossfade("r2", 100.0).isObject());
        auto request = f.stretch(c.factor);
        const auto outcome = RegionManager::runRegionProcess(request, {}, {});
        ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error;
        ASSERT_TRUE(f.regions.applyRegionProcess(request, outcome).isObject());

        juce::StringArray shown;
        for (auto* clip : f.trackObject(f.trackA).getClips())
        {
            auto* wave = dynamic_cast<audioengine::WaveAudioClip*>(clip);
            const auto position = clip->getPosition();
            shown.add(clip->state.getProperty(props::tvAppRegionId).toString() + " " + juce::String(position.getStart().inSeconds()) + "-"
                      + juce::String(position.getEnd().inSeconds()) + " @" + juce::String(position.getOffset().inSeconds()) + " out"
                      + juce::String(wave->getFadeOut().inSeconds() * 1000.0) + " x"
                      + juce::String((double) clip->state.getProperty(props::tarnvelleCrossfadeInMs, 0.0)));
        }
        // Sorting puts the entries in order of region id, so the comparison does not depend on the
        // order of clips in the track.
        shown.sort(false);
        EXPECT_EQ(shown.joinIntoString(" | "), juce::String(c.after));
        // The text above shows only the incoming side of a crossfade, so the outgoing mark on r1
        // is checked separately.
        EXPECT_FALSE(f.regions.findClipByItemId("r1")->state.hasProperty(props::tarnvelleCrossfadeOutMs));
    }
}

TEST_F(RegionProcess, ACancelDuringTheRunDeletesEverythingItWrote)
{
    auto request = stretch(3.0);
    int calls = 0;
    // The callback answers false three times and true from the fourth call on, so the cancel
    // arrives after the run has begun.
    const auto outcome = RegionManager::runRegionProcess(request, [&] { return ++calls > 3; }, {});
    EXPECT_EQ(outcome.error, "error: cancelled");
    EXPECT_TRUE(outcome.peaksFile.isEmpty());
    EXPECT_FALSE(filesOf(request));

    // A source that vanished: the stretch names it, and nothing is written.
    auto missing = request;
    // The copy keeps the clip id and output file of the first request, so the last check looks at
    // the same three paths.
    missing.audio.sourceFile = temp / "gone.wav";
    const auto gone = (temp / "gone.wav").getFullPathName();
    EXPECT_EQ(RegionManager::runRegionProcess(missing, {}, {}).error, "error: source audio file not found: " + gone);
    // The same request run as an inversion reports the missing source in other words than the
    // stretch does.
    missing.invert = true;
    EXPECT_EQ(RegionManager::runRegionProcess(missing, {}, {}).error,
              "error: failed to read source audio: \"" + gone + "\" does not exist");
    EXPECT_FALSE(filesOf(missing));
}
} // namespace
} // namespace tarnvelle::test

/*
 * Judges regions by the samples they put out, at 44100 samples per second, rather than by their
 * stored data. Two tests render the edit offline through render() and examine the left channel;
 * the third pulls blocks from the live playback context and compares levels in dB. In the live
 * test an edit to the region is followed by dispatchPendingRebuild() before the next pull, so the
 * pending rebuild is done before the output is measured.
 */
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/render/EditRenderer.h"
#include "tests/timeline/RegionFixture.h"

#include <future>

using namespace tarnvelle::test;

namespace
{
struct Rendered
{
    std::vector<float> left;
    juce::String error;
};

// Renders the edit's first seconds offline and collects the left channel.
Rendered render(audioengine::Edit& edit, double seconds)
{
    audioengine::Renderer::Parameters p;
    p.edit = &edit;
    p.time = { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(seconds) };
    p.checkNodesForAudio = false;

    // The callbacks share ownership of the result, while the promise set by the finishing callback
    // turns the render into a blocking call.
    auto result = std::make_shared<Rendered>();
    std::promise<void> done;
    auto handle = audioengine::EditRenderer::render(
        p, [result](const juce::AudioBuffer<float>& b, int n) { result->left.insert(result->left.end(), b.getReadPointer(0), b.getReadPointer(0) + n); },
        [result, &done](juce::File, juce::String error) {
            result->error = error;
            done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    handle.reset();
    return *result;
}
} // namespace

using RegionRender = RegionFixture;

TEST_F(RegionRender, AnImportedFilePlacedAtOneSecondSoundsFromExactlyThereWithItsFadeIn)
{
    const auto t = track("audio", 2);
    regions.importClip("dc", writeWav("dc", 2.0, 1, 0.5f).getFullPathName());
    // The region spans 1.0 to 2.0 s. The 10.0 is the fade-in in milliseconds, which the returned
    // JSON confirms.
    auto json = regions.createRegion(t, 1.0 * ticksPerSecond, 2.0 * ticksPerSecond, "dc", {}, 0, 0, "r", false, 0, 0, 0, 10.0,
                                     0, 0, false);
    ASSERT_DOUBLE_EQ((double) json["fadeIn"]["millis"], 10.0);

    const auto out = render(*engine.getEdit(), 1.5);
    ASSERT_TRUE(out.error.isEmpty()) << out.error;
    // 1.5 s at 44100 samples per second is 66150 samples. The checks below index up to 45100, so a
    // shorter render has to end the test here.
    ASSERT_GE(out.left.size(), 66150u);

    for (size_t i = 0; i < 44100; ++i)
        ASSERT_EQ(out.left[i], 0.0f) << "sound before 1.0 s at sample " << i;

    // After the fade the level is steady; inside it the level rises linearly from 0.
    const auto steady = out.left[44100 + 1000];
    // A silent render would make steady 0 and let the ramp comparison below pass, so the level is
    // checked first.
    ASSERT_GT(steady, 0.1f);
    // 10 ms at 44100 samples per second is 441 samples. At k = 220 the expected value is steady *
    // 220 / 441, just under half the steady level.
    const int fadeSamples = 441;
    for (int k = 0; k < fadeSamples; k += 20)
        EXPECT_NEAR(out.left[(size_t) (44100 + k)], steady * (float) k / (float) fadeSamples, 2e-3f) << k;
    EXPECT_NEAR(out.left[44100 + fadeSamples + 5], steady, 1e-5f);
}

TEST_F(RegionRender, ASplitRegionPlaysLikeTheWholeOne)
{
    const auto t = track("audio", 2);
    regions.importClip("ramp", writeWav("ramp", 3.0, 1, 0.0f, 44100.0, true).getFullPathName());
    regions.createRegion(t, 0.5 * ticksPerSecond, 2.5 * ticksPerSecond, "ramp", {}, 0.25 * ticksPerSecond, 0, "r", false, 0, 0,
                         -3.0, 20.0, 30.0, 0, false);
    const auto whole = render(*engine.getEdit(), 3.0);

    // The cut at 1.3 s lies inside the region, which runs from 0.5 to 2.5 s, and well past its 20
    // ms fade-in. A fade repeated at the cut or a lost source position would show up as a
    // difference.
    ASSERT_EQ(regions.splitRegion("r", 1.3 * ticksPerSecond, {}, {}).size(), 2);
    const auto split = render(*engine.getEdit(), 3.0);

    ASSERT_EQ(whole.left.size(), split.left.size());
    float maxDiff = 0.0f, maxLevel = 0.0f;
    for (size_t i = 0; i < whole.left.size(); ++i)
    {
        maxDiff = std::max(maxDiff, std::abs(whole.left[i] - split.left[i]));
        maxLevel = std::max(maxLevel, std::abs(whole.left[i]));
    }
    // Two silent renders would match as well, so the level has to prove that something sounded.
    EXPECT_GT(maxLevel, 0.1f);
    EXPECT_LT(maxDiff, 1e-6f);
}

namespace
{
// The left output of the live context over `seconds`, pulled as the device would.
std::vector<float> pullLive(audioengine::Edit& edit, double seconds)
{
    std::vector<float> all, left(512), right(512);
    auto* context = edit.getTransport().getCurrentPlaybackContext();
    if (context == nullptr)
        return all;
    // Whole blocks are pulled, so the result can run a little past `seconds`: 0.5 s is 22050
    // samples, which takes 44 blocks and returns 22528.
    for (int done = 0; done < (int) (seconds * 44100.0); done += 512)
    {
        float* outs[] = { left.data(), right.data() };
        context->process({ nullptr, 0, outs, 2, 512 });
        all.insert(all.end(), left.begin(), left.end());
    }
    return all;
}

// The level of the last tenth of a second, in dB.
double tailDb(const std::vector<float>& v)
{
    double sum = 0.0;
    const size_t n = 4410;
    // For an empty vector v.size() - n wraps round to a huge index, the loop body does not run and
    // the result is the -200 dB floor.
    for (size_t i = v.size() - n; i < v.size(); ++i)
        sum += (double) v[i] * v[i];
    return juce::Decibels::gainToDecibels(std::sqrt(sum / (double) n), -200.0);
}
} // namespace

// A channel volume point set in a region and then taken away, as an undo
// takes it, while playing and while stopped: the instrument sounds at the
// level it had before the point, not at the point's.
TEST_F(RegionRender, AVolumePointTakenAwayIsNoLongerHeard)
{
    const auto t = track("instrument");
    ASSERT_NE(trackObject(t).getPluginList().insertPlugin(audioengine::Plugin::create("SYNTH"), 0), nullptr);
    // The note lasts 30720 ticks, 16 s at 1920 ticks per second, so it is still held through the
    // three half-second pulls of a pass.
    const auto note = juce::JSON::parse(R"([{"pitch":60,"startTicks":0,"durationTicks":30720,"velocity":100}])");
    ASSERT_TRUE(regions.createMidiRegion(t, 0, 30720, {}, note, "m", false, 0, 0, {}, {}, {}, -1, {}, false, 0, false).isObject());
    // Controller 7 is MIDI channel volume. A value of 20 out of 127 is low enough for the drop of
    // more than 20 dB expected below.
    const auto volumePoint = juce::JSON::parse(R"([{"type":"cc","controller":7,"value":20,"ticks":0,"channel":0}])");
    auto& transport = engine.getEdit()->getTransport();

    for (const bool whilePlaying : { true, false })
    {
        SCOPED_TRACE(whilePlaying ? "while playing" : "while stopped");
        // An empty array takes the controllers away, so both passes measure `full` without a
        // volume point.
        ASSERT_TRUE(regions.setRegionMidiControllers("m", juce::var(juce::Array<juce::var>())).isObject());
        transport.dispatchPendingRebuild();
        transport.setPosition(audioengine::TimePosition::fromSeconds(0.0));
        ASSERT_TRUE(engine.play());
        const auto full = tailDb(pullLive(*engine.getEdit(), 0.5));
        ASSERT_GT(full, -40.0);

        ASSERT_TRUE(regions.setRegionMidiControllers("m", volumePoint).isObject());
        transport.dispatchPendingRebuild();
        EXPECT_LT(tailDb(pullLive(*engine.getEdit(), 0.5)), full - 20.0) << "the point is heard";

        // In the stopped pass playback ends before the point is removed, so the right level has to
        // appear at the next start.
        if (! whilePlaying)
            engine.stop();
        ASSERT_TRUE(regions.setRegionMidiControllers("m", juce::var(juce::Array<juce::var>())).isObject());
        transport.dispatchPendingRebuild();
        // The playing pass pulls on from where it is, so there the level must recover without a
        // rewind or restart.
        if (! whilePlaying)
        {
            transport.setPosition(audioengine::TimePosition::fromSeconds(0.0));
            ASSERT_TRUE(engine.play());
        }
        EXPECT_NEAR(tailDb(pullLive(*engine.getEdit(), 0.5)), full, 1.0) << "taken away, it is no longer heard";
        engine.stop();
    }
}

// The tap plug-in's arithmetic on blocks the test builds: windows, clipping,
// channel counts, pre-roll, empty time ranges, capture and spectrum feed.
#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "render/LoudnessTapPlugin.h"

#include <gtest/gtest.h>

using audioengine::TimePosition;

namespace
{
// Drives a real tap created by the engine's plug-in cache, but hands it blocks directly, so each
// test decides the exact times and sample values. Tests set the tap's public fields first and then
// call run().
struct Tap : ::testing::Test
{
    void SetUp() override
    {
        engine.createNewEdit();
        auto plugin = engine.getEdit()->getPluginCache().createNewPlugin(audioengine::Plugin::create(LoudnessTapPlugin::xmlTypeName));
        tap = dynamic_cast<LoudnessTapPlugin*>(plugin.get());
        // tap is a plain pointer to the same object; this counted reference keeps it alive for the
        // whole test.
        held = plugin;
        ASSERT_NE(tap, nullptr);
    }

    // One block of `channels` channels over [t0, t1), every sample `value`.
    void run(int channels, int samples, double t0, double t1, float value, bool rendering = true, int bufferChannels = 2)
    {
        // The block starts at sample 3 of the buffer. The cleared samples before it would show up
        // in the sums if the tap ignored the start offset.
        juce::AudioBuffer<float> buffer(bufferChannels, samples + 3);
        buffer.clear();
        for (int ch = 0; ch < bufferChannels; ++ch)
            for (int i = 0; i < samples; ++i)
                buffer.setSample(ch, i + 3, value);
        audioengine::MidiMessageArray midi(4);
        // The channel set is separate from the buffer's size, so a mono source can sit in a
        // two-channel buffer.
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        audioengine::PluginRenderContext rc(&buffer, set, 3, samples, midi,
                                            { TimePosition::fromSeconds(t0), TimePosition::fromSeconds(t1) }, true, rendering);
        tap->applyToBuffer(rc);
        for (int ch = 0; ch < bufferChannels; ++ch)
            for (int i = 0; i < samples; ++i)
                ASSERT_EQ(buffer.getSample(ch, i + 3), value); // the audio is never changed
    }

    EngineManager engine;
    // Declared after the engine and so released before it is destroyed.
    audioengine::Plugin::Ptr held;
    LoudnessTapPlugin* tap = nullptr;
};
} // namespace

TEST_F(Tap, SamplesFallIntoTheirHundredMillisecondWindows)
{
    tap->windows.assign(3, {});
    // 0.2 s is 8820 frames and a window is 4410 frames. Samples are counted per channel, so each
    // window gets 2 x 4410 = 8820.
    run(2, 8820, 0.0, 0.2, 0.5f); // two full windows
    EXPECT_EQ(tap->windows[0].sampleCount, 8820);
    EXPECT_EQ(tap->windows[1].sampleCount, 8820);
    EXPECT_EQ(tap->windows[2].sampleCount, 0);
    EXPECT_NEAR(tap->windows[0].sumSquares, 8820 * 0.25, 1e-6);
    EXPECT_EQ(tap->windows[0].peak, 0.5f);

    // Beyond the last window nothing is counted.
    run(2, 8820, 0.25, 0.45, 0.5f);
    // The block begins halfway through window 2 (0.2 to 0.3 s), so 0.05 s or 2205 frames on two
    // channels land there. The rest, from 0.3 s on, has no window and is dropped.
    EXPECT_EQ(tap->windows[2].sampleCount, 2 * 2205);
}

// A sample counts as clipped from a magnitude of 1.0 upwards, on either side of zero: 100 frames
// on two channels give 200. The peak is kept as it is, so 1.5 stays 1.5.
TEST_F(Tap, FullScaleIsClippedAndJustBelowIsNot)
{
    struct Case
    {
        float value;
        int clipped;
    };
    for (const auto c : { Case { 1.0f, 200 }, Case { -1.0f, 200 }, Case { 0.99999f, 0 }, Case { 1.5f, 200 } })
    {
        tap->windows.assign(1, {});
        run(2, 100, 0.0, 100 / 44100.0, c.value);
        EXPECT_EQ(tap->windows[0].clippedCount, c.clipped) << c.value;
        EXPECT_EQ(tap->windows[0].peak, std::abs(c.value));
    }
}

// The buffer holds 0.25 in both channels but the source is declared mono, so only the first is
// counted (441, not 882) and captured. The spectrum gets that one signal as left and right, hence
// a correlation of 1.
TEST_F(Tap, AMonoSourceCountsFramesAndFeedsTheSpectrumWithBothSidesAlike)
{
    tap->windows.assign(1, {});
    tap->capture.setSize(2, 441);
    tap->capture.clear();
    tap->spectrum = std::make_unique<tarnvelle::spectrum::SpectrumAccumulator>(44100.0, 441);
    run(1, 441, 0.0, 0.01, 0.25f);
    EXPECT_EQ(tap->windows[0].sampleCount, 441);
    EXPECT_EQ(tap->capture.getSample(0, 440), 0.25f);
    EXPECT_EQ(tap->capture.getSample(1, 440), 0.0f); // the second channel stays silent
    const auto r = tap->spectrum->finish("m");
    EXPECT_NEAR((double) r["stereo"]["correlation"], 1.0, 1e-9);
    EXPECT_NEAR((double) r["rmsDb"], 20.0 * std::log10(0.25), 1e-6);
}

TEST_F(Tap, PreRollIsSkippedAndGainAppliesToEverything)
{
    tap->startSeconds = 1.0;
    tap->gain = 0.5f;
    tap->windows.assign(2, {});
    tap->capture.setSize(2, 8820);
    tap->capture.clear();
    // 0.05 s before the range and 0.05 s inside it.
    run(2, 4410, 0.95, 1.05, 0.8f);
    // The block spans 0.95 to 1.05 s and the range starts at 1.0 s, so the first 2205 frames are
    // dropped and the other 2205 count on both channels.
    EXPECT_EQ(tap->windows[0].sampleCount, 2 * 2205);
    EXPECT_FLOAT_EQ(tap->windows[0].peak, 0.4f);
    // Capture index 0 is the start of the range, not of the block, and the gain is already
    // applied: 0.8 x 0.5 = 0.4.
    EXPECT_EQ(tap->capture.getSample(0, 0), 0.4f);
    EXPECT_EQ(tap->capture.getSample(0, 2204), 0.4f);
    EXPECT_EQ(tap->capture.getSample(0, 2205), 0.0f);
}

TEST_F(Tap, AnEmptyTimeRangeStillAdvancesOneSampleAtATime)
{
    tap->windows.assign(2, {});
    tap->capture.setSize(2, 8820);
    tap->capture.clear();
    run(2, 100, 0.0999, 0.0999, 0.5f);
    // 0.0999 s is 4405.6 samples in: about 4 samples in window 0, the rest in window 1.
    EXPECT_EQ(tap->windows[0].sampleCount + tap->windows[1].sampleCount, 200);
    // With 4 or 5 frames before the boundary, about 95 remain, or some 190 samples over two
    // channels; 180 leaves room for rounding.
    EXPECT_GT(tap->windows[1].sampleCount, 180);
    EXPECT_EQ(tap->capture.getSample(0, 4406 + 50), 0.5f);
}

TEST_F(Tap, NothingIsRecordedOutsideAnOfflineRenderOrWithoutWindows)
{
    tap->capture.setSize(2, 441);
    tap->capture.clear();
    tap->spectrum = std::make_unique<tarnvelle::spectrum::SpectrumAccumulator>(44100.0, 441);
    // An empty window list switches off the capture and the spectrum too, even though both are set
    // up.
    run(2, 441, 0.0, 0.01, 0.5f); // no windows
    EXPECT_EQ(tap->capture.getMagnitude(0, 441), 0.0f);
    EXPECT_EQ(tap->spectrum->getFramesPushed(), 0);

    tap->windows.assign(1, {});
    run(2, 441, 0.0, 0.01, 0.5f, false); // live playback
    EXPECT_EQ(tap->windows[0].sampleCount, 0);
    EXPECT_EQ(tap->spectrum->getFramesPushed(), 0);
}

TEST_F(Tap, AGapLeavesSilentFramesInTheSpectrumFeed)
{
    tap->windows.assign(1, {});
    tap->spectrum = std::make_unique<tarnvelle::spectrum::SpectrumAccumulator>(44100.0, 4410);
    run(2, 100, 0.0, 100 / 44100.0, 0.5f);
    run(2, 100, 200 / 44100.0, 300 / 44100.0, 0.5f); // frames 100..199 never rendered
    // 100 frames, 100 silent ones for the gap and 100 more. Without the filling, later audio would
    // move forward in the analysis.
    EXPECT_EQ(tap->spectrum->getFramesPushed(), 300);
    run(2, 100, 250 / 44100.0, 350 / 44100.0, 0.5f); // overlapping: only the new part
    // The block covers frames 250 to 349, of which 250 to 299 were already pushed, so just 50 are
    // added.
    EXPECT_EQ(tap->spectrum->getFramesPushed(), 350);
    const auto r = tap->spectrum->finish("g");
    // Audible frames are 100 + 100 + 50 = 250, each with a power of 0.25, averaged over the full
    // 4410 frames. The factor is 10 because this is a power.
    EXPECT_NEAR((double) r["rmsDb"], 10.0 * std::log10(250 * 0.25 / 4410.0), 1e-6);
}

// Every module kind rendered on generated samples.
#include "RackTestSupport.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

TEST(DspBlocks, GainScalesAndAZeroMixIsExactlyDry)
{
    auto in = sineWave(2, 512, 440, 44100, 0.7f);
    auto out = in;
    preparedBlock(moduleOf("gain", { { "gainDb", -24 }, { "mix", 1 } }))->process(out);
    for (int i = 0; i < 512; ++i)
        EXPECT_NEAR(out.getSample(1, i), in.getSample(1, i) * 0.0630957f, 1e-6f);

    out = in;
    preparedBlock(moduleOf("gain", { { "gainDb", 12 }, { "mix", 0 } }))->process(out);
    EXPECT_TRUE(identical(out, in));
}

TEST(DspBlocks, PanGlidesOverOneBlockAtConstantPower)
{
    auto pan = preparedBlock(moduleOf("pan", { { "pan", 0 } }));
    pan->updateParameters(moduleOf("pan", { { "pan", 1 } }));
    auto b = constant(3, 4, 1.0f);
    pan->process(b);
    const float left[] = { 0.7071f, 0.5303f, 0.3536f, 0.1768f }, right[] = { 0.7071f, 0.7803f, 0.8536f, 0.9268f };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(b.getSample(0, i), left[i], 1e-4f);
        EXPECT_NEAR(b.getSample(1, i), right[i], 1e-4f);
        EXPECT_EQ(b.getSample(2, i), 1.0f);
    }
    b = constant(2, 4, 1.0f);
    pan->process(b);
    EXPECT_NEAR(b.getSample(0, 0), 0.0f, 1e-6f);
    EXPECT_EQ(b.getSample(1, 3), 1.0f);

    auto mono = constant(1, 4, 1.0f);
    pan->process(mono);
    EXPECT_EQ(mono.getSample(0, 2), 1.0f);
}

TEST(DspBlocks, FilterModeRoundsToTheNearestResponse)
{
    // Energy of a low and a high tone after the filter at 1 kHz.
    auto levels = [](double mode)
    {
        auto low = sineWave(1, 8192, 60, 44100), high = sineWave(1, 8192, 15000, 44100), mid = sineWave(1, 8192, 1000, 44100);
        for (auto* b : { &low, &high, &mid })
        {
            auto filter = preparedBlock(moduleOf("filter", { { "mode", mode }, { "frequencyHz", 1000 }, { "q", 0.707 } }), 44100, 8192, 1);
            filter->process(*b);
        }
        return std::array<float, 3> { low.getMagnitude(4096, 4096), mid.getMagnitude(4096, 4096), high.getMagnitude(4096, 4096) };
    };
    auto highPass = levels(0.5), bandPass = levels(1.5), lowPass = levels(0.49);
    EXPECT_LT(highPass[0], 0.01f);
    EXPECT_GT(highPass[2], 0.9f);
    EXPECT_LT(bandPass[0], 0.1f);
    EXPECT_LT(bandPass[2], 0.1f);
    EXPECT_GT(bandPass[1], 0.9f);
    EXPECT_GT(lowPass[0], 0.9f);
    EXPECT_LT(lowPass[2], 0.01f);
}

TEST(DspBlocks, LimiterHoldsTheCeilingFromTheFirstSample)
{
    auto b = sineWave(2, 44100, 100, 44100);
    preparedBlock(moduleOf("limiter", { { "thresholdDb", -6 }, { "releaseMs", 80 } }), 44100, 44100)->process(b);
    EXPECT_LE(b.getMagnitude(0, 44100), 0.5011872f);
    EXPECT_GT(b.getMagnitude(0, 44100), 0.5f);
    // Scaled, not clipped: on the falling side of the last cycle the
    // envelope holds the peak, so 0.866 becomes about 0.866 x 0.5.
    const float falling = b.getSample(0, 44100 - 441 + 147);
    EXPECT_GT(falling, 0.40f);
    EXPECT_LT(falling, 0.48f);
}

TEST(DspBlocks, GateHoldsThenClosesToItsRange)
{
    auto gate = preparedBlock(moduleOf("gate", { { "thresholdDb", -20 }, { "rangeDb", -80 }, { "attackMs", 0.01 }, { "holdMs", 40 }, { "releaseMs", 5 } }),
                              44100, 8192, 1);
    // Loud for a while so the gate is fully open, then a quiet constant.
    auto b = constant(1, 8192, 0.01f);
    for (int i = 0; i < 100; ++i)
        b.setSample(0, i, 1.0f);
    gate->process(b);
    // Still open through the hold: the 1763 samples after the last loud one.
    EXPECT_NEAR(b.getSample(0, 99 + 1763), 0.01f, 1e-6f);
    // The 1764th targets the floor: the gain starts to fall there.
    EXPECT_LT(b.getSample(0, 99 + 1764), 0.01f * 0.999f);
    // Closed, not silent: -80 dB of gain.
    EXPECT_NEAR(b.getSample(0, 8191) / 0.01f, 0.0001f, 1e-6f);
}

TEST(DspBlocks, SaturatorAtZeroMixIsExactlyDryAndBoundedAtFullDrive)
{
    auto in = sineWave(2, 1024, 440, 44100, 0.9f);
    auto out = in;
    preparedBlock(moduleOf("saturator", { { "driveDb", 36 }, { "toneHz", 16000 }, { "mix", 0 } }))->process(out);
    EXPECT_TRUE(identical(out, in));

    // Fully wet: 63x drive bends a full-scale sine towards a square within
    // ±1 before the tone filter, which rings only a little above it.
    out = sineWave(2, 1024, 440, 44100, 1.0f);
    preparedBlock(moduleOf("saturator", { { "driveDb", 36 }, { "toneHz", 16000 }, { "mix", 1 } }))->process(out);
    EXPECT_GT(out.getMagnitude(0, 1024), 0.9f);
    EXPECT_LT(out.getMagnitude(0, 1024), 1.3f);
}

TEST(DspBlocks, SyncedDelayRepeatsAfterTheNoteLength)
{
    struct Case
    {
        double bpm, note, expectedSamples;
    } cases[] = { { 120, 2, 22050 }, { 300, 13, 1102.5 } };
    for (auto c : cases)
    {
        auto delay = preparedBlock(moduleOf("delay", { { "tempoSync", 1 }, { "noteValue", c.note }, { "feedback", 0 }, { "mix", 1 } }), 44100, 32768);
        delay->setTempo(c.bpm);
        delay->reset(); // the new length at once, without the glide
        juce::AudioBuffer<float> b(2, 32768);
        b.clear();
        b.setSample(0, 0, 1.0f);
        delay->process(b);
        // Where the impulse comes back: its centre, interpolated between samples.
        double sum = 0, weighted = 0;
        for (int i = 0; i < 32768; ++i)
        {
            sum += b.getSample(0, i);
            weighted += i * (double) b.getSample(0, i);
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << c.bpm;
        EXPECT_NEAR(weighted / sum, c.expectedSamples, 1e-3) << c.bpm;
    }
}

TEST(DspBlocks, DelayFeedbackStaysBoundedOnFullScale)
{
    auto delay = preparedBlock(moduleOf("delay", { { "timeMs", 1 }, { "feedback", 0.85 }, { "mix", 1 } }), 44100, 4096);
    auto b = constant(2, 4096, 1.0f);
    for (int block = 0; block < 20; ++block)
    {
        b = constant(2, 4096, 1.0f);
        delay->process(b);
    }
    // With mix 1 the output is what the line holds.
    EXPECT_LE(b.getMagnitude(0, 4096), 1.5f);
    EXPECT_NEAR(b.getSample(0, 4095), 1.5f, 1e-6f);
}

TEST(DspBlocks, ReverbWithoutWetIsUnityAndOtherChannelCountsPass)
{
    auto in = sineWave(2, 2048, 440, 44100, 0.5f);
    auto out = in;
    preparedBlock(moduleOf("reverb", { { "wet", 0 } }), 44100, 2048)->process(out);
    EXPECT_TRUE(identical(out, in));

    auto four = sineWave(4, 512, 440, 44100, 0.5f), fourIn = four;
    preparedBlock(moduleOf("reverb", { { "wet", 1 } }), 44100, 512, 4)->process(four);
    EXPECT_TRUE(identical(four, fourIn));
}

TEST(DspBlocks, ModulatedDelaysSweepTheirLaws)
{
    // Chorus at depth 0: a fixed 8 ms = 352.8 samples.
    auto chorus = preparedBlock(moduleOf("chorus", { { "depth", 0 }, { "mix", 1 }, { "feedback", 0 } }), 44100, 4096);
    chorus->reset();
    auto b = rampSignal(2, 4096);
    chorus->process(b);
    EXPECT_NEAR(1000 + 1 - b.getSample(0, 1000), 352.8f, 1e-2f);

    // Flanger at depth 1, synced to one beat at 120 BPM, block at beat 0.25:
    // the LFO starts at -1 (1 ms) and reaches +1 half a beat later (15.285714 ms).
    auto flanger = preparedBlock(moduleOf("flanger", { { "depth", 1 }, { "mix", 1 }, { "feedback", 0 }, { "tempoSync", 1 }, { "noteValue", 2 } }),
                                 44100, 16384);
    flanger->reset();
    flanger->setTempo(120);
    flanger->setTransport({ true, 0.25, 120.0 / 60.0 / 44100.0 });
    b = rampSignal(2, 16384);
    flanger->process(b);
    auto delayAt = [&b](int i) { return (double) (i + 1) - b.getSample(0, i); };
    EXPECT_NEAR(delayAt(50), 44.1, 0.1);
    EXPECT_NEAR(delayAt(11025), 15.285714 * 44.1, 0.05);
    double shortest = 1e9, longest = 0;
    for (int i = 50; i < 16384; ++i)
    {
        shortest = std::min(shortest, delayAt(i));
        longest = std::max(longest, delayAt(i));
    }
    EXPECT_NEAR(shortest, 44.1, 0.1);
    EXPECT_NEAR(longest, 674.1, 0.05);
}

TEST(DspBlocks, PhaserAtZeroDepthSitsAtItsCentre)
{
    // Six all-pass stages at their cutoff turn a tone there upside down.
    const double centre = std::sqrt(20.0 * 20000.0);
    EXPECT_NEAR(centre, 632.46, 0.01);
    auto phaser = preparedBlock(moduleOf("phaser", { { "depth", 0 }, { "mix", 1 }, { "feedback", 0 } }), 44100, 8192);
    phaser->reset();
    auto b = sineWave(2, 8192, centre, 44100, 0.5f), in = b;
    phaser->process(b);
    for (int i = 4096; i < 8192; ++i)
        ASSERT_NEAR(b.getSample(1, i), -in.getSample(1, i), 2e-3f) << i;
}

TEST(DspBlocks, MaximumFrequenciesAtLowRatesStayFiniteAndBounded)
{
    for (double rate : { 22050.0, 32000.0 })
        for (auto m : { moduleOf("filter", { { "mode", 0 }, { "frequencyHz", 20000 }, { "q", 10 } }),
                        moduleOf("filter", { { "mode", 2 }, { "frequencyHz", 20000 }, { "q", 0.1 } }),
                        moduleOf("eq", { { "highFreqHz", 16000 }, { "highGainDb", 12 }, { "midFreqHz", 8000 }, { "midGainDb", 12 }, { "lowCutHz", 1000 } }),
                        moduleOf("saturator", { { "toneHz", 16000 }, { "driveDb", 36 }, { "mix", 1 } }),
                        moduleOf("phaser", { { "depth", 1 }, { "feedback", 0.85 }, { "rateHz", 10 } }) })
        {
            auto block = preparedBlock(m, rate, 4096);
            juce::Random random(7);
            float peak = 0.0f;
            for (int n = 0; n < 10; ++n)
            {
                juce::AudioBuffer<float> b(2, 4096);
                for (int i = 0; i < 4096; ++i)
                    b.setSample(0, i, random.nextFloat() * 2 - 1), b.setSample(1, i, random.nextFloat() * 2 - 1);
                block->process(b);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 4096; ++i)
                        ASSERT_TRUE(std::isfinite(b.getSample(ch, i))) << m.type << " " << rate;
                peak = std::max(peak, b.getMagnitude(0, 4096));
            }
            EXPECT_LT(peak, 40.0f) << m.type << " " << rate;
        }
}

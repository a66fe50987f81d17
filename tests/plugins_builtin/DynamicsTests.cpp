// Compressor, limiter, gate and expander against their steady-state laws.
#include "BuiltinFixture.h"

#include "plugins/builtin/effects/TarnvelleDynamics.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct DynamicsTest : public BuiltinFixture
{
    TarnvellePlugin* make(const juce::String& type, std::vector<std::pair<const char*, float>> settings, double fs = 48000.0)
    {
        auto* p = create(type);
        for (auto& [id, v] : settings)
            set(*p, id, v);
        p->initialise({ {}, fs, 512 });
        return p;
    }

    // A square wave: constant magnitude, so envelopes settle exactly.
    static juce::AudioBuffer<float> square(int channels, int n, float amplitude, int period = 96)
    {
        juce::AudioBuffer<float> b(channels, n);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample(ch, i, (i / (period / 2)) % 2 == 0 ? amplitude : -amplitude);
        return b;
    }

    static float dbToGain(double dB) { return (float) std::pow(10.0, dB / 20.0); }
};
} // namespace

TEST_F(DynamicsTest, TheKneeRaisesTheThresholdAndLowersTheRatio)
{
    // threshold + knee/20 dB; ratio - (knee/40)(ratio - 1)0.35, at least 1.
    EXPECT_NEAR(TarnvelleCompressor::thresholdUsed(-24.0f, 6.0f), -23.7f, 1e-5f);
    EXPECT_NEAR(TarnvelleCompressor::ratioUsed(4.0f, 6.0f), 3.8425f, 1e-5f);
    EXPECT_NEAR(TarnvelleCompressor::ratioUsed(2.0f, 40.0f), 1.65f, 1e-5f);
    EXPECT_EQ(TarnvelleCompressor::ratioUsed(1.0f, 40.0f), 1.0f);

    // The defaults (knee 6) settle a -8 dB square at -23.7 + 15.7 / 3.8425 dB.
    auto* p = make("COMPRESSOR", {});
    auto b = square(2, 48000, dbToGain(-8.0));
    run(*p, b, 512);
    EXPECT_NEAR(db(std::abs(b.getSample(0, 47000))), -23.7 + 15.7 / 3.8425, 0.01);
}

TEST_F(DynamicsTest, ASquareAboveThresholdSettlesAtThresholdPlusExcessOverRatio)
{
    struct Case
    {
        float threshold, ratio, level;
    };

    for (auto c : { Case { -20, 4, -8 }, Case { -30, 2, -6 }, Case { -12, 10, 0 }, Case { -20, 1, -8 } })
    {
        auto* p = make("COMPRESSOR", { { "threshold", c.threshold }, { "ratio", c.ratio }, { "knee", 0 }, { "attack", 1 } });
        auto b = square(2, 48000, dbToGain(c.level));
        run(*p, b, 512);
        const double expected = c.threshold + (c.level - c.threshold) / c.ratio;
        EXPECT_NEAR(db(std::abs(b.getSample(0, 47000))), expected, 0.01) << c.threshold << " " << c.ratio;
        EXPECT_NEAR(db(std::abs(b.getSample(1, 47001))), expected, 0.01);
    }
}

TEST_F(DynamicsTest, UnderTheThresholdTheCompressorPassesSamplesUnchanged)
{
    // Noise peaking at -30 dB under a -20 dB threshold, then a burst at 0 dB
    // on the left only, then quiet again: every sample before the burst, and
    // every sample of the right throughout, comes out exactly as it went in;
    // the burst itself is turned down.
    auto* p = make("COMPRESSOR", { { "threshold", -20 }, { "ratio", 4 }, { "knee", 0 }, { "release", 10 } });
    auto in = noise(2, 48000, dbToGain(-30.0));
    for (int i = 10000; i < 12000; ++i)
        in.setSample(0, i, i % 2 == 0 ? 1.0f : -1.0f);
    auto b = in;
    run(*p, b, 512);

    for (int i = 0; i < 48000; ++i)
    {
        ASSERT_EQ(b.getSample(1, i), in.getSample(1, i)) << i;
        if (i < 10000)
            ASSERT_EQ(b.getSample(0, i), in.getSample(0, i)) << i;
    }
    EXPECT_LT(std::abs(b.getSample(0, 11999)), 0.5f);
    // Once the release has brought the envelope back under, unity again.
    EXPECT_EQ(b.getSample(0, 47999), in.getSample(0, 47999));
}

TEST_F(DynamicsTest, TheKeyGivesBothChannelsOneGainAndDucksAQuietSignal)
{
    auto* p = make("COMPRESSOR", { { "threshold", -20 }, { "ratio", 4 }, { "knee", 0 }, { "externalKey", 1 } });
    juce::AudioBuffer<float> b(4, 24000);
    for (int i = 0; i < 24000; ++i)
    {
        b.setSample(0, i, 0.01f);
        b.setSample(1, i, 0.02f);
        b.setSample(2, i, 0.5f);
        b.setSample(3, i, -0.25f);
    }
    run(*p, b, 512);
    const float gain = std::pow(0.5f / 0.1f, 1.0f / 4.0f - 1.0f);
    EXPECT_NEAR(b.getSample(0, 23000), 0.01f * gain, 1e-6f);
    EXPECT_NEAR(b.getSample(1, 23000), 0.02f * gain, 1e-6f);

    // Without key channels the switch does nothing: the quiet signal passes.
    juce::AudioBuffer<float> plain(2, 4096);
    for (int i = 0; i < 4096; ++i)
        plain.setSample(0, i, 0.01f), plain.setSample(1, i, 0.02f);
    run(*p, plain, 512);
    EXPECT_FLOAT_EQ(plain.getSample(1, 4000), 0.02f);
}

TEST_F(DynamicsTest, MixZeroOutputsTheDryBlockWithoutMakeUp)
{
    auto* p = make("COMPRESSOR", { { "threshold", -40 }, { "makeupGain", 12 }, { "mix", 0 } });
    p->setTelemetryKinds(telemetry::gainReduction);
    auto in = noise(2, 4096, 0.9f);
    auto out = in;
    run(*p, out, 512);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(out.getSample(0, i), in.getSample(0, i));
    EXPECT_GT(p->gainReductionReading.load(), 1.0f);
}

TEST_F(DynamicsTest, TheLimiterHoldsEveryChannelAtTheCeiling)
{
    const float ceiling = std::pow(10.0f, -0.3f / 20.0f);
    auto* p = make("LIMITER", {});
    juce::AudioBuffer<float> b(2, 512);
    b.clear();
    b.setSample(0, 100, 1.0f);
    b.setSample(1, 100, -1.0f);
    run(*p, b, 512);
    EXPECT_EQ(b.getSample(0, 100), ceiling);
    EXPECT_EQ(b.getSample(1, 100), -ceiling);

    auto* loud = make("LIMITER", { { "inputGain", 24 } });
    loud->setTelemetryKinds(telemetry::gainReduction);
    auto n = noise(2, 480000, 1.0f, 7);
    run(*loud, n, 512);
    EXPECT_LE(std::max(n.getMagnitude(0, 0, n.getNumSamples()), n.getMagnitude(1, 0, n.getNumSamples())), ceiling);
    EXPECT_GT(loud->gainReductionReading.load(), 10.0f);
}

TEST_F(DynamicsTest, TheGateClosesToItsRangeAndHoldsForItsHoldTime)
{
    auto* p = make("GATE", { { "threshold", -40 }, { "range", -80 } });
    p->setTelemetryKinds(telemetry::gainReduction);
    juce::AudioBuffer<float> quiet(2, 24000);
    for (int i = 0; i < 24000; ++i)
        quiet.setSample(0, i, 0.001f), quiet.setSample(1, i, 0.001f);
    run(*p, quiet, 512);
    EXPECT_NEAR(quiet.getSample(0, 23999) / 0.001f, 0.0001f, 1e-9f);
    p->gainReductionReading.store(-1.0f);
    juce::AudioBuffer<float> more(2, 512);
    for (int i = 0; i < 512; ++i)
        more.setSample(0, i, 0.001f), more.setSample(1, i, 0.001f);
    run(*p, more, 512);
    EXPECT_NEAR(p->gainReductionReading.load(), 80.0f, 0.01f);

    // A burst opens it; after the burst the gain stays for hold x fs / 1000
    // samples, then falls.
    auto* held = make("GATE", { { "threshold", -40 }, { "hold", 10 } });
    juce::AudioBuffer<float> b(2, 6000);
    for (int i = 0; i < 6000; ++i)
    {
        const float v = i < 3000 ? 0.5f : 0.001f;
        b.setSample(0, i, v);
        b.setSample(1, i, v);
    }
    run(*held, b, 512);
    const float openGain = b.getSample(0, 3000) / 0.001f;
    EXPECT_NEAR(openGain, 1.0f, 1e-6f);
    EXPECT_EQ(b.getSample(0, 3000 + 479), b.getSample(0, 3000));
    // 10 x 0.001 x 48000 in single precision lands a hair above 480.
    EXPECT_LT(b.getSample(0, 3000 + 482), b.getSample(0, 3000 + 479));
    EXPECT_LT(b.getSample(0, 3000 + 1000), b.getSample(0, 3000 + 482));
}

TEST_F(DynamicsTest, TheExpanderLowersByRatioUnderTheThresholdDownToItsRange)
{
    struct Case
    {
        float threshold, ratio, range, levelDb, expectedDb;
    };

    for (auto c : { Case { -40, 2, -40, -50, -10 }, Case { -20, 2, -40, -65, -40 }, Case { -40, 1, -40, -50, 0 },
                    Case { -40, 3, -80, -45, -10 } })
    {
        auto* p = make("EXPANDER", { { "threshold", c.threshold }, { "ratio", c.ratio }, { "range", c.range } });
        auto b = square(2, 24000, dbToGain(c.levelDb));
        run(*p, b, 512);
        EXPECT_NEAR(db(std::abs(b.getSample(0, 23000))) - c.levelDb, c.expectedDb, 0.01) << c.threshold << " " << c.levelDb;
    }

    auto* dry = make("EXPANDER", { { "mix", 0 } });
    dry->setTelemetryKinds(telemetry::gainReduction);
    auto in = square(2, 24000, dbToGain(-50));
    auto out = in;
    run(*dry, out, 512);
    for (int i = 0; i < 24000; i += 7)
        ASSERT_EQ(out.getSample(0, i), in.getSample(0, i));
    dry->gainReductionReading.store(-1.0f);
    auto settled = square(2, 512, dbToGain(-50));
    run(*dry, settled, 512);
    EXPECT_NEAR(dry->gainReductionReading.load(), 10.0f, 0.05f);
}

TEST_F(DynamicsTest, KeyedGateAndExpanderListenOnlyToTheKey)
{
    for (auto type : { "GATE", "EXPANDER" })
    {
        auto* p = make(type, { { "externalKey", 1 } });
        juce::AudioBuffer<float> b(4, 24000);
        b.clear();
        for (int i = 0; i < 24000; ++i)
            b.setSample(0, i, 0.5f), b.setSample(1, i, 0.5f);   // loud main, silent key
        run(*p, b, 512);
        EXPECT_LT(b.getSample(0, 23000), 0.5f * 0.02f) << type;
    }
}

TEST_F(DynamicsTest, EverySampleOfTheCompressorFollowsTheEnvelopeAndGainLawWrittenOut)
{
    // Peak envelope per channel e = |x| + (|x| > e ? a : r)(e - |x|), with
    // a, r = exp(-2 pi 1000 / (fs ms)); gain (e / T)^(1 / ratio - 1) at or
    // above T. Bursts and fades on each channel, blocks that end mid-way
    // through the compressor's inner chunks.
    const double fs = 48000.0, pi = juce::MathConstants<double>::pi;
    auto* p = make("COMPRESSOR", { { "threshold", -20 }, { "ratio", 4 }, { "knee", 0 }, { "attack", 5 }, { "release", 50 } });
    const int n = 3000;
    juce::AudioBuffer<float> b(2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            b.setSample(ch, i, (float) (std::sin(0.05 * i * (ch + 1)) * ((i / (300 + 70 * ch)) % 2 == 0 ? 0.9 : 0.02)));
    const auto input = b;

    run(*p, b, 512);

    const float a = (float) std::exp(-2.0 * pi * 1000.0 / fs / 5.0), r = (float) std::exp(-2.0 * pi * 1000.0 / fs / 50.0);
    const float T = std::pow(10.0f, -20.0f * 0.05f);

    for (int ch = 0; ch < 2; ++ch)
    {
        float e = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const float x = std::abs(input.getSample(ch, i));
            e = x + (x > e ? a : r) * (e - x);
            const double gain = e < T ? 1.0 : std::pow((double) e / T, 1.0 / 4.0 - 1.0);
            const double expected = input.getSample(ch, i) * gain;
            ASSERT_NEAR(b.getSample(ch, i), expected, 1.0e-6 * std::abs(expected) + 1.0e-9) << "channel " << ch << ", sample " << i;
        }
    }
}

TEST_F(DynamicsTest, AbsurdLevelsTakeTheExactPowerAndNonFiniteOnesStayOffTheOtherChannel)
{
    // Levels beyond the fast gain's range (1e30) go through the exact power
    // law, including when only a few samples of a chunk reach them.
    auto* p = make("COMPRESSOR", { { "threshold", -20 }, { "ratio", 4 }, { "knee", 0 }, { "attack", 0 } });
    juce::AudioBuffer<float> b(2, 512);
    b.clear();
    for (int i = 0; i < 512; ++i)
        b.setSample(0, i, i >= 100 && i < 103 ? 1.0e35f : 0.5f);
    for (int i = 0; i < 512; ++i)
        b.setSample(1, i, i == 200 ? std::numeric_limits<float>::infinity() : 0.5f);
    run(*p, b, 512);

    const double T = std::pow(10.0, -20.0 / 20.0);
    // With an attack of 0 the envelope is the sample itself at a rise.
    EXPECT_NEAR(b.getSample(0, 100), 1.0e35 * std::pow(1.0e35 / T, 0.25 - 1.0), 1.0e35 * std::pow(1.0e35 / T, -0.75) * 1.0e-5);
    EXPECT_NEAR(b.getSample(0, 0), 0.5 * std::pow(0.5 / T, -0.75), 1.0e-6);
    // The infinite sample spoils its own channel's envelope, never the left one.
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(std::isfinite(b.getSample(0, i))) << i;
}

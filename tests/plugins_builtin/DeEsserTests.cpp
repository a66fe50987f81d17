// The de-esser's split band, its reduction and listen, measured from
// rendered sines with the key held so the band gain is fixed.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

struct DeEsserTest : public BuiltinFixture
{
    // The settings are in place before initialise, and the 512 given there matches the block size
    // of each run below.
    TarnvellePlugin* make(std::vector<std::pair<const char*, float>> settings, double fs = 48000.0)
    {
        auto* p = create("DE_ESSER");
        for (auto& [id, v] : settings)
            set(*p, id, v);
        p->initialise({ {}, fs, 512 });
        return p;
    }

    // Output power of a unit sine at f with a full-scale 6 kHz key held.
    double keyedPower(double f)
    {
        // Channels 0 and 1 carry the tone under test, 2 and 3 the key. With externalKey on, the
        // reduction hangs on the constant 6 kHz key and not on f, so sweeping f traces the filter
        // alone.
        auto* p = make({ { "reduction", 24 }, { "threshold", -40 }, { "externalKey", 1 } });
        const int n = 24000;
        juce::AudioBuffer<float> b(4, n);
        for (int i = 0; i < n; ++i)
        {
            const float x = 0.5f * (float) std::sin(2 * pi * f * i / 48000.0);
            const float key = (float) std::sin(2 * pi * 6000.0 * i / 48000.0);
            b.setSample(0, i, x);
            b.setSample(1, i, x);
            b.setSample(2, i, key);
            b.setSample(3, i, key);
        }
        run(*p, b, 512);
        const double ratio = amplitudeAt(b, 0, f, 48000.0, n / 2) / 0.5;
        return ratio * ratio;
    }

    // |H1| = sqrt((1 - P) / (1 - g^2)): the band's magnitude from the power
    // the complementary pair leaves with the band at gain g.
    double bandMagnitude(double f)
    {
        // The 24 repeats the reduction set in keyedPower, so the two must change together. It
        // gives g = 0.063 and 1 - g^2 = 0.996: a tone that leaves with power 0.502 has a band
        // magnitude of 0.7071.
        const double g = std::pow(10.0, -24.0 / 20.0);
        // The clamp at 0 keeps a power that measures a hair above 1 from putting a negative number
        // under the root, which would give NaN.
        return std::sqrt(std::max(0.0, 1.0 - keyedPower(f)) / (1.0 - g * g));
    }
};
} // namespace

TEST_F(DeEsserTest, TheSplitBandIsFlatInsideAndClosedOutside)
{
    for (double f : { 5000.0, 5500.0, 6000.0, 6500.0, 7000.0 })
        EXPECT_GE(bandMagnitude(f), 0.999) << f;

    EXPECT_NEAR(bandMagnitude(4614.0), 0.7071, 0.01);
    EXPECT_NEAR(bandMagnitude(7535.0), 0.7071, 0.01);

    // To stay under 0.005 the output power may fall short of 1 by no more than about 0.000025.
    for (double f : { 1000.0, 3000.0, 9000.0, 14000.0 })
        EXPECT_LT(bandMagnitude(f), 0.005) << f;
}

TEST_F(DeEsserTest, ATwelveDecibelExcessLosesSixDecibelsInTheBandOrOverall)
{
    for (float mode : { 0.0f, 1.0f })
    {
        auto* p = make({ { "mode", mode } });
        p->setTelemetryKinds(telemetry::gainReduction);
        const int n = 24000;
        const float loud = (float) std::pow(10.0, -8.0 / 20.0);   // 12 dB over -20
        juce::AudioBuffer<float> b(2, n);
        for (int i = 0; i < n; ++i)
        {
            // The quiet 500 Hz tone lies far outside the band and tells the modes apart: mode 0
            // leaves it alone, mode 1 turns it down with the rest.
            const float x = loud * (float) std::sin(2 * pi * 6000.0 * i / 48000.0) + 0.01f * (float) std::sin(2 * pi * 500.0 * i / 48000.0);
            b.setSample(0, i, x);
            b.setSample(1, i, x);
        }
        run(*p, b, 512);
        EXPECT_NEAR(db(amplitudeAt(b, 0, 6000.0, 48000.0, n / 2) / loud), -6.0206, 0.05) << mode;
        EXPECT_NEAR(db(amplitudeAt(b, 1, 500.0, 48000.0, n / 2) / 0.01), mode == 0 ? 0.0 : -6.0206, 0.05) << mode;
        EXPECT_NEAR(p->gainReductionReading.load(), 6.0f, 1e-4f);
    }

    // Below the threshold nothing is reduced and the magnitude is kept.
    auto* quiet = make({});
    quiet->setTelemetryKinds(telemetry::gainReduction);
    auto b = sine(2, 24000, 6000.0, 48000.0, 0.05f);
    run(*quiet, b, 512);
    EXPECT_NEAR(db(amplitudeAt(b, 0, 6000.0, 48000.0, 12000) / 0.05), 0.0, 0.01);
    EXPECT_EQ(quiet->gainReductionReading.load(), 0.0f);
}

TEST_F(DeEsserTest, ListenOutputsTheBandPassedDetector)
{
    for (double f : { 6000.0, 2000.0, 12000.0 })
    {
        auto* p = make({ { "listen", 1 } });
        p->setTelemetryKinds(telemetry::gainReduction | telemetry::levels);
        auto b = sine(2, 24000, f, 48000.0, 0.5f);
        run(*p, b, 512);

        // Band-pass of Q = 6000 / 2000 through the bilinear transform.
        const double q = 3.0, w0 = std::tan(pi * 6000.0 / 48000.0), w = std::tan(pi * f / 48000.0);
        // At 6 kHz the two ratios cancel and the result is 1. At 2 kHz their difference squared is
        // 8, so 1 / sqrt(1 + 9 x 8) = 0.117; at 12 kHz it is 4, which gives 0.164.
        const double expected = 1.0 / std::sqrt(1.0 + q * q * std::pow(w / w0 - w0 / w, 2.0));
        EXPECT_NEAR(amplitudeAt(b, 0, f, 48000.0, 12000) / 0.5, expected, 1e-3) << f;
        EXPECT_EQ(p->gainReductionReading.load(), 0.0f);
        EXPECT_GT(p->keyPeakReading.load(), 0.0f);
    }
}

TEST_F(DeEsserTest, LowRatesKeepTheBandBelowNyquist)
{
    for (double fs : { 22050.0, 32000.0 })
    {
        for (float mode : { 0.0f, 1.0f })
        {
            // At 22050 Hz the 12 kHz asked for lies above Nyquist (11025 Hz); at 32000 Hz it lies
            // below (16000 Hz).
            auto* p = make({ { "frequency", 12000 }, { "range", 6000 }, { "threshold", -40 }, { "reduction", 24 }, { "mode", mode } }, fs);
            auto b = noise(2, (int) fs * 10, 0.5f);
            run(*p, b, 512, fs);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < b.getNumSamples(); i += 3)
                {
                    ASSERT_TRUE(std::isfinite(b.getSample(ch, i))) << fs;
                    // Four times the noise's amplitude of 0.5: an unstable filter would grow past
                    // this within the ten seconds.
                    ASSERT_LT(std::abs(b.getSample(ch, i)), 2.0f) << fs;
                }
        }
    }
}

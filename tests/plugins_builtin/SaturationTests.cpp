// Overdrive and tape saturation against a reference written out here: the
// curves, the 5 Hz DC blocker and the Butterworth low-pass as formulas.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr double fs = 48000.0;

// y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y, for the
// second-order Butterworth low-pass at fc.
struct ReferenceLowPass
{
    // The two states start at zero, as in a plugin that has processed nothing. Each instance
    // therefore serves one channel of one run, and reusing it would carry a tail over.
    double b0, b1, b2, a1, a2, s1 = 0, s2 = 0;
    ReferenceLowPass(double fc, double rate)
    {
        // K is the cotangent of pi fc / rate, so fc must stay below half the rate: there K reaches
        // 0, and beyond it K turns negative. For 3000 Hz at 48 kHz K is about 5.03 and n about
        // 0.030. Both b0 + b1 + b2 and 1 + a1 + a2 come to 4n, so a constant passes at gain 1.
        const double K = 1.0 / std::tan(pi * fc / rate), n = 1.0 / (1.0 + std::sqrt(2.0) * K + K * K);
        b0 = n, b1 = 2 * n, b2 = n, a1 = 2 * n * (1 - K * K), a2 = (1 - std::sqrt(2.0) * K + K * K) * n;
    }
    double operator()(double x)
    {
        // The order matters: y needs the old s1, and s1 needs the old s2, so s2 is written last.
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Character 1 bends the negative half harder. Dividing by 1.5 keeps the slope at zero equal on
// both sides but limits that half to about -0.667: kx = -2 gives -0.663, while kx = 2 gives 0.964.
// Both 2 and 3 fall through to the hard clip.
double overdriveCurve(double kx, int character)
{
    if (character == 0)
        return std::tanh(kx);
    if (character == 1)
        return kx > 0 ? std::tanh(kx) : std::tanh(1.5 * kx) / 1.5;
    return std::clamp(kx, -1.0, 1.0);
}

// Unlike the overdrive there is no hard clip: 1, 2 and 3 share the asymmetric curve, whose
// negative half levels off near -0.833.
double tapeCurve(double kx, int character)
{
    if (character == 0)
        return std::tanh(kx);
    return kx > 0 ? std::tanh(kx) : std::tanh(1.2 * kx) / 1.2;
}

// Rounded to float, as the buffer holds it.
double input(int ch, int i)
{
    // Adding ch shifts the phase by one radian per channel, so swapped channels would not match.
    // The 0.05 offset puts a constant into the signal, and the sum stays within 0.95.
    return (float) (0.7 * std::sin(2 * pi * 220.0 * i / fs + ch) + 0.2 * std::sin(2 * pi * 3100.0 * i / fs) + 0.05);
}

struct SaturationTest : public BuiltinFixture
{
    // The references hold one set of values from sample 0, so the settings go in before
    // initialise.
    TarnvellePlugin* make(const char* type, std::vector<std::pair<const char*, float>> settings)
    {
        auto* p = create(type);
        for (auto& [id, v] : settings)
            set(*p, id, v);
        p->initialise({ {}, fs, 512 });
        return p;
    }

    static juce::AudioBuffer<float> signal(int n)
    {
        juce::AudioBuffer<float> b(2, n);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample(ch, i, (float) input(ch, i));
        return b;
    }
};
} // namespace

TEST_F(SaturationTest, OverdriveMatchesItsCurveBlockerAndToneForEveryCharacter)
{
    const double drive = 40, tone = 3000, outputDb = 3, mix = 0.7;
    // With these settings k = 5, G is about 1.4125 and R about 0.999346.
    const double k = drive / 100 * 10 + 1, G = std::pow(10.0, outputDb / 20), R = std::exp(-2 * pi * 5 / fs);

    for (int character : { 0, 1, 2, 3 })
    {
        auto* p = make("OVERDRIVE", { { "drive", (float) drive }, { "tone", (float) tone }, { "character", (float) character },
                                      { "output", (float) outputDb }, { "mix", (float) (mix * 100) } });
        const int n = 4800;
        auto b = signal(n);
        // 4800 is not a multiple of 333, so the run ends on a shorter block of 138, and filter
        // state lost between blocks would show up as a mismatch.
        run(*p, b, 333);

        for (int ch = 0; ch < 2; ++ch)
        {
            ReferenceLowPass lp(tone, fs);
            double sPrev = 0, wPrev = 0;
            for (int i = 0; i < n; ++i)
            {
                const double s = overdriveCurve(k * input(ch, i), character);
                // On the right wPrev is still the previous output and sPrev the previous curve
                // value, so sPrev may only be updated afterwards.
                wPrev = R * wPrev + s - sPrev;
                sPrev = s;
                // Blocker, tone filter and output gain act on the wet share only; the dry share is
                // added unfiltered and at its own level.
                const double expected = lp(wPrev) * G * mix + input(ch, i) * (1 - mix);
                ASSERT_NEAR(b.getSample(ch, i), expected, 1e-5) << character << " " << ch << " " << i;
            }
        }
    }
}

// Drive 0 makes k = 1, so the hard clip passes 0.5 unchanged and only the blocker shapes the wet
// share. That share starts near 0.5 x 1.995 x 0.5 = 0.499 and has fallen to about 0.135 by sample
// 2000.
TEST_F(SaturationTest, OverdriveWetShareOfAConstantDecaysByTheBlockerPole)
{
    auto* p = make("OVERDRIVE", { { "drive", 0 }, { "character", 2 }, { "mix", 50 }, { "output", 6 } });
    const int n = 48000;
    juce::AudioBuffer<float> b(1, n);
    for (int i = 0; i < n; ++i)
        b.setSample(0, i, 0.5f);
    run(*p, b, 512);

    // Past the tone filter's settling, wet(n + 1) / wet(n) is the pole R.
    const double R = std::exp(-2 * pi * 5 / fs);
    auto wet = [&](int i) { return b.getSample(0, i) - 0.25; };
    EXPECT_NEAR(wet(2001) / wet(2000), R, 1e-5);
    EXPECT_NEAR(wet(n - 1), 0.0, 1e-5);   // only the dry half remains
}

TEST_F(SaturationTest, TapeMatchesItsCurveAndWarmthOverTheMixedSignal)
{
    const double drive = 60, warmth = 70, outputDb = -2.5;
    // Here k = 4, G is about 0.75 and fc = 1000 + 0.3 x 19000 = 6700 Hz. More warmth means a lower
    // cutoff, from 20000 Hz at 0 down to 1000 Hz at 100.
    const double k = drive / 100 * 5 + 1, G = std::pow(10.0, outputDb / 20), fc = 1000 + (1 - warmth / 100) * 19000;

    for (double mix : { 0.0, 0.4, 1.0 })
        for (int character : { 0, 1, 2, 3 })
        {
            auto* p = make("TAPE_SATURATION", { { "drive", (float) drive }, { "character", (float) character }, { "warmth", (float) warmth },
                                                { "output", (float) outputDb }, { "mix", (float) (mix * 100) } });
            const int n = 4800;
            auto b = signal(n);
            run(*p, b, 512);

            for (int ch = 0; ch < 2; ++ch)
            {
                ReferenceLowPass lp(fc, fs);
                for (int i = 0; i < n; ++i)
                {
                    const double x = input(ch, i);
                    // The low-pass wraps the whole sum, so even at mix 0 the output is the
                    // filtered input rather than the input itself, and the output gain then has no
                    // effect.
                    const double expected = lp(tapeCurve(k * x, character) * G * mix + x * (1 - mix));
                    ASSERT_NEAR(b.getSample(ch, i), expected, 1e-5) << mix << " " << character << " " << ch << " " << i;
                }
            }
        }
}

TEST_F(SaturationTest, LowRatesStayFiniteWithTheHighestSettings)
{
    for (double rate : { 22050.0, 32000.0 })
        for (const char* type : { "OVERDRIVE", "TAPE_SATURATION" })
        {
            // Tone 12000 lies above half of 22050 Hz, and warmth 0, a 20000 Hz cutoff by the
            // formula above, lies above half of both rates.
            auto* p = create(type);
            set(*p, "drive", 100);
            set(*p, type == juce::String("OVERDRIVE") ? "tone" : "warmth", type == juce::String("OVERDRIVE") ? 12000.0f : 0.0f);
            p->initialise({ {}, rate, 512 });
            auto b = noise(2, (int) (10 * rate), 1.0f);
            run(*p, b, 512, rate);
            float peak = 0;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < b.getNumSamples(); ++i)
                {
                    // This check must come before the maximum: std::max(peak, NaN) returns peak,
                    // so a NaN would vanish from the bound below.
                    ASSERT_TRUE(std::isfinite(b.getSample(ch, i))) << type << " " << rate;
                    peak = std::max(peak, std::abs(b.getSample(ch, i)));
                }
            EXPECT_LT(peak, 4.0f) << type << " " << rate;
        }
}

// Stereo spreader: the right channel's delay from delay x (spread/100 + 0.5),
// the untouched left channel, the mix and the all-pass smear.
#include "BuiltinFixture.h"

#include <complex>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double rate = 48000.0;

struct SpreaderTest : public BuiltinFixture
{
    // Returns null when the effect cannot be created, so callers assert on the result before using
    // it. An empty list keeps the defaults.
    TarnvellePlugin* make(std::initializer_list<std::pair<const char*, float>> settings)
    {
        auto* p = create("STEREO_SPREADER");
        if (p == nullptr)
            return nullptr;
        for (auto& s : settings)
            set(*p, s.first, s.second);
        p->initialise({ {}, rate, 512 });
        return p;
    }
};
} // namespace

// 720 samples are 15 ms at 48 kHz. The comparison is exact, so by default the right channel must
// be a plain whole-sample copy with no smear and no dry share, silent until the delay has filled.
TEST_F(SpreaderTest, DefaultsDelayTheRightChannelBy720Samples)
{
    auto* p = make({});
    ASSERT_NE(p, nullptr);
    const auto in = noise(2, 5000, 0.5f);
    auto b = in;
    run(*p, b, 512);

    for (int i = 0; i < 5000; ++i)
    {
        ASSERT_EQ(b.getSample(0, i), in.getSample(0, i)) << i;
        ASSERT_EQ(b.getSample(1, i), i < 720 ? 0.0f : in.getSample(1, i - 720)) << i;
    }
}

TEST_F(SpreaderTest, DelayScalesWithSpread)
{
    struct Case
    {
        float spread, delayMs;
        int samples;
    };
    // delay x (spread / 100 + 0.5) ms at 48 kHz.
    for (auto c : { Case { 0, 1, 24 }, Case { 100, 100, 7200 }, Case { 0, 30, 720 }, Case { 100, 10, 720 } })
    {
        auto* p = make({ { "spread", c.spread }, { "delay", c.delayMs } });
        ASSERT_NE(p, nullptr);
        // 8000 samples leave room for the longest delay, so the impulse still arrives inside the
        // buffer.
        juce::AudioBuffer<float> b(2, 8000);
        b.clear();
        b.setSample(1, 0, 1.0f);
        run(*p, b, 512);

        // A silent channel leaves peak at 0, which matches no case, so a lost impulse fails too.
        int peak = 0;
        for (int i = 1; i < 8000; ++i)
            if (std::abs(b.getSample(1, i)) > std::abs(b.getSample(1, peak)))
                peak = i;
        EXPECT_EQ(peak, c.samples) << c.spread << " " << c.delayMs;
        // A height near 1 shows that the impulse lands on one sample instead of being spread over
        // neighbours.
        EXPECT_NEAR(b.getSample(1, peak), 1.0f, 1e-3f) << c.spread << " " << c.delayMs;
    }
}

// The smear is switched on so that mix 0 has something to remove, and the result must still be
// bit-exact.
TEST_F(SpreaderTest, MixZeroAndMonoReturnTheInput)
{
    auto* p = make({ { "mix", 0 }, { "freqSpread", 60 } });
    ASSERT_NE(p, nullptr);
    const auto in = noise(2, 3000, 0.5f);
    auto b = in;
    run(*p, b, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(b.getSample(ch, i), in.getSample(ch, i));

    // The default settings would delay a right channel, but a mono buffer has none and must come
    // back unchanged.
    auto* q = make({});
    ASSERT_NE(q, nullptr);
    const auto monoIn = noise(1, 3000, 0.5f);
    auto mono = monoIn;
    run(*q, mono, 512);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(mono.getSample(0, i), monoIn.getSample(0, i));
}

TEST_F(SpreaderTest, FullFreqSpreadIsAnAllPassBeforeTheDelay)
{
    // Four stages of (a + z^-1) / (1 + a z^-1) with a = 1 - 1.9 = -0.9, then
    // 720 samples: unit magnitude, phase 4 arg H - 720 w.
    const double a = -0.9;
    for (double f : { 60.0, 440.0, 3000.0, 12000.0 })
    {
        // A new instance per frequency keeps the previous sine's tail out of the delay line.
        auto* p = make({ { "freqSpread", 100 } });
        ASSERT_NE(p, nullptr);
        auto b = sine(2, 12000, f, rate);
        run(*p, b, 512);

        const double w = 2.0 * juce::MathConstants<double>::pi * f / rate;
        const std::complex<double> z1 = std::polar(1.0, -w);
        // One stage's angle is taken and multiplied by four. Whole turns lost by std::arg do not
        // matter, since the phase only enters a sine.
        const double phase = 4.0 * std::arg((a + z1) / (1.0 + a * z1));

        EXPECT_NEAR(amplitudeAt(b, 1, f, rate, 4000), 0.5, 1e-3) << f;
        // Checking starts at 6000, long after the 720-sample delay and the stages' settling. The
        // step of 37 shares no factor with the 4-sample period at 12 kHz, so the points cover
        // every position in the cycle.
        for (int i = 6000; i < 12000; i += 37)
            ASSERT_NEAR(b.getSample(1, i), 0.5 * std::sin(w * (i - 720) + phase), 2e-4) << f << " " << i;
    }
}

TEST_F(SpreaderTest, ADelayChangeCrossFadesAndALaterOneWaitsItsTurn)
{
    // Spread 50: the delay in samples is "delay" x 48. 15 -> 30 ms fades from
    // 720 to 1,440 samples over 2,400; 20 ms, asked for during that fade,
    // follows from 1,440 to 960.
    auto* p = make({});
    ASSERT_NE(p, nullptr);
    const auto in = noise(2, 12000, 0.5f, 4);
    auto b = in;
    audioengine::MidiMessageArray midi(4);
    for (int start = 0; start < 12000; start += 480)
    {
        // These comparisons only hit because 2400 and 2880 are multiples of the 480-sample block;
        // with blocks of 512 neither change would happen.
        if (start == 2400)
            set(*p, "delay", 30);
        if (start == 2880)
            set(*p, "delay", 20);
        p->applyToBuffer({ &b, juce::AudioChannelSet::stereo(), start, 480, midi, range(0, 0.01), false, false });
    }

    // Reads before the start give zero, matching a delay line that begins empty.
    auto x = [&](int i) { return i >= 0 ? (double) in.getSample(1, i) : 0.0; };
    for (int i = 0; i < 12000; ++i)
    {
        double expected = x(i - 720);
        if (i >= 2400 && i < 4800)
        {
            // The + 1 makes the weight run from 1/2400 at sample 2400 to exactly 1 at 4799, so the
            // fade ends fully on the new delay.
            const double w = (i - 2400 + 1) / 2400.0;
            expected = (1 - w) * x(i - 720) + w * x(i - 1440);
        }
        else if (i >= 4800 && i < 7200)
        {
            // The second fade starts from the completed 1,440-sample delay, not from a blend,
            // although 20 ms was requested at sample 2880.
            const double w = (i - 4800 + 1) / 2400.0;
            expected = (1 - w) * x(i - 1440) + w * x(i - 960);
        }
        else if (i >= 7200)
            expected = x(i - 960);
        ASSERT_NEAR(b.getSample(1, i), expected, 1e-6) << i;
        ASSERT_EQ(b.getSample(0, i), in.getSample(0, i)) << i;
    }
}

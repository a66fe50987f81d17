// Reverb: network sizes and feedbacks from the tuning formulas, the first
// echo of an impulse, the energy decay against the decay time, the mix and
// the low cut's cleared start.
#include "BuiltinFixture.h"

#include "plugins/builtin/effects/TarnvelleReverb.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr int combTunings[8] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };

struct ReverbTest : public BuiltinFixture
{
    TarnvelleReverb* make(std::initializer_list<std::pair<const char*, float>> settings, double rate = 48000.0, int block = 512)
    {
        auto* p = create<TarnvelleReverb>("REVERB");
        if (p == nullptr)
            return nullptr;
        for (auto& s : settings)
            set(*p, s.first, s.second);
        p->initialise({ {}, rate, block });
        return p;
    }

    static juce::AudioBuffer<float> impulse(int channels, int n)
    {
        juce::AudioBuffer<float> b(channels, n);
        b.clear();
        for (int ch = 0; ch < channels; ++ch)
            b.setSample(ch, 0, 1.0f);
        return b;
    }
};
} // namespace

TEST_F(ReverbTest, BufferLengthsFollowTheRate)
{
    // Combs: ceil(rate x 1640 x 1.5 / 44100) + 2; all-passes: the tunings
    // (+23 on the right) scaled to the rate and truncated.
    struct Case
    {
        double rate;
        int comb;
        int allPasses[2][4];
    };
    const Case cases[] = {
        { 44100.0, 2462, { { 556, 441, 341, 225 }, { 579, 464, 364, 248 } } },
        { 48000.0, 2680, { { 605, 480, 371, 244 }, { 630, 505, 396, 269 } } },
    };

    for (auto& c : cases)
    {
        auto* p = make({}, c.rate);
        ASSERT_NE(p, nullptr);
        for (int bank = 0; bank < 2; ++bank)
        {
            for (int j = 0; j < 8; ++j)
                EXPECT_EQ(p->getCombBufferLength(bank, j), c.comb) << c.rate;
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(p->getAllPassLength(bank, k), c.allPasses[bank][k]) << c.rate << " " << bank << " " << k;
        }
    }
}

TEST_F(ReverbTest, CombDelaysAndFeedbacksFollowSizeAndDecay)
{
    struct Case
    {
        float size, decay;
        double scale;
    };
    for (auto c : { Case { 50, 2, 1.0 }, Case { 0, 2, 0.5 }, Case { 100, 2, 1.5 }, Case { 50, 0.1f, 1.0 } })
    {
        auto* p = make({ { "size", c.size }, { "decay", c.decay } }, 44100.0);
        ASSERT_NE(p, nullptr);
        for (int bank = 0; bank < 2; ++bank)
            for (int j = 0; j < 8; ++j)
            {
                const double d = std::floor((combTunings[j] + 23 * bank) * c.scale);
                EXPECT_EQ(p->getCombDelayTarget(bank, j), (float) d) << c.size;
                EXPECT_NEAR(p->getCombFeedbackTarget(bank, j), std::pow(10.0, -3.0 * d / (c.decay * 44100.0)), 1e-6)
                    << c.size << " " << c.decay;
            }
    }

    auto* p = make({}, 44100.0);
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(p->getCombFeedbackTarget(0, 0), 0.9163, 5e-5);
    EXPECT_NEAR(p->getCombFeedbackTarget(0, 7), 0.8810, 5e-5);
    EXPECT_EQ(p->getCombDelayTarget(0, 0), 1116.0f);
    EXPECT_EQ(make({ { "size", 0 } }, 44100.0)->getCombDelayTarget(0, 0), 558.0f);
}

TEST_F(ReverbTest, TailIsSevenSixthsOfTheDecayPlusThePreDelay)
{
    auto* p = make({});
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(p->getTailLength(), 2.3533, 5e-5);
    set(*p, "decay", 0.1f);
    set(*p, "predelay", 200);
    EXPECT_NEAR(p->getTailLength(), 0.1 * 70.0 / 60.0 + 0.2, 1e-6);
}

TEST_F(ReverbTest, FirstEchoArrivesAfterPreDelayAndShortestComb)
{
    // Stereo impulse of 1: the combs get 2 x 0.015; the shortest comb's first
    // repeat passes four all-passes (each -x on an empty buffer) and the wet
    // gain 3, so it is 0.09 exactly.
    for (float ms : { 0.0f, 10.0f })
    {
        auto* p = make({ { "mix", 100 }, { "predelay", ms } });
        ASSERT_NE(p, nullptr);
        auto b = impulse(2, 4000);
        run(*p, b, 512);
        const int first = (int) std::lround(ms / 1000.0 * 48000.0) + (int) std::floor(1116.0 * 48000.0 / 44100.0);
        for (int i = 0; i < first; ++i)
            ASSERT_EQ(b.getSample(0, i), 0.0f) << ms << " " << i;
        EXPECT_FLOAT_EQ(b.getSample(0, first), 0.09f) << ms;
        // The right bank's combs are 23 tunings samples longer.
        EXPECT_EQ(b.getSample(1, first), 0.0f);
    }
}

TEST_F(ReverbTest, EnergyFallsSixtyDecibelsWithinTheDecayTime)
{
    for (float decay : { 1.0f, 4.0f })
    {
        auto* p = make({ { "mix", 100 }, { "predelay", 0 }, { "damping", 0 }, { "decay", decay } });
        ASSERT_NE(p, nullptr);
        const int n = (int) (48000.0 * decay * 2.0);
        auto b = impulse(2, n);
        run(*p, b, 512);

        // Backward-integrated energy: the first time it is 60 dB below the total.
        std::vector<double> remaining((size_t) n + 1, 0.0);
        for (int i = n - 1; i >= 0; --i)
        {
            const double l = b.getSample(0, i), r = b.getSample(1, i);
            remaining[(size_t) i] = remaining[(size_t) i + 1] + l * l + r * r;
        }
        int crossing = 0;
        while (crossing < n && remaining[(size_t) crossing] > remaining[0] * 1e-6)
            ++crossing;

        EXPECT_NEAR(crossing / 48000.0, decay, 0.1 * decay);
    }
}

TEST_F(ReverbTest, MixZeroReturnsTheInput)
{
    auto* p = make({ { "mix", 0 } });
    ASSERT_NE(p, nullptr);
    const auto in = noise(2, 6000, 0.5f);
    auto b = in;
    run(*p, b, 500);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 6000; ++i)
            ASSERT_EQ(b.getSample(ch, i), in.getSample(ch, i));
}

TEST_F(ReverbTest, LowCutSwitchedOnAgainStartsFromAClearedState)
{
    // Two identical reverbs; one has its low cut on, off, then on again at
    // 21 Hz. On the last block its output must be the other's wet signal
    // through a second-order Butterworth high-pass started from rest.
    // Blocks long enough that the first one already carries reverberation.
    constexpr int len = 4096;
    auto* plain = make({ { "mix", 100 } }, 48000.0, len);
    auto* cut = make({ { "mix", 100 }, { "tailLowCut", 21 } }, 48000.0, len);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(cut, nullptr);

    const auto in = noise(2, 3 * len, 0.5f, 7);
    juce::AudioBuffer<float> a(2, len), b(2, len);
    for (int block = 0; block < 3; ++block)
    {
        if (block == 1)
            set(*cut, "tailLowCut", 20);
        if (block == 2)
            set(*cut, "tailLowCut", 21);
        for (int ch = 0; ch < 2; ++ch)
        {
            a.copyFrom(ch, 0, in, ch, block * len, len);
            b.copyFrom(ch, 0, in, ch, block * len, len);
        }
        run(*plain, a, len);
        run(*cut, b, len);
    }

    // The design in single precision, as the filter holds it.
    const float k = std::tan(juce::MathConstants<float>::pi * 21.0f / 48000.0f);
    const float norm = 1.0f / (1.0f + std::sqrt(2.0f) * k + k * k);
    const double b0 = norm, b1 = -2.0f * norm, b2 = norm;
    const double a1 = 2.0f * (k * k - 1.0f) * norm, a2 = (1.0f - std::sqrt(2.0f) * k + k * k) * norm;

    for (int ch = 0; ch < 2; ++ch)
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (int i = 0; i < len; ++i)
        {
            const double x = a.getSample(ch, i);
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            // A float filter this close to DC drifts by about 1e-4 from the exact one.
            ASSERT_NEAR(b.getSample(ch, i), y, 1e-3) << ch << " " << i;
        }
    }
}

TEST_F(ReverbTest, MonoBufferUsesTheLeftBank)
{
    // One channel of 1: the combs get 0.015, so the first echo is 0.045.
    auto* p = make({ { "mix", 100 }, { "predelay", 0 } });
    ASSERT_NE(p, nullptr);
    auto b = impulse(1, 2000);
    run(*p, b, 512);
    EXPECT_EQ(b.getSample(0, 1213), 0.0f);
    EXPECT_FLOAT_EQ(b.getSample(0, 1214), 0.045f);
}

TEST_F(ReverbTest, APreDelayChangeCrossFadesTheTwoReadPositions)
{
    // 10 -> 20 ms at sample 4,800: for 2,400 samples the network hears
    // (1 - w) x the input 480 samples back plus w x the input 960 back. An
    // impulse at 5,999 reaches it first at 6,479 with w = 1,680 / 2,400, so
    // the first echo of the shortest comb is 0.09 x 0.3.
    auto* p = make({ { "mix", 100 }, { "predelay", 10 } }, 48000.0, 480);
    ASSERT_NE(p, nullptr);
    juce::AudioBuffer<float> b(2, 9600);
    b.clear();
    b.setSample(0, 5999, 1.0f);
    b.setSample(1, 5999, 1.0f);
    audioengine::MidiMessageArray midi(4);
    for (int start = 0; start < 9600; start += 480)
    {
        if (start == 4800)
            set(*p, "predelay", 20);
        p->applyToBuffer({ &b, juce::AudioChannelSet::stereo(), start, 480, midi, range(0, 0.01), false, false });
    }

    const int first = 5999 + 480 + (int) std::floor(combTunings[0] * 48000.0 / 44100.0);
    for (int i = 0; i < first; ++i)
        ASSERT_EQ(b.getSample(0, i), 0.0f) << i;
    EXPECT_NEAR(b.getSample(0, first), 0.09 * 0.3, 1e-6);
}

// Chorus, flanger and vibrato against delay-line reads written out from
// their LFO formulas; the phaser against the difference equation of its
// first-order all-passes; the auto filter against its biquads and its
// segment timing.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr double pi = juce::MathConstants<double>::pi;

struct ModulationTest : public BuiltinFixture
{
    TarnvellePlugin* make(const char* type, std::initializer_list<std::pair<const char*, float>> settings,
                          double fs = rate, int block = 512)
    {
        auto* p = create(type);
        if (p == nullptr)
            return nullptr;
        for (auto& s : settings)
            set(*p, s.first, s.second);
        p->initialise({ {}, fs, block });
        return p;
    }

    // A linearly interpolated read d samples back from sample i (the sample
    // itself at d = 0), zero before the start.
    static double readBack(const juce::AudioBuffer<float>& x, int channel, int i, double d)
    {
        const int whole = (int) std::floor(d);
        const double frac = d - whole;
        auto at = [&](int k) { return k >= 0 ? (double) x.getSample(channel, k) : 0.0; };
        return at(i - whole) * (1.0 - frac) + at(i - whole - 1) * frac;
    }

    static juce::AudioBuffer<float> impulse(int channels, int n, int at = 0)
    {
        juce::AudioBuffer<float> b(channels, n);
        b.clear();
        for (int ch = 0; ch < channels; ++ch)
            b.setSample(ch, at, 1.0f);
        return b;
    }
};
} // namespace

TEST_F(ModulationTest, ChorusOneVoiceIsADelayMixedWithoutLoss)
{
    auto* p = make("CHORUS", { { "voices", 0 }, { "depth", 0 }, { "delay", 20 }, { "mix", 30 } });
    ASSERT_NE(p, nullptr);
    auto b = impulse(2, 2000);
    run(*p, b, 512);
    // 20 ms at 48 kHz is 960 samples; one voice has gain 1 and no 1/sqrt(n).
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_NEAR(b.getSample(ch, 0), 0.7f, 1e-6f);
        EXPECT_NEAR(b.getSample(ch, 960), 0.3f, 1e-6f);
        EXPECT_NEAR(b.getSample(ch, 961), 0.0f, 1e-6f);
    }
}

TEST_F(ModulationTest, ChorusFourVoicesSpreadFullyAndHalveTheSum)
{
    auto* p = make("CHORUS", { { "voices", 3 }, { "depth", 0 }, { "delay", 10 }, { "mix", 100 } });
    ASSERT_NE(p, nullptr);
    auto b = impulse(2, 1000);
    run(*p, b, 512);
    // Positions -1, -1/3, 1/3, 1: voice 0 left only (right gain cos 90° = 0),
    // voice 3 right only; the inner voices lose cos 30° on their far side.
    const double sum = (1.0 + 1.0 + std::cos(pi / 6) + std::cos(pi / 2)) / 2.0;
    EXPECT_NEAR(b.getSample(0, 480), sum, 1e-6);
    EXPECT_NEAR(b.getSample(1, 480), sum, 1e-6);
    EXPECT_NEAR(b.getSample(0, 0), 0.0, 1e-6);

    // A mono buffer feeds both sides of every voice and keeps the left sum.
    auto* one = make("CHORUS", { { "voices", 3 }, { "depth", 0 }, { "delay", 10 }, { "mix", 100 } });
    auto mono = impulse(1, 1000);
    run(*one, mono, 512);
    EXPECT_NEAR(mono.getSample(0, 480), sum, 1e-6);
}

TEST_F(ModulationTest, ChorusDelayFollowsTheSineAndTouchesZero)
{
    // One voice, rate 1 Hz, centre 5 ms and depth 100: the delay runs
    // from 0 to 10 ms; the phase steps in single precision.
    auto* p = make("CHORUS", { { "voices", 0 }, { "depth", 100 }, { "delay", 5 }, { "mix", 100 }, { "rate", 1 } });
    ASSERT_NE(p, nullptr);
    auto in = noise(2, 48000, 0.5f);
    auto b = in;
    run(*p, b, 480);

    float phase = 0.0f;
    const float step = 1.0f / (float) rate;
    double worst = 0.0, smallest = 1e9;
    for (int i = 0; i < in.getNumSamples(); ++i)
    {
        const double s = std::sin(2.0 * pi * phase);
        phase += step;
        if (phase >= 1.0f)
            phase -= 1.0f;
        const double d = std::max(0.0, (100.0 * 0.05 * s + 5.0) / 1000.0 * rate);
        smallest = std::min(smallest, d);
        for (int ch = 0; ch < 2; ++ch)
            worst = std::max(worst, std::abs(b.getSample(ch, i) - readBack(in, ch, i, d)));
    }
    EXPECT_LT(worst, 2e-3);
    EXPECT_LT(smallest, 0.01);
}

TEST_F(ModulationTest, FlangerSweepsFromANinthToNineTimesTheManualDelay)
{
    auto* p = make("FLANGER", { { "depth", 100 }, { "delay", 2 }, { "feedback", 0 }, { "mix", 100 }, { "rate", 2 } });
    ASSERT_NE(p, nullptr);
    auto in = noise(2, 24000, 0.5f);
    auto b = in;
    run(*p, b, 256);

    double phase = 0.0, worst = 0.0, lo = 1e9, hi = 0.0;
    for (int i = 0; i < in.getNumSamples(); ++i)
    {
        const double s = std::sin(2.0 * pi * phase);
        phase += 2.0 / rate;
        phase -= std::floor(phase);
        const double d = std::exp(s * std::log(9.0)) * 2.0 * rate / 1000.0;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        for (int ch = 0; ch < 2; ++ch)
            worst = std::max(worst, std::abs(b.getSample(ch, i) - readBack(in, ch, i, d)));
    }
    EXPECT_LT(worst, 2e-3);
    EXPECT_NEAR(lo, 96.0 / 9.0, 0.01);
    EXPECT_NEAR(hi, 96.0 * 9.0, 0.5);
}

TEST_F(ModulationTest, FlangerFeedsBackItsOutputNegated)
{
    // Depth 0: a static 240-sample comb; the line takes input - 0.95 x last
    // output, so each echo is the one before times -0.95, 241 samples on.
    auto* p = make("FLANGER", { { "depth", 0 }, { "delay", 5 }, { "feedback", 95 }, { "mix", 100 } });
    ASSERT_NE(p, nullptr);
    auto b = impulse(1, 2000);
    run(*p, b, 500);
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(b.getSample(0, 240 + 241 * k), std::pow(-0.95, k), 1e-5) << k;
    EXPECT_NEAR(b.getSample(0, 241), 0.0f, 1e-6f);
}

TEST_F(ModulationTest, FlangerMixGlidesOverFiftyMillisecondsButNotAfterInitialise)
{
    auto* p = make("FLANGER", { { "depth", 0 }, { "delay", 5 }, { "feedback", 0 }, { "mix", 0 } });
    ASSERT_NE(p, nullptr);
    auto in = noise(1, 6000, 0.5f);
    auto c = in;
    audioengine::MidiMessageArray midi(4);
    for (int start = 0; start < 6000; start += 500)
    {
        if (start == 1000)
            set(*p, "mix", 100);
        p->applyToBuffer({ &c, juce::AudioChannelSet::mono(), start, 500, midi, range(0, 0.01), false, false });
    }
    EXPECT_EQ(c.getSample(0, 500), in.getSample(0, 500));   // the first blocks: mix 0, no glide

    // The mix ramps in 2,400 steps from the first sample of the next block.
    for (int k : { 0, 1199, 2399, 3000 })
    {
        const double w = std::min(1.0, (k + 1) / 2400.0);
        const int i = 1000 + k;
        const double expected = w * in.getSample(0, i - 240) + (1.0 - w) * in.getSample(0, i);
        EXPECT_NEAR(c.getSample(0, i), expected, 1e-5) << k;
    }

    // A change between initialise and the first block takes effect at once.
    auto* q = make("FLANGER", { { "depth", 0 }, { "delay", 5 }, { "feedback", 0 }, { "mix", 0 } });
    set(*q, "mix", 100);
    auto d = in;
    run(*q, d, 500);
    EXPECT_EQ(d.getSample(0, 300), in.getSample(0, 60));
}

TEST_F(ModulationTest, VibratoTrianglePeaksHalfACycleIn)
{
    // Triangle at 2 Hz, depth 60: the delay rises linearly to 3 ms at
    // 12,000 samples and falls back; a mono buffer processes its one channel.
    auto* p = make("VIBRATO", { { "waveform", 1 }, { "depth", 60 }, { "rate", 2 } });
    ASSERT_NE(p, nullptr);
    auto in = noise(1, 24000, 0.5f);
    auto b = in;
    run(*p, b, 333);

    double phase = 0.0, worst = 0.0;
    for (int i = 0; i < in.getNumSamples(); ++i)
    {
        const double u = phase - std::floor(phase);
        const double m = u < 0.5 ? 2.0 * u : 2.0 - 2.0 * u;
        const double d = m * 0.6 * 5.0 / 1000.0 * rate;
        if (i == 12000)
            EXPECT_NEAR(d, 144.0, 1e-6);
        worst = std::max(worst, std::abs(b.getSample(0, i) - readBack(in, 0, i, d)));
        phase += 2.0 / rate;
        if (phase >= 1.0)
            phase -= 1.0;
    }
    EXPECT_LT(worst, 2e-3);
}

TEST_F(ModulationTest, MixZeroReturnsTheInput)
{
    for (auto type : { "CHORUS", "FLANGER", "VIBRATO", "PHASER", "AUTO_FILTER" })
    {
        auto* p = make(type, { { "mix", 0 } });
        ASSERT_NE(p, nullptr) << type;
        auto in = noise(2, 4000, 0.8f);
        auto b = in;
        run(*p, b, 512);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < in.getNumSamples(); ++i)
                ASSERT_EQ(b.getSample(ch, i), in.getSample(ch, i)) << type << " " << ch << " " << i;
    }
}

namespace
{
// The phaser's chain written as first-order all-passes H(z) = (c + z^-1) /
// (1 + c z^-1) with c = (g - 1) / (g + 1), g = tan(pi fc / fs), the chain fed
// with the input plus feedback times the chain's previous output.
std::vector<double> allPassChain(const juce::AudioBuffer<float>& in, int channel, int stages, double fc, double fs,
                                 double feedback, double mix)
{
    const double g = std::tan(pi * fc / fs), c = (g - 1.0) / (g + 1.0);
    std::vector<double> xPrev((size_t) stages, 0.0), yPrev((size_t) stages, 0.0), out;
    double last = 0.0;
    for (int i = 0; i < in.getNumSamples(); ++i)
    {
        double x = in.getSample(channel, i) + feedback * last;
        for (int s = 0; s < stages; ++s)
        {
            const double y = c * x + xPrev[(size_t) s] - c * yPrev[(size_t) s];
            xPrev[(size_t) s] = x;
            yPrev[(size_t) s] = y;
            x = y;
        }
        last = x;
        out.push_back(in.getSample(channel, i) * (1.0 - mix) + last * mix);
    }
    return out;
}
} // namespace

TEST_F(ModulationTest, PhaserAtDepthZeroIsTheAllPassCascadeWithFeedback)
{
    struct Case
    {
        float stages;
        int count;
        float feedback;
    };
    for (auto c : { Case { 0, 2, 0 }, Case { 2, 6, 30 }, Case { 4, 12, 70 } })
    {
        auto* p = make("PHASER", { { "depth", 0 }, { "stages", c.stages }, { "feedback", c.feedback }, { "centerFreq", 700 }, { "mix", 40 } });
        ASSERT_NE(p, nullptr);
        auto in = noise(2, 4000, 0.5f, 7);
        auto b = in;
        run(*p, b, 512);
        for (int ch = 0; ch < 2; ++ch)
        {
            auto expected = allPassChain(in, ch, c.count, 700.0, rate, c.feedback / 100.0, 0.4);
            for (int i = 0; i < in.getNumSamples(); ++i)
                ASSERT_NEAR(b.getSample(ch, i), expected[(size_t) i], 2e-4) << c.count << " stages, sample " << i;
        }
    }
}

TEST_F(ModulationTest, PhaserSweepFollowsTheLfoSampleBySample)
{
    // The corner designed afresh for every sample from the sine LFO (phase
    // stepped in single precision), the chain in double precision: the
    // plug-in's output stays within a small error of it at any block size.
    // Twelve stages with feedback turn a corner a few parts in 10^4 off into
    // sample errors of a few thousandths at the fastest, deepest sweep.
    struct Case
    {
        float rate;
        int block;
        double tolerance;
    };
    for (auto c : { Case { 0.5f, 512, 1e-3 }, Case { 10.0f, 100, 2e-2 }, Case { 10.0f, 1, 2e-2 } })
    {
        auto* p = make("PHASER", { { "depth", 100 }, { "rate", c.rate }, { "stages", 4 }, { "feedback", 50 },
                                   { "centerFreq", 1000 }, { "mix", 100 } });
        ASSERT_NE(p, nullptr);
        auto in = noise(2, 24000, 0.5f, 11);
        auto b = in;
        run(*p, b, c.block);

        double state[2][12] {}, last[2] {}, worst = 0.0;
        float phase = 0.0f;
        const float step = c.rate / (float) rate;
        for (int i = 0; i < in.getNumSamples(); ++i)
        {
            const double s = std::sin(2.0 * pi * phase);
            phase += step;
            if (phase >= 1.0f)
                phase -= 1.0f;
            const double f = std::clamp(1000.0 * std::pow(2.0, 2.0 * s), 20.0, 20000.0);
            const double g = std::tan(pi * f / rate), G = g / (1.0 + g);
            for (int ch = 0; ch < 2; ++ch)
            {
                double x = in.getSample(ch, i) + 0.5 * last[ch];
                for (auto& z : state[ch])
                {
                    const double v = G * (x - z), y = v + z;
                    z = y + v;
                    x = 2.0 * y - x;
                }
                last[ch] = x;
                worst = std::max(worst, std::abs(b.getSample(ch, i) - x));
            }
        }
        EXPECT_LT(worst, c.tolerance) << c.rate << " Hz, blocks of " << c.block;
    }
}

TEST_F(ModulationTest, PhaserEnvelopeModeReachesBothEndsOfTheSweep)
{
    // Two stages at their corner shift a sine by 180°, so at mix 50 it
    // cancels. Sensitivity 0 holds the sweep at its bottom (centre / 4 at
    // depth 100); sensitivity 100 with a full-scale sine drives it to the
    // top (centre x 4) once the envelope passes 0.5.
    struct Case
    {
        float sensitivity;
        double nulled, passed;
    };
    for (auto c : { Case { 0, 250.0, 4000.0 }, Case { 100, 4000.0, 250.0 } })
    {
        for (double f : { c.nulled, c.passed })
        {
            auto* p = make("PHASER", { { "mode", 1 }, { "depth", 100 }, { "sensitivity", c.sensitivity }, { "stages", 0 },
                                       { "feedback", 0 }, { "mix", 50 } });
            ASSERT_NE(p, nullptr);
            auto b = sine(2, 48000, f, rate, 1.0f);
            run(*p, b, 512);
            const double level = amplitudeAt(b, 0, f, rate, 24000);
            if (f == c.nulled)
                EXPECT_LT(level, 1e-3) << c.sensitivity << " at " << f;
            else
                EXPECT_GT(level, 0.1) << c.sensitivity << " at " << f;
        }
    }
}

TEST_F(ModulationTest, PhaserWithTwelveStagesAtFeedback95StaysBounded)
{
    auto* p = make("PHASER", { { "stages", 4 }, { "feedback", 95 }, { "mix", 100 }, { "depth", 100 }, { "rate", 10 } });
    ASSERT_NE(p, nullptr);
    auto b = noise(2, 96000, 1.0f);
    run(*p, b, 512);
    float peak = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            ASSERT_TRUE(std::isfinite(b.getSample(ch, i)));
            peak = std::max(peak, std::abs(b.getSample(ch, i)));
        }
    // All-passes never gain; only the feedback loop resonates (at most 20x
    // at a single frequency), so full-scale noise stays within a few tens.
    EXPECT_LT(peak, 60.0f);
}

TEST_F(ModulationTest, AutoFilterAtDepthZeroIsItsBiquad)
{
    // Low-pass: Q = 10^(5/20) = 1.778; band-pass: Q = 5, the resonance itself.
    auto lowPass = [](double fc, double q, double f)
    {
        const double n = 1.0 / std::tan(pi * fc / rate), c = 1.0 / (1.0 + n / q + n * n);
        return biquadMagnitude(c, 2 * c, c, 1.0, 2 * c * (1 - n * n), c * (1 - n / q + n * n), f, rate);
    };
    auto bandPass = [](double fc, double q, double f)
    {
        const double n = 1.0 / std::tan(pi * fc / rate), c = 1.0 / (1.0 + n / q + n * n);
        return biquadMagnitude(c * n / q, 0, -c * n / q, 1.0, 2 * c * (1 - n * n), c * (1 - n / q + n * n), f, rate);
    };

    for (double f : { 500.0, 2000.0, 4000.0 })
    {
        for (int type : { 0, 2 })
        {
            auto* p = make("AUTO_FILTER", { { "lfoDepth", 0 }, { "frequency", 2000 }, { "filterType", (float) type } });
            ASSERT_NE(p, nullptr);
            auto b = sine(2, 24000, f, rate, 0.25f);
            run(*p, b, 512);
            const double expected = type == 0 ? lowPass(2000, std::pow(10.0, 0.25), f) : bandPass(2000, 5.0, f);
            EXPECT_NEAR(db(amplitudeAt(b, 0, f, rate, 12000) / 0.25), db(expected), 0.02) << type << " at " << f;
        }
    }
}

TEST_F(ModulationTest, AutoFilterSyncedStepsSitOnTheTimelineWhateverTheBlockSize)
{
    auto render = [&](int block)
    {
        auto* p = make("AUTO_FILTER", { { "tempoSync", 1 }, { "noteValue", 13 }, { "lfoWaveform", 2 }, { "lfoDepth", 100 } },
                       rate, block);
        auto b = noise(2, 24000, 0.5f, 11);
        run(*p, b, block, rate, true);
        return b;
    };

    auto a = render(64), b = render(500);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ(a.getSample(ch, i), b.getSample(ch, i)) << ch << " " << i;
}

TEST_F(ModulationTest, AutoFilterFreeRunningSegmentsStraddleBlocks)
{
    // A fast LFO moves the cutoff every segment; ten samples then the rest
    // render exactly like one block, as do single samples.
    auto render = [&](std::vector<int> blocks)
    {
        auto* p = make("AUTO_FILTER", { { "lfoRate", 20 }, { "lfoDepth", 100 }, { "filterType", 1 } }, rate, 512);
        auto b = noise(2, 2000, 0.5f, 5);
        audioengine::MidiMessageArray midi(4);
        int start = 0;
        for (size_t k = 0; start < b.getNumSamples(); ++k)
        {
            const int n = std::min(blocks[std::min(k, blocks.size() - 1)], b.getNumSamples() - start);
            p->applyToBuffer({ &b, juce::AudioChannelSet::stereo(), start, n, midi, range(0, 0.001), false, false });
            start += n;
        }
        return b;
    };

    auto whole = render({ 512 }), split = render({ 10, 22, 480 }), single = render({ 1 });
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < whole.getNumSamples(); ++i)
        {
            ASSERT_EQ(whole.getSample(ch, i), split.getSample(ch, i)) << i;
            ASSERT_EQ(whole.getSample(ch, i), single.getSample(ch, i)) << i;
        }
}

TEST_F(ModulationTest, AMonoBufferSoundsLikeTheLeftOfAnEqualStereoPair)
{
    // The chorus and the phaser feed the one channel into both sides, the
    // others process the channels present; either way channel 0 of a mono
    // buffer matches the left of a stereo buffer with the same signal twice.
    for (auto type : { "CHORUS", "FLANGER", "VIBRATO", "PHASER", "AUTO_FILTER", "GUITAR_AMP", "BASS_AMP" })
    {
        auto* mono = make(type, {});
        auto* stereo = make(type, {});
        ASSERT_NE(mono, nullptr) << type;
        auto one = noise(1, 6000, 0.5f, 21);
        juce::AudioBuffer<float> two(2, 6000);
        two.copyFrom(0, 0, one, 0, 0, 6000);
        two.copyFrom(1, 0, one, 0, 0, 6000);
        run(*mono, one, 512);
        run(*stereo, two, 512);
        for (int i = 0; i < 6000; ++i)
            ASSERT_EQ(one.getSample(0, i), two.getSample(0, i)) << type << " " << i;
    }
}

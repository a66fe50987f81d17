// Reverb: network sizes and feedbacks from the tuning formulas, the first
// echo of an impulse, the energy decay against the decay time, the mix, the
// low cut's cleared start, the block-wise network against the network run
// sample by sample, and tails that end in silence.
#include "BuiltinFixture.h"

#include "plugins/builtin/DelayTimeFade.h"
#include "plugins/builtin/effects/TarnvelleReverb.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/TrackOutput.h"
#include "audioengine/plugins/PluginList.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr int combTunings[8] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };

// The reverb's network run one sample at a time, every comb and all-pass in
// turn, through a framework delay line for the pre-delay: the form the
// network had before it went block-wise. Wet signal only (the cuts and the
// mix are left to the plug-in's own tests). Stored values go through the two
// rounding functions given.
struct SampleBySampleReverb
{
    using Round = float (*)(float);
    using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    struct Comb
    {
        std::vector<float> buffer;
        int index = 0, tuning = 0;
        float store = 0.0f;
        Smoothed delay, feedback;
    };
    struct AllPass
    {
        std::vector<float> buffer;
        int index = 0;
    };
    struct Settings
    {
        float size = 50, decay = 2, damping = 50, predelay = 20;
    };

    Round roundStore, roundDelay;
    double rate = 48000.0;
    Comb combs[2][8];
    AllPass allPasses[2][4];
    Smoothed damping;
    float cachedSize = -1, cachedDecay = -1;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> lines[2] { juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear>(96000), juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear>(96000) };
    DelayTimeFade fade;
    bool started = false;

    SampleBySampleReverb(Round store, Round delay, double sampleRate, int block, Settings s) : roundStore(store), roundDelay(delay), rate(sampleRate)
    {
        static constexpr int allPassTunings[4] = { 556, 441, 341, 225 };
        const int length = (int) std::ceil(rate * 1640.0 * 1.5 / 44100.0) + 2;
        for (int b = 0; b < 2; ++b)
        {
            for (int j = 0; j < 8; ++j)
            {
                auto& c = combs[b][j];
                c.buffer.assign((size_t) length, 0.0f);
                c.tuning = combTunings[j] + 23 * b;
                c.delay.reset((int) std::floor(0.05 * rate));
                c.feedback.reset((int) std::floor(0.01 * rate));
            }
            for (int k = 0; k < 4; ++k)
                allPasses[b][k].buffer.assign((size_t) std::max<juce::int64>(1, (juce::int64) rate * (allPassTunings[k] + 23 * b) / 44100), 0.0f);
            lines[b].prepare({ rate, (juce::uint32) block, 1 });
        }
        damping.reset((int) std::floor(0.01 * rate));
        targets(s.size, s.decay, true);
    }

    void targets(float size, float decay, bool snap)
    {
        cachedSize = size;
        cachedDecay = decay;
        const double scale = 0.5 + size / 100.0;
        for (auto& bank : combs)
            for (auto& c : bank)
            {
                const double d = std::max(1.0, std::floor(c.tuning * rate * scale / 44100.0));
                const auto g = (float) std::pow(10.0, -3.0 * d / (std::max((double) decay, 0.01) * rate));
                if (snap)
                {
                    c.delay.setCurrentAndTargetValue((float) d);
                    c.feedback.setCurrentAndTargetValue(g);
                }
                else
                {
                    c.delay.setTargetValue((float) d);
                    c.feedback.setTargetValue(g);
                }
            }
    }

    float comb(Comb& c, float in, float damp)
    {
        const int size = (int) c.buffer.size();
        auto at = [&](int back) { return c.buffer[(size_t) (((c.index - back) % size + size) % size)]; };
        float y;
        if (c.delay.isSmoothing())
        {
            const float d = c.delay.getNextValue();
            const int n = (int) d;
            const float a = at(n);
            y = a + (d - (float) n) * (at(n + 1) - a);
        }
        else
            y = at((int) c.delay.getTargetValue());
        c.store = roundStore(c.store * damp + y * (1.0f - damp));
        const float fb = c.feedback.isSmoothing() ? c.feedback.getNextValue() : c.feedback.getTargetValue();
        c.buffer[(size_t) c.index] = roundDelay(c.store * fb + in);
        c.index = (c.index + 1) % size;
        return y;
    }

    float allPass(AllPass& a, float x)
    {
        const float b = a.buffer[(size_t) a.index];
        a.buffer[(size_t) a.index] = roundDelay(x + b * 0.5f);
        a.index = (a.index + 1) % (int) a.buffer.size();
        return b - x;
    }

    // One block, the parameters read once for it as the plug-in reads them.
    void process(juce::AudioBuffer<float>& buffer, int start, int n, Settings s)
    {
        const bool first = ! started;
        if (first)
            targets(s.size, s.decay, true);
        else if (s.size != cachedSize || s.decay != cachedDecay)
            targets(s.size, s.decay, false);
        damping.setTargetValue(s.damping / 100.0f * 0.4f);
        if (first)
            damping.setCurrentAndTargetValue(damping.getTargetValue());
        const float p = s.predelay / 1000.0f * (float) rate;
        if (first)
            fade.reset(p, rate);
        else
            fade.request(p);
        started = true;

        const int channels = std::min(2, buffer.getNumChannels());
        float* l = buffer.getWritePointer(0, start);
        float* r = channels > 1 ? buffer.getWritePointer(1, start) : nullptr;
        for (int i = 0; i < n; ++i)
        {
            lines[0].pushSample(0, l[i]);
            l[i] = fade.read(lines[0], 0);
            if (r != nullptr)
            {
                lines[1].pushSample(0, r[i]);
                r[i] = fade.read(lines[1], 0);
            }
            fade.advance();
        }
        for (int i = 0; i < n; ++i)
        {
            const float damp = damping.getNextValue();
            const float in = (r != nullptr ? l[i] + r[i] : l[i]) * 0.015f;
            float sums[2] {};
            for (int j = 0; j < 8; ++j)
                for (int b = 0; b < channels; ++b)
                    sums[b] += comb(combs[b][j], in, damp);
            for (int b = 0; b < channels; ++b)
            {
                for (auto& a : allPasses[b])
                    sums[b] = allPass(a, sums[b]);
                (b == 0 ? l : r)[i] = sums[b] * 3.0f;
            }
        }
    }
};

// Bursts of noise with silences between, so that tails decay into the next burst.
juce::AudioBuffer<float> bursts(int channels, int n, unsigned seed)
{
    auto b = BuiltinFixture::noise(channels, n, 0.8f, seed);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            if ((i / 7000) % 3 == 2)
                b.setSample(ch, i, 0.0f);
    return b;
}

// A run of the plug-in and the sample-by-sample network on the same input,
// with settings that change at given blocks.
struct NetworkCase
{
    const char* name;
    double rate;
    int channels, block, blocks;
    SampleBySampleReverb::Settings start;
    std::vector<std::pair<int, SampleBySampleReverb::Settings>> changes; // from block k on
};

const std::vector<NetworkCase>& networkCases()
{
    using S = SampleBySampleReverb::Settings;
    static const std::vector<NetworkCase> cases {
        { "defaults, stereo, 48 kHz", 48000.0, 2, 512, 200, S {}, {} },
        { "size, decay, damping and pre-delay move while it plays", 48000.0, 2, 480, 200, S {},
          { { 40, S { 80, 2, 50, 20 } }, { 41, S { 80, 4.5f, 50, 20 } }, { 90, S { 10, 4.5f, 90, 35 } }, { 92, S { 10, 4.5f, 90, 5 } },
            { 150, S { 100, 10, 0, 200 } } } },
        { "mono", 48000.0, 1, 512, 150, S { 30, 3, 20, 0 }, { { 60, S { 70, 3, 20, 12 } } } },
        { "44.1 kHz, a block of odd length, no pre-delay, the smallest room", 44100.0, 2, 333, 200, S { 0, 1, 50, 0 }, {} },
        { "a pre-delay between samples", 44100.0, 2, 512, 120, S { 50, 2, 50, 13 }, {} },
        { "8 kHz: all-passes shorter than a piece", 8000.0, 2, 1000, 40, S { 0, 2, 50, 20 }, { { 20, S { 60, 2, 50, 20 } } } },
        { "blocks longer than a piece", 96000.0, 2, 4096, 30, S { 50, 6, 30, 50 }, { { 15, S { 20, 6, 30, 50 } } } },
    };
    return cases;
}

float nearestOnly(float v) { return (v + 0.1f) - 0.1f; }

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

namespace
{
// The plug-in's wet output and the sample-by-sample network's for a case.
struct NetworkRun
{
    juce::AudioBuffer<float> plugin, model;
};

NetworkRun runNetworkCase(ReverbTest& t, const NetworkCase& c, SampleBySampleReverb::Round store, SampleBySampleReverb::Round delay)
{
    auto* p = t.make({ { "mix", 100 }, { "size", c.start.size }, { "decay", c.start.decay }, { "damping", c.start.damping },
                       { "predelay", c.start.predelay } },
                     c.rate, c.block);
    SampleBySampleReverb model(store, delay, c.rate, c.block, c.start);
    NetworkRun run { bursts(c.channels, c.block * c.blocks, 11), {} };
    run.model = run.plugin;
    audioengine::MidiMessageArray midi(4);
    auto settings = c.start;
    for (int k = 0; k < c.blocks; ++k)
    {
        for (auto& [from, s] : c.changes)
            if (from == k)
            {
                settings = s;
                ReverbTest::set(*p, "size", s.size);
                ReverbTest::set(*p, "decay", s.decay);
                ReverbTest::set(*p, "damping", s.damping);
                ReverbTest::set(*p, "predelay", s.predelay);
            }
        const int start = k * c.block;
        p->applyToBuffer({ &run.plugin, c.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(), start, c.block,
                           midi, ReverbTest::range(start / c.rate, (start + c.block) / c.rate), true, false });
        model.process(run.model, start, c.block, settings);
    }
    return run;
}
} // namespace

TEST_F(ReverbTest, TheBlockWiseNetworkGivesTheSamplesOfTheNetworkRunSampleBySample)
{
    // Bit for bit, through glides, pre-delay fades, mono, short delays at low
    // rates and blocks longer than the network's pieces.
    for (const auto& c : networkCases())
    {
        const auto run = runNetworkCase(*this, c, &TarnvelleReverb::roundForStore, &TarnvelleReverb::roundForDelayStore);
        ASSERT_NE(run.plugin.getNumSamples(), 0) << c.name;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < run.plugin.getNumSamples(); ++i)
                ASSERT_EQ(run.plugin.getSample(ch, i), run.model.getSample(ch, i)) << c.name << ": channel " << ch << ", sample " << i;
    }
}

TEST_F(ReverbTest, RoundingTowardsSilenceNullsAgainstTheNetworkRoundedToTheNearest)
{
    // Only values near silence round differently, so the sound is the one the
    // network made when every stored value was rounded to the nearest.
    for (const auto& c : networkCases())
    {
        const auto run = runNetworkCase(*this, c, &nearestOnly, &nearestOnly);
        double peak = 0.0, residual = 0.0;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < run.plugin.getNumSamples(); ++i)
            {
                peak = std::max(peak, (double) std::abs(run.model.getSample(ch, i)));
                residual = std::max(residual, (double) std::abs(run.plugin.getSample(ch, i) - run.model.getSample(ch, i)));
            }
        ASSERT_GT(peak, 0.1) << c.name;
        EXPECT_LT(db(std::max(residual, 1e-20)), db(peak) - 90.0) << c.name << ": residual " << residual << " against a peak of " << peak;
    }
}

TEST_F(ReverbTest, ABusWithEqAndReverbFallsSilentAfterItsTail)
{
    // A track plays two seconds of noise into a bus that holds an EQ (low cut
    // and a boost) and a long reverb. Rounded to the nearest, the reverb's
    // combs and all-passes held themselves up near -100 dB FS and the bus
    // never fell silent; now its output is exact silence within the reverb's
    // decay time twice over and stays so.
    constexpr double rate = 48000.0, playSeconds = 2.0, decay = 6.0;
    auto& e = edit();
    auto source = addTrack(e);
    auto bus = addTrack(e);
    source->getOutput().setOutputToTrack(bus.get());
    const auto noiseFile = writeWav("noise", rate, 2, (int) (playSeconds * rate), [](int, int i) {
        return 0.5f * (float) std::sin(0.37 * i) * (float) ((i * 7919) % 101 - 50) / 50.0f;
    });
    source->insertWaveClip("noise", noiseFile, { { audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(playSeconds) }, {} });

    auto eq = bus->getPluginList().insertPlugin(audioengine::Plugin::create("EQ"), -1);
    auto reverb = bus->getPluginList().insertPlugin(audioengine::Plugin::create("REVERB"), -1);
    ASSERT_NE(eq, nullptr);
    ASSERT_NE(reverb, nullptr);
    set(*eq, "band0Enabled", 1);
    set(*eq, "band2Gain", 9);
    set(*reverb, "decay", (float) decay);
    set(*reverb, "mix", 100);

    auto p = paramsFor(e, 0.0, playSeconds, rate);
    p.endAllowance = 3.0 * decay;
    const auto out = renderEdit(p);
    ASSERT_TRUE(out.error.isEmpty()) << out.error;
    ASSERT_EQ(out.left.size(), (size_t) std::llround((playSeconds + p.endAllowance) * rate));

    size_t lastSound = 0;
    for (size_t i = 0; i < out.left.size(); ++i)
        if (out.left[i] != 0.0f || out.right[i] != 0.0f)
            lastSound = i;
    const double silentFrom = (double) (lastSound + 1) / rate - playSeconds;
    EXPECT_GT(silentFrom, 0.5 * decay) << "the tail is heard";
    EXPECT_LT(silentFrom, 2.0 * decay) << "seconds after the input ended until the bus fell silent";
}

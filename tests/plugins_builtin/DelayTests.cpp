// The delay's repeats, feedback filter, time fades, tails and mono mode,
// measured on impulses and ramps at 48 kHz.
#include "BuiltinFixture.h"

#include "plugins/builtin/TarnvelleDelay.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr double fs = 48000.0;

struct DelayTest : public BuiltinFixture
{
    // Always prepares for 48 kHz. A test that runs longer blocks than 512 has to pass their size
    // here too, as the synced one does with 4096.
    TarnvelleDelay* make(std::vector<std::pair<const char*, float>> settings, int blockSize = 512)
    {
        auto* p = create<TarnvelleDelay>("DELAY");
        for (auto& [id, v] : settings)
            set(*p, id, v);
        p->initialise({ {}, fs, blockSize });
        return p;
    }

    // Runs samples [from, to) of the buffer in blocks, times continuing.
    static void runRange(audioengine::Plugin& p, juce::AudioBuffer<float>& b, int from, int to, int blockSize = 512)
    {
        // Works in place and keeps the plug-in's state, so a test can change a parameter between
        // two calls and know the exact sample at which the next block sees it. The last block is
        // shortened to end at the limit.
        audioengine::MidiMessageArray midi(16);
        for (int start = from; start < to; start += blockSize)
        {
            const int n = std::min(blockSize, to - start);
            audioengine::PluginRenderContext rc(&b, juce::AudioChannelSet::stereo(), start, n, midi,
                                                range(start / fs, (start + n) / fs), false, false);
            p.applyToBuffer(rc);
        }
    }

    // A plain sum without window or scaling: over a stretch that holds one impulse response it
    // gives the filter's response at f directly. Phase counts from the start of the stretch, so
    // callers compare magnitudes.
    static std::complex<double> dft(const juce::AudioBuffer<float>& b, int ch, int from, int count, double f)
    {
        std::complex<double> sum;
        for (int i = 0; i < count; ++i)
            sum += (double) b.getSample(ch, from + i) * std::polar(1.0, -2.0 * pi * f * i / fs);
        return sum;
    }
};
} // namespace

TEST_F(DelayTest, RepeatsComeEveryDelayThroughTheFeedbackLowPass)
{
    const double fc = 2000.0, feedback = 0.5, mix = 0.3;
    auto* p = make({ { "delayTimeLeft", 250 }, { "feedback", 50 }, { "filterFreq", (float) fc }, { "mix", 30 } });
    // 250 ms is 12000 samples. Three delays leave the second repeat a full 12000 samples to ring
    // out before the third begins at 3 x d, where the transform below stops.
    const int d = 12000, n = 3 * d + 100;
    juce::AudioBuffer<float> b(2, n);
    b.clear();
    b.setSample(0, 0, 1.0f);
    run(*p, b, 512);

    EXPECT_FLOAT_EQ(b.getSample(0, 0), (float) (1.0 - mix));
    for (int i = 1; i < d; ++i)
        ASSERT_EQ(b.getSample(0, i), 0.0f) << i;
    // The first repeat is the unfiltered input, scaled by the mix.
    EXPECT_NEAR(b.getSample(0, d), mix, 1e-6);
    // Exact zeros here also show that the low-pass has not touched the first repeat, as it would
    // leave a ringing tail.
    for (int i = d + 1; i < 2 * d; ++i)
        ASSERT_EQ(b.getSample(0, i), 0.0f) << i;

    // The second repeat is the first times the feedback through a
    // bilinear second-order Butterworth low-pass.
    for (double f : { 100.0, 1000.0, 2000.0, 4000.0, 8000.0 })
    {
        const double measured = std::abs(dft(b, 0, 2 * d, d, f)) / (mix * feedback);
        // The tangents account for the bilinear warping. At 2000 Hz the ratio is 1 and the
        // magnitude 0.7071; at 4000 Hz it is 2.035, not 2, and the magnitude 0.235.
        const double ratio = std::tan(pi * f / fs) / std::tan(pi * fc / fs);
        EXPECT_NEAR(measured, 1.0 / std::sqrt(1.0 + std::pow(ratio, 4.0)), 1e-3) << f;
    }
}

TEST_F(DelayTest, ATimeChangeCrossFadesLinearlyAndALaterOneWaitsItsTurn)
{
    auto* p = make({ { "delayTimeLeft", 250 }, { "feedback", 0 }, { "mix", 100 } });
    const int n = 48000 * 2;
    juce::AudioBuffer<float> b(2, n);
    // The sine repeats every 16000 samples, so a delay wrong by that much would go unseen without
    // the ramp, which shifts the value by 0.16.
    auto x = [](int i) { return i < 0 ? 0.0 : 0.5 * std::sin(2 * pi * 3.0 * i / fs) + 1e-5 * i; };
    for (int i = 0; i < n; ++i)
        b.setSample(0, i, (float) x(i)), b.setSample(1, i, (float) x(i));

    // The first change lands at sample 30720 and the second 512 samples later, well inside the
    // 2400-sample (50 ms) fade. The second fade is due at 33120, in the middle of a block.
    const int change = 512 * 60, second = change + 512;
    runRange(*p, b, 0, change);
    set(*p, "delayTimeLeft", 500);
    runRange(*p, b, change, second);
    set(*p, "delayTimeLeft", 300);   // arrives while the first fade runs
    runRange(*p, b, second, n);

    const int F = 2400;
    auto expected = [&](int i) {
        if (i < change)
            return x(i - 12000);
        if (i < change + F)
        {
            // The weight runs from 1 / 2400 on the first sample to exactly 1 on the last, so the
            // following segment carries on from the new delay alone.
            const double w = (i - change + 1) / (double) F;
            return (1 - w) * x(i - 12000) + w * x(i - 24000);
        }
        if (i < change + 2 * F)
        {
            const double w = (i - change - F + 1) / (double) F;
            return (1 - w) * x(i - 24000) + w * x(i - 14400);
        }
        return x(i - 14400);
    };

    double largestStep = 0;
    for (int i = 0; i < n; ++i)
    {
        ASSERT_NEAR(b.getSample(0, i), expected(i), 2e-5) << i;
        // The sine and ramp move at most about 0.0002 a sample and a fade adds under 0.0005,
        // whereas switching at once at sample 30720 would jump by about 0.32.
        if (i > 12000)
            largestStep = std::max(largestStep, std::abs(b.getSample(0, i) - (double) b.getSample(0, i - 1)));
    }
    EXPECT_LT(largestStep, 0.002);   // no jump: steps stay those of the slow signal
}

TEST_F(DelayTest, TailsCountRepeatsUntilMinusSixtyDecibels)
{
    struct Case
    {
        float feedback, left, right, link;
        double seconds;
    };
    // repeats = ceil(ln 0.001 / ln f); tail = repeats x longest gap, at most 120 s.
    for (auto c : { Case { 30, 250, 375, 0, 6 * 0.375 }, Case { 50, 250, 375, 0, 10 * 0.375 },
                    Case { 1, 250, 375, 0, 2 * 0.375 }, Case { 0, 250, 375, 0, 0.375 },
                    Case { 95, 2000, 375, 0, 120.0 }, Case { 30, 250, 1000, 1, 6 * 0.25 } })
    {
        auto* p = make({ { "feedback", c.feedback }, { "delayTimeLeft", c.left }, { "delayTimeRight", c.right }, { "sync", c.link } });
        EXPECT_NEAR(p->getTailLength(), c.seconds, 1e-9) << c.feedback << " " << c.left;
    }
}

TEST_F(DelayTest, SyncedTimesUseTheNoteValuesAndHoldAtFiveSeconds)
{
    edit().getTempoSequence().getTempo(0)->setBpm(60.0);
    auto* p = make({ { "tempoSync", 1 }, { "noteValueLeft", 15 }, { "noteValueRight", 1 }, { "mix", 100 }, { "feedback", 0 } }, 4096);
    EXPECT_DOUBLE_EQ(p->getLongestRepeatGapSeconds(), 5.0);   // 16 beats at 60 BPM, held

    const int n = 5 * 48000 + 10;
    juce::AudioBuffer<float> b(2, n);
    b.clear();
    b.setSample(0, 0, 1.0f);
    b.setSample(1, 0, 1.0f);
    run(*p, b, 4096);
    EXPECT_NEAR(b.getSample(0, 5 * 48000), 1.0, 1e-6);
    EXPECT_NEAR(b.getSample(1, 24000), 1.0, 1e-6);   // an eighth at 60 BPM

    set(*p, "sync", 1);
    EXPECT_DOUBLE_EQ(p->getLongestRepeatGapSeconds(), 5.0);
    set(*p, "noteValueLeft", 1);
    // Both sides now stand at the eighth. The gap follows the parameters without another
    // initialise or block.
    EXPECT_DOUBLE_EQ(p->getLongestRepeatGapSeconds(), 0.5);
}

TEST_F(DelayTest, MonoModePutsTheDelayedAverageOnBothChannels)
{
    auto* p = make({ { "channelMode", 1 }, { "feedback", 0 }, { "mix", 50 } });
    juce::AudioBuffer<float> b(2, 13000);
    b.clear();
    b.setSample(0, 0, 1.0f);
    b.setSample(1, 1, -0.5f);
    run(*p, b, 512);
    // The averages are 0.5 and -0.25, and half the mix makes them 0.25 and -0.125, one default
    // delay of 12000 samples later.
    EXPECT_FLOAT_EQ(b.getSample(0, 12000), 0.25f);
    EXPECT_FLOAT_EQ(b.getSample(1, 12000), 0.25f);
    EXPECT_FLOAT_EQ(b.getSample(0, 12001), -0.125f);
    EXPECT_FLOAT_EQ(b.getSample(1, 12001), -0.125f);
    // The dry part is not averaged: the right keeps its own -0.5, halved by the mix.
    EXPECT_FLOAT_EQ(b.getSample(1, 1), -0.25f);
}

TEST_F(DelayTest, LowRatesAndTinyBlocksStayFiniteWithTheHighestFilterAndFeedback)
{
    for (double rate : { 8000.0, 22050.0, 32000.0 })
    {
        auto* p = create<TarnvelleDelay>("DELAY");
        set(*p, "filterFreq", 20000);
        set(*p, "feedback", 95);
        set(*p, "delayTimeLeft", 1);
        p->initialise({ {}, rate, 4096 });
        auto b = noise(2, (int) (10 * rate), 1.0f);
        run(*p, b, rate == 8000.0 ? 1 : 4096, rate);
        // Repeats at 95 % add up to at most 1 / (1 - 0.95) = 20 times the input before any filter
        // overshoot, so passing 30 means the loop is growing.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                ASSERT_TRUE(std::isfinite(b.getSample(ch, i)) && std::abs(b.getSample(ch, i)) < 30.0f) << rate << " " << i;
    }
}

// Tremolo and auto-pan: gains on a constant input, written out from the LFO
// shapes (sine, triangle, slewed square, saw) at known phases.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;

struct LevelModulationTest : public BuiltinFixture
{
    static juce::AudioBuffer<float> ones(int channels, int n)
    {
        juce::AudioBuffer<float> b(channels, n);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill(b.getWritePointer(ch), 1.0f, n);
        return b;
    }

    TarnvellePlugin* make(const char* type, std::initializer_list<std::pair<const char*, float>> settings, int block = 512)
    {
        auto* p = create(type);
        if (p == nullptr)
            return nullptr;
        for (auto& s : settings)
            set(*p, s.first, s.second);
        p->initialise({ {}, rate, block });
        return p;
    }
};
} // namespace

TEST_F(LevelModulationTest, TremoloSineGainFollowsTheLfo)
{
    auto* p = make("TREMOLO", { { "depth", 50 } });
    ASSERT_NE(p, nullptr);
    auto b = ones(2, 12000);
    run(*p, b, 512);

    // 4 Hz: gain = 1 - d (1 - (0.5 sin + 0.5)); 0.75 at phase 0, 1 at a quarter cycle.
    for (int i : { 0, 1000, 3000, 6000, 9000, 11999 })
    {
        const double expected = 1.0 - 0.5 * (0.5 - 0.5 * std::sin(twoPi * 4.0 * i / rate));
        EXPECT_NEAR(b.getSample(0, i), expected, 1e-4) << i;
        EXPECT_NEAR(b.getSample(1, i), expected, 1e-4) << i;
    }
    EXPECT_NEAR(b.getSample(0, 0), 0.75f, 1e-6f);
}

TEST_F(LevelModulationTest, TremoloDepthZeroLeavesTheSignal)
{
    auto* p = make("TREMOLO", { { "depth", 0 }, { "waveform", 2 } });
    ASSERT_NE(p, nullptr);
    auto in = noise(2, 5000, 0.5f);
    auto b = in;
    run(*p, b, 333);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(b.getSample(ch, i), in.getSample(ch, i));
}

TEST_F(LevelModulationTest, TremoloSquareMutesHalfACycleWithOneMillisecondEdges)
{
    auto* p = make("TREMOLO", { { "depth", 100 }, { "waveform", 2 } });
    ASSERT_NE(p, nullptr);
    auto b = ones(2, 24000);
    run(*p, b, 500);

    // 4 Hz at 48 kHz: 12,000 samples a cycle; slew 0.004 cycles = 48 samples
    // for a full swing, so each edge reaches its level 24 samples from p = 0
    // and p = 0.5, passing 0.5 exactly on them.
    auto expectedGain = [](int i)
    {
        const double p = (i % 12000) / 12000.0;
        const double half = 0.002;
        const double lfo = p < 0.5 ? std::min(std::min(p, 0.5 - p) / half, 1.0)
                                   : -std::min(std::min(1.0 - p, p - 0.5) / half, 1.0);
        return 0.5 * lfo + 0.5;
    };

    for (int i : { 0, 6, 12, 23, 24, 3000, 5976, 5990, 6000, 6012, 6024, 9000, 11976, 11990, 12000, 12012 })
    {
        EXPECT_NEAR(b.getSample(0, i), expectedGain(i), 2e-4) << i;
    }

    int muted = 0;
    for (int i = 0; i < 12000; ++i)
        if (b.getSample(0, i) == 0.0f)
            ++muted;
    EXPECT_NEAR(muted, 6000 - 48, 2);
}

TEST_F(LevelModulationTest, TremoloStereoPhaseOpposesTheChannels)
{
    auto* p = make("TREMOLO", { { "depth", 100 }, { "stereoPhase", 180 } });
    ASSERT_NE(p, nullptr);
    auto b = ones(2, 12000);
    run(*p, b, 512);
    // Left gain u, right gain 1 - u: the right is lowest where the left peaks.
    for (int i = 0; i < 12000; i += 97)
        ASSERT_NEAR(b.getSample(0, i) + b.getSample(1, i), 1.0f, 1e-5f) << i;
    EXPECT_NEAR(b.getSample(0, 3000), 1.0f, 1e-5f);
    EXPECT_NEAR(b.getSample(1, 3000), 0.0f, 1e-5f);
}

TEST_F(LevelModulationTest, TremoloOnMonoProcessesTheOneChannel)
{
    auto* p = make("TREMOLO", { { "depth", 50 } });
    ASSERT_NE(p, nullptr);
    auto b = ones(1, 4000);
    run(*p, b, 512);
    EXPECT_NEAR(b.getSample(0, 3000), 1.0 - 0.5 * (0.5 - 0.5 * std::sin(twoPi * 4.0 * 3000 / rate)), 1e-4);
}

TEST_F(LevelModulationTest, AutoPanGainsSumToOneAtFullDepth)
{
    auto* p = make("AUTO_PAN", { { "depth", 100 } });
    ASSERT_NE(p, nullptr);
    auto b = ones(2, 24000);
    run(*p, b, 512);

    // 2 Hz sine, phase 180: left gain 1 - u, right gain u.
    for (int i = 0; i < 24000; i += 101)
    {
        const double u = 0.5 * std::sin(twoPi * 2.0 * i / rate) + 0.5;
        ASSERT_NEAR(b.getSample(0, i), 1.0 - u, 1e-4) << i;
        ASSERT_NEAR(b.getSample(0, i) + b.getSample(1, i), 1.0f, 1e-5f) << i;
    }
}

TEST_F(LevelModulationTest, AutoPanLeavesMonoAloneAndKeepsItsPhase)
{
    auto* p = make("AUTO_PAN", { { "depth", 100 } });
    auto* fresh = make("AUTO_PAN", { { "depth", 100 } });
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fresh, nullptr);

    auto mono = ones(1, 3000);
    run(*p, mono, 512);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(mono.getSample(0, i), 1.0f);

    auto a = ones(2, 2000), b = ones(2, 2000);
    run(*p, a, 512);
    run(*fresh, b, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(a.getSample(ch, i), b.getSample(ch, i));
}

TEST_F(LevelModulationTest, FreeRunningPhaseContinuesAcrossBlockSizes)
{
    auto* one = make("TREMOLO", { { "depth", 100 }, { "waveform", 1 } }, 1);
    auto* big = make("TREMOLO", { { "depth", 100 }, { "waveform", 1 } }, 4096);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(big, nullptr);
    auto a = ones(2, 9000), b = ones(2, 9000);
    run(*one, a, 1);
    run(*big, b, 4096);

    // Triangle: -1 at p = 0, +1 at p = 0.5; depth 100 makes the gain u.
    for (int i = 0; i < 9000; i += 7)
    {
        const double ph = std::fmod(4.0 * i / rate, 1.0);
        const double tri = ph < 0.5 ? 4 * ph - 1 : 3 - 4 * ph;
        ASSERT_NEAR(a.getSample(0, i), 0.5 * tri + 0.5, 1e-4) << i;
        ASSERT_NEAR(a.getSample(0, i), b.getSample(0, i), 1e-5) << i;
    }
}

TEST_F(LevelModulationTest, SyncedCycleFollowsTheNoteValueAtTheTempo)
{
    // At 120 BPM a quarter (index 2) is a 0.5 s cycle, four whole notes
    // (index 15) an 8 s cycle. The rising saw at depth 100 makes the gain
    // the phase itself.
    struct Case
    {
        float note;
        double cycleSeconds;
    };
    for (auto c : { Case { 2, 0.5 }, Case { 15, 8.0 } })
    {
        auto* p = make("TREMOLO", { { "depth", 100 }, { "waveform", 3 }, { "tempoSync", 1 }, { "noteValue", c.note } });
        ASSERT_NE(p, nullptr);
        auto b = ones(2, 48000);
        run(*p, b, 512);
        for (int i : { 1, 6000, 12000, 23999, 24001, 36000, 47999 })
        {
            const double v = i / (c.cycleSeconds * rate);
            EXPECT_NEAR(b.getSample(0, i), v - std::floor(v), 1e-4) << c.note << " " << i;
        }
    }
}

TEST_F(LevelModulationTest, SwitchingSyncOffContinuesFromTheSyncedPhase)
{
    auto* p = make("TREMOLO", { { "depth", 100 }, { "waveform", 3 }, { "tempoSync", 1 }, { "noteValue", 2 }, { "rate", 2 } });
    ASSERT_NE(p, nullptr);
    auto a = ones(2, 6000);
    run(*p, a, 500);   // synced: phase 6000 / 24000 = 0.25 at the end
    set(*p, "tempoSync", 0);
    auto b = ones(2, 2400);
    run(*p, b, 500);
    // Free-running at 2 Hz from 0.25.
    EXPECT_NEAR(b.getSample(0, 0), 0.25, 1e-4);
    EXPECT_NEAR(b.getSample(0, 2399), 0.25 + 2399 * 2.0 / rate, 1e-4);
}

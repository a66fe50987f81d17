// The bitcrusher's quantiser grid and its held samples, fed known values.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct BitcrusherTest : public BuiltinFixture
{
    // The parameters are set before initialise, so the first block already runs with them. The
    // fixture keeps the plug-in alive, so a test may make several and hold plain pointers.
    TarnvellePlugin* make(float bits, float reduction, float mix = 100)
    {
        auto* p = create("BITCRUSHER");
        set(*p, "bitDepth", bits);
        set(*p, "sampleRateReduction", reduction);
        set(*p, "mix", mix);
        p->initialise({ {}, 48000.0, 512 });
        return p;
    }

    // Channel 0 rises from -1 to 1 and the other channels from -1 to 0, so mixed-up channels would
    // show. It needs n of at least 2, as it divides by n - 1.
    static juce::AudioBuffer<float> ramp(int channels, int n)
    {
        juce::AudioBuffer<float> b(channels, n);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample(ch, i, -1.0f + 2.0f * (float) i / (float) (n - 1) * (ch == 0 ? 1.0f : 0.5f));
        return b;
    }
};
} // namespace

TEST_F(BitcrusherTest, SamplesLandOnTheSignedGridOfTheBitDepth)
{
    auto* p = make(16, 1);
    juce::AudioBuffer<float> b(2, 4);
    // With 16 bits a step is 1/32768. An excess of 0.4 step rounds down to 0.25 and 0.6 step
    // rounds up to one; 1.0 lies one step above the top of the grid and is clamped.
    const float in[4] = { 1.0f, -1.0f, 0.25f + 0.4f / 32768.0f, 0.6f / 32768.0f };
    for (int i = 0; i < 4; ++i)
        b.setSample(0, i, in[i]), b.setSample(1, i, in[i]);
    run(*p, b, 512);
    EXPECT_EQ(b.getSample(0, 0), 32767.0f / 32768.0f);
    EXPECT_EQ(b.getSample(0, 1), -1.0f);
    EXPECT_EQ(b.getSample(0, 2), 0.25f);
    EXPECT_EQ(b.getSample(1, 3), 1.0f / 32768.0f);

    // One bit: only -1 and 0.
    auto* one = make(1, 1);
    auto r = ramp(2, 1001);
    run(*one, r, 512);
    for (int i = 0; i < r.getNumSamples(); ++i)
    {
        const float y = r.getSample(0, i);
        // The step is 1 here and the top of the grid is 1 - 1 = 0, so even full-scale positive
        // input comes out as 0.
        ASSERT_TRUE(y == -1.0f || y == 0.0f) << i << " " << y;
    }
    EXPECT_EQ(r.getSample(0, 0), -1.0f);
    EXPECT_EQ(r.getSample(0, 1000), 0.0f);
}

TEST_F(BitcrusherTest, ReductionHoldsEveryOtherSampleAcrossBlocks)
{
    // Blocks of 1 and 7 put block edges between a capture and its repeat, so the held sample and
    // the counter must survive from one call to the next.
    for (int block : { 1, 7, 512 })
    {
        auto* p = make(16, 2);
        auto b = ramp(2, 200);
        const auto in = b;
        run(*p, b, block);
        // Sample 0 outputs the held 0; odd samples are captured and held for the next.
        EXPECT_EQ(b.getSample(0, 0), 0.0f);
        for (int i = 1; i < 200; ++i)
        {
            // For example, outputs 5 and 6 both come from input 5.
            const int captured = i % 2 == 1 ? i : i - 1;
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(b.getSample(ch, i), std::min(32767.0f, std::round(in.getSample(ch, captured) * 32768.0f)) / 32768.0f)
                    << block << " " << ch << " " << i;
        }
    }
}

TEST_F(BitcrusherTest, MixBlendsDryAndHeldAndMonoBlocksWork)
{
    auto* p = make(1, 1, 25);
    juce::AudioBuffer<float> b(1, 2);
    b.setSample(0, 0, -0.8f);
    b.setSample(0, 1, 0.8f);
    run(*p, b, 512);
    // 25 percent wet: -0.8 is held as -1, giving -0.6 - 0.25 = -0.85. Below, 0.8 is held as 0 and
    // leaves just the dry 0.6.
    EXPECT_FLOAT_EQ(b.getSample(0, 0), -0.8f * 0.75f - 0.25f);
    EXPECT_FLOAT_EQ(b.getSample(0, 1), 0.8f * 0.75f);

    auto* dry = make(4, 3, 0);
    auto r = ramp(2, 100);
    const auto in = r;
    run(*dry, r, 32);
    // At zero mix the dry signal must come back exactly, hence no tolerance.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(r.getSample(0, i), in.getSample(0, i));
}

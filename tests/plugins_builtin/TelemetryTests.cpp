// Telemetry of the built-in plug-ins: kinds, rings, readings and reports.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct TelemetryTest : public BuiltinFixture
{
    TarnvellePlugin* utility()
    {
        auto* p = createInitialised("UTILITY", 48000.0, 512);
        EXPECT_NE(p, nullptr);
        return p;
    }

    // Each block is silent but for one sample at n / 2: value on the left and minus half of it on
    // the right. A value of 0.5 so gives a peak of 0.5 and, at that sample, a mono mix of (0.5 -
    // 0.25) / 2 = 0.125.
    static void block(TarnvellePlugin& p, int n, float value, bool playing = false)
    {
        juce::AudioBuffer<float> b(2, n);
        b.clear();
        // An empty block has no sample to put the impulse in.
        if (n > 0)
        {
            b.setSample(0, n / 2, value);
            b.setSample(1, n / 2, -value * 0.5f);
        }
        run(p, b, n, 48000.0, playing);
    }
};
} // namespace

TEST_F(TelemetryTest, StageGainReductionIsTheLevelDropCappedAt120)
{
    auto* p = utility();
    p->setTelemetryKinds(telemetry::gainReduction);

    struct Case
    {
        float in, out, expected;
    };

    // Halving the level is 20 log10(2) = 6.0206 dB. An output above its input reads 0, not a
    // negative reduction; a silent output, and a drop of 180 dB from 1 to 1e-9, both read the cap
    // of 120.
    for (auto c : { Case { 0.5f, 0.25f, 6.0206f }, Case { 1e-7f, 0.5f, 0.0f }, Case { 0.5f, 0.0f, 120.0f },
                    Case { 1.0f, 1e-9f, 120.0f } })
    {
        // Reports only raise the reading, so a 6.02 left over from one case would hide the 0
        // expected of the next. -1 marks a reading with nothing in it.
        p->gainReductionReading.store(-1.0f);
        p->reportStageGainReduction(c.in, c.out, 0.0f);
        EXPECT_NEAR(p->gainReductionReading.exchange(-1.0f), c.expected, 1e-4f) << c.in << " " << c.out;
    }
}

TEST_F(TelemetryTest, ReadingsRiseByMaximumAndIgnoreNonsense)
{
    auto* p = utility();
    p->reportGainReductionDb(5.0f);   // off: nothing
    EXPECT_EQ(p->gainReductionReading.load(), -1.0f);

    p->setTelemetryKinds(telemetry::gainReduction | telemetry::levels);
    // The negative value and the NaN leave no trace, 2.5 is taken, and 1.0 comes last to show that
    // a smaller value does not lower the reading.
    for (float v : { -3.0f, std::numeric_limits<float>::quiet_NaN(), 2.5f, 1.0f })
        p->reportGainReductionDb(v);
    EXPECT_EQ(p->gainReductionReading.load(), 2.5f);

    p->reportSidechainPeak(0.25f);
    // If infinity were stored, no later peak could exceed it and the reading would stick there.
    p->reportSidechainPeak(std::numeric_limits<float>::infinity());
    EXPECT_EQ(p->keyPeakReading.load(), 0.25f);

    block(*p, 64, 0.8f, true);
    // The peak is the larger magnitude of the two channels, 0.8 against 0.4. The utility at its
    // defaults passes the signal unchanged, so the output peak is the same.
    EXPECT_FLOAT_EQ(p->inputPeakReading.exchange(-1.0f), 0.8f);
    EXPECT_FLOAT_EQ(p->outputPeakReading.exchange(-1.0f), 0.8f);
    // Taking the flag also clears it, so the check after the stopped block below cannot be reading
    // this block's true.
    EXPECT_TRUE(p->levelsWhilePlaying.exchange(false));

    // Switching levels off and on shows -1 until the next block.
    p->setTelemetryKinds(telemetry::gainReduction);
    EXPECT_EQ(p->keyPeakReading.load(), -1.0f);
    p->setTelemetryKinds(telemetry::gainReduction | telemetry::levels);
    EXPECT_EQ(p->inputPeakReading.load(), -1.0f);
    block(*p, 64, 0.3f);
    EXPECT_FLOAT_EQ(p->inputPeakReading.load(), 0.3f);
    EXPECT_FALSE(p->levelsWhilePlaying.load());

    p->setTelemetryKinds(0);
    // The 2.5 from above was never taken by a reader; switching the kind off is what empties it.
    EXPECT_EQ(p->gainReductionReading.load(), -1.0f);
    EXPECT_NE(p->getTelemetryRings(), nullptr);   // kept
}

TEST_F(TelemetryTest, RingsAreMadeOnFirstUseAndFilledUntilFull)
{
    auto* p = utility();
    block(*p, 512, 0.5f);
    // With no kind switched on, a block neither makes the rings nor raises a reading.
    EXPECT_EQ(p->getTelemetryRings(), nullptr);
    EXPECT_EQ(p->inputPeakReading.load(), -1.0f);

    p->setTelemetryKinds(telemetry::stereo | telemetry::spectrumBeforeProcessing);
    auto* rings = p->getTelemetryRings();
    ASSERT_NE(rings, nullptr);

    block(*p, 512, 0.5f);
    EXPECT_EQ(rings->postFifo.getNumReady(), 512);
    EXPECT_EQ(rings->preFifo.getNumReady(), 512);
    // The first block starts at index 0 of the ring, so its impulse lies at 512 / 2 = 256 there
    // too.
    EXPECT_EQ(rings->postLeft[256], 0.5f);
    EXPECT_EQ(rings->postRight[256], -0.25f);
    EXPECT_EQ(rings->preMono[256], 0.125f);

    // Spectrum after stereo keeps what waits; spectrum-before after nothing
    // of its own discards it.
    p->setTelemetryKinds(telemetry::spectrum);
    EXPECT_EQ(rings->postFifo.getNumReady(), 512);
    // From here no kind uses the post ring, so the 512 samples in it are out of date once spectrum
    // returns on the next line, and capture starts from an empty ring.
    p->setTelemetryKinds(telemetry::spectrumBeforeProcessing);
    p->setTelemetryKinds(telemetry::spectrum | telemetry::spectrumBeforeProcessing);
    EXPECT_EQ(rings->postFifo.getNumReady(), 0);

    // With 32,767 waiting a piece adds nothing; after a drain capture resumes.
    while (rings->postFifo.getFreeSpace() >= 512)
        block(*p, 512, 0.5f);
    // The loop stops after 63 blocks of 512, 32,256 samples, with 511 free. A block of just that
    // length fills the ring to the last sample, as the FIFO keeps one of its slots empty.
    block(*p, rings->postFifo.getFreeSpace(), 0.5f);
    ASSERT_EQ(rings->postFifo.getNumReady(), 32767);
    block(*p, 512, 0.5f);
    EXPECT_EQ(rings->postFifo.getNumReady(), 32767);
    rings->postFifo.finishedRead(rings->postFifo.getNumReady());
    block(*p, 512, 0.5f);
    EXPECT_EQ(rings->postFifo.getNumReady(), 512);
}

TEST_F(TelemetryTest, AMonoPieceFillsBothPostRingsAlike)
{
    auto* p = utility();
    p->setTelemetryKinds(telemetry::spectrum);
    juce::AudioBuffer<float> b(1, 16);
    // The ramp is above zero from the second sample on, so a right ring left at silence would not
    // match the left.
    for (int i = 0; i < 16; ++i)
        b.setSample(0, i, 0.01f * i);
    run(*p, b, 16);

    auto* rings = p->getTelemetryRings();
    ASSERT_EQ(rings->postFifo.getNumReady(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(rings->postLeft[(size_t) i], rings->postRight[(size_t) i]);
}

// The spectrum accumulator on signals whose answers are known: silence,
// sines, identical channels, flat tops and the peak picker's spacing rule.
#include "render/SpectrumAccumulator.h"

#include <gtest/gtest.h>

#include <cmath>

using tarnvelle::spectrum::SpectrumAccumulator;

namespace
{
// These tests feed known signals to the accumulator and compare the report it returns with values
// worked out by hand. Most build an accumulator for a stated number of frames, push that many
// left/right pairs and call finish, which returns a juce::var tree that is read by key. The static
// helpers pickPeaks, bandPower and median are called directly on small inputs instead. Values that
// follow from exact arithmetic or a floor are compared exactly, those that come out of the signal
// analysis within a tolerance.
constexpr double rate = 44100.0;
constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;

// The callback maps a frame index to its left and right samples, so a signal is written as a
// formula. The frame count given to the constructor is also the number of frames pushed.
juce::var finishedWith(juce::int64 frames, const std::function<std::pair<double, double>(juce::int64)>& frame)
{
    SpectrumAccumulator accumulator(rate, frames);
    for (juce::int64 i = 0; i < frames; ++i)
    {
        const auto [l, r] = frame(i);
        accumulator.pushFrame(l, r);
    }
    return accumulator.finish("t");
}

// The returned reference points into the array held by result, so result must outlive it. An
// unknown name gives a void value rather than failing here; it reads as 0.0, which the callers'
// non-zero expectations then reject.
const juce::var& band(const juce::var& result, const char* name)
{
    for (const auto& b : *result["bands"].getArray())
        if (b["band"].toString() == name)
            return b;
    static juce::var none;
    return none;
}
} // namespace

TEST(SpectrumAccumulator, NoFramesGiveFloorsNullsAndNoPeaks)
{
    SpectrumAccumulator accumulator(rate, 0);
    const auto r = accumulator.finish("7");
    EXPECT_EQ(r["trackId"].toString(), "7");
    EXPECT_EQ((double) r["durationSeconds"], 0.0);
    for (const auto* key : { "rmsDb", "samplePeakDb", "dcOffsetDb" })
        EXPECT_EQ((double) r[key], -120.0) << key;
    EXPECT_EQ((double) r["crestDb"], 0.0);
    ASSERT_EQ(r["bands"].size(), 11);
    for (const auto& b : *r["bands"].getArray())
    {
        EXPECT_EQ((double) b["levelDb"], -120.0);
        EXPECT_EQ((double) b["sharePct"], 0.0);
        // Void means there was nothing to measure, which is kept apart from a measured zero or a
        // level at the floor.
        EXPECT_TRUE(b["burstDb"].isVoid());
    }
    // The top band ends at half the sample rate: 44100 / 2 = 22050.
    EXPECT_EQ((double) band(r, "ultra")["highHz"], 22050.0);
    ASSERT_EQ(r["thirdOctave"].size(), 30);
    // The centres are 1000 * 2^(k/3) for k from -16 to 13, which gives 30 bands: 2^(-16/3) * 1000
    // is 24.80 and 2^(13/3) * 1000 is 20158.7.
    EXPECT_NEAR((double) r["thirdOctave"][0]["centerHz"], 24.80, 0.01);
    EXPECT_NEAR((double) r["thirdOctave"][29]["centerHz"], 20158.7, 0.1);
    for (const auto& t : *r["thirdOctave"].getArray())
        EXPECT_EQ((double) t["levelDb"], -120.0);
    for (const auto* key : { "centroidHz", "flatness", "topEndHz" })
        EXPECT_TRUE(r[key].isVoid()) << key;
    EXPECT_EQ(r["peaks"].size(), 0);
    // size() is 0 for a void value too, so only this check proves that the list is present and
    // empty.
    EXPECT_TRUE(r["peaks"].isArray());
    for (const auto* key : { "correlation", "lowEndCorrelation", "lowEndSideToMidDb" })
        EXPECT_TRUE(r["stereo"][key].isVoid()) << key;
    EXPECT_TRUE(r["tail"]["lastLoudSeconds"].isVoid());
    EXPECT_TRUE(r["tail"]["toMinus60Seconds"].isVoid());
}

TEST(SpectrumAccumulator, ASineSitsInItsBandWithItsCentroidAndLevel)
{
    const auto r = finishedWith(2 * 44100, [](juce::int64 i) {
        const double x = 0.5 * std::sin(twoPi * 1500.0 * (double) i / rate);
        return std::make_pair(x, x);
    });
    EXPECT_GT((double) band(r, "upperMid")["sharePct"], 99.0);
    EXPECT_NEAR((double) r["centroidHz"], 1500.0, 15.0);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, or -9.03 dB. Its peak is -6.02
    // dB, so the crest expected below is the difference, 3.01 dB. Two seconds hold 3000 whole
    // cycles, so no partial cycle shifts the RMS.
    EXPECT_NEAR((double) r["rmsDb"], 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.01);
    EXPECT_NEAR((double) r["samplePeakDb"], 20.0 * std::log10(0.5), 0.01);
    EXPECT_NEAR((double) r["crestDb"], 3.01, 0.02);
    ASSERT_GE(r["peaks"].size(), 1);
    EXPECT_NEAR((double) r["peaks"][0]["frequencyHz"], 1500.0, 60.0);
    EXPECT_NEAR((double) r["peaks"][0]["persistencePct"], 100.0, 1e-9);
    EXPECT_NEAR((double) r["stereo"]["correlation"], 1.0, 1e-9);
}

TEST(SpectrumAccumulator, IdenticalChannelsCorrelateFullyWithNoSideInTheLowEnd)
{
    const auto r = finishedWith(3 * 44100, [](juce::int64 i) {
        const double x = 0.4 * std::sin(twoPi * 70.0 * (double) i / rate);
        return std::make_pair(x, x);
    });
    EXPECT_NEAR((double) r["stereo"]["correlation"], 1.0, 1e-9);
    EXPECT_NEAR((double) r["stereo"]["lowEndCorrelation"], 1.0, 1e-9);
    // Equal channels cancel in the side signal, so the ratio would be the logarithm of zero; it is
    // held at -120. Opposite channels empty the mid instead, and the ratio stops at +120.
    EXPECT_EQ((double) r["stereo"]["lowEndSideToMidDb"], -120.0);

    // Opposite channels: all side, correlation -1.
    const auto opposite = finishedWith(3 * 44100, [](juce::int64 i) {
        const double x = 0.4 * std::sin(twoPi * 70.0 * (double) i / rate);
        return std::make_pair(x, -x);
    });
    EXPECT_NEAR((double) opposite["stereo"]["correlation"], -1.0, 1e-9);
    EXPECT_EQ((double) opposite["stereo"]["lowEndSideToMidDb"], 120.0);
}

TEST(SpectrumAccumulator, FlatTopsCountRunsOfThreeEqualLoudSamples)
{
    struct Case
    {
        std::vector<double> samples;
        int runs;
    };
    // A run counts once however long it is: five samples at 0.3 give 1, not 3. The loudness limit
    // lies between 0.2 and 0.3 and applies to the magnitude, as -0.9 also counts. The 0.1 in the
    // fourth case ends one run, so the next three samples start another.
    const std::vector<Case> cases {
        { { 0.3, 0.3, 0.3, 0.3, 0.3 }, 1 },
        { { 0.2, 0.2, 0.2, 0.2, 0.2 }, 0 },
        { { 0.3, 0.3 }, 0 },
        { { 0.3, 0.3, 0.3, 0.1, 0.3, 0.3, 0.3 }, 2 },
        { { -0.9, -0.9, -0.9 }, 1 },
    };
    for (const auto& c : cases)
    {
        SpectrumAccumulator accumulator(rate, (juce::int64) c.samples.size());
        // The right channel stays at 0.0, so its samples are all equal as well; they add no run
        // because they are not loud.
        for (const auto x : c.samples)
            accumulator.pushFrame(x, 0.0);
        EXPECT_EQ((double) accumulator.finish("t")["flatTopRunCount"], c.runs) << c.samples.size() << " samples at " << c.samples[0];
    }
}

TEST(SpectrumAccumulator, ClippingCountsEachChannelSampleAtFullScale)
{
    // Both samples of the first frame count and so does the overshoot at -1.5, which makes 3. The
    // 0.99999 falls just short and must not count.
    SpectrumAccumulator accumulator(rate, 3);
    accumulator.pushFrame(1.0, -1.0);
    accumulator.pushFrame(0.99999, 0.2);
    accumulator.pushFrame(-1.5, 0.0);
    EXPECT_EQ((double) accumulator.finish("t")["clippedSampleCount"], 3.0);
}

TEST(SpectrumAccumulator, PeaksWithinSevenGridPointsKeepOnlyTheMoreProminent)
{
    // Two bumps on a flat floor, one 2 dB taller, a given distance apart.
    auto grid = [](int first, int distance) {
        std::vector<double> levels(218, -60.0);
        levels[(size_t) first] = -20.0;
        levels[(size_t) (first + distance)] = -18.0;
        return levels;
    };
    const auto near = SpectrumAccumulator::pickPeaks(grid(100, 7));
    ASSERT_EQ(near.size(), 1u);
    // The bumps stand at 100 and 107. Seven points apart is still too close, so the one at -18 dB
    // removes the one at -20 dB.
    EXPECT_EQ(near[0].index, 107);

    const auto apart = SpectrumAccumulator::pickPeaks(grid(100, 8));
    ASSERT_EQ(apart.size(), 2u);
    // Results are ordered by prominence, not by frequency, so 108 comes before 100.
    EXPECT_EQ(apart[0].index, 108);
    EXPECT_EQ(apart[1].index, 100);

    // Equal prominence: the lower one in frequency wins.
    auto equal = grid(100, 5);
    // This overwrites the taller bump, leaving both 40 dB above the floor.
    equal[105] = -20.0;
    const auto tie = SpectrumAccumulator::pickPeaks(equal);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].index, 100);

    // At most five, and a bump 45 dB below the loudest is no candidate.
    std::vector<double> many(218, -100.0);
    // Ten bumps at 10, 30 and so on up to 190. The peak at index 5 is within seven points of the
    // one at 10, yet far more than five separated bumps remain, so the cap decides the size.
    for (int g = 10; g < 200; g += 20)
        many[(size_t) g] = -30.0;
    many[205] = -90.0;
    many[5] = 0.0;
    EXPECT_EQ(SpectrumAccumulator::pickPeaks(many).size(), 5u);
}

TEST(SpectrumAccumulator, AShortSignalIsOneFrameAndTheTailIsFound)
{
    // 0.1 s of noise-free tone then silence: the last loud slot and the drop to -60 dB.
    const auto r = finishedWith(4410 + 2205, [](juce::int64 i) {
        const double x = i < 4410 ? 0.5 * std::sin(twoPi * 440.0 * (double) i / rate) : 0.0;
        return std::make_pair(x, x);
    });
    // The tone fills 0 to 0.10 s. With slots of 10 ms the last loud one starts at 0.09, and the
    // next is already silent, so the drop takes 0.01 s.
    EXPECT_NEAR((double) r["tail"]["lastLoudSeconds"], 0.09, 1e-9);
    EXPECT_NEAR((double) r["tail"]["toMinus60Seconds"], 0.01, 1e-9);
    EXPECT_NEAR((double) r["durationSeconds"], 0.15, 1e-9);
    EXPECT_FALSE(r["centroidHz"].isVoid());
}

TEST(SpectrumAccumulator, BandPowerReadsTheCentreOfABandWithoutBins)
{
    std::vector<double> p(4097, 0.0);
    p[4] = 1.0;
    p[5] = 3.0;
    // 4097 bins are those of an 8192-point transform, from DC to half the rate. Each is 5.383 Hz
    // wide, so bin 4 lies at 21.53 Hz and bin 5 at 26.92 Hz.
    const double binHz = rate / 8192.0;
    // 25..26 Hz holds no bin centre: read at the geometric centre, between bins 4 and 5.
    const double centre = std::sqrt(25.0 * 26.0) / binHz;
    // The centre, 25.495 Hz, is bin position 4.736. A straight line from 1.0 to 3.0 gives 1 + 2 *
    // 0.736 = 2.472 there.
    EXPECT_NEAR(SpectrumAccumulator::bandPower(p.data(), 4097, binHz, 25.0, 26.0), 1.0 + 2.0 * (centre - 4.0), 1e-12);
    // A band with bins sums them; the DC bin only when the band starts at 0.
    p[0] = 10.0;
    // Bins 0 to 5 lie below 30 Hz, so the sum is 10 + 1 + 3 = 14. Starting at 1 Hz leaves out bin
    // 0 and gives 4.
    EXPECT_EQ(SpectrumAccumulator::bandPower(p.data(), 4097, binHz, 0.0, 30.0), 14.0);
    EXPECT_EQ(SpectrumAccumulator::bandPower(p.data(), 4097, binHz, 1.0, 30.0), 4.0);
    // With an even count the two middle values of the sorted list are averaged: (2 + 3) / 2.
    EXPECT_EQ(SpectrumAccumulator::median({ 3.0, 1.0, 2.0, 10.0 }), 2.5);
}

// Crossfades as a bounce renders them: both regions sound over the
// crossfade, so a split sound stays level through it and two different
// sounds do not dip.
#include "tests/render_bounces/BounceFixture.h"

using namespace tarnvelle::test;

namespace
{
constexpr double rate = 44100.0;
// The count follows from the rate, 44100 * 0.010 = 441, so the two constants must change together.
constexpr int window = 441; // 10 ms

// Measures the first channel only, over one window; the caller must keep first + window within the
// buffer.
double rmsAt(const Samples& s, int first)
{
    double sum = 0.0;
    for (int i = first; i < first + window; ++i)
        sum += (double) s.buffer.getSample(0, i) * s.buffer.getSample(0, i);
    return std::sqrt(sum / window);
}

// At the default level the RMS is 0.25 / sqrt(2), about 0.177, which is the reference the two-tone
// test divides by.
float tone(int i, double hz, float level = 0.25f)
{
    return level * (float) std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / rate);
}

// A pad: detuned partials under a slow swell, held for the whole file.
float pad(int i)
{
    const double t = i / rate;
    double v = 0.0;
    // The frequency is added again as a phase in radians, so the partials do not all start at zero
    // together. The amplitudes sum to 0.93, and with the 0.4 factor and a swell of at most 1.0 the
    // pad stays under 0.38, far from clipping.
    for (auto [hz, a] : { std::pair { 220.0, 0.3 }, { 221.3, 0.25 }, { 329.6, 0.2 }, { 440.9, 0.12 }, { 661.0, 0.06 } })
        v += a * std::sin(2.0 * juce::MathConstants<double>::pi * hz * t + hz);
    return (float) (0.4 * v * (0.8 + 0.2 * std::sin(2.0 * juce::MathConstants<double>::pi * 0.7 * t)));
}
} // namespace

struct CrossfadeBounce : BounceFixture
{
    BounceManager bounces { engine };

    // Renders from 0 to the given second with no tail, so two bounces of equal length can be
    // compared frame by frame. A bounce that was never answered fails the check and gives an empty
    // Samples.
    Samples bounce(double seconds)
    {
        Replies r;
        bounces.bounceMixAsync(0, seconds * ticksPerSecond, 44100, 24, "wav", false, 0.0, {}, r.reply());
        waitFor(r);
        EXPECT_TRUE(r.answered() && (bool) r.first()["success"]) << (r.answered() ? juce::JSON::toString(r.first()) : "no answer");
        return r.answered() ? readWav(juce::File(r.first()["filePath"].toString())) : Samples {};
    }

    // Takes its times in seconds and converts them to ticks. It returns nothing because a fatal
    // assertion needs a function returning void.
    void place(const juce::String& trackId, double start, double end, const juce::String& clipId, double offset, const juce::String& id)
    {
        ASSERT_TRUE(regions.createRegion(trackId, start * ticksPerSecond, end * ticksPerSecond, clipId, {}, offset * ticksPerSecond, 0, id,
                                         false, 0, 0, 0, 0, 0, 0, false)
                        .isObject());
    }
};

TEST_F(CrossfadeBounce, ASplitSoundCrossfadedStaysAtTheLevelOfTheUnsplitSound)
{
    struct Source { const char* name; std::function<float(int)> sample; };
    const Source sources[] = { { "sine", [](int i) { return tone(i, 440.0, 0.5f); } }, { "pad", pad } };

    for (const auto& source : sources)
        for (double crossfadeMs : { 10.0, 120.0, 500.0, 1500.0 })
        {
            SCOPED_TRACE(juce::String(source.name) + ", " + juce::String(crossfadeMs) + " ms");
            // A fresh edit for each case keeps earlier regions out of the mix and lets the same
            // region id be used again.
            engine.createNewEdit();
            const auto t = track();
            const juce::String clipId = source.name;
            regions.importClip(clipId, writeWav(clipId, 7.0, source.sample).getFullPathName());
            // The region plays the source from 0.25 to 5.75 seconds of a 7 second file, so after
            // the split both pieces have source audio beyond the cut, enough for the longest
            // crossfade.
            place(t, 0.5, 6.0, clipId, 0.25, "whole");
            const auto whole = bounce(6.0);

            const auto pieces = regions.splitRegion("whole", 3.1 * ticksPerSecond, {}, {});
            ASSERT_EQ(pieces.size(), 2);
            const auto right = pieces[1]["id"].toString();
            ASSERT_TRUE(regions.setCrossfade(right, crossfadeMs).isObject());
            const auto split = bounce(6.0);

            ASSERT_EQ(split.frames(), whole.frames());
            double worst = 0.0;
            // Covers the crossfade's length and a further 0.1 second on both sides of the cut: for
            // 1500 ms that is 1.5 to 4.7 seconds, inside the six that were rendered.
            for (int at = (int) ((3.1 - 0.1 - crossfadeMs / 1000.0) * rate); at < (int) ((3.1 + 0.1 + crossfadeMs / 1000.0) * rate); at += window)
                worst = std::max(worst, std::abs(juce::Decibels::gainToDecibels(rmsAt(split, at) / rmsAt(whole, at))));
            EXPECT_LT(worst, 0.5) << "dB off the unsplit sound";
        }
}

TEST_F(CrossfadeBounce, TwoDifferentTonesCrossfadeWithoutADipWhereverTheirSourcesHoldAudio)
{
    // The tones' files end, or begin, at the junction or hold more there.
    struct Case { const char* what; double leftFileSeconds, rightOffset; };
    // For the 500 ms crossfade the third case has 0.2 seconds spare on the left and 0.3 on the
    // right, just enough together, while the last has nothing to overlap with.
    const Case cases[] = {
        { "the left one plays on", 4.0, 0.0 },
        { "the right one starts earlier", 3.0, 1.0 },
        { "each has a little", 3.2, 0.3 },
        { "neither has more", 3.0, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        engine.createNewEdit();
        const auto t = track();
        regions.importClip("low", writeWav("low", c.leftFileSeconds, [](int i) { return tone(i, 300.0); }).getFullPathName());
        regions.importClip("high", writeWav("high", 6.0, [](int i) { return tone(i, 500.0); }).getFullPathName());
        place(t, 0.0, 3.0, "low", 0.0, "left");
        place(t, 3.0, 5.0, "high", c.rightOffset, "right");
        ASSERT_TRUE(regions.setCrossfade("right", 500.0).isObject());
        const auto out = bounce(5.0);

        const double level = 0.25 / std::sqrt(2.0);
        double lowest = 1.0e9, highest = -1.0e9;
        // A 10 ms window holds three whole cycles of 300 Hz and five of 500 Hz, so the tones add
        // as powers with no beating in the reading. Fading both linearly would leave half of each
        // at the middle, about 3 dB down, which the limit below would catch.
        for (int at = (int) (2.0 * rate); at < (int) (4.0 * rate); at += window)
        {
            const auto db = juce::Decibels::gainToDecibels(rmsAt(out, at) / level);
            lowest = std::min(lowest, db);
            highest = std::max(highest, db);
        }
        EXPECT_GT(lowest, -1.5) << "dB under the tones' level";
        EXPECT_LT(highest, 1.5) << "dB over the tones' level";
    }
}

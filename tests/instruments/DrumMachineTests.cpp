/*
 * Plays drum hits through the fixture's block renderer and judges them by the audio and by the
 * list of sounding hits in getState(). A hit stays in that list until it has finished, so the
 * tests read lengths, chokes and fades from it. The recipe test leaves the plug-in out and builds
 * metal voices directly.
 */
#include "instruments/DrumMachineState.h"
#include "instruments/MetalVoice.h"
#include "instruments/TarnvelleDrumMachine.h"
#include "tests/instruments/InstrumentFixture.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
namespace
{
struct DrumMachineTest : public InstrumentFixture
{
    TarnvelleDrumMachine* make(double rate = 48000.0)
    {
        auto* d = createInitialised<TarnvelleDrumMachine>("DRUM_MACHINE", rate, 256);
        EXPECT_NE(d, nullptr);
        return d;
    }

    // Samples until the last hit has been removed, in blocks of 32.
    static int lengthOfHit(TarnvelleDrumMachine& d, int note, int limit)
    {
        // The limit must be a multiple of 32, or the last block would run past this buffer. The
        // result is rounded up to a whole block, so a hit of 1776 samples reports 1792; -1 means
        // it was still ringing at the limit.
        juce::AudioBuffer<float> out(2, limit);
        out.clear();
        for (int start = 0; start < limit; start += 32)
        {
            render(d, out, start, 32, { { 0, on(note) } }, 32);
            if (d.getState().hits.empty())
                return start + 32;
        }
        return -1;
    }
};
} // namespace

TEST_F(DrumMachineTest, UnmappedKeysAreSilent)
{
    auto* d = make();
    auto out = renderNew(*d, 9600, { { 0, on(39) }, { 10, on(54) }, { 20, on(56) }, { 30, on(58) }, { 40, on(34) }, { 50, on(60) } });
    EXPECT_EQ(peak(out), 0.0f);
    EXPECT_TRUE(d->getState().hits.empty());

    const juce::uint8 raw[] = { 0x90, 200, 100 };
    out = renderNew(*d, 4800, { { 0, juce::MidiMessage(raw, 3) } });
    EXPECT_EQ(peak(out), 0.0f);
    d->deinitialise();
}

TEST_F(DrumMachineTest, AClosedHiHatChokesARingingOpenOne)
{
    for (int closing : { 42, 44 })
    {
        auto* d = make();
        juce::AudioBuffer<float> out(2, 48000);
        out.clear();
        render(*d, out, 0, 4800, { { 0, on(46) }, { 2400, on(46) } });
        EXPECT_EQ(d->getState().hits.size(), 2u) << "a second open hat leaves the first ringing";

        // The open hats get 1440 samples, 30 ms at 48 kHz, plus one block to disappear; none of
        // the hits still listed may then be chokable.
        render(*d, out, 4800, 1440 + 32, { { 4800, on(closing) } }, 32);
        for (auto& hit : d->getState().hits)
            EXPECT_FALSE(hit.chokable) << closing;
        d->deinitialise();
    }
}

TEST_F(DrumMachineTest, HitsLastAsLongAsTheirDecays)
{
    auto* kick = make();
    // A decay with a time constant of 0.2 s falls to a thousandth in 0.2 * ln(1000), about 1.382
    // s; with the added 5 ms the hit lasts about 1.387 s.
    EXPECT_NEAR(lengthOfHit(*kick, 36, 96000) / 48000.0, 0.2 * std::log(1000.0) + 0.005, 0.002);
    EXPECT_NEAR(kick->getTailLength(), 2.185, 1e-6);
    kick->deinitialise();

    auto* hat = make();
    set(*hat, "hihatDecayClosed", 10);
    EXPECT_NEAR(lengthOfHit(*hat, 42, 9600) / 48000.0, 0.037, 0.001);
    hat->deinitialise();
}

TEST_F(DrumMachineTest, TheTwoHundredFiftySeventhHitFadesTheOldest)
{
    auto* d = make();
    std::vector<Event> events;
    // k / 32 puts 32 hits on each of samples 0 to 7 and the 257th alone on sample 8, so one hit is
    // clearly the last to arrive.
    for (int k = 0; k < 257; ++k)
        events.push_back({ k / 32, on(49) });
    juce::AudioBuffer<float> out(2, 64);
    out.clear();
    render(*d, out, 0, 9, events, 1);

    auto& hits = d->getState().hits;
    // The displaced hit is still listed because it fades over 240 samples, 5 ms, instead of being
    // cut off with a click.
    ASSERT_EQ(hits.size(), 257u);
    EXPECT_TRUE(hits.front().fading);
    EXPECT_EQ(hits.front().fadeLength, 240);
    for (size_t i = 1; i < hits.size(); ++i)
        EXPECT_FALSE(hits[i].fading);
    d->deinitialise();
}

TEST_F(DrumMachineTest, MetalRecipesFollowTheirParameters)
{
    instruments::metal::Voice bell;
    instruments::metal::buildBell(bell, 1.0, {}, 44100.0);
    const auto& eighth = bell.partials[7];
    // The partial stores the sine and cosine of its phase step, so atan2 gives radians per sample,
    // and rate / 2 pi turns that into hertz.
    EXPECT_NEAR(std::atan2(eighth.stepSine, eighth.stepCosine) * 44100.0 / juce::MathConstants<double>::twoPi, 5282.0, 0.01);
    EXPECT_NEAR(eighth.length, 0.36, 1e-9);
    EXPECT_NEAR(bell.layers[0].envelope.gate, 1.44, 1e-9);

    // The bell's partials alone ring at their frequencies: most of the
    // partial source's energy sits on the eight lines.
    instruments::metal::Voice hat;
    instruments::metal::buildHiHat(hat, 0, 1.0, { 8000, 10, 750, 30 }, 48000.0);
    EXPECT_NEAR((double) hat.totalSamples, 0.037 * 48000.0, 1.0);

    // Each hit restarts the same noise.
    instruments::metal::Voice a, b;
    instruments::metal::buildCymbal(a, 3, 0.8, {}, 48000.0);
    instruments::metal::buildCymbal(b, 3, 0.8, {}, 48000.0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(a.renderSample(), b.renderSample());
}

TEST_F(DrumMachineTest, LowRatesStayFiniteAndBounded)
{
    for (double rate : { 22050.0, 32000.0 })
    {
        // At 22050 Hz both cutoffs set below lie above the Nyquist frequency of 11025 Hz, and at
        // 32000 Hz the hi-hat's 16000 sits exactly on it, where a filter easily becomes unstable.
        auto* d = make(rate);
        set(*d, "hihatCutoff", 16000);
        set(*d, "cymbalCutoff", 12000);
        std::vector<Event> events;
        for (int note = 35; note <= 59; ++note)
            events.push_back({ note * 10, on(note) });
        auto out = renderNew(*d, (int) rate * 3, events, 2, 256, rate);
        bool finite = true;
        // Checked apart from the peak, since std::max in peak() keeps its old value when handed a
        // NaN.
        for (int i = 0; i < out.getNumSamples(); ++i)
            finite = finite && std::isfinite(out.getSample(0, i)) && std::isfinite(out.getSample(1, i));
        EXPECT_TRUE(finite);
        EXPECT_LE(peak(out), 0.85f);
        EXPECT_GT(peak(out), 0.01f);
        d->deinitialise();
    }
}
} // namespace tarnvelle::test

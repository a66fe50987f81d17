/*
 * Feeds pitch-wheel and controller messages straight to a ControllerResponse and reads back its
 * fields, with no plug-in or audio involved. handle() takes the message, a sample rate and a flag
 * for pitched instruments, and its result tells whether a held sustain pedal was let go. Where a
 * volume change ramps, advance() must then be called once per sample to reach the new gain.
 */
#include "instruments/ControllerResponse.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

using tarnvelle::instruments::ControllerResponse;

namespace
{
juce::MidiMessage bend(int value) { return juce::MidiMessage::pitchWheel(1, value); }
juce::MidiMessage cc(int controller, int value) { return juce::MidiMessage::controllerEvent(1, controller, value); }

// Starts a ramp towards zero gain and counts the advance() calls until it ends; 0 means the gain
// jumped at once.
int rampLength(ControllerResponse& c, float rate)
{
    c.handle(cc(7, 0), rate, true);
    int n = 0;
    while (c.rampSamplesLeft > 0)
    {
        c.advance();
        ++n;
    }
    return n;
}
} // namespace

TEST(ControllerResponse, PitchBendCoversTwoSemitonesEachWay)
{
    const struct
    {
        int value;
        // The wheel's centre is 8192, so the top value 16383 lies 8191 steps up and stops just
        // short of two semitones.
        double ratio;
    } cases[] = { { 0, std::pow(2.0, -2.0 / 12.0) }, { 8192, 1.0 }, { 16383, std::pow(2.0, (8191.0 / 8192.0) * 2.0 / 12.0) } };

    for (auto& c : cases)
    {
        ControllerResponse r;
        EXPECT_FALSE(r.handle(bend(c.value), 48000.0f, true));
        EXPECT_EQ(r.pitchBend, c.value);
        EXPECT_NEAR(r.bendRatio, c.ratio, 1e-6) << c.value;
    }

    ControllerResponse exact;
    exact.handle(bend(8192), 48000.0f, true);
    EXPECT_EQ(exact.bendRatio, 1.0f);

    ControllerResponse drums;
    drums.handle(bend(0), 48000.0f, false);
    drums.handle(cc(1, 100), 48000.0f, false);
    EXPECT_EQ(drums.bendRatio, 1.0f);
    EXPECT_EQ(drums.modWheel, 0);
}

TEST(ControllerResponse, VolumeRampsTenMillisecondsOnlyWhileSounding)
{
    const struct
    {
        float rate;
        bool silent;
        // Ten milliseconds is rate * 0.01, so 48000 gives 480 samples; a zero rate or a silent
        // output jumps instead.
        int samples;
    } cases[] = { { 48000.0f, false, 480 }, { 44100.0f, false, 441 }, { 0.0f, false, 0 }, { 48000.0f, true, 0 } };

    for (auto& c : cases)
    {
        ControllerResponse r;
        r.outputSilent = c.silent;
        EXPECT_EQ(rampLength(r, c.rate), c.samples) << c.rate;
        EXPECT_EQ(r.gain, 0.0f);
    }

    // A second change restarts from the gain reached, not from the old target.
    ControllerResponse r;
    r.outputSilent = false;
    r.handle(cc(7, 0), 48000.0f, true);
    for (int i = 0; i < 240; ++i)
        r.advance();
    const float halfway = r.gain;
    r.handle(cc(11, 127), 48000.0f, true);
    EXPECT_NEAR(r.gain, halfway, 1e-6);
    EXPECT_EQ(r.rampSamplesLeft, 480);

    ControllerResponse half;
    half.handle(cc(7, 64), 48000.0f, true);
    // Read without any advance(), because a fresh response takes the new gain at once. The gain is
    // the square of value/127, about 0.254 for 64.
    EXPECT_NEAR(half.gain, std::pow(64.0 / 127.0, 2.0), 1e-6);
}

TEST(ControllerResponse, ResetAllControllersReleasesThePedalOnlyForPitchedInstruments)
{
    for (bool pitched : { true, false })
    {
        ControllerResponse r;
        r.handle(cc(7, 90), 48000.0f, pitched);
        r.handle(cc(64, 64), 48000.0f, pitched);
        EXPECT_EQ(r.handle(cc(121, 0), 48000.0f, pitched), pitched);
        EXPECT_EQ(r.volume, 90);
        EXPECT_FALSE(r.sustainDown);
    }

    ControllerResponse r;
    EXPECT_FALSE(r.handle(cc(64, 64), 48000.0f, true));
    EXPECT_FALSE(r.handle(cc(64, 100), 48000.0f, true));
    // Values from 64 up hold the pedal down; only the step from down to up returns true, so the
    // second release below returns false.
    EXPECT_TRUE(r.handle(cc(64, 63), 48000.0f, true));
    EXPECT_FALSE(r.handle(cc(64, 0), 48000.0f, true));
}

// Input health on a stepped device: silence is counted in samples, never in
// wall time, and each notice appears once per episode.
#include "tests/engine_devices/SessionDeviceFixture.h"

using namespace tarnvelle::test;

namespace
{
struct InputHealthTest : public SessionDeviceFixture
{
    InputHealthTest()
    {
        // Installed before the device is opened, so notices raised during the open are recorded
        // too.
        health().noticeCallback = [this](const AudioInputHealth::Notice& n) { codes.add(n.code + ": " + n.message); };
        health().stopWatchdog(); // the test ticks it
        // Returns a copy of the member at every call, so a test changes the situation by editing
        // `context`.
        health().contextFunction = [this] { return context; };
        // EXPECT and not ASSERT, because a constructor cannot use the fatal form, which returns
        // from the function.
        EXPECT_TRUE((bool) open("In", "Out", 48000)["success"]);
        context.inputDeviceName = "In";
        // The device feeds zeros unless a test says otherwise.
        device()->setInputGenerator([this](int, juce::int64 sample) { return sample == soundAt ? 0.5f : 0.0f; });
    }

    AudioInputHealth& health() { return engine().getAudioInputHealth(); }

    // About 250 ms of blocks at 48 kHz (23 blocks of 512), then one tick.
    void quarterSecond()
    {
        // 23 × 512 = 11776 samples, about 245 ms. Four calls give 47104 samples, just under one
        // second at 48 kHz, and the fifth passes it with 58880.
        device()->step(23);
        health().tick();
    }

    AudioInputHealth::Context context;
    juce::StringArray codes;
    // Position of the one non-zero sample, in the device's running sample count; -1 matches no
    // sample.
    juce::int64 soundAt = -1;
};
} // namespace

TEST_F(InputHealthTest, SilentWantedInputIsReportedAfterOneSecondAndNotBefore)
{
    context.inputWanted = true;
    health().tick(); // the input becomes wanted now
    for (int i = 0; i < 4; ++i)
    {
        quarterSecond();
        EXPECT_TRUE(codes.isEmpty()) << "after " << (i + 1) * 250 << " ms";
    }
    quarterSecond();
    ASSERT_EQ(codes.size(), 1);
    EXPECT_EQ(codes[0], "input-silent: Tarnvelle Pro isn't receiving any sound from In. If the system is blocking the "
                        "microphone, allow Tarnvelle Pro to use it in the system's privacy settings; otherwise check "
                        "that the device is connected.");

    for (int i = 0; i < 8; ++i)
        quarterSecond();
    EXPECT_EQ(codes.size(), 1) << "once per episode";

    // A single sample of sound re-arms it.
    soundAt = device()->getSamplesCalledBack() + 100;
    // The sound falls 100 samples into the first block of this quarter, so the silence count
    // starts over there, and the five quarters that follow are long enough for a second notice.
    quarterSecond();
    for (int i = 0; i < 5; ++i)
        quarterSecond();
    EXPECT_EQ(codes.size(), 2);
}

TEST_F(InputHealthTest, AnotherInputRestartsTheSilenceClock)
{
    context.inputWanted = true;
    health().tick();
    quarterSecond();
    quarterSecond();
    quarterSecond();
    // Three quarters on each name are about 736 ms, below the limit, though the six together are
    // about 1.47 s. A count that ran on across the change would report.
    context.inputDeviceName = "Mic";
    quarterSecond();
    quarterSecond();
    quarterSecond();
    EXPECT_TRUE(codes.isEmpty());
}

TEST_F(InputHealthTest, SilentTakesAreReportedOnlyWhenLongEnough)
{
    struct Case
    {
        int blocks;
        double seconds;
        bool reported;
    };
    // 10 blocks are 5120 samples, about 0.1 s; 188 blocks are 96256 samples, about 2 s. The length
    // in seconds is passed separately when the take stops.
    for (auto c : { Case { 10, 0.2, false }, Case { 188, 2.0, true } })
    {
        codes.clear();
        health().recordingStarted(true);
        device()->step(c.blocks);
        health().recordingStopped(false, c.seconds);
        EXPECT_EQ(codes.size(), c.reported ? 1 : 0) << c.seconds;
    }
    // The list is cleared at the start of each case, so this reads the notice of the last one; the
    // reported case has to stay last.
    EXPECT_TRUE(codes[0].startsWith("silent-take: The take you just recorded is silent: Tarnvelle Pro received no sound "
                                    "from In. "));

    // A take with any sound, or an aborted one, is not.
    codes.clear();
    health().recordingStarted(true);
    // Five samples into the take. One such sample is enough for it not to count as silent.
    soundAt = device()->getSamplesCalledBack() + 5;
    device()->step(188);
    health().recordingStopped(false, 2.0);
    health().recordingStarted(true);
    device()->step(188);
    // This take is silent and long enough, since the sound lies in the one before; the abort flag
    // alone keeps it unreported.
    health().recordingStopped(true, 2.0);
    EXPECT_TRUE(codes.isEmpty());
}

TEST_F(InputHealthTest, NoInputDeviceRefusesRecordingAndTellsOnce)
{
    // Also drops the device name that the constructor set.
    context = {};
    context.noInputDevice = true;
    context.armedWantsInput = true;
    context.anyWantsInput = true;
    // An absent refusal becomes an empty string, so the comparison fails with a readable message
    // and nothing throws.
    EXPECT_EQ(health().recordingInputRefusal(true).value_or(""),
              "Tarnvelle Pro has no audio input, so this take would be silent. Choose an input device in "
              "Audio > Input, then press Record again.");
    health().audioInputRequested();
    health().audioInputRequested();
    EXPECT_EQ(codes.size(), 1);
    EXPECT_TRUE(codes[0].startsWith("audio-no-input-device: "));

    // The device is still absent and `anyWantsInput` still set, so the armed tracks alone decide
    // the refusal.
    context.armedWantsInput = false; // only MIDI tracks armed
    EXPECT_FALSE(health().recordingInputRefusal(false).has_value());
}

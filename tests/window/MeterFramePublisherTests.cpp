#include <gtest/gtest.h>

#include "engine/MeterFramePublisher.h"

namespace
{
juce::var levelsWith(double peak, int numTracks = 1)
{
    juce::Array<juce::var> tracks;
    for (int i = 0; i < numTracks; ++i)
    {
        auto* level = new juce::DynamicObject();
        level->setProperty("trackId", 1 + i);
        level->setProperty("peakL", peak);
        level->setProperty("peakR", peak);
        level->setProperty("rmsL", peak);
        level->setProperty("rmsR", peak);
        level->setProperty("audible", true);
        tracks.add(juce::var(level));
    }
    auto* object = new juce::DynamicObject();
    object->setProperty("tracks", tracks);
    object->setProperty("preFader", false);
    return juce::var(object);
}

struct Recorder
{
    juce::Array<juce::var> frames;
    MeterFramePublisher::PushFunction push()
    {
        return [this](const juce::String& event, const juce::var& data) {
            EXPECT_EQ(event, "meterFrame");
            frames.add(data);
        };
    }
};
} // namespace

TEST(MeterFramePublisher, LevelsAreRoundedToFourSignificantDigitsAndClamped)
{
    const std::pair<double, double> cases[] = {
        { std::pow(10.0, -0.3), 0.5012 }, { 0.000123456, 0.0001235 }, { 1.5, 1.0 }, { 1.0, 1.0 },
        { 0.0, 0.0 },                     { -0.2, 0.0 },               { std::nan(""), 0.0 },
    };
    for (const auto& [in, expected] : cases)
        EXPECT_DOUBLE_EQ(MeterFramePublisher::roundLevel(in), expected) << in;

    MeterFramePublisher publisher(16128);
    Recorder recorder;
    publisher.publish(levelsWith(std::pow(10.0, -0.3)), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 1);
    EXPECT_DOUBLE_EQ((double) recorder.frames[0]["tracks"][0]["peakL"], 0.5012);
    EXPECT_EQ((int) recorder.frames[0]["seq"], 1);
}

TEST(MeterFramePublisher, RepeatedSilenceSendsOneFrameInThirtyOneAndAReloadAlwaysGetsTheNext)
{
    MeterFramePublisher publisher(16128);
    Recorder recorder;
    for (int i = 0; i < 32; ++i)
        publisher.publish(levelsWith(0.0), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 2); // the first, then again after 30 skipped
    EXPECT_EQ((int) recorder.frames[1]["seq"], 2);

    publisher.publish(levelsWith(0.0), recorder.push());
    EXPECT_EQ(recorder.frames.size(), 2);
    publisher.reset();
    publisher.publish(levelsWith(0.0), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 3);
    EXPECT_EQ((int) recorder.frames[2]["seq"], 3); // numbering survives the reset

    // Sound is never skipped, even when it repeats.
    publisher.publish(levelsWith(0.25), recorder.push());
    publisher.publish(levelsWith(0.25), recorder.push());
    EXPECT_EQ(recorder.frames.size(), 5);
}

TEST(MeterFramePublisher, AFrameAboveTheInlineLimitIsServedByReference)
{
    MeterFramePublisher publisher(16128);
    Recorder recorder;
    publisher.publish(levelsWith(0.123456, 400), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 1);
    const auto reference = recorder.frames[0];
    EXPECT_EQ(reference["resourcePath"].toString(), "tarnvelle/bridge-snapshots/meter-frame-latest.json");
    EXPECT_EQ((int) reference["sequence"], 1);
    juce::String text;
    ASSERT_TRUE(publisher.getLatestLargeFrame(text));
    EXPECT_EQ((juce::int64) reference["byteSize"], (juce::int64) text.getNumBytesAsUTF8());
    EXPECT_GT(text.getNumBytesAsUTF8(), 16128u);
    EXPECT_EQ((int) juce::JSON::parse(text)["seq"], 1);

    // The next inline frame drops the large one.
    publisher.publish(levelsWith(0.5), recorder.push());
    EXPECT_FALSE(publisher.getLatestLargeFrame(text));
    EXPECT_DOUBLE_EQ((double) recorder.frames[1]["tracks"][0]["rmsR"], 0.5);
}

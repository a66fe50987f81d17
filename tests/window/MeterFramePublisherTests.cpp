/*
 * Checks how meter levels turn into the frames a page receives. The publisher tests feed
 * hand-built level objects through publish() and collect what it pushes, covering rounding, the
 * skipping of repeated silence, frame numbering and the switch from inline data to a reference.
 * The MeterManager test works on a real edit instead: it puts samples straight into a track's
 * meter plugin and reads the levels back, so no playback is needed.
 */
#include <gtest/gtest.h>

#include "engine/MeterFramePublisher.h"

namespace
{
// Gives all four levels of a track the same value, so a test can check any of them. Track ids
// count from 1.
juce::var levelsWith(double peak, int numTracks = 1)
{
    juce::Array<juce::var> tracks;
    for (int i = 0; i < numTracks; ++i)
    {
        // The var made from this raw pointer below shares ownership by reference count, so nothing
        // is deleted by hand.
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

// The function from push() captures this, so a Recorder must outlive every publish() call that
// uses it.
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
    // Digits are counted from the first non-zero one: 0.000123456 keeps 1235 and becomes
    // 0.0001235, where four decimal places would leave 0.0001. Values above 1 end at 1, while
    // negatives and NaN end at 0.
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
    // Call 1 is sent, calls 2 to 31 are skipped and call 32 is sent. Its seq is 2, so skipped
    // frames use up no numbers.
    for (int i = 0; i < 32; ++i)
        publisher.publish(levelsWith(0.0), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 2); // the first, then again after 30 skipped
    EXPECT_EQ((int) recorder.frames[1]["seq"], 2);

    publisher.publish(levelsWith(0.0), recorder.push());
    EXPECT_EQ(recorder.frames.size(), 2);
    // Call 33 was skipped as silence; after the reset the same silence goes out at once.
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
    // 400 tracks leave about 40 bytes each under 16128, less than the four named levels alone take
    // as JSON.
    publisher.publish(levelsWith(0.123456, 400), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 1);
    const auto reference = recorder.frames[0];
    EXPECT_EQ(reference["resourcePath"].toString(), "tarnvelle/bridge-snapshots/meter-frame-latest.json");
    EXPECT_EQ((int) reference["sequence"], 1);
    juce::String text;
    ASSERT_TRUE(publisher.getLatestLargeFrame(text));
    // The size is in UTF-8 bytes, not characters.
    EXPECT_EQ((juce::int64) reference["byteSize"], (juce::int64) text.getNumBytesAsUTF8());
    EXPECT_GT(text.getNumBytesAsUTF8(), 16128u);
    EXPECT_EQ((int) juce::JSON::parse(text)["seq"], 1);

    // The next inline frame drops the large one.
    publisher.publish(levelsWith(0.5), recorder.push());
    EXPECT_FALSE(publisher.getLatestLargeFrame(text));
    EXPECT_DOUBLE_EQ((double) recorder.frames[1]["tracks"][0]["rmsR"], 0.5);
}

#include "engine/MeterManager.h"

TEST(MeterManager, ReadsEachTrackAndTheMasterOnceAndResetsThem)
{
    EngineManager engine;
    MeterManager meters(engine);
    EXPECT_TRUE(meters.getMeterLevels().isVoid()); // no edit yet

    engine.createNewEdit();
    ASSERT_NE(engine.getEdit(), nullptr);
    engine.createTrack("audio", "Guitar", -1, "42", "#ffffff", "time", 2);

    audioengine::LevelMeterPlugin* meter = nullptr;
    // The track is found by the id given to createTrack, and the first level meter among its
    // plugins is used.
    for (auto* track : audioengine::getAudioTracks(*engine.getEdit()))
        if (track->state.getProperty(tarnvelle::props::tvAppTrackId).toString() == "42")
            for (auto* plugin : track->getPluginList().getPlugins())
                if (meter == nullptr)
                    meter = dynamic_cast<audioengine::LevelMeterPlugin*>(plugin);
    ASSERT_NE(meter, nullptr);

    juce::AudioBuffer<float> half(2, 64);
    half.clear();
    // One left sample is set and the right channel stays silent, so the two sides must read
    // differently.
    half.setSample(0, 10, 0.5f);
    meter->measurer.processBuffer(half, 0, 64, 2);

    auto levels = meters.getMeterLevels();
    ASSERT_TRUE(levels.isObject());
    EXPECT_FALSE((bool) levels["preFader"]);
    const auto* tracks = levels["tracks"].getArray();
    ASSERT_NE(tracks, nullptr);
    bool sawTrack = false, sawMaster = false;
    for (const auto& level : *tracks)
    {
        if ((juce::int64) level["trackId"] == 42)
        {
            sawTrack = true;
            EXPECT_NEAR((double) level["peakL"], 0.5, 1.0e-4);
            EXPECT_EQ((double) level["peakR"], 0.0);
            // A true RMS of this block would be 0.5 / sqrt(64) = 0.0625; the rms field is expected
            // to carry the peak value instead.
            EXPECT_EQ((double) level["rmsL"], (double) level["peakL"]);
        }
        sawMaster = sawMaster || (juce::int64) level["trackId"] == MeterManager::masterTrackId;
    }
    EXPECT_TRUE(sawTrack);
    // A missing master entry is accepted only when the master plugin list is empty.
    EXPECT_TRUE(sawMaster || engine.getEdit()->getMasterPluginList().getPlugins().isEmpty());

    // The read reset the meter.
    const auto again = meters.getMeterLevels();
    for (const auto& level : *again["tracks"].getArray())
        if ((juce::int64) level["trackId"] == 42)
            EXPECT_EQ((double) level["peakL"], 0.0);

    // The input is in decibels: -6 gives 10^(-6/20) = 0.501187, -100 gives exactly 0, and +6,
    // about 1.995 unclamped, stops at 1.
    EXPECT_EQ(MeterManager::toLinear(-100.0f), 0.0);
    EXPECT_NEAR(MeterManager::toLinear(-6.0f), 0.501187, 1.0e-6);
    EXPECT_EQ(MeterManager::toLinear(6.0f), 1.0);
}

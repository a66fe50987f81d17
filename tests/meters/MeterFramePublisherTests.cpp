/*
 * Checks how the meter publisher turns a levels object into numbered frames: it rounds the levels,
 * skips repeated silence, and pushes a frame inline or, above a byte limit, as a reference to text
 * it keeps. Small builders make the levels and a recorder collects what is pushed, to be compared
 * with the kept text or with the resource served from it. The publisher remembers its numbering,
 * its last frame and its large text between calls, so the order of publish calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include "app/webview/ResourceProvider.h"
#include "engine/MeterFramePublisher.h"
#include "platform/JsonWriter.h"

namespace
{
// All four levels of each track get the same value. The order in which properties are set counts,
// because JUCE objects keep it and some tests compare the written JSON text exactly.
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
        // The returned function holds a pointer to this recorder, which must therefore outlive the
        // publish call.
        return [this](const juce::String& event, const juce::var& data) {
            EXPECT_EQ(event, "meterFrame");
            frames.add(data);
        };
    }
};
} // namespace

TEST(MeterFramePublisher, LevelsAreRoundedToFourSignificantDigitsAndClamped)
{
    // Digits are counted from the first that is not zero, so 0.000123456 becomes 0.0001235 instead
    // of vanishing. NaN becomes 0, as JSON has no way to write it.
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
    // Of 32 silent frames the first is pushed, the next 30 are skipped and the last is pushed.
    ASSERT_EQ(recorder.frames.size(), 2); // the first, then again after 30 skipped
    // Skipped frames use up no number, so a reader sees no gap.
    EXPECT_EQ((int) recorder.frames[1]["seq"], 2);

    publisher.publish(levelsWith(0.0), recorder.push());
    EXPECT_EQ(recorder.frames.size(), 2);
    // Without the reset this frame would be the second of a new run of skipped ones.
    publisher.reset();
    publisher.publish(levelsWith(0.0), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 3);
    EXPECT_EQ((int) recorder.frames[2]["seq"], 3); // numbering survives the reset

    // Sound is never skipped, even when it repeats.
    publisher.publish(levelsWith(0.25), recorder.push());
    publisher.publish(levelsWith(0.25), recorder.push());
    // Three silent frames and two equal loud ones make five.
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
    // The reference calls the number "sequence", while the frame itself calls it "seq".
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

namespace
{
// Levels whose published frame (with "seq": 1) is exactly the given number of
// bytes: a filler member on the frame object takes up the rest.
juce::var levelsOfFrameSize(juce::int64 frameBytes)
{
    // A level of 0.5 is unchanged by rounding, so the size measured here is still right after
    // publishing.
    auto levels = levelsWith(0.5, 200);
    levels.getDynamicObject()->setProperty("pad", juce::String());
    // The number goes into a deep copy for measuring only; the publisher adds its own to the
    // returned levels. The size holds for a one-digit number, hence a new publisher for each use.
    auto withSeq = levels.clone();
    withSeq.getDynamicObject()->setProperty("seq", 1);
    const auto missing = frameBytes - tarnvelle::JsonWriter::utf8Size(tarnvelle::JsonWriter::toCompact(withSeq));
    EXPECT_GE(missing, 0);
    // Each "x" takes one byte in UTF-8, so the missing bytes equal the characters to add.
    levels.getDynamicObject()->setProperty("pad", juce::String::repeatedString("x", (int) missing));
    return levels;
}

std::optional<juce::String> served(const tarnvelle::ResourceProvider& provider)
{
    const auto resource = provider.getResource(juce::String("/") + MeterFramePublisher::latestFramePath);
    if (! resource.has_value())
        return std::nullopt;
    return juce::String::fromUTF8(reinterpret_cast<const char*>(resource->data.data()), (int) resource->data.size());
}
} // namespace

TEST(MeterFramePublisher, TheInlineLimitIsExactAndTheResourceServesTheLargeFrameUntilTheNextSmallOne)
{
    MeterFramePublisher publisher(16128);
    tarnvelle::ResourceProvider provider;
    // The provider asks this function for the text, and an empty result means there is no large
    // frame to serve.
    provider.setLatestMeterFrameLookup([&publisher]() -> std::optional<juce::String> {
        juce::String text;
        if (publisher.getLatestLargeFrame(text))
            return text;
        return std::nullopt;
    });
    Recorder recorder;

    // 16,128 bytes still go inline.
    publisher.publish(levelsOfFrameSize(16128), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 1);
    EXPECT_EQ(tarnvelle::JsonWriter::utf8Size(tarnvelle::JsonWriter::toCompact(recorder.frames[0])), 16128);
    EXPECT_FALSE(served(provider).has_value());

    // One byte more: a reference, and the resource is exactly the frame.
    MeterFramePublisher large(16128);
    // The new publisher starts at number 1 again, as the computed size requires, while the
    // recorder goes on and holds this as its second frame.
    large.publish(levelsOfFrameSize(16129), recorder.push());
    ASSERT_EQ(recorder.frames.size(), 2);
    const auto reference = recorder.frames[1];
    // Just the path, the number and the size are sent; the levels stay out of the message.
    EXPECT_EQ(reference.getDynamicObject()->getProperties().size(), 3);
    EXPECT_EQ((juce::int64) reference["byteSize"], 16129);
    EXPECT_EQ((juce::int64) reference["sequence"], 1);
    provider.setLatestMeterFrameLookup([&large]() -> std::optional<juce::String> {
        juce::String text;
        if (large.getLatestLargeFrame(text))
            return text;
        return std::nullopt;
    });
    const auto text = served(provider);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(tarnvelle::JsonWriter::utf8Size(*text), 16129);
    EXPECT_EQ((int) juce::JSON::parse(*text)["seq"], 1);
    // Reading the last of the 200 tracks shows that the text arrived to its end.
    EXPECT_DOUBLE_EQ((double) juce::JSON::parse(*text)["tracks"][199]["peakL"], 0.5);

    // Served again and again until the next inline frame, then gone.
    EXPECT_EQ(served(provider), text);
    large.publish(levelsWith(0.25), recorder.push());
    EXPECT_FALSE(served(provider).has_value());
}

// The large frame's text gets its number appended to the text written once;
// it must be exactly what writing the numbered frame in full gives, also with
// characters of more than one byte in it.
TEST(MeterFramePublisher, TheLargeFrameTextIsTheNumberedFrameWrittenInFull)
{
    // The second filler has characters of two, three and four bytes, so a mix-up of character and
    // byte counts would show.
    for (const auto& pad : { juce::String("plain"), juce::String(juce::CharPointer_UTF8("\xc3\xa9t\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xb5")) })
    {
        MeterFramePublisher publisher(64);
        auto levels = levelsWith(0.123456, 3);
        levels.getDynamicObject()->setProperty("pad", pad);
        Recorder recorder;
        publisher.publish(levels, recorder.push());
        // This frame has no filler, so text left over from the first one would break the
        // comparison.
        publisher.publish(levelsWith(0.5, 3), recorder.push()); // the second frame is numbered 2
        juce::String text;
        ASSERT_TRUE(publisher.getLatestLargeFrame(text));

        auto expected = levelsWith(0.5, 3);
        expected.getDynamicObject()->setProperty("seq", 2);
        EXPECT_EQ(text, tarnvelle::JsonWriter::toCompact(expected));

        MeterFramePublisher first(64);
        first.publish(levels, recorder.push());
        ASSERT_TRUE(first.getLatestLargeFrame(text));
        // The expected level is 0.1235, which is 0.123456 after rounding to four digits.
        auto firstExpected = levelsWith(0.1235, 3);
        firstExpected.getDynamicObject()->setProperty("pad", pad);
        firstExpected.getDynamicObject()->setProperty("seq", 1);
        EXPECT_EQ(text, tarnvelle::JsonWriter::toCompact(firstExpected));
    }
}

TEST(MeterFramePublisher, ASilentFrameThatDiffersIsPushedAndTheLargeFrameTextIsTheFrameWithItsNumberLast)
{
    MeterFramePublisher publisher(64); // every frame of two tracks is a large one
    Recorder recorder;
    publisher.publish(levelsWith(0.0, 2), recorder.push());
    auto muted = levelsWith(0.0, 2);
    // Indexing a var yields the shared track object, so this changes the flag inside muted itself.
    muted["tracks"][1].getDynamicObject()->setProperty("audible", false);
    publisher.publish(muted, recorder.push());
    publisher.publish(muted, recorder.push());
    // The first push is the silent frame, the second the one with the changed flag; the third call
    // repeats that and is skipped.
    ASSERT_EQ(recorder.frames.size(), 2); // the silent frame with a new audible flag is not a repeat

    juce::String text;
    ASSERT_TRUE(publisher.getLatestLargeFrame(text));
    muted.getDynamicObject()->setProperty("seq", 2);
    EXPECT_EQ(text, tarnvelle::JsonWriter::toCompact(muted));
}

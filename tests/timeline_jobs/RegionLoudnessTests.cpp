/*
 * Checks the loudness job against levels worked out by hand from synthetic files. A measurement
 * has three steps: prepareLoudness() builds a request from region ids, measureLoudness() computes
 * levels from that request, and applyLoudness() compares the result with the live regions and
 * builds the reply. Most tests run them in one go through measure(); the last one calls them
 * separately to change a region or cancel the job in between.
 */
#include "tests/timeline_jobs/JobFixture.h"

#include <cmath>
#include <limits>

namespace tarnvelle::test
{
namespace
{
struct RegionLoudness : public JobFixture
{
    RegionLoudness() { trackA = track(); }

    juce::var measure(const juce::var& ids, double intervalMs = 250.0)
    {
        // The empty last argument means no job id, so a measurement made here cannot be cancelled
        // by id.
        const auto request = regions.prepareLoudness(ids, intervalMs, {});
        return regions.applyLoudness(request, RegionManager::measureLoudness(request, {}));
    }

    juce::String trackA;
};

TEST_F(RegionLoudness, TheIntervalGrowsSoThatThereAreAtMostSixHundred)
{
    // 10 minutes at the lowest rate that plays keeps the fixture small.
    auto longFile = wavOf("long", 600 * 8000, 1, 8000.0, [](int, juce::int64) { return 0.5f; }, 16);
    regionOver(longFile, trackA, "long", 0.0, 600.0);
    auto minute = wavOf("minute", 60 * 8000, 1, 8000.0, [](int, juce::int64) { return 0.5f; }, 16);
    regionOver(minute, trackA, "minute", 700.0, 60.0);

    // The long region at 250 ms would need 2400 values, so the interval becomes 600 s / 600 = 1000
    // ms. The minute needs 240 and keeps its 250 ms. At 10 ms it would need 6000, so the interval
    // grows to 100 ms.
    struct Case
    {
        const char* id;
        double requested, used;
        int values;
    };
    for (const auto& c : { Case { "long", 250, 1000, 600 }, Case { "minute", 250, 250, 240 }, Case { "minute", 10, 100, 600 } })
    {
        const auto entry = measure(array({ c.id }), c.requested)["regions"][0];
        EXPECT_EQ((double) entry["intervalMs"], c.used) << c.id;
        EXPECT_EQ(entry["rmsDb"].size(), c.values) << c.id;
        EXPECT_EQ(entry["peakDb"].size(), c.values) << c.id;
    }
}

TEST_F(RegionLoudness, LevelsOfSquareSilenceAndOneSilentChannel)
{
    // The square flips between -1 and 1 every 20 samples, so its RMS and its peak are both 1,
    // which is 0 dB.
    auto square = wavOf("square", 8000, 1, 8000.0, [](int, juce::int64 i) { return (i / 20) % 2 ? 1.0f : -1.0f; });
    auto silence = wavOf("silence", 8000, 1, 8000.0, [](int, juce::int64) { return 0.0f; });
    auto leftOnly = wavOf("left", 8000, 2, 8000.0, [](int ch, juce::int64 i) { return ch == 0 ? 0.5f * (float) std::sin(i * 0.1) : 0.0f; });
    regionOver(square, trackA, "square", 0.0, 1.0);
    regionOver(silence, trackA, "silence", 2.0, 1.0);
    regionOver(leftOnly, trackA, "left", 4.0, 1.0);

    const auto reply = measure(array({ "square", "silence", "left", "nope" }));
    ASSERT_TRUE((bool) reply["success"]);
    const auto& list = reply["regions"];
    EXPECT_NEAR((double) list[0]["integratedRmsDb"], 0.0, 1.0e-4);
    EXPECT_NEAR((double) list[0]["maxPeakDb"], 0.0, 1.0e-4);
    // Silence has no finite level in dB, so it is reported as the floor of -100.
    EXPECT_EQ((double) list[1]["integratedRmsDb"], -100.0);
    EXPECT_EQ((double) list[1]["maxPeakDb"], -100.0);
    EXPECT_EQ((double) list[1]["rmsDb"][0], -100.0);

    // All channels count: a silent right channel halves the power.
    const auto leftRms = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    // A sine of amplitude 0.5 has an RMS of about -9.03 dB. Averaged with the silent channel it
    // drops by 3.01 dB to about -12.04.
    EXPECT_NEAR((double) list[2]["integratedRmsDb"], leftRms - 10.0 * std::log10(2.0), 0.02);
    EXPECT_EQ(list[2]["trackId"].toString(), trackA);

    // Entries keep the order of the requested ids. An unknown id gets an error in its own entry
    // while the reply as a whole still succeeds.
    EXPECT_EQ(list[3]["error"].toString(), "Region not found");
    EXPECT_FALSE(list[3].hasProperty("trackId"));
    EXPECT_FALSE(list[3].hasProperty("rmsDb"));
}

TEST_F(RegionLoudness, SamplesThatAreNoNumberAddNothingAndNoLevelPassesWhatTheFormatHolds)
{
    // Imported as sound audio, then rewritten: every other sample is no
    // number, and one lies far beyond what any decoded audio reaches.
    auto file = wavOf("changed", 8000, 1, 8000.0, [](int, juce::int64) { return 0.5f; }, 32);
    regionOver(file, trackA, "r", 0.0, 1.0);
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // The 32-bit format stores floats, so it can hold both NaN and 3.0e38, which integer samples
    // could not.
    wavOf("changed", 8000, 1, 8000.0, [nan](int, juce::int64 i) { return i == 100 ? 3.0e38f : (i % 2 ? nan : 0.5f); }, 32);

    const auto entry = measure(array({ "r" }))["regions"][0];
    ASSERT_FALSE(entry.hasProperty("error")) << entry["error"].toString();
    // The NaNs play as silence; the wild sample counts as the bound (16).
    EXPECT_NEAR((double) entry["integratedRmsDb"], 10.0 * std::log10((3999 * 0.25 + 256.0) / 8000.0), 1.0e-4);
    // The bound of 16 is about 24.08 dB. In the RMS above it adds 16 * 16 = 256 beside 3999
    // samples of 0.25, and the sum is divided by all 8000 frames, the NaN ones included.
    EXPECT_NEAR((double) entry["maxPeakDb"], 20.0 * std::log10(16.0), 1.0e-4);
    for (const auto& level : *entry["peakDb"].getArray())
        EXPECT_LE((double) level, 20.0 * std::log10(16.0) + 1.0e-9);
}

TEST_F(RegionLoudness, EntriesReportTheirOwnProblems)
{
    EXPECT_EQ(juce::JSON::toString(measure({}), true), "{\"success\": true, \"regions\": []}");

    midi(trackA, 0.0, 1.0, "m");
    auto file = wavOf("a", 8000, 1, 8000.0, [](int, juce::int64) { return 0.25f; });
    regionOver(file, trackA, "a", 2.0, 1.0);
    regionOver(file, trackA, "b", 4.0, 1.0, "clip-b");

    // Looping over a loop that rounds to no frame at all measures as not looping.
    regions.setRegionLoop("b", true, 0, 0.000001, true, true);

    auto request = regions.prepareLoudness(array({ "m", "a", "b" }), 0, {});
    // A requested interval of 0 selects the default of 250 ms.
    EXPECT_EQ(request.intervalMs, 250.0);
    const auto measures = RegionManager::measureLoudness(request, {});
    // The move shortens "a" from 1 s to 0.5 s after it was measured but before the result is
    // applied, so its levels no longer describe the region. The other entries are not affected.
    regions.moveRegion("a", 2.0 * 1920, 2.5 * 1920, 0);
    const auto reply = regions.applyLoudness(request, measures);
    const auto& list = reply["regions"];
    EXPECT_EQ(list[0]["error"].toString(), "Cannot measure loudness of a MIDI region");
    // Unlike an unknown region, a MIDI region is found, so its entry names its track beside the
    // error.
    EXPECT_EQ(list[0]["trackId"].toString(), trackA);
    EXPECT_EQ(list[1]["error"].toString(), "The region changed while it was measured. Measure it again.");
    EXPECT_FALSE(list[2].hasProperty("error")) << list[2]["error"].toString();
    EXPECT_NEAR((double) list[2]["integratedRmsDb"], 20.0 * std::log10(0.25), 0.01);

    // A job cancelled by id answers as a whole.
    auto cancelled = regions.prepareLoudness(array({ "a" }), 250, "loud");
    // Cancelling before the measurement starts makes it return an entry marked "Cancelled", and
    // applyLoudness() then answers with one error string in place of the list.
    regions.cancelRegionJob("loud");
    const auto partial = RegionManager::measureLoudness(cancelled, {});
    EXPECT_EQ(partial[0].error, "Cancelled");
    EXPECT_EQ(regions.applyLoudness(cancelled, partial).toString(), "error: cancelled");
    // Once the job has been answered, cancelling by its id reports false.
    EXPECT_FALSE(regions.cancelRegionJob("loud"));
}
} // namespace
} // namespace tarnvelle::test

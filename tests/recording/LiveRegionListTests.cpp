// The live regions of a running take as the page receives them: an audio
// track's object with only the buckets not yet sent, a MIDI track's live
// notes, and the splice into the region list text.
#include "RecorderFixture.h"

#include "recording/LiveRegionList.h"

using namespace tarnvelle::test;

TEST_F(RecorderFixture, EachLivePushCarriesOnlyTheNewPeakBuckets)
{
    openAt(44100.0);
    const auto vox = armed("Vox");
    const auto keys = make("Keys", "midi");
    engine().setTrackArm(keys, true);
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    LiveRegionList list;

    step(20);   // 10,240 samples: 11 buckets of 882
    auto regions = juce::JSON::parse(list.build(*recorder, engine()));
    ASSERT_EQ(regions.size(), 2);
    auto audio = regions[0]["id"] == juce::var("rec_" + vox) ? regions[0] : regions[1];
    auto midi = regions[0]["id"] == juce::var("rec_" + keys) ? regions[0] : regions[1];
    EXPECT_EQ(audio["trackId"].toString(), vox);
    EXPECT_TRUE((bool) audio["isRecording"]);
    EXPECT_TRUE((bool) audio["peaksDelta"]);
    EXPECT_EQ((int) audio["peaksDeltaOffset"], 0);
    EXPECT_EQ((int) audio["totalPeakCount"], 11);
    EXPECT_EQ(audio["waveformPeakMins"].size(), 11);
    EXPECT_EQ(audio["waveformPeakMaxesRight"].size(), 11);
    EXPECT_DOUBLE_EQ((double) audio["waveformPeakIntervalMs"], 20.0);
    EXPECT_DOUBLE_EQ((double) audio["end"]["millis"], 220.0);
    EXPECT_TRUE(midi["midiNotes"].isArray());
    EXPECT_FALSE(midi.hasProperty("peaksDelta"));

    step(20);   // 20,480 samples: 23 buckets
    regions = juce::JSON::parse(list.build(*recorder, engine()));
    audio = regions[0]["id"] == juce::var("rec_" + vox) ? regions[0] : regions[1];
    EXPECT_EQ((int) audio["peaksDeltaOffset"], 11);
    EXPECT_EQ((int) audio["totalPeakCount"], 23);
    ASSERT_EQ(audio["waveformPeakMins"].size(), 12);
    const auto* collector = recorder->getPeakCollector(key(vox));
    EXPECT_FLOAT_EQ((float) (double) audio["waveformPeakMins"][0], collector->minLeft[11]);

    // Nothing new: the object has no peaks, and the next take starts again at 0.
    regions = juce::JSON::parse(list.build(*recorder, engine()));
    audio = regions[0]["id"] == juce::var("rec_" + vox) ? regions[0] : regions[1];
    EXPECT_FALSE(audio.hasProperty("peaksDelta"));
    recorder->stopRecording(true);
    ASSERT_TRUE(recorder->startRecording(20.0));
    step(10);
    regions = juce::JSON::parse(list.build(*recorder, engine()));
    audio = regions[0]["id"] == juce::var("rec_" + vox) ? regions[0] : regions[1];
    EXPECT_EQ((int) audio["peaksDeltaOffset"], 0);
}

TEST(LiveRegionListSplice, AppendsTheLiveObjectsToTheRegionList)
{
    EXPECT_EQ(LiveRegionList::splice("[]", R"([{"id":"rec_1"}])"), R"([{"id":"rec_1"}])");
    EXPECT_EQ(LiveRegionList::splice(R"([{"id":"a"}])", R"([{"id":"rec_1"}])"), R"([{"id":"a"},{"id":"rec_1"}])");
    // A list written over several lines is parsed and written again.
    EXPECT_EQ(LiveRegionList::splice("[\n  {\"id\": \"a\"}\n]", R"([{"id":"rec_1"}])"), R"([{"id":"a"},{"id":"rec_1"}])");
}

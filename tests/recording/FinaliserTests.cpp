// The end of a take: a stopped recording becomes clips with ids and peaks,
// reported once per track after the engine's files are there, with the
// retries, the region shift and a replaced edit on the test's own schedule.
#include "RecorderFixture.h"

#include "tests/audioengine_recording/StalledTakeWriter.h"

#include "audioengine/model/MidiClip.h"
#include "audioengine/recording/MidiTakeRecorder.h"
#include "recording/RecordingFinaliser.h"
#include "timeline/RegionManager.h"

using namespace tarnvelle::test;

namespace
{
// Runs RecordingFinaliser against a real engine and recorder, with hooks that write down each
// call. The steps between attempts belong to the test: a retry waits in a list until runRetries
// calls it.
struct FinaliserTest : public RecorderFixture
{
    explicit FinaliserTest(audioengine::PacedAudioDeviceType::Options options = recorderDeviceOptions())
        : RecorderFixture(options)
    {
    }

    RegionManager regions { engine() };
    std::vector<std::function<void()>> retries;
    std::vector<juce::var> completes;
    int transportPushes = 0, regionPushes = 0;
    std::vector<std::map<juce::String, juce::File>> finalPeaks;
    std::vector<std::pair<juce::String, double>> droppedWarnings;
    std::vector<std::pair<juce::String, int>> droppedMidiWarnings;
    // Set by a test to act between the stop and the first look for the files, for example to hide
    // one.
    std::function<void()> afterStop;

    void SetUp() override { openAt(48000.0); }

    // The owner exists and nothing shuts down, so a finalisation ends only by its own rules. The
    // hooks point to this fixture and the counters add up over several calls.
    RecordingFinaliser::Hooks hooks()
    {
        RecordingFinaliser::Hooks h;
        h.ownerExists = [] { return true; };
        h.shuttingDown = [] { return false; };
        h.pushTransportState = [this] { ++transportPushes; };
        h.pushRegionList = [this] { ++regionPushes; };
        h.pushRecordingComplete = [this](const juce::var& data) { completes.push_back(data); };
        // The order is checked at the moment of the call, since it could not be seen afterwards. A
        // test with a second take must therefore clear completes before it finalises again.
        h.warnDroppedAudio = [this](const juce::String& trackId, double seconds) {
            droppedWarnings.emplace_back(trackId, seconds);
            EXPECT_TRUE(completes.empty()) << "the warning comes before the reports";
        };
        h.warnDroppedMidi = [this](const juce::String& trackId, int messages) {
            droppedMidiWarnings.emplace_back(trackId, messages);
            EXPECT_TRUE(completes.empty()) << "the warning comes before the reports";
        };
        h.startFinalPeaks = [this](const std::map<juce::String, juce::File>& files, double, int) { finalPeaks.push_back(files); };
        // Looks the function up when called, and skips an empty one, since calling an empty
        // std::function throws.
        h.afterStop = [this] {
            if (afterStop)
                afterStop();
        };
        // Stands in for the timer: it checks the 100 ms and keeps the function, so no test waits
        // for real time.
        h.schedule = [this](int delayMs, std::function<void()> f) {
            EXPECT_EQ(delayMs, 100);
            retries.push_back(std::move(f));
        };
        return h;
    }

    void finalize(double shiftMs = 0.0)
    {
        RecordingFinaliser::finalizeStop(engine(), regions, *recorder, shiftMs, hooks());
    }

    // Runs the scheduled retries one by one; answers how many ran.
    int runRetries(std::function<void(int)> beforeEach = {})
    {
        int n = 0;
        while (! retries.empty())
        {
            // The function leaves the list before it runs, because it may schedule the next retry
            // into that same list. The loop ends when a retry schedules nothing more.
            auto next = std::move(retries.front());
            retries.erase(retries.begin());
            // beforeEach gets the number of the retry about to run, from 1. The first attempt was
            // made in finalize, so retry 2 is attempt 3.
            if (beforeEach)
                beforeEach(++n);
            else
                ++n;
            next();
        }
        return n;
    }

    // Null when the track has no clip, more than one, or one that is not audio, so a stray second
    // clip shows up too.
    audioengine::WaveAudioClip* onlyWaveClip(const juce::String& trackId)
    {
        auto clips = t(trackId).getClips();
        return clips.size() == 1 ? dynamic_cast<audioengine::WaveAudioClip*>(clips[0]) : nullptr;
    }

    juce::String armedWithChannels(const juce::String& name, int channels)
    {
        const auto id = engine().createTrack("audio", name, 1000, {}, {}, {}, channels).getProperty("id", {}).toString();
        EXPECT_TRUE((bool) engine().setTrackArm(id, true)["isArmed"]) << name;
        return id;
    }

    // The file is found through the clip id in the report, so this also checks that the sidecar
    // was stored under the reported id.
    juce::var sidecarOf(const juce::var& report)
    {
        return juce::JSON::parse(RegionManager::peaksSidecarFileFor(report["clipId"].toString()));
    }
};

// A device with one input: its takes are mono.
audioengine::PacedAudioDeviceType::Options monoInput()
{
    auto o = recorderDeviceOptions();
    o.numInputChannels = 1;
    o.typeName = "Paced Mono Recorder";
    return o;
}

struct MonoFinaliserTest : public FinaliserTest
{
    MonoFinaliserTest() : FinaliserTest(monoInput()) {}
};
} // namespace

// Even without a take the transport and the region list are pushed once, and the mark is cleared
// so that the next stop can finalise.
TEST_F(FinaliserTest, NothingArmedPushesTransportAndRegionsOnceAndReportsNothing)
{
    finalize();
    EXPECT_EQ(transportPushes, 1);
    EXPECT_EQ(regionPushes, 1);
    EXPECT_TRUE(completes.empty());
    EXPECT_TRUE(retries.empty());
    EXPECT_FALSE(recorder->finalisationMarked);
}

TEST_F(FinaliserTest, AudioTakesBecomeClipsWithIdsPeaksAndOneReportPerTrack)
{
    const auto stereo = armedWithChannels("Stereo", 2);
    const auto other = armedWithChannels("Other", 2);
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    // Read after the start and before the first step: this device sample is the one the take
    // begins with, and the sample comparison below counts from it.
    const auto deviceStart = device()->getSamplesCalledBack();
    step(94);
    finalize();

    EXPECT_TRUE(retries.empty()) << "both files were there at the first attempt";
    EXPECT_FALSE(recorder->finalisationMarked);
    EXPECT_FALSE(transport().isRecording());
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(regionPushes, 1);

    // The reports come in the order the tracks were created, so each can be paired with its track
    // by position.
    for (const auto& [trackId, report] : { std::pair { stereo, completes[0] }, std::pair { other, completes[1] } })
    {
        auto* clip = onlyWaveClip(trackId);
        ASSERT_NE(clip, nullptr) << trackId;
        const juce::StringArray keys { "clipId", "regionId", "trackId", "filePath", "durationSec", "isAudio", "wasDiscarded" };
        juce::StringArray actual;
        for (const auto& p : report.getDynamicObject()->getProperties())
            actual.add(p.name.toString());
        // Compares the names in their order, so an added, missing or moved property fails.
        EXPECT_EQ(actual, keys) << trackId;
        EXPECT_EQ(report["trackId"].toString(), trackId);
        // The ensure calls answer the id a clip already has; equal values show that the reported
        // ids are stored on the clip.
        EXPECT_EQ(report["regionId"].toString(), regions.ensureRegionAppId(*clip));
        EXPECT_EQ(report["clipId"].toString(), regions.ensureAppClipId(*clip));
        EXPECT_EQ(report["filePath"].toString(), clip->getOriginalFile().getFullPathName());
        EXPECT_NEAR((double) report["durationSec"], 94.0 * 512.0 / 48000.0, 1e-9);
        EXPECT_FALSE((bool) report["wasDiscarded"]);
        EXPECT_EQ(regions.getClipPool().at(report["clipId"].toString()), clip->getOriginalFile());

        // The file holds the input from the take start on, sample for sample.
        const auto left = readChannel(clip->getOriginalFile(), 0);
        ASSERT_EQ(left.size(), 94u * 512u) << trackId;
        // Checks every 97th sample. 97 does not divide 512, so the checks fall on changing places
        // within the blocks.
        for (size_t j = 0; j < left.size(); j += 97)
            ASSERT_NEAR(left[j], inputSignal(0, deviceStart + (juce::int64) j), 2e-7) << trackId << " at " << j;

        // The live peaks went into the sidecar, both channels of them.
        const auto sidecar = sidecarOf(report);
        ASSERT_TRUE(sidecar.isObject()) << trackId;
        EXPECT_GT(sidecar["waveformPeakMins"].size(), 0) << trackId;
        EXPECT_EQ(sidecar["waveformPeakMins"].size(), sidecar["waveformPeakMaxes"].size());
        EXPECT_EQ(sidecar["waveformPeakMinsRight"].size(), sidecar["waveformPeakMins"].size()) << trackId;
        EXPECT_EQ((double) sidecar["waveformPeakIntervalMs"], 20.0);
    }

    // One call carries the files of both tracks, not one call for each.
    ASSERT_EQ(finalPeaks.size(), 1u);
    EXPECT_EQ(finalPeaks[0].size(), 2u);
}

TEST_F(FinaliserTest, ATakeWhoseWriterFellBehindIsWarnedOnceWithTheSecondsLost)
{
    const auto vox = armed("Vox");
    {
        // The FIFO holds four seconds; 420 blocks of 512 at 48 kHz are 4.48 s.
        StalledTakeWriter stall;
        // The stall has to hold before the recording starts; a writer that kept up would lose
        // nothing. It ends with this scope, so finalize can write out what the FIFO still holds.
        ASSERT_TRUE(stall.isHolding());
        ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
        step(420);
    }
    finalize();
    runRetries();

    ASSERT_EQ(droppedWarnings.size(), 1u);
    EXPECT_EQ(droppedWarnings[0].first, vox);
    // Four seconds are 192,000 samples or 375 blocks, so 45 of the 420 find no room. The lower
    // limit of 44 allows one block of slack, and the upper one is the whole take.
    EXPECT_GE(droppedWarnings[0].second, 44.0 * 512.0 / 48000.0);
    EXPECT_LE(droppedWarnings[0].second, 420.0 * 512.0 / 48000.0);
    ASSERT_EQ(completes.size(), 1u) << "the take is still reported";
    EXPECT_EQ(completes[0]["trackId"].toString(), vox);

    // The next take that keeps up warns of nothing: the loss was reported once.
    droppedWarnings.clear();
    // The warning hook expects an empty list, so the first take's report must go before the second
    // take is finalised.
    completes.clear();
    ASSERT_TRUE(recorder->startRecording(20.0));
    step(20);
    finalize();
    runRetries();
    EXPECT_TRUE(droppedWarnings.empty());
    EXPECT_EQ(completes.size(), 1u);
}

// Controller moves sent to the keys input, as a busy player's wheel sends them.
void playMessages(audioengine::MidiInputDevice& keys, int from, int count)
{
    // The remainder keeps the controller value within 0 to 127.
    for (int i = from; i < from + count; ++i)
        keys.handleIncomingMidiMessage(juce::MidiMessage::controllerEvent(1, 1, i % 128));
}

// Adds up all MIDI clips of the track, so the count holds even if a take were split.
int eventsOn(audioengine::AudioTrack& track)
{
    int n = 0;
    for (auto* clip : track.getClips())
        if (auto* midi = dynamic_cast<audioengine::MidiClip*>(clip))
            n += midi->getSequence().getNumControllerEvents();
    return n;
}

TEST_F(FinaliserTest, AMidiTakeLongerThanItsQueueKeepsEveryMessageAndABurstItCannotHoldIsWarned)
{
    // The MIDI input has to exist before a track can be armed on it and before the device is
    // looked up.
    installMidiInput();
    const auto keys = armed("Keys", "midi");
    auto& input = *engine().getEngine().getDeviceManager().getMidiInDevice(0);

    // 3,000 messages in two bursts with time between them: more than the
    // queue holds at once, all kept.
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(10);
    playMessages(input, 0, 1500);
    step(10);
    // Stepping the device takes hardly any real time, so the message loop runs for four drain
    // intervals to let the queue empty. Each burst of 1,500 fits into its 2,047 places; both
    // together would not.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(4 * audioengine::MidiTakeRecorder::drainIntervalMs);
    playMessages(input, 1500, 1500);
    step(10);
    finalize();
    runRetries();
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(eventsOn(t(keys)), 3000);
    EXPECT_TRUE(droppedMidiWarnings.empty());

    // 3,000 at once: what did not fit is reported once, before the take.
    completes.clear();
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(10);
    // No pause this time: 2,047 messages fit and 3,000 - 2,047 = 953 are lost.
    playMessages(input, 0, 3000);
    step(10);
    finalize();
    runRetries();
    ASSERT_EQ(droppedMidiWarnings.size(), 1u);
    EXPECT_EQ(droppedMidiWarnings[0].first, keys);
    EXPECT_EQ(droppedMidiWarnings[0].second, 3000 - 2047) << "the queue holds 2,047 messages at once";
    EXPECT_EQ(completes.size(), 1u) << "the take is still reported";
    EXPECT_TRUE(droppedWarnings.empty()) << "no audio was lost";
}

TEST_F(FinaliserTest, SixteenArmedTracksOnOneInputEachGetTheirTake)
{
    // Each armed track takes a recorder and a live-peak collector on the input.
    std::vector<juce::String> ids;
    // All sixteen go through the same armed helper, so they share the input instead of getting one
    // each.
    for (int i = 0; i < 16; ++i)
        ids.push_back(armed("In " + juce::String(i + 1)));
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(20);
    finalize();
    runRetries();
    ASSERT_EQ(completes.size(), 16u);
    for (const auto& id : ids)
    {
        auto* clip = onlyWaveClip(id);
        ASSERT_NE(clip, nullptr) << id;
        // 20 blocks are 10,240 samples or about 0.21 s; half of that is enough to show that the
        // take has content.
        EXPECT_GT(clip->getPosition().getLength().inSeconds(), 0.1) << id;
    }
    // Each take had its live peaks too: they became its first sidecar.
    for (const auto& report : completes)
        EXPECT_GT(sidecarOf(report)["waveformPeakMins"].size(), 0) << report["trackId"].toString();
}

TEST_F(FinaliserTest, ALateFileIsReportedAtTheThirdAttemptAndTheShiftMovesEachClipOnce)
{
    const auto fast = armed("Fast");
    const auto slow = armed("Slow");
    // Starting at one second leaves room for the 10 ms shift, so the stop at the timeline start
    // plays no part here.
    transport().setPosition(audioengine::TimePosition::fromSeconds(1.0));
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(20);

    // The slow track's file is held back at the stop and returns before the third attempt.
    juce::File hidden, held;
    double length = 0.0;
    // The clips exist by now but their files have not been looked for. Moving one away makes the
    // first attempt fail, and the length is noted for comparison after the shift.
    afterStop = [&] {
        length = onlyWaveClip(fast)->getPosition().getLength().inSeconds();
        hidden = onlyWaveClip(slow)->getOriginalFile();
        held = hidden.getSiblingFile("held-back.wav");
        ASSERT_TRUE(hidden.moveFileTo(held));
    };
    finalize(10.0);
    // One missing file holds back all reports, even that of the track whose file is there.
    EXPECT_TRUE(completes.empty());
    EXPECT_TRUE(recorder->finalisationMarked);

    // Another stop hook firing meanwhile starts nothing.
    finalize(10.0);
    // A second run would call afterStop again and queue another retry; the mark set by the first
    // one prevents both.
    EXPECT_EQ(retries.size(), 1u);

    const int ran = runRetries([&](int n) {
        // The file returns just before retry 2, so retry 1 still misses it and has to schedule
        // another.
        if (n == 2)
            ASSERT_TRUE(held.moveFileTo(hidden));
    });
    EXPECT_EQ(ran, 2) << "delivered at the third attempt";
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(completes[0]["trackId"].toString(), fast);
    EXPECT_EQ(completes[1]["trackId"].toString(), slow);
    EXPECT_FALSE(recorder->finalisationMarked);
    // 1.000 - 0.010 = 0.990. A shift applied at each of the three attempts would end at 0.970.
    for (const auto& id : { fast, slow })
        EXPECT_NEAR(onlyWaveClip(id)->getPosition().getStart().inSeconds(), 0.990, 1e-9) << id;
    // The shift moves the clip as a whole and must not trim it.
    EXPECT_NEAR(onlyWaveClip(fast)->getPosition().getLength().inSeconds(), length, 1e-9);
}

TEST_F(FinaliserTest, TheShiftStopsAtTheTimelineStart)
{
    const auto vox = armed("Vox");
    // The clip starts at 5 ms and the shift asks for 10, which would put it at -5 ms. It stops at
    // 0 and keeps its full length.
    transport().setPosition(audioengine::TimePosition::fromSeconds(0.005));
    ASSERT_TRUE(recorder->startRecording(20.0));
    step(10);
    double length = 0.0;
    afterStop = [&] { length = onlyWaveClip(vox)->getPosition().getLength().inSeconds(); };
    finalize(10.0);
    ASSERT_EQ(completes.size(), 1u);
    const auto position = onlyWaveClip(vox)->getPosition();
    EXPECT_DOUBLE_EQ(position.getStart().inSeconds(), 0.0);
    EXPECT_NEAR(position.getLength().inSeconds(), length, 1e-9);
}

TEST_F(FinaliserTest, AReplacedEditEndsTheFinalisationWithoutTouchingIt)
{
    const auto vox = armed("Vox");
    ASSERT_TRUE(recorder->startRecording(20.0));
    step(10);
    juce::File file;
    // The file never comes back, so the finalisation is sure to be waiting when the edit is
    // replaced.
    afterStop = [&] {
        file = onlyWaveClip(vox)->getOriginalFile();
        ASSERT_TRUE(file.moveFileTo(file.getSiblingFile("away.wav")));
    };
    finalize();
    ASSERT_EQ(retries.size(), 1u);
    const int pushesBefore = regionPushes;

    // The waiting retry belongs to the edit replaced here. The new armed track is there to show
    // that the retry leaves it alone.
    engine().createNewEdit();
    const auto fresh = armed("Fresh");
    EXPECT_EQ(runRetries(), 1) << "the first retry sees the new edit and ends";
    EXPECT_TRUE(completes.empty());
    EXPECT_EQ(regionPushes, pushesBefore);
    // The mark must go on this way out too, or no later take could be finalised.
    EXPECT_FALSE(recorder->finalisationMarked);
    EXPECT_TRUE(t(fresh).getClips().isEmpty());
    EXPECT_TRUE(finalPeaks.empty());
}

TEST_F(FinaliserTest, AWaitForNoteTrackWithoutANoteGetsAPlaceholderAfterTheLastAttempt)
{
    installMidiInput();
    const auto keys = armed("Keys", "midi");
    // With this setting the take waits for a first note. None is played, so no clip is made and
    // each attempt finds nothing.
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"waitForNote": true})"));
    ASSERT_TRUE(recorder->startRecording(20.0));
    ASSERT_TRUE(recorder->isWaitingForNote());
    finalize();

    // All retries are used up before the placeholder is sent, since a clip might still arrive
    // late.
    EXPECT_EQ(runRetries(), RecordingFinaliser::retries);
    ASSERT_EQ(completes.size(), 1u);
    // Compares the whole text, so the order of the properties counts as well. The track id stands
    // without quotes: it is expected as a number.
    EXPECT_EQ(juce::JSON::toString(completes[0], true),
              R"({"wasDiscarded": false, "trackId": )" + keys + R"(, "createdRegionIds": [], "changedRegionIds": []})");
    EXPECT_TRUE(t(keys).getClips().isEmpty());
    EXPECT_TRUE(finalPeaks.empty());
}

TEST_F(MonoFinaliserTest, AMonoTakesSidecarHasNoRightChannel)
{
    armed("Vox");
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    step(20);
    finalize();
    ASSERT_EQ(completes.size(), 1u);
    const auto sidecar = sidecarOf(completes[0]);
    ASSERT_TRUE(sidecar.isObject());
    EXPECT_GT(sidecar["waveformPeakMins"].size(), 0);
    // The right channel's properties must be absent, not empty, so that a reader can tell mono
    // from stereo by their presence.
    EXPECT_FALSE(sidecar.hasProperty("waveformPeakMinsRight"));
    EXPECT_FALSE(sidecar.hasProperty("waveformPeakMaxesRight"));
}

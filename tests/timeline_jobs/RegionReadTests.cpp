/*
 * Covers the jobs that read a region's audio without changing it, the WAV export and the waveform
 * JSON, along with the static functions that write peaks. A job is prepared, runs in runRegionRead
 * against a temporary beside the target, and reaches the target only in completeRegionRead, which
 * can still refuse it. The tests move, trim or cancel between those stages and look for leftovers
 * next to the output. The peaks functions take a file or a resolved source directly and need no
 * job.
 */
#include "tests/timeline_jobs/JobFixture.h"

#include <unistd.h>

namespace tarnvelle::test
{
namespace
{
struct RegionRead : public JobFixture
{
    RegionRead()
    {
        trackA = track();
        trackB = track();
        // The left channel is a ramp, so a sample's value tells its position: frame 22,050 holds
        // 0.5. The constant right channel shows gain and fades alone.
        source = wavOf("ramp", 44100, 2, 44100.0, [](int ch, juce::int64 i) { return ch == 0 ? (float) i / 44100.0f : -0.25f; });
        regionOver(source, trackA, "r1", 1.0, 1.0);
    }

    // Uses the job id "job" unless told otherwise, the id the cancel test passes to
    // cancelRegionJob.
    RegionManager::RegionReadRequest exportTo(const juce::File& output, const juce::String& jobId = "job")
    {
        RegionManager::RegionReadRequest request;
        juce::var error;
        EXPECT_TRUE(regions.prepareExportAudio("r1", output.getFullPathName(), request, error, jobId)) << error.toString();
        return request;
    }

    // The hidden files beside the output: the temporaries a read left.
    static int leftBeside(const juce::File& output)
    {
        // Counts the names that begin with a dot in the output's own folder, without descending
        // into subfolders. It should be 1 between run and completion and 0 afterwards.
        int left = 0;
        for (const auto& f : output.getParentDirectory().findChildFiles(juce::File::findFiles, false, "*"))
            left += f.getFileName().startsWithChar('.') ? 1 : 0;
        return left;
    }

    juce::String trackA, trackB;
    juce::File source;
};

TEST_F(RegionRead, AnExportIsDeliveredAfterAMoveButNotAfterATrim)
{
    auto output = temp / "out/export.wav";
    auto request = exportTo(output);
    auto result = RegionManager::runRegionRead(request, {});
    ASSERT_TRUE(result.isObject()) << result.toString();
    EXPECT_FALSE(output.exists()); // only the temporary beside it exists until the completion
    EXPECT_EQ(leftBeside(output), 1);
    // The move changes track and position but keeps the one-second length, so the audio already
    // read is still what the region plays and the export is delivered.
    regions.transferRegion("r1", trackB, 3.0 * 1920, 4.0 * 1920);
    const auto reply = regions.completeRegionRead(request, result);
    ASSERT_TRUE(reply.isObject()) << reply.toString();
    EXPECT_EQ(reply["filePath"].toString(), output.getFullPathName());
    EXPECT_DOUBLE_EQ((double) reply["durationSec"], 1.0);
    const auto audio = readAll(output);
    EXPECT_EQ(audio.samples.getNumSamples(), 44100);
    EXPECT_EQ(audio.bits, 24);
    EXPECT_NEAR(audio.samples.getSample(0, 22050), 0.5f, 1.0e-5);
    EXPECT_EQ(leftBeside(output), 0);

    auto trimmed = exportTo(temp / "trimmed.wav");
    result = RegionManager::runRegionRead(trimmed, {});
    // The start stays at 3 s and the end comes in from 4 s to 3.5 s. The finished file would now
    // hold too much, so the completion refuses it and removes the temporary.
    regions.moveRegion("r1", 3.0 * 1920, 3.5 * 1920, 0);
    EXPECT_EQ(regions.completeRegionRead(trimmed, result).toString(),
              "error: the region changed while its audio was being read. Try again.");
    EXPECT_FALSE((temp / "trimmed.wav").exists());
    EXPECT_EQ(leftBeside(temp / "trimmed.wav"), 0);
}

TEST_F(RegionRead, AnExportHoldsWhatTheRegionPlaysWithItsGainAndFades)
{
    // r1 plays one second of the ramp from 1 s; -6 dB, a 100 ms fade-in and a 250 ms fade-out.
    regions.setRegionGain("r1", -6.0);
    regions.setRegionFade("r1", 100.0, 250.0);
    auto request = exportTo(temp / "faded.wav");
    auto result = RegionManager::runRegionRead(request, {});
    ASSERT_TRUE(regions.completeRegionRead(request, result).isObject()) << result.toString();
    const auto audio = readAll(temp / "faded.wav");
    // Must stop the test on a mismatch, since the loop reads up to frame 44,099.
    ASSERT_EQ(audio.samples.getNumSamples(), 44100);
    const auto gain = juce::Decibels::decibelsToGain(-6.0f);
    // The frames fall at the start, the middle and the end of the fade-in, in the unfaded part, at
    // the start and about the middle of the fade-out, and on the last frame.
    for (const int i : { 0, 2205, 4410, 22050, 33075, 38587, 44099 })
    {
        const auto t = i / 44100.0;
        // Both fades are straight lines. At frame 2,205, t is 0.05 s, so the fade-in gives 0.5 and
        // the fade-out is held at 1; at frame 38,587, t is about 0.875 s and the fade-out gives
        // about 0.5.
        const auto fades = (float) (std::min(1.0, t / 0.1) * std::min(1.0, (1.0 - t) / 0.25));
        EXPECT_NEAR(audio.samples.getSample(0, i), gain * fades * (float) i / 44100.0f, 2.0e-5) << i;
        EXPECT_NEAR(audio.samples.getSample(1, i), gain * fades * -0.25f, 2.0e-5) << i;
    }
}

TEST_F(RegionRead, AnExistingTargetKeepsItsBytesUntilTheExportIsDelivered)
{
    auto output = temp.write("existing.wav", "old bytes");
    // A file of the user's named like the old partial sibling is never touched.
    const auto users = temp.write("existing.wav.partial", "the user's");
    auto request = exportTo(output);
    // Cancelled half-way through: the old file stays and nothing else is left.
    int calls = 0;
    // The callback turns true on its third call, so the read stops after it has started.
    auto result = RegionManager::runRegionRead(request, [&] { return ++calls > 2; });
    EXPECT_EQ(result.toString(), "error: cancelled");
    // A failed result still goes through the completion, which hands back the same error; the
    // target must be intact and no temporary left.
    EXPECT_EQ(regions.completeRegionRead(request, result).toString(), "error: cancelled");
    EXPECT_EQ(output.loadFileAsString(), "old bytes");
    EXPECT_EQ(leftBeside(output), 0);

    // Cancelled after the worker finished: the same.
    request = exportTo(output);
    result = RegionManager::runRegionRead(request, {});
    // Here the result is a success, so the completion has to heed the cancelled job and not only
    // the result it is given.
    regions.cancelRegionJob("job");
    EXPECT_EQ(regions.completeRegionRead(request, result).toString(), "error: cancelled");
    EXPECT_EQ(output.loadFileAsString(), "old bytes");

    // Delivered: replaced.
    request = exportTo(output);
    result = RegionManager::runRegionRead(request, {});
    ASSERT_TRUE(regions.completeRegionRead(request, result).isObject());
    EXPECT_EQ(readAll(output).samples.getNumSamples(), 44100);
    EXPECT_EQ(users.loadFileAsString(), "the user's");
}

TEST_F(RegionRead, RelativeOrMissingOutputPathsAreRefused)
{
    RegionManager::RegionReadRequest request;
    juce::var error;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    EXPECT_FALSE(regions.prepareExportAudio("r1", "out.wav", request, error, {}));
    EXPECT_EQ(error.toString(), "error: outputPath must be an absolute path");
    // The refused relative path must not have been resolved against the working directory and
    // created there.
    EXPECT_FALSE(cwd.getChildFile("out.wav").exists());
    EXPECT_FALSE(regions.prepareExportAudio("nope", "/tmp/x.wav", request, error, {}));
    EXPECT_EQ(error.toString(), "error: region has no audio clip");
    // Both the region and the path are bad here, and the path is reported: it is checked before
    // the region is looked up.
    EXPECT_FALSE(regions.prepareWaveform("nope", 50, "mono", "", request, error, {}));
    EXPECT_EQ(error.toString(), "error: missing outputPath");
    EXPECT_FALSE(regions.prepareWaveform("r1", 50, "mono", "w.json", request, error, {}));
    EXPECT_EQ(error.toString(), "error: outputPath must be an absolute path");
}

TEST_F(RegionRead, WaveformsKeepTheSampleOfLargestMagnitudePerInterval)
{
    // Left: -0.9 then 0.5; right: 0.7 then -0.7 (equal magnitudes keep the positive one).
    auto file = wavOf("steps", 1600, 2, 8000.0, [](int ch, juce::int64 i) {
        if (ch == 0)
            return i < 800 ? (i == 80 ? -0.9f : 0.5f) : 0.0f;
        return i < 800 ? 0.0f : (i == 1200 ? -0.7f : 0.7f);
    }, 32);
    // 1,600 frames at 8 kHz last 0.2 s, so intervals of 100 ms hold 800 frames each and give two
    // values.
    regionOver(file, trackB, "w", 0.0, 0.2);
    struct Case
    {
        const char* channel;
        float first, second;
        int channelCount;
    };
    // "mono" takes the largest magnitude across both channels instead of averaging them, which
    // would give -0.45 for the first interval. The channel count stays 2 even when one channel is
    // asked for, as it describes the source.
    for (const auto& c : { Case { "left", -0.9f, 0.0f, 2 }, Case { "right", 0.0f, 0.7f, 2 }, Case { "mono", -0.9f, 0.7f, 2 } })
    {
        SCOPED_TRACE(c.channel);
        RegionManager::RegionReadRequest request;
        juce::var error;
        const auto output = temp / (juce::String("w-") + c.channel + ".json");
        ASSERT_TRUE(regions.prepareWaveform("w", 100.0, c.channel, output.getFullPathName(), request, error, {}));
        const auto reply = regions.completeRegionRead(request, RegionManager::runRegionRead(request, {}));
        ASSERT_TRUE(reply.isObject()) << reply.toString();
        const auto json = readJson(output);
        ASSERT_EQ(json["amplitudes"].size(), 2);
        EXPECT_NEAR((double) json["amplitudes"][0], c.first, 1.0e-5);
        EXPECT_NEAR((double) json["amplitudes"][1], c.second, 1.0e-5);
        EXPECT_EQ((int) json["channelCount"], c.channelCount);
        EXPECT_DOUBLE_EQ((double) json["durationMs"], 200.0);
    }
}

TEST_F(RegionRead, RegionPeaksFilesFollowTheRequestedRangeAndLoop)
{
    auto source48 = wavOf("peaks48", 48000, 1, 48000.0, [](int, juce::int64 i) { return (float) i / 48000.0f; });
    // The region is 4 s long over a one-second source, so reading past the first second depends on
    // the loop set below.
    auto mono = regionOver(source48, trackB, "p", 0.0, 4.0);
    juce::ignoreUnused(mono);
    regions.setRegionLoop("p", true, 1920, 0, true, true); // one second at 120 BPM
    const auto source = regions.resolveWaveformSource("p");
    ASSERT_TRUE(source.has_value());
    EXPECT_DOUBLE_EQ(source->loopLength, 1.0);

    // From 1.5 s for 1 s: wraps at the loop's end.
    auto output = temp / "p.json";
    // Two peaks over 1.5 s to 2.5 s cover 0.5 s each. The first falls on 0.5 s to 1 s of the loop,
    // where the ramp runs from 0.5 to 1; the second begins again at the loop's start and runs from
    // 0 to 0.5.
    auto reply = RegionManager::generateRegionWaveformPeaksStatic(*source, 1500, 1000, 2, output);
    ASSERT_TRUE(reply.isObject()) << reply.toString();
    auto json = readJson(output);
    EXPECT_FALSE(json.hasProperty("rightMins"));
    EXPECT_EQ((int) json["channelCount"], 1);
    EXPECT_NEAR((double) json["leftMins"][0], 0.5, 1.0e-4);
    EXPECT_NEAR((double) json["leftMaxes"][0], 1.0, 1.0e-4);
    EXPECT_NEAR((double) json["leftMins"][1], 0.0, 1.0e-4);
    EXPECT_NEAR((double) json["leftMaxes"][1], 0.5, 1.0e-4);

    // A duration of 0 reads nothing and still writes the file.
    reply = RegionManager::generateRegionWaveformPeaksStatic(*source, 0, 0, 1, output);
    ASSERT_TRUE((bool) reply["success"]);
    json = readJson(output);
    EXPECT_EQ(json["leftMins"].size(), 0);
    EXPECT_EQ((double) json["durationMs"], 0.0);

    // 44,100 frames into at most 1000 peaks: buckets of 45, 980 peaks.
    auto source44 = wavOf("peaks44", 44100, 2, 44100.0, [](int, juce::int64) { return 0.1f; });
    regionOver(source44, trackB, "q", 10.0, 1.0);
    reply = RegionManager::generateRegionWaveformPeaksStatic(*regions.resolveWaveformSource("q"), 0, 1000, 1000, output);
    json = readJson(output);
    EXPECT_EQ(json["leftMins"].size(), 980);
    EXPECT_EQ(json["rightMaxes"].size(), 980);
    // The interval reported is that of the real bucket, 45 frames at 44.1 frames per millisecond
    // or about 1.02 ms, not the 1 ms that 1000 peaks in one second would suggest.
    EXPECT_NEAR((double) json["intervalMs"], 45.0 / 44.1, 1.0e-9);
    EXPECT_EQ(RegionManager::generateRegionWaveformPeaksStatic({ temp / "none.wav", 0, 1, 0, true }, 0, 1, 1, output)
                  .toString(),
              "error: failed to read waveform source: \"" + (temp / "none.wav").getFullPathName() + "\" does not exist");
}

TEST_F(RegionRead, WholeFilePeaksHaveOneValuePerInterval)
{
    auto stereo = wavOf("s48", 48000, 2, 48000.0, [](int ch, juce::int64 i) { return ch == 0 ? 0.5f : (i % 2 ? 0.25f : -0.25f); });
    auto peaks = RegionManager::generatePeaksForFileStatic(stereo, 20.0, nullptr);
    // 20 ms at 48 kHz is 960 frames, and 48,000 / 960 gives 50 intervals.
    EXPECT_EQ(peaks["waveformPeakMins"].size(), 50);
    EXPECT_EQ(peaks["waveformPeakMaxesRight"].size(), 50);
    EXPECT_DOUBLE_EQ((double) peaks["waveformPeakMinsRight"][3], -0.25);
    EXPECT_EQ((double) peaks["waveformPeakIntervalMs"], 20.0);
    EXPECT_DOUBLE_EQ((double) peaks["durationMs"], 1000.0);

    // A last, shorter interval; a mono file has no right arrays.
    auto mono = wavOf("m", 8000, 1, 8000.0, [](int, juce::int64 i) { return i >= 7920 ? -1.0f : 0.0f; });
    peaks = RegionManager::generatePeaksForFileStatic(mono, 300.0, nullptr);
    EXPECT_FALSE(peaks.hasProperty("waveformPeakMinsRight"));
    // 300 ms at 8 kHz is 2,400 frames, so 8,000 frames fill three intervals and part of a fourth.
    // The fourth holds frames 7,200 to 7,999, where the samples of -1 lie.
    ASSERT_EQ(peaks["waveformPeakMins"].size(), 4);
    EXPECT_EQ((double) peaks["waveformPeakMins"][3], -1.0);

    // With the flag already set the call returns void, the same answer as for a missing file, so a
    // caller cannot tell the two apart by the result.
    std::atomic<bool> abort { true };
    EXPECT_TRUE(RegionManager::generatePeaksForFileStatic(mono, 20.0, &abort).isVoid());
    EXPECT_TRUE(RegionManager::generatePeaksForFileStatic(temp / "none.wav", 20.0, nullptr).isVoid());

    // Sidecar names keep letters, digits, "-" and "_".
    EXPECT_EQ(juce::File(RegionManager::writePeaksSidecar("a/b c.d", peaks)).getFileName(), "a_b_c_d.json");
    EXPECT_EQ(juce::File(RegionManager::writePeaksSidecar("", peaks)).getFileName(), "clip.json");
    // A value that is not a peaks object writes no sidecar, which the empty path reports.
    EXPECT_TRUE(RegionManager::writePeaksSidecar("x", juce::var(3)).isEmpty());
}

TEST_F(RegionRead, PeaksFilesGoOnlyToJsonFilesThatAreNotTheAudio)
{
    juce::MemoryBlock audioBytes;
    source.loadFileAsData(audioBytes);
    auto link = temp / "link.json";
    // The link's name passes the .json check, so only following it to its target shows that
    // writing there would overwrite the audio.
    ASSERT_EQ(symlink(source.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    auto folder = temp / "folder.json";
    folder.createDirectory();

    struct Case
    {
        juce::String output;
        const char* errorStart;
    };
    // The rows also fix the order of the checks: "~/.bashrc" fails on being absolute before its
    // missing .json ending is considered.
    const Case cases[] = {
        { source.getFullPathName(), "Peak output path must name a .json file" },
        { link.getFullPathName(), "Peak output path must not be the audio file" },
        { "~/.bashrc", "Peak output path must be absolute" },
        { folder.getFullPathName(), "Peak output path is a folder" },
        { "", "Missing outputPath" },
    };
    for (const auto& c : cases)
    {
        const auto reply = RegionManager::writePeaksFile(source.getFullPathName(), c.output, 20.0);
        EXPECT_FALSE((bool) reply["success"]);
        EXPECT_TRUE(reply["error"].toString().startsWith(c.errorStart)) << reply["error"].toString();
    }
    juce::MemoryBlock after;
    // The audio is compared byte for byte, so a refusal that came only after opening the file for
    // writing would be caught.
    source.loadFileAsData(after);
    EXPECT_EQ(after, audioBytes);
    EXPECT_TRUE(folder.isDirectory());

    // Both paths are wrong in this call and the next, and both times the audio path is reported,
    // so it is checked before the output path.
    EXPECT_EQ(RegionManager::writePeaksFile("rel.wav", "", 20)["error"].toString(), "Audio file path must be absolute: rel.wav");
    EXPECT_TRUE(RegionManager::writePeaksFile((temp / "none.wav").getFullPathName(), "rel.json", 20)["error"]
                    .toString()
                    .startsWith("Audio file not found: "));

    const auto good = temp / "x.peaks.json";
    const auto reply = RegionManager::writePeaksFile(source.getFullPathName(), good.getFullPathName(), 20.0);
    ASSERT_TRUE((bool) reply["success"]) << juce::JSON::toString(reply);
    EXPECT_EQ(reply["path"].toString(), good.getFullPathName());
    EXPECT_EQ(readJson(good)["waveformPeakMins"].size(), 50);
}
} // namespace
} // namespace tarnvelle::test

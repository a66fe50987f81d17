// Mastering-file analysis: EBU Tech 3341 loudness cases and a true-peak case
// generated here, the result shape, and every refusal.
#include "render/MasteringAnalysis.h"
#include "tests/support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <cmath>

using tarnvelle::analyseMasteringFile;
using tarnvelle::test::TempFolder;

namespace
{
struct Segment
{
    double dbfs, seconds;
};

// A WAV whose samples come from a function of (frame, channel).
juce::File writeFile(const juce::File& file, double rate, int channels, juce::int64 frames, int bits,
                     const std::function<float(juce::int64, int)>& sample)
{
    juce::WavAudioFormat wav;
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), rate, (unsigned int) channels, bits, {}, 0));
    juce::AudioBuffer<float> block(channels, 8192);
    for (juce::int64 start = 0; start < frames; start += block.getNumSamples())
    {
        const int n = (int) std::min<juce::int64>(block.getNumSamples(), frames - start);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample(ch, i, sample(start + i, ch));
        writer->writeFromAudioSampleBuffer(block, 0, n);
    }
    return file;
}

// A stereo 1 kHz sine at 48 kHz through segments of levels (the EBU test signals).
juce::File stereoSine(const juce::File& file, std::vector<Segment> segments)
{
    std::vector<std::pair<juce::int64, float>> ends;
    juce::int64 total = 0;
    for (const auto& s : segments)
    {
        total += (juce::int64) std::llround(s.seconds * 48000.0);
        ends.emplace_back(total, (float) std::pow(10.0, s.dbfs / 20.0));
    }
    return writeFile(file, 48000.0, 2, total, 24, [&](juce::int64 n, int) {
        float amplitude = 0.0f;
        for (const auto& [end, a] : ends)
            if (n < end)
            {
                amplitude = a;
                break;
            }
        return amplitude * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) n / 48000.0);
    });
}

juce::var analyse(const juce::File& file, const juce::String& digest = {})
{
    std::atomic<bool> cancel { false };
    return analyseMasteringFile(file, &cancel, digest);
}
} // namespace

struct Mastering : ::testing::Test
{
    TempFolder temp;
};

TEST_F(Mastering, EbuTech3341IntegratedLoudnessCases)
{
    struct Case { int number; std::vector<Segment> segments; double lufs; };
    const Case cases[] = {
        { 1, { { -23, 20 } }, -23.0 },
        { 2, { { -33, 20 } }, -33.0 },
        { 3, { { -36, 10 }, { -23, 60 }, { -36, 10 } }, -23.0 },
        { 4, { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } }, -23.0 },
        { 5, { { -26, 20 }, { -20, 20.1 }, { -26, 20 } }, -23.0 },
    };
    for (const auto& c : cases)
    {
        const auto result = analyse(stereoSine(temp / "case.wav", c.segments));
        ASSERT_FALSE(result.hasProperty("error")) << c.number << " " << juce::JSON::toString(result);
        EXPECT_NEAR((double) result["integratedLufs"], c.lufs, 0.1) << "case " << c.number;
    }
}

TEST_F(Mastering, TheResultObjectAndTheTruePeakOfAQuarterRateSineAt45Degrees)
{
    // Amplitude 0.5 sampled at 45°: every sample is ±0.3536 (-9.03 dBFS), the true peak -6.02 dBTP.
    const auto file = writeFile(temp / "tp.wav", 48000.0, 2, 48000 * 2, 32, [](juce::int64 n, int) {
        return 0.5f * (float) std::sin(juce::MathConstants<double>::halfPi * (double) n + juce::MathConstants<double>::pi / 4.0);
    });
    const auto result = analyse(file);
    ASSERT_FALSE(result.hasProperty("error")) << juce::JSON::toString(result);

    juce::StringArray keys;
    for (const auto& p : result.getDynamicObject()->getProperties())
        keys.add(p.name.toString());
    EXPECT_EQ(keys.joinIntoString(","), "sha256,method,integratedLufs,truePeakDbtp,samplePeakDbfs,rmsDbfs,sampleRate,channels,"
                                         "bitDepth,frames,durationSeconds,clippedSampleCount");
    EXPECT_EQ(result["sha256"].toString(), juce::SHA256(file).toHexString());
    EXPECT_EQ(result["method"].toString(), "libebur128-1.2.6 / BS.1770 gated integrated loudness / oversampled true peak");
    const double truePeak = result["truePeakDbtp"];
    EXPECT_GE(truePeak, -6.02 - 0.4); // Tech 3341's tolerance: +0.2 / -0.4 dB
    EXPECT_LE(truePeak, -6.02 + 0.2);
    EXPECT_NEAR((double) result["samplePeakDbfs"], -9.03, 0.01);
    EXPECT_NEAR((double) result["rmsDbfs"], -9.03, 0.01);
    EXPECT_EQ((double) result["sampleRate"], 48000.0);
    EXPECT_EQ((int) result["channels"], 2);
    EXPECT_EQ((int) result["bitDepth"], 32);
    EXPECT_EQ((juce::int64) result["frames"], 96000);
    EXPECT_DOUBLE_EQ((double) result["durationSeconds"], 2.0);
    EXPECT_EQ((juce::int64) result["clippedSampleCount"], 0);
}

TEST_F(Mastering, SilenceHasNoLevelsAndFullScaleCountsEverySample)
{
    const auto silent = analyse(writeFile(temp / "s.wav", 44100.0, 2, 44100, 16, [](juce::int64, int) { return 0.0f; }));
    for (const auto* key : { "integratedLufs", "truePeakDbtp", "samplePeakDbfs", "rmsDbfs" })
        EXPECT_TRUE(silent[key].isVoid()) << key;
    EXPECT_EQ(juce::JSON::toString(silent, true).contains("\"integratedLufs\": null"), true);
    EXPECT_EQ((juce::int64) silent["clippedSampleCount"], 0);
    EXPECT_EQ((juce::int64) silent["frames"], 44100);

    // A square wave at ±1.0, mono float, 4,097 frames: the last single frame is read too.
    const auto square = analyse(writeFile(temp / "sq.wav", 44100.0, 1, 4097, 32,
                                          [](juce::int64 n, int) { return (n / 50) % 2 == 0 ? 1.0f : -1.0f; }));
    EXPECT_EQ((juce::int64) square["frames"], 4097);
    EXPECT_EQ((juce::int64) square["clippedSampleCount"], 4097);

    const auto lastOnly = analyse(writeFile(temp / "last.wav", 44100.0, 2, 4097, 32,
                                            [](juce::int64 n, int) { return n == 4096 ? 1.0f : 0.0f; }));
    EXPECT_EQ((juce::int64) lastOnly["clippedSampleCount"], 2);
    const auto exact = analyse(writeFile(temp / "exact.wav", 44100.0, 2, 8192, 32, [](juce::int64, int) { return 0.25f; }));
    EXPECT_FALSE(exact.hasProperty("error")) << juce::JSON::toString(exact);
}

TEST_F(Mastering, Refusals)
{
    auto constant = [](juce::int64, int) { return 0.1f; };
    const auto good = writeFile(temp / "good.wav", 44100.0, 2, 1000, 24, constant);
    const auto digest = juce::SHA256(good).toHexString();
    auto nan = [](juce::int64 n, int) { return n == 500 ? std::numeric_limits<float>::quiet_NaN() : 0.0f; };
    const auto header = writeFile(temp / "empty.wav", 44100.0, 2, 0, 24, constant);
    (temp / "garbage.wav").replaceWithText("RIFF? not really");

    struct Case { juce::File file; juce::String digest; juce::String error; };
    const Case cases[] = {
        { temp / "missing.wav", {}, "Audio file is missing" },
        { good, digest.toUpperCase(), "Saved audio file changed since export" },
        { temp / "garbage.wav", {}, "Audio file could not be decoded" },
        { writeFile(temp / "surround.wav", 48000.0, 6, 1000, 24, constant), {}, "Mastering analysis supports mono and stereo only; channel layout is unsupported" },
        { writeFile(temp / "low.wav", 7999.0, 2, 1000, 24, constant), {}, "Unsupported audio sample rate or empty file" },
        { header, {}, "Unsupported audio sample rate or empty file" },
        { writeFile(temp / "nan.wav", 44100.0, 2, 1000, 32, nan), {}, "Audio contains nonfinite samples" },
        { good, digest, {} },
        { writeFile(temp / "r8000.wav", 8000.0, 1, 1000, 24, constant), {}, {} },
        { writeFile(temp / "r192000.wav", 192000.0, 1, 1000, 24, constant), {}, {} },
    };
    for (const auto& c : cases)
    {
        const auto result = analyse(c.file, c.digest);
        EXPECT_EQ(result.getProperty("error", {}).toString(), c.error) << c.file.getFileName();
        if (c.error.isNotEmpty())
        {
            EXPECT_EQ(result.getDynamicObject()->getProperties().size(), 1);
        }
    }

    std::atomic<bool> cancelled { true };
    EXPECT_EQ(analyseMasteringFile(good, &cancelled, {})["error"].toString(), "Mastering analysis cancelled");
}

TEST_F(Mastering, ACancelFromAnotherThreadStopsALongAnalysis)
{
    const auto file = writeFile(temp / "long.wav", 48000.0, 2, 48000 * 120, 24, [](juce::int64, int) { return 0.1f; });
    std::atomic<bool> cancel { false };
    juce::var result;
    std::thread worker([&] { result = analyseMasteringFile(file, &cancel, {}); });
    cancel = true;
    worker.join();
    EXPECT_EQ(result["error"].toString(), "Mastering analysis cancelled");
}

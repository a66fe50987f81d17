// Mastering-file analysis: EBU Tech 3341 loudness cases and a true-peak case
// generated here, the result shape, and every refusal.
#include "render/MasteringAnalysis.h"
#include "tests/support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using tarnvelle::analyseMasteringFile;
using tarnvelle::test::TempFolder;

namespace
{
// One stretch of a test signal at a constant level; a list of them is played back to back.
struct Segment
{
    double dbfs, seconds;
};

// A WAV whose samples come from a function of (frame, channel).
juce::File writeFile(const juce::File& file, double rate, int channels, juce::int64 frames, int bits,
                     const std::function<float(juce::int64, int)>& sample)
{
    juce::WavAudioFormat wav;
    // An output stream opened on an existing file appends to it, and some tests write the same
    // name several times.
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), rate, (unsigned int) channels, bits, {}, 0));
    juce::AudioBuffer<float> block(channels, 8192);
    // The last block is cut to what remains: 96000 frames make eleven blocks of 8192 and one of
    // 5888. With zero frames the loop is skipped and only a header is written, which the refusal
    // test relies on. The writer is destroyed on return, so the caller gets a finished file.
    for (juce::int64 start = 0; start < frames; start += block.getNumSamples())
    {
        const int n = (int) std::min<juce::int64>(block.getNumSamples(), frames - start);
        // Within a block the whole of one channel is produced before the next, so a sample
        // function that keeps state, such as a random generator, is not called in frame order.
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
        // Each entry holds the frame at which its segment ends, counted from the start: lengths of
        // 20, 20.1 and 20 seconds give 960000, 1924800 and 2884800.
        total += (juce::int64) std::llround(s.seconds * 48000.0);
        ends.emplace_back(total, (float) std::pow(10.0, s.dbfs / 20.0));
    }
    return writeFile(file, 48000.0, 2, total, 24, [&](juce::int64 n, int) {
        float amplitude = 0.0f;
        // The first segment whose end lies past the frame supplies the amplitude, so frame 960000
        // already belongs to the second one. A level of -20 dBFS is an amplitude of 0.1.
        for (const auto& [end, a] : ends)
            if (n < end)
            {
                amplitude = a;
                break;
            }
        // The phase runs on the absolute frame number, so the sine continues without a jump where
        // the level changes.
        return amplitude * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) n / 48000.0);
    });
}

// Runs the analysis with a cancel flag that stays clear. An empty digest means that there is no
// earlier export to compare the file with.
juce::var analyse(const juce::File& file, const juce::String& digest = {})
{
    std::atomic<bool> cancel { false };
    return analyseMasteringFile(file, &cancel, digest);
}

// The plain way to read the same figures: one thread, one libebur128 state for
// all channels, block by block. The analysis must answer exactly this.
juce::var readOneStateAtATime(const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes over the released stream and will delete it, even if it cannot be created.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    const int channels = (int) reader->numChannels;
    const auto frames = reader->lengthInSamples;
    ebur128_state* state = ebur128_init((unsigned int) channels, (unsigned long) reader->sampleRate, 117);
    juce::AudioBuffer<float> buffer(channels, 4096);
    std::vector<float> interleaved((size_t) channels * 4096);
    double peak = 0.0, squares = 0.0;
    juce::int64 clipped = 0;
    for (juce::int64 start = 0; start < frames; start += 4096)
    {
        const int n = (int) std::min<juce::int64>(4096, frames - start);
        // The last argument asks for the right channel, which a mono file does not have.
        reader->read(&buffer, 0, n, start, true, channels == 2);
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < channels; ++ch)
            {
                const double magnitude = std::abs((double) buffer.getSample(ch, i));
                // The library wants the channels interleaved: the right sample of frame 3 in a
                // stereo block goes to index 3 * 2 + 1 = 7.
                interleaved[(size_t) (i * channels + ch)] = buffer.getSample(ch, i);
                peak = std::max(peak, magnitude);
                squares += magnitude * magnitude;
                // At a rail: 1.0 in a float file, the largest code of an integer one.
                const double codes = std::ldexp(1.0, (int) reader->bitsPerSample - 1);
                clipped += (reader->usesFloatingPointData ? magnitude >= 1.0 : std::round(magnitude * codes) >= codes - 1.0) ? 1 : 0;
            }
        // The count passed is frames, not samples, and the last block may be shorter than the
        // buffer.
        ebur128_add_frames_float(state, interleaved.data(), (size_t) n);
    }
    double loudness = 0.0, truePeak = 0.0;
    ebur128_loudness_global(state, &loudness);
    for (int ch = 0; ch < channels; ++ch)
    {
        double channelPeak = 0.0;
        ebur128_true_peak(state, (unsigned int) ch, &channelPeak);
        // The file's true peak is that of its loudest channel, since the library reports channels
        // one by one.
        truePeak = std::max(truePeak, channelPeak);
    }
    ebur128_destroy(&state);

    // Silence has no finite logarithm, so a value of zero becomes a void, which JSON writes as
    // null. The factor is 20 for amplitudes and 10 for the mean of squares, which is already a
    // power.
    auto orNull = [](double value, double factor) { return value > 0.0 ? juce::var(factor * std::log10(value)) : juce::var(); };
    // The properties are set in the same order as in the analysis's result, because the comparison
    // is made on the JSON text.
    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("sha256", juce::SHA256(file).toHexString());
    result->setProperty("method", "libebur128-1.2.6 / BS.1770 gated integrated loudness / oversampled true peak");
    result->setProperty("integratedLufs", std::isfinite(loudness) ? juce::var(loudness) : juce::var());
    result->setProperty("truePeakDbtp", orNull(truePeak, 20.0));
    result->setProperty("samplePeakDbfs", orNull(peak, 20.0));
    result->setProperty("rmsDbfs", orNull(squares / ((double) frames * channels), 10.0));
    result->setProperty("sampleRate", reader->sampleRate);
    result->setProperty("channels", channels);
    result->setProperty("bitDepth", (int) reader->bitsPerSample);
    result->setProperty("frames", frames);
    result->setProperty("durationSeconds", (double) frames / reader->sampleRate);
    result->setProperty("clippedSampleCount", clipped);
    // The var takes over the released object and counts references to it from here on.
    return juce::var(result.release());
}

// Read positions of this process's open descriptors on `file`.
std::vector<juce::int64> readPositions(const juce::File& file)
{
    // Linux lists a process's open descriptors as links in /proc/self/fd, which lets a watcher
    // thread see how far the analysis has read without any hook in it. If the folder cannot be
    // opened the list is empty.
    std::vector<juce::int64> positions;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return positions;
    while (const auto* entry = readdir(folder))
    {
        char target[4096];
        const auto link = juce::String("/proc/self/fd/") + entry->d_name;
        // readlink() does not end the text with a null, so the returned length bounds the string.
        // A descriptor closed since the listing fails here and is skipped, and sockets or pipes
        // have link texts that do not match the path.
        const auto length = readlink(link.toRawUTF8(), target, sizeof(target) - 1);
        if (length <= 0 || juce::String::fromUTF8(target, (int) length) != file.getFullPathName())
            continue;
        const auto info = juce::File(juce::String("/proc/self/fdinfo/") + entry->d_name).loadFileAsString();
        // The rest of the text after the label is taken, and the number parser stops at the first
        // character that is not a digit, so the lines that follow do no harm.
        positions.push_back(info.fromFirstOccurrenceOf("pos:", false, false).trim().getLargeIntValue());
    }
    closedir(folder);
    return positions;
}

int threadCount()
{
    // Linux keeps one directory per live thread of the process here.
    return juce::File("/proc/self/task").getNumberOfChildFiles(juce::File::findDirectories);
}
} // namespace

struct Mastering : ::testing::Test
{
    TempFolder temp;
};

TEST_F(Mastering, EbuTech3341IntegratedLoudnessCases)
{
    // Levels are those of a 1 kHz sine in both channels, for which the loudness in LUFS equals the
    // level in dBFS.
    struct Case { int number; std::vector<Segment> segments; double lufs; };
    // The third and fourth cases need the gates: the -72 stretches fall under the absolute gate at
    // -70, and the -36 ones lie more than 10 below the remaining average. In the fifth everything
    // counts, and the mean power of 40 seconds at -26 and 20.1 at -20 comes to about -23.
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

    // Joining the names checks their order too, which the JSON text of the result follows.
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
    // Equal to the sample peak because every sample has the same magnitude.
    EXPECT_NEAR((double) result["rmsDbfs"], -9.03, 0.01);
    EXPECT_EQ((double) result["sampleRate"], 48000.0);
    EXPECT_EQ((int) result["channels"], 2);
    EXPECT_EQ((int) result["bitDepth"], 32);
    // Frames count once for all channels, so two stereo seconds are 96000 and not 192000.
    EXPECT_EQ((juce::int64) result["frames"], 96000);
    EXPECT_DOUBLE_EQ((double) result["durationSeconds"], 2.0);
    EXPECT_EQ((juce::int64) result["clippedSampleCount"], 0);
}

TEST_F(Mastering, SilenceHasNoLevelsAndFullScaleCountsEverySample)
{
    const auto silent = analyse(writeFile(temp / "s.wav", 44100.0, 2, 44100, 16, [](juce::int64, int) { return 0.0f; }));
    // The keys are still there for silence, but hold no value; a reader of the result must expect
    // null and not a very low number.
    for (const auto* key : { "integratedLufs", "truePeakDbtp", "samplePeakDbfs", "rmsDbfs" })
        EXPECT_TRUE(silent[key].isVoid()) << key;
    EXPECT_EQ(juce::JSON::toString(silent, true).contains("\"integratedLufs\": null"), true);
    EXPECT_EQ((juce::int64) silent["clippedSampleCount"], 0);
    EXPECT_EQ((juce::int64) silent["frames"], 44100);

    // A square wave at ±1.0, mono float, 4,097 frames: the last single frame is read too.
    const auto square = analyse(writeFile(temp / "sq.wav", 44100.0, 1, 4097, 32,
                                          [](juce::int64 n, int) { return (n / 50) % 2 == 0 ? 1.0f : -1.0f; }));
    EXPECT_EQ((juce::int64) square["frames"], 4097);
    // With one channel, every frame is one clipped sample.
    EXPECT_EQ((juce::int64) square["clippedSampleCount"], 4097);

    const auto lastOnly = analyse(writeFile(temp / "last.wav", 44100.0, 2, 4097, 32,
                                            [](juce::int64 n, int) { return n == 4096 ? 1.0f : 0.0f; }));
    // Only frame 4096, the last one, is at full scale, and it counts once for each of the two
    // channels.
    EXPECT_EQ((juce::int64) lastOnly["clippedSampleCount"], 2);
    // 8192 is a whole multiple of 4096, so this length leaves no short block at the end of a
    // block-wise read; that must not be taken for an error.
    const auto exact = analyse(writeFile(temp / "exact.wav", 44100.0, 2, 8192, 32, [](juce::int64, int) { return 0.25f; }));
    EXPECT_FALSE(exact.hasProperty("error")) << juce::JSON::toString(exact);
}

TEST_F(Mastering, Refusals)
{
    auto constant = [](juce::int64, int) { return 0.1f; };
    const auto good = writeFile(temp / "good.wav", 44100.0, 2, 1000, 24, constant);
    const auto digest = juce::SHA256(good).toHexString();
    // The case using this writes 32 bits, since only a float file can store a value that is not a
    // number.
    auto nan = [](juce::int64 n, int) { return n == 500 ? std::numeric_limits<float>::quiet_NaN() : 0.0f; };
    const auto header = writeFile(temp / "empty.wav", 44100.0, 2, 0, 24, constant);
    (temp / "garbage.wav").replaceWithText("RIFF? not really");

    // An empty error text means that the analysis must succeed.
    struct Case { juce::File file; juce::String digest; juce::String error; };
    // The entries are initialised in order, and the last two name files that earlier entries
    // write, so moving them up would test missing files instead. The digest is compared by exact
    // text: its upper-case form counts as a change. The rates 7999 and 8000 sit on either side of
    // the lower limit, and 192000 is still accepted.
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
        // A digest that differs is the answer before anything decoding finds.
        { temp / "garbage.wav", digest, "Saved audio file changed since export" },
        { temp / "surround.wav", digest, "Saved audio file changed since export" },
        { temp / "nan.wav", digest, "Saved audio file changed since export" },
    };
    for (const auto& c : cases)
    {
        const auto result = analyse(c.file, c.digest);
        EXPECT_EQ(result.getProperty("error", {}).toString(), c.error) << c.file.getFileName();
        if (c.error.isNotEmpty())
        {
            // A refusal carries the error alone, with no partial figures beside it.
            EXPECT_EQ(result.getDynamicObject()->getProperties().size(), 1);
        }
    }

    // With the flag set before the call, the first check gives a cancel, but the second shows that
    // a digest that differs is reported ahead of it.
    std::atomic<bool> cancelled { true };
    EXPECT_EQ(analyseMasteringFile(good, &cancelled, {})["error"].toString(), "Mastering analysis cancelled");
    EXPECT_EQ(analyseMasteringFile(good, &cancelled, digest.toUpperCase())["error"].toString(), "Saved audio file changed since export");
}

TEST_F(Mastering, ACancelFromAnotherThreadStopsALongAnalysis)
{
    // Two minutes are 5.76 million frames, long enough for the flag to be set while the analysis
    // still has work to do.
    const auto file = writeFile(temp / "long.wav", 48000.0, 2, 48000 * 120, 24, [](juce::int64, int) { return 0.1f; });
    std::atomic<bool> cancel { false };
    juce::var result;
    std::thread worker([&] { result = analyseMasteringFile(file, &cancel, {}); });
    cancel = true;
    // The worker writes the result, so it may be read only after this join.
    worker.join();
    EXPECT_EQ(result["error"].toString(), "Mastering analysis cancelled");
}

TEST_F(Mastering, AnswersExactlyWhatOneStateReadBlockByBlockGives)
{
    // The fixed seed makes the same files on every run. The sample functions keep a reference to
    // this one generator, so each file continues the sequence where the one before it stopped.
    juce::Random random(3);
    // Right channel hotter, clipping at 24 bits; mono float over full scale; an odd length
    // with the left channel hotter at 96 kHz (2x oversampling); 192 kHz (no oversampling).
    auto music = [&](double scale, int hotChannel) {
        return [&random, scale, hotChannel](juce::int64 n, int ch) {
            const float level = (float) (ch == hotChannel ? scale : 0.4 * scale);
            // The two parts add up to at most 1, so the scale is the highest possible magnitude:
            // 1.3 goes over full scale and is clipped in the 24-bit file, while the float file
            // keeps its 1.2.
            return level * (0.6f * (float) std::sin(0.031 * (double) n) + 0.4f * (random.nextFloat() * 2.0f - 1.0f));
        };
    };
    // A negative count stands for some clipped samples without saying how many.
    struct Case { juce::File file; juce::int64 clipped; };
    // The lengths cover both ends of a block-wise read: 4096 * 20 divides evenly, while the last
    // two leave 77 and 849 frames over.
    const Case cases[] = {
        { writeFile(temp / "clipping.wav", 44100.0, 2, 44100 * 6, 24, music(1.3, 1)), -1 },
        { writeFile(temp / "mono.wav", 48000.0, 1, 4096 * 20, 32, music(1.2, 0)), -1 },
        { writeFile(temp / "odd.wav", 96000.0, 2, 4096 * 30 + 77, 16, music(0.9, 0)), 0 },
        { writeFile(temp / "r192.wav", 192000.0, 1, 50001, 24, music(0.5, 0)), 0 },
    };
    for (const auto& c : cases)
    {
        const auto expected = readOneStateAtATime(c.file);
        const auto result = analyse(c.file);
        // Comparing the text covers every property, their order and the nulls in one go; the loop
        // after it compares the figures themselves, so that nothing can hide in how numbers are
        // printed.
        EXPECT_EQ(juce::JSON::toString(result, true), juce::JSON::toString(expected, true)) << c.file.getFileName();
        for (const auto* key : { "integratedLufs", "truePeakDbtp", "samplePeakDbfs", "rmsDbfs" })
            EXPECT_EQ((double) result[key], (double) expected[key]) << c.file.getFileName() << " " << key; // to the last bit
        if (c.clipped < 0)
        {
            EXPECT_GT((juce::int64) result["clippedSampleCount"], 0) << c.file.getFileName();
        }
    }
}

TEST_F(Mastering, ACancelWhileTheLastDigestReadsIsACancelNotAChange)
{
    // Two seconds of audio, then 160 MB of a chunk no reader reads: half-way
    // through the file's bytes, only a digest can be reading.
    const auto file = writeFile(temp / "tail.wav", 48000.0, 2, 96000, 24, [](juce::int64 n, int) { return (float) (n % 100) * 0.001f; });
    {
        // The stream must be closed by the end of this scope, before the file is analysed and its
        // size taken.
        juce::FileOutputStream out(file);
        ASSERT_TRUE(out.openedOk());
        out.setPosition(file.getSize());
        // 160 * 2^20 is 167772160 bytes, which still fits the signed 32-bit value written as the
        // chunk's size. The audio is only 576000 bytes, so the decoder's own positions stay far
        // below the range the watcher looks for.
        const juce::uint32 tail = 160u << 20;
        out.write("junk", 4);
        out.writeInt((int) tail);
        juce::HeapBlock<char> zeros(1 << 20, true);
        for (juce::uint32 written = 0; written < tail; written += 1u << 20)
            out.write(zeros.get(), 1 << 20);
        out.flush();
        // The size in a RIFF header leaves out its first eight bytes, the tag and the size itself.
        // It is stored at offset 4 and has to grow with the added chunk.
        const auto riff = (int) (out.getPosition() - 8);
        out.setPosition(4);
        out.writeInt(riff);
    }
    // Shows that the extra chunk is harmless, so a later error comes from the cancel and not from
    // the file's form.
    ASSERT_EQ(analyse(file)["error"].toString(), "") << "the file reads as audio";
    const auto size = file.getSize();

    // A busy machine may not schedule the watcher while the digest passes
    // half-way: such a run says nothing, and it runs again.
    for (int attempt = 1;; ++attempt)
    {
        std::atomic<bool> cancel { false }, returned { false };
        std::thread watcher([&] {
            bool atEnd = false;
            while (! returned && ! cancel)
            {
                // The first digest reaches the end; a read half-way after that is the last one.
                for (auto position : readPositions(file))
                {
                    atEnd = atEnd || position > size * 9 / 10;
                    // Acting between 40 and 50 percent leaves over half of the digest to go, which
                    // gives it time to notice the flag.
                    if (atEnd && position > size * 2 / 5 && position < size / 2)
                        cancel = true;
                }
                std::this_thread::yield();
            }
        });
        const auto result = analyseMasteringFile(file, &cancel, {});
        // Set before the join, or the watcher would loop for ever in a run where it never
        // cancelled.
        returned = true;
        watcher.join();
        if (! cancel)
        {
            // Bounds the repeats, so a watcher that can never see the moment fails the test and
            // does not hang it.
            ASSERT_LT(attempt, 50) << "the last digest was never seen half-way";
            EXPECT_EQ(result["error"].toString(), "") << "a run left alone reads the file to its end";
            continue;
        }
        EXPECT_EQ(result["error"].toString(), "Mastering analysis cancelled");
        break;
    }
}

TEST_F(Mastering, ACancelOrAChangeHalfWayStopsTheReadingAndLeavesNoThreadBehind)
{
    // 200 seconds of 24-bit stereo are 57.6 million bytes, so that the decoder spends long enough
    // near the middle to be seen there.
    const auto file = writeFile(temp / "long.wav", 48000.0, 2, 48000 * 200, 24, [](juce::int64 n, int) { return (float) (n % 100) * 0.001f; });
    const auto size = file.getSize();
    struct Case { bool cancel; juce::String error; };
    // Threads are counted from after a first one: a sanitizer's runtime
    // starts a thread of its own once the process makes its first.
    std::thread([] {}).join();
    // The cancel goes first because it leaves the file as it was; the second case alters it for
    // good.
    for (const auto& c : { Case { true, "Mastering analysis cancelled" }, Case { false, "Audio file changed during analysis" } })
    {
        // The watcher may not be scheduled while the decoder passes the
        // moment it acts at on a busy machine: such a run says nothing, and
        // the case runs again until the act was made where it was meant.
        for (int attempt = 1;; ++attempt)
        {
            // Taken before the watcher starts, which is joined again before the second count, so
            // neither count includes it.
            const int threadsBefore = threadCount();
            std::atomic<bool> cancel { false }, returned { false }, acted { false };
            // Only the watcher writes this while it runs; the main thread reads it after the join.
            juce::int64 furthestAfterwards = 0;
            std::thread watcher([&] {
                bool digestRead = false;
                while (! returned)
                {
                    const auto positions = readPositions(file);
                    // The first digest reads the whole file, then the decoder reads it (its
                    // header read leaves it at the end for a moment); act when the decoder
                    // is near half-way.
                    for (auto position : positions)
                        digestRead = digestRead || position > size * 9 / 10;
                    // A single open descriptor past the first digest is taken to be the decoder's.
                    // The act happens once in a run, since `acted` then blocks this branch.
                    if (! acted && digestRead && positions.size() == 1 && positions[0] > size * 2 / 5 && positions[0] < size / 2)
                    {
                        acted = true;
                        if (c.cancel)
                            cancel = true;
                        else
                        {
                            const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY);
                            const char bytes[] = "changed";
                            // Overwrites eight bytes, the text and its null, within the audio near
                            // the end. The file keeps its length, so the change can be found only
                            // from its content.
                            EXPECT_EQ(::pwrite(fd, bytes, sizeof(bytes), size - 1000), (ssize_t) sizeof(bytes));
                            ::close(fd);
                        }
                    }
                    if (acted)
                        for (auto position : positions)
                            furthestAfterwards = std::max(furthestAfterwards, position);
                    std::this_thread::yield();
                }
            });
            const auto result = analyseMasteringFile(file, &cancel, {});
            returned = true;
            watcher.join();
            if (! acted)
            {
                ASSERT_LT(attempt, 50) << "the decoder was never seen near half-way";
                EXPECT_EQ(result["error"].toString(), "") << "a run left alone reads the file to its end";
                // An unused run has not touched the file, so the next attempt starts from the same
                // bytes.
                continue;
            }

            EXPECT_EQ(result["error"].toString(), c.error);
            if (c.cancel)
            {
                // The cancel came before the half-way point, so the limit allows the decoder about
                // a quarter of the file to notice the flag and stop.
                EXPECT_LT(furthestAfterwards, size * 3 / 4) << "the decoder went on reading after the cancel";
            }
            // Not more than before: a thread of the process's own may end meanwhile.
            EXPECT_LE(threadCount(), threadsBefore);
            break;
        }
    }
}

// An integer file cannot hold +1.0: a square wave clipped at both rails used
// to count only its negative half.
TEST_F(Mastering, SamplesAtEitherRailCountAsClippedInIntegerAndFloatFiles)
{
    // The first two are stored as integers and 32 bits as float, so both ways of recognising a
    // rail are covered.
    for (int bits : { 16, 24, 32 })
    {
        SCOPED_TRACE(bits);
        // +1, -1, then just below full scale either way: half the samples are clipped.
        const auto result = analyse(writeFile(temp / ("rails" + juce::String(bits) + ".wav"), 44100.0, 2, 4000, bits,
                                              [](juce::int64 n, int) {
                                                  // 0.999 is about code 32735 in a 16-bit file, well
                                                  // short of the rail at 32767, so it must not be
                                                  // counted.
                                                  const float values[] = { 1.0f, -1.0f, 0.999f, -0.999f };
                                                  return values[n % 4];
                                              }));
        EXPECT_EQ((int) result["bitDepth"], bits);
        // 4000 frames in two channels are 8000 samples, and two of every four are at a rail.
        EXPECT_EQ((juce::int64) result["clippedSampleCount"], 4000);
        EXPECT_NEAR((double) result["samplePeakDbfs"], 0.0, 0.001);
    }
}

// Mix and region bounces on the real offline render: answers, files and
// samples, normalisation, formats and the refusals before a render starts.
#include "tests/render_bounces/BounceFixture.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/render/EditRenderer.h"
#include "render/BounceCommands.h"
#include "render/TempRender.h"

#include <future>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnvelle::test;

namespace
{
// Returns the names in the order they were set, so the tests that join them check the order of an
// answer's keys as well as their presence. Anything but an object gives an empty list.
juce::StringArray keysOf(const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add(p.name.toString());
    return keys;
}

// What the engine renders for these parameters, read back from its file.
Samples renderDirectly(audioengine::Renderer::Parameters p, const juce::File& file)
{
    p.destFile = file;
    // Declared before the handle and so destroyed after it, because the callback holds it by
    // reference.
    std::promise<juce::String> done;
    // The callback hands over the engine's error text, which is empty on success. A promise takes
    // only one value, so a second call would throw.
    auto handle = audioengine::EditRenderer::render(p, [&done](juce::File, juce::String error) { done.set_value(error); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get(), juce::String());
    handle.reset();
    return readWav(file);
}
} // namespace

// The manager is built after the base fixture's engine and destroyed before it, so it does not
// outlive the engine it works on.
struct MixBounce : BounceFixture
{
    BounceManager bounces { engine };

    // Start and end are in ticks and the tail is in seconds; an end of 0 means the end of the
    // edit. The call blocks until the answer arrives, but the outcome of the wait is not passed
    // on, so callers check the count or the answer itself.
    Replies mix(double start = 0, double end = 0, int rate = 44100, int depth = 24, const juce::String& format = "wav",
                bool normalize = false, double tail = 5.0, const juce::String& folder = {})
    {
        Replies r;
        bounces.bounceMixAsync(start, end, rate, depth, format, normalize, tail, folder, r.reply());
        waitFor(r);
        return r;
    }
};

TEST_F(MixBounce, WithoutParametersItAnswersTheFullObjectAndWritesWhatTheEngineRenders)
{
    const auto t = track();
    // Starts at 1 s and lasts 1 s, so the edit ends at 2 s; the expected duration and the range of
    // the direct render both rest on that.
    region(t, 1.0, 1.0, [](int i) { return sine(i); }, "sine");

    Replies r;
    // Goes through the command instead of mix(), because mix() passes every value itself and would
    // hide the command's own defaults: 44.1 kHz, 24 bits and a 5 s tail.
    tarnvelle::BounceCommands commands(bounces, nullptr);
    ASSERT_TRUE(commands.tryDispatchAsync("bounce.mix", {}, r.reply()));
    ASSERT_TRUE(waitFor(r));
    ASSERT_EQ(r.count(), 1u);
    const auto& answer = r.first();
    EXPECT_EQ(keysOf(answer).joinIntoString(","), "success,filePath,sampleRate,bitDepth,durationSec,fileSizeBytes")
        << juce::JSON::toString(answer);
    EXPECT_TRUE((bool) answer["success"]);
    EXPECT_EQ((double) answer["sampleRate"], 44100.0);
    EXPECT_EQ((int) answer["bitDepth"], 24);
    EXPECT_NEAR((double) answer["durationSec"], 2.0 + 5.0, 1e-6); // the edit's end plus the 5 s tail

    const juce::File file(answer["filePath"].toString());
    EXPECT_EQ(file.getParentDirectory(), tarnvelle::temprender::directory());
    EXPECT_TRUE(file.getFileName().startsWith("tarnvelle_bounce_mix_"));
    EXPECT_TRUE(tarnvelle::temprender::isOwnRenderName(file.getFileName()));
    EXPECT_EQ((juce::int64) answer["fileSizeBytes"], file.getSize());

    // Repeats the range and tail the bounce should have chosen, 0 to 2 s plus 5 s, and leaves the
    // other parameters at the engine's defaults. A bounce that set any of them so that it is heard
    // would differ in its samples.
    audioengine::Renderer::Parameters p;
    p.edit = &edit();
    p.time = { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(2.0) };
    p.endAllowance = 5.0;
    const auto expected = renderDirectly(p, temp / "direct.wav");
    const auto bounced = readWav(file);
    // The loop below indexes both buffers by one length, so a difference has to stop the test
    // here.
    ASSERT_EQ(bounced.frames(), expected.frames());
    ASSERT_EQ(bounced.bits, 24);
    // Two silent files would be equal as well; the peak proves that the sine was rendered.
    ASSERT_GT(bounced.peak(), 0.1f);
    // Exact equality is meant, with no tolerance. The assertion stops at the first difference, as
    // 7 s of stereo would otherwise allow 617400 failure messages.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < bounced.frames(); ++i)
            ASSERT_EQ(bounced.buffer.getSample(ch, i), expected.buffer.getSample(ch, i)) << ch << " " << i;

    // The slot is free again and playback may allocate its context.
    EXPECT_TRUE(bounces.isIdle());
    EXPECT_FALSE(engine.renderInProgress);
    EXPECT_FALSE(edit().isRendering());
}

// Adds the level as a parameter to the plain fixture, which TEST_P needs.
struct NormalisedMix : MixBounce, ::testing::WithParamInterface<float>
{
};

TEST_P(NormalisedMix, ReachesMinusATenthOfADecibelAndLeavesSilenceAlone)
{
    const float level = GetParam();
    const auto t = track();
    region(t, 0.0, 1.0, [level](int i) { return sine(i, level); }, "clip");
    // Without a tail the file is exactly the 1 s clip, hence the 44100 frames below.
    const auto r = mix(0, 0, 44100, 24, "wav", true, 0.0);
    ASSERT_EQ(r.count(), 1u);
    ASSERT_TRUE((bool) r.first()["success"]) << juce::JSON::toString(r.first());
    const juce::File file(r.first()["filePath"].toString());
    const auto written = readWav(file);
    // 0.9885531 is 10 to the power of -0.1/20, that is -0.1 dBFS. A clip at 0.5 needs a gain of
    // about 1.98, while silence has no peak to divide by and must stay at 0. The tolerance is one
    // 24-bit step, 1/2^23.
    EXPECT_NEAR(written.peak(), level > 0.0f ? 0.9885531f : 0.0f, 1.0f / 8388608.0f);
    EXPECT_EQ(written.bits, 24);
    EXPECT_EQ(written.frames(), 44100);
    // The answer must name the normalised file itself, with no second copy left beside it.
    EXPECT_FALSE(file.getSiblingFile(file.getFileNameWithoutExtension() + "_norm.wav").exists());
}

INSTANTIATE_TEST_SUITE_P(Levels, NormalisedMix, ::testing::Values(0.5f, 0.0f));

TEST_F(MixBounce, FormatsRatesAndDepths)
{
    const auto t = track();
    region(t, 0.0, 0.5, [](int i) { return sine(i); }, "sine");

    // A case with an error text expects a refusal, and its answered rate and depth are then not
    // looked at.
    struct Case { juce::String format; int rate, depth; double answeredRate; int answeredDepth; juce::String error; };
    // The format is trimmed and its case ignored, and an empty one means WAV; a rate and depth of
    // 0 fall back to 44100 and 24. The mp3 text holds an em dash as UTF-8 bytes, which
    // juce::String must be told to decode.
    const Case cases[] = {
        { " WAV ", 44100, 24, 44100.0, 24, {} },
        { "", 48000, 16, 48000.0, 16, {} },
        { "wav", 0, 0, 44100.0, 24, {} },
        { "mp3", 44100, 24, 0, 0,
          juce::String::fromUTF8("Unsupported export format 'mp3' \xe2\x80\x94 this engine can only encode WAV (see supportedExportFormats)") },
    };
    for (const auto& c : cases)
    {
        const auto r = mix(0, 0, c.rate, c.depth, c.format, false, 0.0);
        ASSERT_EQ(r.count(), 1u);
        if (c.error.isNotEmpty())
        {
            // Compares the whole answer, so a refused format gives only what makeError builds,
            // with no path or rate beside it.
            EXPECT_EQ(juce::JSON::toString(r.first(), true), juce::JSON::toString(BounceManager::makeError(c.error), true));
            continue;
        }
        EXPECT_TRUE((bool) r.first()["success"]) << c.format << juce::JSON::toString(r.first());
        EXPECT_EQ((double) r.first()["sampleRate"], c.answeredRate);
        EXPECT_EQ((int) r.first()["bitDepth"], c.answeredDepth);
        const auto written = readWav(juce::File(r.first()["filePath"].toString()));
        EXPECT_EQ(written.rate, c.answeredRate);
        EXPECT_EQ(written.bits, c.answeredDepth);
        EXPECT_TRUE(r.first()["filePath"].toString().endsWith(".wav"));
    }
}

TEST_F(MixBounce, AChosenFolderTakesTheFileAndARangeSetsItsLength)
{
    const auto t = track();
    region(t, 0.0, 2.0, [](int i) { return sine(i); }, "sine");
    // Only named here and not created, so the bounce has to make the folder.
    const auto folder = temp / "chosen";

    // The start is given in ticks and the end of 0 stands for the edit's end, so 1.5 s remain: 1.5
    // * 44100 = 66150 frames.
    const auto r = mix(0.5 * ticksPerSecond, 0, 44100, 24, "wav", false, 0.0, folder.getFullPathName());
    ASSERT_TRUE((bool) r.first()["success"]) << juce::JSON::toString(r.first());
    const juce::File file(r.first()["filePath"].toString());
    EXPECT_EQ(file.getParentDirectory(), folder);
    EXPECT_EQ(readWav(file).frames(), 66150); // 0.5 s to the edit's end at 2 s
    EXPECT_NEAR((double) r.first()["durationSec"], 1.5, 1e-9);

    // A relative folder, or one that cannot be made, is not used: the renders
    // folder takes the file, and the answer says so.
    (temp / "a file").replaceWithText("x");
    // The second path cannot be made because its parent, "a file", is an ordinary file and not a
    // folder.
    for (const auto& unusable : { juce::String("some/where"), (temp / "a file").getChildFile("sub").getFullPathName() })
    {
        const auto elsewhere = mix(0, 0, 44100, 24, "wav", false, 0.0, unusable);
        EXPECT_EQ(juce::File(elsewhere.first()["filePath"].toString()).getParentDirectory(), tarnvelle::temprender::directory());
        EXPECT_TRUE(elsewhere.first()["warning"].toString().contains(unusable)) << juce::JSON::toString(elsewhere.first());
        EXPECT_TRUE(elsewhere.first()["warning"].toString().endsWith("the bounce was written to "
                                                                     + tarnvelle::temprender::directory().getFullPathName() + " instead"));
    }
    EXPECT_FALSE(r.first().hasProperty("warning")) << "a folder that takes it is not warned about";
}

TEST_F(MixBounce, AFailedRenderAnswersTheFullObjectAndLeavesNoEmptyFile)
{
    track(); // nothing to render
    const auto r = mix();
    ASSERT_EQ(r.count(), 1u);
    const auto& answer = r.first();
    // Unlike a refusal, a render that fails has already been given its file name, so the answer
    // keeps the full set of keys; "error" takes the place of the file size.
    EXPECT_EQ(keysOf(answer).joinIntoString(","), "success,filePath,sampleRate,bitDepth,durationSec,error");
    EXPECT_FALSE((bool) answer["success"]);
    EXPECT_EQ(answer["error"].toString(), "Nothing to render"); // the empty edit has no length
    // The path is still answered, but nothing may be left there for someone to open.
    EXPECT_FALSE(juce::File(answer["filePath"].toString()).exists());
    EXPECT_TRUE(bounces.isIdle());
}

TEST_F(MixBounce, RefusalsBeforeARender)
{
    EngineManager bare; // no edit
    BounceManager noEdit(bare);
    Replies r;
    noEdit.bounceMixAsync(0, 0, 44100, 24, "wav", false, 5.0, {}, r.reply());
    // Checked without waiting: a refusal is answered before bounceMixAsync returns. The same holds
    // for the two refusals below.
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(r.error(), "No edit loaded");

    Replies hold;
    bounces.holdForSessionReplacement();
    bounces.bounceMixAsync(0, 0, 44100, 24, "wav", false, 5.0, {}, hold.reply());
    EXPECT_EQ(hold.error(), "The session is being replaced; try again in a moment");
    // Lifted before the next case, which would otherwise get the hold's error instead of the one
    // about its range.
    bounces.liftSessionReplacementHold();

    Replies huge;
    // The end lies after the start, so it is the sheer size of the range that is refused here and
    // not its order.
    bounces.bounceMixAsync(0, 1.0e12, 44100, 24, "wav", false, 5.0, {}, huge.reply());
    EXPECT_EQ(huge.error(), "Invalid bounce range");
}

TEST_F(MixBounce, OneStereoTrackAtUnityBouncesToItsTwentyFourBitSourceSampleForSample)
{
    // Full-scale noise on both channels (the extremes among it) and a quiet
    // sine: every sample of the 24-bit source must come back unchanged.
    const auto source = temp / "source24.wav";
    const int frames = 44100;
    juce::Random random(101);
    std::vector<int> left((size_t) frames), right((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        // The first four samples alternate between the largest and the smallest 24-bit value. The
        // upper bound of nextInt is exclusive, so the noise stays within 8388607, and the fixed
        // seed makes a failure repeatable.
        left[(size_t) i] = i < 4 ? (i % 2 == 0 ? 8388607 : -8388608) : random.nextInt({ -8388608, 8388608 });
        // About a thousandth of full scale. Adding -1, 0 or 1 in turn keeps the lowest bit moving,
        // so dither or a slight gain error would show.
        right[(size_t) i] = (int) std::lround(8000.0 * std::sin(i * 0.01)) + (i % 3) - 1;
    }
    {
        // The scope closes the writer before the file is imported; the WAV header gets its final
        // length only when the writer is destroyed.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(source.createOutputStream().release(), 44100.0, 2, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        std::vector<int> l32, r32; // the writer takes integers left-justified in 32 bits
        for (int i = 0; i < frames; ++i)
        {
            // Shifted as unsigned because shifting a negative int left is not defined in every C++
            // standard. For example -8388608 is 0xFF800000 and becomes 0x80000000, the smallest
            // 32-bit value.
            l32.push_back((int) ((juce::uint32) left[(size_t) i] << 8));
            r32.push_back((int) ((juce::uint32) right[(size_t) i] << 8));
        }
        // The writer expects the list of channels to end with a null pointer.
        const int* channels[] { l32.data(), r32.data(), nullptr };
        ASSERT_TRUE(writer->write(channels, frames));
    }

    const auto t = track();
    regions.importClip("source24", source.getFullPathName());
    regions.createRegion(t, 0, 1.0 * ticksPerSecond, "source24", {}, 0, 0, "region-source24", false, 0, 0, 0, 0, 0, 0, false);

    const auto r = mix(0, 0, 44100, 24, "wav", false, 0.0);
    ASSERT_TRUE((bool) r.first()["success"]) << juce::JSON::toString(r.first());
    const auto bounced = readWav(juce::File(r.first()["filePath"].toString()));
    ASSERT_EQ(bounced.bits, 24);
    ASSERT_EQ(bounced.frames(), frames);
    int differing = 0;
    for (int i = 0; i < frames; ++i)
    {
        // Adds 1 for each sample that differs, so a failure reports how many do. A float holds 24
        // significant bits, so every 24-bit value survives the division by 2^23, and multiplying
        // by 8388608 brings the integer back.
        differing += std::lround(bounced.buffer.getSample(0, i) * 8388608.0) != left[(size_t) i];
        differing += std::lround(bounced.buffer.getSample(1, i) * 8388608.0) != right[(size_t) i];
    }
    EXPECT_EQ(differing, 0);
}

struct RegionBounce : MixBounce
{
    // Takes seconds and converts them to ticks, unlike mix(), whose start and end are already in
    // ticks.
    Replies regionBounce(const juce::String& trackId, double start, double end, bool normalize = false)
    {
        Replies r;
        bounces.bounceTrackRegionAsync(start * ticksPerSecond, end * ticksPerSecond, 0, 0, normalize, true, false, trackId,
                                       r.reply());
        waitFor(r);
        return r;
    }
};

TEST_F(RegionBounce, RendersTheTrackAloneIntoAnOwnRenderName)
{
    const auto quiet = track("a");
    const auto loud = track("b");
    region(quiet, 0.0, 1.0, [](int i) { return sine(i, 0.1f); }, "quiet");
    region(loud, 0.0, 1.0, [](int i) { return sine(i, 0.8f); }, "loud");

    // By its engine item id; the name carries its index among the audio tracks.
    const auto itemId = trackObject(loud).itemID.toString();
    const auto r = regionBounce(itemId, 0.0, 1.0);
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(keysOf(r.first()).joinIntoString(","), "success,filePath,fileSizeBytes,contentType,durationSec");
    EXPECT_EQ(r.first()["contentType"].toString(), "audio/wav");
    // No tail is passed in, yet the region bounce adds 5 s to its 1 s range.
    EXPECT_NEAR((double) r.first()["durationSec"], 1.0 + 5.0, 1e-9);
    const juce::File file(r.first()["filePath"].toString());
    const auto index = audioengine::getAudioTracks(edit()).indexOf(&trackObject(loud));
    EXPECT_TRUE(file.getFileName().startsWith("tarnvelle_bounce_region_" + juce::String(index) + "_")) << file.getFileName();
    EXPECT_TRUE(tarnvelle::temprender::isOwnRenderName(file.getFileName()));

    // This one is found by the id the fixture returned, so both kinds of track id are accepted.
    const auto quietAlone = readWav(juce::File(regionBounce(quiet, 0.0, 1.0).first()["filePath"].toString()));
    const auto loudAlone = readWav(file);
    // 0.8 / 0.1 = 8. If either bounce held both tracks, the peaks would be nearly alike and the
    // ratio close to 1.
    EXPECT_NEAR(loudAlone.peak() / quietAlone.peak(), 8.0, 0.01);
}

TEST_F(RegionBounce, Refusals)
{
    const auto t = track();
    region(t, 0.0, 1.0, [](int i) { return sine(i); }, "sine");
    // An empty range is refused just like a reversed one.
    EXPECT_EQ(regionBounce(t, 0.5, 0.5).error(), "Invalid bounce range");
    EXPECT_EQ(regionBounce(t, 0.6, 0.5).error(), "Invalid bounce range");
    EXPECT_EQ(regionBounce("12345", 0.0, 1.0).error(), "Track not found: 12345");
    // An empty id must not fall back to some track or to the whole mix; the message then ends
    // after the colon.
    EXPECT_EQ(regionBounce("", 0.0, 1.0).error(), "Track not found: ");
}

#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
// Left out under the address and thread sanitizers, which reserve huge address ranges of their own
// and cannot run under such a limit.
TEST(Normalisation, StreamsAFileLargerThanTheMemoryItMayUse)
{
    // 200 s of 16-bit stereo: 141 MB as floats, run in a child whose address
    // space may grow by only 64 MB.
    TempFolder temp;
    const auto file = temp / "long.wav";
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(file.createOutputStream().release(), 44100.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> block(2, 44100);
        for (int second = 0; second < 200; ++second)
        {
            // The peak comes late and in one second only. A gain taken from the 0.125 of the other
            // seconds would be about 7.9 instead of 3.95 and would drive second 150 into clipping,
            // so the whole file must be scanned before any of it is scaled.
            for (int i = 0; i < block.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    block.setSample(ch, i, BounceFixture::sine(i, second == 150 ? 0.25f : 0.125f));
            ASSERT_TRUE(writer->writeFromAudioSampleBuffer(block, 0, block.getNumSamples()));
        }
    }

    // Reads the current address space from /proc, in kB; the number parser stops at the unit. A
    // result of 0 means the line was not found, and the test ends there, since the limit would be
    // far too low.
    const auto vmKb = [] {
        for (const auto& line : juce::StringArray::fromLines(juce::File("/proc/self/status").loadFileAsString()))
            if (line.startsWith("VmSize:"))
                return line.fromFirstOccurrenceOf(":", false, false).trim().getLargeIntValue();
        return (juce::int64) 0;
    }();
    ASSERT_GT(vmKb, 0);

    const pid_t child = ::fork();
    // The limit is set in the child alone, so the test process keeps its memory. The child leaves
    // through _exit, which skips the parent's exit handlers and buffered output, and reports the
    // outcome as its exit code.
    if (child == 0)
    {
        // The limit is in bytes: what is mapped now plus 65536 kB, or 67108864 bytes. All samples
        // as floats would take 200 * 44100 * 2 * 4 = 70560000 bytes, so loading the file whole
        // cannot succeed.
        const rlim_t limit = (rlim_t) (vmKb + 64 * 1024) * 1024;
        struct rlimit r { limit, limit };
        ::setrlimit(RLIMIT_AS, &r);
        ::_exit(BounceManager::normalizeWavFileInPlace(file) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto written = readWav(file);
    EXPECT_EQ(written.frames(), 200 * 44100);
    // The tolerance is one and a half 16-bit steps, as this file has 16 bits and not 24.
    EXPECT_NEAR(written.peak(), 0.9885531f, 1.5f / 32768.0f);
}
#endif

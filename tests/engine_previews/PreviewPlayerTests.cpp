// File, stream and note previews outside the edit, on the stepped test device.
#include "tests/engine_previews/PreviewFixture.h"

#include "engine/LiveAudioBuffer.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"

#include <sys/stat.h>

#include <cmath>

using namespace tarnvelle::test;

namespace
{
// Steps blocks until one is not silent, giving the read-ahead thread time to
// decode after a seek (the player holds its position meanwhile). Answers that
// block's first channel, empty when none came.
std::vector<float> stepUntilSound(audioengine::PacedAudioDevice& device)
{
    // The loop is bounded at 5000 tries with 1 ms of sleep after each, so a preview that never
    // sounds fails the caller's check after some seconds instead of hanging the run.
    for (int attempt = 0; attempt < 5000; ++attempt)
    {
        device.step(1);
        const auto& out = device.getLastOutput();
        // The magnitude is taken over all output channels, but only channel 0 is returned, so a
        // block that sounds on another channel alone also ends the wait.
        if (out.getMagnitude(0, out.getNumSamples()) > 0.0f)
            return { out.getReadPointer(0), out.getReadPointer(0) + out.getNumSamples() };
        juce::Thread::sleep(1);
    }
    return {};
}

// Builds interleaved 16-bit PCM, low byte first, as the byte stream that appendInterleaved16
// takes. The sample function gets the frame first and the channel second, the reverse of the order
// in writeWav.
std::vector<char> littleEndianFrames(int numFrames, int channels, const std::function<juce::int16(int, int)>& sample)
{
    std::vector<char> bytes;
    for (int i = 0; i < numFrames; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            // Going through an unsigned value keeps the shift below free of sign extension: -2
            // becomes 0xfffe and is stored as the bytes fe, ff.
            const auto v = (juce::uint16) sample(i, ch);
            bytes.push_back((char) (v & 0xff));
            bytes.push_back((char) (v >> 8));
        }
    return bytes;
}

// Wraps generated samples in a buffer that is not marked complete, so a player reaching its end
// starves instead of ending until the test calls markComplete.
std::shared_ptr<LiveAudioBuffer> stereoBuffer(double rate, int numFrames, const std::function<juce::int16(int, int)>& sample)
{
    auto buffer = std::make_shared<LiveAudioBuffer>(rate, 2);
    const auto bytes = littleEndianFrames(numFrames, 2, sample);
    // The size is in bytes, four per stereo frame: 200 frames are passed as 800.
    buffer->appendInterleaved16(bytes.data(), bytes.size());
    return buffer;
}
} // namespace

//==============================================================================
using FilePreview = PreviewFixture;

TEST_F(FilePreview, PlaysTheFilesOwnSamplesFromTheStartSecondToTheEnd)
{
    auto* device = openDevice(44100, 512);
    ASSERT_NE(device, nullptr);
    // The right channel is the negated left, so a swap or a mix of the two would show in the
    // values. The ramp peaks near 0.441 at frame 88199, well short of full scale.
    const auto file = writeWav("ramp", 44100, 2, 2 * 44100, [](int ch, int i) { return ch == 0 ? rampLeft(0, i) : -rampLeft(0, i); });

    PreviewPlayer player(manager);
    ASSERT_TRUE(player.play(file, 1.0));
    EXPECT_DOUBLE_EQ(player.getDuration(), 2.0);
    EXPECT_TRUE(player.isAttached());

    // Collecting starts with the very first block and does not wait for sound, so play() must have
    // the audio at the start second ready when it returns.
    const auto left = collect(*device, 8, 0);
    for (int k = 0; k < (int) left.size(); ++k)
        ASSERT_FLOAT_EQ(left[(size_t) k], rampLeft(0, 44100 + k)) << k;
    // The last sample of the eighth block is frame 44100 + 4095 = 48195, which the right side
    // carries as -0.240975.
    EXPECT_FLOAT_EQ(device->getLastOutput().getSample(1, 511), -rampLeft(0, 44100 + 8 * 512 - 1));
    // The position counts the frames already output: 48196 / 44100, about 1.0929 s.
    EXPECT_NEAR(player.getCurrentTimeSec(), (44100 + 8 * 512) / 44100.0, 1e-9);

    // Paused, it stays loaded and silent; a seek then resumes from there.
    player.pause();
    // One step is enough: the block after pause() must be entirely zero, with no fade running on
    // into it.
    device->step(1);
    EXPECT_EQ(device->getLastOutput().getMagnitude(0, 512), 0.0f);
    player.seek(0.5);
    player.resume();
    // Decoding at the new place may take several blocks, hence the wait. The first sounding block
    // must still begin exactly at 0.5 s, frame 22050, which holds only if the position stands
    // still during the silent blocks.
    const auto resumed = stepUntilSound(*device);
    ASSERT_FALSE(resumed.empty());
    EXPECT_FLOAT_EQ(resumed.front(), rampLeft(0, 22050));
    // Checking the last sample as well shows that the block is filled to its end, with no gap
    // after a partly decoded start.
    EXPECT_FLOAT_EQ(resumed.back(), rampLeft(0, 22050 + 511));

    // Near the end it plays out and stops by itself.
    player.seek(1.99);
    // Second 1.99 is frame 87759, which leaves 441 frames, less than one block of 512. The first
    // sounding block therefore holds the whole tail, and the two blocks after it run past the end.
    ASSERT_FALSE(stepUntilSound(*device).empty());
    collect(*device, 2);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.hasEnded());
    EXPECT_EQ(device->getLastOutput().getMagnitude(0, 512), 0.0f);

    // Reaching the end does not unload the file. stop() detaches the player and drops the file,
    // after which the duration reads 0.
    player.stop();
    EXPECT_FALSE(player.isAttached());
    EXPECT_FALSE(player.isLoaded());
    EXPECT_EQ(player.getDuration(), 0.0);
}

TEST_F(FilePreview, FilesThatCannotBeDecodedAnswerFalseWithoutBlocking)
{
    auto folder = temp / "folder";
    folder.createDirectory();
    auto fifo = temp / "pipe.wav";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A player that simply opened this path would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto notAudio = temp.write("notes.wav", "RIFF but no audio at all");
    // A multipart reply whose only part is JSON: the container can be recognised, but there is no
    // audio in it to play.
    const auto jsonOnly = temp.write("reply.wav", "--xyz\r\nContent-Type: application/json\r\n\r\n{}\r\n--xyz--\r\n");

    PreviewPlayer player(manager);
    // One player takes all the files in turn, so each refusal must also leave it unloaded and
    // ready for the next call. No device is opened, as none of these may get as far as playing.
    for (const auto& file : { folder, fifo, notAudio, jsonOnly, temp / "missing.wav" })
    {
        EXPECT_FALSE(player.play(file, 0.0)) << file.getFileName();
        EXPECT_FALSE(player.isLoaded());
        EXPECT_FALSE(player.isAttached());
    }
}

TEST_F(FilePreview, TheAudioPartOfASavedMultipartReplyPlaysInPlace)
{
    auto* device = openDevice(44100, 256);
    ASSERT_NE(device, nullptr);
    const auto wav = writeWav("part", 44100, 1, 44100, rampLeft);

    juce::MemoryOutputStream reply;
    // The JSON part comes first, so the WAV data starts at an offset inside the file and the
    // player has to find the audio part instead of reading from byte 0.
    reply << "--b0undary\r\nContent-Type: application/json\r\n\r\n{\"title\":\"x\"}\r\n"
          << "--b0undary\r\nContent-Type: audio/wav\r\n\r\n";
    juce::MemoryBlock wavBytes;
    ASSERT_TRUE(wav.loadFileAsData(wavBytes));
    // Writes the raw bytes of the block into the stream, so the part is an exact copy of the WAV
    // file.
    reply << wavBytes;
    reply << "\r\n--b0undary--\r\n";
    auto file = temp / "saved-reply.wav";
    ASSERT_TRUE(file.replaceWithData(reply.getData(), reply.getDataSize()));

    PreviewPlayer player(manager);
    ASSERT_TRUE(player.play(file, 0.25));
    // The length is that of the WAV inside, 44100 frames or 1 s; the JSON and the boundaries
    // around it add nothing.
    EXPECT_DOUBLE_EQ(player.getDuration(), 1.0);
    const auto out = collect(*device, 2, 1);   // a mono file plays on both sides
    EXPECT_FLOAT_EQ(out[0], rampLeft(0, 11025));
    // Index 300 lies in the second block of 256, so this also checks that playback runs on without
    // a break: 11025 + 300 = 11325.
    EXPECT_FLOAT_EQ(out[300], rampLeft(0, 11325));
}

//==============================================================================
struct MonoDevicePreview : public PreviewFixture
{
    // One output channel goes to the registration, which the fixture declares before the manager,
    // so the device type is registered before the manager is built.
    MonoDevicePreview() : PreviewFixture(1) {}
};

TEST_F(MonoDevicePreview, BothPlayersGiveAMonoDeviceTheAverageOfLeftAndRight)
{
    auto* device = openDevice(44100, 128);
    ASSERT_NE(device, nullptr);

    PreviewPlayer files(manager);
    // Unequal constants tell the possible results apart: the average is 0.375, while a sum would
    // be 0.75 and the left side alone 0.5.
    ASSERT_TRUE(files.play(writeWav("lr", 44100, 2, 4410, [](int ch, int) { return ch == 0 ? 0.5f : 0.25f; }), 0.0));
    device->step(1);
    ASSERT_EQ(device->getLastOutput().getNumChannels(), 1);
    EXPECT_FLOAT_EQ(device->getLastOutput().getSample(0, 17), 0.375f);
    // The file still has most of its 4410 frames to play. Without this stop its 0.375 would be
    // added to what the stream outputs below.
    files.stop();

    StreamingPreviewPlayer streams(manager.getAudioDeviceManager());
    // 16384 and -8192 are 0.5 and -0.25 of full scale. With opposite signs the average is 0.125,
    // so the sign of each side has to survive the mix.
    streams.start(stereoBuffer(44100, 4410, [](int, int ch) { return (juce::int16) (ch == 0 ? 16384 : -8192); }), 0.0);
    device->step(1);
    EXPECT_FLOAT_EQ(device->getLastOutput().getSample(0, 40), (0.5f - 0.25f) * 0.5f);
}

//==============================================================================
using StreamingPreview = PreviewFixture;

TEST_F(StreamingPreview, SeeksLandOnReceivedAudioAndTakeEffectAtTheNextBlock)
{
    auto* device = openDevice(44100, 256);
    ASSERT_NE(device, nullptr);
    // Left carries the frame index, so every output sample names its frame.
    auto buffer = stereoBuffer(44100, 3 * 44100 / 2, [](int i, int) { return (juce::int16) (i % 30000); });

    StreamingPreviewPlayer player(manager.getAudioDeviceManager());
    // Pausing and seeking with no buffer must leave nothing behind: the start() below plays at
    // once and from frame 0.
    player.pause();
    player.seek(10.0);   // no buffer: nothing happens
    EXPECT_EQ(player.getPosition(), 0.0);

    player.start(buffer, 0.0);
    device->step(1);
    EXPECT_DOUBLE_EQ(player.getPosition(), 256.0);

    // While playing the seek waits for the next block.
    player.seek(0.5);
    // The position still names the frame the device has reached. The step below takes up the seek
    // and then plays a block, so it reads 22050 + 256 afterwards.
    EXPECT_DOUBLE_EQ(player.getPosition(), 256.0);
    device->step(1);
    EXPECT_FLOAT_EQ(device->getLastOutput().getSample(0, 0), 22050.0f / 32768.0f);
    EXPECT_DOUBLE_EQ(player.getPosition(), 22050.0 + 256.0);

    // Beyond what has arrived: the last readable frame, where it waits (starved).
    player.seek(100.0);
    device->step(1);
    EXPECT_DOUBLE_EQ(player.getPosition(), (double) buffer->getFramesReadable() - 1.0);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_FALSE(player.hasEnded());

    // Paused, a seek moves the position at once.
    player.pause();
    // No step follows: with playback paused, the new position must be readable straight after the
    // call. 0.25 s is frame 11025, and a negative time is clamped to the start.
    player.seek(0.25);
    EXPECT_DOUBLE_EQ(player.getPosition(), 11025.0);
    player.seek(-3.0);
    EXPECT_DOUBLE_EQ(player.getPosition(), 0.0);
}

TEST_F(StreamingPreview, ABufferAtHalfTheDeviceRateKeepsItsPitch)
{
    auto* device = openDevice(44100, 512);
    ASSERT_NE(device, nullptr);
    constexpr double toneHz = 441.0;
    auto buffer = stereoBuffer(22050, 22050, [](int i, int) {
        // Ten whole cycles of 441 Hz fit into every 500 frames at 22050 Hz, and the peak of 16000
        // stays inside the 16-bit range.
        return (juce::int16) std::lround(16000.0 * std::sin(juce::MathConstants<double>::twoPi * toneHz * i / 22050.0));
    });

    StreamingPreviewPlayer player(manager.getAudioDeviceManager());
    player.start(buffer, 0.0);
    const auto out = collect(*device, 43);   // about half a second at 44.1 kHz
    // Each output frame moves the position by half a source frame: 43 * 512 = 22016 outputs use
    // 11008 of the 22050 frames, so the buffer cannot run dry during the count.
    EXPECT_DOUBLE_EQ(player.getPosition(), 43 * 512 * 0.5);

    // Rising zero crossings count the cycles: about 220 in 0.499 s for 441 Hz. Ignoring the
    // buffer's rate would double that, far outside the 1 % tolerance.
    int rising = 0;
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i - 1] < 0.0f && out[i] >= 0.0f)
            ++rising;
    const auto seconds = (double) out.size() / 44100.0;
    EXPECT_NEAR(rising / seconds, toneHz, toneHz * 0.01);
}

TEST_F(StreamingPreview, AStarvedBufferStaysSilentUntilMoreArrivesAndOnlyACompleteOneEnds)
{
    auto* device = openDevice(44100, 128);
    ASSERT_NE(device, nullptr);
    auto buffer = stereoBuffer(44100, 200, [](int, int) { return (juce::int16) 8192; });

    StreamingPreviewPlayer player(manager.getAudioDeviceManager());
    player.start(buffer, 0.0);
    // The 200 frames run out during the second block of 128, so the last of these four blocks is
    // wholly silent.
    collect(*device, 4);
    EXPECT_EQ(device->getLastOutput().getMagnitude(0, 128), 0.0f);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_FALSE(player.hasEnded());
    // A starved player waits on the last readable frame, 199, and not one past it.
    EXPECT_DOUBLE_EQ(player.getPosition(), 199.0);

    const auto more = littleEndianFrames(300, 2, [](int, int) { return (juce::int16) 8192; });
    buffer->appendInterleaved16(more.data(), more.size());
    // Nobody calls resume(): the player was still playing, so the appended frames must sound from
    // the first sample of the next block. 8192 / 32768 is 0.25.
    device->step(1);
    EXPECT_FLOAT_EQ(device->getLastOutput().getSample(0, 0), 0.25f);

    // Only this mark turns running out into an end. About 173 of the 500 frames are left after the
    // step above, so four blocks go well past them.
    buffer->markComplete();
    collect(*device, 4);
    EXPECT_TRUE(player.hasEnded());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.isAttached());   // ended previews stay attached until stopped
    // Resuming an ended preview does not restart it.
    player.resume();
    EXPECT_FALSE(player.isPlaying());

    player.stop();
    EXPECT_FALSE(player.hasBuffer());
    EXPECT_FALSE(player.isAttached());
    EXPECT_FALSE(player.hasEnded());
}

TEST(LiveAudioBuffer, StoresPackedFramesAndDropsWhatExceedsItsCapacity)
{
    // A rate of zero and an unsupported channel count are replaced by 44100 Hz and stereo.
    LiveAudioBuffer mono(0.0, 5);
    EXPECT_EQ(mono.getSampleRate(), 44100.0);
    EXPECT_EQ(mono.getNumChannels(), 2);

    LiveAudioBuffer buffer(48000, 1);
    const juce::int16 samples[] = { -32768, 32767, 100 };
    // Five bytes hold two whole mono frames, and the return value counts the frames stored. The
    // odd byte is dropped, so frame 2 reads as nothing below.
    EXPECT_EQ(buffer.appendInterleaved16(samples, sizeof(samples) - 1), 2);   // a half sample is no frame
    ASSERT_EQ(buffer.getFramesReadable(), 2);
    EXPECT_EQ(LiveAudioBuffer::leftOf(buffer.getFrame(0)), -1.0f);
    EXPECT_EQ(LiveAudioBuffer::rightOf(buffer.getFrame(0)), -1.0f);
    EXPECT_EQ(LiveAudioBuffer::rightOf(buffer.getFrame(1)), 32767.0f / 32768.0f);
    // Frames outside the readable range, negative ones included, read as packed zero, so a caller
    // gets silence there.
    EXPECT_EQ(buffer.getFrame(2), 0u);
    EXPECT_EQ(buffer.getFrame(-1), 0u);

    // Filling to the last chunk and past it keeps exactly the capacity.
    LiveAudioBuffer full(44100, 2);
    std::vector<char> oneMinute((size_t) 60 * 44100 * 4, 1);
    // Twenty minutes at 44100 Hz are 52920000 frames. The checks after the loop hold only if that
    // is exactly the capacity, so changing capacityFrames means changing this count too.
    for (int m = 0; m < 20; ++m)
        full.appendInterleaved16(oneMinute.data(), oneMinute.size());
    EXPECT_FALSE(full.hasOverflowed());
    EXPECT_EQ(full.getFramesReadable(), LiveAudioBuffer::capacityFrames);
    // Eight bytes are two more frames. They are dropped and only set the overflow flag; the last
    // stored frame keeps its bytes.
    full.appendInterleaved16(oneMinute.data(), 8);
    EXPECT_TRUE(full.hasOverflowed());
    EXPECT_EQ(full.getFramesReadable(), LiveAudioBuffer::capacityFrames);
    EXPECT_EQ(full.getFrame(LiveAudioBuffer::capacityFrames - 1), 0x01010101u);
    EXPECT_EQ(full.getFrame(LiveAudioBuffer::capacityFrames), 0u);
}

TEST(LiveAudioBuffer, PeaksMatchAFrameByFrameScanOverAnyRange)
{
    // Pseudo-random samples over two chunks and a bit, extremes included.
    const int frames = LiveAudioBuffer::framesPerChunk * 2 + 37;
    // The fixed seed gives the same samples on every run, so a failing range can be reproduced.
    juce::Random random(7);
    std::vector<juce::int16> values((size_t) frames * 2);
    for (auto& v : values)
        v = (juce::int16) (random.nextInt(65536) - 32768);
    // Index 1000 is the left sample of frame 500, which the short range 499..501 covers.
    values[1000] = -32768;
    // This is the right sample of the first frame in the second chunk, inside the range that
    // crosses the chunk boundary.
    values[(size_t) LiveAudioBuffer::framesPerChunk * 2 + 1] = 32767;
    auto buffer = stereoBuffer(44100, frames, [&](int frame, int channel) { return values[(size_t) frame * 2 + (size_t) channel]; });

    // The ends are exclusive. Lengths of 1, 3, 7 and 4003 frames are not multiples of four, and
    // others cross one chunk boundary or take in the whole buffer, where a scan by groups or
    // chunks could miss frames.
    const std::pair<juce::int64, juce::int64> ranges[] = {
        { 0, 1 }, { 0, 3 }, { 5, 12 }, { 499, 501 }, { 0, frames },
        { LiveAudioBuffer::framesPerChunk - 3, LiveAudioBuffer::framesPerChunk + 6 }, { 100, 100 + 4 * 1000 + 3 },
    };
    for (const auto& [start, end] : ranges)
    {
        // Each bound starts at the opposite extreme, so the first sample replaces both.
        int lMin = 32767, lMax = -32768, rMin = 32767, rMax = -32768;
        for (auto f = start; f < end; ++f)
        {
            lMin = std::min<int>(lMin, values[(size_t) f * 2]), lMax = std::max<int>(lMax, values[(size_t) f * 2]);
            rMin = std::min<int>(rMin, values[(size_t) f * 2 + 1]), rMax = std::max<int>(rMax, values[(size_t) f * 2 + 1]);
        }
        const auto peaks = buffer->findPeaks(start, end);
        EXPECT_EQ(std::vector<int>({ peaks.leftMin, peaks.leftMax, peaks.rightMin, peaks.rightMax }),
                  std::vector<int>({ lMin, lMax, rMin, rMax }))
            << start << ".." << end;
    }
}

//==============================================================================
using NotePreview = PreviewFixture;

TEST_F(NotePreview, TheVoiceRestartsFromSilenceForEachNoteAndOnlyTheActiveNoteEndsIt)
{
    auto* device = openDevice(44100, 256);
    ASSERT_NE(device, nullptr);
    const auto trackId = manager.createTrack("midi", "Keys", -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    const auto audioId = manager.createTrack("audio", "Vox", -1, {}, {}, {}, 1).getProperty("id", {}).toString();
    auto& voice = manager.getPreviewSynth();

    manager.previewMidiNoteOn(trackId, 60, 127);
    EXPECT_TRUE(voice.isNoteActive());
    EXPECT_EQ(voice.getNote(), 60);
    // Twenty blocks are about 116 ms, time for the note to become clearly audible before it is cut
    // off by the next one.
    collect(*device, 20);
    EXPECT_GT(device->getLastOutput().getMagnitude(0, 256), 0.05f);

    // The second note starts at phase and envelope zero: its first sample is silent.
    manager.previewMidiNoteOn(trackId, 300, 0);   // clamped to 127, velocity 1
    EXPECT_EQ(voice.getNote(), 127);
    device->step(1);
    EXPECT_EQ(device->getLastOutput().getSample(0, 0), 0.0f);
    // A phase reset alone would explain the zero at sample 0. At standard tuning note 127 moves
    // over a quarter of a cycle per sample, so a tiny sample 1 shows that the envelope restarted
    // as well.
    EXPECT_LT(std::abs(device->getLastOutput().getSample(0, 1)), 1.0e-5f);

    manager.previewMidiNoteOff(trackId, 60);   // not the active note
    EXPECT_TRUE(voice.isNoteActive());
    manager.previewMidiNoteOff(trackId, 400);  // clamped: the active one
    EXPECT_FALSE(voice.isNoteActive());
    // The voice has no release tail: the first block after the note ends is already all zero.
    device->step(1);
    EXPECT_EQ(device->getLastOutput().getMagnitude(0, 256), 0.0f);

    // Audio and unknown tracks only end the note that sounded.
    manager.previewMidiNoteOn(trackId, 64, 100);
    manager.previewMidiNoteOn(audioId, 65, 100);
    EXPECT_FALSE(voice.isNoteActive());
    // A fresh note must be sounding first, or the unknown track would have nothing to end and the
    // check would pass for free.
    manager.previewMidiNoteOn(trackId, 66, 100);
    manager.previewMidiNoteOn("no such track", 67, 100);
    EXPECT_FALSE(voice.isNoteActive());
}

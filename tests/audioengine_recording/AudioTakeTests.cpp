// Audio takes recorded from the stepped test device: the capture starts at the
// punch-in sample exactly, the kept take becomes a clip offset by the device's
// round trip, and a discarded take leaves nothing behind.
#include "tests/audioengine_devices/DeviceFixture.h"

#include "audioengine/recording/AudioTakeRecorder.h"
#include "tests/audioengine_recording/StalledTakeWriter.h"

#include <unistd.h>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Gives each sample a value that tells its position: sample 480 is 0.00048 on channel 0 and
// 0.00096 on channel 1. Neighbours differ by at least 0.000001, well over the 2e-7 tolerance used
// below, so a shift by one sample fails. Only sample 0 is exactly zero.
float inputRamp (int channel, juce::int64 i) { return (float) (channel + 1) * (float) i / 1000000.0f; }
}

// Opens a 48 kHz device with blocks of 128 that advances only when a test calls step(), so sample
// counts are exact. Its latencies of 16 and 32 samples add up to the 48-sample round trip the
// first test expects.
struct AudioTakeTest : public DeviceFixture
{
    PacedAudioDevice* device = nullptr;

    void SetUp() override
    {
        PacedAudioDeviceType::Options options;
        options.inputLatency = 16;
        options.outputLatency = 32;
        device = openPaced (options, 48000, 128);
        ASSERT_NE (device, nullptr) << openError;
        device->setInputGenerator (inputRamp);
        ASSERT_GT (devices().getNumWaveInDevices(), 0);
        // Sends takes to the temporary folder. For a new edit and a track named "Vox" the mask
        // yields "Untitled_Vox_Take_1.wav".
        devices().getWaveInDevice (0)->setRecordingFileMask ((temp / "%edit%_%track%_Take_%take%").getFullPathName());
    }

    // Returns one vector per channel, or none if the file can't be read, so callers assert the
    // channel count before they index.
    std::vector<std::vector<float>> readFile (const juce::File& f)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> b ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&b, 0, b.getNumSamples(), 0, true, true);
        std::vector<std::vector<float>> out ((size_t) b.getNumChannels());
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            out[(size_t) ch].assign (b.getReadPointer (ch), b.getReadPointer (ch) + b.getNumSamples());
        return out;
    }
};

// Checks that the punch-in trims the file itself, while the round trip appears only as the clip's
// offset and leaves the recorded samples unshifted.
TEST_F (AudioTakeTest, AKeptTakeStartsAtThePunchInSampleAndIsOffsetByTheRoundTrip)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->setName ("Vox");

    // 480 samples: not on a block boundary.
    auto punchIn = TimePosition::fromSeconds (480.0 / 48000.0);
    AudioTakeRecorder recorder (edit, *devices().getWaveInDevice (0), *track, punchIn);
    ASSERT_TRUE (recorder.start().wasOk());
    EXPECT_EQ (recorder.getFile().getFileName(), "Untitled_Vox_Take_1.wav");

    edit.getTransport().play();
    // 20 blocks are 2,560 samples. The punch-in at 480 falls 96 samples into the fourth block,
    // which leaves 2,080 to record.
    device->step (20);
    auto clip = recorder.stop (false);

    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (recorder.getDroppedSamples(), 0);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), punchIn.inSeconds(), 1e-12);
    EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), (2560.0 - 480.0) / 48000.0, 1e-12);
    EXPECT_NEAR (clip->getPosition().offset.inSeconds(), 48.0 / 48000.0, 1e-12);

    auto channels = readFile (recorder.getFile());
    ASSERT_EQ (channels.size(), 2u);
    ASSERT_EQ (channels[0].size(), 2080u);
    for (size_t j = 0; j < channels[0].size(); ++j)
    {
        ASSERT_NEAR (channels[0][j], inputRamp (0, 480 + (juce::int64) j), 2e-7) << j;
        ASSERT_NEAR (channels[1][j], inputRamp (1, 480 + (juce::int64) j), 2e-7) << j;
    }
}

TEST_F (AudioTakeTest, AudioDroppedWhileTheWriterStallsBecomesSilenceAndLaterAudioStaysInPlace)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    AudioTakeRecorder recorder (edit, *devices().getWaveInDevice (0), *track, {});
    // Holds the writer before the recorder starts; if it drained even a few blocks first, the
    // exact drop count below would not hold.
    StalledTakeWriter stall;
    ASSERT_TRUE (stall.isHolding());
    ASSERT_TRUE (recorder.start().wasOk());
    edit.getTransport().play();

    // Four seconds of FIFO (191,999 samples) take 1,499 blocks of 128; the rest drops.
    int blocks = 1600;
    device->step (blocks);
    // 1,499 blocks fill 191,872 samples and leave room for 127, one too few for another block. A
    // block is dropped whole, so the other 101 of the 1,600 are lost.
    EXPECT_EQ (recorder.getDroppedSamples(), 101 * 128);
    EXPECT_FALSE (recorder.isWriterCaughtUp());

    stall.release();
    // Keeps the device running while the writer drains, counting each extra block so that the
    // expected length stays right. The limit of 4,000 rounds makes a stuck writer fail the test
    // instead of hanging it.
    for (int i = 0; i < 4000 && ! recorder.isWriterCaughtUp(); ++i, ++blocks)
    {
        juce::Thread::sleep (1);
        device->step (1);
    }
    ASSERT_TRUE (recorder.isWriterCaughtUp());
    // Ten blocks recorded after the backlog is gone; these 1,280 samples must all be real audio,
    // which the loop below checks.
    device->step (10);
    blocks += 10;
    // Read again because blocks stepped during the drain may have been dropped as well.
    const auto dropped = recorder.getDroppedSamples();
    auto clip = recorder.stop (false);

    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (recorder.getDroppedSeconds(), (double) dropped / 48000.0, 1e-12);
    const auto total = (size_t) blocks * 128;
    EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), (double) total / 48000.0, 1e-12);
    auto channels = readFile (recorder.getFile());
    ASSERT_EQ (channels.size(), 2u);
    ASSERT_EQ (channels[0].size(), total) << "the dropped stretch is kept as silence";

    // Every sample is the input at its own position or silence; only the
    // dropped ones are silent, and everything after them is in place.
    juce::int64 silent = 0;
    // Starts at 1 because the ramp is zero at sample 0, which would count as silence.
    for (size_t j = 1; j < total; ++j)
    {
        const bool isSilent = channels[0][j] == 0.0f;
        silent += isSilent ? 1 : 0;
        // Demands real input in the first 1,499 blocks and the last 1,280 samples. In between,
        // silence is accepted, but any sound must match its own position.
        if (! isSilent || j < 1499u * 128u || j >= total - 1280)
            ASSERT_NEAR (channels[0][j], inputRamp (0, (juce::int64) j), 2e-7) << j;
        // A drop has to hit both channels at the same samples.
        ASSERT_NEAR (channels[1][j], isSilent ? 0.0f : inputRamp (1, (juce::int64) j), 2e-7) << j;
    }
    // Ties the silence found in the file to the reported count, so neither unreported gaps nor
    // overstated drops get through.
    EXPECT_EQ (silent, dropped);
}

TEST_F (AudioTakeTest, ADiscardedTakeLeavesNoClipAndNoFile)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    AudioTakeRecorder recorder (edit, *devices().getWaveInDevice (0), *track, {});
    ASSERT_TRUE (recorder.start().wasOk());
    edit.getTransport().play();
    // The transport is playing, so there is captured audio for the discard to remove.
    device->step (8);

    EXPECT_EQ (recorder.stop (true), nullptr);
    EXPECT_FALSE (recorder.getFile().exists());
    EXPECT_TRUE (track->getClips().isEmpty());
}

TEST_F (AudioTakeTest, NothingIsCapturedWhileStoppedAndASecondTakeGetsTheNextNumber)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->setName ("Vox");

    AudioTakeRecorder first (edit, *devices().getWaveInDevice (0), *track, {});
    ASSERT_TRUE (first.start().wasOk());
    device->step (4);   // transport stopped: no capture
    // Nothing was captured, so even a stop that asks to keep the take returns no clip and removes
    // the file, which frees number 1 again.
    EXPECT_EQ (first.stop (false), nullptr);
    EXPECT_FALSE (first.getFile().exists());

    AudioTakeRecorder kept (edit, *devices().getWaveInDevice (0), *track, {});
    ASSERT_TRUE (kept.start().wasOk());
    // Started while kept is still recording: the file kept made at its start already holds number
    // 1, although no audio has reached it.
    AudioTakeRecorder second (edit, *devices().getWaveInDevice (0), *track, {});
    ASSERT_TRUE (second.start().wasOk());
    EXPECT_EQ (second.getFile().getFileName(), "Untitled_Vox_Take_2.wav");
    second.stop (true);
    kept.stop (true);
}

// A take never goes into a file it did not make: a name already taken (a
// link to nothing included) gives the next number, and nothing is written
// where the link points.
TEST_F (AudioTakeTest, ATakeIsMadeUnderAFreeNameAndNeverThroughALink)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->setName ("Vox");
    const auto pointedAt = temp / "elsewhere.wav";
    // The link's target does not exist. An existence check that follows links would call this name
    // free, and opening it for writing would create the target.
    ASSERT_EQ (::symlink (pointedAt.getFullPathName().toRawUTF8(), (temp / "Untitled_Vox_Take_1.wav").getFullPathName().toRawUTF8()), 0);
    (temp / "Untitled_Vox_Take_2.wav").replaceWithText ("the user's");

    AudioTakeRecorder take (edit, *devices().getWaveInDevice (0), *track, {});
    ASSERT_TRUE (take.start().wasOk());
    EXPECT_EQ (take.getFile().getFileName(), "Untitled_Vox_Take_3.wav");
    take.stop (true);
    // Neither the link's target nor the user's file may be touched, not by the start and not by
    // the discard.
    EXPECT_FALSE (pointedAt.exists());
    EXPECT_EQ ((temp / "Untitled_Vox_Take_2.wav").loadFileAsString(), "the user's");
}

// The take used to be read back by its old name: a folder moved or removed
// while recording counted as a disk that had filled up, and the take was
// dropped. It is kept through the file it was writing.
TEST_F (AudioTakeTest, ATakeWhoseFolderIsMovedOrRemovedWhileRecordingIsKeptWhereItIs)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    edit.getTransport().play();

    for (const bool removed : { false, true })
    {
        SCOPED_TRACE (removed ? "removed" : "moved");
        const auto folder = temp / (removed ? "removed" : "moved");
        ASSERT_TRUE (folder.createDirectory().wasOk());
        // Each round records into its own folder, so moving or deleting it affects no other take.
        devices().getWaveInDevice (0)->setRecordingFileMask (folder.getChildFile ("%edit%_%track%_Take_%take%").getFullPathName());

        AudioTakeRecorder recorder (edit, *devices().getWaveInDevice (0), *track, {});
        ASSERT_TRUE (recorder.start().wasOk());
        device->step (20);
        // Read while the folder is still in place, since this is the name the relocation must
        // report as recordedAs.
        const auto made = recorder.getFile();
        const auto elsewhere = temp / "elsewhere";
        if (removed)
            ASSERT_TRUE (folder.deleteRecursively());
        else
            ASSERT_TRUE (folder.moveFileTo (elsewhere));
        // Another 20 blocks arrive with the folder gone, so the take has to hold 5,120 samples
        // from both sides of the change.
        device->step (20);
        auto clip = recorder.stop (false);

        ASSERT_NE (clip, nullptr) << "the take is kept";
        // A moved take is expected in the folder's new place under its old file name. A removed
        // one has to be back at its original path, with the audio recorded before the deletion
        // included.
        const auto keptAt = removed ? made : elsewhere.getChildFile (made.getFileName());
        ASSERT_TRUE (recorder.getRelocation().has_value());
        EXPECT_EQ (recorder.getRelocation()->recordedAs, made);
        EXPECT_EQ (recorder.getRelocation()->keptAt, keptAt);
        EXPECT_EQ (recorder.getRelocation()->removed, removed);
        EXPECT_EQ (clip->getAudioFile(), keptAt) << "the region plays the file where it is";
        EXPECT_EQ (recorder.getUnwrittenSeconds(), 0.0) << "no disk filled up";
        const auto channels = readFile (keptAt);
        ASSERT_EQ (channels.size(), 2u);
        EXPECT_EQ (channels[0].size(), (size_t) (40 * 128)) << "the whole take, also what came after the move";
        EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), 40.0 * 128.0 / 48000.0, 1e-12);
    }
}

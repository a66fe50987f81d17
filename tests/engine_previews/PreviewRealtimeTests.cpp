// The three preview callbacks allocate nothing and take no lock, whatever
// the previews do between blocks: starts, seeks, starvation, ends and notes.
#include "tests/engine_previews/PreviewFixture.h"

#include "engine/LiveAudioBuffer.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"
#include "tests/support/RealtimeCounters.h"

using namespace tarnvelle::test;

using PreviewRealtime = PreviewFixture;

TEST_F(PreviewRealtime, FilePreviewStreamPreviewAndVoiceAllocateAndLockNothing)
{
    auto* device = openDevice(48000, 256);
    ASSERT_NE(device, nullptr);

    // A FLAC file at another rate: decoded ahead on "PreviewRead" and resampled.
    const auto wav = writeWav("noise", 44100, 2, 3 * 44100, [](int ch, int i) { return 0.2f * std::sin(0.01f * (float) (i + ch)); });
    auto flac = temp / "noise.flac";
    {
        // The scope destroys the writer before playback starts, so the FLAC file is finished and
        // closed when the player opens it.
        juce::FlacAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader(manager.getFormatManager().createReaderFor(wav));
        std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(flac.createOutputStream().release(), 44100, 2, 24, {}, 5));
        ASSERT_TRUE(reader != nullptr && writer != nullptr);
        // A length of -1 copies everything from sample 0 to the end of the reader.
        writer->writeFromAudioReader(*reader, 0, -1);
    }

    const auto trackId = manager.createTrack("midi", "Keys", -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    PreviewPlayer files(manager);
    StreamingPreviewPlayer streams(manager.getAudioDeviceManager());
    auto buffer = std::make_shared<LiveAudioBuffer>(22050, 2);
    // One second of 16-bit stereo at 22050 Hz, four bytes per frame, so each append adds exactly
    // one second.
    std::vector<char> second((size_t) 22050 * 4, 3);
    buffer->appendInterleaved16(second.data(), second.size());

    ASSERT_TRUE(files.play(flac, 0.0));
    streams.start(buffer, 0.0);
    device->step(2);   // the callbacks' first blocks after attaching

    // The counters are cleared only after the attach blocks, so setup and the first callbacks are
    // not counted.
    realtimeAllocations = 0;
    realtimeLocks = 0;
    for (int block = 0; block < 2000; ++block)
    {
        device->step(1);

        // Message-thread work between blocks.
        if (block % 97 == 0)
            files.seek((block % 5) * 0.5);
        // These seeks stop before block 1500, so none can pull the stream back after the final
        // seek.
        if (block % 131 == 0 && block < 1500)
            streams.seek(block % 3 * 0.4);
        if (block % 50 == 0)
            manager.previewMidiNoteOn(trackId, 48 + block % 24, 100);
        // Takes 25 off again to find the note started 25 blocks earlier: block 75 ends note 48 +
        // 50 % 24 = 50, which block 50 began.
        if (block % 50 == 25)
            manager.previewMidiNoteOff(trackId, 48 + (block - 25) % 24);
        if (block % 300 == 0 && ! buffer->isComplete())
            buffer->appendInterleaved16(second.data(), second.size());   // the stream grows, then starves
        if (block == 1500)
        {
            // Seven seconds have arrived by now, the append in this same pass included. From 5.5 s
            // that leaves 1.5 s, and the 499 blocks still to come last about 2.7 s, so the stream
            // is sure to end inside the counted loop.
            buffer->markComplete();
            streams.seek(5.5);
        }
        if (block % 400 == 399)
            files.resume();
    }

    EXPECT_EQ(realtimeAllocations.load(), 0);
    EXPECT_EQ(realtimeLocks.load(), 0);
    EXPECT_TRUE(streams.hasEnded());
}

// The "previewState" push: from the file preview or the live stream shown,
// forced or only on change, and the stop of a preview that reached its end.
#include "tests/window/WindowFixture.h"

#include "engine/LiveStreamManager.h"
#include "engine/PreviewPlayer.h"
#include "tests/support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
juce::File writeSilentWav(const juce::File& file, int numFrames)
{
    juce::AudioBuffer<float> buffer(2, numFrames);
    buffer.clear();
    juce::WavAudioFormat wav;
    // The writer takes over the released stream and deletes it. Its destructor also completes the
    // WAV header, so the file is ready to play only after this function has returned.
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(file.createOutputStream().release(), 44100, 2, 16, {}, 0));
    writer->writeFromAudioSampleBuffer(buffer, 0, numFrames);
    return file;
}
} // namespace

struct PreviewStateWindow : public WindowFixture
{
    // Parses the recorded scripts afresh on each call and keeps the data of the previewState ones
    // in push order. The result is a copy: fetch it again after a push, and expect the earlier
    // states still at the front.
    std::vector<juce::var> previewStates() const
    {
        std::vector<juce::var> states;
        for (const auto& script : scripts)
        {
            const auto envelope = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script));
            if (envelope["event"].toString() == "previewState")
                states.push_back(envelope["data"]);
        }
        return states;
    }

    tarnvelle::test::TempFolder temp;
};

TEST_F(PreviewStateWindow, AFilePreviewThatReachedItsEndIsShownEndedOnceAndStopped)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& player = window->getPreviewPlayer();
    ASSERT_TRUE(player.play(writeSilentWav(temp / "two.wav", 88200), 0.5));

    // Forced, so a state goes out regardless of what was shown before. It also becomes the
    // baseline that the unforced call below compares with.
    window->pushPreviewStateIfChanged(true);
    window->pushPreviewStateIfChanged(false);   // unchanged: not pushed
    auto states = previewStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE((bool) states[0]["playing"]);
    EXPECT_DOUBLE_EQ((double) states[0]["currentTimeSec"], 0.5);
    EXPECT_DOUBLE_EQ((double) states[0]["durationSec"], 2.0);
    EXPECT_FALSE((bool) states[0]["buffering"]);
    EXPECT_TRUE(window->previewNeedsWatching());

    // At its end: shown ended once, then stopped.
    player.pause();
    // The file lasts 2.0 s, so this seek lands exactly on its end. Pausing first keeps the
    // position independent of running playback.
    player.seek(2.0);
    // One unforced call does both steps: it pushes the ended state, because it differs from the
    // last one, and then unloads the player. That is why the push says ended while isLoaded() is
    // already false.
    window->pushPreviewStateIfChanged(false);
    states = previewStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE((bool) states[1]["ended"]);
    EXPECT_FALSE((bool) states[1]["playing"]);
    EXPECT_FALSE(player.isLoaded());
    EXPECT_FALSE(window->previewNeedsWatching());

    // With nothing loaded a forced push still goes out, but it describes an empty preview with
    // duration 0. The ended flag is not carried over from the push before.
    window->pushPreviewStateIfChanged(true);
    states = previewStates();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_FALSE((bool) states[2]["playing"]);
    EXPECT_FALSE((bool) states[2]["ended"]);
    EXPECT_EQ((double) states[2]["durationSec"], 0.0);
}

TEST_F(PreviewStateWindow, ALiveStreamWaitingForAudioShowsPlayingAndBuffering)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& streams = window->getLiveStreamManager();
    LiveStreamManager::OpenRequest request;
    request.kind = 2;
    // No audio is expected from this address, so the stream stays in the waiting state that the
    // test needs.
    request.url = "http://127.0.0.1:9/nothing-listens";
    request.autoPlay = true;
    const auto id = streams.open(request);
    // With autoPlay set, open() leaves the new stream pending rather than playing, and a pending
    // stream is already enough for the preview to need watching.
    EXPECT_EQ(streams.getPendingPlayId(), id);
    EXPECT_TRUE(window->previewNeedsWatching());

    window->pushPreviewStateIfChanged(false);
    const auto states = previewStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE((bool) states[0]["playing"]);
    EXPECT_TRUE((bool) states[0]["buffering"]);
    EXPECT_FALSE((bool) states[0]["ended"]);
    streams.closeAll();
}


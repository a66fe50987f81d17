// The "previewState" push: what the page's preview transport shows, from the
// live stream while one is previewed or waits for its audio, else from the
// file preview.
#include "app/window/MainWindow.h"

#include "engine/LiveAudioBuffer.h"
#include "engine/LiveStreamManager.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"

namespace
{
juce::String textOf(const juce::var& value)
{
    return juce::JSON::toString(value);
}
} // namespace

// previewWasPlaying keeps the answer true for one more push after a player stops without reaching
// its end: pushPreviewStateIfChanged then reports the stopped state and clears the flag.
bool MainWindow::previewNeedsWatching() const
{
    return previewPlayer.isPlaying() || previewPlayer.hasEnded() || streamingPreviewPlayer.hasBuffer()
           || liveStreamManager.hasPendingPlay() || previewWasPlaying;
}

void MainWindow::pushPreviewStateIfChanged(bool force)
{
    // A pending play counts as live before its buffer exists, so the file preview's state is not
    // shown while the stream waits for audio.
    const bool live = streamingPreviewPlayer.hasBuffer() || liveStreamManager.hasPendingPlay();
    bool playing = false, ended = false, buffering = false, sourcePlaying = false;
    double currentTimeSec = 0.0, durationSec = 0.0;

    if (live)
    {
        const auto& buffer = streamingPreviewPlayer.getBuffer();
        ended = streamingPreviewPlayer.hasEnded();
        sourcePlaying = streamingPreviewPlayer.isPlaying();
        // A stream that waits for its first audio shows as playing.
        playing = buffer != nullptr ? sourcePlaying && ! ended : true;
        if (buffer != nullptr)
        {
            const auto rate = buffer->getSampleRate();
            const auto readable = buffer->getFramesReadable();
            const auto position = streamingPreviewPlayer.getPosition();
            currentTimeSec = position / rate;
            const auto& shownId = liveStreamManager.getPlayingId().isNotEmpty() ? liveStreamManager.getPlayingId()
                                                                                : liveStreamManager.getPendingPlayId();
            // The duration is the audio readable so far, and stays 0 for a stream that reports
            // none. With 96000 readable frames at 48000 per second it is 2.0 seconds.
            if (liveStreamManager.streamReportsDuration(shownId))
                durationSec = (double) readable / rate;
            // Buffering means the position is within one frame of the readable end of an
            // unfinished stream. With 48000 readable frames, position 47999 counts and 47998 does
            // not.
            buffering = ! ended && sourcePlaying && ! buffer->isComplete() && position + 1.0 >= (double) readable;
        }
        else
        {
            buffering = ! ended;
        }
    }
    else
    {
        ended = previewPlayer.hasEnded();
        sourcePlaying = previewPlayer.isPlaying();
        playing = sourcePlaying && ! ended;
        currentTimeSec = previewPlayer.getCurrentTimeSec();
        durationSec = previewPlayer.getDuration();
    }

    auto state = std::make_unique<juce::DynamicObject>();
    state->setProperty("playing", playing);
    state->setProperty("currentTimeSec", currentTimeSec);
    state->setProperty("durationSec", durationSec);
    state->setProperty("ended", ended);
    state->setProperty("buffering", buffering);
    const juce::var value(state.release());
    const auto text = textOf(value);

    // A forced push stores its text too, so the next unforced call with the same state sends
    // nothing.
    if (force || text != lastPreviewText)
    {
        lastPreviewText = text;
        pushToJS("previewState", value);
    }

    // The ended state is pushed before the player is stopped, so the page still receives it.
    // Clearing previewWasPlaying keeps the stop to once per playback: a later call that still
    // finds the end goes to the other branch.
    if (ended && previewWasPlaying)
    {
        if (live)
            liveStreamManager.previewStopped();
        else
            previewPlayer.stop();
        previewWasPlaying = false;
    }
    else
    {
        previewWasPlaying = sourcePlaying && ! ended;
    }
}

tarnvelle::commands::PreviewCommands::Hooks MainWindow::makePreviewCommandHooks()
{
    tarnvelle::commands::PreviewCommands::Hooks hooks;
    hooks.pushPreviewState = [this] { pushPreviewStateIfChanged(true); };
    return hooks;
}

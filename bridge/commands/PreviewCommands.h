#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

class LiveStreamManager;
class PreviewPlayer;
class StreamingPreviewPlayer;

namespace tarnvelle::commands
{
// The "preview." and "liveStream." domains: the page auditions an audio file
// outside the edit, or plays generated audio while its stream still arrives.
// The five preview commands steer whichever player is active; the live-stream
// commands open, play and close streams. After each command the preview state
// is pushed even when unchanged, so the page's transport controls never wait
// for the next timer tick. Message thread only.
class PreviewCommands
{
public:
    struct Hooks
    {
        // Forces a "previewState" push.
        std::function<void()> pushPreviewState;
    };

    PreviewCommands(PreviewPlayer& files, StreamingPreviewPlayer& streams, LiveStreamManager& liveStreams, Hooks hooks);

    // Any "preview." or "liveStream." method; the others answer their domain's unknown-method text.
    juce::var dispatch(const juce::String& method, const juce::var& params);

    // "Name: value\r\n" per header; line breaks removed, and colons from names,
    // so the page cannot add lines of its own to the stream's request.
    // Nothing when `headers` is neither absent nor an object of plain values.
    static std::optional<juce::String> headerLines(const juce::var& headers);

private:
    // The stream side is active while a stream buffer plays or a stream waits for its audio.
    bool liveActive() const;
    juce::var play(const juce::var& params);
    juce::var openStream(const juce::var& params);
    void push();

    PreviewPlayer& filePlayer;
    StreamingPreviewPlayer& streamPlayer;
    LiveStreamManager& liveStreams;
    Hooks hooks;
};
} // namespace tarnvelle::commands

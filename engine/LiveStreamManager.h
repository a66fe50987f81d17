#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <utility>

#include "engine/StreamingPreviewPlayer.h"

// Keeps live streams playing through the streaming preview player and tells
// the page about them through the push function.
class LiveStreamManager
{
public:
    using PushFunction = std::function<void(const juce::String& event, const juce::var& data)>;

    LiveStreamManager(StreamingPreviewPlayer& player, PushFunction pushFunction)
        : streamingPlayer(player), push(std::move(pushFunction))
    {
    }

    // No stream is ever open yet, so there is nothing to close.
    void stopAll() noexcept { streamingPlayer.stop(); }

private:
    StreamingPreviewPlayer& streamingPlayer;
    PushFunction push;
};

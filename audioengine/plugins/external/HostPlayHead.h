#pragma once

#include "audioengine/plugins/PluginRenderContext.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace audioengine
{
class Edit;

// What a hosted plug-in asks of the host's transport. The processing thread
// fills it in before each call into the plug-in, from the block's edit time,
// the tempo map's published snapshot and the transport's loop, without
// allocating; the plug-in reads it during that call.
class HostPlayHead : public juce::AudioPlayHead
{
public:
    explicit HostPlayHead (Edit&);

    void update (const PluginRenderContext&, double sampleRate) noexcept;

    juce::Optional<PositionInfo> getPosition() const override { return info; }

private:
    Edit& edit;
    PositionInfo info;
};
} // namespace audioengine

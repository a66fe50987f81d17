/*
 * Mixes a stereo block in place through a 2x2 gain matrix: applyToBuffer reads the parameters once
 * per block, gainsFor turns each input channel's pan into a left and right gain, and the loop sums
 * both channels into each output.
 */
#include "plugins/builtin/ChannelPanPlugin.h"

#include <cmath>

namespace tarnvelle
{
ChannelPanPlugin::ChannelPanPlugin(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    panL = addFloatParam("panL", "Pan L", { -1.0f, 1.0f }, -1.0f);
    panR = addFloatParam("panR", "Pan R", { -1.0f, 1.0f }, 1.0f);
    depth = addFloatParam("depth", "Pan Depth", { -6.0f, 0.0f }, -3.0f);
}

void ChannelPanPlugin::gainsFor(float pan, float depthDb, float& left, float& right) noexcept
{
    // share^k gives 1 at the hard side and 0.5^k in the centre, with k = -depth / 6:
    // the same centre gains as the track fader's laws (-3 dB -> 0.7071, -6 dB -> 0.5).
    auto k = depthDb < 0.0f ? -depthDb / 6.0f : 0.0f;
    auto shareLeft = juce::jlimit(0.0f, 1.0f, (1.0f - pan) * 0.5f);
    auto shareRight = 1.0f - shareLeft;
    // With k = 0, std::pow(0, 0) would give 1 and leak a hard-panned channel into the far side, so
    // a zero share is set to 0 explicitly.
    left = k > 0.0f ? std::pow(shareLeft, k) : (shareLeft > 0.0f ? 1.0f : 0.0f);
    right = k > 0.0f ? std::pow(shareRight, k) : (shareRight > 0.0f ? 1.0f : 0.0f);
}

void ChannelPanPlugin::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    auto* buffer = rc.destBuffer;
    if (buffer == nullptr || buffer->getNumChannels() < 2 || rc.bufferNumSamples <= 0)
        return;

    auto d = depth->getCurrentValue();
    float lL, lR, rL, rR;
    gainsFor(panL->getCurrentValue(), d, lL, lR);
    gainsFor(panR->getCurrentValue(), d, rL, rR);

    auto* left = buffer->getWritePointer(0, rc.bufferStartSample);
    auto* right = buffer->getWritePointer(1, rc.bufferStartSample);

    for (int i = 0; i < rc.bufferNumSamples; ++i)
    {
        // Both inputs are copied first, because the right output still needs the old left[i] after
        // it is overwritten.
        auto inL = left[i], inR = right[i];
        left[i] = inL * lL + inR * rL;
        right[i] = inL * lR + inR * rR;
    }
}
} // namespace tarnvelle

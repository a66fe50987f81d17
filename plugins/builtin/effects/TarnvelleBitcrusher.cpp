/*
 * Quantises and holds samples of up to two channels in place. One counter picks the capture
 * instants for both channels; it and the held values carry over between blocks, so the hold
 * pattern ignores block borders until prepareToPlay clears it.
 */
#include "plugins/builtin/effects/TarnvelleBitcrusher.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
TarnvelleBitcrusher::TarnvelleBitcrusher(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("bitDepth", "Bit Depth", 1.0f, 16.0f, 8.0f, 1.0f);
    addFloatParam("sampleRateReduction", "Rate Reduction", 1.0f, 50.0f, 1.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
}

TarnvelleBitcrusher::~TarnvelleBitcrusher() = default;

void TarnvelleBitcrusher::prepareToPlay(double, int)
{
    held[0] = held[1] = 0.0f;
    counter = 0;
}

void TarnvelleBitcrusher::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(buffer.getNumChannels(), 2);
    if (channels < 1)
        return;

    const int bits = std::clamp((int) lookUpParamValue("bitDepth"), 1, 16);
    const int reduction = std::max(1, (int) lookUpParamValue("sampleRateReduction"));
    const float mix = lookUpParamValue("mix") / 100.0f;
    const float q = std::ldexp(1.0f, bits - 1);

    float* data[2] = { buffer.getWritePointer(0), channels > 1 ? buffer.getWritePointer(1) : nullptr };

    for (int i = 0; i < numSamples; ++i)
    {
        // With a reduction of 4, the first capture after prepareToPlay is the fourth sample, and
        // the held value is 0 until then. The >= captures at once if the reduction drops below the
        // running count.
        const bool capture = ++counter >= reduction;
        if (capture)
            counter = 0;

        for (int ch = 0; ch < channels; ++ch)
        {
            const float x = data[ch][i];
            // At 8 bits q is 128: 0.5 is kept exactly, while 1.0 rounds to 128, is limited to 127
            // and comes out as about 0.992.
            if (capture)
                held[ch] = std::clamp(std::round(x * q), -q, q - 1.0f) / q;   // halves away from zero
            data[ch][i] = x * (1.0f - mix) + held[ch] * mix;
        }
    }
}
} // namespace tarnvelle

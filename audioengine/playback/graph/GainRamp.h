#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace audioengine
{
// A gain that does not move over the block is from + 0 at every sample
// (whatever the sign of the zero): that multiplier, or false when it moves.
inline bool steadyGainOf (int numSamples, float from, float to, float& multiplier) noexcept
{
    if ((to - from) / (float) numSamples != 0.0f)
        return false;

    multiplier = from + 0.0f;
    return true;
}

// Multiplies a block by a gain moving linearly from `from` (at sample 0)
// towards `to`: sample k of n takes from + (to - from) * k / n.
inline void applyGainRamp (float* samples, int numSamples, float from, float to) noexcept
{
    // A steady gain: one vector multiply gives the same samples as the loop below.
    if (float steady; steadyGainOf (numSamples, from, to, steady))
    {
        juce::FloatVectorOperations::multiply (samples, steady, numSamples);
        return;
    }

    const auto step = (to - from) / (float) numSamples;

    for (int k = 0; k < numSamples; ++k)
        samples[k] *= from + step * (float) k;
}
} // namespace audioengine

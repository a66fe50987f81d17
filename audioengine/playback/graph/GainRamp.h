#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace audioengine
{
// Multiplies a block by a gain moving linearly from `from` (at sample 0)
// towards `to`: sample k of n takes from + (to - from) * k / n.
inline void applyGainRamp (float* samples, int numSamples, float from, float to) noexcept
{
    const auto step = (to - from) / (float) numSamples;

    // A gain that does not move is from + 0 at every sample (whatever the
    // sign of the zero), so one vector multiply by that value gives the same
    // samples as the loop below.
    if (step == 0.0f)
    {
        juce::FloatVectorOperations::multiply (samples, from + 0.0f, numSamples);
        return;
    }

    for (int k = 0; k < numSamples; ++k)
        samples[k] *= from + step * (float) k;
}
} // namespace audioengine

#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace tarnvelle::saturation
{
// The waveshapers' curves. Character 0 is symmetric; 1 squashes the negative
// half harder (by `negativeScale`); 2 and above clip hard, unless the effect
// has no hard clip, in which case it keeps the asymmetric curve.
inline float curve(float kx, float character, float negativeScale, bool hardClipFromTwo) noexcept
{
    if (character <= 0.5f)
        return std::tanh(kx);
    if (character < 1.5f || ! hardClipFromTwo)
        return kx > 0.0f ? std::tanh(kx) : std::tanh(negativeScale * kx) / negativeScale;
    return std::clamp(kx, -1.0f, 1.0f);
}

// A second-order Butterworth low-pass written in place into a shared
// coefficient set (no allocation). The cut-off stays below Nyquist.
inline void designLowPass(juce::dsp::IIR::Coefficients<float>& coefficients, float cutoff, double sampleRate) noexcept
{
    const float fs = (float) sampleRate;
    const float fc = std::min(cutoff, 0.49f * fs);
    const float K = 1.0f / std::tan(juce::MathConstants<float>::pi * fc / fs);
    const float n = 1.0f / (1.0f + 1.4142135f * K + K * K);
    auto* c = coefficients.coefficients.getRawDataPointer();   // b0 b1 b2 a1 a2, a0 = 1
    c[0] = n;
    c[1] = 2.0f * n;
    c[2] = n;
    c[3] = 2.0f * n * (1.0f - K * K);
    c[4] = (1.0f - 1.4142135f * K + K * K) * n;
}

inline float decibelsToGain(float db) noexcept { return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }
} // namespace tarnvelle::saturation

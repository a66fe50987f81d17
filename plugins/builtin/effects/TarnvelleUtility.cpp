/*
 * Holds two stereo level processors that work in place and share dbToGain. The first turns its
 * gain and pan settings into three target gains, which linear smoothers approach sample by sample;
 * gain and polarity are applied first, then pan, then mono or width, so a mono sum contains the
 * panned levels. Its prepareToPlay must run before processing, as it sets the ramp length. The
 * second keeps no state between blocks and folds all its settings into four factors before its
 * loop.
 */
#include "plugins/builtin/effects/TarnvelleUtility.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
// Levels of -100 dB and below, and NaN, become true silence rather than a tiny gain. For example,
// -6 dB gives 10^-0.3, about 0.501.
float dbToGain(float db) noexcept
{
    return db > -100.0f ? std::pow(10.0f, db * 0.05f) : 0.0f;
}
} // namespace

TarnvelleUtility::TarnvelleUtility(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("gain", "Gain", -24.0f, 24.0f, 0.0f, 0.5f);
    addFloatParam("pan", "Pan", -100.0f, 100.0f, 0.0f, 1.0f);
    addFloatParam("phaseInvertL", "Phase Invert L", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("phaseInvertR", "Phase Invert R", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("width", "Width", 0.0f, 200.0f, 100.0f, 1.0f);
    addFloatParam("mono", "Mono", 0.0f, 1.0f, 0.0f, 1.0f);
}

TarnvelleUtility::~TarnvelleUtility() = default;

// Turns the gain and pan settings into the values the smoothers aim for. prepareToPlay and
// processBlock both call it, so the starting gains and the later targets follow the same law. Pan
// 50 gives left cos(pi / 4), about 0.707, and right 1.
void TarnvelleUtility::targets(float& gain, float& leftGain, float& rightGain) const noexcept
{
    gain = dbToGain(lookUpParamValue("gain"));
    const float p = lookUpParamValue("pan") / 100.0f;

    if (p < -1.0f)
    {
        leftGain = 1.0f;
        rightGain = 0.0f;
    }
    else if (p > 1.0f)
    {
        leftGain = 0.0f;
        rightGain = 1.0f;
    }
    else
    {
        // Only the far side is attenuated.
        auto c = std::cos(p * 0.5f * juce::MathConstants<float>::pi);
        // In float, the cosine at p = 1 or -1 lands slightly below zero, which would leave a faint
        // inverted signal on the far side. The negated test also turns NaN into 0.
        if (! (c > 0.0f))
            c = 0.0f;
        leftGain = p > 0.0f ? c : 1.0f;
        rightGain = p < 0.0f ? c : 1.0f;
    }
}

void TarnvelleUtility::prepareToPlay(double rate, int)
{
    float g, l, r;
    targets(g, l, r);
    // The ramp is counted in samples, 960 at 48 kHz, so reset takes its step-count overload.
    const int ramp = (int) std::floor(0.02 * rate);

    for (auto [smoother, value] : { std::pair { &gainSmoother, g }, { &leftSmoother, l }, { &rightSmoother, r } })
    {
        smoother->reset(ramp);
        // Start at the current settings, so that playback doesn't begin with a glide.
        smoother->setCurrentAndTargetValue(value);
    }
}

void TarnvelleUtility::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    const bool invertL = lookUpParamValue("phaseInvertL") >= 0.5f;
    const bool invertR = lookUpParamValue("phaseInvertR") >= 0.5f;
    const bool mono = lookUpParamValue("mono") >= 0.5f;
    const float w = lookUpParamValue("width") / 100.0f;

    float g, l, r;
    targets(g, l, r);
    // A changed target starts a new full-length ramp from wherever the smoother stands, so a
    // change in mid-glide causes no jump. This happens before the check for an empty block, so
    // such a block still updates the targets.
    gainSmoother.setTargetValue(g);
    leftSmoother.setTargetValue(l);
    rightSmoother.setTargetValue(r);

    if (firstBlock)
    {
        // Current and target values now agree, so a buffer with samples takes the settled path
        // below.
        gainSmoother.setCurrentAndTargetValue(g);
        leftSmoother.setCurrentAndTargetValue(l);
        rightSmoother.setCurrentAndTargetValue(r);
    }

    float* left = buffer.getNumChannels() > 0 ? buffer.getWritePointer(0) : nullptr;
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer(1) : nullptr;

    if (n <= 0)
        return;

    // All three must have settled, because this path reads only the targets and doesn't advance
    // the smoothers.
    if (left != nullptr && ! gainSmoother.isSmoothing() && ! leftSmoother.isSmoothing() && ! rightSmoother.isSmoothing())
    {
        // Settled gains: the same products, one plain loop per step.
        const auto gain = gainSmoother.getTargetValue(), lg = leftSmoother.getTargetValue(), rg = rightSmoother.getTargetValue();
        const auto scale = [n](float* x, float factor, bool negate) {
            if (negate)
                for (int i = 0; i < n; ++i)
                    x[i] = -(x[i] * factor);
            else
                for (int i = 0; i < n; ++i)
                    x[i] *= factor;
        };
        scale(left, gain, invertL);
        if (right != nullptr)
        {
            scale(right, gain, invertR);
            if (lg != 1.0f)
                scale(left, lg, false);
            if (rg != 1.0f)
                scale(right, rg, false);
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            // Advance all three for every sample, even when there is no channel to write, so the
            // glides keep their timing.
            const auto gain = gainSmoother.getNextValue();
            const auto lg = leftSmoother.getNextValue();
            const auto rg = rightSmoother.getNextValue();

            if (left == nullptr)
                continue;

            left[i] = invertL ? -(left[i] * gain) : left[i] * gain;

            if (right != nullptr)
            {
                right[i] = invertR ? -(right[i] * gain) : right[i] * gain;

                // A mono buffer gets gain and polarity only.
                if (lg != 1.0f)
                    left[i] *= lg;
                if (rg != 1.0f)
                    right[i] *= rg;
            }
        }
    }

    // At width 1, mid + side and mid - side give back left and right, so the step can be skipped.
    // Mono takes precedence over width.
    if (right == nullptr || (w == 1.0f && ! mono))
        return;

    if (mono)
    {
        for (int i = 0; i < n; ++i)
            left[i] = right[i] = (left[i] + right[i]) * 0.5f;
    }
    else
    {
        // Width 0 leaves only the mid on both sides, and 2 doubles the side: left 1 and right 0
        // give mid 0.5 and side 1, hence 1.5 and -0.5.
        for (int i = 0; i < n; ++i)
        {
            const auto mid = (left[i] + right[i]) * 0.5f;
            const auto side = (left[i] - right[i]) * 0.5f * w;
            left[i] = mid + side;
            right[i] = mid - side;
        }
    }
}

//==============================================================================
TarnvelleStereoImager::TarnvelleStereoImager(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("width", "Width", 0.0f, 200.0f, 100.0f, 1.0f);
    addFloatParam("midGain", "Mid Gain", -12.0f, 12.0f, 0.0f, 0.5f);
    addFloatParam("sideGain", "Side Gain", -12.0f, 12.0f, 0.0f, 0.5f);
    addFloatParam("balance", "Balance", -100.0f, 100.0f, 0.0f, 1.0f);
}

TarnvelleStereoImager::~TarnvelleStereoImager() = default;

void TarnvelleStereoImager::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    if (buffer.getNumChannels() < 2)
        return;

    const float w = lookUpParamValue("width") / 100.0f;
    // The 0.5 that belongs to the mid and side averages is folded into the gains here, which saves
    // a multiplication per sample in the loop.
    const float midGain = dbToGain(lookUpParamValue("midGain")) * 0.5f;
    const float sideGain = dbToGain(lookUpParamValue("sideGain")) * 0.5f * w;
    const float b = lookUpParamValue("balance") / 100.0f;

    float leftGain, rightGain;

    if (b < -1.0f)
    {
        leftGain = 1.0f;
        rightGain = 0.0f;
    }
    else if (b > 1.0f)
    {
        leftGain = 0.0f;
        rightGain = 1.0f;
    }
    else
    {
        // Balance lowers the far side in a straight line and leaves the near side at 1: b = 0.5
        // gives left 0.5 and right 1.
        leftGain = b <= 0.0f ? 1.0f : 1.0f - b;
        rightGain = b >= 0.0f ? 1.0f : 1.0f + b;
    }

    auto* left = buffer.getWritePointer(0);
    auto* right = buffer.getWritePointer(1);

    // One plain loop the compiler vectorises.
    for (int i = 0; i < n; ++i)
    {
        const auto l = left[i], r = right[i];
        const auto mid = (l + r) * midGain;
        const auto side = (l - r) * sideGain;
        left[i] = (mid + side) * leftGain;
        right[i] = (mid - side) * rightGain;
    }
}
} // namespace tarnvelle

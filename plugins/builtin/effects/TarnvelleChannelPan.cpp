/*
 * Places the left and right inputs separately in the stereo field through a 2x2 gain matrix, then
 * applies a mute. The parameters become four target gains, ordered left-to-left, left-to-right,
 * right-to-left, right-to-right; processBlock glides towards them, and fades a later mute change
 * over one block. steadyStereoMix tells a caller when nothing is moving and hands out the four
 * weights, so the mix can be done elsewhere; it changes neither the gains nor the mute state.
 */
#include "plugins/builtin/effects/TarnvelleChannelPan.h"

#include <algorithm>
#include <cstring>

#include <cmath>

namespace tarnvelle
{
TarnvelleChannelPan::TarnvelleChannelPan(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    // With the default pans the matrix is 1, 0, 0, 1, so a stereo signal passes unchanged at any
    // depth.
    panL = addFloatParam("panL", "Left Pan", -1.0f, 1.0f, -1.0f, 0.0f);
    panR = addFloatParam("panR", "Right Pan", -1.0f, 1.0f, 1.0f, 0.0f);
    depth = addFloatParam("depth", "Pan Depth", -6.0f, -2.5f, -3.0f, 0.0f);
    trackMute = addFloatParam("trackMute", "Mute", 0.0f, 1.0f, 0.0f, 1.0f);
}

TarnvelleChannelPan::~TarnvelleChannelPan() = default;

std::array<float, 4> TarnvelleChannelPan::channelPanGains(float panLValue, float panRValue, float depthDb) noexcept
{
    constexpr float pi = 3.1415927f;

    // Hard left and hard right are exact: cos(pi/2) in floats is not 0, and
    // that leak of the other channel would move every sample of a stereo
    // track left where it is.
    auto place = [](float p, float& c, float& s)
    {
        if (p <= -1.0f)
        {
            c = 1.0f;
            s = 0.0f;
        }
        else if (p >= 1.0f)
        {
            c = 0.0f;
            s = 1.0f;
        }
        else
        {
            // Maps -1..1 to 0..pi/2, so the squares of the two gains add up to 1; the centre gives
            // pi/4 and 0.707 on both sides.
            auto angle = (p + 1.0f) * 0.25f * pi;
            c = std::cos(angle);
            s = std::sin(angle);
        }
    };

    std::array<float, 4> g {};
    place(panLValue, g[0], g[1]);
    place(panRValue, g[2], g[3]);

    // At -3 dB the constant-power values are used as they are.
    if (std::abs(depthDb + 3.0f) < 1e-4f)
        return g;

    // A power scales a gain's decibels, which makes the depth the level at centre: -6 gives an
    // exponent of 2, and 0.707 becomes 0.5. Gains of 0 and 1 stay as they are, so hard positions
    // ignore the depth.
    double exponent = depthDb < -6.0f ? 2.0 : depthDb > -2.5f ? 2.5 / 3.0 : -(double) depthDb / 3.0;

    for (auto& v : g)
        v = v < 1e-6f ? 0.0f : (float) std::pow((double) v, exponent);

    return g;
}

std::array<float, 4> TarnvelleChannelPan::currentTargets() const noexcept
{
    return channelPanGains(panL->getCurrentValue(), panR->getCurrentValue(), depth->getCurrentValue());
}

void TarnvelleChannelPan::prepareToPlay(double rate, int)
{
    auto targets = currentTargets();

    for (int i = 0; i < 4; ++i)
    {
        // Later parameter moves glide over 20 ms, 960 samples at 48 kHz. Setting the current and
        // target values together starts without a glide.
        gains[i].reset((int) std::floor(0.02 * rate));
        gains[i].setCurrentAndTargetValue(targets[(size_t) i]);
    }

    muteGain = trackMute->getCurrentValue() >= 0.5f ? 0.0f : 1.0f;
}

bool TarnvelleChannelPan::steadyStereoMix(float* weights) noexcept
{
    // processBlock would only run its settled loop: no first block to snap,
    // no gain or mute moving, no telemetry to report.
    if (! prepared || firstBlock || getTelemetryKinds() != 0 || muteGain != 1.0f || trackMute->getCurrentValue() >= 0.5f)
        return false;

    // Worked out again only when a parameter has moved (bit for bit).
    const std::array<float, 3> inputs { panL->getCurrentValue(), panR->getCurrentValue(), depth->getCurrentValue() };
    if (! steadyKnown || std::memcmp(inputs.data(), steadyInputs.data(), sizeof(inputs)) != 0)
    {
        steadyTargets = channelPanGains(inputs[0], inputs[1], inputs[2]);
        steadyInputs = inputs;
        steadyKnown = true;
    }

    const auto& targets = steadyTargets;
    // The smoothers get new targets in processBlock. A parameter moved since then shows up here as
    // a mismatch, and returning false leaves the glide to processBlock; weights is then left
    // unwritten.
    for (int i = 0; i < 4; ++i)
        if (gains[i].isSmoothing() || gains[i].getTargetValue() != targets[(size_t) i])
            return false;

    for (int i = 0; i < 4; ++i)
        weights[i] = targets[(size_t) i];
    return true;
}

void TarnvelleChannelPan::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    const float target = trackMute->getCurrentValue() >= 0.5f ? 0.0f : 1.0f;
    if (firstBlock)
        muteGain = target;

    const int channels = buffer.getNumChannels();

    // With fewer than two channels the panning is skipped, but the mute further down still
    // applies.
    if (channels >= 2)
    {
        auto targets = currentTargets();

        for (int i = 0; i < 4; ++i)
        {
            gains[i].setTargetValue(targets[(size_t) i]);
            if (firstBlock)
                gains[i].setCurrentAndTargetValue(targets[(size_t) i]);
        }

        auto* left = buffer.getWritePointer(0);
        auto* right = buffer.getWritePointer(1);

        if (std::none_of(std::begin(gains), std::end(gains), [](const auto& g) { return g.isSmoothing(); }))
        {
            // Settled gains: the same sums with constants, in a loop the
            // compiler vectorises.
            const auto ll = gains[0].getTargetValue(), lr = gains[1].getTargetValue();
            const auto rl = gains[2].getTargetValue(), rr = gains[3].getTargetValue();
            for (int i = 0; i < n; ++i)
            {
                // Both inputs are read before either output is written, because each output needs
                // both.
                const auto l = left[i], r = right[i];
                left[i] = ll * l + rl * r;
                right[i] = lr * l + rr * r;
            }
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                auto ll = gains[0].getNextValue(), lr = gains[1].getNextValue();
                auto rl = gains[2].getNextValue(), rr = gains[3].getNextValue();
                auto l = left[i], r = right[i];
                left[i] = ll * l + rl * r;
                right[i] = lr * l + rr * r;
            }
        }
    }

    if (target == 1.0f && muteGain == 1.0f)
        return;

    // A buffer marked as cleared is already silent, so the gain can be skipped; muteGain still
    // moves to its target below.
    if (! buffer.hasBeenCleared())
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            // The fade starts at the old gain and ends one step short of the target: muting over 4
            // samples multiplies by 1, 0.75, 0.5 and 0.25, and the next block, if still muted, is
            // cleared outright.
            if (muteGain != target)
            {
                auto* data = buffer.getWritePointer(ch);
                for (int k = 0; k < n; ++k)
                    data[k] *= muteGain + (float) k * (target - muteGain) / (float) n;
            }
            else if (muteGain == 0.0f)
            {
                juce::FloatVectorOperations::clear(buffer.getWritePointer(ch), n);
            }
        }
    }

    muteGain = target;
}
} // namespace tarnvelle

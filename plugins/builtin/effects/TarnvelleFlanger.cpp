/*
 * Mixes the input with a delayed copy whose delay time is swept by a sine, and feeds the delayed
 * signal back into the line. Both channels share one phase and one set of smoothed parameters but
 * keep separate feedback values. prepareToPlay must come first, as it sizes the line and sets the
 * ramps that processBlock steps once per sample.
 */
#include "plugins/builtin/effects/TarnvelleFlanger.h"

#include <cmath>

namespace tarnvelle
{
TarnvelleFlanger::TarnvelleFlanger(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("delay", "Manual", 0.5f, 20.0f, 5.0f, 0.1f);
    addFloatParam("feedback", "Feedback", 0.0f, 95.0f, 50.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f);
}

TarnvelleFlanger::~TarnvelleFlanger() = default;

void TarnvelleFlanger::prepareToPlay(double rate, int block)
{
    // The longest sweep is 20 ms x 9 = 180 ms.
    line.setMaximumDelayInSamples((int) std::ceil(0.18 * rate) + 4);
    line.prepare({ rate, (juce::uint32) std::max(1, block), 2 });

    phase = 0.0;
    lastOut[0] = lastOut[1] = 0.0f;

    const int ramp = (int) std::floor(0.05 * rate);
    const float values[] { lookUpParamValue("delay"), lookUpParamValue("depth") / 100.0f,
                           lookUpParamValue("feedback") / 100.0f, lookUpParamValue("mix") / 100.0f };
    // Paired with values by index; processBlock repeats the same order, so change both together.
    Smoothed* smoothers[] { &delayMs, &depth, &feedback, &mix };
    for (int k = 0; k < 4; ++k)
    {
        smoothers[k]->reset(ramp);
        smoothers[k]->setCurrentAndTargetValue(values[k]);
    }
}

void TarnvelleFlanger::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const float targets[] { lookUpParamValue("delay"), lookUpParamValue("depth") / 100.0f,
                            lookUpParamValue("feedback") / 100.0f, lookUpParamValue("mix") / 100.0f };
    Smoothed* smoothers[] { &delayMs, &depth, &feedback, &mix };
    for (int k = 0; k < 4; ++k)
    {
        // While firstBlock is set, the values jump to their targets instead of gliding.
        if (firstBlock)
            smoothers[k]->setCurrentAndTargetValue(targets[k]);
        else
            smoothers[k]->setTargetValue(targets[k]);
    }

    const double step = (double) lookUpParamValue("rate") / sampleRate;
    const int channels = std::min(2, buffer.getNumChannels());
    const float limit = (float) (line.getMaximumDelayInSamples() - 1);
    constexpr double ln9 = 2.1972245773362196;

    for (int i = 0; i < numSamples; ++i)
    {
        const double s = std::sin(juce::MathConstants<double>::twoPi * phase);
        phase += step;
        // Keeps phase in the range 0 to 1, so precision does not fade over long runs.
        phase -= std::floor(phase);

        const float m = delayMs.getNextValue();
        const float k = depth.getNextValue();
        // The delay is m * 9^(k * s), an even sweep in ratio: 5 ms at full depth runs from 0.56 to
        // 45 ms, at half depth from 1.67 to 15 ms.
        const float d = std::min(limit, (float) (std::exp((double) k * s * ln9) * (double) m * sampleRate / 1000.0));
        const float f = feedback.getNextValue();
        const float w = mix.getNextValue();

        for (int c = 0; c < channels; ++c)
        {
            float* data = buffer.getWritePointer(c);
            const float in = data[i];
            // Feedback is subtracted and peaks at 0.95, under unity, so the loop decays.
            line.pushSample(c, in - f * lastOut[c]);
            const float y = line.popSample(c, std::max(0.0f, d), true);
            lastOut[c] = y;
            data[i] = w * y + (1.0f - w) * in;
        }
    }
}
} // namespace tarnvelle

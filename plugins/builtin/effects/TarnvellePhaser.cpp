#include "plugins/builtin/effects/TarnvellePhaser.h"

#include <cmath>

namespace tarnvelle
{
TarnvellePhaser::TarnvellePhaser(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("mode", "Mode", 0.0f, 2.0f, 0.0f, 1.0f);
    addFloatParam("rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("sensitivity", "Sensitivity", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("centerFreq", "Center Freq", 100.0f, 4000.0f, 1000.0f, 1.0f);
    addFloatParam("stages", "Stages", 0.0f, 4.0f, 2.0f, 1.0f);
    addFloatParam("feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f);
}

TarnvellePhaser::~TarnvellePhaser() = default;

int TarnvellePhaser::stageCountFor(float stagesValue) noexcept
{
    static constexpr int counts[] { 2, 4, 6, 8, 12, 12 };
    const float rounded = std::nearbyint(stagesValue);
    return counts[rounded <= 0.0f ? 0 : (rounded >= 5.0f ? 5 : (int) rounded)];
}

void TarnvellePhaser::prepareToPlay(double, int)
{
    for (int j = 0; j < maxStages; ++j)
        stateL[j] = stateR[j] = 0.0f;
    lfoPhase = envelope = lastL = lastR = 0.0f;
}

void TarnvellePhaser::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1)
        return;

    const int mode = (int) std::nearbyint(lookUpParamValue("mode"));
    const float rate = lookUpParamValue("rate");
    const float depth = lookUpParamValue("depth") * 0.01f;
    const float sensitivity = lookUpParamValue("sensitivity") * 0.01f;
    const float centre = lookUpParamValue("centerFreq");
    const int count = stageCountFor(lookUpParamValue("stages"));
    const float feedback = lookUpParamValue("feedback") * 0.01f;
    const float mix = lookUpParamValue("mix") * 0.01f;
    const double sr = sampleRate;

    const float attack = (float) (1.0 - std::exp(-1.0 / (0.01 * sr)));
    float release = attack;
    if (rate <= 0.01f)
        release = (float) (1.0 - std::exp(-1.0 / (100.0 * sr)));
    else if (1.0f / rate > 0.01f)
        release = (float) (1.0 - std::exp(-1.0 / ((1.0 / rate) * sr)));

    const float step = rate / (float) sr;
    // Corners at or above the Nyquist frequency make no all-pass.
    const float highest = std::min(20000.0f, (float) (0.49 * sr));

    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : inL;

        const float peak = std::max(std::abs(inL), std::abs(inR));
        envelope += (peak - envelope) * (envelope < peak ? attack : release);

        float sweep;
        if (mode == 1)
        {
            const float x = envelope * sensitivity * 2.0f;
            sweep = x < 0.0f ? -2.0f : (x > 1.0f ? 2.0f : (2.0f * x - 1.0f) * 2.0f);
        }
        else
        {
            const float s = std::sin(juce::MathConstants<float>::twoPi * lfoPhase);
            lfoPhase += step;
            if (lfoPhase >= 1.0f)
                lfoPhase -= 1.0f;
            sweep = ((s * 0.5f + 0.5f) * 2.0f - 1.0f) * 2.0f;
        }

        const float f = juce::jlimit(20.0f, highest, centre * std::pow(2.0f, sweep * depth));
        const float g = (float) std::tan(juce::MathConstants<double>::pi * (double) f / sr);
        const float G = g / (1.0f + g);

        float xL = inL + feedback * lastL;
        float xR = inR + feedback * lastR;

        for (int j = 0; j < count; ++j)
        {
            const float vL = G * (xL - stateL[j]);
            const float yL = vL + stateL[j];
            stateL[j] = yL + vL;
            xL = 2.0f * yL - xL;

            const float vR = G * (xR - stateR[j]);
            const float yR = vR + stateR[j];
            stateR[j] = yR + vR;
            xR = 2.0f * yR - xR;
        }

        lastL = xL;
        lastR = xR;
        left[i] = inL * (1.0f - mix) + lastL * mix;
        if (right != nullptr)
            right[i] = inR * (1.0f - mix) + lastR * mix;
    }
}
} // namespace tarnvelle

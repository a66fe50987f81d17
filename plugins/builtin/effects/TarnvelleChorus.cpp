#include "plugins/builtin/effects/TarnvelleChorus.h"

#include <cmath>

namespace tarnvelle
{
TarnvelleChorus::TarnvelleChorus(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("rate", "Rate", 0.1f, 5.0f, 1.0f, 0.1f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 40.0f, 1.0f);
    addFloatParam("delay", "Delay", 5.0f, 50.0f, 20.0f, 0.1f);
    addFloatParam("voices", "Voices", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("spread", "Spread", 0.0f, 100.0f, 100.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f);
}

TarnvelleChorus::~TarnvelleChorus() = default;

void TarnvelleChorus::prepareToPlay(double rate, int block)
{
    for (int v = 0; v < maxVoices; ++v)
    {
        lines[v].prepare({ rate, (juce::uint32) std::max(1, block), 2 });
        phases[v] = (float) v * 0.25f;
    }
}

void TarnvelleChorus::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1)
        return;

    const int n = juce::jlimit(1, maxVoices, (int) std::nearbyint(lookUpParamValue("voices")) + 1);
    const float spread = lookUpParamValue("spread") / 100.0f;
    const float depth = lookUpParamValue("depth");
    const float centre = lookUpParamValue("delay");
    const float mix = lookUpParamValue("mix") * 0.01f;
    const float step = lookUpParamValue("rate") / (float) sampleRate;
    const float sr = (float) sampleRate;
    const float root = std::sqrt((float) n);

    float gainL[maxVoices], gainR[maxVoices];
    for (int v = 0; v < n; ++v)
    {
        gainL[v] = gainR[v] = 1.0f;
        if (n == 1)
            continue;
        const float p = (2.0f * (float) v / (float) (n - 1) - 1.0f) * spread;
        const float c = std::cos(p * juce::MathConstants<float>::halfPi);
        if (p > 0.0f)
            gainL[v] = c;
        else if (p < 0.0f)
            gainR[v] = c;
    }

    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : inL;
        float sumL = 0.0f, sumR = 0.0f;

        for (int v = 0; v < n; ++v)
        {
            const float s = std::sin(juce::MathConstants<float>::twoPi * phases[v]);
            phases[v] += step;
            if (phases[v] >= 1.0f)
                phases[v] -= 1.0f;

            auto& line = lines[v];
            line.pushSample(0, inL);
            line.pushSample(1, inR);
            // Never negative: the line reads a negative delay as "keep the last one".
            const float d = juce::jlimit(0.0f, (float) (line.getMaximumDelayInSamples() - 1),
                                         (depth * 0.05f * s + centre) / 1000.0f * sr);
            sumL += line.popSample(0, d, true) * gainL[v];
            sumR += line.popSample(1, d, true) * gainR[v];
        }

        left[i] = sumL / root * mix + inL * (1.0f - mix);
        if (right != nullptr)
            right[i] = sumR / root * mix + inR * (1.0f - mix);
    }
}
} // namespace tarnvelle

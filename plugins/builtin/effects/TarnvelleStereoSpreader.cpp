#include "plugins/builtin/effects/TarnvelleStereoSpreader.h"

#include <cmath>

namespace tarnvelle
{
TarnvelleStereoSpreader::TarnvelleStereoSpreader(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("spread", "Spread", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("delay", "Delay", 1.0f, 100.0f, 15.0f, 0.1f);
    addFloatParam("freqSpread", "Freq Spread", 0.0f, 100.0f, 0.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
}

TarnvelleStereoSpreader::~TarnvelleStereoSpreader() = default;

void TarnvelleStereoSpreader::prepareToPlay(double rate, int block)
{
    // 150 ms is the longest setting (delay 100 at spread 100).
    delayLine.setMaximumDelayInSamples((int) std::ceil(0.15 * rate) + 1);
    delayLine.reset();
    delayLine.prepare({ rate, (juce::uint32) std::max(1, block), 1 });

    initialised = false;
    for (int k = 0; k < numAllPassStages; ++k)
        allPassInputs[k] = allPassOutputs[k] = 0.0f;
}

void TarnvelleStereoSpreader::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    if (buffer.getNumChannels() < 2)
        return;

    const float spread = lookUpParamValue("spread");
    const float delayMs = lookUpParamValue("delay");
    const float f = lookUpParamValue("freqSpread") / 100.0f;
    const float m = lookUpParamValue("mix") / 100.0f;

    // Delay changes cross-fade over 50 ms, one after the other; the first
    // block after preparing starts at the requested delay.
    const float target = delayMs * (spread / 100.0f + 0.5f) / 1000.0f * (float) sampleRate;
    if (! initialised)
    {
        fade.reset(target, sampleRate);
        initialised = true;
    }
    else
        fade.request(target);

    if (numSamples <= 0)
        return;

    const float a = 1.0f - f * 1.9f;
    float* right = buffer.getWritePointer(1);

    for (int i = 0; i < numSamples; ++i)
    {
        const float x = right[i];
        float v = x;

        if (f > 0.0f)
        {
            for (int k = 0; k < numAllPassStages; ++k)
            {
                const float y = a * v + allPassInputs[k] - allPassOutputs[k] * a;
                allPassInputs[k] = v;
                allPassOutputs[k] = y;
                v = y;
            }
        }

        // Written before it is read, so d samples of delay return the input
        // of d samples earlier.
        delayLine.pushSample(0, v);
        const float wet = fade.read(delayLine, 0);
        fade.advance();
        right[i] = x * (1.0f - m) + wet * m;
    }
}
} // namespace tarnvelle

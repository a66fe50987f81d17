/*
 * Shapes up to two channels through a driven curve, a one-pole DC blocker and a low-pass, then
 * blends the result into the untouched input. The shaped signal is built in the scratch buffer
 * wet, so the caller's buffer still holds the dry signal when the two are mixed. prepareToPlay has
 * to run first, because it sizes wet and sets the blocker's pole. The blocker's last input and
 * output are kept per channel, so consecutive blocks join without a step.
 */
#include "plugins/builtin/effects/TarnvelleOverdrive.h"

#include "plugins/builtin/effects/SaturationShaping.h"

namespace tarnvelle
{
TarnvelleOverdrive::TarnvelleOverdrive(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("drive", "Drive", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("tone", "Tone", 500.0f, 12000.0f, 5000.0f, 1.0f);
    addFloatParam("character", "Character", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("output", "Output", -12.0f, 12.0f, 0.0f, 0.5f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    tone.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

TarnvelleOverdrive::~TarnvelleOverdrive() = default;

void TarnvelleOverdrive::prepareToPlay(double rate, int maximumBlockSize)
{
    const int size = std::max(1, maximumBlockSize);
    tone.prepare({ rate, (juce::uint32) size, 2 });
    tone.reset();
    wet.setSize(2, size, false, false, true);
    wet.clear();
    lastShaped[0] = lastShaped[1] = lastBlocked[0] = lastBlocked[1] = 0.0f;
    // exp(-2 pi 5 / rate), about 0.99935 at 48 kHz.
    dcPole = (float) std::exp(-31.41592653589793 / rate);   // 5 Hz
}

void TarnvelleOverdrive::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(buffer.getNumChannels(), 2);
    // Before prepareToPlay wet has no samples, so such a block, like one longer than wet, leaves
    // the buffer as it came.
    if (channels < 1 || numSamples < 1 || numSamples > wet.getNumSamples())
        return;

    saturation::designLowPass(*tone.state, lookUpParamValue("tone"), sampleRate);
    const float gain = saturation::decibelsToGain(lookUpParamValue("output"));
    // Drive 0 to 100 becomes a gain of 1 to 11; the default 50 gives 6.
    const float k = lookUpParamValue("drive") / 100.0f * 10.0f + 1.0f;
    const float mix = lookUpParamValue("mix") / 100.0f;
    const float character = lookUpParamValue("character");

    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = buffer.getReadPointer(ch);
        float* out = wet.getWritePointer(ch);
        float s1 = lastShaped[ch], w1 = lastBlocked[ch];
        for (int i = 0; i < numSamples; ++i)
        {
            const float s = saturation::curve(k * in[i], character, 1.5f, true);
            // The difference first: added to a large s, a small w would round
            // back to itself and never decay.
            w1 = dcPole * w1 + (s - s1);
            s1 = s;
            out[i] = w1;
        }
        lastShaped[ch] = s1;
        lastBlocked[ch] = w1;
    }

    juce::dsp::AudioBlock<float> block(wet.getArrayOfWritePointers(), (size_t) channels, (size_t) numSamples);
    tone.process(juce::dsp::ProcessContextReplacing<float>(block));

    for (int ch = 0; ch < channels; ++ch)
    {
        // The output gain scales the wet part alone, so it has no effect on the dry share.
        float* io = buffer.getWritePointer(ch);
        const float* w = wet.getReadPointer(ch);
        for (int i = 0; i < numSamples; ++i)
            io[i] = w[i] * gain * mix + io[i] * (1.0f - mix);
    }
}
} // namespace tarnvelle

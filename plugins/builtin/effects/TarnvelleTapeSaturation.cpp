/*
 * Drives up to two channels into a saturation curve in place, blends the result with the dry
 * sample and runs the whole blend through one low-pass. prepareToPlay comes first, as it sizes and
 * clears the filter memories; processBlock reads the parameters once, so they hold for a whole
 * block.
 */
#include "plugins/builtin/effects/TarnvelleTapeSaturation.h"

#include "plugins/builtin/effects/SaturationShaping.h"

namespace tarnvelle
{
TarnvelleTapeSaturation::TarnvelleTapeSaturation(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("drive", "Drive", 0.0f, 100.0f, 30.0f, 1.0f);
    addFloatParam("character", "Character", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("warmth", "Warmth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("output", "Output", -12.0f, 12.0f, 0.0f, 0.5f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    warmth.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

TarnvelleTapeSaturation::~TarnvelleTapeSaturation() = default;

void TarnvelleTapeSaturation::prepareToPlay(double rate, int maximumBlockSize)
{
    warmth.prepare({ rate, (juce::uint32) std::max(1, maximumBlockSize), 2 });
    warmth.reset();
}

void TarnvelleTapeSaturation::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    // The filter is prepared for two channels, so further ones are left as they are.
    const int channels = std::min(buffer.getNumChannels(), 2);
    if (channels < 1 || numSamples < 1)
        return;

    // Drive 0 to 100 becomes a factor of 1 to 6: 30 gives 0.3 * 5 + 1 = 2.5.
    const float k = lookUpParamValue("drive") / 100.0f * 5.0f + 1.0f;
    // More warmth means a lower cutoff: 0 gives 20 kHz, 50 gives 10.5 kHz and 100 gives 1 kHz.
    const float cutoff = 1000.0f + (1.0f - lookUpParamValue("warmth") / 100.0f) * 19000.0f;
    const float gain = saturation::decibelsToGain(lookUpParamValue("output"));
    const float mix = lookUpParamValue("mix") / 100.0f;
    const float character = lookUpParamValue("character");
    saturation::designLowPass(*warmth.state, cutoff, sampleRate);

    for (int ch = 0; ch < channels; ++ch)
    {
        float* io = buffer.getWritePointer(ch);
        // The output gain scales only the shaped share, so it has no effect at mix 0.
        for (int i = 0; i < numSamples; ++i)
            io[i] = saturation::curve(k * io[i], character, 1.2f, false) * gain * mix + io[i] * (1.0f - mix);
    }

    // The dry share passes the warmth filter too.
    juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), (size_t) channels, (size_t) numSamples);
    warmth.process(juce::dsp::ProcessContextReplacing<float>(block));
}
} // namespace tarnvelle

#include "plugins/builtin/effects/TarnvelleReverb.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
constexpr int combTunings[TarnvelleReverb::numCombs] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
constexpr int allPassTunings[TarnvelleReverb::numAllPasses] = { 556, 441, 341, 225 };
constexpr int stereoSpread = 23;
constexpr float inputGain = 0.015f;
constexpr float wetGain = 3.0f;
constexpr float allPassFeedback = 0.5f;

// Rounds a value stored in a feedback loop to the precision of numbers near
// 0.1: magnitudes below about 3.7e-9 become exactly zero, so decaying tails
// never turn into slow subnormal arithmetic.
inline float flushTiny(float v) noexcept
{
    return (v + 0.1f) - 0.1f;
}

// Writes a second-order design into an existing coefficient set, so no
// allocation happens on the audio thread.
void writeBiquad(juce::dsp::IIR::Coefficients<float>& c, float b0, float b1, float b2, float a1, float a2) noexcept
{
    auto* raw = c.coefficients.getRawDataPointer();
    raw[0] = b0;
    raw[1] = b1;
    raw[2] = b2;
    raw[3] = a1;
    raw[4] = a2;
}
} // namespace

TarnvelleReverb::TarnvelleReverb(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    // A neutral second-order set whose five slots later designs overwrite.
    lowCut.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    highCut.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

    addFloatParam("size", "Room Size", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("decay", "Decay", 0.1f, 10.0f, 2.0f, 0.1f);
    addFloatParam("damping", "Damping", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("predelay", "Pre-Delay", 0.0f, 200.0f, 20.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f);
    addFloatParam("tailLowCut", "Low Cut", 20.0f, 1000.0f, 20.0f, 1.0f);
    addFloatParam("tailHighCut", "High Cut", 1000.0f, 20000.0f, 20000.0f, 10.0f);
}

TarnvelleReverb::~TarnvelleReverb() = default;

double TarnvelleReverb::getTailLength() const
{
    return (double) lookUpParamValue("decay") * 70.0 / 60.0 + (double) lookUpParamValue("predelay") / 1000.0;
}

void TarnvelleReverb::prepareToPlay(double sr, int maximumBlockSize)
{
    // Room for the longest right-bank comb at the largest room scale.
    const int combLength = (int) std::ceil(sr * 1640.0 * 1.5 / 44100.0) + 2;

    for (int bank = 0; bank < 2; ++bank)
    {
        for (int j = 0; j < numCombs; ++j)
        {
            auto& c = combs[(size_t) bank][(size_t) j];
            c.buffer.assign((size_t) combLength, 0.0f);
            c.writeIndex = 0;
            c.filterStore = 0.0f;
            c.tuning = combTunings[j] + stereoSpread * bank;
            c.delay.reset((int) std::floor(0.05 * sr));
            c.feedback.reset((int) std::floor(0.01 * sr));
        }

        for (int k = 0; k < numAllPasses; ++k)
        {
            auto& a = allPasses[(size_t) bank][(size_t) k];
            const auto length = (juce::int64) sr * (allPassTunings[k] + stereoSpread * bank) / 44100;
            a.buffer.assign((size_t) std::max<juce::int64>(1, length), 0.0f);
            a.index = 0;
        }
    }

    setCombTargets(lookUpParamValue("size"), lookUpParamValue("decay"), true);

    damping.reset((int) std::floor(0.01 * sr));
    damping.setCurrentAndTargetValue(lookUpParamValue("damping") / 100.0f * 0.4f);

    const juce::dsp::ProcessSpec mono { sr, (juce::uint32) std::max(1, maximumBlockSize), 1 };
    preDelayLeft.prepare(mono);
    preDelayRight.prepare(mono);
    preDelayInitialised = false;

    dry.setSize(2, std::max(1, maximumBlockSize));

    const juce::dsp::ProcessSpec stereo { sr, (juce::uint32) std::max(1, maximumBlockSize), 2 };
    lowCut.prepare(stereo);
    highCut.prepare(stereo);
    lowCutActive = highCutActive = false;
}

void TarnvelleReverb::setCombTargets(float size, float decay, bool snap)
{
    cachedSize = size;
    cachedDecay = decay;

    const double scale = size < 0.0f ? 0.5 : size > 100.0f ? 1.5 : 0.5 + size / 100.0;
    const double decaySamples = std::max((double) decay, 0.01) * sampleRate;

    for (auto& bank : combs)
    {
        for (auto& c : bank)
        {
            const double d = std::floor(c.tuning * sampleRate * scale / 44100.0);
            const double delay = d > 1.0 ? d : 1.0;
            // Falls by 60 dB after the decay time while circulating.
            const auto g = (float) std::pow(10.0, -3.0 * delay / decaySamples);

            if (snap)
            {
                c.delay.setCurrentAndTargetValue((float) delay);
                c.feedback.setCurrentAndTargetValue(g);
            }
            else
            {
                c.delay.setTargetValue((float) delay);
                c.feedback.setTargetValue(g);
            }
        }
    }
}

float TarnvelleReverb::runComb(Comb& c, float input, float damp) noexcept
{
    const int size = (int) c.buffer.size();
    auto at = [&](int back)
    {
        int i = (c.writeIndex - back) % size;
        return c.buffer[(size_t) (i < 0 ? i + size : i)];
    };

    float y;
    if (c.delay.isSmoothing())
    {
        const float d = c.delay.getNextValue();
        const int n = (int) d;
        const float f = d - (float) n;
        const float a = at(n);
        y = a + f * (at(n + 1) - a);
    }
    else
    {
        y = at((int) c.delay.getTargetValue());
    }

    c.filterStore = flushTiny(c.filterStore * damp + y * (1.0f - damp));
    const float fb = c.feedback.isSmoothing() ? c.feedback.getNextValue() : c.feedback.getTargetValue();
    c.buffer[(size_t) c.writeIndex] = flushTiny(c.filterStore * fb + input);
    if (++c.writeIndex >= size)
        c.writeIndex = 0;
    return y;
}

float TarnvelleReverb::runAllPass(AllPass& a, float input) noexcept
{
    const float b = a.buffer[(size_t) a.index];
    a.buffer[(size_t) a.index] = flushTiny(input + b * allPassFeedback);
    if (++a.index >= (int) a.buffer.size())
        a.index = 0;
    return b - input;
}

void TarnvelleReverb::applyCuts(juce::AudioBuffer<float>& buffer, int numSamples)
{
    constexpr float sqrt2 = 1.41421356f;
    constexpr float pi = 3.14159265f;
    const float sr = (float) sampleRate;
    // Designs stay below the Nyquist frequency at low rates.
    const float limit = 0.49f * sr;
    const float lowHz = lookUpParamValue("tailLowCut");
    const float highHz = lookUpParamValue("tailHighCut");
    const bool lowOn = lowHz > 20.0f;
    const bool highOn = highHz < 20000.0f;

    juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), (size_t) buffer.getNumChannels(), (size_t) numSamples);
    juce::dsp::ProcessContextReplacing<float> context(block);

    if (lowOn)
    {
        if (! lowCutActive)
            lowCut.reset();
        const float k = std::tan(pi * std::min(lowHz, limit) / sr);
        const float n = 1.0f / (1.0f + sqrt2 * k + k * k);
        writeBiquad(*lowCut.state, n, -2.0f * n, n, 2.0f * (k * k - 1.0f) * n, (1.0f - sqrt2 * k + k * k) * n);
        lowCut.process(context);
    }

    if (highOn)
    {
        if (! highCutActive)
            highCut.reset();
        const float k = 1.0f / std::tan(pi * std::min(highHz, limit) / sr);
        const float n = 1.0f / (1.0f + sqrt2 * k + k * k);
        writeBiquad(*highCut.state, n, 2.0f * n, n, 2.0f * (1.0f - k * k) * n, (1.0f - sqrt2 * k + k * k) * n);
        highCut.process(context);
    }

    lowCutActive = lowOn;
    highCutActive = highOn;
}

void TarnvelleReverb::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1)
        return;

    const float mix = lookUpParamValue("mix") / 100.0f;
    const float preDelay = lookUpParamValue("predelay") / 1000.0f * (float) sampleRate;
    const float size = lookUpParamValue("size");
    const float decay = lookUpParamValue("decay");

    if (firstBlock)
        setCombTargets(size, decay, true);
    else if (size != cachedSize || decay != cachedDecay)
        setCombTargets(size, decay, false);

    damping.setTargetValue(lookUpParamValue("damping") / 100.0f * 0.4f);
    if (firstBlock)
        damping.setCurrentAndTargetValue(damping.getTargetValue());

    // Pre-delay changes cross-fade over 50 ms; the first block after
    // preparing starts at the requested delay.
    if (! preDelayInitialised)
    {
        preDelayFade.reset(preDelay, sampleRate);
        preDelayInitialised = true;
    }
    else
        preDelayFade.request(preDelay);

    for (int ch = 0; ch < channels; ++ch)
    {
        if (buffer.hasBeenCleared())
            dry.clear(ch, 0, numSamples);
        else
            dry.copyFrom(ch, 0, buffer, ch, 0, numSamples);
    }


    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        // Pushed before the read, so a pre-delay of 0 passes the sample through.
        preDelayLeft.pushSample(0, left[i]);
        left[i] = preDelayFade.read(preDelayLeft, 0);
        if (right != nullptr)
        {
            preDelayRight.pushSample(0, right[i]);
            right[i] = preDelayFade.read(preDelayRight, 0);
        }
        preDelayFade.advance();
    }

    auto& leftCombs = combs[0];
    auto& rightCombs = combs[1];

    for (int i = 0; i < numSamples; ++i)
    {
        const float damp = damping.getNextValue();
        const float in = (right != nullptr ? left[i] + right[i] : left[i]) * inputGain;
        float sumL = 0.0f, sumR = 0.0f;

        for (int j = 0; j < numCombs; ++j)
        {
            sumL += runComb(leftCombs[(size_t) j], in, damp);
            if (right != nullptr)
                sumR += runComb(rightCombs[(size_t) j], in, damp);
        }

        for (auto& a : allPasses[0])
            sumL = runAllPass(a, sumL);
        left[i] = sumL * wetGain;

        if (right != nullptr)
        {
            for (auto& a : allPasses[1])
                sumR = runAllPass(a, sumR);
            right[i] = sumR * wetGain;
        }
    }

    applyCuts(buffer, numSamples);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* out = buffer.getWritePointer(ch);
        const auto* d = dry.getReadPointer(ch);
        for (int i = 0; i < numSamples; ++i)
            out[i] = d[i] * (1.0f - mix) + out[i] * mix;
    }
}
} // namespace tarnvelle

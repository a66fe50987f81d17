/*
 * Sweeps a resonant filter over up to two channels in place, in stretches of at most 32 samples
 * with fixed coefficients. For each stretch processBlock supplies an LFO phase, design() turns it
 * into a cutoff and writes the coefficients, and runSegment filters the audio. A free-running
 * phase is carried from block to block, while a synced one is worked out afresh from the edit
 * position. prepareToPlay must come first, as it clears the filter memory and sizes the dry
 * buffer.
 */
#include "plugins/builtin/effects/TarnvelleAutoFilter.h"

#include "plugins/builtin/NoteValues.h"

#include <cmath>

namespace tarnvelle
{
TarnvelleAutoFilter::TarnvelleAutoFilter(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    // Six values, so later designs are written into this storage in place.
    coefficients = new juce::dsp::IIR::Coefficients<float>(0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // Both filters point at the one coefficient object, so a single design() retunes both
    // channels. Putting a new object in the member would leave the filters on the old one.
    for (auto& f : filters)
        f.coefficients = coefficients;

    addFloatParam("frequency", "Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f);
    addFloatParam("resonance", "Resonance", 0.1f, 20.0f, 5.0f, 0.1f);
    addFloatParam("filterType", "Type", 0.0f, 2.0f, 0.0f, 1.0f);
    addFloatParam("lfoRate", "LFO Rate", 0.01f, 20.0f, 1.0f, 0.01f);
    addFloatParam("lfoDepth", "LFO Depth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("lfoWaveform", "LFO Wave", 0.0f, 3.0f, 0.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    addFloatParam("tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f);
}

TarnvelleAutoFilter::~TarnvelleAutoFilter() = default;

float TarnvelleAutoFilter::lfoValue(float u, int shape, float depth) noexcept
{
    // The triangle starts at its lowest point: u = 0 gives -depth, 0.25 gives 0 and 0.5 gives
    // +depth. An unknown shape gives 0, which leaves the cutoff at the set frequency.
    switch (shape)
    {
        case 0: return depth * std::sin(juce::MathConstants<float>::twoPi * u);
        case 1: return u < 0.5f ? depth * (4.0f * u - 1.0f) : depth * (3.0f - 4.0f * u);
        case 2: return u < 0.5f ? depth : -depth;
        case 3: return depth * (2.0f * u - 1.0f);
        default: return 0.0f;
    }
}

void TarnvelleAutoFilter::prepareToPlay(double rate, int block)
{
    const int size = std::max(1, block);
    for (auto& f : filters)
    {
        f.prepare({ rate, (juce::uint32) size, 1 });
        f.reset();
    }
    lfoPhase = 0.0;
    segmentLeft = 0;
    dry.setSize(2, size, false, false, true);
}

void TarnvelleAutoFilter::design(const Settings& s, double phase)
{
    const double whole = phase - std::floor(phase);
    // Narrowing to float can round a phase just below 1 up to 1.0; the second floor brings that
    // back to 0, so u stays in [0, 1).
    const float u = (float) whole - std::floor((float) whole);
    // Designs at or above the Nyquist frequency are unstable.
    const float highest = std::min(20000.0f, (float) (0.49 * sampleRate));
    // Full depth moves the cutoff two octaves each way. At 1000 Hz and a depth of 0.5 the exponent
    // runs from -1 to 1, so the cutoff sweeps 500 to 2000 Hz.
    const float fc = juce::jlimit(20.0f, highest, s.frequency * std::pow(2.0f, 2.0f * lfoValue(u, s.shape, s.depth)));

    using Design = juce::dsp::IIR::ArrayCoefficients<float>;
    // The band-pass takes the resonance directly as its Q, while the other two use it as decibels:
    // a setting of 20 is a Q of 20 there and 10 here.
    if (s.type == 1)
        *coefficients = Design::makeHighPass(sampleRate, fc, s.q);
    else if (s.type == 2)
        *coefficients = Design::makeBandPass(sampleRate, fc, s.resonance);
    else
        *coefficients = Design::makeLowPass(sampleRate, fc, s.q);
}

void TarnvelleAutoFilter::runSegment(juce::AudioBuffer<float>& buffer, int channels, int start, int length)
{
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer(ch, start);
        juce::dsp::AudioBlock<float> block(&data, 1, (size_t) length);
        filters[ch].process(juce::dsp::ProcessContextReplacing<float>(block));
        // Keeps the recursion free of subnormal numbers.
        filters[ch].snapToZero();
    }
}

void TarnvelleAutoFilter::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1)
        return;

    Settings s;
    s.frequency = lookUpParamValue("frequency");
    s.resonance = lookUpParamValue("resonance");
    s.type = (int) std::nearbyint(lookUpParamValue("filterType"));
    s.depth = lookUpParamValue("lfoDepth") / 100.0f;
    s.shape = (int) std::nearbyint(lookUpParamValue("lfoWaveform"));
    s.q = std::pow(10.0f, s.resonance / 20.0f);
    const float rate = lookUpParamValue("lfoRate");
    const float mix = lookUpParamValue("mix") / 100.0f;
    const bool synced = lookUpParamValue("tempoSync") >= 0.5f;
    const bool mixing = mix < 0.999f;

    if (mixing)
    {
        // The filters overwrite the buffer, so the dry signal is saved first; numSamples must fit
        // the size given to prepareToPlay.
        for (int ch = 0; ch < channels; ++ch)
        {
            if (buffer.hasBeenCleared())
                dry.clear(ch, 0, numSamples);
            else
                dry.copyFrom(ch, 0, buffer, ch, 0, numSamples);
        }
    }

    if (! synced)
    {
        for (int h = 0; h < numSamples;)
        {
            // segmentLeft outlives the block, so the 32-sample steps don't depend on the block
            // size: a 48-sample block runs 32 and 16, and the next one starts with the remaining
            // 16 on the same coefficients.
            if (segmentLeft <= 0)
            {
                design(s, lfoPhase);
                segmentLeft = segmentLength;
                lfoPhase += (double) rate * segmentLength / sampleRate;
                lfoPhase -= std::floor(lfoPhase);
            }

            const int length = std::min(segmentLeft, numSamples - h);
            runSegment(buffer, channels, h, length);
            segmentLeft -= length;
            h += length;
        }
    }
    else
    {
        const auto sync = syncedLfoPhase(numSamples, notevalues::beats[notevalues::indexFor(lookUpParamValue("noteValue"))]);

        for (int h = 0; h < numSamples;)
        {
            // Position -5 lies 27 samples into its segment, so that stretch lasts at most 5
            // samples and ends on the boundary at 0.
            const juce::int64 position = sync.startSample + h;
            // The floor modulus, so positions before the edit start align too.
            const int intoSegment = (int) (((position % segmentLength) + segmentLength) % segmentLength);
            const int length = std::min(segmentLength - intoSegment, numSamples - h);
            // The phase of the segment's own start on the timeline, so a block
            // that begins inside a segment keeps that segment's coefficients.
            design(s, sync.phaseOffset + (double) (position - intoSegment) * sync.cyclesPerSample);
            runSegment(buffer, channels, h, length);
            h += length;
        }

        // Hands the timeline phase to the free-running LFO, so switching sync off continues from
        // here; the empty segment then forces a new design at once.
        const double end = sync.phaseOffset + (double) (sync.startSample + numSamples) * sync.cyclesPerSample;
        lfoPhase = end - std::floor(end);
        segmentLeft = 0;
    }

    if (mixing)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* out = buffer.getWritePointer(ch);
            const auto* d = dry.getReadPointer(ch);
            for (int i = 0; i < numSamples; ++i)
                out[i] = out[i] * mix + d[i] * (1.0f - mix);
        }
    }
}
} // namespace tarnvelle

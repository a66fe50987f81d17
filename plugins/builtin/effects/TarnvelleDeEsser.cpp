/*
 * Turns down the energy around a chosen frequency when it grows too loud. Each block, processBlock
 * copies the input or key into detector, band-passes it there and follows its peak with one
 * envelope shared by the channels, which yields one gain per sample. The audio itself runs through
 * two allpass chains whose coefficients updateSplitBand sets when frequency or width changes.
 * prepareToPlay must come first, since it sizes detector and clears the filter states.
 */
#include "plugins/builtin/effects/TarnvelleDeEsser.h"

#include <cmath>
#include <complex>

namespace tarnvelle
{
TarnvelleDeEsser::TarnvelleDeEsser(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    detection.state = new juce::dsp::IIR::Coefficients<float>(0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

    addFloatParam("frequency", "Frequency", 2000.0f, 12000.0f, 6000.0f, 100.0f);
    addFloatParam("range", "Width", 500.0f, 6000.0f, 2000.0f, 100.0f);
    addFloatParam("threshold", "Threshold", -40.0f, 0.0f, -20.0f, 0.5f);
    addFloatParam("reduction", "Range", 0.0f, 24.0f, 6.0f, 0.5f);
    addFloatParam("mode", "Mode", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("listen", "Listen", 0.0f, 1.0f, 0.0f, 1.0f);
    addExternalKeyParam();
}

TarnvelleDeEsser::~TarnvelleDeEsser() = default;

void TarnvelleDeEsser::prepareToPlay(double rate, int size)
{
    detection.prepare({ rate, (juce::uint32) size, 2 });
    envelope = 0.0f;
    detector.setSize(2, size);

    for (auto& s : sections)
        for (int ch = 0; ch < maxSplitChannels; ++ch)
            s.s1[ch] = s.s2[ch] = 0.0;

    // Neither value can come from the parameters, so the next block recomputes the sections, whose
    // coefficients depend on the sample rate.
    lastFrequency = lastWidth = -1.0f;
}

void TarnvelleDeEsser::updateSplitBand(float frequency, float width)
{
    const double fs = sampleRate;
    // Capping the upper edge below Nyquist keeps its tangent finite, and keeping lower under hi
    // keeps B positive. A frequency of 2000 with width 6000 gives a lower edge of -1000, raised to
    // 20 Hz.
    const double hi = std::min(0.49 * fs, (double) frequency + width / 2.0);
    const double lo = std::max((double) frequency - width / 2.0, 20.0);
    const double lower = std::min(0.99 * hi, lo);

    const double t1 = std::tan(juce::MathConstants<double>::pi * lower / fs);
    const double t2 = std::tan(juce::MathConstants<double>::pi * hi / fs);
    const double c = t1 * t2;
    const double B = 1.47 * (t2 - t1);

    // Ninth-order Butterworth prototype, mapped to band-pass poles; each
    // pole pair of the prototype gives two allpass sections.
    const double anglesDeg[4] = { 120.0, 160.0, 100.0, 140.0 };
    int index = 0;

    // Each prototype pole p maps to the two roots of s^2 - p s + c. The order of the angles
    // matters: the first two fill sections 0 to 3 and the last two 4 to 7, which processBlock runs
    // in separate chains.
    for (auto angle : anglesDeg)
    {
        const double theta = angle * juce::MathConstants<double>::pi / 180.0;
        const std::complex<double> p = B * std::complex<double>(std::cos(theta), std::sin(theta));
        const auto root = std::sqrt(p * p - 4.0 * c);

        for (auto r : { (p + root) / 2.0, (p - root) / 2.0 })
        {
            // Bilinear transform of r paired with its conjugate, so the coefficients come out
            // real.
            const double mag2 = std::norm(r);
            const double den = 1.0 - 2.0 * r.real() + mag2;
            sections[index].a1 = 2.0 * (mag2 - 1.0) / den;
            sections[index].a2 = (1.0 + 2.0 * r.real() + mag2) / den;
            ++index;
        }
    }

    // The prototype's real pole gives the ninth section, which ends the second chain.
    sections[8].a1 = 2.0 * (c - 1.0) / (1.0 + B + c);
    sections[8].a2 = (1.0 - B + c) / (1.0 + B + c);
}

void TarnvelleDeEsser::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    const int channels = buffer.getNumChannels();
    if (channels == 0 || n <= 0)
        return;

    const float f = lookUpParamValue("frequency");
    const float w = std::max(lookUpParamValue("range"), 100.0f);
    const float fs = (float) sampleRate;

    // Detection band-pass, kept under the Nyquist frequency.
    {
        const float fc = std::min(f, 0.49f * fs);
        const float invQ = juce::jlimit(0.05f, 5.0f, w / fc);
        const float K = 1.0f / std::tan(juce::MathConstants<float>::pi * fc / fs);
        const float norm = 1.0f / (1.0f + K * invQ + K * K);
        const float b0 = K * norm * invQ;
        *detection.state = std::array<float, 6> { b0, 0.0f, -b0, 1.0f, 2.0f * norm * (1.0f - K * K), (1.0f - K * invQ + K * K) * norm };
    }

    if (f != lastFrequency || w != lastWidth)
    {
        lastFrequency = f;
        lastWidth = w;
        updateSplitBand(f, w);
    }

    const int detectorChannels = std::min(channels, 2);
    const bool useKey = numKeyChannels >= 1 && lookUpParamValue("externalKey") >= 0.5f;

    for (int j = 0; j < detectorChannels; ++j)
    {
        if (useKey)
            detector.copyFrom(j, 0, keyChannels[std::min(j, numKeyChannels - 1)], n);
        else
            detector.copyFrom(j, 0, buffer, j, 0, n);
    }

    {
        juce::dsp::AudioBlock<float> block(detector.getArrayOfWritePointers(), (size_t) detectorChannels, (size_t) n);
        detection.process(juce::dsp::ProcessContextReplacing<float>(block));
    }

    const auto kinds = getTelemetryKinds();

    // Listening returns before the envelope and the allpass chains run, so their states hold still
    // until it is switched off.
    if (lookUpParamValue("listen") >= 0.5f)
    {
        if ((kinds & telemetry::levels) != 0)
            reportSidechainPeak(blockPeak(detector, n));

        for (int ch = 0; ch < detectorChannels; ++ch)
            buffer.copyFrom(ch, 0, detector, ch, 0, n);

        if ((kinds & telemetry::gainReduction) != 0)
            reportGainReductionDb(0.0f);
        return;
    }

    const float T = std::pow(10.0f, lookUpParamValue("threshold") / 20.0f);
    const float reduction = lookUpParamValue("reduction");
    // One millisecond to rise and 50 ms to fall: at 48 kHz about 2 percent of the gap per sample
    // going up and 0.04 percent coming down.
    const float a = std::exp(-1.0f / (fs * 0.001f));
    const float r = std::exp(-1.0f / (fs * 0.05f));
    const bool split = std::nearbyint(lookUpParamValue("mode")) == 0.0f;
    const int splitChannels = std::min(channels, maxSplitChannels);
    float keyPeak = 0.0f, largest = 0.0f;

    for (int i = 0; i < n; ++i)
    {
        float d = 0.0f;
        for (int j = 0; j < detectorChannels; ++j)
            d = std::max(d, std::abs(detector.getReadPointer(j)[i]));
        keyPeak = std::max(keyPeak, d);

        envelope = envelope < d ? envelope + (d - envelope) * (1.0f - a) : envelope + (d - envelope) * (1.0f - r);

        float g = 1.0f;

        if (envelope > T)
        {
            // With T 0.1 and the envelope at 0.2, over is about 6 dB; a reduction of 3 caps the
            // cut there and g is about 0.71.
            const float over = 20.0f * std::log10(envelope / T);
            const float amount = std::min(reduction, over);
            g = std::pow(10.0f, -amount / 20.0f);
            largest = std::max(largest, amount);
        }

        for (int ch = 0; ch < splitChannels; ++ch)
        {
            auto* data = buffer.getWritePointer(ch);
            const double x = data[i];
            double A = x, B = x;

            // The chains run in wide mode too, though their output is dropped, so their states
            // already follow the audio when the mode changes.
            for (int s = 0; s < 4; ++s)
                A = sections[s].process(A, ch);
            for (int s = 4; s < 9; ++s)
                B = sections[s].process(B, ch);

            // This equals (A + B) / 2 + g (A - B) / 2. Each section passes DC and Nyquist
            // unchanged, so A - B vanishes there and carries the band; g scales only that part.
            // With g at 1 the result is A, the input with its phase shifted.
            if (split)
                data[i] = (float) (A - (A - B) * (1.0 - g) / 2.0);
            else if (g < 1.0f)
                data[i] *= g;
        }
    }

    if ((kinds & telemetry::gainReduction) != 0)
        reportGainReductionDb(largest);
    if ((kinds & telemetry::levels) != 0)
        reportSidechainPeak(keyPeak);
}
} // namespace tarnvelle

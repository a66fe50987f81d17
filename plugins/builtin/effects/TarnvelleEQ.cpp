/*
 * Equalises up to two channels through a chain of biquad stages. Each block copies the parameters
 * once into a Settings value, and the private updateFilters redesigns the bands whose effective
 * settings differ from their last design. processBlock then gathers the stages in use into local
 * arrays for one vector kernel and writes their memory back, so the next block carries on from it.
 * Designs depend on the inherited sampleRate, not on the rate argument, so it must be current when
 * prepareToPlay runs.
 */
#include "plugins/builtin/effects/TarnvelleEQ.h"

#include "plugins/builtin/effects/VectorKernels.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
namespace
{
// Where hasGain is false the band's gain pointer stays null and reads as 0. The cuts have hasType
// false as well, because the constructor adds their type parameters separately.
struct BandDef
{
    const char* name;
    float frequency;
    bool hasGain, hasType;
    float defaultQ, maxQ;
};

using Array6 = std::array<float, 6>;
using Designs = juce::dsp::IIR::ArrayCoefficients<float>;

// Gives b0, b1, b2, a0, a1, a2 of a bilinear first-order filter, where t is tan(pi f / fs). The
// zero third terms pad it to biquad size so that a Stage can hold it. At f = fs / 4, t is 1 and
// the low pass is { 1, 1, 0, 2, 0, 0 }: after normalising, the mean of the current and previous
// sample.
Array6 firstOrder(bool highPass, float t)
{
    if (highPass)
        return { 1.0f, -1.0f, 0.0f, 1.0f + t, t - 1.0f, 0.0f };
    return { t, t, 0.0f, 1.0f + t, t - 1.0f, 0.0f };
}

Array6 secondOrder(bool highPass, double fs, float f, float q)
{
    return highPass ? Designs::makeHighPass(fs, f, q) : Designs::makeLowPass(fs, f, q);
}

// Levels of -100 dB and below give exactly 0; 6 dB gives about 1.995.
float gainFactor(float db)
{
    return db > -100.0f ? std::pow(10.0f, db / 20.0f) : 0.0f;
}

} // namespace

TarnvelleEQ::TarnvelleEQ(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    static const BandDef bandDefs[numBands] = {
        { "band0", 80.0f, false, false, 0.707f, 2.0f },   { "band1", 200.0f, true, true, 1.0f, 18.0f },
        { "band2", 500.0f, true, false, 1.0f, 18.0f },    { "band3", 1000.0f, true, false, 1.0f, 18.0f },
        { "band4", 3000.0f, true, false, 1.0f, 18.0f },   { "band5", 8000.0f, true, true, 1.0f, 18.0f },
        { "band6", 16000.0f, false, false, 0.707f, 2.0f },
    };

    // Each stage must own a coefficient set before write can assign through the pointer. The zeros
    // last until updateFilters designs the band.
    for (auto& stage : mainStages)
        stage.state = new juce::dsp::IIR::Coefficients<float>(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    for (auto& stage : secondStages)
        stage.state = new juce::dsp::IIR::Coefficients<float>(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);

    phaseInvert = addFloatParam("phaseInvert", "Phase Invert", 0.0f, 1.0f, 0.0f, 1.0f);

    for (int b = 0; b < numBands; ++b)
    {
        auto& def = bandDefs[b];
        auto& band = bands[b];
        const juce::String name(def.name);
        const bool cut = b == 0 || b == 6;

        // The cuts start switched off and the other five bands start on at 0 dB, so the default
        // response is flat.
        band.enabled = addFloatParam(name + "Enabled", name + " Enabled", 0.0f, 1.0f, cut ? 0.0f : 1.0f, 1.0f);
        band.freq = addFloatParam(name + "Freq", name + " Frequency", 20.0f, 20000.0f, def.frequency, 1.0f);
        if (def.hasGain)
            band.gain = addFloatParam(name + "Gain", name + " Gain", -24.0f, 24.0f, 0.0f, 0.1f);
        band.q = addFloatParam(name + "Q", name + " Q", 0.1f, def.maxQ, def.defaultQ, 0.01f);
        if (def.hasType)
            band.type = addFloatParam(name + "Type", name + " Type", 0.0f, 1.0f, 0.0f, 1.0f);
    }

    // Slope steps 0 to 3 select filter orders 1 to 4, so the default of 1 is a second-order cut.
    // Type 0 selects the cut and 1 the notch, whose width has its own Q parameter.
    bands[0].slope = addFloatParam("band0Slope", "band0 Slope", 0.0f, 3.0f, 1.0f, 1.0f);
    bands[6].slope = addFloatParam("band6Slope", "band6 Slope", 0.0f, 3.0f, 1.0f, 1.0f);
    bands[0].type = addFloatParam("band0Type", "band0 Type", 0.0f, 1.0f, 0.0f, 1.0f);
    bands[6].type = addFloatParam("band6Type", "band6 Type", 0.0f, 1.0f, 0.0f, 1.0f);
    bands[0].notchQ = addFloatParam("band0NotchQ", "band0 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f);
    bands[6].notchQ = addFloatParam("band6NotchQ", "band6 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f);
}

TarnvelleEQ::~TarnvelleEQ() = default;

void TarnvelleEQ::prepareToPlay(double rate, int size)
{
    juce::ignoreUnused(rate);
    silence.assign((size_t) std::max(1, size), 0.0f);

    for (auto& stage : mainStages)
        stage.reset();
    for (auto& stage : secondStages)
        stage.reset();
    // The same settings need other coefficients at another sample rate, so the cached designs must
    // be dropped before updateFilters compares against them.
    for (auto& band : bands)
        band.computed = false;

    updateFilters();
}

void TarnvelleEQ::write(Stage& stage, const Array6& values)
{
    // Assigning an array of the same order reuses the set's storage.
    *stage.state = values;
    // The set has divided by a0 and dropped it, leaving b0, b1, b2, a1, a2. processBlock reads
    // this copy, so it must be refreshed with each assignment.
    std::copy_n(stage.state->getRawCoefficients(), 5, stage.coefficients);
    ++coefficientWrites;
}

void TarnvelleEQ::readSettings(Settings& settings) const noexcept
{
    // Parameters a band does not have read as 0.
    const auto valueOf = [](const audioengine::AutomatableParameter* p) { return p != nullptr ? p->getCurrentValue() : 0.0f; };

    for (int b = 0; b < numBands; ++b)
    {
        auto& band = bands[b];
        settings.enabled[b] = valueOf(band.enabled);
        settings.freq[b] = valueOf(band.freq);
        settings.gain[b] = valueOf(band.gain);
        settings.q[b] = valueOf(band.q);
        settings.type[b] = valueOf(band.type);
        settings.slope[b] = valueOf(band.slope);
        settings.notchQ[b] = valueOf(band.notchQ);
    }

    settings.phaseInvert = valueOf(phaseInvert);
}

void TarnvelleEQ::updateFilters()
{
    Settings settings;
    readSettings(settings);
    updateFilters(settings);
}

// Reduces each band's settings to the values its design really uses, then skips the band if they
// equal those of the last design. Disabled bands are designed too, so they are up to date when
// switched on.
void TarnvelleEQ::updateFilters(const Settings& settings)
{
    const double fs = sampleRate;
    // Designs stay below the Nyquist frequency at low sample rates.
    const float highest = std::min(20000.0f, (float) (0.49 * fs));

    for (int b = 0; b < numBands; ++b)
    {
        auto& band = bands[b];
        const bool cut = b == 0 || b == 6;

        // At 32 kHz the upper limit is 15680 Hz. The inner max keeps the limits in order at very
        // low rates. A NaN passes through jlimit, hence the isfinite check after it.
        float f = juce::jlimit(20.0f, std::max(20.0f, highest), settings.freq[b]);
        if (! std::isfinite(f))
            f = 20.0f;
        float q = settings.q[b];
        // The negated comparison also catches a NaN; the bell design divides by q.
        if (! (q > 0.1f))
            q = 0.1f;
        float g = settings.gain[b];
        bool shelf = false, notch = false;
        int slope = 0;

        if (! cut)
        {
            // Bands 2 to 4 have no type parameter and read 0, which would look like a shelf; the
            // null check keeps them bells.
            shelf = band.type != nullptr && settings.type[b] < 0.5f;
            if (shelf)
                q = std::min(q, 2.0f);
        }
        else if (settings.type[b] >= 0.5f)
        {
            notch = true;
            q = juce::jlimit(0.1f, 10.0f, settings.notchQ[b]);
        }
        else
        {
            slope = (int) juce::jlimit(0.0f, 3.0f, std::nearbyint(settings.slope[b]));
            // A cut's Q values follow from its slope, so a fixed q here keeps Q changes from
            // causing a redesign.
            q = 0.0f;
        }

        // The comparison uses limited values: moving a shelf's Q from 5 to 10 gives 2 both times
        // and costs nothing.
        if (band.computed && band.lastFreq == f && band.lastQ == q && band.lastGain == g && band.lastShelf == shelf
            && band.lastNotch == notch && band.lastSlope == slope)
            continue;

        auto& main = mainStages[b];

        if (! cut)
        {
            if (shelf)
            {
                write(main, b == 1 ? Designs::makeLowShelf(fs, f, q, gainFactor(g)) : Designs::makeHighShelf(fs, f, q, gainFactor(g)));
            }
            else
            {
                auto linear = gainFactor(g);
                // The floor is the square root of 1e-15 and keeps alpha / A finite.
                float A = (linear < 1e-15f || g <= -100.0f) ? 3.1622776e-8f : std::sqrt(linear);
                float w = 2.0f * juce::MathConstants<float>::pi * f / (float) fs;
                float alpha = std::sin(w) / (2.0f * q);
                float c = -2.0f * std::cos(w);
                // At the centre frequency the gain is A * A, the requested linear gain, and far
                // from it the response returns to 1. For 6 dB, A is about 1.413 and the peak about
                // 1.995.
                write(main, { 1.0f + alpha * A, c, 1.0f - alpha * A, 1.0f + alpha / A, c, 1.0f - alpha / A });
            }
        }
        else
        {
            auto& second = secondStages[b == 0 ? 0 : 1];
            const bool highPass = b == 0;
            bool secondActive = false;

            if (notch)
            {
                // The numerator is zero at f, while the gain at DC is 1; a larger q narrows the
                // notch. Everything is already scaled by n, so a0 is 1. At f = fs / 4 with q = 1,
                // K is 1, n is 1/3, b0 is 2/3 and b1 is close to 0.
                float K = 1.0f / std::tan(juce::MathConstants<float>::pi * f / (float) fs);
                float n = 1.0f / (1.0f + K / q + K * K);
                float b0 = (1.0f + K * K) * n;
                float b1 = 2.0f * n * (1.0f - K * K);
                write(main, { b0, b1, b0, 1.0f, b1, (1.0f - K / q + K * K) * n });
            }
            else
            {
                float t = std::tan(juce::MathConstants<float>::pi * f / (float) fs);

                // Butterworth cuts of order 1 to 4, each 3 dB down at f. The gain of a
                // second-order section at f equals its Q, so in the steepest case 0.5412 * 1.3066
                // gives 0.707.
                switch (slope)
                {
                    case 0: write(main, firstOrder(highPass, t)); break;
                    case 1: write(main, secondOrder(highPass, fs, f, 0.70710677f)); break;
                    case 2:
                        write(main, firstOrder(highPass, t));
                        write(second, secondOrder(highPass, fs, f, 1.0f));
                        secondActive = true;
                        break;
                    default:
                        write(main, secondOrder(highPass, fs, f, 0.5411961f));
                        write(second, secondOrder(highPass, fs, f, 1.306563f));
                        secondActive = true;
                        break;
                }
            }

            // A stage that comes back into the signal path starts from silence.
            if (secondActive && ! band.secondStageActive)
                second.reset();
            // processBlock adds the second stage only while this is set; notches and the two
            // gentler slopes leave it out.
            band.secondStageActive = secondActive;
        }

        band.computed = true;
        band.lastFreq = f;
        band.lastQ = q;
        band.lastGain = g;
        band.lastShelf = shelf;
        band.lastNotch = notch;
        band.lastSlope = slope;
    }
}

void TarnvelleEQ::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    Settings settings;
    readSettings(settings);
    // Runs before the early return, so even an empty block brings the designs up to date.
    updateFilters(settings);

    if (buffer.getNumChannels() == 0 || n <= 0)
        return;

    // The enabled stages run as one cascade, sample by sample, with both
    // channels in the same pass, so the independent recursions overlap
    // instead of each waiting on its own previous output.
    constexpr int maxStages = numBands + 2;
    static_assert(maxStages <= vectorkernels::maxCascade);
    // Index s means the same stage in all three arrays; active records where its memory goes back
    // to.
    float coefficients[maxStages][5];
    float memory[maxStages][2][2];
    Stage* active[maxStages];
    int count = 0;

    auto add = [&](Stage& stage)
    {
        // A band at 0 dB has equal numerator and denominator; from silent
        // state it passes every sample unchanged and its state stays exactly
        // zero, so it is left out (which also keeps a flat EQ exactly
        // transparent, whatever rounding the kernels do).
        const float* c = stage.coefficients;
        // A band just moved to 0 dB may still hold memory from its earlier setting, so it stays in
        // the cascade until that has died away.
        const bool identity = c[0] == 1.0f && c[1] == c[3] && c[2] == c[4];
        if (identity && std::all_of(&stage.memory[0][0], &stage.memory[0][0] + 4, [](float v) { return v == 0.0f; }))
            return;

        std::copy_n(c, 5, coefficients[count]);
        std::copy_n(&stage.memory[0][0], 4, &memory[count][0][0]);
        active[count++] = &stage;
    };

    for (int b = 0; b < numBands; ++b)
    {
        if (settings.enabled[b] < 0.5f)
            continue;

        add(mainStages[b]);

        if ((b == 0 || b == 6) && bands[b].secondStageActive)
            add(secondStages[b == 0 ? 0 : 1]);
    }

    // Channels after the second are not filtered.
    const int channels = std::min(buffer.getNumChannels(), 2);

    if (count > 0)
    {
        float* left = buffer.getWritePointer(0);
        float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;

        const auto width = vectorkernels::widestSupported();

        if (right != nullptr)
            vectorkernels::stereoCascade(coefficients, memory, count, left, right, n, width);
        else
        {
            // One channel goes through the same kernel beside silence, so that
            // it rounds exactly as either channel of a stereo pair; the unused
            // channel's state is put back as it was.
            float unused[maxStages][2];
            for (int s = 0; s < count; ++s)
                std::copy_n(memory[s][1], 2, unused[s]);

            constexpr int fallbackPiece = 256;
            float fallback[fallbackPiece];
            // A block longer than the prepared size runs in pieces, with memory carrying the state
            // between calls: 1000 samples at a size of 512 run as 512 and 488. The local array
            // serves until prepareToPlay has sized silence.
            const int piece = silence.empty() ? fallbackPiece : (int) silence.size();
            float* partner = silence.empty() ? fallback : silence.data();

            for (int start = 0; start < n; start += piece)
            {
                const int m = std::min(piece, n - start);
                // The kernel works in place and the partner channel may still ring from old state,
                // so the zeros are renewed for each piece.
                std::fill_n(partner, m, 0.0f);
                vectorkernels::stereoCascade(coefficients, memory, count, left + start, partner, m, width);
            }

            for (int s = 0; s < count; ++s)
                std::copy_n(unused[s], 2, memory[s][1]);
        }

        for (int s = 0; s < count; ++s)
        {
            // Clears tiny leftovers so that a decaying tail ends in true zeros, which the identity
            // test in add relies on.
            for (int ch = 0; ch < channels; ++ch)
                for (auto& v : memory[s][ch])
                    juce::dsp::util::snapToZero(v);

            std::copy_n(&memory[s][0][0], 4, &active[s]->memory[0][0]);
        }
    }

    // Inversion covers all channels of the buffer and works even with no stage active.
    if (settings.phaseInvert >= 0.5f)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::negate(buffer.getWritePointer(ch), buffer.getReadPointer(ch), n);
}
} // namespace tarnvelle

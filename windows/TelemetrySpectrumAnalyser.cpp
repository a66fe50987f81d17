/*
 * Turns the newest samples of one or two signals into 96 logarithmic band levels in dB. Both entry
 * points pick a transform size from the sample rate, fetch the plan kept for that size, window the
 * input into the plan's buffer, transform it and hand a per-bin power function to the shared band
 * summing. Each call overwrites the plan's work buffer, so calls on one analyser must not overlap.
 */
#include "windows/TelemetrySpectrumAnalyser.h"

#include <cmath>

namespace tarnvelle::telemetry
{
int fftSizeForRate(double sampleRate)
{
    int size = 4096;
    double rate = 48000.0;
    // The 1 % margin keeps a rate slightly above nominal at the smaller size. At 96000 the loop
    // runs once and gives 8192, since 96000 is below 1.01 * 96000.
    while (sampleRate > 1.01 * rate && size <= 32767)
    {
        rate *= 2.0;
        size *= 2;
    }
    return size;
}

namespace
{
SpectrumAnalyser::Plan& planFor(std::map<int, SpectrumAnalyser::Plan>& plans, int n)
{
    auto& plan = plans[n];
    if (plan.fft == nullptr)
    {
        plan.fft = std::make_unique<juce::dsp::FFT>((int) std::lround(std::log2((double) n)));
        plan.window.resize((size_t) n);
        plan.windowEnergy = 0.0;
        for (int j = 0; j < n; ++j)
        {
            plan.window[(size_t) j] = (float) (0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * j / n));
            plan.windowEnergy += (double) plan.window[(size_t) j] * plan.window[(size_t) j];
        }
        // Room for n complex values as interleaved floats: the real-only transform works in place
        // here, and computePair packs its input here.
        plan.buffer.resize((size_t) n * 2);
    }
    return plan;
}

// The newest n samples, windowed; zeros in front when fewer are held.
float windowedSample(const SpectrumAnalyser::Plan& plan, const float* samples, int count, int n, int j)
{
    // With count 1000 and n 4096, j below 3096 gives a negative index and so a zero; j 3096 reads
    // sample 0.
    const int index = count - n + j;
    return index >= 0 ? plan.window[(size_t) j] * samples[index] : 0.0f;
}

// 96 bands from the power of bins 1 .. n/2 - 1.
template <typename Power>
void bandsFromPower(const Power& power, int n, double sampleRate, float* out)
{
    const double binHz = sampleRate / n;
    const int half = n / 2;
    for (int band = 0; band < spectrumBands; ++band)
    {
        const double lo = 20.0 * std::pow(1000.0, (double) band / spectrumBands);
        const double hi = 20.0 * std::pow(1000.0, (double) (band + 1) / spectrumBands);
        const int first = std::max(1, (int) std::ceil(lo / binHz));
        const int x = (int) std::ceil(hi / binHz);
        // A bin exactly on the upper edge belongs to the next band, and half - 1 keeps the Nyquist
        // bin out.
        const int last = x < half ? x - 1 : half - 1;
        double total = 0.0;
        if (last >= first)
        {
            for (int k = first; k <= last; ++k)
                total += power(k);
        }
        else
        {
            // A low band can fall between two bins, so it is interpolated at its geometric centre.
            // At 48000 Hz and n 4096, band 0 has first 2 and last 1; its centre is about 1.77,
            // blending 23 % of bin 1 with 77 % of bin 2.
            const double centre = std::sqrt(lo * hi) / binHz;
            int lower = std::max(1, (int) std::floor(centre));
            int upper = 0;
            if (lower < half - 1)
                upper = std::min(half - 1, lower + 1);
            else
                lower = upper = half - 1;
            const double frac = juce::jlimit(0.0, 1.0, centre - lower);
            total = (1.0 - frac) * power(lower) + frac * power(upper);
        }
        const double db = total > 0.0 ? 10.0 * std::log10(total) : -120.0;
        out[band] = (float) (db > -120.0 ? db : -120.0);
    }
}
} // namespace

void SpectrumAnalyser::compute(const float* samples, int count, double sampleRate, float* out)
{
    const int n = fftSizeForRate(sampleRate);
    auto& plan = planFor(plans, n);
    std::fill(plan.buffer.begin(), plan.buffer.end(), 0.0f);
    for (int j = 0; j < n; ++j)
        plan.buffer[(size_t) j] = windowedSample(plan, samples, count, n, j);
    plan.fft->performRealOnlyForwardTransform(plan.buffer.data(), true);

    // By Parseval, a sine of amplitude 1 spreads about this much squared magnitude over its
    // positive-frequency bins, so their sum divides to 1, which is 0 dB.
    const double scale = 0.25 * n * plan.windowEnergy;
    bandsFromPower(
        [&plan, scale](int k) {
            const double re = plan.buffer[(size_t) (2 * k)], im = plan.buffer[(size_t) (2 * k + 1)];
            return (re * re + im * im) / scale;
        },
        n, sampleRate, out);
}

void SpectrumAnalyser::computePair(const float* first, int firstCount, const float* second, int secondCount, double sampleRate,
                                   float* firstOut, float* secondOut)
{
    const int n = fftSizeForRate(sampleRate);
    auto& plan = planFor(plans, n);
    if (plan.pairSpectrum.size() != (size_t) n)
        plan.pairSpectrum.resize((size_t) n);
    auto* packed = reinterpret_cast<juce::dsp::Complex<float>*>(plan.buffer.data());
    for (int j = 0; j < n; ++j)
        packed[j] = { windowedSample(plan, first, firstCount, n, j), windowedSample(plan, second, secondCount, n, j) };
    plan.fft->perform(packed, plan.pairSpectrum.data(), false);

    // With z = x + iy: X[k] = (Z[k] + conj Z[n-k]) / 2 and Y[k] = (Z[k] - conj Z[n-k]) / 2i;
    // the 1/4 of both squared magnitudes joins the scale.
    const auto* z = plan.pairSpectrum.data();
    const double scale = 4.0 * 0.25 * n * plan.windowEnergy;
    bandsFromPower(
        [z, n, scale](int k) {
            // Bin k needs its mirror n - k; starting at bin 1 keeps that index inside the n
            // entries.
            const double re = (double) z[k].real() + z[n - k].real(), im = (double) z[k].imag() - z[n - k].imag();
            return (re * re + im * im) / scale;
        },
        n, sampleRate, firstOut);
    bandsFromPower(
        [z, n, scale](int k) {
            const double re = (double) z[k].imag() + z[n - k].imag(), im = (double) z[n - k].real() - z[k].real();
            return (re * re + im * im) / scale;
        },
        n, sampleRate, secondOut);
}
} // namespace tarnvelle::telemetry

#pragma once

#include <juce_dsp/juce_dsp.h>

#include <map>
#include <memory>
#include <vector>

namespace tarnvelle::telemetry
{
constexpr int spectrumBands = 96;

// The transform size for a sample rate: 4096 up to 48,480 Hz, doubling with
// the rate up to 32,768, so each transform spans about 85 ms.
int fftSizeForRate(double sampleRate);

// 96 bands of equal frequency ratio from 20 Hz to 20 kHz over a Hann-windowed
// transform of the newest samples, scaled so a full-scale sine reads 0 dB.
// Plans (transform, window, work buffer) are made once per size and kept.
class SpectrumAnalyser
{
public:
    struct Plan
    {
        std::unique_ptr<juce::dsp::FFT> fft;
        std::vector<float> window;
        double windowEnergy = 0.0;
        std::vector<float> buffer;
        std::vector<juce::dsp::Complex<float>> pairSpectrum; // made on the first paired use
    };

    // Band levels in dB (floor -120) of the newest N samples of `samples`.
    void compute(const float* samples, int count, double sampleRate, float* out);
    // The same for two signals at once: both go through one complex transform
    // (one as the real, the other as the imaginary part) and are separated by
    // the transform's symmetry, so two spectra cost one transform.
    void computePair(const float* first, int firstCount, const float* second, int secondCount, double sampleRate,
                     float* firstOut, float* secondOut);

    std::map<int, Plan> plans;
};
} // namespace tarnvelle::telemetry

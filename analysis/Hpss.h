#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "analysis/Spectrogram.h"

namespace kivora {

struct HpssConfig {
    int kernel_size_harmonic = 31;
    int kernel_size_percussive = 31;
    float power = 2.0f;
    float margin_harmonic = 1.0f;
    float margin_percussive = 1.0f;
    bool soft_mask = true;
};

struct HpssSpectrogramResult {
    Spectrogram harmonic;
    Spectrogram percussive;
};

struct HpssSpectrogramResultWithResidual {
    Spectrogram harmonic;
    Spectrogram percussive;
    Spectrogram residual;
};

struct HpssAudioResult {
    Audio harmonic;
    Audio percussive;
};

struct HpssAudioResultWithResidual {
    Audio harmonic;
    Audio percussive;
    Audio residual;
};

// Median along each row (time, for a spectrogram) or along each column
// (frequency). Lines are spread over worker threads; the result does not
// depend on how many run.
std::vector<float> median_filter_horizontal(const float* data, int rows, int cols, int kernel_size);
std::vector<float> median_filter_vertical(const float* data, int rows, int cols, int kernel_size);

HpssSpectrogramResult hpss(const Spectrogram& spectrogram, const HpssConfig& config);
HpssSpectrogramResultWithResidual hpss_with_residual(const Spectrogram& spectrogram, const HpssConfig& config);
HpssAudioResult hpss(const Audio& audio, const HpssConfig& config, const StftConfig& stft);
HpssAudioResultWithResidual hpss_with_residual(const Audio& audio, const HpssConfig& config, const StftConfig& stft);
Audio harmonic(const Audio& audio, const HpssConfig& config, const StftConfig& stft);
Audio percussive(const Audio& audio, const HpssConfig& config, const StftConfig& stft);
Audio residual(const Audio& audio, const HpssConfig& config, const StftConfig& stft);

namespace detail {

// Test hooks: the number of worker threads the median filters may use
// (0 = the hardware concurrency), and a thread starter that tests can make
// fail to show that lines then run on the calling thread.
void set_median_filter_threads(unsigned count);
void set_thread_starter(std::function<bool(std::function<void()>&&, std::vector<std::thread>&)> starter);

}  // namespace detail

}  // namespace kivora

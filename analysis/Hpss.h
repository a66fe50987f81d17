#pragma once

#include <functional>
#include <memory>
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

// harmonic() of a signal whose n_samples arrive in order, a block of frames
// at a time: each block is run once the samples it reads are in, and the
// finished output samples are appended to the caller's vector, the same
// values harmonic() gives.
class HarmonicSeparator {
public:
    HarmonicSeparator(long long n_samples, const HpssConfig& config, const StftConfig& stft);
    ~HarmonicSeparator();
    HarmonicSeparator(const HarmonicSeparator&) = delete;
    HarmonicSeparator& operator=(const HarmonicSeparator&) = delete;

    long long output_length() const { return end_ - half_; }
    bool done() const { return next_ >= framer_.n_frames(); }
    // The samples the next block reads.
    long long next_begin() const;
    long long next_end() const;
    // Runs the next block from samples[i] = sample first + i of the signal.
    void next_block(const float* samples, long long first, std::vector<float>& out);
    // After the last block: the rest of the output.
    void finish(std::vector<float>& out);

private:
    void finalise_until(long long limit, std::vector<float>& out);

    StftFramer framer_;
    HpssConfig config_;
    int n_fft_, hop_, reach_;
    int next_ = 0;
    long long total_, half_, end_;
    long long finalised_ = 0;
    std::vector<float> window_, acc_, acc_w_;
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
};

// harmonic() of `count` samples read where they are, as plain samples.
std::vector<float> harmonic_samples(const float* samples, size_t count, const HpssConfig& config, const StftConfig& stft);

// Test hooks: the number of worker threads the median filters may use
// (0 = the hardware concurrency), and a thread starter that tests can make
// fail to show that lines then run on the calling thread.
void set_median_filter_threads(unsigned count);
void set_thread_starter(std::function<bool(std::function<void()>&&, std::vector<std::thread>&)> starter);

}  // namespace detail

}  // namespace kivora

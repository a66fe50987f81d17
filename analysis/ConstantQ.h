#pragma once

#include <complex>
#include <functional>
#include <memory>
#include <vector>

#include "analysis/Spectrogram.h"

namespace kivora {

struct CqtConfig {
    int hop_length = 512;
    float fmin = 32.7f;
    int n_bins = 84;
    int bins_per_octave = 12;
    float filter_scale = 1.0f;
    WindowType window = WindowType::Hann;
};

// Spectral kernels of every constant-Q bin at one sample rate.
struct CqtKernel {
    int fft_size = 1;
    int n_bins = 0;
    std::vector<float> frequencies;
    std::vector<std::complex<float>> kernel;  // n_bins x fft_size
    std::vector<int> lengths;

    static std::unique_ptr<CqtKernel> create(int sample_rate, const CqtConfig& config);
};

class CqtResult {
public:
    CqtResult() = default;
    CqtResult(std::vector<std::complex<float>> data, int n_bins, int n_frames, std::vector<float> frequencies,
              int hop_length, int sample_rate);

    float duration() const;
    ComplexMatrixView complex_view() const { return ComplexMatrixView(data.data(), n_bins, n_frames); }
    const std::complex<float>& at(int bin, int frame) const;
    const std::vector<float>& magnitude() const;
    const std::vector<float>& power() const;
    std::vector<float> to_db(float ref = 1.0f, float amin = 1e-10f, float top_db = 80.0f) const;

    std::vector<std::complex<float>> data;
    int n_bins = 0;
    int n_frames = 0;
    int hop_length = 0;
    int sample_rate = 0;
    std::vector<float> frequencies;

private:
    mutable std::vector<float> magnitude_;
    mutable std::vector<float> power_;
};

std::vector<float> cqt_frequencies(float fmin, int n_bins, int bins_per_octave);
CqtResult cqt(const Audio& audio, const CqtConfig& config, const std::function<void(float)>& progress = {});
// The same of `count` samples at `sample_rate` read where they are.
CqtResult cqt(const float* samples, size_t count, int sample_rate, const CqtConfig& config,
              const std::function<void(float)>& progress = {});
std::vector<float> cqt_to_chroma(const CqtResult& result, int n_chroma = 12);
Audio icqt(const CqtResult& result, int length = 0);

// Number of kernels held by the process-wide cache, and the kernel build
// count since start (for tests of the cache).
size_t cqt_kernel_cache_size();
size_t cqt_kernel_builds();

}  // namespace kivora

#pragma once

#include <complex>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "analysis/Audio.h"
#include "analysis/Fft.h"

namespace kivora {

struct StftConfig {
    int n_fft = 2048;
    int hop_length = 512;
    int win_length = 0;  // 0 or less: n_fft
    WindowType window = WindowType::Hann;
    bool center = true;
};

struct GriffinLimConfig {
    int n_iter = 32;
    float momentum = 0.99f;
};

using ComplexMatrixView =
    Eigen::Map<const Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using FloatMatrixView = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Short-time Fourier transform: n_bins rows (FFT bins) by n_frames columns,
// row-major, element (bin, frame) at bin * n_frames + frame.
class Spectrogram {
public:
    Spectrogram() = default;
    Spectrogram(std::vector<std::complex<float>> data, int n_bins, int n_frames, int n_fft, int hop_length,
                int sample_rate, int win_length);

    static Spectrogram compute(const Audio& audio, const StftConfig& config,
                               const std::function<void(float)>& progress = {});
    static Spectrogram from_complex(const std::complex<float>* data, int n_bins, int n_frames, int n_fft,
                                    int hop_length, int sample_rate);

    const std::complex<float>& at(int bin, int frame) const;
    const std::complex<float>* complex_data() const { return data_.data(); }
    ComplexMatrixView complex_view() const { return ComplexMatrixView(data_.data(), n_bins_, n_frames_); }

    const std::vector<float>& magnitude() const;
    const std::vector<float>& power() const;
    std::vector<float> to_db(float ref = 1.0f, float amin = 1e-10f, float top_db = 80.0f) const;
    float duration() const;
    Audio to_audio(int length = 0, WindowType window = WindowType::Hann) const;

    // Multiplies every value by its mask entry (n_bins x n_frames) in place
    // and drops the caches; lets a separation reuse its own spectrogram.
    void apply_mask(const std::vector<float>& mask);
    // Frees the magnitude and power caches (they are rebuilt on demand).
    void release_caches();

    int n_bins() const { return n_bins_; }
    int n_frames() const { return n_frames_; }
    int n_fft() const { return n_fft_; }
    int hop_length() const { return hop_length_; }
    int sample_rate() const { return sample_rate_; }
    int win_length() const { return win_length_; }

private:
    std::vector<std::complex<float>> data_;
    int n_bins_ = 0;
    int n_frames_ = 0;
    int n_fft_ = 0;
    int hop_length_ = 0;
    int sample_rate_ = 0;
    int win_length_ = 0;
    mutable std::vector<float> magnitude_;
    mutable std::vector<float> power_;
};

Audio griffin_lim(const float* magnitudes, int n_bins, int n_frames, int n_fft, int hop_length, int sample_rate,
                  const GriffinLimConfig& config);
Audio griffin_lim(const std::vector<float>& magnitudes, int n_bins, int n_frames, int n_fft, int hop_length,
                  int sample_rate, const GriffinLimConfig& config);

namespace detail {

// Cuts audio into windowed frames and transforms them one at a time, so that
// callers which only need a reduction of the spectrum (the mel spectrogram)
// never hold the whole complex matrix.
class StftFramer {
public:
    StftFramer(const Audio& audio, const StftConfig& config);
    // For n_samples that arrive later: set_samples says where the ones the
    // next transforms read are.
    StftFramer(long long n_samples, const StftConfig& config);

    int n_frames() const { return n_frames_; }
    int n_bins() const { return n_bins_; }
    int win_length() const { return win_length_; }
    // samples[i] is sample first + i of the signal, for every sample that
    // the transforms until the next call read.
    void set_samples(const float* samples, long long first);
    // The samples frame t reads: [frame_begin(t), frame_end(t)).
    long long frame_begin(int t) const;
    long long frame_end(int t) const;
    // Writes the n_bins spectrum values of frame t.
    void transform(int t, std::complex<float>* bins);

private:
    const float* samples_ = nullptr;
    long long first_ = 0;
    long long n_samples_;
    long long pad_;
    long long length_;
    int n_fft_;
    int hop_;
    int win_length_;
    int n_frames_;
    int n_bins_;
    std::vector<float> window_;
    std::vector<float> frame_;
    FFT fft_;
};

// The samples of a signal as they arrive in order, kept from the first one
// a reader still needs: what a streamed analysis holds of its input.
class SampleQueue {
public:
    void append(const float* samples, size_t count);
    // Index (in the signal) of the first sample held and one past the last.
    long long first() const { return first_; }
    long long end() const { return first_ + static_cast<long long>(held_.size()); }
    const float* data() const { return held_.data(); }
    void drop_before(long long index);

private:
    std::vector<float> held_;
    long long first_ = 0;
};

}  // namespace detail

}  // namespace kivora

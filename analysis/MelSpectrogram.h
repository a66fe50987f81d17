#pragma once

#include <vector>

#include "analysis/Spectrogram.h"

namespace kivora {

struct MelFilterConfig {
    int n_mels = 128;
    float fmin = 0.0f;
    float fmax = 0.0f;  // 0 or less: half the sample rate
    bool htk = false;
    int norm = 1;  // 1: unit-area (Slaney) filters
};

struct MelConfig {
    int n_mels = 128;
    float fmin = 0.0f;
    float fmax = 0.0f;
    bool htk = false;
    int norm = 1;
    int n_fft = 2048;
    int hop_length = 512;
    int win_length = 0;
    WindowType window = WindowType::Hann;
    bool center = true;
};

// Power spectrogram mapped onto mel bands: n_mels rows by n_frames columns.
class MelSpectrogram {
public:
    MelSpectrogram() = default;
    MelSpectrogram(std::vector<float> data, int n_mels, int n_frames, int sample_rate, int hop_length);

    static MelSpectrogram compute(const Audio& audio, const MelConfig& config);
    static MelSpectrogram from_spectrogram(const Spectrogram& spectrogram, int sample_rate, const MelFilterConfig& config);

    float at(int mel, int frame) const;
    FloatMatrixView power() const { return FloatMatrixView(data_.data(), n_mels_, n_frames_); }
    const std::vector<float>& data() const { return data_; }
    std::vector<float> to_db(float ref = 1.0f, float amin = 1e-10f, float top_db = 80.0f) const;
    float duration() const;
    std::vector<float> mfcc(int n_mfcc = 20, float lifter = 0.0f) const;
    static std::vector<float> delta(const float* data, int n_rows, int n_cols, int width = 9);

    int n_mels() const { return n_mels_; }
    int n_frames() const { return n_frames_; }
    int sample_rate() const { return sample_rate_; }
    int hop_length() const { return hop_length_; }

private:
    std::vector<float> data_;
    int n_mels_ = 0;
    int n_frames_ = 0;
    int sample_rate_ = 0;
    int hop_length_ = 0;
};

namespace detail {

using MelBlock = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The mel power of a signal's frames a block at a time, in the blocks that
// MelSpectrogram::compute uses: the product's rounding depends on the block,
// so the same blocks give the same values whether the samples are there
// whole or arrive a piece at a time.
class MelBlocks {
public:
    MelBlocks(long long n_samples, int sample_rate, const MelConfig& config);

    int n_frames() const { return framer_.n_frames(); }
    int n_mels() const { return n_mels_; }
    bool done() const { return next_ >= framer_.n_frames(); }
    // First frame of the next block, and the samples that block reads.
    int next_frame() const { return next_; }
    long long next_begin() const { return framer_.frame_begin(next_); }
    long long next_end() const;
    // The next block's mel power, n_mels rows by its frames (`count` of them),
    // from samples[i] = sample first + i of the signal.
    const MelBlock& next_block(const float* samples, long long first, int& count);

private:
    StftFramer framer_;
    std::vector<float> bank_;
    int n_mels_;
    int block_;
    int next_ = 0;
    MelBlock power_;
    MelBlock mel_;
    std::vector<std::complex<float>> bins_;
};

}  // namespace detail

std::vector<float> mel_frequencies(int n_points, float fmin, float fmax, bool htk);
std::vector<float> create_mel_filterbank(int sample_rate, int n_fft, const MelFilterConfig& config);
std::vector<float> apply_mel_filterbank(const float* power, int n_bins, int n_frames, const float* filterbank, int n_mels);

std::vector<float> create_dct_matrix(int n_out, int n_in);
const std::vector<float>& get_dct_matrix_cached(int n_out, int n_in);
size_t dct_cache_size();
std::vector<float> dct_ii(const float* input, int n, int n_out = 0);
std::vector<float> dct_ii(const std::vector<float>& input, int n_out = 0);
std::vector<float> idct_ii(const float* coeffs, int n_coeffs, int n_out = 0);

}  // namespace kivora

/*
 * Turns audio or a ready spectrogram into mel bands and derives decibels, MFCCs and deltas from
 * them, with the filterbank and DCT helpers this needs. compute drives detail::MelBlocks, which
 * transforms frames, squares their magnitudes and multiplies a block of them by the filterbank;
 * from_spectrogram makes the same product in one step. Matrices are flat row-major vectors, so the
 * value at (row, column) sits at row * columns + column. mfcc takes its DCT matrix from a small
 * per-thread cache.
 */
#include "analysis/MelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "analysis/NumericUtils.h"

namespace kivora {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMatrix>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

constexpr float kPi = 3.1415927f;
constexpr float kSqrt2 = 1.4142135f;

// Frames transformed together when the mel spectrogram is built straight
// from audio; bounds the transient memory to one block of the power matrix.
constexpr int kMelBlockFrames = 1024;

MelFilterConfig filter_config(const MelConfig& c) {
    return {c.n_mels, c.fmin, c.fmax, c.htk, c.norm};
}

}  // namespace

MelSpectrogram::MelSpectrogram(std::vector<float> data, int n_mels, int n_frames, int sample_rate, int hop_length)
    : data_(std::move(data)), n_mels_(n_mels), n_frames_(n_frames), sample_rate_(sample_rate), hop_length_(hop_length) {}

namespace detail {

// Fixes the block size and allocates the buffers that next_block reuses. An n_mels below one is
// rejected here, by create_mel_filterbank, before compute sizes its output.
MelBlocks::MelBlocks(long long n_samples, int sample_rate, const MelConfig& config)
    : framer_(n_samples, StftConfig{config.n_fft, config.hop_length, config.win_length, config.window, config.center}),
      n_mels_(config.n_mels) {
    MelFilterConfig filter = filter_config(config);
    if (filter.fmax <= 0.0f)
        filter.fmax = static_cast<float>(sample_rate) * 0.5f;
    bank_ = create_mel_filterbank(sample_rate, config.n_fft, filter);
    // A signal shorter than one block gets buffers of its own length. 2500 frames are split into
    // blocks of 1024, 1024 and 452.
    block_ = std::min(kMelBlockFrames, framer_.n_frames());
    power_.resize(framer_.n_bins(), block_);
    bins_.resize(static_cast<size_t>(framer_.n_bins()));
}

// The minimum keeps the last, shorter block inside the signal: with 2500 frames and next_ at 2048,
// the end is that of frame 2499.
long long MelBlocks::next_end() const {
    return framer_.frame_end(std::min(framer_.n_frames(), next_ + block_) - 1);
}

// Advances next_ by the frames it delivers, so blocks come strictly in order and next_frame() has
// to be read before the call. The returned matrix is the member mel_, which the next call
// overwrites; copy what is needed first.
const MelBlock& MelBlocks::next_block(const float* samples, long long first, int& count) {
    const int n_bins = framer_.n_bins();
    count = std::min(block_, framer_.n_frames() - next_);
    framer_.set_samples(samples, first);
    for (int j = 0; j < count; ++j) {
        // A frame's bins lie in a column of power_, which is not contiguous in row-major storage,
        // so they go through bins_ first.
        framer_.transform(next_ + j, bins_.data());
        for (int k = 0; k < n_bins; ++k) {
            const auto& c = bins_[static_cast<size_t>(k)];
            power_(k, j) = c.real() * c.real() + c.imag() * c.imag();
        }
    }
    const ConstRowMap fb(bank_.data(), n_mels_, n_bins);
    // leftCols leaves out columns still holding an earlier block's power when the last block is
    // short. noalias is allowed because mel_ is neither of the factors.
    mel_.noalias() = fb * power_.leftCols(count);
    next_ += count;
    return mel_;
}

}  // namespace detail

MelSpectrogram MelSpectrogram::compute(const Audio& audio, const MelConfig& config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    // Same values as the STFT followed by from_spectrogram, computed a block of
    // frames at a time so that long inputs never hold the full complex matrix.
    detail::MelBlocks blocks(static_cast<long long>(audio.size()), audio.sample_rate(), config);
    const int n_frames = blocks.n_frames();
    const int n_mels = config.n_mels;
    std::vector<float> data(static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames));
    while (!blocks.done()) {
        const int t0 = blocks.next_frame();
        int count = 0;
        const detail::MelBlock& mel = blocks.next_block(audio.data(), 0, count);
        // Each block row is contiguous and lands at its frame offset in the full row: band 2 at t0
        // = 1024 with 2500 frames starts at 2 * 2500 + 1024 = 6024.
        for (int m = 0; m < n_mels; ++m)
            std::copy(mel.row(m).data(), mel.row(m).data() + count,
                      data.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(m) * static_cast<size_t>(n_frames) + static_cast<size_t>(t0)));
    }
    return MelSpectrogram(std::move(data), n_mels, n_frames, audio.sample_rate(), config.hop_length);
}

// The FFT size and hop come from the spectrogram, but the sample rate comes from the caller and
// must be that of the audio behind it, since it sets the frequency of each bin.
MelSpectrogram MelSpectrogram::from_spectrogram(const Spectrogram& spectrogram, int sample_rate,
                                                const MelFilterConfig& config) {
    if (spectrogram.n_frames() == 0 || spectrogram.n_bins() == 0 || sample_rate < 1)
        throw_invalid_parameter();
    MelFilterConfig filter = config;
    if (filter.fmax <= 0.0f)
        filter.fmax = static_cast<float>(sample_rate) * 0.5f;
    const std::vector<float> bank = create_mel_filterbank(sample_rate, spectrogram.n_fft(), filter);
    std::vector<float> data = apply_mel_filterbank(spectrogram.power().data(), spectrogram.n_bins(),
                                                   spectrogram.n_frames(), bank.data(), filter.n_mels);
    return MelSpectrogram(std::move(data), filter.n_mels, spectrogram.n_frames(), sample_rate, spectrogram.hop_length());
}

float MelSpectrogram::at(int mel, int frame) const {
    if (mel < 0 || mel >= n_mels_ || frame < 0 || frame >= n_frames_)
        throw_invalid_parameter();
    return data_[static_cast<size_t>(mel) * static_cast<size_t>(n_frames_) + static_cast<size_t>(frame)];
}

std::vector<float> MelSpectrogram::to_db(float ref, float amin, float top_db) const {
    std::vector<float> out(data_.size());
    power_to_db(data_.data(), static_cast<int>(data_.size()), ref, amin, top_db, out.data());
    return out;
}

// Counts one full hop per frame: 100 frames at hop 512 and 22050 Hz give about 2.32 s. A
// default-constructed object has rate 0 and returns 0.
float MelSpectrogram::duration() const {
    if (sample_rate_ <= 0 || hop_length_ <= 0)
        return 0.0f;
    return static_cast<float>(hop_length_) * static_cast<float>(n_frames_) / static_cast<float>(sample_rate_);
}

// Takes the log of each band, limits the range to 80 dB below the loudest value, and applies a DCT
// along the mel axis. The result is n_mfcc rows by n_frames columns; more coefficients than bands
// are refused.
std::vector<float> MelSpectrogram::mfcc(int n_mfcc, float lifter) const {
    if (n_mfcc < 1 || n_mfcc > n_mels_)
        throw_invalid_parameter();
    RowMatrix s(n_mels_, n_frames_);
    float top = -std::numeric_limits<float>::infinity();
    for (int m = 0; m < n_mels_; ++m)
        for (int t = 0; t < n_frames_; ++t) {
            // The floor of 1e-10 keeps log10 away from zero, so silence becomes -100 dB instead of
            // minus infinity.
            const float v = 10.0f * std::log10(std::max(data_[static_cast<size_t>(m) * static_cast<size_t>(n_frames_) + static_cast<size_t>(t)], 1e-10f));
            s(m, t) = v;
            top = std::max(top, v);
        }
    // Has to wait until the loop has seen the whole matrix, because the limit depends on the
    // overall peak.
    s = s.cwiseMax(top - 80.0f);
    const std::vector<float> dct = get_dct_matrix_cached(n_mfcc, n_mels_);
    RowMatrix c = ConstRowMap(dct.data(), n_mfcc, n_mels_) * s;
    // Scales up the higher coefficients; row 0 keeps a factor of 1. With lifter 22, row 11 gets 1
    // + 11 * sin(pi / 2) = 12.
    if (lifter > 0.0f)
        for (int j = 0; j < n_mfcc; ++j)
            c.row(j) *= 1.0f + (lifter / 2.0f) * std::sin(kPi * static_cast<float>(j) / lifter);
    return std::vector<float>(c.data(), c.data() + c.size());
}

// Slope of a least-squares line through width neighbouring columns, row by row. The width must be
// odd and at least 3 so that the window has a centre and a neighbour on either side.
std::vector<float> MelSpectrogram::delta(const float* data, int n_rows, int n_cols, int width) {
    if (data == nullptr || n_rows <= 0 || n_cols < 1 || width <= 2 || width % 2 == 0)
        throw_invalid_parameter();
    const int half = width / 2;
    float denom = 0.0f;
    for (int n = 1; n <= half; ++n)
        denom += static_cast<float>(n * n);
    // For width 9 the squares 1 + 4 + 9 + 16 make 30, doubled to 60. A ramp rising by 1 per column
    // sums to 60 as well, giving a slope of 1.
    denom *= 2.0f;
    std::vector<float> out(static_cast<size_t>(n_rows) * static_cast<size_t>(n_cols));
    for (int r = 0; r < n_rows; ++r) {
        const float* row = data + static_cast<size_t>(r) * static_cast<size_t>(n_cols);
        for (int t = 0; t < n_cols; ++t) {
            float sum = 0.0f;
            // Clamping the indices repeats the first and last column beyond the edges, so the
            // output keeps n_cols columns, with flatter slopes near the ends.
            for (int n = 1; n <= half; ++n)
                sum += static_cast<float>(n) * (row[std::min(t + n, n_cols - 1)] - row[std::max(t - n, 0)]);
            out[static_cast<size_t>(r) * static_cast<size_t>(n_cols) + static_cast<size_t>(t)] = sum / denom;
        }
    }
    return out;
}

// Returns n_points + 2 edges in Hz, evenly spaced on the mel scale, because each filter needs a
// lower edge, a centre and an upper edge and shares them with its neighbours: 3 filters use 5
// edges.
std::vector<float> mel_frequencies(int n_points, float fmin, float fmax, bool htk) {
    // Written as a negated comparison so that a NaN limit is refused too.
    if (n_points <= 0 || !(fmin < fmax))
        throw_invalid_parameter();
    const float lo = htk ? hz_to_mel_htk(fmin) : hz_to_mel(fmin);
    const float hi = htk ? hz_to_mel_htk(fmax) : hz_to_mel(fmax);
    std::vector<float> edges(static_cast<size_t>(n_points) + 2);
    for (int j = 0; j < n_points + 2; ++j) {
        const float mel = (static_cast<float>(j) * (hi - lo)) / static_cast<float>(n_points + 1) + lo;
        edges[static_cast<size_t>(j)] = htk ? mel_to_hz_htk(mel) : mel_to_hz(mel);
    }
    return edges;
}

// Builds n_mels triangles over n_fft / 2 + 1 bins. Filter m rises from edge m to edge m + 1 and
// falls to zero at edge m + 2.
std::vector<float> create_mel_filterbank(int sample_rate, int n_fft, const MelFilterConfig& config) {
    if (sample_rate <= 0 || n_fft <= 0 || config.n_mels <= 0)
        throw_invalid_parameter();
    const float nyquist = static_cast<float>(sample_rate) / 2.0f;
    const float fmax = config.fmax > 0.0f ? config.fmax : nyquist;
    if (!(config.fmin < fmax && fmax <= nyquist))
        throw_invalid_parameter();
    const std::vector<float> edges = mel_frequencies(config.n_mels, config.fmin, fmax, config.htk);
    const float bin_hz = static_cast<float>(sample_rate) / static_cast<float>(n_fft);
    std::vector<float> b(edges.size());
    // Edges stay fractional bin positions. A narrow filter with no whole bin between its edges,
    // such as 3.2 to 3.9, therefore has a row of zeros.
    for (size_t j = 0; j < edges.size(); ++j)
        b[j] = edges[j] / bin_hz;
    const int n_bins = n_fft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(config.n_mels) * static_cast<size_t>(n_bins), 0.0f);
    for (int m = 0; m < config.n_mels; ++m) {
        const float lo = b[static_cast<size_t>(m)], centre = b[static_cast<size_t>(m) + 1], hi = b[static_cast<size_t>(m) + 2];
        // A triangle's area is half its width times its height, so a height of 2 / width in Hz
        // gives area 1. Without it, the wide upper filters would collect more energy than the
        // narrow lower ones.
        const float scale = config.norm == 1 ? 2.0f / (edges[static_cast<size_t>(m) + 2] - edges[static_cast<size_t>(m)]) : 1.0f;
        float* row = bank.data() + static_cast<size_t>(m) * static_cast<size_t>(n_bins);
        for (int k = 0; k < n_bins; ++k) {
            const float f = static_cast<float>(k);
            float w = 0.0f;
            if (lo <= f && f <= centre) {
                // Guards the division when both edges coincide. The falling side needs no such
                // test, since centre < f <= hi already implies hi > centre.
                if (centre > lo)
                    w = (f - lo) / (centre - lo);
            } else if (centre < f && f <= hi) {
                w = (hi - f) / (hi - centre);
            }
            row[k] = config.norm == 1 ? w * scale : w;
        }
    }
    return bank;
}

// The pointers carry no sizes: power must hold n_bins * n_frames values and filterbank n_mels *
// n_bins, both row-major.
std::vector<float> apply_mel_filterbank(const float* power, int n_bins, int n_frames, const float* filterbank, int n_mels) {
    if (power == nullptr || filterbank == nullptr || n_bins <= 0 || n_frames <= 0 || n_mels <= 0)
        throw_invalid_parameter();
    std::vector<float> out(static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames));
    RowMap(out.data(), n_mels, n_frames).noalias() =
        ConstRowMap(filterbank, n_mels, n_bins) * ConstRowMap(power, n_bins, n_frames);
    return out;
}

// DCT-II matrix with orthonormal scaling, one output coefficient per row. For n_in = 4, base is
// about 0.707 and row 0 is 0.5 throughout, so a constant input of 1 gives a first coefficient of
// 2.
std::vector<float> create_dct_matrix(int n_out, int n_in) {
    if (n_out <= 0 || n_in <= 0)
        throw_invalid_parameter();
    std::vector<float> d(static_cast<size_t>(n_out) * static_cast<size_t>(n_in));
    const float base = std::sqrt(2.0f / static_cast<float>(n_in));
    for (int j = 0; j < n_out; ++j) {
        const float s = j == 0 ? base / kSqrt2 : base;
        for (int k = 0; k < n_in; ++k)
            d[static_cast<size_t>(j) * static_cast<size_t>(n_in) + static_cast<size_t>(k)] =
                s * std::cos(kPi * static_cast<float>(j) * static_cast<float>(2 * k + 1) / static_cast<float>(2 * n_in));
    }
    return d;
}

namespace {
// One cache per thread, so lookups need no lock.
thread_local std::map<std::pair<int, int>, std::vector<float>> g_dct_cache;
}

// The reference stays valid while later calls add entries, since map nodes do not move, but it
// dies when the cache is cleared. Copy the matrix, as mfcc does, to keep it across further calls.
const std::vector<float>& get_dct_matrix_cached(int n_out, int n_in) {
    const std::pair<int, int> key{n_out, n_in};
    auto it = g_dct_cache.find(key);
    if (it != g_dct_cache.end())
        return it->second;
    std::vector<float> matrix = create_dct_matrix(n_out, n_in);
    // Clearing at eight entries, before the insert, caps the cache at eight matrices per thread.
    // The new matrix is built earlier, so invalid sizes throw without touching the cache.
    if (g_dct_cache.size() > 7)
        g_dct_cache.clear();
    return g_dct_cache.emplace(key, std::move(matrix)).first->second;
}

// Counts the calling thread's entries only.
size_t dct_cache_size() {
    return g_dct_cache.size();
}

// Same scaling as create_dct_matrix, summed directly without a matrix or the cache. An n_out of
// zero or less means as many coefficients as inputs.
std::vector<float> dct_ii(const float* input, int n, int n_out) {
    if (input == nullptr || n <= 0)
        throw_invalid_parameter();
    if (n_out <= 0)
        n_out = n;
    const float base = std::sqrt(2.0f / static_cast<float>(n));
    std::vector<float> y(static_cast<size_t>(n_out));
    for (int j = 0; j < n_out; ++j) {
        float sum = 0.0f;
        for (int k = 0; k < n; ++k)
            sum += input[k] * std::cos(kPi * static_cast<float>(j) * static_cast<float>(2 * k + 1) / static_cast<float>(2 * n));
        y[static_cast<size_t>(j)] = (j == 0 ? base / kSqrt2 : base) * sum;
    }
    return y;
}

// An empty vector ends in the invalid-parameter exception through its size of 0.
std::vector<float> dct_ii(const std::vector<float>& input, int n_out) {
    return dct_ii(input.data(), static_cast<int>(input.size()), n_out);
}

// Undoes dct_ii when n_out equals the original input length; coefficients left off the end count
// as zero. With n_out = 4, the single coefficient 2 gives back 0.707 * (2 / 1.414) = 1 at each
// position.
std::vector<float> idct_ii(const float* coeffs, int n_coeffs, int n_out) {
    if (coeffs == nullptr || n_coeffs <= 0)
        throw_invalid_parameter();
    if (n_out <= 0)
        n_out = n_coeffs;
    const float scale = std::sqrt(2.0f / static_cast<float>(n_out));
    std::vector<float> x(static_cast<size_t>(n_out));
    for (int j = 0; j < n_out; ++j) {
        float sum = coeffs[0] / kSqrt2;
        for (int k = 1; k < n_coeffs; ++k)
            sum += coeffs[k] * std::cos(kPi * static_cast<float>(k) * static_cast<float>(2 * j + 1) / static_cast<float>(2 * n_out));
        x[static_cast<size_t>(j)] = scale * sum;
    }
    return x;
}

}  // namespace kivora

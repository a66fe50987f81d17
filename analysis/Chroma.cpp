/*
 * Folds a power spectrum into pitch classes. Chroma::compute makes a spectrogram and hands it to
 * from_spectrogram, which builds a filterbank for its FFT size and multiplies the two. The
 * filterbank splits an FFT bin between the two nearest chroma rows. Matrices are row-major with
 * one row per pitch class or filter, so class c at frame t sits at c * n_frames + t.
 */
#include "analysis/Chroma.h"

#include <cmath>

#include "analysis/NumericUtils.h"

namespace kivora {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMatrix>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

// MIDI note 24, a multiple of 12, so the default range starts at pitch class 0.
constexpr float kC1 = 32.703197f;

// Fractional pitch class, with tuning in semitones: 440 Hz is MIDI 69, which gives 9 at tuning 0.
float pitch_class_of(float hz, float tuning) {
    const float p = hz_to_midi(hz) - tuning;
    // fmod keeps the sign of its input, so notes below MIDI 0 need the shift. A tiny negative
    // remainder can round to exactly 12 after it, which is why callers that need an index wrap
    // once more.
    float q = std::fmod(p, 12.0f);
    if (q < 0.0f)
        q += 12.0f;
    return q;
}

}  // namespace

// data must hold n_chroma * n_frames values, since the methods index it by these counts.
Chroma::Chroma(std::vector<float> data, int n_chroma, int n_frames, int sample_rate, int hop_length)
    : data_(std::move(data)), n_chroma_(n_chroma), n_frames_(n_frames), sample_rate_(sample_rate), hop_length_(hop_length) {}

Chroma Chroma::compute(const Audio& audio, const ChromaConfig& config) {
    const Spectrogram s = Spectrogram::compute(
        audio, StftConfig{config.n_fft, config.hop_length, config.win_length, config.window, config.center});
    return from_spectrogram(s, audio.sample_rate(),
                            ChromaFilterConfig{config.n_chroma, config.tuning, config.fmin, config.n_octaves});
}

Chroma Chroma::from_spectrogram(const Spectrogram& spectrogram, int sample_rate, const ChromaFilterConfig& config) {
    if (spectrogram.n_frames() == 0 || spectrogram.n_bins() == 0 || sample_rate < 1)
        throw_invalid_parameter();
    // Built with the spectrogram's own FFT size so that the bank has as many columns as the
    // spectrogram has bins.
    const std::vector<float> bank = create_chroma_filterbank(sample_rate, spectrogram.n_fft(), config);
    std::vector<float> data = apply_chroma_filterbank(spectrogram.power().data(), spectrogram.n_bins(),
                                                      spectrogram.n_frames(), bank.data(), config.n_chroma);
    return Chroma(std::move(data), config.n_chroma, spectrogram.n_frames(), sample_rate, spectrogram.hop_length());
}

float Chroma::at(int chroma, int frame) const {
    if (chroma < 0 || chroma >= n_chroma_ || frame < 0 || frame >= n_frames_)
        throw_invalid_parameter();
    return data_[static_cast<size_t>(chroma) * static_cast<size_t>(n_frames_) + static_cast<size_t>(frame)];
}

// Averages over time. Anything but twelve rows, or no frames, gives all zeros instead of an error.
std::array<float, 12> Chroma::mean_energy() const {
    std::array<float, 12> mean{};
    if (n_chroma_ != 12 || n_frames_ <= 0)
        return mean;
    for (int c = 0; c < 12; ++c) {
        float sum = 0.0f;
        const float* row = data_.data() + static_cast<size_t>(c) * static_cast<size_t>(n_frames_);
        for (int t = 0; t < n_frames_; ++t)
            sum += row[t];
        mean[static_cast<size_t>(c)] = sum / static_cast<float>(n_frames_);
    }
    return mean;
}

// Scales frame by frame and returns a copy: norm 0 divides by the peak, 1 by the absolute sum, any
// other value by the Euclidean length. A frame (3, 4) becomes (0.75, 1), (0.43, 0.57) or (0.6,
// 0.8).
std::vector<float> Chroma::normalize(int norm) const {
    std::vector<float> out(data_.size(), 0.0f);
    for (int t = 0; t < n_frames_; ++t) {
        float value = 0.0f;
        for (int c = 0; c < n_chroma_; ++c) {
            const float x = std::fabs(data_[static_cast<size_t>(c) * static_cast<size_t>(n_frames_) + static_cast<size_t>(t)]);
            if (norm == 0)
                value = std::max(value, x);
            else if (norm == 1)
                value += x;
            else
                value += x * x;
        }
        if (norm != 0 && norm != 1)
            value = std::sqrt(value);
        // Near-silent frames stay zero, because dividing would blow up noise.
        if (value <= 1e-10f)
            continue;
        for (int c = 0; c < n_chroma_; ++c) {
            const size_t i = static_cast<size_t>(c) * static_cast<size_t>(n_frames_) + static_cast<size_t>(t);
            out[i] = data_[i] / value;
        }
    }
    return out;
}

// The lowest index wins ties, so a silent frame reports 0, the same value as a frame dominated by
// C.
std::vector<int> Chroma::dominant_pitch_class() const {
    std::vector<int> out(static_cast<size_t>(std::max(0, n_frames_)), 0);
    for (int t = 0; t < n_frames_; ++t) {
        int best = 0;
        for (int c = 1; c < n_chroma_; ++c)
            if (at(c, t) > at(best, t))
                best = c;
        out[static_cast<size_t>(t)] = best;
    }
    return out;
}

// Counts one hop per frame: 100 frames of 512 samples at 22050 Hz give about 2.32 s.
float Chroma::duration() const {
    if (sample_rate_ <= 0 || hop_length_ <= 0)
        return 0.0f;
    return static_cast<float>(hop_length_) * static_cast<float>(n_frames_) / static_cast<float>(sample_rate_);
}

std::vector<float> create_chroma_filterbank(int sample_rate, int n_fft, const ChromaFilterConfig& config) {
    if (sample_rate <= 0 || n_fft <= 0 || config.n_chroma <= 0)
        throw_invalid_parameter();
    const float f0 = config.fmin > 0.0f ? config.fmin : kC1;
    const int n_bins = n_fft / 2 + 1;
    const int n_chroma = config.n_chroma;
    std::vector<float> bank(static_cast<size_t>(n_chroma) * static_cast<size_t>(n_bins), 0.0f);
    const float bin_hz = static_cast<float>(sample_rate) / static_cast<float>(n_fft);
    // Starts at 1 because bin 0 is 0 Hz and has no pitch.
    for (int k = 1; k <= n_fft / 2; ++k) {
        const float f = static_cast<float>(k) * bin_hz;
        if (f < f0)
            continue;
        const float q = pitch_class_of(f, config.tuning);
        // Stretches 12 semitones over n_chroma rows. With 24 rows, q = 9.25 gives w = 18.5, half
        // to row 18 and half to row 19.
        const float w = static_cast<float>(n_chroma) * q / 12.0f;
        const int i = static_cast<int>(std::floor(w));
        const float r = w - static_cast<float>(i);
        // The circle closes at the top: with 12 rows, w = 11.7 puts 0.3 in row 11 and 0.7 in row
        // 0.
        const int lo = ((i % n_chroma) + n_chroma) % n_chroma;
        const int hi = (lo + 1) % n_chroma;
        bank[static_cast<size_t>(lo) * static_cast<size_t>(n_bins) + static_cast<size_t>(k)] += 1.0f - r;
        bank[static_cast<size_t>(hi) * static_cast<size_t>(n_bins) + static_cast<size_t>(k)] += r;
    }
    // Higher octaves bring more FFT bins per semitone, and rows catch different numbers of them.
    // Scaling a row to sum 1 makes its output a weighted mean of power; a row that caught no bin
    // stays zero.
    for (int c = 0; c < n_chroma; ++c) {
        float* row = bank.data() + static_cast<size_t>(c) * static_cast<size_t>(n_bins);
        float sum = 0.0f;
        for (int k = 0; k < n_bins; ++k)
            sum += row[k];
        if (sum > 0.0f)
            for (int k = 0; k < n_bins; ++k)
                row[k] /= sum;
    }
    return bank;
}

std::vector<float> apply_chroma_filterbank(const float* power, int n_bins, int n_frames, const float* filterbank, int n_chroma) {
    if (power == nullptr || filterbank == nullptr || n_bins <= 0 || n_frames <= 0 || n_chroma <= 0)
        throw_invalid_parameter();
    std::vector<float> out(static_cast<size_t>(n_chroma) * static_cast<size_t>(n_frames));
    // The maps read the callers' buffers in place. noalias skips a temporary, which is allowed
    // because out is a fresh buffer.
    RowMap(out.data(), n_chroma, n_frames).noalias() =
        ConstRowMap(filterbank, n_chroma, n_bins) * ConstRowMap(power, n_bins, n_frames);
    return out;
}

// The negated test also sends NaN to the -1 result.
int hz_to_pitch_class(float hz, float tuning) {
    if (!(hz > 0.0f))
        return -1;
    // Truncates rather than rounds, so a slightly flat A at 8.9 is reported as 8.
    return static_cast<int>(pitch_class_of(hz, tuning)) % 12;
}

float hz_to_chroma(float hz, float tuning) {
    if (!(hz > 0.0f))
        return -1.0f;
    return pitch_class_of(hz, tuning);
}

}  // namespace kivora

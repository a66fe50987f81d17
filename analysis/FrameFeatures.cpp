/*
 * Reduces audio to one value per frame, or to several rows of them for the spectral contrast. The
 * time-domain functions cut the samples into unpadded frames whose number comes from a shared
 * helper. The spectral functions walk a magnitude matrix column by column, one column per frame,
 * and convert bins to Hz through the sample rate and FFT size. Overloads for Audio and Spectrogram
 * unpack their object and forward to the pointer versions, except the contrast, which takes a
 * Spectrogram directly.
 */
#include "analysis/FrameFeatures.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

#include "analysis/Audio.h"
#include "analysis/Spectrogram.h"

namespace kivora {

namespace {

// Counts whole frames: 10 samples with length 4 and hop 3 give 3, starting at 0, 3 and 6. The
// subtraction is unsigned, so a signal shorter than one frame must return before it or the count
// would wrap to a huge number.
size_t frame_count(size_t count, int frame_length, int hop_length) {
    if (frame_length <= 0 || hop_length <= 0)
        throw_invalid_parameter();
    const size_t length = static_cast<size_t>(frame_length);
    if (count < length)
        return 0;
    return (count - length) / static_cast<size_t>(hop_length) + 1;
}

// Checks the pointer and signs only; the caller must supply n_bins x n_frames values.
void check_matrix(const float* magnitudes, int n_bins, int n_frames) {
    if (magnitudes == nullptr || n_bins < 0 || n_frames < 0)
        throw_invalid_parameter();
}

// Bin 10 at 48000 Hz with n_fft 2048 is 234.375 Hz.
float bin_hz(int k, int sample_rate, int n_fft) {
    return static_cast<float>(k) * static_cast<float>(sample_rate) / static_cast<float>(n_fft);
}

// Magnitudes of a spectrogram; its empty matrix has no storage, so a dummy
// pointer stands in for the data of zero frames.
const float* magnitudes_of(const Spectrogram& s) {
    // Static, so the address outlives the call; it gets an empty spectrogram past the null check
    // in check_matrix.
    static const float none = 0.0f;
    const auto& m = s.magnitude();
    return m.empty() ? &none : m.data();
}

}  // namespace

std::vector<float> zero_crossing_rate(const float* samples, size_t count, int frame_length, int hop_length) {
    if (samples == nullptr)
        throw_invalid_parameter();
    const size_t frames = frame_count(count, frame_length, hop_length);
    std::vector<float> out(frames, 0.0f);
    // A single sample has no neighbouring pair, and the division by frame_length - 1 below would
    // be by zero.
    if (frame_length == 1)
        return out;
    for (size_t j = 0; j < frames; ++j) {
        const size_t start = j * static_cast<size_t>(hop_length);
        size_t changes = 0;
        // Zero counts as positive: 1, 0, -1, 1 has two changes over three pairs, a rate of 0.667.
        for (size_t k = start + 1; k < start + static_cast<size_t>(frame_length); ++k)
            if ((samples[k - 1] >= 0.0f) != (samples[k] >= 0.0f))
                ++changes;
        out[j] = static_cast<float>(changes) / static_cast<float>(frame_length - 1);
    }
    return out;
}

std::vector<float> zero_crossing_rate(const Audio& audio, int frame_length, int hop_length) {
    return zero_crossing_rate(audio.data(), audio.size(), frame_length, hop_length);
}

std::vector<float> rms_energy(const float* samples, size_t count, int frame_length, int hop_length) {
    if (samples == nullptr)
        throw_invalid_parameter();
    const size_t frames = frame_count(count, frame_length, hop_length);
    std::vector<float> out(frames);
    for (size_t j = 0; j < frames; ++j) {
        const float* x = samples + j * static_cast<size_t>(hop_length);
        float sum = 0.0f;
        for (int i = 0; i < frame_length; ++i)
            sum += x[i] * x[i];
        out[j] = std::sqrt(sum / static_cast<float>(frame_length));
    }
    return out;
}

std::vector<float> rms_energy(const Audio& audio, int frame_length, int hop_length) {
    return rms_energy(audio.data(), audio.size(), frame_length, hop_length);
}

std::vector<float> spectral_rolloff(const float* magnitudes, int n_bins, int n_frames, int sample_rate, int n_fft,
                                    float roll_percent) {
    check_matrix(magnitudes, n_bins, n_frames);
    if (!(roll_percent > 0.0f && roll_percent <= 1.0f))
        throw_invalid_parameter();
    std::vector<float> out(static_cast<size_t>(n_frames), 0.0f);
    // Rows are bins, so stepping one bin moves n_frames values ahead in memory.
    const auto at = [&](int k, int t) {
        return magnitudes[static_cast<size_t>(k) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)];
    };
    for (int t = 0; t < n_frames; ++t) {
        float total = 0.0f;
        for (int k = 0; k < n_bins; ++k)
            total += at(k, t) * at(k, t);
        if (!(total > 0.0f))
            continue;  // silent: 0 Hz
        // The share is of energy, not magnitude: magnitudes 1, 2, 1 have energies 1, 4, 1, so 0.85
        // asks for 5.1. The running sum goes 1, 5, 6 and stops at bin 2.
        const float target = roll_percent * total;
        float running = 0.0f;
        int found = n_bins - 1;
        for (int k = 0; k < n_bins; ++k) {
            running += at(k, t) * at(k, t);
            if (running >= target) {
                found = k;
                break;
            }
        }
        out[static_cast<size_t>(t)] = bin_hz(found, sample_rate, n_fft);
    }
    return out;
}

std::vector<float> spectral_rolloff(const Spectrogram& s, int sample_rate, float roll_percent) {
    return spectral_rolloff(magnitudes_of(s), s.n_bins(), s.n_frames(), sample_rate, s.n_fft(), roll_percent);
}

std::vector<float> spectral_contrast(const Spectrogram& s, int sample_rate, int n_bands, float fmin, float quantile) {
    // A quantile below one half keeps the valley's index from passing the peak's in the sorted
    // band.
    if (n_bands <= 0 || !(quantile > 0.0f && quantile < 0.5f))
        throw_invalid_parameter();
    const int n_bins = s.n_bins();
    const int n_frames = s.n_frames();
    const float* m = magnitudes_of(s);
    std::vector<float> out(static_cast<size_t>(n_bands + 1) * static_cast<size_t>(n_frames), 0.0f);
    if (n_frames == 0 || n_bins == 0)
        return out;
    const float nyquist = static_cast<float>(sample_rate) / 2.0f;
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(s.n_fft());
    // Band i covers bins from edges[i] up to but not including edges[i + 1]. With fmin 200, 48000
    // Hz and n_fft 2048 a bin is 23.4375 Hz wide, so 200, 400 and 800 Hz become edges 8, 17 and
    // 34.
    std::vector<int> edges(static_cast<size_t>(n_bands) + 1);
    for (int i = 0; i <= n_bands; ++i) {
        const float hz = i == 0 ? fmin : std::min(nyquist, fmin * std::pow(2.0f, static_cast<float>(i)));
        const float bin = hz / bin_width;
        // The size is compared as a float first, because converting a float too large for int is
        // undefined.
        edges[static_cast<size_t>(i)] =
            std::max(0, std::min(n_bins - 1, bin < static_cast<float>(n_bins) ? static_cast<int>(bin) : n_bins - 1));
    }
    const auto at = [&](int k, int t) { return m[static_cast<size_t>(k) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)]; };
    std::vector<float> band;
    for (int t = 0; t < n_frames; ++t) {
        for (int i = 0; i < n_bands; ++i) {
            band.clear();
            for (int k = edges[static_cast<size_t>(i)]; k < edges[static_cast<size_t>(i) + 1]; ++k)
                band.push_back(at(k, t));
            // Two edges can fall on the same bin, for low bands or above the Nyquist cap; the row
            // then keeps its 0.
            if (band.empty())
                continue;
            std::sort(band.begin(), band.end());
            const int n = static_cast<int>(band.size());
            // Ten values with quantile 0.25 give j = 2, so the valley is sorted value 2 and the
            // peak value 7. Small bands fall back to j = 0, their minimum and maximum.
            int j = std::min(static_cast<int>(static_cast<float>(n) * quantile), n - 1);
            if (j < 1)
                j = 0;
            const float valley = band[static_cast<size_t>(j)];
            const float peak = band[static_cast<size_t>(n - 1 - j)];
            // A difference of logs is the log of the peak-to-valley ratio; the floors keep zero
            // magnitudes finite.
            out[static_cast<size_t>(i) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)] =
                std::log(std::max(peak, 1e-10f)) - std::log(std::max(valley, 1e-10f));
        }
        float mean = 0.0f;
        for (int k = 0; k < n_bins; ++k)
            mean += at(k, t);
        mean /= static_cast<float>(n_bins);
        out[static_cast<size_t>(n_bands) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)] =
            std::log(std::max(mean, 1e-10f));
    }
    return out;
}

std::vector<float> spectral_centroid(const float* magnitudes, int n_bins, int n_frames, int sample_rate, int n_fft) {
    check_matrix(magnitudes, n_bins, n_frames);
    std::vector<float> out(static_cast<size_t>(n_frames), 0.0f);
    if (n_frames == 0 || n_bins == 0)
        return out;
    const FloatMatrixView m(magnitudes, n_bins, n_frames);
    // Evenly spaced bin frequencies from 0 Hz to the last bin. The product below then sums
    // frequency times magnitude for all frames at once.
    const Eigen::RowVectorXf freqs =
        Eigen::RowVectorXf::LinSpaced(n_bins, 0.0f, bin_hz(n_bins - 1, sample_rate, n_fft));
    const Eigen::RowVectorXf weighted = freqs * m;
    const Eigen::RowVectorXf total = m.colwise().sum();
    // Magnitude 1 at 100 Hz and 3 at 200 Hz give 700 / 4 = 175 Hz. The small term makes a silent
    // frame 0 Hz instead of 0 / 0.
    for (int t = 0; t < n_frames; ++t)
        out[static_cast<size_t>(t)] = weighted[t] / (total[t] + 1e-10f);
    return out;
}

std::vector<float> spectral_centroid(const Spectrogram& s, int sample_rate) {
    return spectral_centroid(magnitudes_of(s), s.n_bins(), s.n_frames(), sample_rate, s.n_fft());
}

std::vector<float> spectral_bandwidth(const float* magnitudes, int n_bins, int n_frames, int sample_rate, int n_fft,
                                      float p) {
    // This call also validates the matrix, so it has to come before the loops read magnitudes.
    const std::vector<float> centroid = spectral_centroid(magnitudes, n_bins, n_frames, sample_rate, n_fft);
    std::vector<float> out(static_cast<size_t>(n_frames), 0.0f);
    for (int t = 0; t < n_frames && n_bins > 0; ++t) {
        float weight = 0.0f, sum = 0.0f;
        for (int k = 0; k < n_bins; ++k) {
            const float v = magnitudes[static_cast<size_t>(k) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)];
            weight += v;
            // Distance from the centroid is raised to p, averaged by magnitude and brought back to
            // Hz by the root below. With p = 2 it is a standard deviation: equal magnitudes at 100
            // and 300 Hz give 100 Hz.
            sum += v * std::pow(std::fabs(bin_hz(k, sample_rate, n_fft) - centroid[static_cast<size_t>(t)]), p);
        }
        // Frames with almost no magnitude keep 0 and skip the division.
        if (weight > 1e-10f)
            out[static_cast<size_t>(t)] = std::pow(sum / weight, 1.0f / p);
    }
    return out;
}

std::vector<float> spectral_bandwidth(const Spectrogram& s, int sample_rate, float p) {
    return spectral_bandwidth(magnitudes_of(s), s.n_bins(), s.n_frames(), sample_rate, s.n_fft(), p);
}

std::vector<float> spectral_flatness(const float* magnitudes, int n_bins, int n_frames) {
    check_matrix(magnitudes, n_bins, n_frames);
    std::vector<float> out(static_cast<size_t>(n_frames), 0.0f);
    if (n_bins == 0)
        return out;
    const FloatMatrixView m(magnitudes, n_bins, n_frames);
    // The exponential of the mean log is the geometric mean, which is then divided by the
    // arithmetic mean: magnitudes 1 and 4 give 2 / 2.5 = 0.8, and equal ones about 1. Both floors
    // are 1e-10, so a silent frame also comes out near 1, not 0.
    const Eigen::RowVectorXf log_mean = m.array().max(1e-10f).log().colwise().sum() / static_cast<float>(n_bins);
    const Eigen::RowVectorXf mean = m.colwise().sum() / static_cast<float>(n_bins);
    for (int t = 0; t < n_frames; ++t)
        out[static_cast<size_t>(t)] = std::exp(log_mean[t]) / (mean[t] + 1e-10f);
    return out;
}

std::vector<float> spectral_flatness(const Spectrogram& s) {
    return spectral_flatness(magnitudes_of(s), s.n_bins(), s.n_frames());
}

}  // namespace kivora

/*
 * Measures the level of a whole recording in the constructor, which rejects empty audio and then
 * runs analyze once. One pass over the samples gives peak and RMS, and a second builds the
 * loudness curve from overlapping windows. The spread of that curve and the crest factor then
 * decide the compressed flag. The results stay in members, and loudness_histogram later bins the
 * stored curve without touching the audio again.
 */
#include "analysis/DynamicsAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/Audio.h"

namespace kivora {

DynamicsAnalyzer::DynamicsAnalyzer(const Audio& audio, const DynamicsConfig& config) : config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    analyze(audio);
}

void DynamicsAnalyzer::analyze(const Audio& audio) {
    const float* x = audio.data();
    const size_t n = audio.size();
    const double sr = audio.sample_rate();
    float peak = 0.0f;
    double squares = 0.0;
    for (size_t i = 0; i < n; ++i) {
        peak = std::max(peak, std::fabs(x[i]));
        squares += static_cast<double>(x[i]) * x[i];
    }
    const float rms = static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
    // Peak and RMS share the same floor, so digital silence reads -200 dB for both and its crest
    // factor is 0 instead of a difference of infinities.
    if (peak < 1e-10f)
        peak = 1e-10f;
    peak_db_ = 20.0f * std::log10(peak);
    rms_db_ = 20.0f * std::log10(std::max(1e-10f, rms));
    crest_factor_ = peak_db_ - rms_db_;

    // A window under one sample or a hop under one is no measurement; the
    // loudness curve then stays empty instead of dividing by zero or looping.
    const double window = static_cast<double>(config_.window_duration) * sr;
    const size_t w = window >= 1.0 && window < 1e15 ? static_cast<size_t>(window) : 0;
    const size_t h = config_.hop_length >= 1 ? static_cast<size_t>(config_.hop_length) : 0;
    if (w > 0 && h > 0 && n >= w) {
        // Running sums of squares P[k] = x[0]^2 + ... + x[k-1]^2 are needed
        // only at window starts (j x h) and ends (w + j x h): one pass keeps
        // those instead of a double per sample.
        const size_t count = (n - w) / h + 1;
        // With n = 10, w = 4 and h = 3, count is 3: the windows start at 0, 3, 6 and end at 4, 7,
        // 10. The last end can equal n, which is why the loop below runs to k == n while adding
        // samples only below n.
        std::vector<double> at_start(count), at_end(count);
        double p = 0.0;
        size_t next_start = 0, next_end = 0;
        for (size_t k = 0; k <= n; ++k) {
            while (next_start < count && next_start * h == k)
                at_start[next_start++] = p;
            while (next_end < count && w + next_end * h == k)
                at_end[next_end++] = p;
            if (k < n)
                p += static_cast<double>(x[k]) * x[k];
        }
        loudness_curve_.reserve(count);
        window_times_.reserve(count);
        for (size_t j = 0; j < count; ++j) {
            const double mean = std::max(0.0, at_end[j] - at_start[j]) / static_cast<double>(w);
            loudness_curve_.push_back(20.0f * std::log10(std::max(1e-10f, static_cast<float>(std::sqrt(mean)))));
            window_times_.push_back(static_cast<float>(static_cast<double>(j * h + w / 2) / sr));
        }
    }
    dynamic_range_ = loudness_range_ = level_spread(loudness_curve_);
    is_compressed_ = config_.compression_threshold > dynamic_range_ || crest_factor_ < 8.0f;
}

float DynamicsAnalyzer::level_spread(std::vector<float> levels) {
    if (levels.empty())
        return 0.0f;
    std::sort(levels.begin(), levels.end());
    const size_t n = levels.size();
    // For 20 levels this is sorted index 19 minus index 2; a single level gives 0.
    return levels[95 * n / 100] - levels[n / 10];
}

std::vector<int> DynamicsAnalyzer::loudness_histogram(int n_bins, float min_db, float max_db) const {
    // The size is converted before the check below, so a negative n_bins throws std::length_error,
    // while an empty dB range returns all zeros.
    std::vector<int> bins(static_cast<size_t>(n_bins), 0);
    if (n_bins < 1 || !(max_db > min_db))
        return bins;
    const float width = (max_db - min_db) / static_cast<float>(n_bins);
    for (float level : loudness_curve_) {
        if (!(min_db <= level && level <= max_db))
            continue;
        // A level equal to max_db would land one past the end: from -60 to 0 dB in 6 bins, 0 dB
        // computes bin 6 and is clamped to 5.
        const int bin = std::min(n_bins - 1, static_cast<int>((level - min_db) / width));
        ++bins[static_cast<size_t>(bin)];
    }
    return bins;
}

}  // namespace kivora

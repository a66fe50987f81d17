#include "analysis/DynamicsAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <memory>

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
        // Filled in one pass; a zeroed vector would touch its pages twice.
        std::unique_ptr<double[]> running(new double[n + 1]);
        running[0] = 0.0;
        for (size_t k = 0; k < n; ++k)
            running[k + 1] = running[k] + static_cast<double>(x[k]) * x[k];
        for (size_t d = w; d <= n; d += h) {
            const double mean = std::max(0.0, running[d] - running[d - w]) / static_cast<double>(w);
            loudness_curve_.push_back(20.0f * std::log10(std::max(1e-10f, static_cast<float>(std::sqrt(mean)))));
            window_times_.push_back(static_cast<float>(static_cast<double>(d - w + w / 2) / sr));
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
    return levels[95 * n / 100] - levels[n / 10];
}

std::vector<int> DynamicsAnalyzer::loudness_histogram(int n_bins, float min_db, float max_db) const {
    std::vector<int> bins(static_cast<size_t>(n_bins), 0);
    if (n_bins < 1 || !(max_db > min_db))
        return bins;
    const float width = (max_db - min_db) / static_cast<float>(n_bins);
    for (float level : loudness_curve_) {
        if (!(min_db <= level && level <= max_db))
            continue;
        const int bin = std::min(n_bins - 1, static_cast<int>((level - min_db) / width));
        ++bins[static_cast<size_t>(bin)];
    }
    return bins;
}

}  // namespace kivora

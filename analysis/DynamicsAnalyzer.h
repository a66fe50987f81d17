#pragma once

#include <vector>

namespace kivora {

class Audio;

struct DynamicsConfig {
    float window_duration = 0.4f;
    int hop_length = 512;
    float compression_threshold = 6.0f;  // dB of dynamic range
};

// Peak, RMS and crest factor of a whole piece, its short-term loudness
// curve and spread, and whether it sounds compressed.
class DynamicsAnalyzer {
public:
    DynamicsAnalyzer(const Audio& audio, const DynamicsConfig& config);

    float dynamic_range() const { return dynamic_range_; }
    float peak_db() const { return peak_db_; }
    float rms_db() const { return rms_db_; }
    float crest_factor() const { return crest_factor_; }
    float loudness_range() const { return loudness_range_; }
    bool is_compressed() const { return is_compressed_; }
    const std::vector<float>& window_times() const { return window_times_; }
    const std::vector<float>& loudness_curve() const { return loudness_curve_; }

    std::vector<int> loudness_histogram(int n_bins, float min_db, float max_db) const;

    // The spread rule on its own: 95th minus 10th percentile of the levels.
    static float level_spread(std::vector<float> levels);

private:
    void analyze(const Audio& audio);

    float dynamic_range_ = 0.0f;
    float peak_db_ = 0.0f;
    float rms_db_ = 0.0f;
    float crest_factor_ = 0.0f;
    float loudness_range_ = 0.0f;
    bool is_compressed_ = false;
    std::vector<float> window_times_;
    std::vector<float> loudness_curve_;
    DynamicsConfig config_;
};

}  // namespace kivora

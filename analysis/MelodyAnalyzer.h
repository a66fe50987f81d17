#pragma once

#include <vector>

namespace kivora {

class Audio;

struct PitchPoint {
    float time = 0.0f;       // frame start, seconds
    float frequency = 0.0f;  // Hz; 0 when unvoiced
    float confidence = 0.0f;
};

struct MelodyConfig {
    float fmin = 80.0f;
    float fmax = 1000.0f;
    int frame_length = 2048;
    int hop_length = 512;
    float threshold = 0.1f;
};

// Fundamental frequency of monophonic audio frame by frame (YIN, with the
// difference function computed directly) and a summary of the contour.
class MelodyAnalyzer {
public:
    MelodyAnalyzer(const Audio& audio, const MelodyConfig& config);

    const std::vector<PitchPoint>& pitch_points() const { return track_; }
    std::vector<float> pitch_times() const;
    std::vector<float> pitch_frequencies() const;
    std::vector<float> pitch_confidences() const;
    float pitch_range() const { return pitch_range_; }
    float pitch_stability() const { return pitch_stability_; }
    float mean_frequency() const { return mean_frequency_; }
    float vibrato_rate() const { return vibrato_rate_; }

    float yin_pitch(const float* frame, int length, int sample_rate) const;
    float parabolic_interpolation(const float* values, int count, int index) const;
    void analyze();
    void compute_contour_features();

    // For tests of the contour rules: replaces the track and recomputes.
    void set_track(std::vector<PitchPoint> track);

private:
    std::vector<PitchPoint> track_;
    float pitch_range_ = 0.0f;
    float pitch_stability_ = 0.0f;
    float mean_frequency_ = 0.0f;
    float vibrato_rate_ = 0.0f;
    MelodyConfig config_;
    int sample_rate_ = 0;
};

}  // namespace kivora

#pragma once

#include <string>
#include <vector>

#include "analysis/BeatAnalyzer.h"

namespace kivora {

struct RhythmConfig {
    float start_bpm = 120.0f;
    float bpm_min = 60.0f;
    float bpm_max = 200.0f;
    int n_fft = 2048;
    int hop_length = 512;
    // Kept with the settings for callers that tune onset picking; the
    // analysis itself reads no value from it.
    float onset_threshold = 0.15f;
};

namespace rhythm_constants {
extern const float kStraightPositions[3];
}

// How a piece moves on its beats: a meter from the beat accents, a groove
// from where onsets fall inside beats, syncopation and steadiness.
class RhythmAnalyzer {
public:
    RhythmAnalyzer(const BeatAnalyzer& beats, const RhythmConfig& config);
    RhythmAnalyzer(const Audio& audio, const RhythmConfig& config);
    // From given beats and onset times (seconds), for callers with their own.
    RhythmAnalyzer(std::vector<Beat> beats, std::vector<float> onset_times, float tempo, const RhythmConfig& config);

    const TimeSignature& time_signature() const { return time_signature_; }
    float syncopation() const { return syncopation_; }
    const std::string& groove_type() const { return groove_type_; }
    float regularity() const { return regularity_; }
    float tempo_stability() const { return tempo_stability_; }
    float tempo() const { return tempo_; }
    const std::vector<float>& onset_times() const { return onset_times_; }
    float calculate_swing_ratio() const;

    // Peaks of an envelope above mean + half a standard deviation.
    static std::vector<float> detect_onsets(const std::vector<float>& envelope, int sample_rate, int hop_length);

private:
    void from_beat_analyzer(const BeatAnalyzer& beats);
    void analyze();
    void detect_time_signature();
    void compute_syncopation();
    void compute_regularity();

    TimeSignature time_signature_{4, 4, 0.5f};
    float syncopation_ = 0.0f;
    std::string groove_type_ = "straight";
    float regularity_ = 1.0f;
    float tempo_stability_ = 1.0f;
    std::vector<Beat> beats_;
    std::vector<float> beat_intervals_;
    std::vector<float> onset_times_;
    float tempo_ = 0.0f;
    RhythmConfig config_;
    int sample_rate_ = 0;
    int hop_length_ = 0;
};

}  // namespace kivora

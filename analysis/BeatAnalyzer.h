#pragma once

#include <vector>

#include "analysis/Audio.h"

namespace kivora {

namespace detail {
class OnsetPlacer;
}

struct Beat {
    float time = 0.0f;
    int frame = 0;
    float strength = 0.0f;
};

struct BeatConfig {
    float start_bpm = 120.0f;
    float bpm_min = 30.0f;
    float bpm_max = 300.0f;
    float tightness = 100.0f;
    bool trim = true;
    int n_fft = 2048;
    int hop_length = 512;
};

struct TimeSignature {
    int numerator = 4;
    int denominator = 4;
    float confidence = 0.0f;
};

// Beats chained through the onset envelope by dynamic programming around
// the estimated beat period, then a meter guess from the beat accents.
class BeatAnalyzer {
public:
    BeatAnalyzer(const Audio& audio, const BeatConfig& config);
    BeatAnalyzer(const std::vector<float>& onset_envelope, int sample_rate, int hop_length, const BeatConfig& config);

    const std::vector<Beat>& beats() const { return beats_; }
    std::vector<float> beat_times() const;
    std::vector<int> beat_frames() const;
    float bpm() const { return bpm_; }
    const TimeSignature& time_signature() const { return time_signature_; }
    const std::vector<float>& onset_envelope() const { return onset_envelope_; }
    int sample_rate() const { return sample_rate_; }
    int hop_length() const { return hop_length_; }

    float compute_transition_cost(int from_frame, int to_frame, float period) const;

    // Moves the beats onto the onsets of the signal the envelope came from
    // (see OnsetPlacer); the analyser built from audio does this itself.
    void place_on_onsets(const detail::OnsetPlacer& onsets);

    // The meter guess on its own, from beat strengths in order.
    static TimeSignature estimate_time_signature(const std::vector<float>& strengths);

private:
    void track();

    std::vector<Beat> beats_;
    std::vector<float> onset_envelope_;
    float bpm_ = 120.0f;
    TimeSignature time_signature_;
    int sample_rate_ = 0;
    int hop_length_ = 0;
    BeatConfig config_;
};

std::vector<float> detect_beats(const Audio& audio, const BeatConfig& config);

}  // namespace kivora

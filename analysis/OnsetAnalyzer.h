#pragma once

#include <vector>

namespace kivora {

class Audio;

struct Onset {
    float time = 0.0f;
    float strength = 0.0f;
};

struct OnsetDetectConfig {
    int n_fft = 2048;
    int hop_length = 512;
    float threshold = 0.0f;  // 0 or less: the envelope's mean plus delta
    int pre_max = 1;
    int post_max = 1;
    int pre_avg = 3;
    int post_avg = 4;
    float delta = 0.06f;
    int wait = 1;
    bool backtrack = false;
    int backtrack_range = 10;
};

// Note onsets picked from an onset strength envelope: strict local maxima
// above a global threshold and above the local average by a margin.
class OnsetAnalyzer {
public:
    OnsetAnalyzer(const Audio& audio, const OnsetDetectConfig& config);
    OnsetAnalyzer(const std::vector<float>& onset_envelope, int sample_rate, int hop_length,
                  const OnsetDetectConfig& config);

    const std::vector<Onset>& onsets() const { return onsets_; }
    std::vector<float> onset_times() const;
    std::vector<int> onset_frames() const;
    const std::vector<float>& onset_envelope() const { return onset_envelope_; }

private:
    void detect_onsets();
    void backtrack_onsets();

    std::vector<Onset> onsets_;
    std::vector<float> onset_envelope_;
    int sample_rate_ = 0;
    int hop_length_ = 0;
    OnsetDetectConfig config_;
};

std::vector<float> detect_onsets(const Audio& audio, const OnsetDetectConfig& config);

}  // namespace kivora

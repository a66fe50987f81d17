/*
 * Declares the tempo analyzer and the separate stages of its vote. A BpmAnalyzer does its work in
 * the constructor, and the accessors read what it stored. The free functions are meant to be
 * chained: histogram bins go into harmonic_cluster, and its clusters into smart_choice.
 */
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "analysis/Audio.h"

namespace kivora {

struct BpmConfig {
    float bpm_min = 30.0f;
    float bpm_max = 300.0f;
    // Reported with confidence 0 when the analysis finds no tempo; it does not steer the search.
    float start_bpm = 120.0f;
    int n_fft = 2048;
    int hop_length = 512;
};

struct BpmCandidate {
    float bpm = 0.0f;
    // A share of the histogram votes, or the autocorrelation value when no peak was positive.
    float strength = 0.0f;
};

struct BpmHistogramBin {
    float bpm = 0.0f;  // lower edge
    int count = 0;
};

// Founding tempo of a cluster -> its members (tempo, count) in joining order.
using HarmonicClusters = std::map<float, std::vector<std::pair<float, int>>>;

namespace bpm_constants {
extern const float kHarmonicRatios[9];
}

// Tempo from the autocorrelation peaks of an onset envelope, grouped into
// harmonically related clusters.
class BpmAnalyzer {
public:
    BpmAnalyzer(const Audio& audio, const BpmConfig& config);
    BpmAnalyzer(const std::vector<float>& onset_envelope, int sample_rate, int hop_length, const BpmConfig& config);

    float bpm() const { return bpm_; }
    float confidence() const { return confidence_; }
    const std::vector<float>& autocorrelation() const { return autocorrelation_; }
    // Strongest first; a negative top_n gives an empty list.
    std::vector<BpmCandidate> candidates(int top_n) const;

private:
    void analyze(const std::vector<float>& envelope, int sample_rate, int hop_length);

    float bpm_ = 0.0f;
    float confidence_ = 0.0f;
    std::vector<float> autocorrelation_;
    std::vector<BpmCandidate> candidates_;
    BpmConfig config_;
};

float detect_bpm(const Audio& audio, const BpmConfig& config);
std::vector<BpmHistogramBin> build_bpm_histogram(const std::vector<float>& tempos, float bpm_min, float bpm_max,
                                                 float bin_width);
HarmonicClusters harmonic_cluster(const std::vector<BpmHistogramBin>& bins);
// Returns the tempo as a bin's lower edge and a confidence in percent, where total_count is the
// number of votes in the full histogram.
std::pair<float, float> smart_choice(const HarmonicClusters& clusters, int total_count);

}  // namespace kivora

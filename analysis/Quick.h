#pragma once

#include <cstddef>
#include <vector>

namespace kivora {
struct AnalysisResult;
struct BeatConfig;
struct Key;
}  // namespace kivora

namespace kivora::quick {

// One-call analyses of plain mono samples; rates above 22,050 Hz are
// brought down first. Times are in seconds of the given buffer.
float detect_bpm(const float* samples, size_t count, int sample_rate);
std::vector<float> detect_beats(const float* samples, size_t count, int sample_rate);
// The beat settings detect_beats uses (for a BeatStream of the same beats).
BeatConfig beat_settings();
Key detect_key(const float* samples, size_t count, int sample_rate);
std::vector<float> detect_onsets(const float* samples, size_t count, int sample_rate);
// The full facade analysis; the facade resamples on its own, and dynamics,
// melody and sections see the given rate.
AnalysisResult analyze(const float* samples, size_t count, int sample_rate);

}  // namespace kivora::quick

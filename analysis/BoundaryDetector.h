#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "analysis/Audio.h"

namespace kivora {

class Chroma;
class MelSpectrogram;

struct Boundary {
    float time = 0.0f;
    int frame = 0;
    float strength = 0.0f;
};

namespace detail {
// Unmaps a block mapped for a large matrix.
struct MappedRelease {
    size_t bytes = 0;
    void operator()(float* p) const;
};
}  // namespace detail

struct BoundaryConfig {
    int n_fft = 2048;
    int hop_length = 512;
    int kernel_size = 64;
    float threshold = 0.3f;
    int n_mfcc = 13;
    int n_chroma = 12;
    float min_segment_duration = 2.0f;
    bool use_mfcc = true;
    bool use_chroma = true;
};

// Times where the music changes character: frames described by MFCC and
// chroma, compared all against all, and a checkerboard kernel slid along
// the diagonal of that self-similarity matrix. The matrix holds n^2 floats
// for n frames (about 240 MB for three minutes at 22,050 Hz, hop 512); an
// input too long for memory ends in std::bad_alloc.
class BoundaryDetector {
public:
    BoundaryDetector(const Audio& audio, const BoundaryConfig& config);
    BoundaryDetector(const MelSpectrogram& mel, const Chroma& chroma, int sample_rate, const BoundaryConfig& config);

    const std::vector<Boundary>& boundaries() const { return boundaries_; }
    std::vector<float> boundary_times() const;
    const std::vector<float>& novelty() const { return novelty_; }
    int n_frames() const { return n_frames_; }
    int feature_dim() const { return feature_dim_; }
    // Similarity of frames a and b (cosine of their feature vectors).
    float similarity(int a, int b) const;

    // The picking rule on its own, over a normalised novelty curve.
    static std::vector<Boundary> pick_boundaries(const std::vector<float>& novelty, int sample_rate, int hop_length,
                                                 float threshold, float min_segment_duration);

private:
    void compute_features(const MelSpectrogram* mel, const Chroma* chroma);
    void analyze();

    std::vector<Boundary> boundaries_;
    std::vector<float> novelty_;
    std::vector<float> features_;
    // Mapped directly, with transparent huge pages where the system allows
    // them: faulting in 240 MB a 4 KB page at a time costs more than the
    // product that fills it.
    std::unique_ptr<float[], detail::MappedRelease> similarity_;
    int n_frames_ = 0;
    int feature_dim_ = 0;
    int sample_rate_ = 0;
    int hop_length_ = 0;
    BoundaryConfig config_;
    Audio audio_;
};

std::vector<float> detect_boundaries(const Audio& audio, const BoundaryConfig& config);

}  // namespace kivora

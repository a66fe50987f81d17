/*
 * Declares an analyzer that starts from either audio or ready-made spectrogram and mel features.
 * Results are plain vectors and Timbre values kept in the object, and the accessors hand them out
 * as const references without computing anything.
 */
#pragma once

#include <vector>

namespace kivora {

// Forward declarations are enough here because these types appear only as references.
class Audio;
class MelSpectrogram;
class Spectrogram;

// Tone colour as five 0..1 descriptors.
struct Timbre {
    float brightness = 0.0f;
    float warmth = 0.0f;
    float noisiness = 0.0f;
    float spectral_change = 0.0f;
    float complexity = 0.0f;
};

struct TimbreConfig {
    // By default a hop is a quarter of the transform size: 512 of 2048.
    int n_fft = 2048;
    int hop_length = 512;
    int n_mels = 128;
    int n_mfcc = 13;
    float window_duration = 0.5f;
};

// Spectral centroid, flatness, flux and MFCC spread reduced to perceptual
// descriptors, for the whole piece and for consecutive windows.
class TimbreAnalyzer {
public:
    TimbreAnalyzer(const Audio& audio, const TimbreConfig& config);
    TimbreAnalyzer(const Spectrogram& spectrogram, const MelSpectrogram& mel, const TimbreConfig& config);

    // Valid only while the analyzer lives, like the other references returned here; copy the value
    // to keep it longer.
    const Timbre& timbre() const { return timbre_; }
    const std::vector<Timbre>& timbre_windows() const { return windows_; }
    // Const and returned by value, so a call leaves the stored windows unchanged.
    Timbre compute_window_timbre(int start_frame, int end_frame) const;
    Timbre compute_overall_timbre();

    const std::vector<float>& centroid() const { return centroid_; }
    const std::vector<float>& flatness() const { return flatness_; }
    const std::vector<float>& rolloff() const { return rolloff_; }
    const std::vector<float>& flux() const { return flux_; }
    const std::vector<float>& mfcc_spread() const { return mfcc_spread_; }

private:
    void init_from_features(const Spectrogram& spectrogram, const MelSpectrogram& mel);
    void analyze();

    Timbre timbre_;
    std::vector<Timbre> windows_;
    std::vector<float> centroid_;
    std::vector<float> flatness_;
    std::vector<float> rolloff_;
    std::vector<float> flux_;
    std::vector<float> mfcc_spread_;
    int n_frames_ = 0;
    int sample_rate_ = 0;
    // Held by value, so the caller's configuration need not outlive the constructor call.
    TimbreConfig config_;
};

}  // namespace kivora

/*
 * Declares the chroma matrix and the free functions that produce it. A Chroma comes from audio
 * through compute, from an existing spectrogram, or from ready data, and none of its methods
 * changes it afterwards; normalize returns new values.
 */
#pragma once

#include <array>
#include <vector>

#include "analysis/Spectrogram.h"

namespace kivora {

// tuning is in semitones and is subtracted from the pitch, so a positive value lowers the
// resulting pitch class.
struct ChromaFilterConfig {
    int n_chroma = 12;
    float tuning = 0.0f;
    float fmin = 0.0f;  // 0 or less: C1 (32.703197 Hz)
    int n_octaves = 7;
};

// Joins transform and filter settings; compute splits them into a StftConfig and a
// ChromaFilterConfig.
struct ChromaConfig {
    int n_chroma = 12;
    float tuning = 0.0f;
    float fmin = 0.0f;
    int n_octaves = 7;
    int n_fft = 2048;
    int hop_length = 512;
    int win_length = 0;
    WindowType window = WindowType::Hann;
    bool center = true;
};

// Pitch-class profile per frame: n_chroma rows (C = 0 ... B = 11) by n_frames.
class Chroma {
public:
    // An empty chroma has duration 0, and at() rejects any index.
    Chroma() = default;
    Chroma(std::vector<float> data, int n_chroma, int n_frames, int sample_rate, int hop_length);

    static Chroma compute(const Audio& audio, const ChromaConfig& config);
    static Chroma from_spectrogram(const Spectrogram& spectrogram, int sample_rate, const ChromaFilterConfig& config);

    float at(int chroma, int frame) const;
    FloatMatrixView features() const { return FloatMatrixView(data_.data(), n_chroma_, n_frames_); }
    const std::vector<float>& data() const { return data_; }
    std::array<float, 12> mean_energy() const;
    std::vector<float> normalize(int norm = 2) const;
    std::vector<int> dominant_pitch_class() const;
    float duration() const;

    int n_chroma() const { return n_chroma_; }
    int n_frames() const { return n_frames_; }
    int sample_rate() const { return sample_rate_; }
    int hop_length() const { return hop_length_; }

private:
    std::vector<float> data_;
    int n_chroma_ = 0;
    int n_frames_ = 0;
    int sample_rate_ = 0;
    int hop_length_ = 0;
};

// The bank has n_chroma rows and n_fft / 2 + 1 columns; apply_chroma_filterbank must get that same
// column count as n_bins.
std::vector<float> create_chroma_filterbank(int sample_rate, int n_fft, const ChromaFilterConfig& config);
std::vector<float> apply_chroma_filterbank(const float* power, int n_bins, int n_frames, const float* filterbank, int n_chroma);
// Both pitch functions return -1 for a frequency that is not positive.
int hz_to_pitch_class(float hz, float tuning);
float hz_to_chroma(float hz, float tuning);

}  // namespace kivora

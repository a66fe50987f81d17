#pragma once

#include <cstddef>
#include <vector>

namespace kivora {

class Audio;
class Spectrogram;

// Frame-wise reductions. Time-domain features frame the samples without
// padding (frames never reach past the last sample); spectral features read
// a row-major magnitude matrix, n_bins rows by n_frames columns, bin k at
// k x sample_rate / n_fft Hz.

std::vector<float> zero_crossing_rate(const float* samples, size_t count, int frame_length, int hop_length);
std::vector<float> zero_crossing_rate(const Audio& audio, int frame_length, int hop_length);
std::vector<float> rms_energy(const float* samples, size_t count, int frame_length, int hop_length);
std::vector<float> rms_energy(const Audio& audio, int frame_length, int hop_length);

std::vector<float> spectral_rolloff(const float* magnitudes, int n_bins, int n_frames, int sample_rate, int n_fft,
                                    float roll_percent = 0.85f);
std::vector<float> spectral_rolloff(const Spectrogram& spectrogram, int sample_rate, float roll_percent = 0.85f);

// (n_bands + 1) x n_frames: one log peak-to-valley row per octave band from
// fmin, then the log mean magnitude.
std::vector<float> spectral_contrast(const Spectrogram& spectrogram, int sample_rate, int n_bands = 6,
                                     float fmin = 200.0f, float quantile = 0.02f);

std::vector<float> spectral_centroid(const float* magnitudes, int n_bins, int n_frames, int sample_rate, int n_fft);
std::vector<float> spectral_centroid(const Spectrogram& spectrogram, int sample_rate);
std::vector<float> spectral_bandwidth(const float* magnitudes, int n_bins, int n_frames, int sample_rate, int n_fft,
                                      float p = 2.0f);
std::vector<float> spectral_bandwidth(const Spectrogram& spectrogram, int sample_rate, float p = 2.0f);
std::vector<float> spectral_flatness(const float* magnitudes, int n_bins, int n_frames);
std::vector<float> spectral_flatness(const Spectrogram& spectrogram);

}  // namespace kivora

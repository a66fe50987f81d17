#pragma once

#include <vector>

#include "analysis/MelSpectrogram.h"

namespace kivora {

struct OnsetConfig {
    int lag = 1;
    bool detrend = true;
    bool normalize = false;
};

// Half-wave rectified rise of the log mel power, summed over the bands.
std::vector<float> compute_onset_strength(const MelSpectrogram& mel, const OnsetConfig& config);
std::vector<float> compute_onset_strength(const Audio& audio, const MelConfig& mel_config, const OnsetConfig& config);
std::vector<float> onset_strength_multi(const MelSpectrogram& mel, int n_bands, const OnsetConfig& config);
std::vector<float> spectral_flux(const Spectrogram& spectrogram, int lag = 1);

namespace detail {

// compute_onset_strength of mel power that arrives a block of frames at a
// time, value for value: each frame's rise is summed over the bands in the
// same order, and the whole envelope detrended and normalised at the end.
class OnsetAccumulator {
public:
    OnsetAccumulator(int n_mels, int n_frames, const OnsetConfig& config);

    // `count` frames, n_mels rows by at least `count` columns, row-major.
    void add(const MelBlock& block, int count);
    std::vector<float> finish();

private:
    OnsetConfig config_;
    int n_mels_;
    int frames_in_ = 0;
    std::vector<float> envelope_;
    std::vector<float> history_;  // log power of the last `lag` frames, a frame per row
};

}  // namespace detail

}  // namespace kivora

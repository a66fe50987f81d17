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

}  // namespace kivora

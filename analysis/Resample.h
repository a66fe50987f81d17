#pragma once

#include <cstddef>
#include <vector>

#include "analysis/Audio.h"

namespace kivora {

// Sample-rate conversion with a linear-phase, very-high-quality filter.
// The output holds exactly round(n * target / source) samples.
std::vector<float> resample(const float* input, size_t n, int source_rate, int target_rate);
Audio resample(const Audio& audio, int target_rate);

}  // namespace kivora

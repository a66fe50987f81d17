#pragma once

#include "rack/GeneratedBlockDefinition.h"

#include <vector>

namespace tarnvelle
{
// How long a chain keeps sounding after its input stops: the longest block
// (blocks run side by side), counting delay repeats down to -60 dB and the
// reverb's decay; 0..3600 s.
double estimateChainTailSeconds(const std::vector<GeneratedBlockDefinition>& chain, double bpm);

// The longest repeat time in seconds among the audible delay modules (mix
// above 0, module and block not bypassed); 0 when there is none.
double longestChainDelaySeconds(const std::vector<GeneratedBlockDefinition>& chain, double bpm);
} // namespace tarnvelle

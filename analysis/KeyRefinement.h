#pragma once

#include <vector>

#include "analysis/ChordTemplates.h"

namespace kivora {

// Key implied by a chord sequence, weighted by duration, with bonuses for
// tonic, dominant, a final V-I cadence and the opening chord.
Key estimate_key_from_chords(const std::vector<Chord>& chords);

// Decides between the chroma key and the chord key.
Key refine_key_with_chords(const Key& audio_key, const std::vector<Chord>& chords);

}  // namespace kivora

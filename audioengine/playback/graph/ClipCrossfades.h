#pragma once

#include <vector>

namespace audioengine
{
class ClipAudioNode;
class EngineBehaviour;
class WaveAudioClip;

// A track's audio clip and the node that plays it.
struct PlayedClip
{
    const WaveAudioClip* clip = nullptr;
    ClipAudioNode* node = nullptr;
};

// Lays the crossfades the behaviour names between a track's clips so that
// both sounds play at once over the crossfade: the left clip plays on from
// its source into the right one's fade-in, or, where its source ends, the
// right one starts earlier from its own. What neither source holds shortens
// the overlap. A clip crossfaded into more of its own source (a split, the
// two halves lined up on the file) fades linearly, summing to the unsplit
// sound; other material fades at equal power.
void layClipCrossfades (EngineBehaviour&, const std::vector<PlayedClip>&);
} // namespace audioengine

#pragma once

namespace audioengine
{
class Clip;
}

// Junctions between a track's clips: two clips meet when one ends less than
// 10 ms from where the other starts.
namespace tarnvelle::junctions
{
inline constexpr double toleranceSeconds = 0.01;

// The first other clip in the track's clip order that ends where this one
// starts (or starts where it ends); null for a clip on no track.
audioengine::Clip* findClipEndingAtStartOf(const audioengine::Clip&);
audioengine::Clip* findClipStartingAtEndOf(const audioengine::Clip&);
} // namespace tarnvelle::junctions

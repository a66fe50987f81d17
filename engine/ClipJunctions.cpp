/*
 * Finds the neighbour that touches a clip at its start or its end. Both searches pass their own
 * distance test to one walk over the track's clips, which skips the clip itself and stops at the
 * first match.
 */
#include "engine/ClipJunctions.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Clip.h"

#include <cmath>

namespace tarnvelle::junctions
{
namespace
{
template <typename Meets>
audioengine::Clip* findOther(const audioengine::Clip& clip, Meets meets)
{
    auto* track = clip.getClipTrack();
    if (track == nullptr)
        return nullptr;
    for (auto* other : track->getClips())
        if (other != &clip && meets(*other))
            return other;
    return nullptr;
}
} // namespace

audioengine::Clip* findClipEndingAtStartOf(const audioengine::Clip& clip)
{
    const auto start = clip.getPosition().getStart().inSeconds();
    // The distance is taken either way, so a small gap and a small overlap both count: for a start
    // at 5.0 s, ends at 4.995 s and 5.005 s meet it, 4.985 s does not.
    return findOther(clip, [start](const audioengine::Clip& other)
                     { return std::abs(other.getPosition().getEnd().inSeconds() - start) < toleranceSeconds; });
}

audioengine::Clip* findClipStartingAtEndOf(const audioengine::Clip& clip)
{
    const auto end = clip.getPosition().getEnd().inSeconds();
    return findOther(clip, [end](const audioengine::Clip& other)
                     { return std::abs(other.getPosition().getStart().inSeconds() - end) < toleranceSeconds; });
}
} // namespace tarnvelle::junctions

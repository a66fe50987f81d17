#include "audioengine/playback/graph/ClipCrossfades.h"
#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/playback/graph/ClipAudioNode.h"

#include <algorithm>
#include <cmath>

namespace audioengine
{
namespace
{
// The two clips play the same file on the same source timeline, unlooped.
bool continuesItsSource (const WaveAudioClip& left, const WaveAudioClip& right)
{
    if (left.isLooping() || right.isLooping() || left.getAudioFile() != right.getAudioFile())
        return false;

    auto lineUp = [] (const WaveAudioClip& c)
    {
        auto pos = c.getPosition();
        return pos.getOffset().inSeconds() - pos.getStart().inSeconds();
    };

    return std::abs (lineUp (left) - lineUp (right)) < 1.0e-6;
}
} // namespace

void layClipCrossfades (EngineBehaviour& behaviour, const std::vector<PlayedClip>& clips)
{
    for (auto& right : clips)
    {
        auto crossfade = behaviour.getCrossfadeInto (*right.clip);

        if (crossfade.from == nullptr || ! (crossfade.seconds > 0))
            continue;

        auto left = std::find_if (clips.begin(), clips.end(), [&] (const PlayedClip& c) { return c.clip == crossfade.from; });

        if (left == clips.end() || left->clip == right.clip)
            continue;

        auto leftRange = left->clip->getPosition().time, rightRange = right.clip->getPosition().time;
        auto junction = rightRange.getStart().inSeconds();

        // How far each may sound past the junction: the left one on from its
        // source, the right one back into its own; never before the left
        // clip's start or after the right one's end.
        auto leftUntil = std::min (leftRange.getEnd().inSeconds() + left->node->audioAfterEnd(), rightRange.getEnd().inSeconds());
        auto rightFrom = std::max (junction - right.node->audioBeforeStart(), leftRange.getStart().inSeconds());

        auto until = std::min (leftUntil, junction + crossfade.seconds);
        auto from = std::max (rightFrom, until - crossfade.seconds);
        auto length = std::max (0.0, until - from);
        auto equalPower = ! continuesItsSource (*left->clip, *right.clip);

        // With no audio beyond the junction on either side the two just meet.
        if (length < 1.0e-6)
        {
            left->node->fadeOutOver (leftRange.getEnd().inSeconds(), 0.0, equalPower);
            right.node->fadeInOver (junction, 0.0, equalPower);
            continue;
        }

        left->node->fadeOutOver (until, length, equalPower);
        right.node->fadeInOver (from, length, equalPower);
    }
}
} // namespace audioengine

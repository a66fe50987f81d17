/*
 * Repairs the crossfades between neighbouring regions after one of them has changed. The right
 * region's half leads: it is dropped when no left partner exists and shortened when too long, and
 * the left region's half is then written to match or removed when nothing refers back to it. A
 * pending length waits on the right region until a wave partner stands to its left. Properties
 * hold milliseconds while the fades take seconds, and the property writes here bypass undo.
 */
#include "timeline/RegionManager.h"

#include "timeline/RegionInternals.h"

// A crossfade is stored as two halves: the right region's crossfade-in (with
// its fade-in) and the left region's crossfade-out (with its fade-out). These
// repairs keep the halves paired and within the shorter region's length.
using namespace tarnvelle::regions;

void RegionManager::reconcileCrossfadeIn(Clip& clip)
{
    if (! isWave(&clip))
        return;
    const auto crossfade = numberProperty(clip.state, props::tarnvelleCrossfadeInMs);
    if (! (crossfade > 0.0))
        return;

    auto* partner = findLeftPartner(clip);
    if (partner == nullptr)
    {
        clearCrossfadeIn(clip);
        return;
    }

    // With a 500 ms crossfade between regions of 2000 ms and 300 ms, the span is 300, so both
    // halves become 300 ms and both fades 0.3 s. A length equal to the span is left alone.
    const auto span = std::min(clipLengthMs(*partner), clipLengthMs(clip));
    if (crossfade <= span)
        return;

    setFadeInIfAudio(clip, span / 1000.0);
    clip.state.setProperty(props::tarnvelleCrossfadeInMs, span, nullptr);
    if (isWave(partner))
    {
        setFadeOutIfAudio(*partner, span / 1000.0);
        partner->state.setProperty(props::tarnvelleCrossfadeOutMs, span, nullptr);
    }
}

// Copies the stored length without checking it against the regions, so a length that may be too
// long has to go through reconcileCrossfadeIn first.
void RegionManager::ensureCrossfadeOutHalf(Clip& clip)
{
    const auto crossfade = numberProperty(clip.state, props::tarnvelleCrossfadeInMs);
    if (! (crossfade > 0.0))
        return;
    auto* partner = findLeftPartner(clip);
    if (partner == nullptr || ! isWave(partner))
        return;
    setFadeOutIfAudio(*partner, crossfade / 1000.0);
    partner->state.setProperty(props::tarnvelleCrossfadeOutMs, crossfade, nullptr);
}

void RegionManager::clearOrphanedCrossfadeOutHalf(Clip& clip)
{
    if (! clip.state.hasProperty(props::tarnvelleCrossfadeOutMs))
        return;
    // The pairing must hold from both sides: the right region has an active crossfade-in and names
    // this clip as its left partner. A pending one does not count.
    if (auto* right = findRightPartner(clip))
        if (numberProperty(right->state, props::tarnvelleCrossfadeInMs) > 0.0 && findLeftPartner(*right) == &clip)
            return;
    setFadeOutIfAudio(clip, 0.0);
    clip.state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
}

void RegionManager::activatePendingCrossfade(Clip& clip)
{
    auto pending = numberProperty(clip.state, props::tarnvelleCrossfadePendingMs);
    if (! (pending > 0.0) || ! isWave(&clip))
        return;
    auto* partner = findLeftPartner(clip);
    if (partner == nullptr || ! isWave(partner))
        return;

    const auto span = std::min(clipLengthMs(*partner), clipLengthMs(clip));
    // Removed before the span is tested, so a zero span uses up the request without making a
    // crossfade. Returning earlier, for want of a wave partner, keeps it for a later try.
    clip.state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);
    pending = std::min(pending, span);
    if (! (span > 0.0))
        return;

    setFadeInIfAudio(clip, pending / 1000.0);
    clip.state.setProperty(props::tarnvelleCrossfadeInMs, pending, nullptr);
    setFadeOutIfAudio(*partner, pending / 1000.0);
    partner->state.setProperty(props::tarnvelleCrossfadeOutMs, pending, nullptr);
}

void RegionManager::reconcileJunctionsAfterMove(Clip& clip, Clip* oldLeft, Clip* oldRight)
{
    clip.state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);

    // A crossfade survives the move only with the same left neighbour as before; a new neighbour
    // does not inherit it.
    if (numberProperty(clip.state, props::tarnvelleCrossfadeInMs) > 0.0
        && (oldLeft == nullptr || findLeftPartner(clip) != oldLeft))
        clearCrossfadeIn(clip);

    reconcileCrossfadeIn(clip);
    ensureCrossfadeOutHalf(clip);

    // A former neighbour may have left its track or the edit's tree meanwhile, and is then not
    // touched.
    if (oldLeft != nullptr && oldLeft->getClipTrack() != nullptr && oldLeft->state.getParent().isValid())
        clearOrphanedCrossfadeOutHalf(*oldLeft);

    if (oldRight != nullptr && oldRight->getClipTrack() != nullptr && oldRight->state.getParent().isValid())
    {
        if (numberProperty(oldRight->state, props::tarnvelleCrossfadeInMs) > 0.0 && findLeftPartner(*oldRight) != &clip)
            clearCrossfadeIn(*oldRight);
        reconcileCrossfadeIn(*oldRight);
        ensureCrossfadeOutHalf(*oldRight);
    }

    // Comes last because it judges this clip's half by the right region's, which the steps above
    // may have cleared.
    clearOrphanedCrossfadeOutHalf(clip);
}

void RegionManager::joinRightPartnersCrossfade(Clip& clip)
{
    if (auto* right = findRightPartner(clip))
    {
        if (numberProperty(right->state, props::tarnvelleCrossfadePendingMs) > 0.0)
            activatePendingCrossfade(*right);
        else if (numberProperty(right->state, props::tarnvelleCrossfadeInMs) > 0.0)
            ensureCrossfadeOutHalf(*right);
    }
}

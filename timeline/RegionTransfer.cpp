/*
 * Moves a region to a new time or track and makes room for it there. transferRegion does its
 * checks first, then moves a MIDI clip itself, while an audio clip is rebuilt on the target track
 * and the old one removed. Both paths then reconcile the junctions with the former neighbours and
 * call resolveOverlaps, which deletes, trims or splits whatever shares time with the placed clip.
 * Crossfades are marked by properties in each clip's state, and the marks are cleared when the
 * edge they belong to moves. An empty result means that something was not found or an edit did not
 * go through.
 */
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "timeline/RegionInternals.h"
#include <juce_graphics/juce_graphics.h>

using namespace tarnvelle::regions;
using tarnvelle::makeEngineError;

namespace
{
// For messages only; the comparisons in transferRegion use the raw kind.
juce::String shownKind(const juce::String& kind)
{
    return kind == "midi" ? juce::String("instrument") : kind;
}

// A track without the property counts as one channel, and other values are held between 1 and 2,
// so 6 compares equal to 2.
int channelLayoutOf(const juce::ValueTree& trackState)
{
    const auto count = trackState.hasProperty(props::tvChannelCount) ? (int) trackState.getProperty(props::tvChannelCount) : 1;
    return juce::jlimit(1, 2, count);
}

// A counted copy of the list: clips can be removed from the track during a walk over it without
// upsetting the walk or freeing the objects.
juce::ReferenceCountedArray<audioengine::Clip> clipsOf(audioengine::ClipTrack& track)
{
    juce::ReferenceCountedArray<audioengine::Clip> clips;
    for (auto* clip : track.getClips())
        clips.add(clip);
    return clips;
}

// A removed clip can live on through a reference, so both its track and its state's parent are
// checked.
bool liesOnTrack(const audioengine::Clip& clip, const audioengine::ClipTrack& track)
{
    return clip.getClipTrack() == &track && clip.state.getParent() == track.state;
}
} // namespace

juce::var RegionManager::transferRegion(const juce::String& regionId, const juce::String& newTrackId, double startTicks,
                                        double endTicks)
{
    auto* region = findClipByItemId(regionId);
    if (region == nullptr)
        return {};
    auto* target = engineManager.findTrackById(newTrackId);
    if (target == nullptr)
    {
        // A master track may be found only as an insert host, and then gets a message of its own
        // instead of the empty result.
        if (auto* host = engineManager.findInsertHostById(newTrackId); host != nullptr && host->isMasterTrack())
            return makeEngineError("VALIDATION", "Cannot move regions to master tracks.");
        return {};
    }

    const auto start = engineManager.ticksToTime(startTicks);
    const auto end = engineManager.ticksToTime(endTicks);
    const auto oldPosition = region->getPosition();
    const audioengine::ClipPosition position { { seconds(start), seconds(end) }, oldPosition.getOffset() };
    // Looked up before anything moves, because the partners belong to the old position. The
    // references hold them until the junctions are reconciled.
    Clip::Ptr oldLeft(findLeftPartner(*region)), oldRight(findRightPartner(*region));

    auto targetKind = engineManager.isBusTrack(newTrackId) ? juce::String("bus")
                                                          : target->state.getProperty(props::tvTrackType).toString();
    if (targetKind.isEmpty())
        targetKind = "audio";
    if (targetKind == "aux" || targetKind == "bus" || targetKind == "master")
        return makeEngineError("VALIDATION", "Cannot move regions to " + targetKind + " tracks.");

    const juce::String regionKind = region->isMidi() ? "midi" : "audio";
    if (targetKind != regionKind)
        return makeEngineError("VALIDATION", "Cannot transfer region from " + shownKind(regionKind) + " track to "
                                                 + shownKind(targetKind) + " track.");

    if (auto* midi = dynamic_cast<MidiClip*>(region))
    {
        Clip::Ptr keep(midi);
        midi->setPosition(position);
        if (midi->getClipTrack() != target && ! midi->moveTo(*target))
        {
            // A refused move leaves the region where it was.
            midi->setPosition(oldPosition);
            return {};
        }
        reconcileJunctionsAfterMove(*midi, oldLeft.get(), oldRight.get());
        resolveOverlaps(*midi, {});
        return regionJson(*midi);
    }

    if (auto* sourceTrack = clipAudioTrack(*region))
        if (channelLayoutOf(sourceTrack->state) != channelLayoutOf(target->state))
            return makeEngineError("VALIDATION", "Cannot transfer region between tracks with different channel configurations.");

    auto* wave = dynamic_cast<WaveAudioClip*>(region);
    if (wave == nullptr)
        return {};

    // The replacement is made before the old clip is removed, so a failed insert leaves the region
    // where it was.
    auto replacement = target->insertWaveClip(wave->getName(), wave->getOriginalFile(), position, false);
    if (replacement == nullptr)
        return {};

    stripAcidTempoSync(*replacement, position);
    replacement->setColour(wave->getColour());
    replacement->setGainDb(wave->getGainDb());
    replacement->setFadeIn(wave->getFadeIn());
    replacement->setFadeOut(wave->getFadeOut());
    copyTarnvelleClipState(*wave, *replacement, {});

    Clip::Ptr keepOld(wave);
    wave->removeFromParent();
    reconcileJunctionsAfterMove(*replacement, oldLeft.get(), oldRight.get());
    resolveOverlaps(*replacement, {});
    return regionJson(*replacement);
}

// The placed clip wins and is never cut itself. Nothing happens in restore mode, without a track,
// or when its range is empty. Clips named in exemptIds stay whole.
void RegionManager::resolveOverlaps(Clip& placed, const std::set<juce::String>& exemptIds)
{
    auto* track = placed.getClipTrack();
    if (restoreMode || track == nullptr)
        return;
    const auto S = placed.getPosition().getStart().inSeconds();
    const auto E = placed.getPosition().getEnd().inSeconds();
    if (! (S < E))
        return;

    // Gathered before the first edit, so pieces made by a split are not visited again.
    juce::ReferenceCountedArray<Clip> collected;
    for (auto* clip : clipsOf(*track))
        if (clip != &placed && exemptIds.count(ensureRegionAppId(*clip)) == 0)
            collected.add(clip);

    // Finds the clip that starts where `c` ends, within the partner tolerance. It must run before
    // `c` is cut, as the cut moves that end.
    const auto rightNeighbourOf = [&](Clip& c) -> Clip::Ptr {
        const auto end = c.getPosition().getEnd().inSeconds();
        for (auto* other : track->getClips())
            if (other != &c && other != &placed
                && std::abs(other->getPosition().getStart().inSeconds() - end) < partnerToleranceSeconds)
                return other;
        return {};
    };

    // The right half of a split needs an id of its own, or two clips would answer to one. Its
    // crossfade marks go as well.
    const auto freshPiece = [&](Clip& piece) {
        piece.state.setProperty(props::tvAppRegionId, makeUniqueAppRegionId(), nullptr);
        piece.state.removeProperty(props::tarnvelleCrossfadeInMs, nullptr);
        piece.state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);
        if (piece.state.hasProperty(props::tarnvelleCrossfadeOutMs))
        {
            setFadeOutIfAudio(piece, 0.0);
            piece.state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
        }
    };

    for (auto* c : collected)
    {
        if (! liesOnTrack(*c, *track))
            continue;
        const auto s = c->getPosition().getStart().inSeconds();
        const auto e = c->getPosition().getEnd().inSeconds();
        // Touching edges are no overlap: with the placed clip at 4 to 8 s, clips at 2 to 4 and 8
        // to 10 are left alone.
        if (! (s < e) || s >= E || e <= S)
            continue;

        // Exactly one of the four holds. With the placed clip at 4 to 8 s, 5 to 7 is removed, 6 to
        // 10 becomes 8 to 10, 2 to 6 becomes 2 to 4, and 2 to 10 becomes 2 to 4 and 8 to 10.
        const bool covered = s >= S && e <= E;
        const bool headCut = s >= S && e > E;
        const bool tailCut = s < S && e <= E;
        const bool spanning = s < S && e > E;

        // A head cut leaves the clip's end in place, so its junction on the right still stands and
        // no lookup is needed.
        Clip::Ptr rightNeighbour;
        if (covered || tailCut || spanning)
            rightNeighbour = rightNeighbourOf(*c);

        if (covered)
        {
            c->removeFromParent();
        }
        else if (headCut)
        {
            c->setStart(seconds(E), false, false);
            c->state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);
            if (c->state.hasProperty(props::tarnvelleCrossfadeInMs))
                clearCrossfadeIn(*c);
        }
        else if (tailCut)
        {
            c->setEnd(seconds(S));
        }
        else if (spanning)
        {
            // The right part is made first; a refused split leaves the clip whole.
            auto right = audioengine::split(*c, seconds(E));
            if (right == nullptr)
                continue;
            c->setEnd(seconds(S));
            freshPiece(*right);
        }

        // The end has moved away from its crossfade partner, so that fade is reset. A fade-out
        // without a crossfade mark is kept.
        if ((tailCut || spanning) && liesOnTrack(*c, *track) && c->state.hasProperty(props::tarnvelleCrossfadeOutMs))
        {
            setFadeOutIfAudio(*c, 0.0);
            c->state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
        }

        // The other side of the same junction: the neighbour loses its crossfade-in, provided it
        // is still on the track.
        if (rightNeighbour != nullptr && liesOnTrack(*rightNeighbour, *track))
        {
            rightNeighbour->state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);
            if (rightNeighbour->state.hasProperty(props::tarnvelleCrossfadeInMs))
                clearCrossfadeIn(*rightNeighbour);
        }
    }
}

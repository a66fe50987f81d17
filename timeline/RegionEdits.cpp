/*
 * Moves, splits, mutes and deletes existing regions while keeping the crossfades between touching
 * regions consistent. Moves and deletions note the neighbours while the old positions still hold,
 * change the clip, and only then repair the junctions; moves resolve overlaps last. Clips that may
 * leave their track along the way are held by Clip::Ptr, so they stay alive until the method ends.
 * Batch moves and splits check their input before they change anything.
 */
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"
#include "timeline/RegionInternals.h"
#include <juce_graphics/juce_graphics.h>

using namespace tarnvelle::regions;
using tarnvelle::makeEngineError;

juce::var RegionManager::moveRegion(const juce::String& regionId, double startTicks, double endTicks,
                                    double clipStartOffsetTicks)
{
    Clip::Ptr clip(findClipByItemId(regionId));
    if (clip == nullptr)
        return {};

    const auto start = engineManager.ticksToTime(startTicks);
    const auto end = engineManager.ticksToTime(endTicks);
    // Zero is a real offset here; only a negative value keeps the present one.
    const auto offset = clipStartOffsetTicks >= 0.0 ? engineManager.ticksToTime(clipStartOffsetTicks)
                                                    : clip->getPosition().getOffset().inSeconds();

    // Neighbours are found by position, so they must be looked up before the move; afterwards the
    // old junctions could no longer be recognised.
    Clip::Ptr oldLeft(findLeftPartner(*clip)), oldRight(findRightPartner(*clip));
    clip->setPosition({ { seconds(start), seconds(end) }, duration(offset) });
    reconcileJunctionsAfterMove(*clip, oldLeft.get(), oldRight.get());
    resolveOverlaps(*clip, {});
    // A move leaves the notes alone, so the answer omits them.
    return regionJson(*clip, MidiContent::Omitted);
}

// Works in passes over the whole batch instead of finishing one region at a time, so that no
// region is judged against a neighbour that has yet to move. The answer is void on success too;
// only a bad entry yields an error.
juce::var RegionManager::moveRegionsBatch(const juce::var& moves)
{
    const auto* entries = moves.getArray();
    if (engineManager.getEdit() == nullptr || entries == nullptr)
        return {};

    struct Move
    {
        Clip::Ptr clip;
        double startTicks = 0.0, endTicks = 0.0;
        // Negative: the region keeps where its file starts under it.
        double offsetTicks = -1.0;
        Clip::Ptr oldLeft, oldRight;
        bool dropCrossfade = false;
    };
    std::vector<Move> kept;
    std::set<juce::String> exempt;

    // Every entry is read before the first region moves, so one bad entry moves none.
    for (int i = 0; i < entries->size(); ++i)
    {
        const auto& entry = entries->getReference(i);
        const auto name = "moves[" + juce::String(i) + "]";
        if (! entry.isObject())
            return makeEngineError("VALIDATION", name + " must be an object");
        tarnvelle::requests::RequestParameters p(entry, name);
        const auto id = p.text("regionId");
        const auto startTicks = p.number("startTicks", 0.0, 0.0, tarnvelle::requests::maxTimelineTicks);
        const auto endTicks = p.number("endTicks", 0.0, 0.0, tarnvelle::requests::maxTimelineTicks);
        // As "regions.move" reads it: undo puts a region back with its file where it was.
        const auto offsetTicks = p.number("clipStartOffsetTicks", -1.0, -tarnvelle::requests::maxTimelineTicks,
                                          tarnvelle::requests::maxTimelineTicks);
        // Equal start and end are accepted; only an end before the start is refused.
        if (endTicks < startTicks)
            p.refuse(p.nameOf("endTicks") + " must not be before " + p.nameOf("startTicks"));
        if (p.refused())
            return p.refusal();

        // An id that names no region is skipped and the other moves go ahead. If an id occurs
        // twice, the later entry's position wins, as positions are set in list order.
        if (auto* clip = findClipByItemId(id))
        {
            kept.push_back({ clip, startTicks, endTicks, offsetTicks, nullptr, nullptr, false });
            exempt.insert(id);
        }
    }

    // A crossfade survives only when its left neighbour moves in the same batch.
    for (auto& move : kept)
    {
        // Written as a negated "greater than" so that a NaN length is skipped too.
        if (! isWave(move.clip.get()) || ! (numberProperty(move.clip->state, props::tarnvelleCrossfadeInMs) > 0.0))
            continue;
        // If B fades in from A, moving only B drops the crossfade, while moving both keeps it. A
        // missing left neighbour also drops it.
        auto* left = findLeftPartner(*move.clip);
        move.dropCrossfade = left == nullptr || exempt.count(ensureRegionAppId(*left)) == 0;
    }

    // This needs its own pass: once the first region has moved, the neighbours of the others could
    // be found wrongly.
    for (auto& move : kept)
    {
        move.oldLeft = findLeftPartner(*move.clip);
        move.oldRight = findRightPartner(*move.clip);
    }

    for (auto& move : kept)
        move.clip->setPosition({ { seconds(engineManager.ticksToTime(move.startTicks)),
                                   seconds(engineManager.ticksToTime(move.endTicks)) },
                                 move.offsetTicks >= 0.0 ? duration(engineManager.ticksToTime(move.offsetTicks))
                                                         : move.clip->getPosition().getOffset() });

    // Dropped before the junctions are reconciled, so that step no longer finds the old crossfade.
    for (auto& move : kept)
        if (move.dropCrossfade)
            clearCrossfadeIn(*move.clip);

    // By now each region of the batch stands at its new place, so a junction between two moved
    // regions is seen as it will remain.
    for (auto& move : kept)
        reconcileJunctionsAfterMove(*move.clip, move.oldLeft.get(), move.oldRight.get());

    // Resolving one region can take another out of the edit; the parent test skips such a clip,
    // which its Clip::Ptr still keeps alive.
    for (auto& move : kept)
        if (move.clip->state.getParent().isValid())
            resolveOverlaps(*move.clip, exempt);
    return {};
}

// After a split every region id must still name one region: the left piece
// may keep its id or take a free one, the right piece needs a free one that
// differs from the left's. The region's own id counts as free for the right
// piece only when the left piece gives it up.
juce::var RegionManager::splitIdRefusal(Clip& region, const juce::String& leftId, const juce::String& rightId) const
{
    const auto refuse = [](const juce::String& id) { return makeEngineError("VALIDATION", "Region ID already in use: " + id); };
    if (leftId.isNotEmpty() && regionIdTakenByOther(leftId, region))
        return refuse(leftId);
    if (rightId.isEmpty())
        return {};

    const auto ownId = region.state.getProperty(props::tvAppRegionId).toString();
    // For a region "a", left "b" with right "a" passes because leftAfter is "b". With no left id,
    // leftAfter stays "a" and right "a" is refused.
    const auto leftAfter = leftId.isNotEmpty() ? leftId : ownId;
    // The left piece keeps its engine item id whatever app id it gets, so the right piece may not
    // use that number either.
    const bool ownItemId = (juce::int64) region.itemID.getRawID() == (juce::int64) std::strtoll(rightId.toRawUTF8(), nullptr, 10);
    if (rightId == leftAfter || ownItemId || regionIdTakenByOther(rightId, region))
        return refuse(rightId);
    return {};
}

// An id is taken when it equals another clip's app id or its engine item id. strtoll reads leading
// digits only, so "12ab" also collides with item 12, and text without leading digits becomes 0.
bool RegionManager::regionIdTakenByOther(const juce::String& id, const Clip& except) const
{
    const auto numeric = (juce::int64) std::strtoll(id.toRawUTF8(), nullptr, 10);
    bool taken = false;
    forEachClip([&](AudioTrack&, Clip& clip) {
        taken = &clip != &except
             && (clip.state.getProperty(props::tvAppRegionId).toString() == id || (juce::int64) clip.itemID.getRawID() == numeric);
        // Handing the result back lets the walk end at the first match; a further clip would
        // overwrite it.
        return taken;
    });
    return taken;
}

juce::var RegionManager::splitRegion(const juce::String& regionId, double splitTicks, const juce::String& leftId,
                                     const juce::String& rightId)
{
    Clip::Ptr region(findClipByItemId(regionId));
    if (region == nullptr)
        return {};
    const auto t = engineManager.ticksToTime(splitTicks);
    const auto position = region->getPosition();
    auto* track = clipAudioTrack(*region);
    // Both comparisons are strict, so neither piece can be empty, and the negated form also turns
    // away a NaN time.
    if (! (position.getStart().inSeconds() < t && t < position.getEnd().inSeconds()) || track == nullptr)
        return {};
    if (auto refusal = splitIdRefusal(*region, leftId, rightId); ! refusal.isVoid())
        return refusal;

    const auto refused = [] { return makeEngineError("INVALID_STATE", "Region could not be split"); };

    if (auto* wave = dynamic_cast<WaveAudioClip*>(region.get()))
    {
        // Read before the region is cut, because the fade-out belongs to the original end and
        // passes to the right piece.
        const auto fadeOut = wave->getFadeOut();
        const auto gain = wave->getGainDb();
        Clip::Ptr rightNeighbour;
        for (auto* other : track->getClips())
            if (other != wave
                && std::abs(other->getPosition().getStart().inSeconds() - position.getEnd().inSeconds()) < partnerToleranceSeconds)
            {
                rightNeighbour = other;
                break;
            }

        // The right piece is made before the region changes, so a refusal loses nothing.
        const audioengine::ClipPosition rightPosition {
            { seconds(t), position.getEnd() },
            position.getOffset() + duration(t - position.getStart().inSeconds())
        };
        // For a region from 10 s to 20 s with offset 2 s, a split at 14 s gives a right piece from
        // 14 s to 20 s with offset 6 s, so the audio continues where the left piece stops.
        auto right = track->insertWaveClip("Region", wave->getOriginalFile(), rightPosition, false);
        if (right == nullptr)
            return refused();

        // The left piece keeps its start and offset; its new end is a plain cut without a fade.
        wave->setPosition({ { position.getStart(), seconds(t) }, position.getOffset() });
        wave->setFadeOut(duration(0.0));

        stripAcidTempoSync(*right, rightPosition);
        right->setColour(wave->getColour());
        right->setGainDb(gain);
        right->setFadeOut(fadeOut);

        const auto newRightId = rightId.isNotEmpty() ? rightId : makeUniqueAppRegionId();
        copyTarnvelleClipState(*wave, *right, newRightId);
        // The copied state may carry the original's id, so it is removed before ensureRegionAppId
        // supplies one; otherwise two regions could share it.
        if (newRightId.isEmpty())
            right->state.removeProperty(props::tvAppRegionId, nullptr), ensureRegionAppId(*right);
        if (wave->state.hasProperty(props::tvAppClipId) && ! right->state.hasProperty(props::tvAppClipId))
            right->state.setProperty(props::tvAppClipId, wave->state.getProperty(props::tvAppClipId), nullptr);

        // The cut itself has no crossfade. The right piece loses the copied fade-in side and the
        // left piece its fade-out side, while those at the outer ends remain.
        right->state.removeProperty(props::tarnvelleCrossfadeInMs, nullptr);
        wave->state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
        if (leftId.isNotEmpty())
            wave->state.setProperty(props::tvAppRegionId, leftId, nullptr);

        // The left piece has a new end, and the region after the split now borders on the right
        // piece, so both crossfade-ins are checked again.
        reconcileCrossfadeIn(*wave);
        if (rightNeighbour != nullptr && rightNeighbour->state.getParent().isValid())
            reconcileCrossfadeIn(*rightNeighbour);

        return juce::Array<juce::var> { regionJson(*wave), regionJson(*right) };
    }

    if (auto* midi = dynamic_cast<MidiClip*>(region.get()))
    {
        // Unlike the audio branch, the engine's split shortens the original and returns the right
        // piece in one step, so no positions are set here.
        auto right = audioengine::split(*midi, seconds(t));
        if (right == nullptr)
            return refused();
        const auto newRightId = rightId.isNotEmpty() ? rightId : makeUniqueAppRegionId();
        if (newRightId.isNotEmpty())
            right->state.setProperty(props::tvAppRegionId, newRightId, nullptr);
        else
            right->state.removeProperty(props::tvAppRegionId, nullptr), ensureRegionAppId(*right);
        if (leftId.isNotEmpty())
            midi->state.setProperty(props::tvAppRegionId, leftId, nullptr);
        // Each piece now covers only part of the former region, so neither stays in its link
        // group.
        midi->state.removeProperty(props::tarnvelleLinkGroupId, nullptr);
        right->state.removeProperty(props::tarnvelleLinkGroupId, nullptr);
        return juce::Array<juce::var> { regionJson(*midi), regionJson(*right) };
    }
    return {};
}

juce::var RegionManager::setRegionMute(const juce::String& regionId, bool muted)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr)
        return {};
    // The old state is read first because playback restarts only when a MIDI clip's mute really
    // changes.
    const bool was = clip->isMuted();
    clip->setMuted(muted);
    if (was != muted && clip->isMidi())
        clip->edit.restartPlayback();
    return regionJson(*clip, MidiContent::Omitted);
}

bool RegionManager::deleteRegion(const juce::String& regionId)
{
    Clip::Ptr clip(findClipByItemId(regionId));
    if (clip == nullptr)
        return false;

    // Read while the clip is still in place; it decides whether a left neighbour has to be looked
    // for at all.
    const bool hadCrossfadeIn = clip->state.hasProperty(props::tarnvelleCrossfadeInMs);
    auto* track = clip->getClipTrack();
    if (track == nullptr)
    {
        // Outside a clip track there are no neighbours to repair. A collection in progress cannot
        // represent this deletion, so it is marked as spoiled.
        if (holding != Holding::off)
            holding = Holding::spoiled;
        clip->removeFromParent();
        return true;
    }

    const auto position = clip->getPosition();
    Clip::Ptr right, left;
    for (auto* other : track->getClips())
    {
        if (other == clip.get())
            continue;
        if (right == nullptr
            && std::abs(other->getPosition().getStart().inSeconds() - position.getEnd().inSeconds()) < partnerToleranceSeconds)
        {
            // The continue keeps one clip from being taken as both right and left neighbour.
            right = other;
            continue;
        }
        if (hadCrossfadeIn && left == nullptr
            && std::abs(other->getPosition().getEnd().inSeconds() - position.getStart().inSeconds()) < partnerToleranceSeconds)
            left = other;
    }

    auto* audioTrack = dynamic_cast<AudioTrack*>(track);
    // Only a deletion without crossfade properties on an audio track is collected; any other
    // spoils the collection. The entry shares the clip's reference-counted state, which therefore
    // outlives the removal below.
    if (holding == Holding::collecting && audioTrack != nullptr && ! hadCrossfadeIn && ! clip->state.hasProperty(props::tarnvelleCrossfadeOutMs)
        && ! clip->state.hasProperty(props::tarnvelleCrossfadePendingMs))
        collecting.push_back({ engineManager.getTrackAppId(*audioTrack), clip->state });
    else if (holding != Holding::off)
        holding = Holding::spoiled;
    clip->removeFromParent();
    // The right neighbour may have faded in from the deleted region, so its crossfade is checked
    // once that region is gone.
    if (right != nullptr)
        reconcileCrossfadeIn(*right);
    // The left neighbour's fade-out was its half of the crossfade; without the partner it would
    // fade into nothing, so both the fade and its property go.
    if (left != nullptr && left->state.hasProperty(props::tarnvelleCrossfadeOutMs))
    {
        setFadeOutIfAudio(*left, 0.0);
        left->state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
    }
    return true;
}

#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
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
    const auto offset = clipStartOffsetTicks >= 0.0 ? engineManager.ticksToTime(clipStartOffsetTicks)
                                                    : clip->getPosition().getOffset().inSeconds();

    Clip::Ptr oldLeft(findLeftPartner(*clip)), oldRight(findRightPartner(*clip));
    clip->setPosition({ { seconds(start), seconds(end) }, duration(offset) });
    reconcileJunctionsAfterMove(*clip, oldLeft.get(), oldRight.get());
    resolveOverlaps(*clip, {});
    return regionJson(*clip, MidiContent::Omitted);
}

juce::var RegionManager::moveRegionsBatch(const juce::var& moves)
{
    const auto* entries = moves.getArray();
    if (engineManager.getEdit() == nullptr || entries == nullptr)
        return {};

    struct Move
    {
        Clip::Ptr clip;
        double startTicks = 0.0, endTicks = 0.0;
        Clip::Ptr oldLeft, oldRight;
        bool dropCrossfade = false;
    };
    std::vector<Move> kept;
    std::set<juce::String> exempt;

    for (const auto& entry : *entries)
    {
        const auto id = entry.getProperty("regionId", juce::String()).toString();
        auto* clip = findClipByItemId(id);
        if (clip == nullptr)
            continue;
        const auto startTicks = (double) entry.getProperty("startTicks", 0.0);
        const auto endTicks = (double) entry.getProperty("endTicks", 0.0);
        if (! std::isfinite(startTicks) || ! std::isfinite(endTicks))
            continue;
        kept.push_back({ clip, startTicks, endTicks, nullptr, nullptr, false });
        exempt.insert(id);
    }

    // A crossfade survives only when its left neighbour moves in the same batch.
    for (auto& move : kept)
    {
        if (! isWave(move.clip.get()) || ! (numberProperty(move.clip->state, props::tarnvelleCrossfadeInMs) > 0.0))
            continue;
        auto* left = findLeftPartner(*move.clip);
        move.dropCrossfade = left == nullptr || exempt.count(ensureRegionAppId(*left)) == 0;
    }

    for (auto& move : kept)
    {
        move.oldLeft = findLeftPartner(*move.clip);
        move.oldRight = findRightPartner(*move.clip);
    }

    for (auto& move : kept)
        move.clip->setPosition({ { seconds(engineManager.ticksToTime(move.startTicks)),
                                   seconds(engineManager.ticksToTime(move.endTicks)) },
                                 move.clip->getPosition().getOffset() });

    for (auto& move : kept)
        if (move.dropCrossfade)
            clearCrossfadeIn(*move.clip);

    for (auto& move : kept)
        reconcileJunctionsAfterMove(*move.clip, move.oldLeft.get(), move.oldRight.get());

    for (auto& move : kept)
        if (move.clip->state.getParent().isValid())
            resolveOverlaps(*move.clip, exempt);
    return {};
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
    if (! (position.getStart().inSeconds() < t && t < position.getEnd().inSeconds()) || track == nullptr)
        return {};

    const auto refused = [] { return makeEngineError("INVALID_STATE", "Region could not be split"); };

    if (auto* wave = dynamic_cast<WaveAudioClip*>(region.get()))
    {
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
        auto right = track->insertWaveClip("Region", wave->getOriginalFile(), rightPosition, false);
        if (right == nullptr)
            return refused();

        wave->setPosition({ { position.getStart(), seconds(t) }, position.getOffset() });
        wave->setFadeOut(duration(0.0));

        stripAcidTempoSync(*right, rightPosition);
        right->setColour(wave->getColour());
        right->setGainDb(gain);
        right->setFadeOut(fadeOut);

        const auto newRightId = rightId.isNotEmpty() ? rightId : makeUniqueAppRegionId();
        copyTarnvelleClipState(*wave, *right, newRightId);
        if (newRightId.isEmpty())
            right->state.removeProperty(props::tvAppRegionId, nullptr), ensureRegionAppId(*right);
        if (wave->state.hasProperty(props::tvAppClipId) && ! right->state.hasProperty(props::tvAppClipId))
            right->state.setProperty(props::tvAppClipId, wave->state.getProperty(props::tvAppClipId), nullptr);

        right->state.removeProperty(props::tarnvelleCrossfadeInMs, nullptr);
        wave->state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
        if (leftId.isNotEmpty())
            wave->state.setProperty(props::tvAppRegionId, leftId, nullptr);

        reconcileCrossfadeIn(*wave);
        if (rightNeighbour != nullptr && rightNeighbour->state.getParent().isValid())
            reconcileCrossfadeIn(*rightNeighbour);

        return juce::Array<juce::var> { regionJson(*wave), regionJson(*right) };
    }

    if (auto* midi = dynamic_cast<MidiClip*>(region.get()))
    {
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

    const bool hadCrossfadeIn = clip->state.hasProperty(props::tarnvelleCrossfadeInMs);
    auto* track = clip->getClipTrack();
    if (track == nullptr)
    {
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
            right = other;
            continue;
        }
        if (hadCrossfadeIn && left == nullptr
            && std::abs(other->getPosition().getEnd().inSeconds() - position.getStart().inSeconds()) < partnerToleranceSeconds)
            left = other;
    }

    clip->removeFromParent();
    if (right != nullptr)
        reconcileCrossfadeIn(*right);
    if (left != nullptr && left->state.hasProperty(props::tarnvelleCrossfadeOutMs))
    {
        setFadeOutIfAudio(*left, 0.0);
        left->state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
    }
    return true;
}

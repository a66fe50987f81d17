#include "timeline/RegionManager.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "timeline/RegionInternals.h"

#include <unordered_set>

using namespace tarnvelle::regions;

// Regions a batch deleted, kept as their clips were, so that the undo of a
// big deletion puts them back without their notes travelling as text again.
// A detached clip state is held, not a copy: nothing else refers to it once
// its clip is gone.

void RegionManager::beginHoldingDeleted()
{
    holding = Holding::collecting;
    collecting.clear();
}

void RegionManager::closeHoldingDeleted()
{
    if (holding == Holding::collecting)
        holding = Holding::closed;
}

juce::String RegionManager::endHoldingDeleted()
{
    const bool usable = holding != Holding::spoiled && ! collecting.empty();
    holding = Holding::off;
    if (! usable)
    {
        collecting.clear();
        return {};
    }
    const auto token = "held-" + juce::String((juce::int64) ++holdCounter);
    holds.emplace_back(token, std::move(collecting));
    collecting.clear();
    if (holds.size() > maxHolds)
        holds.erase(holds.begin());
    return token;
}

juce::var RegionManager::restoreHeldRegions(const juce::String& token)
{
    using tarnvelle::makeEngineError;
    const auto found = std::find_if(holds.begin(), holds.end(), [&](const auto& h) { return h.first == token; });
    if (found == holds.end() || engineManager.getEdit() == nullptr)
        return makeEngineError("NOT_FOUND", "The deleted regions are no longer held");

    // Everything is checked before anything changes: a hold comes back whole or not at all.
    std::unordered_set<juce::String, StringHash> present;
    forEachClip([&](AudioTrack&, Clip& clip) {
        present.insert(clip.state.getProperty(props::tvAppRegionId).toString());
        present.insert(juce::String((juce::int64) clip.itemID.getRawID()));
        return false;
    });
    std::vector<AudioTrack*> tracks;
    // Room is counted for all of them: a track that fills up half-way would leave half a restore.
    std::map<AudioTrack*, int> adding;
    const auto limit = engineManager.getEdit()->engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
    for (const auto& held : found->second)
    {
        auto* track = engineManager.findTrackById(held.trackId);
        const auto regionId = held.state.getProperty(props::tvAppRegionId).toString();
        const auto itemId = juce::String((juce::int64) audioengine::EditItemID::fromID(held.state).getRawID());
        if (track == nullptr || track->getNumClipStates() + ++adding[track] > limit
            || present.count(regionId.isNotEmpty() ? regionId : itemId) > 0)
            return makeEngineError("INVALID_STATE", "The deleted regions no longer fit where they were");
        // An audio region is missing exactly when its file is not in the pool,
        // as a region made again now would be.
        if (held.state.hasType(audioengine::IDs::AUDIOCLIP))
        {
            const auto pooled = clipPool.find(held.state.getProperty(props::tvAppClipId).toString());
            const bool missingNow = pooled == clipPool.end() || ! pooled->second.existsAsFile();
            if (missingNow != held.state.hasProperty(props::tarnvelleAudioMissing)
                || (missingNow && held.state.hasProperty(props::tarnvelleAudioMissingReason)))
                return makeEngineError("INVALID_STATE", "The deleted regions' audio changed since");
        }
        tracks.push_back(track);
    }

    auto regions = std::move(found->second);
    holds.erase(found);
    for (size_t i = 0; i < regions.size(); ++i)
    {
        auto clip = tracks[i]->insertClipWithState(regions[i].state);
        if (clip == nullptr)
            continue;
        // What making the region again does after it joins its track.
        if (dynamic_cast<WaveAudioClip*>(clip.get()) != nullptr)
            joinRightPartnersCrossfade(*clip);
        resolveOverlaps(*clip, {});
    }
    return {};
}

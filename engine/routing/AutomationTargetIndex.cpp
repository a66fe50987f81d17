/*
 * Lets a pass over many lanes find its targets by hash lookup. The add calls fill the maps during
 * one walk of the edit, and the lookups then read them without touching the edit. The maps hold
 * plain pointers and own nothing. A miss and an ambiguous track id both come back as nullptr, so
 * callers need one check.
 */
#include "engine/routing/AutomationTargetIndex.h"

namespace tarnvelle::automation
{
namespace
{
template <class Map>
typename Map::mapped_type findIn(const Map& map, const juce::String& key)
{
    const auto found = map.find(key);
    return found != map.end() ? found->second : nullptr;
}
} // namespace

audioengine::AudioTrack* AutomationTargetIndex::trackById(const juce::String& appTrackId) const
{
    return findIn(tracksById, appTrackId);
}

audioengine::AudioTrack* AutomationTargetIndex::trackByNativeKey(const juce::String& key) const
{
    return findIn(tracksByNativeKey, key);
}

audioengine::AuxSendPlugin* AutomationTargetIndex::sendById(const juce::String& appSendId) const
{
    // addSend also stores sends under an empty id, so an empty key is refused before the map is
    // asked.
    return appSendId.isEmpty() ? nullptr : findIn(sendsById, appSendId);
}

audioengine::Plugin* AutomationTargetIndex::insertById(const juce::String& appInsertId) const
{
    return appInsertId.isEmpty() ? nullptr : findIn(insertsById, appInsertId);
}

void AutomationTargetIndex::addTrack(audioengine::AudioTrack& track, const juce::String& appTrackId, const juce::String& nativeKey)
{
    // A second track with the same app id makes the id ambiguous for good.
    if (const auto [it, inserted] = tracksById.emplace(appTrackId, &track); ! inserted)
        it->second = nullptr;
    // emplace leaves an existing entry alone, so the first track added under a key keeps it.
    tracksByNativeKey.emplace(nativeKey, &track);
}

void AutomationTargetIndex::addSend(audioengine::AuxSendPlugin& send, const juce::String& appSendId)
{
    sendsById.emplace(appSendId, &send);
}

void AutomationTargetIndex::addInsert(audioengine::Plugin& plugin, const juce::String& appInsertId)
{
    insertsById.emplace(appInsertId, &plugin);
}
} // namespace tarnvelle::automation

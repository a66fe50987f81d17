// What opening a session asks of the engine beyond the track and transport
// operations: the routing batch, re-arming after the routes exist, and the
// per-session track-input notices.
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"

#include <iostream>
#include <utility>

void EngineManager::closeRoutingBatch()
{
    if (routingBatchDepth > 0)
        --routingBatchDepth;
    if (routingBatchDepth > 0)
        return;

    if (std::exchange(routedInputsFollowUpPending, false))
        applyRoutedInputSources();
    if (std::exchange(inputAssignmentFollowUpPending, false))
        syncTrackInputAssignments(false);
}

void EngineManager::restoreSessionTrackArms(const juce::var& sessionTracks)
{
    const auto* entries = sessionTracks.getArray();
    if (entries == nullptr || edit == nullptr)
        return;

    for (const auto& entry : *entries)
    {
        if (entry.getDynamicObject() == nullptr || ! (bool) entry.getProperty("armed", false))
            continue;
        if (entry.getProperty("type", "audio").toString().equalsIgnoreCase("master"))
            continue;
        const auto id = entry.getProperty("id", {}).toString();
        if (id.isEmpty())
            continue;

        const auto result = setTrackArm(id, true);
        const auto refusal = result.getProperty("error", {}).getProperty("message", {}).toString();
        if (refusal.isNotEmpty())
        {
            auto* track = findTrackById(id);
            const auto name = track != nullptr ? track->getName() : id;
            std::cout << "[session.hydrate] '" << name << "' opens unarmed: " << refusal << std::endl;
        }
    }
}

void EngineManager::disarmTrackInputNotices()
{
    trackInputNoticesArmed = false;
    trackInputNoticesGiven.clear();
    pendingInputReplacementNotices.clear();
}

void EngineManager::armTrackInputNotices()
{
    if (trackInputNoticesArmed)
        return;
    trackInputNoticesArmed = true;

    auto pending = std::move(pendingInputReplacementNotices);
    pendingInputReplacementNotices.clear();
    for (const auto& [key, message] : pending)
    {
        trackInputNoticesGiven.insert("track-input-replaced:" + key);
        if (onNotice)
            onNotice("track-input-replaced", "Track input not available", message);
    }
}

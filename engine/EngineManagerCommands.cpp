// What the track and bulk-edit commands ask of the engine manager beyond the
// track model: the bulk-edit hold, moving tracks, and the automation mode,
// state of a track as the page sets them.
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"
#include "errors/BridgeErrors.h"

namespace props = tarnvelle::props;

//==============================================================================
juce::int64 EngineManager::bulkEditClockMs() noexcept
{
    // Milliseconds from JUCE's high-resolution counter, with the fraction cut off. It does not
    // give the time of day, so compare its values only with other readings of the same counter.
    return (juce::int64) juce::Time::getMillisecondCounterHiRes();
}

bool EngineManager::beginBulkEdit(juce::int64 nowMs)
{
    // The hold is bound to the edit's transport, so without an edit there is nothing to hold.
    if (edit == nullptr)
        return false;

    auto& transport = edit->getTransport();
    // While the transport runs no new hold is made and the activity time is not renewed; the
    // answer only tells whether an earlier hold still stands.
    if (transport.isPlaying() || transport.isRecording())
        return bulkEditHold != nullptr;

    lastBulkEditActivityMs.store(nowMs);
    // One hold serves the whole run of edits: a repeated call renews the activity time above and
    // keeps the inhibitor that is already there.
    if (bulkEditHold == nullptr)
        bulkEditHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor>(transport);
    return true;
}

//==============================================================================
juce::var EngineManager::moveTrackToIndex(const juce::String& id, int newIndex)
{
    auto* track = edit != nullptr ? findTrackById(id) : nullptr;
    if (track == nullptr)
        return {};

    auto others = audioengine::getAudioTracks(*edit);
    const int current = others.indexOf(track);
    // Positions are counted without the moved track, so newIndex is where it ends up. With A B C
    // D, moving A to 2 leaves B C D and inserts after C, giving B C A D.
    others.removeFirstMatchingValue(track);
    const int n = others.size();

    std::optional<audioengine::TrackInsertPoint> point;
    if (newIndex < 0)
    {
        if (current != 0)
            point = audioengine::TrackInsertPoint(nullptr, nullptr);
    }
    else
    {
        // An index past the end means the last place. When the target equals the current index no
        // point is set, and the edit is left alone.
        const int target = std::min(newIndex, n);
        if (target != current)
        {
            if (target == 0)
                point = audioengine::TrackInsertPoint(nullptr, nullptr);
            else if (target >= n)
                point = audioengine::TrackInsertPoint::atEnd();
            else
                point = audioengine::TrackInsertPoint(nullptr, others[target - 1]);
        }
    }

    if (point.has_value())
        edit->moveTrack(track, *point);
    return serializeTrack(*track);
}

void EngineManager::moveTracksToEnd(const juce::StringArray& ids)
{
    if (edit == nullptr)
        return;

    // All ids are resolved before the first move. Moving the tracks to the end one after another
    // then leaves them there in the order of the ids.
    juce::Array<AudioTrack*> tracks;
    for (const auto& id : ids)
    {
        if (id.isEmpty() || isMasterTrackId(id))
            continue;
        if (auto* track = findTrackById(id))
            tracks.add(track);
    }
    for (auto* track : tracks)
        edit->moveTrack(track, audioengine::TrackInsertPoint::atEnd());
}


/*
 * Edits one aspect of an existing region at a time: fades, gain, colour, link group, real-time
 * properties, loop, crossfade, audio file or MIDI take. The methods find the clip by its id,
 * change the engine clip or properties in its state tree, and answer with the region's new JSON. A
 * void answer means that the region does not exist or, where the kind matters, does not suit the
 * edit. The state properties are written without an undo manager, so these writes do not enter an
 * undo history. Swapping the audio file is different in kind, as it puts a new clip in the old
 * one's place.
 */
#include "timeline/RegionManager.h"

#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"
#include "timeline/RegionInternals.h"
#include <juce_graphics/juce_graphics.h>

using namespace tarnvelle::regions;
using tarnvelle::makeEngineError;

juce::var RegionManager::setRegionFade(const juce::String& regionId, double fadeInMs, double fadeOutMs)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr)
        return {};
    // A region that is not audio is left alone but still answers with its JSON, not with an error.
    if (auto* wave = dynamic_cast<WaveAudioClip*>(clip))
    {
        // Each fade is checked by itself: a negative or non-finite value leaves that fade as it
        // is, so -1 can be passed to change just the other. 250 ms is stored as 0.25 s.
        if (fadeInMs >= 0.0 && std::isfinite(fadeInMs))
            wave->setFadeIn(duration(fadeInMs / 1000.0));
        if (fadeOutMs >= 0.0 && std::isfinite(fadeOutMs))
            wave->setFadeOut(duration(fadeOutMs / 1000.0));
    }
    return regionJson(*clip);
}

juce::var RegionManager::setRegionGain(const juce::String& regionId, double gainDb)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr)
        return {};
    // NaN has to be caught first because it would pass through jlimit unchanged. Infinite values
    // are clamped like others, so both 30 and +infinity become 24.
    if (auto* wave = dynamic_cast<WaveAudioClip*>(clip); wave != nullptr && ! std::isnan(gainDb))
        wave->setGainDb((float) juce::jlimit(-100.0, 24.0, gainDb));
    return regionJson(*clip);
}

juce::var RegionManager::setRegionColor(const juce::String& regionId, const juce::String& colour)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr)
        return {};
    // An empty string keeps the present colour.
    if (colour.isNotEmpty())
        clip->setColour(juce::Colour(EngineManager::parseHexColor(colour)));
    return regionJson(*clip);
}

juce::var RegionManager::setRegionLinkGroup(const juce::String& regionId, const juce::String& linkGroupId)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr)
        return {};
    // An empty id takes the region out of its group by removing the property, so no empty group id
    // is stored.
    if (linkGroupId.isNotEmpty())
        clip->state.setProperty(props::tarnvelleLinkGroupId, linkGroupId, nullptr);
    else
        clip->state.removeProperty(props::tarnvelleLinkGroupId, nullptr);
    return regionJson(*clip);
}

juce::var RegionManager::setRegionRealTimeProperties(const juce::String& regionId, const juce::var& value)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr || dynamic_cast<MidiClip*>(clip) == nullptr)
        return {};
    // Objects and arrays are stored as one line of JSON text; any other value, null included,
    // clears the property.
    if (value.isObject() || value.isArray())
        clip->state.setProperty(props::tarnvelleRealTimeProperties, tarnvelle::JsonWriter::toOneLine(value), nullptr);
    else
        clip->state.removeProperty(props::tarnvelleRealTimeProperties, nullptr);
    return regionJson(*clip);
}

juce::var RegionManager::setRegionLoop(const juce::String& regionId, bool loopEnabled, double loopLengthTicks,
                                       double loopLengthMillis, bool hasLoopEnabled, bool hasLoopLength)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr)
        return {};
    // The two flags say which values the caller supplied; what was not supplied keeps its stored
    // value.
    if (hasLoopEnabled)
        clip->state.setProperty(props::tarnvelleLoopEnabled, loopEnabled, nullptr);
    if (hasLoopLength)
    {
        // Ticks and milliseconds are written as a pair, with 0.0 in place of a non-finite length,
        // so no NaN gets into the state.
        clip->state.setProperty(props::tarnvelleLoopLengthTicks, std::isfinite(loopLengthTicks) ? loopLengthTicks : 0.0, nullptr);
        clip->state.setProperty(props::tarnvelleLoopLengthMillis, std::isfinite(loopLengthMillis) ? loopLengthMillis : 0.0,
                                nullptr);
    }
    // Must follow the writes above, since it works from the stored properties. A region with
    // loopEnabled set is refused by processRefusal.
    applyLoopFromProperties(*clip);
    return regionJson(*clip);
}

juce::var RegionManager::setCrossfade(const juce::String& regionId, double crossfadeMs)
{
    auto* clip = findClipByItemId(regionId);
    if (clip == nullptr || ! isWave(clip) || clip->getClipTrack() == nullptr)
        return {};

    if (! std::isfinite(crossfadeMs) || crossfadeMs < 0.0)
        return makeEngineError("VALIDATION", "Invalid crossfade duration " + formatGeneral(crossfadeMs) + " ms");

    clip->state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);
    const auto start = clip->getPosition().getStart().inSeconds();
    // Gathers the audio clips on the same track whose end lies within the tolerance of this
    // region's start. There can be several, and all of them take part in the crossfade.
    const auto leftClips = [&] {
        juce::Array<Clip*> found;
        for (auto* other : clip->getClipTrack()->getClips())
            if (other != clip && isWave(other)
                && std::abs(other->getPosition().getEnd().inSeconds() - start) < partnerToleranceSeconds)
                found.add(other);
        return found;
    }();

    if (crossfadeMs > 0.0)
    {
        if (leftClips.isEmpty())
            return makeEngineError("VALIDATION", "Cannot set a crossfade on region " + regionId
                                                     + ": no region on the same track ends where it starts");
        const auto maximum = std::min(clipLengthMs(*leftClips.getFirst()), clipLengthMs(*clip));
        // The shorter of the two clips sets the limit: 800 ms beside 500 ms allows 500. The tiny
        // slack lets a request for exactly the maximum pass despite rounding.
        if (crossfadeMs > maximum + 0.000001)
            return makeEngineError("VALIDATION", "Crossfade duration (" + formatGeneral(crossfadeMs)
                                                     + " ms) exceeds maximum allowed (" + formatGeneral(maximum) + " ms)");

        // The fade is the audible part; the property beside it marks it as a crossfade, so that it
        // can later be told from an ordinary fade.
        setFadeInIfAudio(*clip, crossfadeMs / 1000.0);
        clip->state.setProperty(props::tarnvelleCrossfadeInMs, crossfadeMs, nullptr);
        for (auto* left : leftClips)
        {
            setFadeOutIfAudio(*left, crossfadeMs / 1000.0);
            left->state.setProperty(props::tarnvelleCrossfadeOutMs, crossfadeMs, nullptr);
        }
    }
    else
    {
        clearCrossfadeIn(*clip);
        // Only fade-outs marked as crossfades are reset, so one set through setRegionFade on an
        // unmarked neighbour survives.
        for (auto* left : leftClips)
            if (left->state.hasProperty(props::tarnvelleCrossfadeOutMs))
            {
                setFadeOutIfAudio(*left, 0.0);
                left->state.removeProperty(props::tarnvelleCrossfadeOutMs, nullptr);
            }
    }
    return regionJson(*clip);
}

juce::var RegionManager::setRegionClipId(const juce::String& regionId, const juce::String& clipId)
{
    auto* clip = findClipByItemId(regionId);
    auto* wave = dynamic_cast<WaveAudioClip*>(clip);
    auto* track = clip != nullptr ? clipAudioTrack(*clip) : nullptr;
    if (wave == nullptr || track == nullptr)
        return {};
    auto entry = clipPool.find(clipId);
    // Checked before anything is touched: an unknown id or a vanished file leaves the region as it
    // was.
    if (entry == clipPool.end() || ! entry->second.existsAsFile())
        return {};

    // The whole position is reused, offset included, unlike in applyRegionProcess, where the new
    // file starts at the slice.
    const auto position = wave->getPosition();
    auto replacement = track->insertWaveClip("Region", entry->second, position, false);
    if (replacement == nullptr)
        return {};

    stripAcidTempoSync(*replacement, position);
    replacement->setColour(wave->getColour());
    replacement->setGainDb(wave->getGainDb());
    replacement->setFadeIn(wave->getFadeIn());
    replacement->setFadeOut(wave->getFadeOut());
    copyTarnvelleClipState(*wave, *replacement, {});
    // The state copy can bring along the markers of a missing file; they no longer apply, as the
    // new file was found above.
    replacement->state.removeProperty(props::tarnvelleAudioMissing, nullptr);
    replacement->state.removeProperty(props::tarnvelleMissingClipDurationMs, nullptr);
    replacement->state.removeProperty(props::tarnvelleAudioMissingReason, nullptr);
    // The new file's pool entry names it (a missing clip's copied id would not).
    replacement->state.setProperty(props::tvAppClipId, clipId, nullptr);

    // Keeps the old clip alive through its removal, which may drop the track's reference to it.
    Clip::Ptr keepAlive(wave);
    wave->removeFromParent();
    return regionJson(*replacement);
}

juce::var RegionManager::selectMidiTake(const juce::String& regionId, int takeIndex, juce::String& errorCode)
{
    auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(regionId));
    if (midi == nullptr)
    {
        errorCode = "NOT_FOUND";
        return {};
    }

    const bool hasTakes = midi->hasAnyTakes();
    // With three takes, 0 to 2 are valid. A region without takes accepts only 0, which then
    // changes nothing and succeeds.
    const bool valid = takeIndex >= 0 && (hasTakes ? takeIndex < midi->getNumTakes(true) : takeIndex == 0);
    if (! valid)
    {
        errorCode = "VALIDATION";
        return {};
    }
    if (hasTakes)
    {
        midi->setCurrentTake(takeIndex);
        // Runs after the switch, because it works on the take that is now current.
        nameAfterChosenTake(*midi);
    }
    // Cleared on success so that a code left in the caller's variable is not mistaken for a
    // failure.
    errorCode.clear();
    return regionJson(*midi);
}

/*
 * Creates audio and MIDI regions as clips on a track and answers with their JSON. Both creators
 * take the same path: find the track, hand back a region that already has the requested id, refuse
 * a full track, insert the clip, store its properties, then resolve overlaps once its place is
 * final. Loop settings travel through the clip's state, so they have to be stored before
 * applyLoopFromProperties reads them. A void answer means that no region was made, while refusals
 * with a reason come back as error objects.
 */
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"
#include "timeline/MidiContentJson.h"
#include "timeline/RegionInternals.h"
#include <juce_graphics/juce_graphics.h>

using namespace tarnvelle::regions;
namespace midijson = tarnvelle::midijson;

namespace
{
// A full track refuses new clips; the reply says so instead of answering nothing.
juce::var fullTrackError(const audioengine::AudioTrack& track)
{
    const auto limit = track.edit.engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
    return tarnvelle::makeEngineError("INVALID_STATE", "A track holds at most " + juce::String(limit) + " regions");
}
} // namespace

// Switches off tempo and pitch following, then puts back the position the caller wants. The
// position is compared last so that a shift caused by either switch is undone as well.
void RegionManager::stripAcidTempoSync(WaveAudioClip& clip, audioengine::ClipPosition position)
{
    auto* undo = &clip.edit.getUndoManager();
    if (clip.getAutoTempo())
        clip.setAutoTempo(false, undo);
    if (clip.getAutoPitch())
        clip.setAutoPitch(false, undo);
    if (clip.getPosition() != position)
        clip.setPosition(position);
}

// Loop length from the stored properties: ticks first, then milliseconds.
void RegionManager::applyLoopFromProperties(Clip& clip)
{
    const auto& state = clip.state;
    const bool enabled = (bool) state.getProperty(props::tarnvelleLoopEnabled, false);
    const auto ticks = numberProperty(state, props::tarnvelleLoopLengthTicks);
    const auto millis = numberProperty(state, props::tarnvelleLoopLengthMillis);

    // Zero stands for "no loop": it remains when looping is off or neither stored length is
    // positive, and both clip kinds then disable looping.
    double length = 0.0;
    if (enabled)
    {
        // Ticks of 0 with 1500 ms give a length of 1.5 s; with positive ticks the milliseconds are
        // not looked at.
        if (ticks > 0.0)
            length = engineManager.ticksToTime(ticks);
        else if (millis > 0.0)
            length = millis / 1000.0;
    }

    if (auto* wave = dynamic_cast<WaveAudioClip*>(&clip))
    {
        if (length > 0.0)
        {
            // The loop begins at the clip's offset into its source: offset 2 s and length 1.5 s
            // loop the range from 2 s to 3.5 s.
            const auto offset = clip.getPosition().getOffset().inSeconds();
            wave->setLoopRange({ seconds(offset), seconds(offset + length) });
        }
        else
        {
            wave->disableLooping();
        }
    }
    else if (auto* midi = dynamic_cast<MidiClip*>(&clip))
    {
        if (length > 0.0)
        {
            // MIDI loops are set in beats. Converting both ends and subtracting takes tempo
            // changes under the loop into account; at a steady 120 BPM, 1.5 s becomes 3 beats.
            auto& tempo = clip.edit.getTempoSequence();
            const auto start = clip.getPosition().getStart();
            const auto beats = tempo.toBeats(start + duration(length)).inBeats() - tempo.toBeats(start).inBeats();
            midi->setLoopRangeBeats({ audioengine::BeatPosition::fromBeats(0.0), audioengine::BeatDuration::fromBeats(beats) });
        }
        else
        {
            midi->disableLooping();
        }
    }
}

juce::var RegionManager::createRegion(const juce::String& trackId, double startTicks, double endTicks,
                                      const juce::String& clipId, const juce::String& colour,
                                      double clipStartOffsetTicks, double clipDurationTicks,
                                      const juce::String& regionId, bool loopEnabled, double loopLengthTicks,
                                      double loopLengthMillis, double clipGainDb, double fadeInMs, double fadeOutMs,
                                      double crossfadeInMs, bool muted, const juce::String& name)
{
    auto* track = engineManager.findTrackById(trackId);
    if (track == nullptr)
        return {};

    const auto start = engineManager.ticksToTime(startTicks);
    const auto end = engineManager.ticksToTime(endTicks);
    if (clipId.isEmpty())
        return {};

    // A region whose file is unknown or gone is still created, with an empty source, and is marked
    // as missing further down.
    juce::File source;
    bool missing = true;
    if (auto found = clipPool.find(clipId); found != clipPool.end() && found->second.existsAsFile())
    {
        source = found->second;
        missing = false;
    }

    // Asking again for an id that exists returns that region as it stands; the other arguments are
    // ignored, so a repeated request makes no duplicate.
    if (regionId.isNotEmpty())
        if (auto* existing = findClipByItemId(regionId))
            return regionJson(*existing);

    const auto offset = clipStartOffsetTicks > 0.0 ? engineManager.ticksToTime(clipStartOffsetTicks) : 0.0;
    const audioengine::ClipPosition position { { seconds(start), seconds(end) }, duration(offset) };
    // Tested before the insertion, because a null clip afterwards could only be answered with
    // void.
    if (! track->canAddClip())
        return fullTrackError(*track);
    auto clip = track->insertWaveClip("Region", source, position, false);
    if (clip == nullptr)
        return {};

    stripAcidTempoSync(*clip, position);
    if (colour.isNotEmpty())
        clip->setColour(juce::Colour(EngineManager::parseHexColor(colour)));
    if (regionId.isNotEmpty())
        clip->state.setProperty(props::tvAppRegionId, regionId, nullptr);
    clip->state.setProperty(props::tvAppClipId, clipId, nullptr);
    if (name.isNotEmpty())
        clip->state.setProperty(props::tarnvelleRegionName, name, nullptr);

    if (missing)
    {
        clip->state.setProperty(props::tarnvelleAudioMissing, true, nullptr);
        // A file the import refused is there but no audio: the region says why.
        if (const auto reason = refusedFileReasonOf(clipId); reason.isNotEmpty() && clipPool.count(clipId) == 0)
            clip->state.setProperty(props::tarnvelleAudioMissingReason, reason, nullptr);
        // There is no file to measure, so the duration given by the caller is kept, converted from
        // ticks to milliseconds.
        if (clipDurationTicks > 0.0)
            clip->state.setProperty(props::tarnvelleMissingClipDurationMs, engineManager.ticksToTime(clipDurationTicks) * 1000.0,
                                    nullptr);
    }

    // The lengths are stored even when looping is off, so they are not lost. The null undo manager
    // keeps these writes out of the undo history.
    clip->state.setProperty(props::tarnvelleLoopEnabled, loopEnabled, nullptr);
    clip->state.setProperty(props::tarnvelleLoopLengthTicks, loopLengthTicks, nullptr);
    clip->state.setProperty(props::tarnvelleLoopLengthMillis, loopLengthMillis, nullptr);
    if (loopEnabled)
        applyLoopFromProperties(*clip);

    // A gain of 0 dB needs no call, and infinite or NaN values are dropped before they reach the
    // clip.
    if (clipGainDb != 0.0 && std::isfinite(clipGainDb))
        clip->setGainDb((float) clipGainDb);
    if (fadeInMs > 0.0)
        clip->setFadeIn(duration(fadeInMs / 1000.0));
    if (fadeOutMs > 0.0)
        clip->setFadeOut(duration(fadeOutMs / 1000.0));

    // The crossfade is first stored as pending, since activatePendingCrossfade receives nothing
    // but the clip. Outside restore mode whatever is left of it is removed after this one attempt;
    // in restore mode it may stay in the state.
    if (crossfadeInMs > 0.0)
        clip->state.setProperty(props::tarnvelleCrossfadePendingMs, crossfadeInMs, nullptr);
    activatePendingCrossfade(*clip);
    if (! restoreMode)
        clip->state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);

    joinRightPartnersCrossfade(*clip);

    if (muted)
        clip->setMuted(true);

    // Runs after position, fades and crossfades are set; the empty set exempts no region.
    resolveOverlaps(*clip, {});
    return regionJson(*clip);
}

juce::var RegionManager::createMidiRegion(const juce::String& trackId, double startTicks, double endTicks,
                                          const juce::String& colour, const juce::var& midiNotes,
                                          const juce::String& regionId, bool loopEnabled, double loopLengthTicks,
                                          double loopLengthMillis, const juce::var& midiControllers,
                                          const juce::String& linkGroupId, const juce::var& midiTakes,
                                          int activeMidiTake, const juce::var& realTimeProperties, bool muted,
                                          double clipStartOffsetTicks, bool omitMidiContentInResult,
                                          const juce::String& name)
{
    auto* track = engineManager.findTrackById(trackId);
    if (track == nullptr)
        return {};
    const auto start = engineManager.ticksToTime(startTicks);
    const auto end = engineManager.ticksToTime(endTicks);
    // Applies to both answers, the one for an existing region and the one for a new region.
    const auto content = omitMidiContentInResult ? MidiContent::Omitted : MidiContent::Full;

    if (regionId.isNotEmpty())
        if (auto* existing = findClipByItemId(regionId))
            return regionJson(*existing, content);

    // Content is checked before the clip exists, so a refusal leaves no empty region.
    const auto* takes = midiTakes.getArray();
    // A non-empty list of takes wins over the plain content: midiNotes and midiControllers are
    // then neither checked nor used. An empty list counts as no takes.
    const bool fromTakes = takes != nullptr && ! takes->isEmpty();
    auto refusal = fromTakes ? midijson::midiTakesRefusal(midiTakes, "midiTakes")
                             : midijson::midiNotesRefusal(midiNotes, "midiNotes");
    // Controllers are checked only once the notes have passed, so the answer carries the first
    // refusal found.
    if (refusal.isVoid() && ! fromTakes)
        refusal = midijson::midiControllersRefusal(midiControllers, "midiControllers");
    if (! refusal.isVoid())
        return refusal;

    if (! track->canAddClip())
        return fullTrackError(*track);
    // The content goes into the take before the clip joins the edit, so it is
    // read once rather than announced note by note.
    auto sequence = audioengine::MidiList::createMidiList();
    // With takes the clip is inserted with an empty sequence, and writeBridgeTakes supplies the
    // content later.
    if (! fromTakes)
        midijson::appendBridgeContent(sequence, midiNotes, midiControllers);
    auto clip = track->insertMIDIClip("MIDI Region", { seconds(start), seconds(end) }, sequence);
    if (clip == nullptr)
        return {};

    if (colour.isNotEmpty())
        clip->setColour(juce::Colour(EngineManager::parseHexColor(colour)));
    // The insertion accepts only a time range, so a positive offset takes a second step that
    // repeats the same start and end.
    if (clipStartOffsetTicks > 0.0)
        clip->setPosition({ { seconds(start), seconds(end) }, duration(engineManager.ticksToTime(clipStartOffsetTicks)) });

    if (regionId.isNotEmpty())
        clip->state.setProperty(props::tvAppRegionId, regionId, nullptr);
    if (linkGroupId.isNotEmpty())
        clip->state.setProperty(props::tarnvelleLinkGroupId, linkGroupId, nullptr);
    if (name.isNotEmpty())
        clip->state.setProperty(props::tarnvelleRegionName, name, nullptr);

    clip->state.setProperty(props::tarnvelleLoopEnabled, loopEnabled, nullptr);
    clip->state.setProperty(props::tarnvelleLoopLengthTicks, loopLengthTicks, nullptr);
    clip->state.setProperty(props::tarnvelleLoopLengthMillis, loopLengthMillis, nullptr);
    if (loopEnabled)
        applyLoopFromProperties(*clip);

    // A negative index selects the last take: with three takes, -1 becomes 2.
    if (fromTakes)
        midijson::writeBridgeTakes(*clip, midiTakes, activeMidiTake < 0 ? takes->size() - 1 : activeMidiTake);

    // Objects and arrays are kept as one line of JSON text; any other value leaves the clip
    // without the property.
    if (realTimeProperties.isObject() || realTimeProperties.isArray())
        clip->state.setProperty(props::tarnvelleRealTimeProperties, tarnvelle::JsonWriter::toOneLine(realTimeProperties),
                                nullptr);
    else
        clip->state.removeProperty(props::tarnvelleRealTimeProperties, nullptr);

    if (muted)
        clip->setMuted(true);

    resolveOverlaps(*clip, {});
    return regionJson(*clip, content);
}

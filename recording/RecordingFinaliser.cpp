/*
 * Turns a stopped recording into finished regions and reports the outcome through the hooks.
 * finalizeStop() copies what the take left in the recorder, stops it, collects the losses kept on
 * the transport and starts attempt(). attempt() looks for the new clip of each track and schedules
 * itself again while results are lacking and attempts remain; deliver() then pushes the region
 * list, warnings and completion events. The object keeps itself alive in between through self,
 * which release() drops. recorder.finalisationMarked stays set throughout, so a path that ends the
 * sequence must clear it while the recorder still exists.
 */
#include "recording/RecordingFinaliser.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Clip.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"
#include "recording/LivePeakCollector.h"
#include "recording/RecordingManager.h"
#include "timeline/RegionManager.h"

#include <cmath>

namespace
{
// A DynamicObject keeps its properties in the order they were set, so the JSON keys appear as
// listed by the caller.
juce::var orderedObject(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty(name, value);
    return juce::var(o);
}
} // namespace

RecordingFinaliser::RecordingFinaliser(EngineManager& e, RegionManager& r, RecordingManager& rec, Hooks h)
    : engine(e), regions(r), recorder(rec), hooks(std::move(h))
{
}

// The right channel is written only when it has buckets and its two arrays match in length; a mono
// take carries just the left pair.
juce::var RecordingFinaliser::peaksSidecarObject(const juce::Array<juce::var>& mins, const juce::Array<juce::var>& maxes,
                                                 const juce::Array<juce::var>& minsRight,
                                                 const juce::Array<juce::var>& maxesRight, double intervalMs)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("waveformPeakMins", mins);
    o->setProperty("waveformPeakMaxes", maxes);
    if (! minsRight.isEmpty() && minsRight.size() == maxesRight.size())
    {
        o->setProperty("waveformPeakMinsRight", minsRight);
        o->setProperty("waveformPeakMaxesRight", maxesRight);
    }
    o->setProperty("waveformPeakIntervalMs", intervalMs);
    return juce::var(o);
}

void RecordingFinaliser::finalizeStop(EngineManager& engine, RegionManager& regions, RecordingManager& recorder,
                                      double regionShiftMs, Hooks hooks)
{
    // Several stop hooks can fire for one stop: only the first finalises.
    if (recorder.finalisationMarked)
        return;
    recorder.finalisationMarked = true;

    // Shared ownership is required, because attempt() obtains a weak reference through
    // shared_from_this().
    std::shared_ptr<RecordingFinaliser> f(new RecordingFinaliser(engine, regions, recorder, std::move(hooks)));
    f->trackKeys = recorder.getArmedTrackIds();
    // A take still waiting for its first note must not become an empty region; attempt() passes
    // this on for MIDI tracks in the last round only.
    f->mayFinaliseEmpty = ! recorder.isWaitingForNote();
    f->recordStartSeconds = recorder.getRecordStartSeconds();
    // The clips that were on the track before the take, which finaliseAudioTrack() passes over
    // when it looks for the new one.
    for (auto key : f->trackKeys)
        if (f->preexistingClips.count(key) == 0)
            if (auto found = recorder.getPreRecordingClipIds().find(key); found != recorder.getPreRecordingClipIds().end())
                f->preexistingClips.emplace(key, found->second);
    // An interval of zero or less falls back to 20 ms, so the saved peaks have a usable time
    // scale.
    f->peakIntervalMs = recorder.getPeakIntervalMs() > 0.0 ? recorder.getPeakIntervalMs() : 20.0;

    // The snapshots are read before the stop detaches the collectors; the
    // audio thread only ever publishes whole buckets.
    for (auto key : f->trackKeys)
    {
        // A key listed twice would otherwise have its buckets copied a second time for nothing.
        if (f->peaks.count(key) != 0)
            continue;
        PeaksSnapshot snapshot;
        // Without a collector, or with a reset not yet acknowledged, the snapshot stays empty and
        // no peaks file is written for the track.
        if (const auto* collector = recorder.getPeakCollector(key))
        {
            const int n = collector->publishedCount();
            const bool stereo = collector->isStereo();
            for (int i = 0; i < n; ++i)
            {
                snapshot.mins.add((double) collector->minLeft[(size_t) i]);
                snapshot.maxes.add((double) collector->maxLeft[(size_t) i]);
                if (stereo)
                {
                    snapshot.minsRight.add((double) collector->minRight[(size_t) i]);
                    snapshot.maxesRight.add((double) collector->maxRight[(size_t) i]);
                }
            }
        }
        f->peaks.emplace(key, std::move(snapshot));
    }

    // The collectors are read before this call; the loss lists, the loop values and the stop
    // position are read after it.
    recorder.stopRecording(false);

    // The engine may have stopped the take itself before this stop: what the
    // writers dropped is kept on the transport until read here.
    std::map<juce::int64, double> dropped;
    std::map<juce::int64, int> droppedMessages;
    std::map<juce::int64, double> unwritten;
    std::map<juce::int64, std::vector<audioengine::TakeRelocation>> relocated;
    if (auto* edit = engine.getEdit())
    {
        for (const auto& moved : edit->getTransport().takeLastRecordingRelocatedTakes())
            relocated[(juce::int64) moved.track.getRawID()].push_back(moved);
        // Losses add up per track: two inputs that lost 0.5 s and 0.25 s on the same track give
        // 0.75 s.
        for (const auto& [item, seconds] : edit->getTransport().takeLastRecordingUnwrittenAudio())
            unwritten[(juce::int64) item.getRawID()] += seconds;
        for (const auto& [item, seconds] : edit->getTransport().takeLastRecordingDroppedAudio())
            dropped[(juce::int64) item.getRawID()] += seconds;
        // Several inputs may feed one track: their losses add up.
        for (const auto& [item, count] : edit->getTransport().takeLastRecordingDroppedMidi())
            droppedMessages[(juce::int64) item.getRawID()] += count;
    }

    f->loop.looped = recorder.loopWrappedAtStop;
    f->loop.loopStartTicks = recorder.loopStartTicksAtStop;
    f->loop.loopEndTicks = recorder.loopEndTicksAtStop;
    f->loop.unloopedStopSeconds = recorder.unloopedSecondsAtStop;
    f->recordEndSeconds = recorder.getStopPositionSeconds();
    f->regionShiftMs = regionShiftMs;

    auto& h = f->hooks;
    // With no armed track there is nothing to attempt, so the pushes and the clearing of the mark
    // happen here. The object dies on return, as self is not set yet.
    if (f->trackKeys.empty())
    {
        if (h.pushTransportState)
            h.pushTransportState();
        if (h.pushRegionList)
            h.pushRegionList();
        recorder.finalisationMarked = false;
        return;
    }

    // Fetched once, so that repeated attempts hand finalizeMidiTake() the same notes.
    for (auto key : f->trackKeys)
        if (f->liveNotes.count(key) == 0)
            f->liveNotes.emplace(key, recorder.getLiveMidiNotes(key, true));

    if (h.pushTransportState)
        h.pushTransportState();

    // The snapshots were copied from bucket 0, so leading alignment buckets are still in them and
    // have to go from both channels.
    for (auto key : f->trackKeys)
        if (auto found = f->peaks.find(key); found != f->peaks.end())
        {
            recorder.trimLeadingAlignmentPeaks(key, found->second.mins, found->second.maxes);
            recorder.trimLeadingAlignmentPeaks(key, found->second.minsRight, found->second.maxesRight);
        }

    for (auto key : f->trackKeys)
        if (auto* track = engine.findTrackByNativeKey(juce::String(key)))
        {
            // Kept so that deliver() can also report a track that ends up without a result.
            f->trackAppIds.add(engine.getTrackAppId(*track));
            if (const auto lost = dropped.find(key); lost != dropped.end() && lost->second > 0.0)
                f->droppedAudio.emplace_back(engine.getTrackAppId(*track), lost->second);
            if (const auto lost = droppedMessages.find(key); lost != droppedMessages.end() && lost->second > 0)
                f->droppedMidi.emplace_back(engine.getTrackAppId(*track), lost->second);
            if (const auto lost = unwritten.find(key); lost != unwritten.end() && lost->second > 0.0)
                f->unwrittenAudio.emplace_back(engine.getTrackAppId(*track), lost->second);
            unwritten.erase(key);
            if (const auto moved = relocated.find(key); moved != relocated.end())
                for (const auto& where : moved->second)
                    f->relocatedTakes.emplace_back(engine.getTrackAppId(*track), where);
            relocated.erase(key);
            // A key listed twice is reported once.
            droppedMessages.erase(key);
            dropped.erase(key);
        }
    // Lets editReplaced() notice a session change between two attempts.
    f->editGeneration = engine.editGeneration;

    // Runs before the first attempt, since that one may already deliver and clear the mark.
    if (h.afterStop)
        h.afterStop();
    // A deliberate reference to itself: a scheduled retry holds only a weak one, so without this
    // the object would die when this function returns.
    f->self = f;
    f->attempt(retries);
}

// An unset hook counts as an owner that exists and is not shutting down.
bool RecordingFinaliser::ownerGone() const
{
    return (hooks.ownerExists && ! hooks.ownerExists()) || (hooks.shuttingDown && hooks.shuttingDown());
}

bool RecordingFinaliser::editReplaced() const
{
    return engine.editGeneration != editGeneration;
}

// Moving self to a local delays the destruction until this function returns, so the object is not
// destroyed while its own member is being reset. A caller must not touch members afterwards unless
// it holds a reference of its own.
void RecordingFinaliser::release()
{
    // The last reference may be this one: nothing runs after it.
    auto keep = std::move(self);
}

// The counter runs down to 0 inclusive: a start value of 3 allows four attempts, numbered 3, 2, 1
// and 0. Results start empty in each round and the tracks are all visited again, so the work done
// per track has to bear repeating.
void RecordingFinaliser::attempt(int attemptsLeft)
{
    const bool lastAttempt = attemptsLeft <= 0;
    juce::Array<juce::var> results;

    if (ownerGone())
    {
        // During a shutdown the owner may still exist and the mark can be cleared. Once the owner
        // is gone the recorder must not be touched.
        if (! hooks.ownerExists || hooks.ownerExists())
            recorder.finalisationMarked = false;
    }
    else if (editReplaced())
    {
        // The tracks and clips looked up by item id belong to another session now.
        recorder.finalisationMarked = false;
        release();
        return;
    }
    else
    {
        for (auto key : trackKeys)
        {
            auto* track = engine.findTrackByNativeKey(juce::String(key));
            // A missing track adds no result, so the count below falls short and the remaining
            // attempts are used up.
            if (track == nullptr)
                continue;
            juce::var result;
            if (engine.isMidiTrack(*track))
            {
                // Stands in for a track with no recorded earlier clips; it is static so that the
                // reference passed on stays valid.
                static const std::unordered_set<juce::uint64> none;
                const auto pre = preexistingClips.find(key);
                result = regions.finalizeMidiTake(*track, audioengine::TimePosition::fromSeconds(recordStartSeconds),
                                                  audioengine::TimePosition::fromSeconds(recordEndSeconds),
                                                  pre != preexistingClips.end() ? pre->second : none, liveNotes[key],
                                                  loop, lastAttempt && mayFinaliseEmpty);
            }
            else
            {
                result = finaliseAudioTrack(key, recordStartSeconds);
            }
            if (result.isObject())
                results.add(result);
        }
    }

    // Compares counts, so one track without a result repeats the round: 2 results for 3 keys
    // schedule a retry. With the owner gone the results stay empty, and the attempts run down
    // until deliver() releases the object.
    if (results.size() == (int) trackKeys.size() || lastAttempt)
    {
        deliver(results);
        return;
    }

    // The weak reference makes a retry that fires after release() do nothing.
    std::weak_ptr<RecordingFinaliser> weak = shared_from_this();
    auto retry = [weak, attemptsLeft] {
        if (auto f = weak.lock())
            f->attempt(attemptsLeft - 1);
    };
    if (hooks.schedule)
        hooks.schedule(retryDelayMs, std::move(retry));
    else
        juce::Timer::callAfterDelay(retryDelayMs, std::move(retry));
}

// Takes the new wave clip whose start lies nearest to the start of the recording: for a start at
// 10.0 s, a clip at 9.98 s wins over one at 14.0 s, and on a tie the first found stays. A void
// return means "not ready" and leaves the track to a later attempt.
juce::var RecordingFinaliser::finaliseAudioTrack(juce::int64 key, double recordStart)
{
    auto* track = engine.findTrackByNativeKey(juce::String(key));
    if (track == nullptr)
        return {};

    const auto pre = preexistingClips.find(key);
    audioengine::WaveAudioClip* chosen = nullptr;
    double best = 0.0;
    for (auto* clip : track->getClips())
    {
        auto* wave = dynamic_cast<audioengine::WaveAudioClip*>(clip);
        if (wave == nullptr)
            continue;
        const auto id = (juce::uint64) wave->itemID.getRawID();
        if (pre != preexistingClips.end() && pre->second.count(id) != 0)
            continue;
        const double distance = std::abs(wave->getPosition().getStart().inSeconds() - recordStart);
        if (chosen == nullptr || distance < best)
        {
            chosen = wave;
            best = distance;
        }
    }
    if (chosen == nullptr)
        return {};

    const auto file = chosen->getOriginalFile();
    // The clip can be on the track before its file is on disk, so this too is left to a later
    // attempt.
    if (! file.existsAsFile())
        return {};

    // Each clip moves once per finalisation, however often the attempts run.
    const auto clipItem = (juce::uint64) chosen->itemID.getRawID();
    if (! juce::approximatelyEqual(regionShiftMs, 0.0) && shiftedClips.insert(clipItem).second)
    {
        auto position = chosen->getPosition();
        // A shift of 120 ms moves a clip from 2.0 s to 1.88 s; one at 0.05 s stops at 0, as a clip
        // cannot start before the timeline does.
        const double start = std::max(0.0, position.getStart().inSeconds() - regionShiftMs / 1000.0);
        position.time = position.time.movedToStartAt(audioengine::TimePosition::fromSeconds(start));
        chosen->setPosition(position);
    }

    const auto regionId = regions.ensureRegionAppId(*chosen);
    const auto clipId = regions.ensureAppClipId(*chosen);
    if (regionId.isEmpty() || clipId.isEmpty())
        return {};

    regions.nameTake(*chosen);
    regions.resolveOverlaps(*chosen, {});
    regions.registerRecordedFile(clipId, file);

    const auto& snapshot = peaks[key];
    // Minimums and maximums are paired by index, so arrays of unequal length are not saved.
    if (! snapshot.mins.isEmpty() && snapshot.mins.size() == snapshot.maxes.size())
    {
        const auto path = RegionManager::writePeaksSidecar(
            clipId, peaksSidecarObject(snapshot.mins, snapshot.maxes, snapshot.minsRight, snapshot.maxesRight, peakIntervalMs));
        if (path.isNotEmpty())
            regions.setPeaksFile(clipId, juce::File(path));
    }

    double duration = chosen->getSourceLength();
    // When the clip gives no usable length, it comes from the file: 96000 samples at 48000 Hz make
    // 2 seconds. If the file cannot be opened, the clip's value stands.
    if (! (duration > 0.0))
        if (auto opened = audioengine::AudioFileOpener::open(engine.getFormatManager(), file))
            duration = (double) opened.reader->lengthInSamples / opened.reader->sampleRate;

    return orderedObject({ { "clipId", clipId },
                           { "regionId", regionId },
                           { "trackId", engine.getTrackAppId(*track).getLargeIntValue() },
                           { "filePath", file.getFullPathName() },
                           { "durationSec", duration },
                           { "isAudio", true } });
}

void RecordingFinaliser::deliver(const juce::Array<juce::var>& results)
{
    // Checked again because attempt() does not return early when the owner is gone, but comes here
    // once the attempts run out.
    if (ownerGone() || editReplaced())
    {
        if (editReplaced() && ! ownerGone())
            recorder.finalisationMarked = false;
        release();
        return;
    }

    // The region list goes out before the completion events, which refer to regions by id.
    if (hooks.pushRegionList)
        hooks.pushRegionList();

    // Audio lost to a writer that fell behind is never passed over in silence.
    if (hooks.warnDroppedAudio)
        for (const auto& [appId, seconds] : droppedAudio)
            hooks.warnDroppedAudio(appId, seconds);
    if (hooks.warnDroppedMidi)
        for (const auto& [appId, count] : droppedMidi)
            hooks.warnDroppedMidi(appId, count);
    if (hooks.warnUnwrittenAudio)
        for (const auto& [appId, seconds] : unwrittenAudio)
            hooks.warnUnwrittenAudio(appId, seconds);
    if (hooks.warnRelocatedTake)
        for (const auto& [appId, where] : relocatedTakes)
            hooks.warnRelocatedTake(appId, where.recordedAs, where.keptAt, where.removed);

    juce::StringArray noted;
    juce::Array<juce::var> pushes;
    for (const auto& result : results)
    {
        // A var shares its object by reference, so the flag set here is also in the copy pushed
        // below.
        if (auto* o = result.getDynamicObject())
            o->setProperty("wasDiscarded", false);
        noted.add(result["trackId"].toString());
        pushes.add(result);
    }
    // Tracks without a result still get a completion event, with empty region lists. The ids in
    // noted keep a track from being reported twice.
    for (const auto& appId : trackAppIds)
    {
        if (appId.isEmpty() || noted.contains(appId))
            continue;
        noted.add(appId);
        pushes.add(orderedObject({ { "wasDiscarded", false },
                                   { "trackId", appId.getLargeIntValue() },
                                   { "createdRegionIds", juce::Array<juce::var>() },
                                   { "changedRegionIds", juce::Array<juce::var>() } }));
    }
    for (const auto& p : pushes)
        if (hooks.pushRecordingComplete)
            hooks.pushRecordingComplete(p);

    // Cleared only after the completion events, so a stop requested from inside one of those hooks
    // is still ignored.
    recorder.finalisationMarked = false;

    std::map<juce::String, juce::File> files;
    for (const auto& result : results)
    {
        // A result without this property reads as void, which converts to false and is passed
        // over.
        if (! (bool) result["isAudio"])
            continue;
        const auto clipId = result["clipId"].toString();
        const juce::File file(result["filePath"].toString());
        // A file that has vanished since the attempt is left out of the final peaks pass.
        if (clipId.isNotEmpty() && file.existsAsFile())
            files.emplace(clipId, file);
    }
    if (! files.empty() && hooks.startFinalPeaks)
        hooks.startFinalPeaks(files, peakIntervalMs, editGeneration);

    // Must stay last, since the members may be gone once self is dropped.
    release();
}

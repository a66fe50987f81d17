// The writers of one-pass MIDI takes: the take model read from the engine's
// MIDI clips, a composer result applied to a track, and the finalisation of
// one recorded MIDI track. They change the edit directly, without undo:
// recording is not an undoable edit. Loop recordings' passes are written by
// MidiLoopPassWriters.cpp.
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/LoopPassTakes.h"
#include "timeline/MidiContentJson.h"
#include "timeline/MidiLoopRecording.h"
#include "timeline/MidiTakeContent.h"
#include "timeline/RegionInternals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace
{
namespace midirec = tarnvelle::midirec;
namespace midijson = tarnvelle::midijson;
namespace props = tarnvelle::props;
using namespace tarnvelle::miditakecontent;
} // namespace

// Points a clip id at a new audio file. The cached file info under that id describes the previous
// file, so it is dropped together with the change, and the raised generation shows that the pool
// is no longer the same.
void RegionManager::registerRecordedFile(const juce::String& clipId, const juce::File& file)
{
    clipPool[clipId] = file;
    clipFileInfo.erase(clipId);
    ++clipPoolGeneration;
}

// Copies the track's MIDI clips into plain regions for the composer; other clips are passed over.
// This is not a pure read: clips, notes and controllers are given ids on the way. Notes are taken
// with base 0.0, so their ticks count from the clip's content, whereas finalizeMidiTake reads
// recorded clips with a base on the timeline.
std::vector<midirec::Region> RegionManager::composerRegionsOn(AudioTrack& track)
{
    std::vector<midirec::Region> regions;
    auto* edit = engineManager.getEdit();
    for (auto* clip : track.getClips())
    {
        auto* midi = dynamic_cast<audioengine::MidiClip*>(clip);
        if (midi == nullptr)
            continue;
        midirec::Region r;
        r.id = ensureRegionAppId(*midi);
        const auto position = midi->getPosition();
        if (edit != nullptr)
        {
            r.startTicks = edit->tempoSequence.toBeats(position.getStart()).inBeats() * ticksPerBeat;
            r.endTicks = edit->tempoSequence.toBeats(position.getEnd()).inBeats() * ticksPerBeat;
        }
        const double offset = position.getOffset().inSeconds();
        // The offset is a length, but it is converted as a position that many seconds after time
        // zero. finalizeMidiTake does the same, so both agree on where content begins.
        r.offsetTicks = offset > 0.0 ? engineManager.timeToTicks(audioengine::TimePosition::fromSeconds(offset)) : 0.0;
        // Either mark is enough: the engine's own looping or the stored property.
        // writeComposedTake treats looped regions differently, so missing one of them would change
        // how overlaps are resolved.
        r.looped = midi->isLooping() || (bool) midi->state.getProperty(props::tarnvelleLoopEnabled, false);

        auto& list = midi->getSequence();
        // Ids are ensured before the notes are copied, since a copy made earlier could not hold an
        // id given later. The same order holds for the controllers below.
        midijson::ensureMidiNoteIds(list);
        for (auto* note : list.getNotes())
            r.notes.push_back(modelNoteOf(*note, 0.0));
        midirec::sortNotes(r.notes);
        midijson::ensureMidiControllerIds(list);
        appendControllers(list, 0.0, r.controllers);
        regions.push_back(std::move(r));
    }
    return regions;
}

// Writes the composer's result in three steps: changed regions, new clips, then overlaps. The
// returned object lists app ids, while createdClipIds collects the engine's raw ids of the new
// clips for the caller to keep.
juce::var RegionManager::writeComposedTake(AudioTrack& track, const midirec::Result& result,
                                           const std::vector<midirec::Region>& regionsBefore,
                                           std::unordered_set<juce::uint64>& createdClipIds)
{
    juce::Array<juce::var> created, changed;

    // A region whose id no longer leads to a MIDI clip is skipped and is not reported as changed.
    for (const auto& region : result.changedRegions)
        if (auto* midi = dynamic_cast<audioengine::MidiClip*>(findClipByItemId(region.id)))
        {
            writeMidiContent(midi->getSequence(), region.notes, region.controllers);
            changed.add(region.id);
        }

    // The regions the composer saw and did not loop were changed above; a
    // new region must not cut them again.
    std::set<juce::String> exempt;
    // Looped regions stay out of the exempt set, so resolveOverlaps may still act on them.
    for (const auto& region : regionsBefore)
        if (! region.looped)
            exempt.insert(region.id);

    for (const auto& region : result.newRegions)
    {
        const audioengine::TimeRange range(audioengine::TimePosition::fromSeconds(engineManager.ticksToTime(region.startTicks)),
                                           audioengine::TimePosition::fromSeconds(engineManager.ticksToTime(region.endTicks)));
        auto clip = track.insertMIDIClip("MIDI Recording", range);
        if (clip == nullptr)
            continue;
        nameTake(*clip);
        writeMidiContent(clip->getSequence(), region.notes, region.controllers);
        created.add(ensureRegionAppId(*clip));
        createdClipIds.insert((juce::uint64) clip->itemID.getRawID());
    }

    // Overlaps wait until all new clips are on the track and filled. Each clip is looked up again
    // by id, so one that can no longer be found is passed over instead of being reached through an
    // old pointer.
    for (const auto& id : created)
        if (auto* clip = findClipByItemId(id.toString()))
            resolveOverlaps(*clip, exempt);

    auto* o = new juce::DynamicObject();
    o->setProperty("createdRegionIds", created);
    o->setProperty("changedRegionIds", changed);
    return juce::var(o);
}

// Turns the clips the engine recorded, plus the notes played on screen, into one take and lets the
// composer decide which regions result. The order matters: notes are merged into the clips, the
// clips are copied into the take and removed, and only then are the remaining regions read and
// composed. A void result means that nothing was written as a take.
juce::var RegionManager::finalizeMidiTake(AudioTrack& track, audioengine::TimePosition recordStart,
                                          audioengine::TimePosition recordEnd,
                                          const std::unordered_set<juce::uint64>& preexistingClipIds,
                                          const juce::var& liveNotes, const MidiLoopRecording& loop, bool allowEmptyTake)
{
    // One stored composition is kept per track and recognised by its start time. A take with a
    // different start does not match and replaces the entry at the end.
    const auto trackKey = (juce::uint64) track.itemID.getRawID();

    // One composition per take, however often the finaliser asks.
    if (auto stored = composedTakes.find(trackKey);
        stored != composedTakes.end() && std::abs(stored->second.recordStart - recordStart.inSeconds()) < 1e-9)
        return stored->second.result.clone();

    const auto* passes = [&]() -> const LoopMergePasses* {
        const auto found = loopMergeStates.find(trackKey);
        return found != loopMergeStates.end() ? &found->second : nullptr;
    }();
    std::vector<audioengine::MidiClip*> recorded;
    for (auto* clip : track.getClips())
    {
        auto* midi = dynamic_cast<audioengine::MidiClip*>(clip);
        const auto id = (juce::uint64) clip->itemID.getRawID();
        // A clip counts as recorded when it was not there before the recording and was not created
        // by the merging of loop passes. Without the second test, merged passes would be taken for
        // fresh input.
        if (midi != nullptr && preexistingClipIds.count(id) == 0
            && (passes == nullptr || passes->createdClipIds.count(id) == 0))
            recorded.push_back(midi);
    }

    if (loop.looped)
    {
        tarnvelle::looppasses::ClipList clips(recorded.begin(), recorded.end());
        return finalizeLoopMidiTake(track, recordStart, clips, loop, liveNotes, allowEmptyTake);
    }

    // Notes flagged addToRecording skip the clips and go straight into the take further down. The
    // others, including notes without the flag, are first written into a recorded clip.
    std::vector<juce::var> played, added;
    if (auto* notes = liveNotes.getArray())
        for (const auto& n : *notes)
            ((bool) n.getProperty("addToRecording", false) ? added : played).push_back(n);

    // Played notes need a clip to hold them, so one is made, 0.1 s long if the end is not after
    // the start. Added notes alone need none. With no notes at all and no empty take allowed, the
    // void return stores nothing, so a later call starts afresh.
    if (recorded.empty())
    {
        if (! played.empty())
        {
            const auto end = recordEnd > recordStart ? recordEnd : recordStart + audioengine::TimeDuration::fromSeconds(0.1);
            auto clip = track.insertMIDIClip("MIDI Recording", { recordStart, end });
            if (clip == nullptr)
                return {};
            nameTake(*clip);
            recorded.push_back(clip.get());
        }
        else if (added.empty() && ! allowEmptyTake)
        {
            return {};
        }
    }

    if (! played.empty())
    {
        // The clip that starts nearest to the recording start takes the played notes; on a tie the
        // first in track order wins. The list cannot be empty here, because a clip was inserted
        // above if there was none.
        audioengine::MidiClip* chosen = nullptr;
        double best = 0.0;
        for (auto* clip : recorded)
        {
            const double distance = std::abs((clip->getPosition().getStart() - recordStart).inSeconds());
            if (chosen == nullptr || distance < best)
            {
                chosen = clip;
                best = distance;
            }
        }

        // Stays at -1 when no played note has a positive length, and then the clip is left alone.
        // A negative start counts as 0, so a note at -20 lasting 100 ticks ends at 100.
        double largestEnd = -1.0;
        for (const auto& n : played)
            if ((double) n.getProperty("durationTicks", 0.0) > 0.0)
                largestEnd = std::max(largestEnd, std::max(0.0, (double) n.getProperty("startTicks", 0.0))
                                                      + (double) n.getProperty("durationTicks", 0.0));

        if (largestEnd >= 0.0)
        {
            // The on-screen notes join what the hardware input recorded; the
            // engine's notes stay where they were played.
            auto& list = chosen->getSequence();
            auto position = chosen->getPosition();
            // Must be read before the loop below adds notes, or it would be true for an empty clip
            // as well.
            const bool keepsHardwareNotes = list.getNumNotes() > 0;
            const double recordStartTicks = engineManager.timeToTicks(recordStart);
            // Live notes count from the recording start, clip notes from the clip's content. With
            // the recording at tick 1920, the clip at 1440 and an offset of 240, the shift is 1920
            // - 1440 + 240 = 720. A clip without notes needs no shift, as it is moved to the
            // recording start below.
            const double localShift = keepsHardwareNotes
                                          ? recordStartTicks - engineManager.timeToTicks(position.getStart())
                                                + (position.getOffset().inSeconds() > 0.0
                                                       ? engineManager.timeToTicks(audioengine::TimePosition::fromSeconds(
                                                           position.getOffset().inSeconds()))
                                                       : 0.0)
                                          : 0.0;
            for (const auto& n : played)
            {
                const double duration = (double) n.getProperty("durationTicks", 0.0);
                if (! (duration > 0.0))
                    continue;
                // The outer limit holds when the shift is negative: a note at 240 with a shift of
                // -480 is placed at 0 and keeps its length.
                const double start = std::max(0.0, std::max(0.0, (double) n.getProperty("startTicks", 0.0)) + localShift);
                auto* note = list.addNote(juce::jlimit(0, 127, (int) n.getProperty("pitch", 60)),
                                          audioengine::BeatPosition::fromBeats(start / ticksPerBeat),
                                          audioengine::BeatDuration::fromBeats(duration / ticksPerBeat),
                                          juce::jlimit(1, 127, (int) n.getProperty("velocity", 100)), 0, nullptr);
                if (note == nullptr)
                    continue;
                const int channel = juce::roundToInt((double) n.getProperty("channel", 0));
                if (channel > 0)
                    note->state.setProperty(props::tarnvelleChannel, std::min(channel, 15), nullptr);
                else
                    note->state.removeProperty(props::tarnvelleChannel, nullptr);
            }

            // The length of the notes is taken as the difference of two timeline positions, so it
            // follows the tempo at the recording rather than at the start of the edit.
            const double endSeconds = std::max(recordEnd.inSeconds(),
                                               recordStart.inSeconds() + engineManager.ticksToTime(largestEnd + recordStartTicks)
                                                   - engineManager.ticksToTime(recordStartTicks));
            // A clip with hardware notes is only ever extended, since moving its start would shift
            // what was played. An empty one is simply set to the recorded range.
            if (keepsHardwareNotes)
            {
                if (endSeconds > position.getEnd().inSeconds())
                    chosen->setEnd(audioengine::TimePosition::fromSeconds(endSeconds), true);
            }
            else
            {
                position.time = { recordStart, audioengine::TimePosition::fromSeconds(endSeconds) };
                chosen->setPosition(position);
            }
        }
    }

    midirec::Take take;
    take.recordStartTicks = engineManager.timeToTicks(recordStart);
    take.recordEndTicks = engineManager.timeToTicks(recordEnd);
    double latestClipEnd = take.recordStartTicks;
    for (auto* clip : recorded)
    {
        const auto position = clip->getPosition();
        const double startTicks = engineManager.timeToTicks(position.getStart());
        const double offset = position.getOffset().inSeconds();
        const double offsetTicks = offset > 0.0 ? engineManager.timeToTicks(audioengine::TimePosition::fromSeconds(offset)) : 0.0;
        latestClipEnd = std::max(latestClipEnd, engineManager.timeToTicks(position.getEnd()));
        auto& list = clip->getSequence();
        std::vector<midirec::Note> notes;
        // The base is the timeline tick of the content's tick 0: a clip at 1920 with an offset of
        // 480 has it at 1440.
        for (auto* note : list.getNotes())
            notes.push_back(modelNoteOf(*note, startTicks - offsetTicks));
        midirec::sortNotes(notes);
        for (auto& n : notes)
            take.notes.push_back(std::move(n));
        appendControllers(list, startTicks - offsetTicks, take.controllers);
    }
    // Without a usable end time, the take ends where the last recorded clip does, and never before
    // its own start.
    if (! (take.recordEndTicks > take.recordStartTicks))
        take.recordEndTicks = latestClipEnd;

    // Added notes are placed from the recording start: with the take at 960, a note at 240 lasting
    // 480 ticks starts at 1200 and pushes the take's end to at least 1680.
    for (const auto& n : added)
    {
        midirec::Note note;
        note.pitch = juce::jlimit(0, 127, (int) n.getProperty("pitch", 60));
        note.startTicks = take.recordStartTicks + (double) n.getProperty("startTicks", 0.0);
        note.durationTicks = (double) n.getProperty("durationTicks", 0.0);
        note.velocity = juce::jlimit(1, 127, (int) n.getProperty("velocity", 100));
        note.channel = (int) n.getProperty("channel", 0);
        take.recordEndTicks = std::max(take.recordEndTicks, note.startTicks + note.durationTicks);
        if (note.durationTicks > 0.0)
            take.notes.push_back(std::move(note));
    }

    // Their content is now in the take. Left on the track, the clips would also be read as
    // existing regions and the composer would meet the same notes twice.
    for (auto* clip : recorded)
        clip->removeFromParent();

    const auto regions = composerRegionsOn(track);
    const auto composed = midirec::compose(regions, take, engineManager.effectiveMidiRecordSettings());
    ComposedMidiTake stored;
    stored.recordStart = recordStart.inSeconds();
    auto result = writeComposedTake(track, composed, regions, stored.createdClipIds);
    result = completeResult(result, engineManager.getTrackAppId(track),
                            std::max(0.0, engineManager.ticksToTime(take.recordEndTicks)
                                              - engineManager.ticksToTime(take.recordStartTicks)));
    // A juce::var shares its object when copied, so the caller gets a clone and cannot alter the
    // stored answer that later calls return.
    stored.result = result;
    composedTakes[trackKey] = std::move(stored);
    return result.clone();
}

// The writers of a loop recording's MIDI passes: the loop's regions as the
// composer sees them, a pass merged into a clip's content with the least
// change, the passes captured from the recorder and the live notes, and the
// finalisation of a looped MIDI take. Like the one-pass writers
// (MidiTakeWriters.cpp) they change the edit directly, without undo.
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

const std::vector<midirec::Region>& RegionManager::loopComposerRegionsOn(AudioTrack& track)
{
    attachEditWatcher();
    auto* edit = engineManager.getEdit();
    auto& cache = loopRegionCaches[(juce::uint64) track.itemID.getRawID()];

    std::vector<audioengine::MidiClip*> clips;
    for (auto* clip : track.getClips())
        if (auto* midi = dynamic_cast<audioengine::MidiClip*>(clip))
            clips.push_back(midi);

    bool holds = cache.edit == edit && cache.editGeneration == engineManager.editGeneration
              && cache.globalCount == watcher->globalCount && cache.clipIds.size() == clips.size();
    for (size_t i = 0; holds && i < clips.size(); ++i)
    {
        const auto key = (juce::uint64) clips[i]->itemID.getRawID();
        holds = cache.clipIds[i] == key && cache.clipVersions[i] == watcher->versionOf(key);
    }
    if (holds)
    {
        // Regions written since: their notes as a full read gives them, from the kept ones.
        for (size_t i = 0; i < clips.size(); ++i)
        {
            if (cache.stale[i] == 0)
                continue;
            auto& region = cache.regions[i];
            auto& list = clips[i]->getSequence();
            const auto& byNote = cache.byNote[i];
            region.notes.clear();
            region.notes.reserve((size_t) list.getNumNotes());
            // The last write's notes are all the list holds. In the order a
            // full read gives (by start and pitch, ties as the list answers
            // them: by beat, then in the order it took them) they are used
            // as they stand.
            const auto& last = cache.lastWrite[i];
            bool fromLast = cache.lastWriteKnown[i] != 0 && last.size() == (size_t) list.getNumNotes();
            for (size_t k = 0; fromLast && k < last.size(); ++k)
            {
                const auto& model = last[k].cached->model;
                if (k > 0 && ! midirec::byStart(region.notes.back(), model))
                {
                    const auto* before = last[k - 1].note;
                    const auto* note = last[k].note;
                    fromLast = ! midirec::byStart(model, region.notes.back())
                               && std::make_pair(before->getStartBeat().inBeats(), before->getListOrder())
                                      < std::make_pair(note->getStartBeat().inBeats(), note->getListOrder());
                }
                if (fromLast)
                    region.notes.push_back(model);
            }
            if (! fromLast)
            {
                region.notes.clear();
                for (auto* note : list.getNotes())
                {
                    const auto found = byNote.find(note);
                    if (found != byNote.end() && found->second->note == note)
                        region.notes.push_back(found->second->model);
                    else
                        region.notes.push_back(modelNoteOf(*note, 0.0));   // not expected: read it as it is
                }
                midirec::sortNotes(region.notes);
            }
            region.controllers.clear();
            midijson::ensureMidiControllerIds(list);
            appendControllers(list, 0.0, region.controllers);
            cache.clipVersions[i] = watcher->versionOf(cache.clipIds[i]);
            cache.stale[i] = 0;
        }
        return cache.regions;
    }

    // A full read, keeping where each note came from; nothing kept before it counts.
    cache = LoopRegionCache();
    cache.regions = composerRegionsOn(track);
    for (size_t i = 0; i < clips.size() && i < cache.regions.size(); ++i)
    {
        auto& byId = cache.notesById.emplace_back();
        auto& byNote = cache.byNote.emplace_back();
        for (auto* note : clips[i]->getSequence().getNotes())
        {
            auto model = modelNoteOf(*note, 0.0);
            const auto id = midijson::midiNoteIdOf(*note);
            const bool stable = holdsNote(*note, model, id);
            const auto entry = byId.emplace(id, LoopRegionCache::CachedNote { note, std::move(model), stable, 0, 0, id });
            if (entry.second)
                byNote.emplace(note, &entry.first->second);
        }
        cache.clipIds.push_back((juce::uint64) clips[i]->itemID.getRawID());
        cache.clipVersions.push_back(watcher->versionOf(cache.clipIds.back()));
        cache.stale.push_back(0);
        cache.lastWrite.emplace_back();
        cache.lastWriteKnown.push_back(0);
    }
    cache.edit = edit;
    cache.editGeneration = engineManager.editGeneration;
    cache.globalCount = watcher->globalCount;
    return cache.regions;
}

void RegionManager::writeLoopClipContent(MidiClip& clip, const std::vector<midirec::Note>& notes,
                                         const std::vector<midirec::Controller>& controllers)
{
    const auto key = (juce::uint64) clip.itemID.getRawID();
    LoopRegionCache* cache = nullptr;
    size_t at = 0;
    if (watcher != nullptr && watcher->getWatchedTree() == clip.edit.state)
        for (auto& [trackKey, candidate] : loopRegionCaches)
        {
            const auto found = std::find(candidate.clipIds.begin(), candidate.clipIds.end(), key);
            if (found == candidate.clipIds.end())
                continue;
            at = (size_t) (found - candidate.clipIds.begin());
            if (candidate.edit == engineManager.getEdit() && candidate.editGeneration == engineManager.editGeneration
                && candidate.globalCount == watcher->globalCount && candidate.clipVersions[at] == watcher->versionOf(key))
                cache = &candidate;
            else
                candidate = LoopRegionCache();
            break;
        }

    auto& list = clip.getSequence();
    if (cache == nullptr)
    {
        writeMidiContent(list, notes, controllers);
        return;
    }

    auto& byId = cache->notesById[at];
    auto& byNote = cache->byNote[at];
    auto& last = cache->lastWrite[at];
    const bool knowsLast = cache->lastWriteKnown[at] != 0;
    const auto write = ++cache->writes;
    using CachedNote = LoopRegionCache::CachedNote;

    // Claims and holds of this write, by place in the last write for the
    // notes found there (read in order), on the cached note for the others.
    std::vector<char> claimedAt(knowsLast ? last.size() : 0), heldAt(knowsLast ? last.size() : 0);
    // Where a looked-up note stood in the last write: mostly where the ordered
    // compare met it (the hint) or beside it (notes sharing a start and a
    // pitch may trade places), else the places are gathered, once.
    std::unordered_map<const CachedNote*, size_t> lastPlaces;
    const auto placeInLast = [&](const CachedNote& cached, std::ptrdiff_t hint) -> std::ptrdiff_t {
        if (! knowsLast)
            return -1;
        if (hint >= 0)
            for (auto k = std::max((std::ptrdiff_t) 0, hint - 8); k < std::min((std::ptrdiff_t) last.size(), hint + 9); ++k)
                if (last[(size_t) k].cached == &cached)
                    return k;
        if (lastPlaces.empty())
        {
            lastPlaces.reserve(last.size());
            for (size_t k = 0; k < last.size(); ++k)
                lastPlaces.emplace(last[k].cached, k);
        }
        const auto found = lastPlaces.find(&cached);
        return found != lastPlaces.end() ? (std::ptrdiff_t) found->second : -1;
    };

    // The same claims as a full rewrite: each id goes to the first note
    // asking for it; other ids go into a small set.
    std::unordered_set<juce::String> otherIds;
    std::vector<juce::String> ids(notes.size());
    std::vector<CachedNote*> heldBy(notes.size(), nullptr);
    // The list notes of heldBy, read from the records rather than the
    // scattered cached notes.
    std::vector<audioengine::MidiNote*> heldNotes(notes.size(), nullptr);
    // Asked note i claims the id of a kept note (at its place in the last
    // write, or none) and is held by it when that note already reads as asked.
    const auto claimKept = [&](size_t i, CachedNote& cached, std::ptrdiff_t place, const juce::String& id) {
        cached.claimedIn = write;
        if (place >= 0)
            claimedAt[(size_t) place] = 1;
        // A note known to keep itself, asked for exactly as it reads, stays
        // without reading the list.
        if ((cached.stable && sameNote(cached.model, notes[i])) || holdsNote(*cached.note, notes[i], id))
        {
            cached.heldIn = write;
            if (place >= 0)
                heldAt[(size_t) place] = 1;
            heldBy[i] = &cached;
            heldNotes[i] = cached.note;
        }
    };
    const auto claimByLookup = [&](size_t i, juce::String id, std::ptrdiff_t hint) {
        for (;;)
        {
            if (id.isNotEmpty())
            {
                if (auto found = byId.find(id); found != byId.end())
                {
                    auto& cached = found->second;
                    const auto place = placeInLast(cached, hint);
                    if (cached.claimedIn != write && (place < 0 || claimedAt[(size_t) place] == 0))
                    {
                        claimKept(i, cached, place, id);
                        break;
                    }
                }
                else if (otherIds.insert(id).second)
                {
                    break;
                }
            }
            id = juce::Uuid().toString().substring(0, 16);   // the writer's fresh note id
        }
        ids[i] = std::move(id);
    };

    // With the clip as the last write left it, each asked note is first
    // compared with the note at the same place in that write (both sorted by
    // start); only notes that moved, changed or are new are looked up. A
    // note asked for without an id may keep the one its unchanged note got
    // last time, once the named notes have claimed theirs: it is as fresh
    // as any, and leaving the note in place spares rewriting a pass's notes
    // on every preview.
    std::vector<std::pair<size_t, std::ptrdiff_t>> unnamed;
    // Sixteenths of a tick: a start read back from its beat lands in the same
    // place as the one asked for. Rounded inline: llround is a library call.
    // Starts beyond any timeline (or not numbers) share the last place.
    const auto placeOf = [](const midirec::Note& n) {
        const double scaled = n.startTicks * 16.0;
        if (! (std::abs(scaled) < 4.0e18))
            return std::make_pair(std::numeric_limits<long long>::max(), n.pitch);
        return std::make_pair((long long) (scaled + (scaled < 0.0 ? -0.5 : 0.5)), n.pitch);
    };
    std::vector<std::ptrdiff_t> fromLast(notes.size(), -1);
    // This write's places, read by the walk and kept for the next write.
    std::vector<std::pair<long long, int>> places(notes.size());
    size_t j = 0;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        const auto& asked = notes[i];
        const auto place = places[i] = placeOf(asked);
        std::ptrdiff_t candidate = -1;
        if (knowsLast)
        {
            while (j < last.size() && last.places[j] < place)
                ++j;
            if (j < last.size() && last.places[j] == place)
                candidate = (std::ptrdiff_t) j++;
        }
        if (asked.id.isEmpty())
        {
            unnamed.emplace_back(i, candidate);
            continue;
        }
        if (candidate >= 0)
        {
            const auto k = (size_t) candidate;
            if (claimedAt[k] == 0 && last[k].holds && sameNote(last[k].asked, asked))
            {
                claimedAt[k] = heldAt[k] = 1;
                heldBy[i] = last[k].cached;
                heldNotes[i] = last[k].note;
                fromLast[i] = candidate;
                continue;
            }
            // Asked for by the id it got when the last write asked for it
            // without one (a pass's notes once the pass is in): the kept
            // note a lookup of that id would find, found without one.
            if (claimedAt[k] == 0 && last[k].asked.id.isEmpty() && last[k].cached != nullptr
                && last[k].cached->claimedIn != write && last[k].cached->model.id == asked.id)
            {
                claimKept(i, *last[k].cached, candidate, last[k].cached->id);
                ids[i] = last[k].cached->id;
                continue;
            }
        }
        if (knowsLast)
        {
            // Notes sharing a start may come in another order than last
            // time: by pitch, or not, when a recorded start lies a hair off
            // the place it rounds to (ordering goes by the exact start), and
            // the walk above has then passed the one asked for again.
            const auto start = place.first;
            const auto heldAgain = [&](size_t m) {
                return claimedAt[m] == 0 && last[m].holds && sameNote(last[m].asked, asked);
            };
            // The last write's records at this start, nearest the walk's place first.
            const auto findAtStart = [&](auto&& matches) -> std::ptrdiff_t {
                for (auto m = (std::ptrdiff_t) j - 1; m >= 0 && last.places[(size_t) m].first == start; --m)
                    if (matches((size_t) m))
                        return m;
                for (auto m = j; m < last.size() && last.places[m].first == start; ++m)
                    if (matches(m))
                        return (std::ptrdiff_t) m;
                return -1;
            };
            auto found = findAtStart(heldAgain);
            if (found >= 0)
            {
                const auto k = (size_t) found;
                claimedAt[k] = heldAt[k] = 1;
                heldBy[i] = last[k].cached;
                heldNotes[i] = last[k].note;
                fromLast[i] = found;
                continue;
            }
            // The same for a note asked for by the id it got when the last
            // write asked for it without one: passes recorded over each other
            // put notes at nearly the same starts, and looking each up would
            // gather every place of the last write.
            const auto namedSince = [&](size_t m) {
                return claimedAt[m] == 0 && last[m].asked.id.isEmpty() && last[m].cached != nullptr
                    && last[m].cached->claimedIn != write && last[m].cached->model.id == asked.id;
            };
            found = findAtStart(namedSince);
            if (found >= 0)
            {
                claimKept(i, *last[(size_t) found].cached, found, last[(size_t) found].cached->id);
                ids[i] = last[(size_t) found].cached->id;
                continue;
            }
        }
        claimByLookup(i, asked.id, candidate);
    }
    for (const auto& [i, candidate] : unnamed)
    {
        if (candidate >= 0)
        {
            const auto k = (size_t) candidate;
            if (claimedAt[k] == 0 && last[k].holds && last[k].asked.id.isEmpty()
                && last[k].cached->claimedIn != write && sameNoteApartFromId(last[k].asked, notes[i]))
            {
                claimedAt[k] = heldAt[k] = 1;
                heldBy[i] = last[k].cached;
                heldNotes[i] = last[k].note;
                fromLast[i] = candidate;
                continue;
            }
        }
        claimByLookup(i, {}, candidate);
    }

    // The last write's notes are all the clip holds: those not held now go.
    std::vector<audioengine::MidiNote*> gone;
    if (knowsLast)
        for (size_t k = 0; k < last.size(); ++k)
            if (heldAt[k] == 0)
                gone.push_back(last[k].note);

    const auto written = applyMidiContent(
        list, notes, ids, controllers,
        [&](size_t i, const juce::String&) { return heldNotes[i]; },
        knowsLast ? &gone : nullptr);

    // The kept notes now match the list again; the region's sorted notes are
    // gathered when a pass next opens, not after every preview.
    for (auto* goneNote : written.gone)
        if (auto found = byNote.find(goneNote); found != byNote.end())
        {
            byId.erase(found->second->id);
            byNote.erase(found);
        }

    // A note matched in the last write keeps its record where it is (it was
    // asked for the same); the rest are written into the slots of records
    // this write no longer lists, every field set, or into new slots.
    std::vector<char> carried(last.slots.size(), 0);
    for (size_t i = 0; i < notes.size(); ++i)
        if (fromLast[i] >= 0)
            carried[last.order[(size_t) fromLast[i]]] = 1;
    std::vector<std::uint32_t> freeSlots;
    for (size_t slot = carried.size(); slot-- > 0;)
        if (carried[slot] == 0)
            freeSlots.push_back((std::uint32_t) slot);
    const auto fresh = notes.size() - (size_t) std::count_if(fromLast.begin(), fromLast.end(), [](auto k) { return k >= 0; });
    // With room to spare: a pass adds notes on every write, and growing a
    // region's worth of records by exactly those few would move them all.
    if (fresh > freeSlots.size() && last.slots.capacity() < last.slots.size() + fresh - freeSlots.size())
        last.slots.reserve(last.slots.size() + fresh + notes.size() / 2 + 64);
    std::vector<std::uint32_t> order(notes.size());
    for (size_t i = 0; i < notes.size(); ++i)
    {
        if (fromLast[i] >= 0)
        {
            order[i] = last.order[(size_t) fromLast[i]];
            continue;
        }
        std::uint32_t slot;
        if (freeSlots.empty())
        {
            slot = (std::uint32_t) last.slots.size();
            last.slots.emplace_back();
        }
        else
        {
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        auto& record = last.slots[slot];
        record.asked = notes[i];
        record.cached = heldBy[i];
        record.note = heldNotes[i];
        // A named note held under another id (a fresh one) is looked up again.
        record.holds = heldBy[i] != nullptr && (ids[i].isEmpty() || notes[i].id.isEmpty() || ids[i] == notes[i].id);
        order[i] = slot;
    }
    last.order = std::move(order);
    last.places = std::move(places);
    bool complete = true;
    for (const auto& [index, note] : written.added)
    {
        if (note == nullptr)
        {
            complete = false;
            continue;
        }
        auto model = modelNoteOf(*note, 0.0);
        const auto id = midijson::midiNoteIdOf(*note);
        const bool stable = holdsNote(*note, model, id);
        auto& entry = byId[id];
        entry = CachedNote { note, std::move(model), stable, 0, 0, id };
        byNote[note] = &entry;
        auto& record = last[index];
        record.cached = &entry;
        record.note = note;
        record.holds = (notes[index].id.isEmpty() || notes[index].id == ids[index])
                       && holdsNote(*note, notes[index], ids[index]);
    }
    // A record carried from a known last write has its note; only the fresh
    // ones can lack one (a note the list did not take).
    for (size_t i = 0; i < notes.size(); ++i)
        if (fromLast[i] < 0 && last[i].cached == nullptr)
            complete = false;
    cache->lastWriteKnown[at] = complete ? 1 : 0;
    cache->stale[at] = 1;
    cache->clipVersions[at] = watcher->versionOf(key);
}

//==============================================================================
// Loop passes
namespace tarnvelle::looppasses
{
midirec::LoopRange loopRangeOf(EngineManager& engine, double startTicks, double endTicks)
{
    midirec::LoopRange range;
    range.startSeconds = engine.ticksToTime(startTicks);
    range.lengthSeconds = engine.ticksToTime(endTicks) - range.startSeconds;
    range.startTicks = startTicks;
    range.endTicks = endTicks;
    return range;
}

midirec::Take timelineTakeOf(audioengine::MidiList& list, double clipStartTicks, double offsetTicks,
                             double recordStartTicks, double recordEndTicks)
{
    midirec::Take take;
    take.recordStartTicks = recordStartTicks;
    take.recordEndTicks = recordEndTicks;
    for (auto* note : list.getNotes())
    {
        auto n = modelNoteOf(*note, clipStartTicks - offsetTicks);
        n.id.clear();
        n.performance.reset();
        take.notes.push_back(std::move(n));
    }
    std::vector<midirec::Controller> controllers;
    appendControllers(list, clipStartTicks - offsetTicks, controllers);
    for (auto& c : controllers)
    {
        c.id.clear();
        take.controllers.push_back(std::move(c));
    }
    return take;
}

midirec::Take timelineTakeOfEvents(const juce::MidiMessageSequence& events, audioengine::Edit* edit,
                                   audioengine::TimePosition listStart, double clipStartTicks, double offsetTicks,
                                   double recordStartTicks, double recordEndTicks)
{
    for (int i = 0; i < events.getNumEvents(); ++i)
    {
        const auto& m = events.getEventPointer(i)->message;
        if (! m.isNoteOn() && ! m.isNoteOff())
        {
            // Controllers and the rest take the list's own conversions.
            audioengine::MidiList list;
            list.importMidiSequence(events, edit, listStart, nullptr);
            return timelineTakeOf(list, clipStartTicks, offsetTicks, recordStartTicks, recordEndTicks);
        }
    }

    // The import's steps: pairs matched as the sequence's own matching pairs
    // them (a note-on ends at the next note-off or note-on of its note and
    // channel; the note-off that matching would put before such a note-on
    // ends no other note), beats through the tempo map from the list start,
    // the note's clamps, and the list's order (by start beat, ties in the
    // order the notes were added). Read in place: the import's copy of the
    // events is made only to be matched.
    const double zeroBeats = edit != nullptr ? edit->tempoSequence.toBeats(listStart).inBeats() : 0.0;
    const auto toListBeat = [&](double seconds) {
        if (edit != nullptr)
            return edit->tempoSequence.toBeats(audioengine::TimePosition::fromSeconds(seconds)).inBeats() - zeroBeats;
        return (seconds - listStart.inSeconds()) * 2.0;
    };
    struct Read
    {
        double beat, length;
        int pitch, velocity;
    };
    std::vector<Read> read;
    const int count = events.getNumEvents();
    read.reserve((size_t) count / 2 + 1);
    for (int i = 0; i < count; ++i)
    {
        const auto& m = events.getEventPointer(i)->message;
        if (! m.isNoteOn())
            continue;
        const int number = m.getNoteNumber(), channel = m.getChannel();
        double endSeconds = m.getTimeStamp();
        for (int j = i + 1; j < count; ++j)
        {
            const auto& next = events.getEventPointer(j)->message;
            if (next.getNoteNumber() == number && next.getChannel() == channel && (next.isNoteOff() || next.isNoteOn()))
            {
                endSeconds = next.getTimeStamp();
                break;
            }
        }
        const double b = toListBeat(m.getTimeStamp());
        const double length = toListBeat(endSeconds) - b;
        read.push_back({ std::isfinite(b) ? b : 0.0, std::isfinite(length) ? std::max(0.0, length) : 0.0,
                         juce::jlimit(0, 127, number), juce::jlimit(0, 127, (int) m.getVelocity()) });
    }
    std::stable_sort(read.begin(), read.end(), [](const Read& a, const Read& b) { return a.beat < b.beat; });

    midirec::Take take;
    take.recordStartTicks = recordStartTicks;
    take.recordEndTicks = recordEndTicks;
    take.notes.reserve(read.size());
    const double shift = clipStartTicks - offsetTicks;
    for (const auto& r : read)
    {
        midirec::Note n;
        n.pitch = r.pitch;
        n.startTicks = shift + r.beat * ticksPerBeat;
        n.durationTicks = r.length * ticksPerBeat;
        n.velocity = r.velocity;
        take.notes.push_back(std::move(n));
    }
    return take;
}

std::vector<midirec::Take> recorderPassesOf(EngineManager& engine, const ClipList& clips, const MidiLoopRecording& recording)
{
    std::vector<midirec::Take> takes;
    for (const auto& clip : clips)
    {
        auto* midi = dynamic_cast<audioengine::MidiClip*>(clip.get());
        if (midi == nullptr)
            continue;
        const auto position = midi->getPosition();
        const double clipStartTicks = engine.timeToTicks(position.getStart());
        const double offset = position.getOffset().inSeconds();
        const double offsetTicks = offset > 0.0 ? engine.timeToTicks(audioengine::TimePosition::fromSeconds(offset)) : 0.0;
        if (midi->hasAnyTakes())
        {
            for (int j = 0; j < midi->getNumTakes(true); ++j)
                if (auto* list = midi->getTakeList(j))
                    takes.push_back(timelineTakeOf(*list, clipStartTicks, offsetTicks, recording.loopStartTicks,
                                                   recording.loopEndTicks));
        }
        else
        {
            takes.push_back(timelineTakeOf(midi->getSequence(), clipStartTicks, offsetTicks, recording.loopStartTicks,
                                           recording.loopEndTicks));
        }
    }
    return takes;
}

std::map<std::int32_t, midirec::Take> capturedLoopPasses(EngineManager& engine, const juce::var& liveNotes,
                                                         const midirec::LoopRange& loop)
{
    std::map<std::int32_t, midirec::Take> passes;
    const auto* notes = liveNotes.getArray();
    if (notes == nullptr || notes->isEmpty() || ! (loop.lengthSeconds > 0.0))
        return passes;

    const double S = loop.startSeconds, L = loop.lengthSeconds;
    for (const auto& n : *notes)
    {
        if (! n.hasProperty("unloopedStartSeconds") || ! n.hasProperty("unloopedEndSeconds"))
            continue;
        const double start = n["unloopedStartSeconds"], end = n["unloopedEndSeconds"];
        if (! (end > start) || ! (end > S))
            continue;
        const int first = std::max(0, (int) std::floor((start - S) / L));
        const int last = std::max(first, (int) std::ceil((end - S) / L) - 1);
        for (int k = first; k <= last; ++k)
        {
            const double passStart = S + k * L;
            const double s = std::max(passStart, start) - passStart;
            const double e = std::min(passStart + L, end) - passStart;
            if (e <= s)
                continue;
            const double startTicks = engine.timeToTicks(audioengine::TimePosition::fromSeconds(S + s));
            const double endTicks = e >= L ? loop.endTicks : engine.timeToTicks(audioengine::TimePosition::fromSeconds(S + e));
            if (! (startTicks < endTicks))
                continue;
            auto [entry, fresh] = passes.try_emplace(k);
            if (fresh)
            {
                entry->second.recordStartTicks = loop.startTicks;
                entry->second.recordEndTicks = loop.endTicks;
            }
            midirec::Note note;
            note.pitch = juce::jlimit(0, 127, (int) n.getProperty("pitch", 60));
            note.startTicks = startTicks;
            note.durationTicks = endTicks - startTicks;
            note.velocity = juce::jlimit(1, 127, (int) n.getProperty("velocity", 100));
            note.channel = (int) n.getProperty("channel", 0);
            entry->second.notes.push_back(std::move(note));
        }
    }
    for (auto& [k, take] : passes)
        midirec::sortNotes(take.notes);
    return passes;
}

void addTriggerNotes(std::map<std::int32_t, midirec::Take>& captured, const juce::var& liveNotes, double recordStartTicks,
                     const midirec::LoopRange& loop)
{
    const auto* notes = liveNotes.getArray();
    if (notes == nullptr)
        return;
    for (const auto& n : *notes)
    {
        if (! (bool) n.getProperty("addToRecording", false))
            continue;
        const double start = recordStartTicks + (double) n.getProperty("startTicks", 0.0);
        const double duration = std::min((double) n.getProperty("durationTicks", 0.0), loop.endTicks - start);
        if (! (duration > 0.0))
            continue;
        auto [entry, fresh] = captured.try_emplace(0);
        if (fresh)
        {
            entry->second.recordStartTicks = loop.startTicks;
            entry->second.recordEndTicks = loop.endTicks;
        }
        midirec::Note note;
        note.pitch = juce::jlimit(0, 127, (int) n.getProperty("pitch", 60));
        note.startTicks = start;
        note.durationTicks = duration;
        note.velocity = juce::jlimit(1, 127, (int) n.getProperty("velocity", 100));
        note.channel = (int) n.getProperty("channel", 0);
        entry->second.notes.push_back(std::move(note));
        midirec::sortNotes(entry->second.notes);
    }
}
} // namespace tarnvelle::looppasses

RegionManager::LoopMergePasses& RegionManager::loopMergeProgressFor(AudioTrack& track, audioengine::TimePosition recordStart)
{
    auto& record = loopMergeStates[(juce::uint64) track.itemID.getRawID()];
    if (std::abs(record.recordStart - recordStart.inSeconds()) > 1e-9)
    {
        record = LoopMergePasses();
        record.recordStart = recordStart.inSeconds();
    }
    return record;
}

bool RegionManager::gatherLoopRegionsAhead(AudioTrack& track)
{
    const auto key = (juce::uint64) track.itemID.getRawID();
    const auto record = loopMergeStates.find(key);
    const auto cache = loopRegionCaches.find(key);
    if (record == loopMergeStates.end() || record->second.openPass >= 0 || cache == loopRegionCaches.end()
        || std::find(cache->second.stale.begin(), cache->second.stale.end(), (char) 1) == cache->second.stale.end())
        return false;
    loopComposerRegionsOn(track);

    // Room for the next pass's notes, made now: every armed track grows in
    // step, so tables rehashed or records moved while writing would all
    // fall due on the same tick.
    auto& kept = loopRegionCaches[key];
    const auto roomFor = [](size_t size) { return size + size / 2 + 64; };
    for (size_t i = 0; i < kept.notesById.size(); ++i)
    {
        const auto size = kept.notesById[i].size();
        if ((float) (size + size / 4 + 16) > (float) kept.notesById[i].bucket_count() * kept.notesById[i].max_load_factor())
        {
            kept.notesById[i].reserve(roomFor(size));
            kept.byNote[i].reserve(roomFor(size));
        }
    }
    for (auto& records : kept.lastWrite)
    {
        // The records laid out again in the order the last write asked for
        // them: after passes merged into a region they lie scattered, and the
        // next write, which walks them in that order, would wait on memory for
        // nearly every note.
        bool inOrder = records.slots.size() == records.size();
        for (size_t k = 0; inOrder && k < records.size(); ++k)
            inOrder = records.order[k] == k;
        if (! inOrder)
        {
            std::vector<LoopRegionCache::WrittenNote> laid;
            laid.reserve(roomFor(records.size()));
            for (size_t k = 0; k < records.size(); ++k)
            {
                laid.push_back(std::move(records[k]));
                records.order[k] = (std::uint32_t) k;
            }
            records.slots = std::move(laid);
        }
        if (records.slots.capacity() < records.slots.size() + records.size() / 4 + 16)
            records.slots.reserve(roomFor(records.slots.size()));
    }
    return true;
}

void RegionManager::openLoopPass(AudioTrack& track, LoopMergePasses& passes, int pass)
{
    endLoopPassWrites(passes, {}, {});
    passes.openPass = pass;
    loopComposerRegionsOn(track);

    // A region the loop writes went to before is gathered again from its last
    // write when the next pass opens (the writes make it stale): its notes are
    // handed to the pass instead of copied. Others are copied and stay kept.
    auto& cache = loopRegionCaches[(juce::uint64) track.itemID.getRawID()];
    auto& base = passes.passBaseRegions;
    base.clear();
    base.reserve(cache.regions.size());
    for (size_t i = 0; i < cache.regions.size(); ++i)
    {
        auto& kept = cache.regions[i];
        if (i < cache.lastWriteKnown.size() && cache.lastWriteKnown[i] != 0)
        {
            auto& region = base.emplace_back(kept.frameOnly());
            region.notes = std::move(kept.notes);
            region.controllers = kept.controllers;
            kept.notes.clear();
            cache.stale[i] = 1;
        }
        else
        {
            base.push_back(kept);
        }
    }
}

void RegionManager::writeLoopPass(AudioTrack& track, const midirec::Result& result, LoopMergePasses& passes,
                                  std::set<juce::String>& written)
{
    for (const auto& region : result.changedRegions)
    {
        auto* midi = dynamic_cast<audioengine::MidiClip*>(findClipByItemId(region.id));
        if (midi == nullptr)
            continue;
        writeLoopClipContent(*midi, region.notes, region.controllers);
        passes.passTouchedIds.insert(region.id);
        if (passes.createdIds.count(region.id) == 0 && ! passes.changedRegionIds.contains(region.id))
            passes.changedRegionIds.add(region.id);
    }

    std::set<juce::String> exempt;
    for (const auto& region : passes.passBaseRegions)
        if (! region.looped)
            exempt.insert(region.id);

    bool created = false;
    for (const auto& region : result.newRegions)
    {
        const int key = (int) std::nearbyint(region.startTicks);
        if (auto existing = passes.passNewRegions.find(key); existing != passes.passNewRegions.end())
            if (auto* midi = dynamic_cast<audioengine::MidiClip*>(findClipByItemId(existing->second)))
            {
                writeLoopClipContent(*midi, region.notes, region.controllers);
                written.insert(existing->second);
                continue;
            }

        const audioengine::TimeRange range(audioengine::TimePosition::fromSeconds(engineManager.ticksToTime(region.startTicks)),
                                           audioengine::TimePosition::fromSeconds(engineManager.ticksToTime(region.endTicks)));
        auto clip = track.insertMIDIClip("MIDI Recording", range);
        if (clip == nullptr)
            continue;
        nameTake(*clip);
        writeMidiContent(clip->getSequence(), region.notes, region.controllers);
        const auto id = ensureRegionAppId(*clip);
        passes.createdClipIds.insert((juce::uint64) clip->itemID.getRawID());
        passes.passNewRegions[key] = id;
        written.insert(id);
        if (passes.createdIds.insert(id).second)
            passes.createdRegionIds.add(id);
        resolveOverlaps(*clip, exempt);
        created = true;
    }

    // The pass's later writes go to the regions made now: they are gathered
    // at once, so that those writes change only what differs instead of
    // rewriting each region whole every time.
    if (created)
        loopComposerRegionsOn(track);
}

void RegionManager::endLoopPassWrites(LoopMergePasses& passes, const std::set<juce::String>& keepNew,
                                      const std::set<juce::String>& keepChanged)
{
    for (const auto& [key, id] : passes.passNewRegions)
    {
        if (keepNew.count(id) != 0)
            continue;
        if (auto* clip = findClipByItemId(id))
        {
            passes.createdClipIds.erase((juce::uint64) clip->itemID.getRawID());
            clip->removeFromParent();
        }
        passes.createdIds.erase(id);
        passes.createdRegionIds.removeAllInstancesOf(id);
    }

    for (const auto& id : passes.passTouchedIds)
    {
        if (keepChanged.count(id) != 0)
            continue;
        for (const auto& base : passes.passBaseRegions)
            if (base.id == id)
                if (auto* midi = dynamic_cast<audioengine::MidiClip*>(findClipByItemId(id)))
                    writeLoopClipContent(*midi, base.notes, base.controllers);
    }

    passes.openPass = -1;
    passes.passBaseRegions.clear();
    passes.passNewRegions.clear();
    passes.passTouchedIds.clear();
    passes.previewSignature = 0;
}

juce::var RegionManager::finalizeLoopMidiTake(AudioTrack& track, audioengine::TimePosition recordStart,
                                              std::vector<juce::ReferenceCountedObjectPtr<Clip>>& recordedClips,
                                              const MidiLoopRecording& recording, const juce::var& liveNotes,
                                              bool allowEmptyTake)
{
    namespace lp = tarnvelle::looppasses;
    const auto loop = lp::loopRangeOf(engineManager, recording.loopStartTicks, recording.loopEndTicks);
    auto captured = lp::capturedLoopPasses(engineManager, liveNotes, loop);
    lp::addTriggerNotes(captured, liveNotes, engineManager.timeToTicks(recordStart), loop);

    const auto trackKey = (juce::uint64) track.itemID.getRawID();
    std::optional<LoopMergePasses> carried;
    if (auto found = loopMergeStates.find(trackKey); found != loopMergeStates.end())
    {
        if (std::abs(found->second.recordStart - recordStart.inSeconds()) < 1e-9
            && (found->second.committedPasses > 0 || found->second.openPass >= 0))
            carried = found->second;
        else
            loopMergeStates.erase(found);
    }
    const int f = carried.has_value() ? carried->committedPasses : 0;
    if (f > 0)
    {
        std::map<std::int32_t, midirec::Take> renumbered;
        for (auto& [k, take] : captured)
            if (k >= f)
                renumbered.emplace(k - f, std::move(take));
        captured = std::move(renumbered);
    }

    const auto& settings = engineManager.effectiveMidiRecordSettings();
    const double loopSeconds = std::max(0.0, engineManager.ticksToTime(recording.loopEndTicks)
                                                 - engineManager.ticksToTime(recording.loopStartTicks));
    const auto answer = [&](juce::var reply, const std::unordered_set<juce::uint64>& clipIds) {
        reply = completeResult(reply, engineManager.getTrackAppId(track), loopSeconds);
        ComposedMidiTake stored;
        stored.recordStart = recordStart.inSeconds();
        stored.result = reply;
        stored.createdClipIds = clipIds;
        composedTakes[trackKey] = std::move(stored);
        return reply.clone();
    };

    const bool carriedWork = carried.has_value()
                             && (! carried->createdRegionIds.isEmpty() || ! carried->changedRegionIds.isEmpty()
                                 || carried->openPass >= 0);
    if (! carriedWork && recordedClips.empty() && captured.empty())
    {
        if (! allowEmptyTake || settings.merge)
            return {};
        midirec::Take empty;
        empty.recordStartTicks = recording.loopStartTicks;
        empty.recordEndTicks = recording.loopEndTicks;
        const auto regions = composerRegionsOn(track);
        std::unordered_set<juce::uint64> clipIds;
        auto reply = writeComposedTake(track, midirec::compose(regions, empty, settings), regions, clipIds);
        return answer(reply, clipIds);
    }

    const auto recorderTakes = lp::recorderPassesOf(engineManager, recordedClips, recording);
    for (auto& clip : recordedClips)
        clip->removeFromParent();
    recordedClips.clear();

    int passCount = 0;
    if (recording.unloopedStopSeconds > loop.startSeconds && loop.lengthSeconds > 0.0)
        passCount = std::max(1, (int) std::ceil((recording.unloopedStopSeconds - loop.startSeconds) / loop.lengthSeconds - 1e-9));
    const auto passes = midirec::combineLoopPasses(recorderTakes, captured, std::max(0, passCount - f));

    if (settings.merge || carried.has_value())
    {
        LoopMergePasses working = carried.value_or(LoopMergePasses());
        endLoopPassWrites(working, {}, {});
        for (const auto& take : passes)
        {
            const auto regions = composerRegionsOn(track);
            const auto result = midirec::compose(regions, take, settings);
            const auto reply = writeComposedTake(track, result, regions, working.createdClipIds);
            for (const auto& id : *reply["createdRegionIds"].getArray())
                if (working.createdIds.insert(id.toString()).second)
                    working.createdRegionIds.add(id.toString());
            for (const auto& id : *reply["changedRegionIds"].getArray())
                if (working.createdIds.count(id.toString()) == 0 && ! working.changedRegionIds.contains(id.toString()))
                    working.changedRegionIds.add(id.toString());
        }
        loopMergeStates.erase(trackKey);
        loopRegionCaches.erase(trackKey);   // the take is done: its regions need not be kept
        auto* o = new juce::DynamicObject();
        o->setProperty("createdRegionIds", working.createdRegionIds);
        o->setProperty("changedRegionIds", working.changedRegionIds);
        return answer(juce::var(o), working.createdClipIds);
    }

    const auto newRegions = midirec::composeLoopTakes(passes, recording.loopStartTicks, recording.loopEndTicks, settings);
    juce::Array<juce::var> created;
    std::unordered_set<juce::uint64> clipIds;
    if (! newRegions.empty())
    {
        const audioengine::TimeRange range(
            audioengine::TimePosition::fromSeconds(engineManager.ticksToTime(recording.loopStartTicks)),
            audioengine::TimePosition::fromSeconds(engineManager.ticksToTime(recording.loopEndTicks)));
        if (auto clip = track.insertMIDIClip("MIDI Recording", range))
        {
            nameTake(*clip);
            juce::Array<juce::var> takes;
            for (const auto& region : newRegions)
            {
                juce::Array<juce::var> notes, controllers;
                for (const auto& n : region.notes)
                {
                    auto json = bridgeNoteOf(n);
                    json.getDynamicObject()->setProperty("startTicks", n.startTicks);
                    json.getDynamicObject()->setProperty("durationTicks", n.durationTicks);
                    notes.add(json);
                }
                for (const auto& c : region.controllers)
                    controllers.add(bridgeControllerOf(c));
                auto* take = new juce::DynamicObject();
                take->setProperty("midiNotes", notes);
                take->setProperty("midiControllers", controllers);
                takes.add(juce::var(take));
            }
            midijson::writeBridgeTakes(*clip, takes, takes.size() - 1);
            nameAfterChosenTake(*clip);
            const auto id = ensureRegionAppId(*clip);
            clipIds.insert((juce::uint64) clip->itemID.getRawID());
            resolveOverlaps(*clip, {});
            created.add(id);
        }
    }
    auto* o = new juce::DynamicObject();
    o->setProperty("createdRegionIds", created);
    o->setProperty("changedRegionIds", juce::Array<juce::var>());
    return answer(juce::var(o), clipIds);
}

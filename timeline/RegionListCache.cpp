/*
 * Turns the edit's regions into JSON text and serves it as a whole list, as a selection by region
 * or track, or as numbered pushes. Each of these first calls ensureRegionListElements, which
 * compares the watcher's counters with those of the last refresh, rebuilds outdated pieces, works
 * out neighbours and refills listElements. The joined text of the whole list is cached apart and
 * dropped at each refill. Pushes compare listElements with pushBase, the list as last pushed, and
 * send either the difference or everything. Texts are shared pointers, so an untouched region is
 * recognised by its pointer alone.
 */
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "platform/JsonWriter.h"
#include "timeline/MidiContentJson.h"
#include "timeline/RegionInternals.h"

#include <algorithm>

// The region list is kept as one cached JSON text per region, rebuilt only
// when the edit-state watcher says that region (or everything) changed, so a
// push after one edit costs one region's serialisation, not the whole list's.
using namespace tarnvelle::regions;
using tarnvelle::JsonWriter;
namespace midijson = tarnvelle::midijson;

namespace
{
// Reads object[key].millis; a key that is missing or holds no object gives 0.
double millisOf(const juce::var& object, const char* key)
{
    const auto position = object.getProperty(key, {});
    return position.isObject() ? (double) position.getProperty("millis", 0.0) : 0.0;
}

// Writes the bytes without the terminating zero, so pieces can be joined directly.
void writeUtf8(juce::MemoryOutputStream& out, const juce::String& text)
{
    out.write(text.toRawUTF8(), text.getNumBytesAsUTF8());
}
} // namespace

//==============================================================================
RegionManager::RegionTextPiece RegionManager::buildRegionTextPiece(Clip& clip, const RegionTextPiece* reusableNotes) const
{
    // The text is kept in three parts: head up to and including the "midiNotes" key, the notes,
    // and the tail with what follows. The closing brace is left out of all three, because
    // ensureRegionListElements still appends the neighbour ids.
    RegionTextPiece piece;
    // The flag is a member shared by all serialisations: it is cleared here and read straight
    // after the call, so that an earlier region's result does not stick to this one.
    serializationIncomplete = false;
    // For a MIDI clip the loop below writes notes, controllers and takes straight from the
    // sequences, so the values under those keys in this object are not used.
    const auto json = serializeRegionAs(clip, MidiContent::Null);
    piece.incomplete = serializationIncomplete;
    piece.isAudio = isWave(&clip);
    piece.id = json.getProperty("id", juce::String());
    piece.trackId = (juce::int64) json.getProperty("trackId", 0);
    piece.startMs = millisOf(json, "start");
    piece.endMs = millisOf(json, "end");

    auto* midi = dynamic_cast<MidiClip*>(&clip);
    juce::MemoryOutputStream head, tail;
    head << "{";
    // Points at the part being written. It moves to the tail after the notes; a region without
    // MIDI notes stays in the head and has an empty tail.
    auto* current = &head;
    bool first = true;

    if (auto* object = json.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
        {
            const auto key = property.name.toString();
            if (! first)
                *current << ",";
            first = false;
            JsonWriter::writeQuoted(*current, key);
            *current << ":";

            if (midi != nullptr && key == "midiNotes")
            {
                auto& list = midi->getSequence();
                if (reusableNotes != nullptr)
                {
                    piece.notesText = reusableNotes->notesText;
                }
                else
                {
                    juce::MemoryOutputStream notes;
                    midijson::writeMidiNotesText(notes, list);
                    piece.notesText = notes.toUTF8();
                }
                // Remembers which sequence the notes came from, so that the text is not reused
                // once the clip shows another one.
                piece.notesSource = list.state;
                current = &tail;
            }
            else if (midi != nullptr && key == "midiControllers")
            {
                midijson::writeMidiControllersText(*current, midi->getSequence());
            }
            else if (midi != nullptr && key == "midiTakes")
            {
                *current << "[";
                bool firstTake = true;
                for (int i = 0; i < midi->getNumTakes(true); ++i)
                {
                    auto* take = midi->getTakeList(i);
                    if (take == nullptr)
                        continue;
                    // The comma depends on what was written, not on the index: if take 0 is null,
                    // take 1 still starts the array without one.
                    if (! firstTake)
                        *current << ",";
                    firstTake = false;
                    *current << "{\"midiNotes\":";
                    midijson::writeMidiNotesText(*current, *take);
                    *current << ",\"midiControllers\":";
                    midijson::writeMidiControllersText(*current, *take);
                    *current << "}";
                }
                *current << "]";
            }
            else
            {
                JsonWriter::write(*current, property.value);
            }
        }
    }

    piece.head = head.toUTF8();
    piece.tail = tail.toUTF8();

    // Versions let the next refresh see whether this piece still holds.
    if (watcher != nullptr)
    {
        piece.version = watcher->versionOf(clip.itemID.getRawID());
        piece.contentVersion = watcher->contentVersionOf(clip.itemID.getRawID());
    }
    return piece;
}

//==============================================================================
std::vector<std::vector<std::pair<bool, int>>> RegionManager::regionAdjacency(const std::vector<AdjacencyItem>& items)
{
    // One end of an item: its time in milliseconds and the item's position in the input. The
    // method sorts these per track and looks up, for each item, ends near its start (left) and
    // starts near its end (right). A result pair holds true for left, then the neighbour's
    // position.
    struct Edge
    {
        double time;
        int index;
    };
    struct TrackEdges
    {
        std::vector<Edge> ends, starts;
    };

    // Grouping by track keeps regions on different tracks from becoming neighbours.
    std::map<juce::int64, TrackEdges> tracks;
    for (int i = 0; i < (int) items.size(); ++i)
    {
        // An absent item adds no edges but keeps its place, since results are matched to items by
        // position.
        if (! items[(size_t) i].present)
            continue;
        auto& edges = tracks[items[(size_t) i].trackId];
        edges.ends.push_back({ items[(size_t) i].endMs, i });
        edges.starts.push_back({ items[(size_t) i].startMs, i });
    }
    const auto byTime = [](const Edge& a, const Edge& b) { return a.time < b.time; };
    for (auto& [track, edges] : tracks)
    {
        std::stable_sort(edges.ends.begin(), edges.ends.end(), byTime);
        std::stable_sort(edges.starts.begin(), edges.starts.end(), byTime);
    }

    // Candidates of one side: the other items whose edge lies within 10 ms.
    const auto scan = [](const std::vector<Edge>& edges, double at, int self, int& highest, int& lowest) {
        highest = -1;
        lowest = -1;
        // The search starts a hair wide and the exact test in the loop decides, so rounding in the
        // subtraction cannot lose an edge exactly 10 ms away. Around 1000 it visits 989.999 to
        // 1010.001, accepts 990 and rejects 1010.0005.
        auto from = std::lower_bound(edges.begin(), edges.end(), Edge { at - 10.001, 0 },
                                     [](const Edge& a, const Edge& b) { return a.time < b.time; });
        for (auto it = from; it != edges.end() && it->time <= at + 10.001; ++it)
        {
            if (it->index == self || std::abs(it->time - at) > 10.0)
                continue;
            // The highest position becomes the neighbour; the lowest only settles which side is
            // written first.
            highest = std::max(highest, it->index);
            lowest = lowest < 0 ? it->index : std::min(lowest, it->index);
        }
    };

    std::vector<std::vector<std::pair<bool, int>>> result(items.size());
    for (int k = 0; k < (int) items.size(); ++k)
    {
        const auto& item = items[(size_t) k];
        if (! item.present)
            continue;
        const auto& edges = tracks[item.trackId];
        int leftHigh, leftLow, rightHigh, rightLow;
        scan(edges.ends, item.startMs, k, leftHigh, leftLow);
        scan(edges.starts, item.endMs, k, rightHigh, rightLow);

        auto& pairs = result[(size_t) k];
        if (leftHigh >= 0 && rightHigh >= 0)
        {
            // Gives the order of a plain walk through the items in which a later match replaces
            // the id but leaves its key in place. With left candidates 2 and 5 and right candidate
            // 3, left comes first with 5, then right with 3; a right candidate 1 would put right
            // first.
            if (rightLow < leftLow)
                pairs = { { false, rightHigh }, { true, leftHigh } };
            else
                pairs = { { true, leftHigh }, { false, rightHigh } };
        }
        else if (leftHigh >= 0)
            pairs = { { true, leftHigh } };
        else if (rightHigh >= 0)
            pairs = { { false, rightHigh } };
    }
    return result;
}

//==============================================================================
void RegionManager::attachEditWatcher() const
{
    auto* edit = engineManager.getEdit();
    if (watcher == nullptr)
        watcher = std::make_unique<EditStateWatcher>();
    const auto editTree = edit != nullptr ? edit->state : juce::ValueTree();
    // Trees compare by identity, so another edit's tree counts as different even with equal
    // content.
    if (watcher->getWatchedTree() != editTree || (! editTree.isValid() && watcher->getWatchedTree().isValid()))
    {
        watcher->attachTo(editTree);
        // Switching trees is itself a change: the raised count makes the list snapshot outdated.
        ++watcher->changeCount;
    }
    followPlaybackGraphRebuilds();
}

// Must run before listElements is read. It works in stages: decide which old pieces may be kept,
// gather one piece per clip, find neighbours, join the texts, then record the counters the result
// belongs to.
void RegionManager::ensureRegionListElements() const
{
    auto* edit = engineManager.getEdit();
    const auto generation = engineManager.editGeneration;

    attachEditWatcher();

    // Nothing changed since the last refresh: five comparisons.
    if (listSnapshot.listCurrent && listSnapshot.edit == edit && listSnapshot.editGeneration == generation
        && listSnapshot.changeCount == watcher->changeCount && listSnapshot.poolGeneration == clipPoolGeneration)
        return;

    // Stays empty when the edit, its generation or the watcher's global count moved, which makes
    // every region build anew.
    std::unordered_map<juce::uint64, RegionTextPiece> oldPieces;
    if (pieceSnapshot.edit == edit && pieceSnapshot.editGeneration == generation
        && pieceSnapshot.globalCount == watcher->globalCount)
    {
        oldPieces = std::move(textPieces);
        if (! pieceSnapshot.poolSnapshotValid || pieceSnapshot.poolGeneration != clipPoolGeneration)
        {
            // A changed clip pool outdates the audio pieces only; MIDI pieces stay.
            for (auto it = oldPieces.begin(); it != oldPieces.end();)
                it = it->second.isAudio ? oldPieces.erase(it) : std::next(it);
            pieceSnapshot.poolSnapshotValid = true;
            pieceSnapshot.poolGeneration = clipPoolGeneration;
        }
    }
    textPieces.clear();
    // Compared again at the end, in case the pool changes while regions are being serialised.
    const auto poolGenerationAtStart = clipPoolGeneration;

    std::unordered_map<juce::uint64, RegionTextPiece> newPieces;
    std::vector<juce::uint64> order;
    newPieces.reserve(oldPieces.size() + 16);

    if (edit != nullptr)
    {
        for (auto* track : edit->getAudioTrackList())
        {
            for (auto* clip : track->getClips())
            {
                const auto key = clip->itemID.getRawID();
                auto old = oldPieces.find(key);
                // A piece marked incomplete is not reused, not even for its notes.
                const bool hasOld = old != oldPieces.end() && ! old->second.incomplete;

                // Same version: the whole piece moves over, including its finished text and
                // pointer.
                if (hasOld && old->second.version == watcher->versionOf(key))
                {
                    newPieces[key] = std::move(old->second);
                }
                else
                {
                    const RegionTextPiece* reusable = nullptr;
                    auto* midi = dynamic_cast<MidiClip*>(clip);
                    // The region changed, but its notes may not have. Their text is kept if the
                    // content version stands and the clip still shows the same sequence, which
                    // saves writing out a long note list after a change elsewhere in the region.
                    if (hasOld && midi != nullptr && old->second.notesSource.isValid()
                        && old->second.contentVersion == watcher->contentVersionOf(key)
                        && midi->getSequence().state == old->second.notesSource)
                        reusable = &old->second;

                    auto piece = buildRegionTextPiece(*clip, reusable);
                    piece.version = watcher->versionOf(key);
                    piece.contentVersion = watcher->contentVersionOf(key);
                    newPieces[key] = std::move(piece);
                }
                // The map has no order of its own, so list order (by track, then by clip) is kept
                // here.
                order.push_back(key);
            }
        }
    }

    std::vector<AdjacencyItem> items;
    items.reserve(order.size());
    for (auto key : order)
    {
        const auto& piece = newPieces[key];
        items.push_back({ piece.trackId, piece.startMs, piece.endMs, true });
    }
    // Worked out afresh for all regions, because moving one changes the neighbour ids in others
    // whose own version stands still.
    const auto neighbours = regionAdjacency(items);

    std::vector<ListElement> elements;
    elements.reserve(order.size());
    bool anyIncomplete = false;
    for (size_t i = 0; i < order.size(); ++i)
    {
        auto& piece = newPieces[order[i]];
        anyIncomplete = anyIncomplete || piece.incomplete;

        juce::String adjacencyText;
        if (! neighbours[i].empty())
        {
            juce::MemoryOutputStream adjacency;
            for (const auto& [left, index] : neighbours[i])
            {
                // Starts with a comma, as it is appended after the region's other fields.
                adjacency << (left ? ",\"adjacentLeftId\":" : ",\"adjacentRightId\":");
                tarnvelle::JsonWriter::writeQuoted(adjacency, newPieces[order[(size_t) index]].id.toString());
            }
            adjacencyText = adjacency.toUTF8();
        }

        // A newly built piece has no text yet; a kept one is joined again only if its neighbours
        // differ. Otherwise the old pointer survives, and the push code relies on that to skip the
        // region cheaply.
        if (piece.text == nullptr || piece.adjacencyText != adjacencyText)
        {
            juce::MemoryOutputStream text;
            text.preallocate(piece.head.getNumBytesAsUTF8() + piece.notesText.getNumBytesAsUTF8()
                             + piece.tail.getNumBytesAsUTF8() + adjacencyText.getNumBytesAsUTF8() + 9);
            writeUtf8(text, piece.head);
            writeUtf8(text, piece.notesText);
            writeUtf8(text, piece.tail);
            writeUtf8(text, adjacencyText);
            text << "}";
            // The byte length is stored so that later writes need not measure the text again.
            piece.textLength = text.getDataSize();
            piece.text = std::make_shared<const juce::String>(text.toUTF8());
            piece.adjacencyText = adjacencyText;
        }
        elements.push_back({ piece.id.toString(), piece.trackId, piece.text, piece.textLength });
    }

    listElements = std::move(elements);
    allRegionsTextValid = false;
    textPieces = std::move(newPieces);

    pieceSnapshot.edit = edit;
    pieceSnapshot.editGeneration = generation;
    pieceSnapshot.globalCount = watcher->globalCount;
    pieceSnapshot.poolGeneration = clipPoolGeneration;
    // If the pool moved during the rebuild, pieces made early may reflect the old pool, so the
    // next rebuild drops the audio pieces.
    pieceSnapshot.poolSnapshotValid = clipPoolGeneration == poolGenerationAtStart;

    listSnapshot.edit = edit;
    listSnapshot.editGeneration = generation;
    listSnapshot.changeCount = watcher->changeCount;
    listSnapshot.poolGeneration = clipPoolGeneration;
    // An incomplete region leaves the list marked as not current, so the next call tries that
    // region again instead of returning early.
    listSnapshot.listCurrent = ! anyIncomplete;
}

// The reference is to the cached member, whose content is replaced after a later refresh; a caller
// that needs it longer must copy it.
const juce::String& RegionManager::getAllRegionsJson() const
{
    ensureRegionListElements();
    if (! allRegionsTextValid)
    {
        size_t size = 2 + 17;
        for (const auto& element : listElements)
            size += element.byteLength + 1;
        juce::MemoryOutputStream out;
        out.preallocate(size);
        out << "[";
        for (size_t i = 0; i < listElements.size(); ++i)
        {
            if (i > 0)
                out << ",";
            out.write(listElements[i].text->toRawUTF8(), listElements[i].byteLength);
        }
        out << "]";
        allRegionsText = out.toUTF8();
        allRegionsTextValid = true;
    }
    return allRegionsText;
}

// A region is included if its id or its track is asked for, once even if both match, and in list
// order rather than the order asked. Unknown ids are ignored, and two empty arrays give "[]".
juce::String RegionManager::getRegionsJsonFor(const juce::StringArray& regionIds, const juce::StringArray& trackIds) const
{
    ensureRegionListElements();
    std::set<juce::String> wantedRegions(regionIds.begin(), regionIds.end());
    std::set<juce::int64> wantedTracks;
    // An empty id would convert to 0 and could match a region whose track id is 0.
    for (const auto& id : trackIds)
        if (id.isNotEmpty())
            wantedTracks.insert(id.getLargeIntValue());

    juce::MemoryOutputStream out;
    out << "[";
    bool first = true;
    for (const auto& element : listElements)
    {
        if (wantedRegions.count(element.id) == 0 && wantedTracks.count(element.trackId) == 0)
            continue;
        if (! first)
            out << ",";
        first = false;
        out.write(element.text->toRawUTF8(), element.byteLength);
    }
    out << "]";
    return out.toUTF8();
}

//==============================================================================
// Region-list pushes
void RegionManager::resetRegionListPush()
{
    // pushSequence is left alone, so push numbers go on rising after a reset.
    pushBase = RegionListPushBase();
}

// Compares ids in order and text pointers, not characters. A region rebuilt to the same text
// therefore gives false, and nextRegionListPush then finds nothing to upsert for it.
bool RegionManager::isRegionListPushCurrent() const
{
    ensureRegionListElements();
    if (! pushBase.valid || pushBase.edit != engineManager.getEdit() || pushBase.editGeneration != engineManager.editGeneration
        || pushBase.order.size() != (int) listElements.size())
        return false;

    for (size_t i = 0; i < listElements.size(); ++i)
    {
        const auto& element = listElements[i];
        if (pushBase.order[(int) i] != element.id)
            return false;
        auto found = pushBase.texts.find(element.id);
        if (found == pushBase.texts.end() || found->second.text != element.text)
            return false;
    }
    return true;
}

// Records listElements as sent under this number, so it must run before anything refreshes the
// list the push was written from. The texts are shared, not copied, and live on here after their
// pieces are replaced.
void RegionManager::commitPushBase(juce::uint64 seq)
{
    pushBase.valid = true;
    pushBase.seq = seq;
    pushBase.edit = engineManager.getEdit();
    pushBase.editGeneration = engineManager.editGeneration;
    pushBase.texts.clear();
    pushBase.texts.reserve(listElements.size());
    pushBase.order.clearQuick();
    pushBase.order.ensureStorageAllocated((int) listElements.size());
    for (const auto& element : listElements)
    {
        pushBase.texts[element.id] = { element.text, element.byteLength };
        pushBase.order.add(element.id);
    }
}

juce::String RegionManager::writeFullPush(juce::uint64 seq) const
{
    size_t size = 65;
    for (const auto& element : listElements)
        size += element.byteLength + 1;
    juce::MemoryOutputStream out;
    out.preallocate(size);
    out << "{\"seq\":" << juce::String(seq) << ",\"full\":[";
    for (size_t i = 0; i < listElements.size(); ++i)
    {
        if (i > 0)
            out << ",";
        out.write(listElements[i].text->toRawUTF8(), listElements[i].byteLength);
    }
    out << "]}";
    return out.toUTF8();
}

RegionManager::RegionListPush RegionManager::nextRegionListPush()
{
    ensureRegionListElements();
    RegionListPush push;
    // Each call takes a new number, even if nothing has changed.
    push.seq = ++pushSequence;

    // Without a base from this very edit there is nothing to describe a difference against, so the
    // whole list goes out.
    if (! pushBase.valid || pushBase.edit != engineManager.getEdit() || pushBase.editGeneration != engineManager.editGeneration)
    {
        push.json = writeFullPush(push.seq);
        commitPushBase(push.seq);
        return push;
    }

    std::unordered_set<juce::String, StringHash> currentIds;
    currentIds.reserve(listElements.size());
    juce::StringArray order;
    order.ensureStorageAllocated((int) listElements.size());
    std::vector<const ListElement*> upserts;
    // Counts the list's punctuation: three regions need two commas and two brackets, which is 3 +
    // 1.
    size_t fullSize = listElements.size() + 1, upsertBytes = 0;

    for (const auto& element : listElements)
    {
        order.add(element.id);
        currentIds.insert(element.id);
        fullSize += element.byteLength;

        auto found = pushBase.texts.find(element.id);
        // The cheapest tests come first: a region missing from the base is new, an equal pointer
        // means unchanged, a different length means changed, and only then are the texts compared.
        const bool changed = found == pushBase.texts.end()
                          || (found->second.text != element.text
                              && (found->second.length != element.byteLength || *found->second.text != *element.text));
        if (changed)
        {
            upserts.push_back(&element);
            upsertBytes += element.byteLength;
        }
    }

    juce::StringArray removed;
    for (const auto& id : pushBase.order)
        if (currentIds.count(id) == 0)
            removed.add(id);

    // Sends everything once the changed texts exceed half the list. With three regions of 1000
    // bytes the full size is 3004: two changed ones give 4000 and a full push, one gives 2000 and
    // a difference.
    if (fullSize < 2 * upsertBytes)
    {
        push.json = writeFullPush(push.seq);
        commitPushBase(push.seq);
        return push;
    }

    juce::MemoryOutputStream out;
    out.preallocate(upsertBytes + 24 * listElements.size() + 256);
    // "base" is the number of the push this difference builds on; it makes sense only on top of
    // that state.
    out << "{\"seq\":" << juce::String(push.seq) << ",\"base\":" << juce::String(pushBase.seq) << ",\"upserts\":[";
    for (size_t i = 0; i < upserts.size(); ++i)
    {
        if (i > 0)
            out << ",";
        out.write(upserts[i]->text->toRawUTF8(), upserts[i]->byteLength);
    }
    out << "],\"removed\":[";
    for (int i = 0; i < removed.size(); ++i)
    {
        if (i > 0)
            out << ",";
        tarnvelle::JsonWriter::writeQuoted(out, removed[i]);
    }
    out << "]";
    // Left out when only texts changed. Adding, removing or moving a region alters the id
    // sequence, and then the complete order is sent.
    if (order != pushBase.order)
    {
        out << ",\"order\":[";
        for (int i = 0; i < order.size(); ++i)
        {
            if (i > 0)
                out << ",";
            tarnvelle::JsonWriter::writeQuoted(out, order[i]);
        }
        out << "]";
    }
    out << "}";

    push.json = out.toUTF8();
    push.full = false;
    push.upserts = (int) upserts.size();
    push.removed = removed.size();
    // Comes last, because the base's number and order are still read while the text is written.
    commitPushBase(push.seq);
    return push;
}

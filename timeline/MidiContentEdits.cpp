/*
 * Edits the notes and controllers of a MIDI region as requests ask, and sets the separate list it
 * may play instead. The region methods share one path: find the clip, check the whole request
 * through midijson, change the clip's list, and answer with the region's fresh JSON. Because the
 * check comes before the first change, a refused request leaves the region as it was. A region
 * that is missing or not MIDI gives a void answer rather than a refusal. The list edits pass a
 * null undo manager, so they add no undo step.
 */
#include "timeline/RegionManager.h"

#include "audioengine/model/Edit.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"
#include "timeline/MidiContentJson.h"
#include "timeline/RegionInternals.h"

#include <unordered_map>

using namespace tarnvelle::regions;
namespace midijson = tarnvelle::midijson;

namespace
{
// Every op is checked before the first is applied, so a refusal applies none.
juce::var playbackMidiRefusal(const juce::var& ops)
{
    // Ops that are not an array pass here, and setRegionPlaybackMidi then reports 0 applied.
    const auto* array = ops.getArray();
    if (array == nullptr)
        return {};
    for (int i = 0; i < array->size(); ++i)
    {
        const auto& op = array->getReference(i);
        // The name grows along the path, so a bad sixth note in the third op is reported as
        // "ops[2].midiNotes[5]".
        const auto name = "ops[" + juce::String(i) + "]";
        if (! op.isObject())
            return tarnvelle::makeEngineError("VALIDATION", name + " must be an object");
        // The values read here are dropped: text and flag are called for their checks, whose
        // outcome p gathers until refused() is asked.
        tarnvelle::requests::RequestParameters p(op, name);
        p.text("regionId");
        p.flag("clear");
        if (p.refused())
            return p.refusal();
        if (auto refusal = midijson::midiNotesRefusal(op.getProperty("midiNotes", {}), name + ".midiNotes"); ! refusal.isVoid())
            return refusal;
        if (auto refusal = midijson::midiControllersRefusal(op.getProperty("midiControllers", {}), name + ".midiControllers");
            ! refusal.isVoid())
            return refusal;
    }
    return {};
}

// A missing key and a value that is not finite both give the fallback, so no NaN or infinity
// reaches the beat arithmetic.
double numberOf(const juce::var& object, const char* key, double fallback)
{
    if (! object.isObject() || ! object.hasProperty(key))
        return fallback;
    const auto value = (double) object.getProperty(key, fallback);
    return std::isfinite(value) ? value : fallback;
}

// The notes go in as one batch, where adding them one by one would put
// them: one by one, each looks for its place among all notes before it.
void addNotes(audioengine::MidiList& list, const juce::Array<juce::var>& notes, midijson::IdSet& ids)
{
    std::vector<juce::ValueTree> states;
    states.reserve((size_t) notes.size());
    // Each note claims its id from the shared set in array order: of two notes with the same id
    // the first keeps it and the second gets a fresh one. A note without durationTicks lasts
    // ticksPerBeat / ticksPerBeat = 1 beat.
    for (const auto& note : notes)
        states.push_back(midijson::midiNoteStateWithId(note, numberOf(note, "startTicks", 0.0) / ticksPerBeat,
                                                       numberOf(note, "durationTicks", ticksPerBeat) / ticksPerBeat, ids));
    list.addNotes(states, nullptr);
}

void addControllers(audioengine::MidiList& list, const juce::Array<juce::var>& controllers, midijson::IdSet& ids)
{
    for (const auto& controller : controllers)
        midijson::addMidiControllerWithId(list, controller, numberOf(controller, "ticks", 0.0) / ticksPerBeat, ids);
}
} // namespace

juce::var RegionManager::setRegionMidiNotes(const juce::String& regionId, const juce::var& notes)
{
    auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(regionId));
    if (midi == nullptr)
        return {};
    if (auto refusal = midijson::midiNotesRefusal(notes, "midiNotes"); ! refusal.isVoid())
        return refusal;
    auto& list = midi->getSequence();
    // The old notes go before the new ones claim ids, so a note sent back with its former id keeps
    // it. A value that is not an array adds nothing and leaves the region without notes.
    list.removeAllNotes(nullptr);
    midijson::appendBridgeNotes(list.state, notes);
    return regionJson(*midi);
}

juce::var RegionManager::appendRegionMidiNotes(const juce::String& regionId, const juce::var& notes)
{
    auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(regionId));
    const auto* array = notes.getArray();
    if (midi == nullptr || array == nullptr)
        return {};
    if (auto refusal = midijson::midiNotesRefusal(notes, "midiNotes"); ! refusal.isVoid())
        return refusal;
    auto& list = midi->getSequence();
    // The set holds the ids of all notes already in the list, after repair. A new note that brings
    // one of them gets a fresh id, so appending never replaces a note.
    auto ids = midijson::ensureMidiNoteIds(list);
    addNotes(list, *array, ids);
    return regionJson(*midi);
}

juce::var RegionManager::upsertRegionMidiNotes(const juce::String& regionId, const juce::var& notes)
{
    auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(regionId));
    const auto* array = notes.getArray();
    if (midi == nullptr || array == nullptr)
        return {};
    if (auto refusal = midijson::midiNotesRefusal(notes, "midiNotes"); ! refusal.isVoid())
        return refusal;
    auto& list = midi->getSequence();
    auto ids = midijson::ensureMidiNoteIds(list);
    // Ids are unique once repaired: a note is found by its id without walking
    // the list, which a moved note leaves to be sorted again (a quantize of
    // thousands of notes took minutes).
    std::unordered_map<juce::String, audioengine::MidiNote*> byId;
    for (auto* note : list.getNotes())
        byId.emplace(midijson::midiNoteIdOf(*note), note);

    // An absent field means its default, not the note's present value: an element with just an id
    // and velocity 90 moves that note to pitch 60, start 0 and a length of one beat, and clears
    // its mute, channel and performance.
    for (const auto& element : *array)
    {
        const auto pitch = midijson::roundHalfAway(numberOf(element, "pitch", 60.0));
        const auto startBeat = numberOf(element, "startTicks", 0.0) / ticksPerBeat;
        const auto lengthBeats = numberOf(element, "durationTicks", ticksPerBeat) / ticksPerBeat;
        const auto velocity = midijson::roundHalfAway(numberOf(element, "velocity", 100.0));
        const auto id = element.getProperty("id", juce::String()).toString();

        audioengine::MidiNote* match = nullptr;
        if (id.isNotEmpty())
        {
            if (const auto found = byId.find(id); found != byId.end())
                match = found->second;
        }
        else
        {
            // Without an id the first note of the same pitch at nearly the same start is taken.
            // The tolerance absorbs the rounding of ticks to beats: for a request at beat 2, a
            // note at 2.0005 matches and one at 2.002 does not.
            for (auto* note : list.getNotes())
                if (note->getNoteNumber() == pitch && std::abs(note->getStartBeat().inBeats() - startBeat) <= 0.001)
                {
                    match = note;
                    break;
                }
        }

        if (match == nullptr)
        {
            // The new note joins the map under the id it really got, so a later element of the
            // same request with that id updates it instead of adding another.
            if (auto* added = midijson::addMidiNoteWithId(list, element, startBeat, lengthBeats, ids))
                byId[midijson::midiNoteIdOf(*added)] = added;
            continue;
        }

        const auto clampedPitch = juce::jlimit(0, 127, pitch);
        if (match->getNoteNumber() != clampedPitch)
            match->setNoteNumber(clampedPitch, nullptr);
        const auto clampedVelocity = juce::jlimit(1, 127, velocity); // 0 would silence the note
        if (match->getVelocity() != clampedVelocity)
            match->setVelocity(clampedVelocity, nullptr);
        const bool muted = (bool) element.getProperty("muted", false);
        if (match->isMute() != muted)
            match->setMute(muted, nullptr);
        midijson::setNotePerformance(*match, midijson::performanceFromBridgeNote(element));
        const auto channel = midijson::channelFromBridgeNote(element);
        // Channel 0 is the region's own and is stored as no property at all, as for added notes.
        if (channel > 0)
            match->state.setProperty(props::tarnvelleChannel, juce::jmin(channel, 15), nullptr);
        else
            match->state.removeProperty(props::tarnvelleChannel, nullptr);
        match->setStartAndLength(audioengine::BeatPosition::fromBeats(startBeat),
                                 audioengine::BeatDuration::fromBeats(std::max(0.0, lengthBeats)), nullptr);
    }
    return regionJson(*midi);
}

juce::var RegionManager::deleteRegionMidiNotes(const juce::String& regionId, const juce::var& noteKeys)
{
    auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(regionId));
    const auto* keys = noteKeys.getArray();
    if (midi == nullptr || keys == nullptr)
        return {};
    if (auto refusal = midijson::noteKeysRefusal(noteKeys, "noteKeys"); ! refusal.isVoid())
        return refusal;
    auto& list = midi->getSequence();

    for (const auto& key : *keys)
    {
        const auto id = key.getProperty("id", juce::String()).toString();
        const auto pitch = numberOf(key, "pitch", -1.0);
        const auto startTicks = numberOf(key, "startTicks", -1.0);
        // A key needs an id, or both a pitch and a start; the fallback of -1 marks what is absent.
        // Anything less is skipped, so it cannot match notes by accident.
        if (id.isEmpty() && ! (pitch >= 0.0 && startTicks >= 0.0))
            continue;

        // Matches are gathered first, since removing a note changes the list being walked. Unlike
        // the update above, a key without an id takes every note that fits, not just the first.
        juce::Array<audioengine::MidiNote*> doomed;
        for (auto* note : list.getNotes())
        {
            // An id decides alone: pitch and start sent along with it are not compared.
            const bool matches = id.isNotEmpty()
                                   ? midijson::midiNoteIdOf(*note) == id
                                   : note->getNoteNumber() == midijson::roundHalfAway(pitch)
                                         && std::abs(note->getStartBeat().inBeats() - startTicks / ticksPerBeat) <= 0.001;
            if (matches)
                doomed.add(note);
        }
        for (auto* note : doomed)
            list.removeNote(*note, nullptr);
    }
    return regionJson(*midi);
}

juce::var RegionManager::setRegionMidiControllers(const juce::String& regionId, const juce::var& controllers)
{
    auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(regionId));
    if (midi == nullptr)
        return {};
    if (auto refusal = midijson::midiControllersRefusal(controllers, "midiControllers"); ! refusal.isVoid())
        return refusal;
    auto& list = midi->getSequence();

    // Only the kinds a request can write are replaced; events of other kinds stay. They are
    // collected before removal for the same reason as the notes above.
    juce::Array<audioengine::MidiControllerEvent*> managed;
    for (auto* event : list.getControllerEvents())
        if (midijson::isManagedControllerType(event->getType()))
            managed.add(event);
    for (auto* event : managed)
        list.removeControllerEvent(*event, nullptr);

    // Among events of other kinds kept, each new one finds its own place.
    if (list.getNumControllerEvents() == 0)
        midijson::appendBridgeControllers(list.state, controllers);
    else if (const auto* array = controllers.getArray())
    {
        // The set can start empty, because all events of the kinds that carry these ids have just
        // been removed.
        midijson::IdSet ids;
        addControllers(list, *array, ids);
    }
    return regionJson(*midi);
}

juce::var RegionManager::setRegionPlaybackMidi(const juce::var& ops)
{
    if (auto refusal = playbackMidiRefusal(ops); ! refusal.isVoid())
        return refusal;

    // Counts the ops whose region was found, including a clear that had nothing to clear. An op
    // for an unknown region is passed over, so the result can be a success with fewer applied than
    // sent.
    int applied = 0;
    if (const auto* array = ops.getArray())
    {
        for (const auto& op : *array)
        {
            auto* midi = dynamic_cast<MidiClip*>(findClipByItemId(op.getProperty("regionId", juce::String()).toString()));
            if (midi == nullptr)
                continue;

            if ((bool) op.getProperty("clear", false))
            {
                if (midi->hasPlaybackMidiList())
                {
                    midi->clearPlaybackMidiList();
                    midi->edit.restartPlayback();
                }
            }
            else
            {
                // The list is filled and given the channel of the clip's own sequence before the
                // clip takes ownership of it; after the move, list is null.
                auto list = std::make_unique<audioengine::MidiList>();
                midijson::appendBridgeContent(list->state, op.getProperty("midiNotes", {}), op.getProperty("midiControllers", {}));
                list->setMidiChannel(midi->getSequence().getMidiChannel());
                midi->setPlaybackMidiList(std::move(list));
                midi->edit.restartPlayback();
            }

            // The playback list lives outside the tree, so the watcher cannot see it.
            if (watcher != nullptr)
            {
                // bumpClip leaves changeCount alone, so both steps are needed: one says that
                // something changed, the other which clip.
                ++watcher->changeCount;
                watcher->bumpClip(midi->state, true);
            }
            else
            {
                // With no watcher there are no counts per clip, and this one counter marks the
                // change instead.
                ++clipPoolGeneration;
            }
            ++applied;
        }
    }

    auto* object = new juce::DynamicObject();
    object->setProperty("success", true);
    object->setProperty("applied", applied);
    return juce::var(object);
}

/*
 * Turns recorded MIDI notes and controllers into JSON objects and back, and uses these forms to
 * rewrite or read an engine MIDI list. A write first settles the ids of the notes, then lets
 * applyMidiContent keep the list notes that match exactly and replace the rest. Controllers are
 * not matched like this: the managed ones are removed and added anew. Reading goes the other way,
 * from list events through JSON to the take model.
 */
#include "timeline/MidiTakeContent.h"

#include <unordered_map>

namespace tarnvelle::miditakecontent
{
namespace
{
// Made once: a literal is looked up in the global string pool every time,
// and a take's notes pass through here one by one.
const juce::Identifier noteIdKey("id"), pitchKey("pitch"), velocityKey("velocity"), channelKey("channel"),
    mutedKey("muted"), performanceKey("performance");
} // namespace

// The note's start and length are not part of the object, so a caller that needs them must carry
// them separately. Id, channel, mute and performance are left out at their defaults.
juce::var bridgeNoteOf(const midirec::Note& note)
{
    auto* o = new juce::DynamicObject();
    if (note.id.isNotEmpty())
        o->setProperty(noteIdKey, note.id.toString());
    o->setProperty(pitchKey, note.pitch);
    o->setProperty(velocityKey, note.velocity);
    if (note.channel != 0)
        o->setProperty(channelKey, note.channel);
    if (note.muted)
        o->setProperty(mutedKey, true);
    if (note.performance.has_value())
        o->setProperty(performanceKey, midijson::performanceToVar(*note.performance));
    return juce::var(o);
}

juce::var bridgeControllerOf(const midirec::Controller& c)
{
    auto* o = new juce::DynamicObject();
    if (c.id.isNotEmpty())
        o->setProperty("id", c.id);
    o->setProperty("type", c.type);
    // Controller number 0 is valid and gets written; a negative one means none, which
    // composerControllerOf restores as -1 from the missing property.
    if (c.controller >= 0)
        o->setProperty("controller", c.controller);
    o->setProperty("value", c.value);
    o->setProperty("ticks", c.ticks);
    if (c.channel != 0)
        o->setProperty("channel", c.channel);
    // The var takes over the reference-counted object, so a return added before this point would
    // leak it.
    return juce::var(o);
}

midirec::Controller composerControllerOf(const juce::var& json)
{
    midirec::Controller c;
    c.id = json.getProperty("id", "").toString();
    c.type = json.getProperty("type", "").toString();
    c.controller = json.hasProperty("controller") ? (int) json.getProperty("controller", -1) : -1;
    c.value = (int) json.getProperty("value", 0);
    c.ticks = (double) json.getProperty("ticks", 0.0);
    c.channel = (int) json.getProperty("channel", 0);
    return c;
}

void writeMidiContent(audioengine::MidiList& list, const std::vector<midirec::Note>& notes,
                      const std::vector<midirec::Controller>& controllers)
{
    // Ids are claimed in the order of the notes asked for, as a full rewrite would.
    midijson::IdSet usedNotes;
    std::vector<juce::String> ids;
    ids.reserve(notes.size());
    for (const auto& note : notes)
        ids.push_back(midijson::claimMidiNoteId(note.id, usedNotes));

    std::unordered_map<juce::String, audioengine::MidiNote*> byId;
    // emplace keeps the first note when two in the list store the same id.
    for (auto* existing : list.getNotes())
        byId.emplace(existing->state.getProperty(props::tarnvelleNoteId).toString(), existing);

    applyMidiContent(list, notes, ids, controllers, [&](size_t i, const juce::String& id) -> audioengine::MidiNote* {
        const auto found = byId.find(id);
        // An id match alone is not enough: a note whose pitch changed from 60 to 62 yields null
        // here, so the old one is removed and a new one added under the same id.
        return found != byId.end() && holdsNote(*found->second, notes[i], id) ? found->second : nullptr;
    });
}

void appendControllers(audioengine::MidiList& list, double shiftTicks, std::vector<midirec::Controller>& out)
{
    for (auto* event : list.getControllerEvents())
    {
        // A beat position of 2.5 becomes 2400 ticks here; the shift is added afterwards, in ticks
        // as well.
        const auto json = midijson::midiControllerToVar(*event, event->getBeatPosition().inBeats() * ticksPerBeat);
        if (! json.isObject())
            continue;
        auto c = composerControllerOf(json);
        c.ticks += shiftTicks;
        out.push_back(std::move(c));
    }
}

// The properties are set on the object that result refers to, so other vars sharing it see them
// too. A result that holds no object comes back unchanged.
juce::var completeResult(juce::var result, const juce::String& trackAppId, double durationSec)
{
    auto* o = result.getDynamicObject();
    if (o == nullptr)
        return result;
    const auto created = o->getProperty("createdRegionIds");
    const auto changed = o->getProperty("changedRegionIds");
    juce::String regionId;
    // A created region wins over a changed one, and only the first id counts. A missing list has
    // size 0, so with neither present regionId is not set.
    if (created.size() > 0)
        regionId = created[0].toString();
    else if (changed.size() > 0)
        regionId = changed[0].toString();
    if (regionId.isNotEmpty())
        o->setProperty("regionId", regionId);
    o->setProperty("trackId", trackAppId.getLargeIntValue());
    o->setProperty("durationSec", durationSec);
    o->setProperty("isAudio", false);
    return result;
}
} // namespace tarnvelle::miditakecontent

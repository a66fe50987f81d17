#include "timeline/MidiContentJson.h"

#include "audioengine/core/Identifiers.h"
#include "engine/EditProperties.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"
#include "requests/RequestParameters.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>

namespace tarnvelle::midijson
{
namespace props = tarnvelle::props;
using audioengine::BeatDuration;
using audioengine::BeatPosition;
using audioengine::MidiControllerEvent;
using audioengine::MidiList;
using audioengine::MidiNote;

using tarnvelle::ticksPerBeat;

namespace
{
// Names of the bridge fields of notes and controller events, made once: a
// literal is looked up in the global string pool, under its lock, every
// time, and a region may be written with a million notes.
const juce::Identifier idKey("id"), pitchKey("pitch"), velocityKey("velocity"), channelKey("channel"), mutedKey("muted"),
    performanceKey("performance"), startTicksKey("startTicks"), durationTicksKey("durationTicks"), typeKey("type"),
    valueKey("value"), controllerKey("controller"), ticksKey("ticks");

double numberOr(const juce::var& json, const juce::Identifier& key, double fallback)
{
    auto* object = json.getDynamicObject();
    if (object == nullptr || ! object->hasProperty(key))
        return fallback;
    const auto value = (double) object->getProperty(key);
    return std::isfinite(value) ? value : fallback;
}

// The first 16 hex digits of a fresh UUID, written straight from its bytes.
juce::String freshHexId()
{
    static constexpr char digits[] = "0123456789abcdef";
    const juce::Uuid uuid;
    const auto* bytes = uuid.getRawData();
    char text[16];
    for (int i = 0; i < 8; ++i)
    {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return juce::String(juce::CharPointer_UTF8(text), (size_t) 16);
}

int storedChannelOf(const juce::ValueTree& state)
{
    if (! state.hasProperty(props::tarnvelleChannel))
        return 0;
    return juce::jlimit(0, 15, (int) state.getProperty(props::tarnvelleChannel));
}

} // namespace

//==============================================================================
juce::String claimMidiNoteId(const juce::String& candidate, IdSet& usedIds)
{
    auto id = candidate;
    while (id.isEmpty() || ! usedIds.insert(id).second)
        id = freshHexId();
    return id;
}

IdSet ensureMidiNoteIds(MidiList& list)
{
    IdSet used;
    for (auto* note : list.getNotes())
    {
        const auto stored = note->state.getProperty(props::tarnvelleNoteId).toString();
        const auto claimed = claimMidiNoteId(stored, used);
        if (claimed != stored)
            note->state.setProperty(props::tarnvelleNoteId, claimed, nullptr);
    }
    return used;
}

namespace
{
// Whether every note holds an id no other note of the list holds, found
// without a set of all the ids: one sort of their hashes, texts compared
// only where hashes meet. A list is written whole after every edit, and a
// set of a million texts is a million allocations each time.
bool midiNoteIdsAreUnique(const juce::Array<MidiNote*>& notes)
{
    std::vector<std::pair<size_t, juce::String>> ids;
    ids.reserve((size_t) notes.size());
    for (const auto* note : notes)
    {
        auto id = note->state.getProperty(props::tarnvelleNoteId).toString();
        if (id.isEmpty())
            return false;
        const auto hash = id.hash();
        ids.emplace_back(hash, std::move(id));
    }
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < ids.size();)
    {
        auto end = i + 1;
        while (end < ids.size() && ids[end].first == ids[i].first)
            ++end;
        for (auto a = i; a + 1 < end; ++a)
            for (auto b = a + 1; b < end; ++b)
                if (ids[a].second == ids[b].second)
                    return false;
        i = end;
    }
    return true;
}

// The repair of ensureMidiNoteIds, skipped when there is nothing to repair.
void repairMidiNoteIds(MidiList& list)
{
    if (! midiNoteIdsAreUnique(list.getNotes()))
        ensureMidiNoteIds(list);
}
} // namespace

IdSet ensureMidiControllerIds(MidiList& list)
{
    IdSet used;
    for (auto* event : list.getControllerEvents())
    {
        if (! isManagedControllerType(event->getType()))
            continue;
        const auto stored = event->state.getProperty(props::tarnvelleControllerId).toString();
        const auto claimed = claimMidiNoteId(stored, used);
        if (claimed != stored)
            event->state.setProperty(props::tarnvelleControllerId, claimed, nullptr);
    }
    return used;
}

juce::String midiNoteIdOf(const MidiNote& note)
{
    return note.state.getProperty(props::tarnvelleNoteId).toString();
}

//==============================================================================
std::optional<Performance> readPlainPerformanceText(juce::CharPointer_UTF8 text, size_t numBytes)
{
    const char* p = text.getAddress();
    const char* const end = p + numBytes;
    // -digits[.digits] with at most maxDigits digits; the framework's reader
    // keeps 18 significant digits before it rounds by the C library, so
    // shorter numbers come out of it correctly rounded, as from_chars gives.
    const auto plainNumber = [&](int maxDigits, bool fraction, const char*& from) {
        from = p;
        if (p != end && *p == '-')
            ++p;
        int digits = 0;
        const auto run = [&] {
            const auto before = digits;
            while (p != end && *p >= '0' && *p <= '9')
            {
                ++p;
                ++digits;
            }
            return digits > before;
        };
        if (! run())
            return false;
        if (fraction && p != end && *p == '.')
        {
            ++p;
            if (! run())
                return false;
        }
        return digits <= maxDigits;
    };
    const auto comma = [&] { return p != end && *p++ == ','; };

    Performance record;
    const char* from = nullptr;
    if (! plainNumber(17, true, from) || std::from_chars(from, p, record.startTicks).ptr != p || ! comma())
        return std::nullopt;
    if (! plainNumber(17, true, from) || std::from_chars(from, p, record.durationTicks).ptr != p || ! comma())
        return std::nullopt;
    if (! plainNumber(9, false, from) || std::from_chars(from, p, record.velocity).ptr != p || ! comma())
        return std::nullopt;
    if (! plainNumber(9, false, from) || std::from_chars(from, p, record.pitch).ptr != p || p != end)
        return std::nullopt;
    return record;
}

std::optional<Performance> parsePerformanceText(const juce::String& text)
{
    if (text.isEmpty())
        return std::nullopt;
    if (auto plain = readPlainPerformanceText(text.getCharPointer(), text.getNumBytesAsUTF8()))
        return plain;
    juce::StringArray pieces;
    pieces.addTokens(text, ",", {});
    if (pieces.size() != 4)
        return std::nullopt;
    Performance record;
    record.startTicks = pieces[0].getDoubleValue();
    record.durationTicks = pieces[1].getDoubleValue();
    record.velocity = pieces[2].getIntValue();
    record.pitch = pieces[3].getIntValue();
    return record;
}

namespace
{
// Six decimals as the framework's number text writes them, through the
// standard library's exact formatting rather than a stream per number; the
// framework writes anything beyond this range or not finite itself.
juce::String sixDecimals(double value)
{
    if (! (std::abs(value) < 1.0e15))
        return juce::String(value, 6);
    char text[40];
    const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    return juce::String(juce::CharPointer_UTF8(text), (size_t) (written.ptr - text));
}
} // namespace

juce::String performanceText(const Performance& record)
{
    if (! (std::abs(record.startTicks) < 1.0e15) || ! (std::abs(record.durationTicks) < 1.0e15))
        return sixDecimals(record.startTicks) + "," + sixDecimals(record.durationTicks) + ","
             + juce::String(record.velocity) + "," + juce::String(record.pitch);
    // In one buffer: the pieces joined one by one make a text per piece.
    // Each piece leaves room for the comma after it.
    char text[96];
    char* p = text;
    char* const last = text + sizeof(text) - 1;
    const auto piece = [&](std::to_chars_result written, bool comma) {
        p = written.ptr;
        if (comma)
            *p++ = ',';
    };
    piece(std::to_chars(p, last, record.startTicks, std::chars_format::fixed, 6), true);
    piece(std::to_chars(p, last, record.durationTicks, std::chars_format::fixed, 6), true);
    piece(std::to_chars(p, last, record.velocity), true);
    piece(std::to_chars(p, last, record.pitch), false);
    return juce::String(juce::CharPointer_UTF8(text), (size_t) (p - text));
}

std::optional<Performance> notePerformanceOf(const MidiNote& note)
{
    return parsePerformanceText(note.state.getProperty(props::tarnvellePerformance).toString());
}

void setNotePerformance(MidiNote& note, const std::optional<Performance>& record)
{
    if (record.has_value())
        note.state.setProperty(props::tarnvellePerformance, performanceText(*record), nullptr);
    else
        note.state.removeProperty(props::tarnvellePerformance, nullptr);
}

std::optional<Performance> performanceFromBridgeNote(const juce::var& noteJson)
{
    const auto perf = noteJson.getProperty(performanceKey, {});
    if (! perf.isObject())
        return std::nullopt;
    Performance record;
    record.startTicks = numberOr(perf, startTicksKey, 0.0);
    record.durationTicks = numberOr(perf, durationTicksKey, 0.0);
    record.velocity = roundHalfAway(numberOr(perf, velocityKey, 0.0));
    record.pitch = roundHalfAway(numberOr(perf, pitchKey, 0.0));
    return record;
}

juce::var performanceToVar(const Performance& record)
{
    auto* object = new juce::DynamicObject();
    object->setProperty(startTicksKey, record.startTicks);
    object->setProperty(durationTicksKey, record.durationTicks);
    object->setProperty(velocityKey, record.velocity);
    object->setProperty(pitchKey, record.pitch);
    return juce::var(object);
}

int roundHalfAway(double value)
{
    if (! std::isfinite(value))
        return 0;
    const auto r = std::round(value);
    return (int) juce::jlimit(-2147483648.0, 2147483647.0, r);
}

int channelFromBridgeNote(const juce::var& noteJson)
{
    return roundHalfAway(numberOr(noteJson, channelKey, 0.0));
}

//==============================================================================
MidiNote* addMidiNoteWithId(MidiList& list, const juce::var& noteJson, double startBeat, double lengthBeats,
                            IdSet& usedNoteIds)
{
    MidiNote prepared(midiNoteStateWithId(noteJson, startBeat, lengthBeats, usedNoteIds));
    return list.addNote(prepared, nullptr);
}

namespace
{
// A note's state from values already read and rounded, and its claimed id.
juce::ValueTree noteState(int pitch, int velocity, double startBeat, double lengthBeats, const juce::String& id,
                          bool muted, int channel, const std::optional<Performance>& record)
{
    // A velocity of 0 is a note-off in MIDI: the softest note that sounds is 1.
    pitch = juce::jlimit(0, 127, pitch);
    velocity = juce::jlimit(1, 127, velocity);
    if (! std::isfinite(startBeat))
        startBeat = 0.0;
    if (! std::isfinite(lengthBeats) || lengthBeats <= 0.0)
        lengthBeats = 0.0;

    auto state = MidiNote::createNoteState(pitch, BeatPosition::fromBeats(startBeat), BeatDuration::fromBeats(lengthBeats),
                                           velocity, 0);
    state.setProperty(props::tarnvelleNoteId, id, nullptr);
    if (muted)
        state.setProperty(audioengine::IDs::m, true, nullptr);
    if (channel > 0)
        state.setProperty(props::tarnvelleChannel, juce::jmin(channel, 15), nullptr);
    if (record.has_value())
        state.setProperty(props::tarnvellePerformance, performanceText(*record), nullptr);
    return state;
}
juce::String givenIdOf(const juce::var& json)
{
    return json.getProperty(idKey, juce::String()).toString();
}

juce::ValueTree bridgeNoteState(const juce::var& noteJson, double startBeat, double lengthBeats, const juce::String& id)
{
    return noteState(roundHalfAway(numberOr(noteJson, pitchKey, 60.0)), roundHalfAway(numberOr(noteJson, velocityKey, 100.0)),
                     startBeat, lengthBeats, id, (bool) noteJson.getProperty(mutedKey, false),
                     channelFromBridgeNote(noteJson), performanceFromBridgeNote(noteJson));
}
} // namespace

juce::ValueTree midiNoteStateWithId(const juce::var& noteJson, double startBeat, double lengthBeats, IdSet& usedNoteIds)
{
    return bridgeNoteState(noteJson, startBeat, lengthBeats, claimMidiNoteId(givenIdOf(noteJson), usedNoteIds));
}

juce::ValueTree midiNoteStateOf(const tarnvelle::midirec::Note& note, double startBeat, double lengthBeats,
                                const juce::String& id, IdSet& usedNoteIds)
{
    // What the note's JSON carries: whole numbers as they are, and a
    // performance whose ticks read as 0 where they are not finite.
    std::optional<Performance> record;
    if (note.performance.has_value())
    {
        record = *note.performance;
        const auto finiteOrZero = [](double v) { return std::isfinite(v) ? v : 0.0; };
        record->startTicks = finiteOrZero(record->startTicks);
        record->durationTicks = finiteOrZero(record->durationTicks);
    }
    return noteState(note.pitch, note.velocity, startBeat, lengthBeats, claimMidiNoteId(id, usedNoteIds), note.muted,
                     note.channel, record);
}

bool isManagedControllerType(int type)
{
    return (type >= 0 && type <= 127) || type == MidiControllerEvent::pitchWheelType
        || type == MidiControllerEvent::channelPressureType || type == MidiControllerEvent::aftertouchType
        || type == MidiControllerEvent::programChangeType;
}

namespace
{
// What a bridge controller event of one of the five kinds stores; nothing for others.
struct ControllerFields
{
    int type = -1, value = 0, metadata = 0;
};

std::optional<ControllerFields> controllerFieldsOf(const juce::var& controllerJson)
{
    const auto type = controllerJson.getProperty(typeKey, juce::String()).toString();
    const auto value = roundHalfAway(numberOr(controllerJson, valueKey, 0.0));

    ControllerFields fields;
    const auto controllerNumber = [&]() -> int {
        if (! controllerJson.isObject() || ! controllerJson.hasProperty(controllerKey))
            return -1;
        return roundHalfAway(numberOr(controllerJson, controllerKey, -1.0));
    };

    if (type == "cc" || type == "polyPressure")
    {
        const auto number = controllerNumber();
        if (number < 0 || number > 127)
            return std::nullopt;
        fields.value = juce::jlimit(0, 127, value) * 128;
        if (type == "cc")
            fields.type = number;
        else
        {
            fields.type = MidiControllerEvent::aftertouchType;
            fields.metadata = number;
        }
    }
    else if (type == "pitchBend")
    {
        fields.type = MidiControllerEvent::pitchWheelType;
        fields.value = juce::jlimit(-8192, 8191, value) + 8192;
    }
    else if (type == "channelPressure" || type == "programChange")
    {
        fields.type = type == "channelPressure" ? MidiControllerEvent::channelPressureType
                                                : MidiControllerEvent::programChangeType;
        fields.value = juce::jlimit(0, 127, value) * 128;
    }
    else
    {
        return std::nullopt;
    }
    return fields;
}

double controllerBeatOf(double beat)
{
    return std::isfinite(beat) && beat > 0.0 ? beat : 0.0;
}

// The claimed id and the channel of an added controller event.
void writeControllerIdAndChannel(juce::ValueTree& state, const juce::var& controllerJson, const juce::String& id)
{
    state.setProperty(props::tarnvelleControllerId, id, nullptr);

    // Controller channels truncate, unlike note channels which round.
    const auto rawChannel = numberOr(controllerJson, channelKey, 0.0);
    const auto channel = (int) juce::jlimit(-2147483648.0, 2147483647.0, std::trunc(rawChannel));
    if (channel > 0)
        state.setProperty(props::tarnvelleChannel, juce::jmin(channel, 15), nullptr);
}
} // namespace

MidiControllerEvent* addMidiControllerWithId(MidiList& list, const juce::var& controllerJson, double beat,
                                             IdSet& usedControllerIds)
{
    const auto fields = controllerFieldsOf(controllerJson);
    if (! fields.has_value())
        return nullptr;

    auto* event = list.addControllerEvent(BeatPosition::fromBeats(controllerBeatOf(beat)), fields->type, fields->value,
                                          fields->metadata, nullptr);
    if (event == nullptr)
        return nullptr;
    writeControllerIdAndChannel(event->state, controllerJson, claimMidiNoteId(givenIdOf(controllerJson), usedControllerIds));
    return event;
}

namespace
{
// Pairs of (hash of a text, its index), sorted so that equal texts meet,
// lower index first within them; calls `repeat` for every index whose text
// an entry before it in that order holds. Texts are compared only where
// their hashes meet.
using HashedIndex = std::pair<size_t, size_t>;

template <typename Repeat>
void findRepeats(std::vector<HashedIndex>& entries, const std::vector<juce::String>& texts, Repeat repeat)
{
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size();)
    {
        auto end = i + 1;
        while (end < entries.size() && entries[end].first == entries[i].first)
            ++end;
        if (end - i > 1)
        {
            std::stable_sort(entries.begin() + (std::ptrdiff_t) i, entries.begin() + (std::ptrdiff_t) end,
                             [&](const HashedIndex& a, const HashedIndex& b) { return texts[a.second] < texts[b.second]; });
            for (auto k = i + 1; k < end; ++k)
                if (texts[entries[k].second] == texts[entries[k - 1].second])
                    repeat(entries[k - 1].second, entries[k].second);
        }
        i = end;
    }
}

// Fresh ids for a batch: a random start, then counted up, so that the ids
// of one batch differ from each other by their making and need no set to
// tell them apart. Each is written as the first 16 hex digits of a version 4
// UUID are (the thirteenth digit "4"), from 60 counted bits.
class FreshIds
{
public:
    FreshIds() : next((std::uint64_t) juce::Random().nextInt64()) {}

    juce::String take()
    {
        static constexpr char digits[] = "0123456789abcdef";
        const auto bits = next++ & ((std::uint64_t { 1 } << 60) - 1);
        const auto high = bits >> 12, low = bits & 0xfff;
        char text[16];
        for (int i = 0; i < 12; ++i)
            text[i] = digits[(high >> (44 - 4 * i)) & 0xf];
        text[12] = '4';
        for (int i = 0; i < 3; ++i)
            text[13 + i] = digits[(low >> (8 - 4 * i)) & 0xf];
        return juce::String(juce::CharPointer_UTF8(text), (size_t) 16);
    }

private:
    std::uint64_t next;
};

// The ids of elements claimed in their order, as claimMidiNoteId one by one
// does: the first holder of an id keeps it, later holders and elements
// without one get fresh ids that no other element holds. Found with a sort
// of the given ids' hashes instead of a set of every id, which for a long
// part costs an allocation and a cache miss per note.
std::vector<juce::String> claimIdsInOrder(std::vector<juce::String> ids)
{
    std::vector<bool> fresh(ids.size(), false);
    std::vector<HashedIndex> kept;
    kept.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
    {
        if (ids[i].isEmpty())
            fresh[i] = true;
        else
            kept.emplace_back(ids[i].hash(), i);
    }
    findRepeats(kept, ids, [&](size_t, size_t later) { fresh[later] = true; });
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const HashedIndex& e) { return fresh[e.second]; }), kept.end());
    std::sort(kept.begin(), kept.end());

    // A fresh id passes over any a kept one holds.
    const auto heldByKept = [&](const juce::String& id) {
        const auto hash = id.hash();
        for (auto at = std::lower_bound(kept.begin(), kept.end(), HashedIndex { hash, 0 });
             at != kept.end() && at->first == hash; ++at)
            if (ids[at->second] == id)
                return true;
        return false;
    };
    FreshIds freshIds;
    for (size_t i = 0; i < ids.size(); ++i)
        if (fresh[i])
            do
                ids[i] = freshIds.take();
            while (! kept.empty() && heldByKept(ids[i]));
    return ids;
}

// States with their beats, appended stably sorted by beat: equal beats keep
// the given order, as adding them one by one does.
void appendByBeat(juce::ValueTree& sequence, std::vector<std::pair<double, juce::ValueTree>>& states)
{
    const auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (! std::is_sorted(states.begin(), states.end(), earlier))
        std::stable_sort(states.begin(), states.end(), earlier);
    for (auto& [beat, state] : states)
        sequence.appendChild(state, nullptr);
}
} // namespace

void appendBridgeNotes(juce::ValueTree sequence, const juce::var& notes)
{
    const auto* array = notes.getArray();
    if (array == nullptr)
        return;
    std::vector<juce::String> given;
    given.reserve((size_t) array->size());
    for (const auto& note : *array)
        given.push_back(givenIdOf(note));
    const auto ids = claimIdsInOrder(std::move(given));

    std::vector<std::pair<double, juce::ValueTree>> states;
    states.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
    {
        const auto& note = array->getReference((int) i);
        auto state = bridgeNoteState(note, numberOr(note, startTicksKey, 0.0) / ticksPerBeat,
                                     numberOr(note, durationTicksKey, ticksPerBeat) / ticksPerBeat, ids[i]);
        const auto beat = (double) state.getProperty(audioengine::IDs::b);
        states.emplace_back(beat, std::move(state));
    }
    appendByBeat(sequence, states);
}

void appendBridgeControllers(juce::ValueTree sequence, const juce::var& controllers)
{
    const auto* array = controllers.getArray();
    if (array == nullptr)
        return;
    // Only the kinds the bridge manages are added, and only they claim ids.
    std::vector<const juce::var*> kept;
    std::vector<ControllerFields> fields;
    std::vector<juce::String> given;
    for (const auto& controller : *array)
        if (const auto read = controllerFieldsOf(controller))
        {
            kept.push_back(&controller);
            fields.push_back(*read);
            given.push_back(givenIdOf(controller));
        }
    const auto ids = claimIdsInOrder(std::move(given));

    std::vector<std::pair<double, juce::ValueTree>> states;
    states.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
    {
        const auto& controller = *kept[i];
        const auto beat = controllerBeatOf(numberOr(controller, ticksKey, 0.0) / ticksPerBeat);
        auto state = MidiControllerEvent::createControllerEvent(BeatPosition::fromBeats(beat), fields[i].type,
                                                                fields[i].value, fields[i].metadata);
        writeControllerIdAndChannel(state, controller, ids[i]);
        const auto stored = (double) state.getProperty(audioengine::IDs::b);
        states.emplace_back(stored, std::move(state));
    }
    appendByBeat(sequence, states);
}

void appendBridgeContent(juce::ValueTree sequence, const juce::var& notes, const juce::var& controllers)
{
    appendBridgeNotes(sequence, notes);
    appendBridgeControllers(sequence, controllers);
}

//==============================================================================
namespace
{
template <typename Sink>
void visitNoteFields(const MidiNote& note, Sink& sink)
{
    sink.field("id", midiNoteIdOf(note));
    sink.field("pitch", note.getNoteNumber());
    sink.field("startTicks", note.getStartBeat().inBeats() * ticksPerBeat);
    sink.field("durationTicks", note.getLengthBeats().inBeats() * ticksPerBeat);
    sink.field("velocity", note.getVelocity());
    sink.field("channel", storedChannelOf(note.state));
    if (note.isMute())
        sink.field("muted", true);
    if (const auto record = notePerformanceOf(note))
        sink.field("performance", performanceToVar(*record));
}
} // namespace

void NoteTextSink::field(const char* key, const juce::var& value)
{
    stream << (first ? "{\"" : ",\"") << key << "\":";
    first = false;
    JsonWriter::write(stream, value);
}

void visitMidiNoteFields(const MidiNote& note, NoteTextSink& sink) { visitNoteFields(note, sink); }
void visitMidiNoteFields(const MidiNote& note, NoteObjectSink& sink) { visitNoteFields(note, sink); }

juce::var noteToVar(const MidiNote& note)
{
    auto* object = new juce::DynamicObject();
    NoteObjectSink sink { *object };
    visitMidiNoteFields(note, sink);
    return juce::var(object);
}

juce::var midiControllerToVar(const MidiControllerEvent& event, double ticks)
{
    const auto type = event.getType();
    if (! isManagedControllerType(type))
        return {};

    const auto stored = event.getControllerValue();
    const auto sevenBit = juce::jlimit(0, 127, stored >> 7);

    auto* object = new juce::DynamicObject();
    object->setProperty("id", event.state.getProperty(props::tarnvelleControllerId).toString());
    if (type <= 127)
    {
        object->setProperty("type", "cc");
        object->setProperty("controller", type);
        object->setProperty("value", sevenBit);
    }
    else if (type == MidiControllerEvent::pitchWheelType)
    {
        object->setProperty("type", "pitchBend");
        object->setProperty("value", juce::jlimit(-8192, 8191, stored - 8192));
    }
    else if (type == MidiControllerEvent::channelPressureType)
    {
        object->setProperty("type", "channelPressure");
        object->setProperty("value", sevenBit);
    }
    else if (type == MidiControllerEvent::aftertouchType)
    {
        object->setProperty("type", "polyPressure");
        object->setProperty("controller", event.getMetadata());
        object->setProperty("value", sevenBit);
    }
    else
    {
        object->setProperty("type", "programChange");
        object->setProperty("value", sevenBit);
    }
    object->setProperty("ticks", ticks);
    object->setProperty("channel", storedChannelOf(event.state));
    return juce::var(object);
}

juce::Array<juce::var> midiControllerVars(MidiList& list)
{
    ensureMidiControllerIds(list);
    juce::Array<juce::var> result;
    for (auto* event : list.getControllerEvents())
    {
        auto json = midiControllerToVar(*event, event->getBeatPosition().inBeats() * ticksPerBeat);
        if (! json.isVoid())
            result.add(json);
    }
    return result;
}

juce::var serializeMidiList(MidiList& list)
{
    repairMidiNoteIds(list);
    juce::Array<juce::var> notes;
    for (auto* note : list.getNotes())
        notes.add(noteToVar(*note));

    auto* object = new juce::DynamicObject();
    object->setProperty("midiNotes", notes);
    object->setProperty("midiControllers", midiControllerVars(list));
    return juce::var(object);
}

//==============================================================================
void writeMidiNotesText(juce::OutputStream& out, MidiList& list)
{
    repairMidiNoteIds(list);
    out << "[";
    bool firstNote = true;
    for (auto* note : list.getNotes())
    {
        if (! firstNote)
            out << ",";
        firstNote = false;
        NoteTextSink sink { out };
        visitMidiNoteFields(*note, sink);
        out << "}";
    }
    out << "]";
}

void writeMidiControllersText(juce::OutputStream& out, MidiList& list)
{
    JsonWriter::write(out, juce::var(midiControllerVars(list)));
}

//==============================================================================
void writeBridgeTakes(audioengine::MidiClip& clip, const juce::var& takes, int activeTake)
{
    const auto* array = takes.getArray();
    if (array == nullptr || array->isEmpty())
        return;

    const auto n = array->size();
    for (int i = 1; i < n; ++i)
        clip.addTake();

    for (int i = 0; i < n; ++i)
    {
        auto* target = n == 1 ? &clip.getSequence() : clip.getTakeList(i);
        if (target == nullptr)
            continue;

        const auto& take = array->getReference(i);
        appendBridgeContent(target->state, take.getProperty("midiNotes", {}), take.getProperty("midiControllers", {}));
    }

    if (n > 1)
        clip.setCurrentTake(juce::jlimit(0, n - 1, activeTake));
}

//==============================================================================
namespace
{
using tarnvelle::requests::maxTimelineTicks;
using tarnvelle::requests::RequestParameters;

juce::var notAnObject(const juce::String& name)
{
    return makeEngineError("VALIDATION", name + " must be an object");
}

juce::var noteRefusal(const juce::var& note, const juce::String& name)
{
    if (! note.isObject())
        return notAnObject(name);
    // What a note cannot hold is refused, as for controllers, never clamped:
    // a pitch or velocity outside MIDI's range, a channel past the sixteenth
    // (0 is the region's own). A velocity of 0 is kept as the softest note.
    RequestParameters p(note, name);
    p.text(idKey);
    p.number(pitchKey, 60.0, 0.0, 127.0);
    p.number(startTicksKey, 0.0, 0.0, maxTimelineTicks);
    // A length of 0 or less is kept as length 0, as stored sessions may hold such notes.
    p.number(durationTicksKey, ticksPerBeat, std::numeric_limits<double>::lowest(), maxTimelineTicks);
    p.number(velocityKey, 100.0, 0.0, 127.0);
    p.flag(mutedKey);
    p.number(channelKey, 0.0, 0.0, 15.0);
    if (const auto performance = p.value(performanceKey); performance.isObject())
    {
        RequestParameters record(performance, p.nameOf(performanceKey));
        record.number(startTicksKey, 0.0, -maxTimelineTicks, maxTimelineTicks);
        record.number(durationTicksKey, 0.0, -maxTimelineTicks, maxTimelineTicks);
        record.number(velocityKey, 0.0);
        record.number(pitchKey, 0.0);
        if (! p.refused() && record.refused())
            return record.refusal();
    }
    return p.refusal();
}

juce::var controllerRefusal(const juce::var& controller, const juce::String& name)
{
    if (! controller.isObject())
        return notAnObject(name);
    // What the region cannot hold is refused, never dropped or clamped: a
    // controller number or value outside MIDI's range, an unknown type, a
    // channel past the sixteenth (0 is the region's own).
    RequestParameters p(controller, name);
    p.text(idKey);
    const auto type = p.text(typeKey);
    const bool perController = type == "cc" || type == "polyPressure";
    const bool bend = type == "pitchBend";
    if (! p.refused() && ! (perController || bend || type == "channelPressure" || type == "programChange"))
        p.refuse(p.nameOf(typeKey) + " must be \"cc\", \"polyPressure\", \"pitchBend\", \"channelPressure\" or \"programChange\"");
    p.number(valueKey, 0.0, bend ? -8192.0 : 0.0, bend ? 8191.0 : 127.0);
    if (perController && ! p.has(controllerKey))
        p.refuse(p.nameOf(controllerKey) + " must be between 0 and 127");
    p.number(controllerKey, -1.0, perController ? 0.0 : std::numeric_limits<double>::lowest(),
             perController ? 127.0 : std::numeric_limits<double>::max());
    p.number(ticksKey, 0.0, -maxTimelineTicks, maxTimelineTicks);
    p.number(channelKey, 0.0, 0.0, 15.0);
    return p.refusal();
}

juce::var noteKeyRefusal(const juce::var& key, const juce::String& name)
{
    if (! key.isObject())
        return notAnObject(name);
    RequestParameters p(key, name);
    p.text(idKey);
    p.number(pitchKey, -1.0);
    p.number(startTicksKey, -1.0);
    return p.refusal();
}

template <typename Check>
juce::var firstRefusal(const juce::var& elements, const juce::String& name, Check check)
{
    // Each element is checked without its name, which would cost more to
    // build than the check; only a refused one is checked again under it.
    if (const auto* array = elements.getArray())
        for (int i = 0; i < array->size(); ++i)
            if (! check(array->getReference(i), {}).isVoid())
                return check(array->getReference(i), name + "[" + juce::String(i) + "]");
    return {};
}
} // namespace

juce::var midiNotesRefusal(const juce::var& notes, const juce::String& name)
{
    return firstRefusal(notes, name, noteRefusal);
}

juce::var midiControllersRefusal(const juce::var& controllers, const juce::String& name)
{
    return firstRefusal(controllers, name, controllerRefusal);
}

juce::var noteKeysRefusal(const juce::var& keys, const juce::String& name)
{
    return firstRefusal(keys, name, noteKeyRefusal);
}

juce::var midiTakesRefusal(const juce::var& takes, const juce::String& name)
{
    return firstRefusal(takes, name, [](const juce::var& take, const juce::String& takeName) -> juce::var {
        if (! take.isObject())
            return notAnObject(takeName);
        if (auto refusal = midiNotesRefusal(take.getProperty("midiNotes", {}), takeName + ".midiNotes"); ! refusal.isVoid())
            return refusal;
        return midiControllersRefusal(take.getProperty("midiControllers", {}), takeName + ".midiControllers");
    });
}
} // namespace tarnvelle::midijson

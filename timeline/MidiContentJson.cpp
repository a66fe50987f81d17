#include "timeline/MidiContentJson.h"

#include "audioengine/core/Identifiers.h"
#include "engine/EditProperties.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonWriter.h"
#include "requests/RequestParameters.h"

#include <charconv>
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
// Names of a bridge note's fields, made once: a literal is looked up in the
// global string pool, under its lock, every time; a take writes its notes
// through here one by one.
const juce::Identifier idKey("id"), pitchKey("pitch"), velocityKey("velocity"), channelKey("channel"), mutedKey("muted"),
    performanceKey("performance"), startTicksKey("startTicks"), durationTicksKey("durationTicks");

double numberOr(const juce::var& object, const juce::Identifier& key, double fallback)
{
    if (! object.isObject() || ! object.hasProperty(key))
        return fallback;
    const auto value = (double) object.getProperty(key, fallback);
    return std::isfinite(value) ? value : fallback;
}

juce::String freshHexId()
{
    return juce::Uuid().toString().substring(0, 16);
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
    while (id.isEmpty() || usedIds.count(id) > 0)
        id = freshHexId();
    usedIds.insert(id);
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
// A note's state from values already read and rounded.
juce::ValueTree noteState(int pitch, int velocity, double startBeat, double lengthBeats, const juce::String& id,
                          bool muted, int channel, const std::optional<Performance>& record, IdSet& usedNoteIds)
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
    state.setProperty(props::tarnvelleNoteId, claimMidiNoteId(id, usedNoteIds), nullptr);
    if (muted)
        state.setProperty(audioengine::IDs::m, true, nullptr);
    if (channel > 0)
        state.setProperty(props::tarnvelleChannel, juce::jmin(channel, 15), nullptr);
    if (record.has_value())
        state.setProperty(props::tarnvellePerformance, performanceText(*record), nullptr);
    return state;
}
} // namespace

juce::ValueTree midiNoteStateWithId(const juce::var& noteJson, double startBeat, double lengthBeats, IdSet& usedNoteIds)
{
    return noteState(roundHalfAway(numberOr(noteJson, pitchKey, 60.0)), roundHalfAway(numberOr(noteJson, velocityKey, 100.0)),
                     startBeat, lengthBeats, noteJson.getProperty(idKey, juce::String()).toString(),
                     (bool) noteJson.getProperty(mutedKey, false), channelFromBridgeNote(noteJson),
                     performanceFromBridgeNote(noteJson), usedNoteIds);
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
    return noteState(note.pitch, note.velocity, startBeat, lengthBeats, id, note.muted, note.channel, record, usedNoteIds);
}

bool isManagedControllerType(int type)
{
    return (type >= 0 && type <= 127) || type == MidiControllerEvent::pitchWheelType
        || type == MidiControllerEvent::channelPressureType || type == MidiControllerEvent::aftertouchType
        || type == MidiControllerEvent::programChangeType;
}

MidiControllerEvent* addMidiControllerWithId(MidiList& list, const juce::var& controllerJson, double beat,
                                             IdSet& usedControllerIds)
{
    const auto type = controllerJson.getProperty("type", juce::String()).toString();
    const auto value = roundHalfAway(numberOr(controllerJson, "value", 0.0));

    int engineType = -1, engineValue = 0, metadata = 0;
    const auto controllerNumber = [&]() -> int {
        if (! controllerJson.isObject() || ! controllerJson.hasProperty("controller"))
            return -1;
        return roundHalfAway(numberOr(controllerJson, "controller", -1.0));
    };

    if (type == "cc" || type == "polyPressure")
    {
        const auto number = controllerNumber();
        if (number < 0 || number > 127)
            return nullptr;
        engineValue = juce::jlimit(0, 127, value) * 128;
        if (type == "cc")
            engineType = number;
        else
        {
            engineType = MidiControllerEvent::aftertouchType;
            metadata = number;
        }
    }
    else if (type == "pitchBend")
    {
        engineType = MidiControllerEvent::pitchWheelType;
        engineValue = juce::jlimit(-8192, 8191, value) + 8192;
    }
    else if (type == "channelPressure" || type == "programChange")
    {
        engineType = type == "channelPressure" ? MidiControllerEvent::channelPressureType
                                               : MidiControllerEvent::programChangeType;
        engineValue = juce::jlimit(0, 127, value) * 128;
    }
    else
    {
        return nullptr;
    }

    if (! std::isfinite(beat) || beat <= 0.0)
        beat = 0.0;

    auto* event = list.addControllerEvent(BeatPosition::fromBeats(beat), engineType, engineValue, metadata, nullptr);
    if (event == nullptr)
        return nullptr;

    event->state.setProperty(
        props::tarnvelleControllerId,
        claimMidiNoteId(controllerJson.getProperty("id", juce::String()).toString(), usedControllerIds), nullptr);

    // Controller channels truncate, unlike note channels which round.
    const auto rawChannel = numberOr(controllerJson, "channel", 0.0);
    const auto channel = (int) juce::jlimit(-2147483648.0, 2147483647.0, std::trunc(rawChannel));
    if (channel > 0)
        event->state.setProperty(props::tarnvelleChannel, juce::jmin(channel, 15), nullptr);
    return event;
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
    ensureMidiNoteIds(list);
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
    ensureMidiNoteIds(list);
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
        IdSet noteIds, controllerIds;
        if (const auto* notes = take.getProperty("midiNotes", {}).getArray())
            for (const auto& note : *notes)
                addMidiNoteWithId(*target, note, numberOr(note, "startTicks", 0.0) / ticksPerBeat,
                                  numberOr(note, "durationTicks", ticksPerBeat) / ticksPerBeat, noteIds);
        if (const auto* controllers = take.getProperty("midiControllers", {}).getArray())
            for (const auto& controller : *controllers)
                addMidiControllerWithId(*target, controller, numberOr(controller, "ticks", 0.0) / ticksPerBeat,
                                        controllerIds);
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
    RequestParameters p(note, name);
    p.text("id");
    p.number("pitch", 60.0);
    p.number("startTicks", 0.0, 0.0, maxTimelineTicks);
    // A length of 0 or less is kept as length 0, as stored sessions may hold such notes.
    p.number("durationTicks", ticksPerBeat, std::numeric_limits<double>::lowest(), maxTimelineTicks);
    p.number("velocity", 100.0);
    p.flag("muted");
    p.number("channel", 0.0);
    if (const auto performance = p.value("performance"); performance.isObject())
    {
        RequestParameters record(performance, p.nameOf("performance"));
        record.number("startTicks", 0.0, -maxTimelineTicks, maxTimelineTicks);
        record.number("durationTicks", 0.0, -maxTimelineTicks, maxTimelineTicks);
        record.number("velocity", 0.0);
        record.number("pitch", 0.0);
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
    p.text("id");
    const auto type = p.text("type");
    const bool perController = type == "cc" || type == "polyPressure";
    const bool bend = type == "pitchBend";
    if (! p.refused() && ! (perController || bend || type == "channelPressure" || type == "programChange"))
        p.refuse(p.nameOf("type") + " must be \"cc\", \"polyPressure\", \"pitchBend\", \"channelPressure\" or \"programChange\"");
    p.number("value", 0.0, bend ? -8192.0 : 0.0, bend ? 8191.0 : 127.0);
    if (perController && ! p.has("controller"))
        p.refuse(p.nameOf("controller") + " must be between 0 and 127");
    p.number("controller", -1.0, perController ? 0.0 : std::numeric_limits<double>::lowest(),
             perController ? 127.0 : std::numeric_limits<double>::max());
    p.number("ticks", 0.0, -maxTimelineTicks, maxTimelineTicks);
    p.number("channel", 0.0, 0.0, 15.0);
    return p.refusal();
}

juce::var noteKeyRefusal(const juce::var& key, const juce::String& name)
{
    if (! key.isObject())
        return notAnObject(name);
    RequestParameters p(key, name);
    p.text("id");
    p.number("pitch", -1.0);
    p.number("startTicks", -1.0);
    return p.refusal();
}

template <typename Check>
juce::var firstRefusal(const juce::var& elements, const juce::String& name, Check check)
{
    if (const auto* array = elements.getArray())
        for (int i = 0; i < array->size(); ++i)
            if (auto refusal = check(array->getReference(i), name + "[" + juce::String(i) + "]"); ! refusal.isVoid())
                return refusal;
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

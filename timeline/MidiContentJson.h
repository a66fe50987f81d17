#pragma once

#include "audioengine/model/MidiClip.h"
#include "audioengine/model/MidiList.h"
#include "recording/midirec/MidiTakeModel.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <unordered_set>
#include <vector>


// Stable ids and the bridge JSON of MIDI notes, controller events, lists and
// takes. Ticks are beats times 960 in both directions, never rounded.
// Message thread only.
namespace tarnvelle::midijson
{
using IdSet = std::unordered_set<juce::String>;
using Performance = tarnvelle::midirec::Performance;

// The candidate when free, else the first 16 hex digits of fresh UUIDs until
// one is free; the result joins the set.
juce::String claimMidiNoteId(const juce::String& candidate, IdSet& usedIds);

// Repair ids in sorted order: the first holder keeps a shared id, later
// holders and id-less elements get fresh ones written back.
IdSet ensureMidiNoteIds(audioengine::MidiList& list);
IdSet ensureMidiControllerIds(audioengine::MidiList& list);

juce::String midiNoteIdOf(const audioengine::MidiNote& note);
std::optional<Performance> notePerformanceOf(const audioengine::MidiNote& note);
std::optional<Performance> parsePerformanceText(const juce::String& text);
// A performance text in the plain form performanceText writes (numbers of at
// most 17 digits, whole numbers of at most 9), read directly; nothing for any
// other text, which only the general readers decide. Where it answers, the
// values are exactly what the general readers give.
std::optional<Performance> readPlainPerformanceText(juce::CharPointer_UTF8 text, size_t numBytes);
juce::String performanceText(const Performance& record);
void setNotePerformance(audioengine::MidiNote& note, const std::optional<Performance>& record);
std::optional<Performance> performanceFromBridgeNote(const juce::var& noteJson);
juce::var performanceToVar(const Performance& record);

// Rounds half away from zero, as every JSON integer read here does.
int roundHalfAway(double value);
int channelFromBridgeNote(const juce::var& noteJson);

// Appends a note read from bridge JSON; the caller turned ticks into beats.
audioengine::MidiNote* addMidiNoteWithId(audioengine::MidiList& list, const juce::var& noteJson, double startBeat,
                                         double lengthBeats, IdSet& usedNoteIds);
// The state addMidiNoteWithId adds, for adding many notes at once.
juce::ValueTree midiNoteStateWithId(const juce::var& noteJson, double startBeat, double lengthBeats, IdSet& usedNoteIds);
// The same state from a model note and its id as the bridge JSON written
// for that note would give it, without writing and reading the JSON.
juce::ValueTree midiNoteStateOf(const tarnvelle::midirec::Note& note, double startBeat, double lengthBeats,
                                const juce::String& id, IdSet& usedNoteIds);
// Appends a controller event of one of the five bridge kinds; nothing for others.
audioengine::MidiControllerEvent* addMidiControllerWithId(audioengine::MidiList& list, const juce::var& controllerJson,
                                                          double beat, IdSet& usedControllerIds);

// Bridge notes and controller events (their "startTicks", "durationTicks"
// and "ticks" read here) appended to a sequence that holds none of either
// kind yet, as adding them one by one would leave them: by beat, equal beats
// in the given order, ids claimed in the given order. Sorted once and added
// at the end, never searched for a place.
void appendBridgeContent(juce::ValueTree sequence, const juce::var& notes, const juce::var& controllers);
// Each kind alone, to a sequence that holds none of that kind yet.
void appendBridgeNotes(juce::ValueTree sequence, const juce::var& notes);
void appendBridgeControllers(juce::ValueTree sequence, const juce::var& controllers);

// Whether an engine controller type is one of the five the bridge manages.
bool isManagedControllerType(int type);

juce::var noteToVar(const audioengine::MidiNote& note);
juce::var midiControllerToVar(const audioengine::MidiControllerEvent& event, double ticks);
juce::Array<juce::var> midiControllerVars(audioengine::MidiList& list);
// {"midiNotes", "midiControllers"}, ids repaired first.
juce::var serializeMidiList(audioengine::MidiList& list);

// One walk over a note's fields in their JSON order feeds either sink, so the
// cached note text and the note object never disagree.
struct NoteTextSink
{
    juce::OutputStream& stream;
    bool first = true;
    void field(const char* key, const juce::var& value);
};

struct NoteObjectSink
{
    juce::DynamicObject& object;
    void field(const char* key, const juce::var& value) { object.setProperty(key, value); }
};

void visitMidiNoteFields(const audioengine::MidiNote& note, NoteTextSink& sink);
void visitMidiNoteFields(const audioengine::MidiNote& note, NoteObjectSink& sink);
// "[...]" of the list's notes (ids repaired first), compact.
void writeMidiNotesText(juce::OutputStream& out, audioengine::MidiList& list);
void writeMidiControllersText(juce::OutputStream& out, audioengine::MidiList& list);

// Writes take objects into a MIDI clip; with more than one, selects the active take.
void writeBridgeTakes(audioengine::MidiClip& clip, const juce::var& takes, int activeTake);

// Checks of bridge content before anything is written: the VALIDATION error
// of the first element that cannot be used, naming it by its path (for
// example "midiNotes[3].durationTicks"), or void when all can. An element
// must be an object whose fields have their types; a note starts on the
// timeline and lasts longer than 0 ticks. A value that is not an array is
// void here: the operations give it the meaning their contract gives it.
juce::var midiNotesRefusal(const juce::var& notes, const juce::String& name);
juce::var midiControllersRefusal(const juce::var& controllers, const juce::String& name);
juce::var noteKeysRefusal(const juce::var& keys, const juce::String& name);
// Takes: each an object whose "midiNotes" and "midiControllers" pass the checks above.
juce::var midiTakesRefusal(const juce::var& takes, const juce::String& name);
} // namespace tarnvelle::midijson

// The MIDI take model and its composers, on plain data: filtering, cutting to
// the record range, the settings JSON, composition into existing regions and
// the loop-pass composers.
#include "recording/MidiRecordSettingsJson.h"
#include "recording/midirec/MidiTakeModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace tarnvelle::midirec;

namespace
{
// Velocity is fixed at 100, and the channel, mute flag and performance keep their defaults. A test
// that needs other values sets them on the returned note, as someNote does further down.
Note note(double start, double length, int pitch = 60, const char* id = "")
{
    Note n;
    n.id = id;
    n.pitch = pitch;
    n.startTicks = start;
    n.durationTicks = length;
    n.velocity = 100;
    return n;
}

// The value is fixed at 64. Callers pass -1 as the number for kinds of event that have no
// controller number, and laneKey then leaves that part of the key empty.
Controller event(const char* type, int number, double ticks, int channel = 0, const char* id = "")
{
    Controller c;
    c.id = id;
    c.type = type;
    c.controller = number;
    c.ticks = ticks;
    c.channel = channel;
    c.value = 64;
    return c;
}

// The two ends bound the recording in timeline ticks, and the notes and events are given in
// timeline ticks too. Nothing is cut or sorted here, so a test can hand over content outside the
// range on purpose.
Take take(double start, double end, std::vector<Note> notes = {}, std::vector<Controller> events = {})
{
    Take t;
    t.recordStartTicks = start;
    t.recordEndTicks = end;
    t.notes = std::move(notes);
    t.controllers = std::move(events);
    return t;
}

// Notes and events of a region are in local ticks: a local tick sounds at local + start - offset.
// With start 7680 and offset 960, local 960 sounds at 7680, right at the region's left edge. The
// looped flag keeps its default and is set afterwards where a test needs it.
Region region(const char* id, double start, double end, double offset = 0.0, std::vector<Note> notes = {},
              std::vector<Controller> events = {})
{
    Region r;
    r.id = id;
    r.startTicks = start;
    r.endTicks = end;
    r.offsetTicks = offset;
    r.notes = std::move(notes);
    r.controllers = std::move(events);
    return r;
}

// Keeps the order of the notes, so comparing the result checks sorting as well as position. The
// ticks are whatever the holder uses: local for a changed region, counted from the region's start
// for a new one.
std::vector<double> starts(const std::vector<Note>& notes)
{
    std::vector<double> out;
    for (auto& n : notes)
        out.push_back(n.startTicks);
    return out;
}

std::vector<double> ticksOf(const std::vector<Controller>& events)
{
    std::vector<double> out;
    for (auto& e : events)
        out.push_back(e.ticks);
    return out;
}

std::vector<juce::String> ids(const std::vector<Controller>& events)
{
    std::vector<juce::String> out;
    for (auto& e : events)
        out.push_back(e.id);
    return out;
}

// Sets only the two merge fields, so the input filter stays at its default, which lets all
// messages through.
Settings mergeSettings(MergeReleaseMode mode)
{
    Settings s;
    s.merge = true;
    s.mergeReleaseMode = mode;
    return s;
}
} // namespace

TEST(MidiTakeModel, InputFilterKeepsWhatItsModeAndTypesAllow)
{
    // The event list holds two names for controller events, "cc" and "controllers", and two that
    // no filter type governs there, "notes" and "sysex". Those last two must survive each case
    // below.
    const auto all = take(0, 1000, { note(0, 10) },
                          { event("cc", 1, 0), event("controllers", 7, 0), event("pitchBend", -1, 0),
                            event("programChange", -1, 0), event("notes", -1, 0), event("sysex", -1, 0) });
    struct Case
    {
        InputFilter::Mode mode;
        std::vector<MessageType> types;
        size_t notes;
        std::vector<juce::String> kept;   // types of the events left
    };
    // Reading the cases: "only" with no types drops the note and the governed events but leaves
    // "notes" and "sysex". "allExcept notes" drops the one real note and still keeps the event
    // whose type reads "notes", because that filter type acts on the note list and not on the
    // event list.
    const std::vector<Case> cases {
        { InputFilter::Mode::all, {}, 1, { "cc", "controllers", "pitchBend", "programChange", "notes", "sysex" } },
        { InputFilter::Mode::only, { MessageType::controllers }, 0, { "cc", "controllers", "notes", "sysex" } },
        { InputFilter::Mode::only, {}, 0, { "notes", "sysex" } },
        { InputFilter::Mode::allExcept, { MessageType::notes }, 0,
          { "cc", "controllers", "pitchBend", "programChange", "notes", "sysex" } },
        { InputFilter::Mode::allExcept, { MessageType::pitchBend, MessageType::programChange }, 1,
          { "cc", "controllers", "notes", "sysex" } },
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        InputFilter filter { cases[i].mode, cases[i].types };
        const auto filtered = applyInputFilter(all, filter);
        EXPECT_EQ(filtered.notes.size(), cases[i].notes) << i;
        std::vector<juce::String> kept;
        for (auto& e : filtered.controllers)
            kept.push_back(e.type);
        EXPECT_EQ(kept, cases[i].kept) << i;
        // Filtering must leave the record range alone, since composing clears and fills by that
        // range even when no content is left.
        EXPECT_EQ(filtered.recordEndTicks, 1000.0);
    }
}

TEST(MidiTakeModel, ClampingCutsNotesAndEventsToTheRecordRange)
{
    // The range is half open, 1000 <= tick < 2000. The note at 800 lasts until 1200, so its first
    // 200 ticks are cut and it becomes 1000 with length 200. The note at 1900 would last until
    // 2400 and keeps 100. Events have no length, so they are either kept or dropped whole.
    const auto clamped = clampToRecordRange(take(1000, 2000,
                                                 { note(500, 500, 1),     // ends at the record start
                                                   note(2000, 100, 2),    // starts at the record end
                                                   note(800, 400, 3),     // starts before, ends inside
                                                   note(1500, 0, 4),      // empty
                                                   note(1900, 500, 5) },  // runs past the end
                                                 { event("cc", 1, 1000, 0, "at-start"), event("cc", 1, 2000, 0, "at-end"),
                                                   event("cc", 1, 999.5, 0, "before") }));
    // The size is asserted rather than expected because the lines below index the notes and would
    // read past the end if fewer were left.
    ASSERT_EQ(clamped.notes.size(), 2u);
    EXPECT_EQ(clamped.notes[0].pitch, 3);
    EXPECT_EQ(clamped.notes[0].startTicks, 1000.0);
    EXPECT_EQ(clamped.notes[0].durationTicks, 200.0);
    EXPECT_EQ(clamped.notes[1].pitch, 5);
    EXPECT_EQ(clamped.notes[1].durationTicks, 100.0);
    EXPECT_EQ(ids(clamped.controllers), (std::vector<juce::String> { "at-start" }));
}

TEST(MidiTakeModel, LaneKeysAndStableOrderings)
{
    // A lane key is type, number and channel joined by colons. Composing uses it to decide which
    // existing events a take overwrites, so two channels must give two keys.
    EXPECT_EQ(laneKey(event("cc", 64, 0)), "cc:64:0");
    EXPECT_EQ(laneKey(event("pitchBend", -1, 0, 3)), "pitchBend::3");

    // Notes go by start, then by pitch, then by given order: c starts at 5; b and d tie at start
    // 10 and pitch 60 and keep their order; a has pitch 64 and comes last.
    std::vector<Note> notes { note(10, 1, 64, "a"), note(10, 1, 60, "b"), note(5, 1, 70, "c"), note(10, 1, 60, "d") };
    sortNotes(notes);
    juce::StringArray order;
    for (auto& n : notes)
        order.add(n.id);
    EXPECT_EQ(order.joinIntoString(","), "c,b,d,a");

    // Controllers go by tick alone. x and z tie at 10 and stay as given, although z has the lower
    // controller number.
    std::vector<Controller> events { event("cc", 2, 10, 0, "x"), event("cc", 1, 5, 0, "y"), event("cc", 0, 10, 0, "z") };
    sortControllers(events);
    EXPECT_EQ(ids(events), (std::vector<juce::String> { "y", "x", "z" }));
}

// Sorting notes gives what a stable sort gives, ties in their given order,
// whatever shape the input has: in order, two ordered runs (a region's notes
// with a take's appended), runs with ties across them, no order at all.
TEST(MidiTakeModel, SortingNotesEqualsAStableSortForEveryShapeOfInput)
{
    // The fixed seed makes the same build draw the same pitches on each run, so a failure can be
    // repeated.
    juce::Random random(7);
    // Pitches are drawn from 60 to 62. A step above 0 gives rising, distinct starts within the
    // run; with step 0 the notes all share one start, and only pitch and given order tell them
    // apart.
    const auto run = [&](int count, int start, int step) {
        std::vector<Note> notes;
        for (int i = 0; i < count; ++i)
            notes.push_back(note(start + i * step, 1, 60 + random.nextInt(3)));
        return notes;
    };
    // Appends the second run without sorting, which is the shape a region's notes have after a
    // take's notes were pushed behind them. The first run is taken by value, so the calls can be
    // nested for three runs.
    const auto join = [](std::vector<Note> a, const std::vector<Note>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::pair<const char*, std::vector<Note>>> cases {
        { "empty", {} },
        { "in order with ties", run(50, 0, 0) },
        { "in order", run(200, 0, 10) },
        { "two runs", join(run(200, 0, 10), run(30, 5, 60)) },
        { "two runs tying across", join(run(100, 0, 10), run(100, 0, 10)) },
        { "second run first", join(run(30, 1000, 10), run(30, 0, 10)) },
        { "three runs", join(join(run(20, 0, 10), run(20, 0, 10)), run(20, 0, 10)) },
        { "no order", [&] {
              // 300 notes fall on 40 starts times 3 pitches, which is 120 possible places, so full
              // ties are certain to occur.
              std::vector<Note> notes;
              for (int i = 0; i < 300; ++i)
                  notes.push_back(note(random.nextInt(40), 1, 60 + random.nextInt(3)));
              return notes;
          }() },
    };
    for (const auto& [name, input] : cases)
    {
        SCOPED_TRACE(name);
        auto notes = input;
        // The ids are given before the copy for the expected order is made, so both sorts start
        // from the same notes and a note's id is its original position.
        for (size_t i = 0; i < notes.size(); ++i)
            notes[i].id = juce::String((int) i);   // tells ties apart
        auto expected = notes;
        // byStart is the yardstick here: sortNotes may take any route it likes as long as it ends
        // in the order a stable sort with this comparison gives.
        std::stable_sort(expected.begin(), expected.end(), byStart);
        sortNotes(notes);
        ASSERT_EQ(notes.size(), expected.size());
        for (size_t i = 0; i < notes.size(); ++i)
            EXPECT_EQ(notes[i].id, expected[i].id) << i;
    }
}

// Note ids are held in place up to a length and as strings beyond it: either
// way an id reads back as given, equals the texts and ids it was made from,
// and differs from every other, whichever way it was held before.
TEST(MidiTakeModel, NoteIdsReadAndCompareAsTheirTextsAtEveryLength)
{
    // In UTF-8 bytes the lengths are 0, 1, 16, 22, 23, 42, 9 and 24. The last text is 24 bytes but
    // only 8 characters, so counting characters instead of bytes would take it for a short one.
    // The long ASCII texts share their first 16 characters, which catches a comparison that stops
    // early.
    const juce::String texts[] = { "", "a", "0123456789abcdef", "0123456789abcdef012345", "0123456789abcdef0123456",
                                   "0123456789abcdef0123456789abcdef0123456789", juce::CharPointer_UTF8("n\xc3\xb6te-\xe2\x99\xaa"),
                                   juce::CharPointer_UTF8("\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa") };
    // Declared outside the loop so that one object is overwritten by each text in turn, going from
    // short to long, from 42 bytes back to 9, and up again to 24.
    NoteId reused;
    for (const auto& text : texts)
    {
        SCOPED_TRACE(text);
        const NoteId id(text);
        EXPECT_EQ(id.toString(), text);
        EXPECT_EQ(id.isEmpty(), text.isEmpty());
        EXPECT_TRUE(id == text);
        // Built from raw UTF-8 instead of a juce::String: both ways of making an id have to give
        // equal ids, also for the texts with multi-byte characters.
        EXPECT_TRUE(id == NoteId(text.toRawUTF8()));
        Note a, b;
        // Goes through assignment from a text and then copy assignment between notes, which are
        // other paths than the constructor tested above.
        a.id = text;
        b = a;
        EXPECT_TRUE(b.id == a.id);
        EXPECT_EQ(juce::String(b.id), text);
        reused = text;   // over whatever the last text left there
        EXPECT_TRUE(reused == id);
        // Compares each text with the seven others, both as a plain text and as an id, so a
        // mismatch between ids of different lengths is covered in both directions.
        for (const auto& other : texts)
            if (other != text)
            {
                EXPECT_FALSE(id == other) << other;
                EXPECT_FALSE(id == NoteId(other)) << other;
            }
    }
    // At this point the object holds the 24-byte text. Clearing it has to leave an id equal to a
    // newly made one, with no trace of the earlier text.
    reused.clear();
    EXPECT_TRUE(reused.isEmpty() && reused == NoteId());
}

TEST(MidiTakeModel, SettingsJsonIsReadByTheRulesAndReportedInTableOrder)
{
    // The true asks JUCE for JSON on a single line, so whole reports can be compared as text,
    // including the order of their keys.
    const auto report = [](const Settings& s) { return juce::JSON::toString(tarnvelle::MidiRecordSettingsJson::report(s), true); };
    const juce::String defaults
        = R"({"merge": false, "mergeReleaseMode": "touch", "waitForNote": false, "inputFilter": {"mode": "all", "types": []}})";
    EXPECT_EQ(report({}), defaults);

    // Texts that change nothing.
    for (auto* text : { R"({"mergeReleaseMode": "hold"})", R"({"merge": "true", "waitForNote": 1})",
                        R"({"inputFilter": "notes"})", R"({"inputFilter": {"mode": "some", "types": "notes"}})", "[1]",
                        R"("merge")" })
    {
        // A fresh object for each text, so that one text cannot hide what another one changed.
        // Values of the wrong type are not converted: the string "true" and the number 1 leave
        // their flags as they were.
        Settings s;
        tarnvelle::MidiRecordSettingsJson::read(juce::JSON::parse(text), s);
        EXPECT_EQ(report(s), defaults) << text;
    }

    Settings s;
    tarnvelle::MidiRecordSettingsJson::read(
        juce::JSON::parse(R"({"merge": true, "mergeReleaseMode": "latch",
                              "inputFilter": {"mode": "allExcept", "types": ["programChange", "pitchBend", "pitchBend", "bogus", 3]}})"),
        s);
    // Reading keeps the order given, takes the repeated pitchBend once, and skips both the unknown
    // name and the number 3.
    EXPECT_EQ(s.inputFilter.types, (std::vector<MessageType> { MessageType::programChange, MessageType::pitchBend }));
    // The report lists the types in its own fixed order, so pitchBend comes before programChange
    // although it was read after it.
    EXPECT_EQ(report(s), R"({"merge": true, "mergeReleaseMode": "latch", "waitForNote": false, "inputFilter": {"mode": "allExcept", "types": ["pitchBend", "programChange"]}})");

    // ["pitchBend", "pitchBend", "bogus"] names one type; an empty array empties the list.
    tarnvelle::MidiRecordSettingsJson::read(juce::JSON::parse(R"({"inputFilter": {"types": ["pitchBend", "pitchBend", "bogus"]}})"), s);
    // Read into the same settings as before: the array given replaces the old list and is not
    // added to it, so programChange is gone.
    EXPECT_EQ(s.inputFilter.types, (std::vector<MessageType> { MessageType::pitchBend }));
    tarnvelle::MidiRecordSettingsJson::read(juce::JSON::parse(R"({"inputFilter": {"types": []}})"), s);
    EXPECT_TRUE(s.inputFilter.types.empty());
    // The last two texts carry no mode, and a key that is absent leaves its setting unchanged, so
    // the mode from the first text is still there.
    EXPECT_EQ(s.inputFilter.mode, InputFilter::Mode::allExcept);
}

TEST(TakeComposer, WorkedCaseReplacesOverlapsAndFillsTheHole)
{
    // R1 0..3840 and R2 7680..11520 (offset 960); the take covers 1920..9600.
    const std::vector<Region> regions {
        region("R2", 7680, 11520, 960, { note(500, 100, 1, "r2-before"), note(960, 100, 2, "r2-in"), note(2880, 100, 3, "r2-after") }),
        region("R1", 0, 3840, 0, { note(100, 3000, 4, "r1-across"), note(1920, 10, 5, "r1-in"), note(3000, 10, 6, "r1-in2") }),
    };
    // The default settings replace. In R1 the part from 1920 to 3840 is cleared, in R2 the part
    // from 7680 to 9600. R2's local ticks sound 6720 later: r2-in at 960 is at 7680 and goes,
    // while r2-after at 2880 is at 9600, the exclusive end, and stays.
    const auto result = compose(regions, take(1920, 9600, { note(2000, 100, 60), note(5000, 100, 61), note(8000, 100, 62) }), {});

    ASSERT_EQ(result.changedRegions.size(), 2u);
    const auto& r1 = result.changedRegions[0];
    const auto& r2 = result.changedRegions[1];
    // Changed regions come back ordered by start, although R2 was given first.
    EXPECT_EQ(r1.id, "R1");
    EXPECT_EQ(r2.id, "R2");
    EXPECT_EQ(starts(r1.notes), (std::vector<double> { 100, 2000 }));   // the note sounding across stays whole
    EXPECT_EQ(r1.notes[0].durationTicks, 3000.0);
    // r2-before, at local 500, would sound at 7220. That is inside the take but before R2 begins,
    // so it is kept. The take's note at 8000 lands at 8000 - 7680 + 960 = 1280.
    EXPECT_EQ(starts(r2.notes), (std::vector<double> { 500, 1280, 2880 }));
    // A recorded note gets its performance when it is placed, holding the start in the region's
    // local ticks and not the timeline tick 8000.
    ASSERT_TRUE(r2.notes[1].performance.has_value());
    EXPECT_EQ(r2.notes[1].performance->startTicks, 1280.0);
    EXPECT_EQ(r2.notes[1].performance->pitch, 62);

    // The hole between the two regions becomes a region of its own. The note at 5000 starts inside
    // it and is counted from its start: 5000 - 3840 = 1160.
    ASSERT_EQ(result.newRegions.size(), 1u);
    EXPECT_EQ(result.newRegions[0].startTicks, 3840.0);
    EXPECT_EQ(result.newRegions[0].endTicks, 7680.0);
    EXPECT_EQ(starts(result.newRegions[0].notes), (std::vector<double> { 1160 }));
}

TEST(TakeComposer, MergeOverwritesRecordedLanesByReleaseMode)
{
    // Existing CC 1 and CC 64 events, and CC 7 that the take does not touch.
    std::vector<Controller> existing;
    // The ticks sit on both sides of each limit: 500 is before the first recorded event, 2000 is
    // exactly at the last one, and 4999 and 5000 are on either side of the record end.
    for (double t : { 500.0, 1000.0, 1500.0, 2000.0, 3000.0, 4999.0, 5000.0 })
    {
        // Each id carries its lane and tick, so what is left can be picked out by prefix. The
        // temporary string lives until the end of the statement, and event has copied the text by
        // then.
        existing.push_back(event("cc", 1, t, 0, ("cc1@" + juce::String(t)).toRawUTF8()));
        existing.push_back(event("cc", 64, t, 0, ("cc64@" + juce::String(t)).toRawUTF8()));
    }
    existing.push_back(event("cc", 1, 1500, 1, "cc1-ch1"));
    existing.push_back(event("cc", 7, 1500, 0, "cc7"));
    // The region starts at 0 without an offset, so its local ticks equal timeline ticks and the
    // numbers below can be read directly.
    const std::vector<Region> regions { region("R", 0, 10000, 0, { note(1200, 10, 40, "kept") }, existing) };

    const auto recorded = take(0, 5000, { note(1300, 10, 41) },
                               { event("cc", 1, 1000, 0, "new1a"), event("cc", 1, 2000, 0, "new1b"),
                                 event("cc", 64, 1000, 0, "new64a"), event("cc", 64, 2000, 0, "new64b") });

    // Composes anew for each mode and returns the ticks of the existing events that are left.
    // Recorded events have ids that start with "new", so they are not counted. The note check
    // inside holds for all modes: merging adds the take's note and leaves the existing one.
    const auto remaining = [&](MergeReleaseMode mode, const juce::String& prefix) {
        const auto result = compose(regions, recorded, mergeSettings(mode));
        EXPECT_EQ(result.changedRegions.size(), 1u);
        EXPECT_TRUE(result.newRegions.empty());
        std::vector<double> left;
        for (auto& e : result.changedRegions[0].controllers)
            if (e.id.startsWith(prefix))
                left.push_back(e.ticks);
        EXPECT_EQ(starts(result.changedRegions[0].notes), (std::vector<double> { 1200, 1300 }));
        return left;
    };

    // CC 1 (ordinary lane): from its first recorded event to the record end, exclusive.
    EXPECT_EQ(remaining(MergeReleaseMode::latch, "cc1@"), (std::vector<double> { 500, 5000 }));
    // Touch makes no difference to an ordinary lane: ticks from 1000 up to but not including 5000
    // go in both modes, so 4999 is removed and 5000 stays.
    EXPECT_EQ(remaining(MergeReleaseMode::touch, "cc1@"), (std::vector<double> { 500, 5000 }));
    // CC 64 (switch lane): first to last recorded event, inclusive, unless latched.
    EXPECT_EQ(remaining(MergeReleaseMode::touch, "cc64@"), (std::vector<double> { 500, 3000, 4999, 5000 }));
    // Existing events at 1000, 1500 and 2000 lie within the recorded span and go. 3000 and 4999
    // come after the last recorded event and are kept.
    EXPECT_EQ(remaining(MergeReleaseMode::latchUntilNextEvent, "cc64@"), (std::vector<double> { 500, 3000, 4999, 5000 }));
    // Latched, the switch lane is treated like an ordinary one, and 3000 and 4999 are overwritten
    // as well.
    EXPECT_EQ(remaining(MergeReleaseMode::latch, "cc64@"), (std::vector<double> { 500, 5000 }));
    // Other channels and controllers stay.
    EXPECT_EQ(remaining(MergeReleaseMode::latch, "cc1-ch1").size(), 1u);
    EXPECT_EQ(remaining(MergeReleaseMode::latch, "cc7").size(), 1u);
}

TEST(TakeComposer, EdgeCasesOfPlacement)
{
    struct Case
    {
        const char* name;
        std::vector<Region> regions;
        Take recorded;
        Settings settings;
        // Ids of the regions expected in changedRegions, in order. A region that neither loses nor
        // gains anything must not appear.
        std::vector<juce::String> changed;
        // Start and end of the regions expected to be created, in order.
        std::vector<std::pair<double, double>> created;
    };
    Region looped = region("L", 0, 4000, 0, { note(100, 10) });
    // A looped region is neither cleared nor filled and does not count as covering its span, so
    // the take creates a new region across it.
    looped.looped = true;
    // Empty braces for the settings mean replace, with all input let through. In the "merge" case
    // A keeps its note at 600 and gains none, since the take's only note is at 2000, so only the
    // hole from 1000 to 4000 is reported. In the last case the empty take still removes the note
    // at 600, and the one at 100, before the range, stays.
    const std::vector<Case> cases {
        { "no regions", {}, take(960, 4800, { note(1000, 10) }), {}, {}, { { 960, 4800 } } },
        { "empty take", {}, take(960, 4800), {}, {}, {} },
        { "filtered to nothing", {}, take(960, 4800, { note(1000, 10) }),
          Settings { false, MergeReleaseMode::touch, false, { InputFilter::Mode::only, {} } }, {}, {} },
        { "looped region is untouched", { looped }, take(0, 2000, { note(500, 10) }), {}, {}, { { 0, 2000 } } },
        { "region ends inside the range", { region("A", 0, 2000) }, take(1000, 5000, { note(1500, 10), note(3000, 10) }), {},
          { "A" }, { { 2000, 5000 } } },
        { "hole without content makes no region", { region("A", 0, 1000), region("B", 3000, 5000) },
          take(500, 4000, { note(600, 10), note(3500, 10) }), {}, { "A", "B" }, {} },
        { "merge, no lanes, nothing inside", { region("A", 0, 1000, 0, { note(600, 10) }) },
          take(500, 4000, { note(2000, 10) }), mergeSettings(MergeReleaseMode::touch), {}, { { 1000, 4000 } } },
        { "replace an empty take still clears", { region("A", 0, 4000, 0, { note(600, 10), note(100, 10) }) },
          take(500, 4000), {}, { "A" }, {} },
    };

    for (const auto& c : cases)
    {
        const auto result = compose(c.regions, c.recorded, c.settings);
        std::vector<juce::String> changed;
        for (auto& r : result.changedRegions)
            changed.push_back(r.id);
        EXPECT_EQ(changed, c.changed) << c.name;
        std::vector<std::pair<double, double>> created;
        for (auto& r : result.newRegions)
            created.emplace_back(r.startTicks, r.endTicks);
        EXPECT_EQ(created, c.created) << c.name;
    }

    // A note is placed whole in the region it starts in, the earlier of two
    // overlapping regions, converted with its offset; an existing performance stays.
    auto played = note(1500, 5000, 60);
    // Four values that no placement here would compute, so it shows at once if they were
    // overwritten.
    played.performance = Performance { 1, 2, 3, 4 };
    // Tick 1500 lies in both regions. A starts earlier and takes the note, although B is given
    // first, and the offset puts it at 1500 - 0 + 480 = 1980.
    const auto result = compose({ region("B", 1000, 3000, 0), region("A", 0, 2000, 480) }, take(0, 3000, { played }), {});
    // B gains nothing and loses nothing, so it is not listed.
    ASSERT_EQ(result.changedRegions.size(), 1u);
    ASSERT_EQ(result.changedRegions[0].id, "A");
    ASSERT_EQ(result.changedRegions[0].notes.size(), 1u);
    EXPECT_EQ(result.changedRegions[0].notes[0].startTicks, 1980.0);
    // The note would last until 6500 and is cut at 3000, the record end, which leaves 1500. It
    // still runs past A's own end at 2000.
    EXPECT_EQ(result.changedRegions[0].notes[0].durationTicks, 1500.0);   // cut to the record range only
    EXPECT_EQ(result.changedRegions[0].notes[0].performance->startTicks, 1.0);
}

namespace
{
// The composition step by step as the rules read, copying every region and
// the take: what compose, which copies only what it can change, must equal.
Result composedStepByStep(const std::vector<Region>& regions, const Take& take, const Settings& settings)
{
    // Filtering comes before anything is looked at, so a filtered event opens no lane and
    // overwrites nothing. The range itself is kept, which is why a take emptied by the filter can
    // still clear notes in replace mode.
    const auto t = clampToRecordRange(applyInputFilter(take, settings.inputFilter));
    const double S = t.recordStartTicks, E = t.recordEndTicks;
    auto working = regions;
    // Stable, so regions with the same start keep their given order. That order decides which of
    // them receives a note that both could hold.
    std::stable_sort(working.begin(), working.end(), [](const Region& a, const Region& b) { return a.startTicks < b.startTicks; });
    // Positions in the sorted copy, in start order. Regions that only touch the range at S or E
    // are left out, as are looped ones. The copy is not resized from here on, so references and
    // pointers into it stay valid.
    std::vector<size_t> changeable;
    for (size_t i = 0; i < working.size(); ++i)
        if (! working[i].looped && working[i].startTicks < E && working[i].endTicks > S)
            changeable.push_back(i);
    struct Lane { double first, last; bool isSwitch; };
    std::map<juce::String, Lane> lanes;
    for (const auto& c : t.controllers)
    {
        // Only "cc" events numbered 64 to 69 count as switches, and in latch mode none do. The
        // type has to match too, since other kinds of event can carry the same numbers.
        const bool isSwitch = settings.mergeReleaseMode != MergeReleaseMode::latch && c.type == "cc" && c.controller >= 64
                              && c.controller <= 69;
        // The first event seen seeds both ends of the lane. The min and max below then widen it,
        // because the take's events may come out of time order and the first one seen need not be
        // the earliest.
        auto [lane, fresh] = lanes.try_emplace(laneKey(c), Lane { c.ticks, c.ticks, isSwitch });
        lane->second.first = std::min(lane->second.first, c.ticks);
        lane->second.last = std::max(lane->second.last, c.ticks);
    }
    std::set<size_t> changed;
    for (auto index : changeable)
    {
        auto& r = working[index];
        // The part of the region that the take covers. Replacing is limited to it, so local
        // content hidden before the region's start survives.
        const double oS = std::max(r.startTicks, S), oE = std::min(r.endTicks, E);
        // Converts a local tick to the timeline. The placement further down applies the inverse.
        const auto u = [&](double local) { return local + r.startTicks - r.offsetTicks; };
        // Between here and the size check content is only removed, so a different size is enough
        // to tell that the region changed.
        const auto notesBefore = r.notes.size(), eventsBefore = r.controllers.size();
        if (! settings.merge)
        {
            std::erase_if(r.notes, [&](const Note& n) { return oS <= u(n.startTicks) && u(n.startTicks) < oE; });
            std::erase_if(r.controllers, [&](const Controller& c) { return oS <= u(c.ticks) && u(c.ticks) < oE; });
        }
        else
            std::erase_if(r.controllers, [&](const Controller& c) {
                // Merging leaves existing notes alone and removes only events of lanes the take
                // recorded. Unlike the replace branch, this is not limited to the covered part: in
                // a region at 1000 with offset 240, an event at local 0 counts as tick 760 and
                // goes if its lane began at 500.
                const auto lane = lanes.find(laneKey(c));
                if (lane == lanes.end())
                    return false;
                return lane->second.isSwitch ? lane->second.first <= u(c.ticks) && u(c.ticks) <= lane->second.last
                                             : lane->second.first <= u(c.ticks) && u(c.ticks) < E;
            });
        if (r.notes.size() != notesBefore || r.controllers.size() != eventsBefore)
            changed.insert(index);
    }
    // Finds the first region, in start order, that contains the tick, with its end excluded. It
    // also marks that region as changed, so it may only be called for something that is then
    // placed there.
    const auto holding = [&](double tick) -> Region* {
        for (auto index : changeable)
            if (working[index].startTicks <= tick && tick < working[index].endTicks)
            {
                changed.insert(index);
                return &working[index];
            }
        return nullptr;
    };
    std::vector<Note> asideNotes;
    std::vector<Controller> asideEvents;
    // Taken by copy, because the start is rewritten to local ticks while the take itself must stay
    // as it was.
    for (auto n : t.notes)
    {
        if (auto* r = holding(n.startTicks))
        {
            n.startTicks = n.startTicks - r->startTicks + r->offsetTicks;
            // Filled after the start was converted and the length cut, so it records the note as
            // placed. A performance the note already has is kept.
            if (! n.performance)
                n.performance = Performance { n.startTicks, n.durationTicks, n.velocity, n.pitch };
            r->notes.push_back(n);
        }
        else
            asideNotes.push_back(n);
    }
    for (auto c : t.controllers)
    {
        if (auto* r = holding(c.ticks))
        {
            c.ticks = c.ticks - r->startTicks + r->offsetTicks;
            r->controllers.push_back(c);
        }
        else
            asideEvents.push_back(c);
    }
    // The take's content was pushed behind the region's own, and a stable sort keeps it there on a
    // tie. Regions that did not change are sorted too, which does no harm as they are not
    // returned.
    for (auto index : changeable)
    {
        std::stable_sort(working[index].notes.begin(), working[index].notes.end(), byStart);
        std::stable_sort(working[index].controllers.begin(), working[index].controllers.end(), byTicks);
    }
    std::vector<std::pair<double, double>> gaps;
    // Sweeps from the record start to the record end over the covered parts; whatever lies between
    // the cursor and the next part is a gap.
    double cursor = S;
    for (auto index : changeable)
    {
        const double oS = std::max(working[index].startTicks, S), oE = std::min(working[index].endTicks, E);
        if (cursor < oS)
            gaps.emplace_back(cursor, oS);
        // The max matters when one region lies inside another. With regions 0 to 4000 and 1000 to
        // 2000 and a take up to 5000, the cursor stays at 4000 after the second one, and the gap
        // is 4000 to 5000 rather than 2000 to 5000.
        cursor = std::max(cursor, oE);
    }
    if (cursor < E)
        gaps.emplace_back(cursor, E);
    Result result;
    for (const auto& [A, B] : gaps)
    {
        NewRegion r { A, B, {}, {} };
        for (auto n : asideNotes)
            if (A <= n.startTicks && n.startTicks < B)
            {
                // A new region has no offset, so taking off the gap's start is the whole
                // conversion. The performance is filled after it and so holds the shifted start.
                n.startTicks -= A;
                if (! n.performance)
                    n.performance = Performance { n.startTicks, n.durationTicks, n.velocity, n.pitch };
                r.notes.push_back(n);
            }
        for (auto c : asideEvents)
            if (A <= c.ticks && c.ticks < B)
            {
                c.ticks -= A;
                r.controllers.push_back(c);
            }
        // A gap without content makes no region, so silence in the take leaves the hole open.
        if (r.notes.empty() && r.controllers.empty())
            continue;
        std::stable_sort(r.notes.begin(), r.notes.end(), byStart);
        std::stable_sort(r.controllers.begin(), r.controllers.end(), byTicks);
        result.newRegions.push_back(std::move(r));
    }
    // Goes through the positions in start order, so the changed regions come back sorted by start
    // and not in the order they were given.
    for (auto index : changeable)
        if (changed.count(index) != 0)
            result.changedRegions.push_back(working[index]);
    return result;
}

// Writes each field out so that two results can be compared as one text and a failure shows both
// in full. Ticks have nine decimals, so smaller rounding differences between two ways of computing
// them do not count.
juce::String describe(const std::vector<Note>& notes, const std::vector<Controller>& events)
{
    juce::StringArray out;
    for (const auto& n : notes)
        out.add(n.id.toString() + "/" + juce::String(n.pitch) + "@" + juce::String(n.startTicks, 9) + "+" + juce::String(n.durationTicks, 9)
                + "v" + juce::String(n.velocity) + "c" + juce::String(n.channel) + (n.muted ? "m" : "")
                + (n.performance ? "p" + juce::String(n.performance->startTicks, 9) + "," + juce::String(n.performance->durationTicks, 9)
                                       + "," + juce::String(n.performance->velocity) + "," + juce::String(n.performance->pitch)
                                 : juce::String()));
    for (const auto& c : events)
        out.add(c.id + "/" + c.type + juce::String(c.controller) + "=" + juce::String(c.value) + "@" + juce::String(c.ticks, 9)
                + "c" + juce::String(c.channel));
    return out.joinIntoString(" ");
}

// One line per region, in result order, so a wrong order of regions fails as well. New regions
// have no id and are told apart by their range.
juce::String describe(const Result& result)
{
    juce::String out;
    for (const auto& r : result.changedRegions)
        out << "changed " << r.id << " " << juce::String(r.startTicks) << "-" << juce::String(r.endTicks) << "+"
            << juce::String(r.offsetTicks) << (r.looped ? "L" : "") << ": " << describe(r.notes, r.controllers) << "\n";
    for (const auto& r : result.newRegions)
        out << "new " << juce::String(r.startTicks) << "-" << juce::String(r.endTicks) << ": " << describe(r.notes, r.controllers)
            << "\n";
    return out;
}
} // namespace

// Random tracks (overlapping, looped and offset regions, ties, notes and
// events at and across every edge, content in and out of order; a lone
// region the take can change is merged with its notes rather than sorted)
// and takes under every setting.
TEST(TakeComposer, ComposeEqualsTheCompositionStepByStep)
{
    juce::Random random(42);
    const char* types[] = { "cc", "pitchBend", "channelPressure", "programChange", "polyPressure" };
    // A coarse grid of 64 steps of 120 ticks makes equal starts and exact hits on region and
    // record edges frequent. One tick in four is moved by 0.5, to fall just beside an edge.
    const auto tick = [&] { return (double) random.nextInt(64) * 120.0 + (random.nextInt(4) == 0 ? 0.5 : 0.0); };
    // Lengths run from 0 to 840 in steps of 120, so empty notes occur, which clamping has to drop.
    // About half the notes have no id, and a quarter bring their own performance, which has to
    // survive.
    const auto someNote = [&](int i) {
        auto n = note(tick(), (double) random.nextInt(8) * 120.0, 48 + random.nextInt(6), random.nextBool() ? "" : "n");
        if (n.id.isNotEmpty())
            n.id = n.id.toString() + juce::String(i);
        n.velocity = 1 + random.nextInt(127);
        n.channel = random.nextInt(3);
        n.muted = random.nextInt(5) == 0;
        if (random.nextInt(4) == 0)
            n.performance = Performance { tick(), 60.0, 90, n.pitch };
        return n;
    };
    // Numbers 63 to 66 lie on both sides of the lowest switch number, 64, so ordinary and switch
    // lanes both occur. They are combined with the other types as well, where 64 must not count as
    // a switch.
    const auto someEvent = [&](int i) {
        auto c = event(types[random.nextInt(5)], random.nextInt(3) == 0 ? -1 : 63 + random.nextInt(4), tick(), random.nextInt(2));
        c.value = random.nextInt(128);
        c.id = juce::String("e") + juce::String(i);
        return c;
    };
    for (int round = 0; round < 1500; ++round)
    {
        // Shows the round number in a failure. The rounds share one random sequence, so a round
        // cannot be run alone without drawing the ones before it, and an added draw changes all
        // that follow.
        SCOPED_TRACE(round);
        std::vector<Region> regions;
        for (int r = random.nextInt(6); --r >= 0;)
        {
            // Regions are 120 to 2880 ticks long and are placed without regard to each other, so
            // they may overlap, nest or share a start. The offset is 0, 240 or 480.
            const double start = tick();
            auto reg = region("", start, start + (double) (1 + random.nextInt(24)) * 120.0, random.nextInt(3) * 240.0);
            reg.id = juce::String("r") + juce::String(r);
            reg.looped = random.nextInt(5) == 0;
            for (int n = random.nextInt(12); --n >= 0;)
                reg.notes.push_back(someNote(n));
            // Content out of order too, as a caller may hand it over.
            if (random.nextInt(4) != 0)
                sortNotes(reg.notes);
            for (int c = random.nextInt(6); --c >= 0;)
                reg.controllers.push_back(someEvent(c));
            // Events are sorted here in each round, unlike the notes above, so the out-of-order
            // case for a region's content covers notes only.
            sortControllers(reg.controllers);
            regions.push_back(std::move(reg));
        }
        const double s = tick();
        // The length may be 0. The covered part of a region is then empty, so replacing has
        // nothing to remove.
        auto t = take(s, s + (double) random.nextInt(40) * 120.0);
        // Numbered from 100, so the ids cannot collide with those of the regions' content, which
        // stay below 12.
        for (int n = random.nextInt(20); --n >= 0;)
            t.notes.push_back(someNote(100 + n));
        // A recorder hands its notes over in order; played notes may not be.
        if (random.nextBool())
            sortNotes(t.notes);
        for (int c = random.nextInt(8); --c >= 0;)
            t.controllers.push_back(someEvent(100 + c));
        Settings settings;
        settings.merge = random.nextBool();
        settings.mergeReleaseMode = (MergeReleaseMode) random.nextInt(3);
        if (random.nextInt(4) == 0)
        {
            // A quarter of the rounds filter by a single type, so the order of filtering, clamping
            // and lane building is compared as well.
            settings.inputFilter.mode = random.nextBool() ? InputFilter::Mode::only : InputFilter::Mode::allExcept;
            settings.inputFilter.types = { (MessageType) random.nextInt(6) };
        }
        EXPECT_EQ(describe(compose(regions, t, settings)), describe(composedStepByStep(regions, t, settings)));
    }
}

TEST(LoopTakeComposer, CombinePassesMergesOnlyWhenTheCountAgrees)
{
    const auto p0 = take(0, 1000, { note(100, 10, 60, "p0") });
    const auto p1 = take(1000, 2000, { note(1100, 10, 60, "p1") });
    const auto c0 = take(0, 1000, { note(100, 10, 60, "c0"), note(50, 10, 60, "c0-early") });
    // Belongs to pass 2, one beyond the two recorded passes p0 and p1, so there is no recorded
    // pass it could be merged into.
    const auto c2 = take(2000, 3000, { note(2100, 10, 60, "c2") }, { event("cc", 1, 2100) });

    // Joins the note ids of one pass with "+" and the passes with " | ", so one text shows which
    // pass a note ended up in and in what order.
    const auto noteIds = [](const std::vector<Take>& passes) {
        juce::StringArray out;
        for (auto& p : passes)
        {
            juce::StringArray one;
            for (auto& n : p.notes)
                one.add(n.id);
            out.add(one.joinIntoString("+"));
        }
        return out.joinIntoString(" | ");
    };

    // The count 2 equals the number of recorded passes, so c0 is merged into p0 and the notes are
    // sorted: c0-early at 50, then p0 before c0, which tie at 100. Pass 2 has no recorded partner
    // and is appended.
    EXPECT_EQ(noteIds(combineLoopPasses({ p0, p1 }, { { 0, c0 }, { 2, c2 } }, 2)), "c0-early+p0+c0 | p1 | c2");
    // The count 3 disagrees with the two recorded passes, so pass numbers cannot be matched.
    // Nothing is merged: the captured passes follow the recorded ones, with their notes in the
    // order given, c0 at 100 before c0-early at 50.
    EXPECT_EQ(noteIds(combineLoopPasses({ p0, p1 }, { { 0, c0 }, { 2, c2 } }, 3)), "p0 | p1 | c0+c0-early | c2");
    EXPECT_EQ(noteIds(combineLoopPasses({ p0, p1 }, { { 0, c0 }, { 2, c2 } }, 0)), "p0 | p1 | c0+c0-early | c2");
    EXPECT_EQ(noteIds(combineLoopPasses({ p0, p1 }, {}, 7)), "p0 | p1");
    // Without recorded passes the captured ones come out by pass number, although pass 1 is given
    // first.
    EXPECT_EQ(noteIds(combineLoopPasses({}, { { 1, p1 }, { 0, c0 } }, 0)), "c0+c0-early | p1");
    // A negative pass number never indexes the recorded passes.
    EXPECT_EQ(noteIds(combineLoopPasses({ p0 }, { { -1, c2 } }, 1)), "p0 | c2");
}

TEST(LoopTakeComposer, ComposeLoopTakesMakesOneRegionPerNonEmptyPass)
{
    Settings notesOnly;
    // Lets notes through and drops controller events, which leaves the second pass below with
    // nothing.
    notesOnly.inputFilter = { InputFilter::Mode::only, { MessageType::notes } };
    const auto regions = composeLoopTakes({ take(3840, 7680, { note(3840 + 480, 100) }),
                                            take(3840, 7680, {}, { event("cc", 1, 4000) }),   // emptied by the filter
                                            take(4000, 7680, { note(3900, 200, 61) }) },
                                          3840, 7680, notesOnly);
    // Three passes give two regions: the emptied one is skipped and leaves no placeholder, so
    // index 1 below is the third pass.
    ASSERT_EQ(regions.size(), 2u);
    for (auto& r : regions)
    {
        // Each region spans the whole loop, even the one whose pass only began recording at 4000.
        EXPECT_EQ(r.startTicks, 3840.0);
        EXPECT_EQ(r.endTicks, 7680.0);
    }
    // Note starts are counted from the loop start: 3840 + 480 - 3840 = 480. The performance holds
    // the same local start.
    EXPECT_EQ(regions[0].notes[0].startTicks, 480.0);
    EXPECT_EQ(regions[0].notes[0].performance->startTicks, 480.0);
    // Cut to its pass's record range before the loop start is taken off.
    EXPECT_EQ(regions[1].notes[0].startTicks, 160.0);
    // The note from 3900 to 4100 loses the 100 ticks before its pass began at 4000, and the rest
    // starts at 4000 - 3840 = 160.
    EXPECT_EQ(regions[1].notes[0].durationTicks, 100.0);
}

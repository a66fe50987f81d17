/*
 * Checks how MIDI notes and controllers pass between JSON, the engine's MIDI list and a compact
 * performance text. Most tests add events from JSON through an id set, which keeps ids unique,
 * then read them back from the list's state and from the serialized JSON. Fast paths are held
 * against a slower reference: the direct text writer and reader against JUCE's own number
 * conversion, and a state built from a model note against one built from JSON. The last test uses
 * the region fixture to check how the takes of a MIDI region become the clip's sequence and its
 * active take.
 */
#include "tests/timeline/RegionFixture.h"
#include "platform/JsonWriter.h"
#include "timeline/MidiContentJson.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using namespace tarnvelle::test;
namespace midijson = tarnvelle::midijson;
namespace props = tarnvelle::props;

namespace
{
bool isHexId(const juce::String& id)
{
    // The form of a generated id. The length check is needed because containsOnly is also true for
    // an empty string.
    return id.length() == 16 && id.containsOnly("0123456789abcdef");
}

juce::var controllerBack(const juce::var& json)
{
    // A fresh list and id set for each call, so the result holds at most the one event just added.
    // A void result means the event was refused.
    audioengine::MidiList list;
    midijson::IdSet ids;
    midijson::addMidiControllerWithId(list, json, 0.0, ids);
    const auto all = midijson::midiControllerVars(list);
    return all.isEmpty() ? juce::var() : all.getFirst();
}
} // namespace

TEST(MidiContentJson, ClaimsFreeIdsAndReplacesEmptyOrTakenOnes)
{
    midijson::IdSet used;
    // A free id is returned unchanged and recorded in the set, which is why the same request on
    // the next line gets a generated one. An empty id is never kept. The set ends up with "mine"
    // and two generated ids.
    EXPECT_EQ(midijson::claimMidiNoteId("mine", used), "mine");
    const auto second = midijson::claimMidiNoteId("mine", used);
    const auto third = midijson::claimMidiNoteId("", used);
    EXPECT_TRUE(isHexId(second)) << second;
    EXPECT_TRUE(isHexId(third)) << third;
    EXPECT_NE(second, third);
    EXPECT_EQ(used.size(), 3u);
}

TEST(MidiContentJson, RepairKeepsTheEarlierHolderOfASharedIdAndStoresTheNewOne)
{
    audioengine::MidiList list;
    midijson::IdSet ids;
    // Added in reverse order of time on purpose: the list sorts by start, so index 0 is the note
    // at beat 0 even though it came second.
    midijson::addMidiNoteWithId(list, jsonObject({ { "id", "late" } }), 2.0, 1.0, ids);
    midijson::addMidiNoteWithId(list, jsonObject({ { "id", "early" } }), 0.0, 1.0, ids);
    // Writes the property directly, past the id set, which would have refused the duplicate.
    list.getNotes()[0]->state.setProperty(props::tarnvelleNoteId, "same", nullptr);
    list.getNotes()[1]->state.setProperty(props::tarnvelleNoteId, "same", nullptr);

    const auto json = midijson::serializeMidiList(list);
    EXPECT_EQ(json["midiNotes"][0]["id"].toString(), "same");
    const auto repaired = json["midiNotes"][1]["id"].toString();
    EXPECT_TRUE(isHexId(repaired));
    // Serializing also stores the new id in the note's state. Otherwise each call would make up
    // another id, and the JSON would name a note that cannot be found again.
    EXPECT_EQ(midijson::midiNoteIdOf(*list.getNotes()[1]), repaired);
}

TEST(MidiContentJson, NoteFieldsChannelsAndPerformance)
{
    audioengine::MidiList list;
    midijson::IdSet ids;
    const auto performance = jsonObject({ { "startTicks", 480.0 }, { "durationTicks", 240.0 }, { "velocity", 99.6 }, { "pitch", 60 } });
    // At 960 ticks per beat, start 1.0 and length 0.5 come out as 960 and 480 ticks. Fractions are
    // rounded: channel 2.6 becomes 3 and the performance velocity 99.6 becomes 100.
    midijson::addMidiNoteWithId(list, jsonObject({ { "id", "n1" }, { "pitch", 64 }, { "velocity", 90 }, { "channel", 2.6 },
                                               { "muted", true }, { "performance", performance } }),
                                1.0, 0.5, ids);
    // Beyond the limits on purpose: channel 16 is clamped to 15 and the negative length to 0,
    // while a false mute is left out of the JSON.
    midijson::addMidiNoteWithId(list, jsonObject({ { "id", "n2" }, { "channel", 16 }, { "muted", false } }), 2.0, -1.0, ids);
    midijson::addMidiNoteWithId(list, jsonObject({ { "id", "n3" }, { "channel", -2 } }), 3.0, 1.0, ids);

    const auto notes = midijson::serializeMidiList(list)["midiNotes"];
    // Comparing the text rather than single fields also fixes the order of the fields and the form
    // of the numbers, such as 960.0 for ticks but 64 for pitch.
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(notes[0]),
              R"({"id":"n1","pitch":64,"startTicks":960.0,"durationTicks":480.0,"velocity":90,"channel":3,"muted":true,)"
              R"("performance":{"startTicks":480.0,"durationTicks":240.0,"velocity":100,"pitch":60}})");
    EXPECT_EQ(list.getNotes()[0]->state[props::tarnvellePerformance].toString(), "480.000000,240.000000,100,60");
    EXPECT_EQ((int) notes[1]["channel"], 15);
    EXPECT_EQ((double) notes[1]["durationTicks"], 0.0);
    EXPECT_FALSE(notes[1].hasProperty("muted"));
    EXPECT_EQ((int) notes[2]["channel"], 0);
    // Channel 0 is the default and is stored as no property at all; the JSON still reports it as
    // 0.
    EXPECT_FALSE(list.getNotes()[2]->state.hasProperty(props::tarnvelleChannel));

    // The text writer of the list cache gives the same fields in the same order.
    juce::MemoryOutputStream text;
    midijson::writeMidiNotesText(text, list);
    EXPECT_EQ(text.toString(), tarnvelle::JsonWriter::toCompact(notes));

    // The text must have exactly four parts. With fewer or more, the performance is dropped as a
    // whole instead of being read in part.
    for (const auto* broken : { "", "1,2,3", "1,2,3,4,5" })
    {
        list.getNotes()[0]->state.setProperty(props::tarnvellePerformance, broken, nullptr);
        EXPECT_FALSE(midijson::serializeMidiList(list)["midiNotes"][0].hasProperty("performance")) << broken;
    }
}

// A note's performance is stored as text with six decimals, which loop
// writes compare with what they would write: every tick value must come out
// as the framework's own six-decimal text, ties at the seventh decimal,
// negative zero, huge and non-finite values included.
TEST(MidiContentJson, PerformanceTextWritesTicksAsTheFrameworkDoes)
{
    // 0.0078125 is 1/128, exact in binary with a 5 as its seventh decimal, so it is a true tie
    // when rounded to six. Other values sit next to a rounding step or are too large for a simple
    // integer conversion.
    std::vector<double> values { 0.0, -0.0, 0.0078125, -0.0078125, 1440.0078125, 2.5e-7, 4.9999995e-7, 1.0 / 3.0,
                                 959.9999995, 123456789.123456789, 999999999999999.9, 1.0e15, -1.0e15, 1.0e300,
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min() };
    juce::Random random(8);
    for (int i = 0; i < 20000; ++i)
    {
        // Multiples of 1/128 up to about 7812 either way; the odd ones are again exact ties at the
        // seventh decimal. The next line adds ordinary fractions up to 5.0e7 either way.
        values.push_back((random.nextInt(2000000) - 1000000) / 128.0);
        values.push_back((random.nextDouble() - 0.5) * 1.0e8);
    }
    for (const auto v : values)
    {
        // Using v and -v in one record tests both signs of each value, including the sign of zero.
        const midijson::Performance record { v, -v, 64, 60 };
        EXPECT_EQ(midijson::performanceText(record),
                  juce::String(v, 6) + "," + juce::String(-v, 6) + ",64,60") << v;
    }
    // Whole numbers as the framework writes them, beside ticks of either form.
    for (const int whole : { 0, 7, -1, 127, 1000000, std::numeric_limits<int>::min(), std::numeric_limits<int>::max() })
        for (const double ticks : { 480.5, 1.0e300 })
            EXPECT_EQ(midijson::performanceText({ ticks, ticks, whole, -whole / 2 }),
                      juce::String(ticks, 6) + "," + juce::String(ticks, 6) + "," + juce::String(whole) + ","
                          + juce::String(-whole / 2))
                << whole;
}

// Performance texts are read back on every loop write: the direct reader of
// the plain form gives exactly what the framework's readers give, and leaves
// every other text to them.
TEST(MidiContentJson, PlainPerformanceTextsReadAsTheFrameworkReadsThem)
{
    // The longest tick numbers here have exactly 17 digits, such as 12345678901.123456 with 11
    // before the point and 6 after it. Leading zeros count too, as in the last text.
    std::vector<juce::String> texts { "0.000000,-0.000000,1,0", "1440.007812,720.5,127,60", "-5,3,-7,0",
                                      "12345678901.123456,0.000001,64,-1", "99999999999.999999,1,100,60",
                                      "0000000000000001.5,2.25,9,9" };
    juce::Random random(21);
    // The powers of ten run from 0 to 11, so ticks with their six decimals reach the 17-digit
    // limit. The last number has at most nine digits; one with ten is among the texts refused
    // below.
    for (int i = 0; i < 20000; ++i)
        texts.push_back(midijson::performanceText({ (random.nextDouble() - 0.5) * std::pow(10.0, random.nextInt(12)),
                                                    random.nextDouble() * std::pow(10.0, random.nextInt(12)),
                                                    random.nextInt(128) - 1, random.nextInt(1999999999) - 999999999 }));
    for (const auto& text : texts)
    {
        const auto plain = midijson::readPlainPerformanceText(text.getCharPointer(), text.getNumBytesAsUTF8());
        // States the reader's limit independently: sign and point removed, a tick number of more
        // than 17 digits is left to the framework. Both tick fields are checked, as either one is
        // enough.
        const bool longNumbers = text.upToFirstOccurrenceOf(",", false, false).removeCharacters("-.").length() > 17
                              || text.fromFirstOccurrenceOf(",", false, false).upToFirstOccurrenceOf(",", false, false)
                                         .removeCharacters("-.").length() > 17;
        // Fails in both directions: when a short text is not read, and when a long one is.
        ASSERT_EQ(plain.has_value(), ! longNumbers) << text;
        if (! plain.has_value())
            continue;
        juce::StringArray pieces;
        pieces.addTokens(text, ",", {});
        // Compares bit patterns because == treats 0.0 and -0.0 as equal. A lost sign would change
        // the text written back, and a difference in the last bit would also go unnoticed in a
        // looser check.
        const auto bits = [](double v) { return juce::String::toHexString((juce::int64) std::bit_cast<juce::uint64>(v)); };
        EXPECT_EQ(bits(plain->startTicks), bits(pieces[0].getDoubleValue())) << text;
        EXPECT_EQ(bits(plain->durationTicks), bits(pieces[1].getDoubleValue())) << text;
        EXPECT_EQ(plain->velocity, pieces[2].getIntValue()) << text;
        EXPECT_EQ(plain->pitch, pieces[3].getIntValue()) << text;
    }
    // Anything else is not read here.
    for (const char* other : { "", "1,2,3", "1,2,3,4,5", " 1,2,3,4", "1,2,3,4 ", "+1,2,3,4", "1e3,2,3,4", "1.,2,3,4",
                               ".5,2,3,4", "1,2,3.5,4", "1,2,3,1234567890", "nan,2,3,4", "1,,3,4", "123456789012345678,1,2,3" })
        EXPECT_FALSE(midijson::readPlainPerformanceText(juce::CharPointer_UTF8(other), std::strlen(other)).has_value())
            << other;
}

// A model note's state written directly equals the state read from the bridge
// JSON written for it: clamps, channel, mute, and a performance whose
// ticks are not finite, with the properties in the same order.
TEST(MidiContentJson, ANoteStateFromTheModelEqualsTheOneFromItsJson)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Only the first note is ordinary. The others have pitch, velocity or channel outside the MIDI
    // range, negative times, or ticks that are NaN or infinite, so both paths have to clamp them
    // alike.
    std::vector<tarnvelle::midirec::Note> notes {
        { "a", 60, 480.0, 240.0, 100, 0, false, {} },
        { "b", 200, 0.0, 0.0, 0, 3, true, tarnvelle::midirec::Performance { 12.5, 7.25, 90, 61 } },
        { "c", -4, -960.0, -5.0, 300, 20, false, tarnvelle::midirec::Performance { nan, inf, -3, 400 } },
        { "d", 64, nan, inf, 64, -2, true, tarnvelle::midirec::Performance { -inf, 1.0e300, 0, 0 } },
    };
    for (const auto& note : notes)
    {
        // The var created below takes shared ownership of this object, so it is not deleted by
        // hand.
        auto* o = new juce::DynamicObject();
        o->setProperty("id", note.id.toString());
        o->setProperty("pitch", note.pitch);
        o->setProperty("velocity", note.velocity);
        // The default channel and an unmuted state are left out of the JSON. Out-of-range channels
        // such as 20 and -2 are written as they are, which leaves the clamping to the code under
        // test.
        if (note.channel != 0)
            o->setProperty("channel", note.channel);
        if (note.muted)
            o->setProperty("muted", true);
        if (note.performance.has_value())
            o->setProperty("performance", midijson::performanceToVar(*note.performance));
        const juce::var json(o);
        // 960 ticks make a beat: note "a" starts at 480 / 960 = 0.5 and lasts 0.25 beats. Both
        // paths get the same beats, so any difference lies in how they build the state.
        const double startBeat = note.startTicks / 960.0, lengthBeat = note.durationTicks / 960.0;
        // Two sets, because both paths claim the same id. With one shared set the second claim
        // would find it taken and get a generated id, and the states would differ.
        midijson::IdSet fromJson, fromModel;
        const auto expected = midijson::midiNoteStateWithId(json, startBeat, lengthBeat, fromJson);
        const auto direct = midijson::midiNoteStateOf(note, startBeat, lengthBeat, note.id, fromModel);
        // The XML text shows the properties in their stored order, so a mere change of order fails
        // here as well.
        EXPECT_EQ(direct.toXmlString(), expected.toXmlString()) << note.id;
        EXPECT_EQ(fromModel, fromJson);
    }
}

TEST(MidiContentJson, ControllerValueTableAndRefusals)
{
    struct Case
    {
        juce::var in;
        juce::String expected; // compact JSON without the id, or "" when nothing is added
    };
    // Values are clamped or rounded: a bend of 9000 becomes 8191, a controller value of 200
    // becomes 127 and a program of 12.5 becomes 13. The controller number is not clamped: when it
    // is missing for "cc" or above 127, the whole event is refused, since a changed number would
    // address another controller.
    const Case cases[] = {
        { jsonObject({ { "type", "pitchBend" }, { "value", 9000 }, { "ticks", 0 } }), R"("type":"pitchBend","value":8191)" },
        { jsonObject({ { "type", "pitchBend" }, { "value", -9000 } }), R"("type":"pitchBend","value":-8192)" },
        { jsonObject({ { "type", "cc" }, { "controller", 7 }, { "value", 200 } }), R"("type":"cc","controller":7,"value":127)" },
        { jsonObject({ { "type", "polyPressure" }, { "controller", 61 }, { "value", 5 } }),
          R"("type":"polyPressure","controller":61,"value":5)" },
        { jsonObject({ { "type", "channelPressure" }, { "value", -3 } }), R"("type":"channelPressure","value":0)" },
        { jsonObject({ { "type", "programChange" }, { "value", 12.5 } }), R"("type":"programChange","value":13)" },
        { jsonObject({ { "type", "cc" }, { "value", 1 } }), "" },
        { jsonObject({ { "type", "cc" }, { "controller", 128 } }), "" },
        { jsonObject({ { "type", "polyPressure" }, { "controller", 200 } }), "" },
        { jsonObject({ { "type", "sysex" } }), "" },
    };
    for (const auto& c : cases)
    {
        const auto back = controllerBack(c.in);
        if (c.expected.isEmpty())
        {
            EXPECT_TRUE(back.isVoid()) << tarnvelle::JsonWriter::toCompact(c.in);
            continue;
        }
        auto text = tarnvelle::JsonWriter::toCompact(back);
        // Cuts the id, which is generated and differs between runs, by starting after the first
        // comma, and drops everything from the ticks on. What remains runs from "type" to "value".
        text = text.fromFirstOccurrenceOf(",", false, false).upToLastOccurrenceOf(",\"ticks\"", false, false);
        EXPECT_EQ(text, c.expected) << tarnvelle::JsonWriter::toCompact(c.in);
    }

    audioengine::MidiList list;
    midijson::IdSet ids;
    auto* bend = midijson::addMidiControllerWithId(list, jsonObject({ { "type", "pitchBend" }, { "value", 9000 } }), 0, ids);
    // JSON centres the bend on 0, while the engine holds 0 to 16383 with 8192 as the centre: 9000
    // is clamped to 8191, and 8191 + 8192 = 16383.
    EXPECT_EQ(bend->getControllerValue(), 16383);
    auto* cc = midijson::addMidiControllerWithId(list, jsonObject({ { "type", "cc" }, { "controller", 1 }, { "channel", 2.6 } }), 1, ids);
    // A controller's channel of 2.6 reads back as 2, whereas the same value on a note serializes
    // as 3.
    EXPECT_EQ((int) cc->state[props::tarnvelleChannel], 2);
    // Other kinds get no id and stay out of the JSON.
    list.addControllerEvent(audioengine::BeatPosition::fromBeats(2.0), 5000, 0, nullptr);
    // The list now holds three events, and the one added directly to the engine is not counted.
    EXPECT_EQ(midijson::midiControllerVars(list).size(), 2);
}

using MidiTakes = RegionFixture;

TEST_F(MidiTakes, OneTakeFillsTheSequenceAndSeveralSelectTheClampedActiveTake)
{
    const auto t = track("midi");
    const auto note = jsonObject({ { "pitch", 60 } });
    // A single take goes straight into the clip's sequence, so the take index 5 has no effect. The
    // note gives neither start nor length and gets the defaults.
    midi(t, 0, 1, "one", {}, array({ jsonObject({ { "midiNotes", array({ note }) } }) }), 5);
    auto& single = *dynamic_cast<audioengine::MidiClip*>(&clip("one"));
    EXPECT_FALSE(single.hasAnyTakes());
    EXPECT_EQ(single.getSequence().getNumNotes(), 1);
    EXPECT_DOUBLE_EQ(single.getSequence().getNotes()[0]->getLengthBeats().inBeats(), 1.0); // 960 ticks by default

    const auto take = [&](int pitch) { return jsonObject({ { "midiNotes", array({ jsonObject({ { "pitch", pitch } }) }) } }); };
    // Three takes have indexes 0 to 2, so the requested 7 is clamped to 2. The different pitches
    // show that the takes keep their order: index 1 holds 62.
    midi(t, 2, 3, "three", {}, array({ take(60), take(62), take(64) }), 7);
    auto& three = *dynamic_cast<audioengine::MidiClip*>(&clip("three"));
    EXPECT_EQ(three.getNumTakes(), 3);
    EXPECT_EQ(three.getCurrentTake(), 2);
    EXPECT_EQ(three.getTakeList(1)->getNotes()[0]->getNoteNumber(), 62);

    // A negative index selects the last take, here index 1 of two, and not the first as a plain
    // clamp to 0 would.
    midi(t, 4, 5, "lastByDefault", {}, array({ take(60), take(62) }), -1);
    EXPECT_EQ(dynamic_cast<audioengine::MidiClip*>(&clip("lastByDefault"))->getCurrentTake(), 1);
}

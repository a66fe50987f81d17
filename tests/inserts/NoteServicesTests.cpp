// The note services of instrument inserts: key names made fit for display
// and the preview note on a track's built-in instruments.
#include "InsertFixture.h"

#include "audioengine/plugins/PluginRenderContext.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "tests/support/MessageLoop.h"

using namespace tarnvelle::test;

TEST(NoteNames, KeyNamesAreCleanedForDisplay)
{
    struct Case
    {
        juce::String raw, clean;
    };
    const Case cases[] = {
        { "  Kick\t\tDrum  ", "Kick Drum" },
        { " \t\r\n ", "" },
        { juce::String("Snare") + juce::String::charToString(0x7f) + "Rim", "Snare Rim" },
        { juce::String::repeatedString("x", 80), juce::String::repeatedString("x", 64) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarnvelle::notenames::cleanNoteName(c.raw), c.clean) << c.raw;
}

using PreviewNote = InsertFixture;

TEST_F(PreviewNote, VelocityIsClampedAndThePitchKeepsItsLowSevenBits)
{
    const auto keys = track("Keys");
    const auto synthId = createdId(keys, "SYNTH");
    auto* synth = dynamic_cast<tarnvelle::TarnvellePlugin*>(inserts.findPluginById(synthId));
    ASSERT_NE(synth, nullptr);

    auto take = [&] {
        juce::AudioBuffer<float> buffer(2, 32);
        audioengine::MidiMessageArray midi;
        std::vector<juce::MidiMessage> messages;
        for (const auto& event : synth->collectBlockMidi(
                 audioengine::PluginRenderContext(&buffer, juce::AudioChannelSet::stereo(), 0, 32, midi, {}, true, false), 32))
            messages.push_back(event.message);
        return messages;
    };

    struct Case
    {
        int pitch, velocity, note, played;
    };
    for (const auto c : { Case { 200, 0, 72, 1 }, Case { 60, 300, 60, 127 }, Case { 36, 90, 36, 90 } })
    {
        inserts.previewMidiNote(keys, c.pitch, c.velocity, 1);
        auto on = take();
        ASSERT_EQ(on.size(), 1u);
        EXPECT_TRUE(on[0].isNoteOn());
        EXPECT_EQ(on[0].getChannel(), 1);
        EXPECT_EQ(on[0].getNoteNumber(), c.note);
        EXPECT_EQ(on[0].getVelocity(), c.played);

        std::vector<juce::MidiMessage> off;
        ASSERT_TRUE(runMessageLoopUntil([&] {
            off = take();
            return ! off.empty();
        }, 30000));
        EXPECT_TRUE(off[0].isNoteOff());
        EXPECT_EQ(off[0].getNoteNumber(), c.note);
    }

    // A track without built-in instruments, or none at all, plays nothing.
    inserts.previewMidiNote(track("Empty"), 60, 100, 1);
    inserts.previewMidiNote("999999", 60, 100, 1);
    EXPECT_TRUE(take().empty());
    // An instrument removed before the note-off finds nothing to stop.
    inserts.previewMidiNote(keys, 60, 100, 1);
    ASSERT_TRUE(inserts.deleteInsert(synthId));
    runMessageLoopUntil([] { return false; }, 30);
}

using NoteNameInsert = InsertFixture;

// The VST3 copy names its keys through a controller apart from its component,
// and only once that controller has the component's state.
TEST_F(NoteNameInsert, AnInstrumentNamesItsKeysInEitherFormat)
{
    const auto keys = track("Keys");
    for (const auto& [file, format] : { std::pair<std::string, juce::String> { tarnvelle::test::plugins::vst("TestNoteNames"), "VST" },
                                        std::pair<std::string, juce::String> { tarnvelle::test::plugins::vst3("TestNoteNames"), "VST3" } })
    {
        const auto description = describe(copyOf(file).getFullPathName(), format);
        const auto id = createdId(keys, description.createIdentifierString());
        const auto names = inserts.getInsertNoteNames(id);
        ASSERT_TRUE(names.isObject()) << format;
        EXPECT_EQ(names["insertId"].toString(), id);
        EXPECT_TRUE((bool) names["isInstrument"]) << format;
        // White space inside collapses; a name of white space only gives no entry.
        EXPECT_EQ(juce::JSON::toString(names["notes"], true), R"([{"note": 36, "name": "Kick Drum"}])") << format;
    }

    // Only a loaded external insert has key names.
    EXPECT_TRUE(inserts.getInsertNoteNames(createdId(keys, "EQ")).isVoid());
    EXPECT_TRUE(inserts.getInsertNoteNames("nope").isVoid());
}

// Asking a VST3 instrument for its key names makes a second edit controller
// of its code: done once per plug-in and state, whichever insert asks and
// however often, and under the instantiation pedal, gone again afterwards.
TEST_F(NoteNameInsert, AVst3InstrumentIsAskedItsKeyNamesOncePerState)
{
    const auto keys = track("Keys");
    const auto description = describe(copyOf(tarnvelle::test::plugins::vst3("TestNoteNames")).getFullPathName(), "VST3");
    const auto controllers = state.file().getChildFile("controllers.log");
    setenv(tarnvelle::test::plugins::logVariable, controllers.getFullPathName().toRawUTF8(), 1);
    const auto a = createdId(keys, description.createIdentifierString());
    const auto b = createdId(keys, description.createIdentifierString());
    const auto made = [&] {
        juce::StringArray lines;
        lines.addLines(controllers.loadFileAsString().trim());
        lines.removeEmptyStrings();
        return lines.size();
    };
    const int byCreation = made();
    EXPECT_EQ(byCreation, 2) << "the host's own controller of each insert";

    const auto first = juce::JSON::toString(inserts.getInsertNoteNames(a)["notes"]);
    EXPECT_EQ(made(), byCreation + 1);
    EXPECT_EQ(juce::JSON::toString(inserts.getInsertNoteNames(a)["notes"]), first);
    EXPECT_EQ(juce::JSON::toString(inserts.getInsertNoteNames(b)["notes"]), first);
    EXPECT_EQ(made(), byCreation + 1) << "the same plug-in in the same state is not asked again";
    EXPECT_TRUE(first.contains("Kick Drum")) << first;
    EXPECT_FALSE(scanner.getInstantiationPedalFile().exists());
    unsetenv(tarnvelle::test::plugins::logVariable);
}

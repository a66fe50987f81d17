// The rolling MIDI buffer behind "record what I just played": when it fills,
// the take built from it, and the input it refuses or forgets.
#include "RecorderFixture.h"

#include "engine/routing/MidiActivityRing.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/RegionManager.h"

using namespace tarnvelle::test;

namespace
{
// Feeds hand-made MIDI events into the recorder's recent-MIDI buffer, then applies them to a track
// and compares the regions and the returned JSON. Each event carries a song position in ticks,
// while its age is measured by a separate clock that the tests move by hand through nowMs. An
// apply reads the buffer and empties it, so the order of feeding and applying decides what each
// check sees. The last test leaves the buffer's contents aside and asks when the recorder listens
// at all.
struct RecentMidiTest : public RecorderFixture
{
    RegionManager regions { engine() };
    double nowMs = 0.0;

    void SetUp() override
    {
        openAt(48000.0);
        // The lambda reads nowMs at each call, so ageing follows the test's value and not the time
        // the test takes to run.
        recorder->recentMidiClockMs = [this] { return nowMs; };
    }

    static MidiInputTap::Event event(int kind, int number, int value = 100, int channel = 0)
    {
        MidiInputTap::Event e;
        e.kind = (std::uint8_t) kind;
        e.number = (std::uint8_t) number;
        e.value = (std::uint8_t) value;
        e.channel = (std::uint8_t) channel;
        e.hardware = true;
        return e;
    }

    // Makes a complete pair at the given ticks: kind 0 starts the note and kind 1 ends it.
    void note(int pitch, double on, double off)
    {
        recorder->keepRecentMidi(event(0, pitch), on);
        recorder->keepRecentMidi(event(1, pitch, 0), off);
    }
};
} // namespace

TEST_F(RecentMidiTest, AnApplyMakesABarAlignedTakeOnceAndOnlyOnAMidiTrack)
{
    const auto keys = make("Keys", "midi");
    const auto vox = make("Vox");

    struct Case
    {
        int numerator, denominator;
        double on, off, start, end;
    };
    // A quarter note is 960 ticks, so a 4/4 bar is 3840 and a 6/8 bar is 2880. The note at 3900
    // lies in the second 4/4 bar, so its region starts at 3840 and the note sits 60 ticks into it.
    for (const auto& c : { Case { 4, 4, 100.0, 200.0, 0.0, 3840.0 }, Case { 6, 8, 100.0, 200.0, 0.0, 2880.0 },
                           Case { 4, 4, 3900.0, 7680.0, 3840.0, 7680.0 } })
    {
        const auto label = juce::String(c.numerator) + "/" + juce::String(c.denominator) + " " + juce::String(c.on);
        auto clips = t(keys).getClips();
        // Clears the region of the case before, as the checks below expect exactly one on the
        // track.
        for (auto* clip : clips)
            clip->removeFromParent();
        engine().setTimeSignature(c.numerator, c.denominator);
        note(60, c.on, c.off);
        const auto result = recorder->applyRecentMidi(keys, regions);
        ASSERT_EQ(result["createdRegionIds"].size(), 1) << label;
        const auto after = regions.composerRegionsOn(t(keys));
        ASSERT_EQ(after.size(), 1u) << label;
        EXPECT_NEAR(after[0].startTicks, c.start, 1e-6) << label;
        EXPECT_NEAR(after[0].endTicks, c.end, 1e-6) << label;
        ASSERT_EQ(after[0].notes.size(), 1u) << label;
        EXPECT_NEAR(after[0].notes[0].startTicks, c.on - c.start, 1e-6) << label;

        // The first apply used up the buffer, so a second one finds nothing to place.
        EXPECT_EQ(juce::JSON::toString(recorder->applyRecentMidi(keys, regions), true), R"({"empty": true})") << label;
    }

    // Unmatched note-ons and notes of no length make nothing.
    recorder->keepRecentMidi(event(0, 62), 10.0);
    note(64, 3840.0, 3840.0);
    EXPECT_EQ(juce::JSON::toString(recorder->applyRecentMidi(keys, regions), true), R"({"empty": true})");

    // A missing or audio track changes nothing but still empties the buffer.
    for (const auto& id : { juce::String("424242"), vox, juce::String() })
    {
        // A complete note goes in on each pass, so the refusal comes from the track and not from
        // an empty buffer, which would answer with "empty" instead.
        note(60, 100.0, 200.0);
        EXPECT_EQ(juce::JSON::toString(recorder->applyRecentMidi(id, regions), true),
                  R"({"createdRegionIds": [], "changedRegionIds": []})") << id;
        EXPECT_EQ(recorder->getRecentMidiEventCount(), 0u) << id;
    }
}

TEST_F(RecentMidiTest, TheBufferKeepsThirtySecondsOfWantedInputOfThisEdit)
{
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"inputFilter": {"mode": "allExcept", "types": ["pitchBend"]}})"));
    recorder->keepRecentMidi(event(3, 60), 0.0);
    EXPECT_EQ(recorder->getRecentMidiEventCount(), 0u) << "a filtered type never enters";
    recorder->keepRecentMidi(event(2, 7, 64), 0.0);
    EXPECT_EQ(recorder->getRecentMidiEventCount(), 1u);

    // One millisecond past the thirty seconds. The tick position of the next event is only 10,
    // which shows that age goes by the clock and not by ticks.
    nowMs += 30001.0;
    recorder->keepRecentMidi(event(2, 7, 65), 10.0);
    EXPECT_EQ(recorder->getRecentMidiEventCount(), 1u) << "the older event aged out";

    // A new edit starts from nothing.
    engine().createNewEdit();
    const auto keys = make("Keys", "midi");
    EXPECT_EQ(juce::JSON::toString(recorder->applyRecentMidi(keys, regions), true), R"({"empty": true})");
}

TEST_F(RecentMidiTest, ItListensWhileTheTransportPlaysWithoutATake)
{
    const auto keys = make("Keys", "midi");
    EXPECT_FALSE(recorder->isKeepingRecentMidi()) << "stopped";
    ASSERT_TRUE(engine().play());
    step(2);
    EXPECT_FALSE(recorder->isKeepingRecentMidi()) << "nothing armed, no thru track";
    // The thru track stays set for the rest of the test, so the last check fails if an active take
    // does not override it.
    ASSERT_TRUE(engine().setMidiThruTrack(keys));
    EXPECT_TRUE(recorder->isKeepingRecentMidi()) << "a thru track with nothing armed";
    engine().stop();

    installMidiInput();
    ASSERT_TRUE((bool) engine().setTrackArm(keys, true)["isArmed"]);
    ASSERT_TRUE(recorder->startRecording(20.0));
    step(2);
    EXPECT_FALSE(recorder->isKeepingRecentMidi()) << "a take is active";
    recorder->stopRecording(true);
}

// The on-screen keyboard and the MIDI panic, read from the tracks' live MIDI
// and the activity ring.
#include "RoutingFixture.h"

using namespace tarnvelle::test;

namespace
{
// Plays notes through the on-screen keyboard and compares what each track's live MIDI queue
// received with what the activity ring shows. Reading either one empties it, so the tests drain
// before an action to leave only that action's messages. Short texts such as "on 60/100" stand for
// the messages, which lets one comparison cover their order, number and values. The held notes in
// the manager link a press to its later release.
struct KeyboardTest : public RoutingFixture
{
    std::vector<juce::MidiMessage> drain(const juce::String& id)
    {
        std::vector<juce::MidiMessage> messages;
        juce::MidiMessage m;
        while (t(id).getLiveMidiFifo().pop(m))
            messages.push_back(m);
        return messages;
    }

    juce::StringArray activity()
    {
        // Kind 0 is written as "on" and any other kind as "off", which suits these tests because
        // only keyboard notes are expected in the ring.
        juce::StringArray seen;
        MidiInputTap::Event e;
        while (manager.getMidiActivityRing().pop(e))
            seen.add(juce::String(e.kind == 0 ? "on " : "off ") + juce::String(e.number) + "/" + juce::String(e.value));
        return seen;
    }

    static juce::String describe(const std::vector<juce::MidiMessage>& messages)
    {
        juce::StringArray parts;
        for (auto& m : messages)
            parts.add(m.isNoteOn() ? "on " + juce::String(m.getNoteNumber()) + "/" + juce::String(m.getVelocity())
                      : m.isNoteOff() ? "off " + juce::String(m.getNoteNumber())
                      : m.isController() ? "cc" + juce::String(m.getControllerNumber())
                                         : m.getDescription());
        return parts.joinIntoString(",");
    }
};
} // namespace

TEST_F(KeyboardTest, NotesClampAndRepeatedKeysReleaseFirst)
{
    const auto m = make("Keys", "midi");
    manager.setTrackArm(m, true);
    drain(m);

    // Note 200 is limited to 127 and velocity 0 is raised to 1, since a note-on with velocity 0
    // would count as a note-off.
    manager.virtualMidiNoteOn(200, 0);
    EXPECT_EQ(describe(drain(m)), "on 127/1");
    // Key 127 is still held, so its release goes out before the new press; without it the track
    // would get two note-ons for one note-off.
    manager.virtualMidiNoteOn(127, 90);
    EXPECT_EQ(describe(drain(m)), "off 127,on 127/90");
    EXPECT_EQ(activity(), (juce::StringArray { "on 127/1", "off 127/0", "on 127/90" }));
}

TEST_F(KeyboardTest, AReleaseReachesOnlyTheTracksThatGotTheNote)
{
    const auto first = make("First", "midi"), second = make("Second", "midi"), audio = make("Audio");
    manager.setTrackInputMonitor(first, true);
    manager.setTrackArm(audio, true);

    manager.virtualMidiNoteOn(60, 100);
    // The second track starts listening only after the press. The release follows the tracks that
    // got the note, not those armed now, so this one must receive nothing.
    manager.setTrackArm(second, true);
    drain(first), drain(second);

    manager.virtualMidiNoteOff(60);
    EXPECT_EQ(describe(drain(first)), "off 60");
    EXPECT_TRUE(drain(second).empty());
    EXPECT_TRUE(drain(audio).empty());

    // A key nobody hears is shown, not held; its release is still shown.
    manager.setTrackArm(second, false);
    manager.setTrackInputMonitor(first, false);
    // Throws away the events of note 60, leaving only those of note 61 for the comparison.
    activity();
    manager.virtualMidiNoteOn(61, 100);
    manager.virtualMidiNoteOff(61);
    EXPECT_EQ(activity(), (juce::StringArray { "on 61/100", "off 61/0" }));
    EXPECT_TRUE(manager.heldKeyboardNotes.empty());
}

TEST_F(KeyboardTest, AllNotesOffOncePerHoldingTrackAndStopPanicsEveryMidiTrack)
{
    const auto a = make("A", "midi"), b = make("B", "midi"), c = make("C", "midi");
    manager.setTrackArm(a, true);
    manager.virtualMidiNoteOn(60, 100);
    manager.virtualMidiNoteOn(62, 100);
    drain(a), drain(b), drain(c);

    manager.virtualMidiAllNotesOff();
    // Two notes are held on this track, but one all-notes-off controller covers both.
    EXPECT_EQ(describe(drain(a)), "cc123");
    EXPECT_TRUE(drain(b).empty());

    manager.virtualMidiNoteOn(64, 100);
    manager.stop();
    for (auto& id : { a, b, c })
    {
        auto messages = drain(id);
        if (id == a)
            messages.erase(messages.begin());   // the note-on
        // Sixteen channels with four messages each make 64. B and C get them too, although they
        // were never armed and hold no note.
        ASSERT_EQ(messages.size(), 64u) << id;
        for (int channel = 1; channel <= 16; ++channel)
        {
            // Channel 1 starts at index 0, channel 2 at 4 and channel 16 at 60. Within each group
            // the order is sustain off, wheel to centre, all notes off, all sound off.
            const auto* four = &messages[(size_t) (channel - 1) * 4];
            EXPECT_TRUE(four[0].isControllerOfType(64) && four[0].getControllerValue() == 0);
            EXPECT_TRUE(four[1].isPitchWheel() && four[1].getPitchWheelValue() == 8192);
            EXPECT_TRUE(four[2].isControllerOfType(123));
            EXPECT_TRUE(four[3].isControllerOfType(120));
            EXPECT_EQ(four[3].getChannel(), channel);
        }
    }
    EXPECT_TRUE(manager.heldKeyboardNotes.empty());
}

// MIDI activity: the mapping of messages to events, the bounded ring, and
// hardware inputs and the on-screen keyboard feeding it from their threads.
#include "tests/engine/EngineFixture.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/MidiInputDevice.h"

#include <thread>

using namespace tarnvelle::test;
using MidiInputTap::Event;

// Follows MIDI activity from a single message to a ring shared by several threads. The first test
// checks the conversion of messages into events, the second fills the ring to its limit, and the
// third lets two hardware inputs and the keyboard push at the same time and reads everything back
// afterwards. Since producers may interleave freely, order is checked for each one separately, by
// a running number hidden in its own events.
TEST(MidiActivityEvent, MapsEveryChannelMessageKindAndNothingElse)
{
    struct Case
    {
        const char* what;
        juce::MidiMessage message;
        int kind, number, value, channel, bend;
    };
    // The numbers are kind, number, value, channel and bend. Channels count from 0, so MIDI
    // channel 16 is expected as 15. Wheel, channel pressure and program messages carry no note,
    // and 60 is expected in their number field. The bend is the wheel position minus 8192: bytes
    // 0x00 and 0x40 make 8192, which gives 0, and 16383 gives 8191.
    const std::vector<Case> cases {
        { "note-on", juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0, 60, 100, 0, 0 },
        { "velocity-0 note-on", juce::MidiMessage(0x90, 61, 0), 1, 61, 0, 0, 0 },
        { "note-off with release velocity", juce::MidiMessage::noteOff(2, 62, (juce::uint8) 64), 1, 62, 0, 1, 0 },
        { "controller", juce::MidiMessage::controllerEvent(3, 7, 99), 2, 7, 99, 2, 0 },
        { "wheel centre", juce::MidiMessage(0xe0, 0x00, 0x40), 3, 60, 0, 0, 0 },
        { "wheel down", juce::MidiMessage::pitchWheel(1, 0), 3, 60, 0, 0, -8192 },
        { "wheel up", juce::MidiMessage::pitchWheel(1, 16383), 3, 60, 0, 0, 8191 },
        { "channel pressure", juce::MidiMessage::channelPressureChange(4, 33), 4, 60, 33, 3, 0 },
        { "aftertouch", juce::MidiMessage::aftertouchChange(5, 70, 44), 5, 70, 44, 4, 0 },
        { "program 5", juce::MidiMessage::programChange(1, 5), 6, 60, 5, 0, 0 },
        { "channel 16", juce::MidiMessage::noteOn(16, 1, (juce::uint8) 1), 0, 1, 1, 15, 0 },
    };
    for (const auto& c : cases)
    {
        const auto e = Event::fromMessage(c.message, true, 12.5);
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ((int) e->kind, c.kind) << c.what;
        EXPECT_EQ((int) e->number, c.number) << c.what;
        EXPECT_EQ((int) e->value, c.value) << c.what;
        EXPECT_EQ((int) e->channel, c.channel) << c.what;
        EXPECT_EQ(e->pitchBend, c.bend) << c.what;
        EXPECT_TRUE(e->hardware);
        EXPECT_DOUBLE_EQ(e->timeMs, 12.5);
    }

    // Clock, start and system exclusive messages belong to no channel, so the conversion returns
    // no event for them.
    const juce::uint8 sysex[] = { 0x7e, 0x01, 0x02 };
    EXPECT_FALSE(Event::fromMessage(juce::MidiMessage::midiClock(), true, 0).has_value());
    EXPECT_FALSE(Event::fromMessage(juce::MidiMessage::createSysExMessage(sysex, 3), true, 0).has_value());
    EXPECT_FALSE(Event::fromMessage(juce::MidiMessage::midiStart(), true, 0).has_value());
}

TEST(MidiActivityRingTest, DropsThe2049thPendingEventAndTakesOneMoreAfterAPop)
{
    auto ring = std::make_unique<MidiActivityRing>();
    Event e;
    for (int i = 0; i < 2048; ++i)
    {
        // Numbers the events so that the pop below can tell which one comes out first.
        e.number = (std::uint8_t) (i % 128);
        ASSERT_TRUE(ring->push(e)) << i;
    }
    EXPECT_FALSE(ring->push(e));

    Event out;
    ASSERT_TRUE(ring->pop(out));
    // The refused push overwrote nothing: the oldest event, number 0, is still at the front.
    EXPECT_EQ(out.number, 0);
    EXPECT_TRUE(ring->push(e));
    EXPECT_FALSE(ring->push(e));

    int drained = 0;
    while (ring->pop(out))
        ++drained;
    // 2048 were stored, one was popped and one took its place; the two refused pushes add nothing.
    EXPECT_EQ(drained, 2048);
}

TEST_F(EngineManagerFixture, HardwareInputsOnTwoThreadsAndTheKeyboardArriveInOrderPerProducer)
{
    auto& devices = manager.getEngine().getDeviceManager();
    devices.setMidiInputProvider([] {
        juce::Array<juce::MidiDeviceInfo> infos;
        infos.add({ "Pad", "pad" });
        infos.add({ "Keys", "keys" });
        return infos;
    });
    manager.enableAllMidiInputDevices();
    manager.enableAllMidiInputDevices();   // listening twice changes nothing

    std::vector<audioengine::MidiInputDevice*> inputs;
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (devices.getMidiInDevice(i)->getDeviceType() == audioengine::InputDevice::physicalMidi)
            inputs.push_back(devices.getMidiInDevice(i));
    ASSERT_EQ(inputs.size(), 2u);
    // A second listener would put each hardware message into the ring twice and break the counts
    // at the end.
    EXPECT_EQ(inputs[0]->getNumListeners(), 1);

    // Each producer numbers its events: hardware ones in the bend value (its
    // channel says which input), the keyboard's in the note.
    constexpr int perThread = 800, keyboardNotes = 100;
    // The ring is read only after all producers are done. Their 2 x 800 + 100 = 1700 events fit
    // into its 2048 places, so a missing event can't be explained by a full ring.
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([input = inputs[(size_t) p], p] {
            for (int i = 0; i < perThread; ++i)
            {
                // Message 5 of the second input goes out on MIDI channel 2 with wheel position 5.
                // It arrives as channel 1 with bend -8187, and adding 8192 gives the 5 back.
                input->handleIncomingMidiMessage(juce::MidiMessage::pitchWheel(p + 1, i));
                input->handleIncomingMidiMessage(juce::MidiMessage::midiClock());   // never an event
            }
        });
    // Runs on the test's own thread while the other two are pushing, which makes three producers.
    // Each note is used once, so no release of a held key gets in between.
    for (int n = 0; n < keyboardNotes; ++n)
        manager.virtualMidiNoteOn(n, 100);
    // Joining first means that an empty ring ends the loop below for good, and not just until a
    // producer pushes again.
    for (auto& th : threads)
        th.join();

    std::array<int, 2> next { 0, 0 };
    int nextKeyboard = 0, total = 0;
    Event e;
    while (manager.getMidiActivityRing().pop(e))
    {
        ++total;
        if (e.hardware)
        {
            ASSERT_EQ(e.kind, 3);
            // The channel picks the counter of the input that sent the event. A lost, doubled or
            // swapped event makes the value differ from the expected next number.
            EXPECT_EQ(e.pitchBend + 8192, next[e.channel]++);
        }
        else
        {
            ASSERT_EQ(e.kind, 0);
            EXPECT_EQ(e.number, nextKeyboard++);
        }
    }
    EXPECT_EQ(total, 2 * perThread + keyboardNotes);
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
}

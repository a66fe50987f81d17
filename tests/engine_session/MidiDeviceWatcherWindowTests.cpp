// The main window's MIDI device watcher: it reads the engine's MIDI inputs
// once a second and pushes "inputDevicesChanged" only while the transport runs.
#include "tests/window/WindowFixture.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/Engine.h"
#include "bridge/PushChannel.h"
#include "engine/EngineManager.h"

#include <atomic>

// Replaces the engine's MIDI input source with a local list and changes that list first while
// idle, then while playing. A read counter tells the test when the watcher has seen a change, and
// the scripts sent to the page show what was pushed.
TEST_F(WindowFixture, MidiInputsThatComeOrGoWhilePlayingArePushed)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& engine = window->getEngineManager();

    juce::Array<juce::MidiDeviceInfo> devices { juce::MidiDeviceInfo("Keys", "keys-1") };
    std::atomic<int> reads { 0 };
    engine.getEngine().getDeviceManager().setMidiInputProvider([&] {
        ++reads;
        return devices;
    });
    const auto waitForReads = [&](int more) {
        // The target is relative to the current count, so a read made before the call does not
        // satisfy the wait.
        const auto target = reads.load() + more;
        return tarnvelle::test::pumpUntil([&] { return reads.load() >= target; }, 10000);
    };

    // Idle: the new keyboard is the new normal.
    ASSERT_TRUE(waitForReads(1));
    // Keys must have been read before it vanishes, otherwise there is no idle change to absorb.
    devices.clear();
    ASSERT_TRUE(waitForReads(1));
    EXPECT_EQ(pushesOf("inputDevicesChanged"), 0);

    ASSERT_TRUE(engine.play());
    ASSERT_TRUE(engine.getEdit()->getTransport().isPlaying());
    devices.add(juce::MidiDeviceInfo("Pads", "pads-1"));
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return pushesOf("inputDevicesChanged") == 1; }, 30000));
    juce::String data;
    for (const auto& script : scripts)
        if (tarnvelle::bridge::PushChannel::envelopeOfScript(script).contains("inputDevicesChanged"))
            data = tarnvelle::bridge::PushChannel::envelopeOfScript(script);
    const auto envelope = juce::JSON::parse(data);
    // Keys is missing from removed because its removal was absorbed while idle.
    EXPECT_EQ(juce::JSON::toString(envelope["data"], true), R"({"added": ["Pads"], "removed": [], "activity": "playing"})");
    engine.stop();
}

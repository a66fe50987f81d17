// Live inputs heard through the graph: input-only monitoring plays the input
// while stopped, automatic mode only on record-enabled targets, and a MIDI
// input's note reaches the track's instrument in the next block.
#include "tests/audioengine_devices/DeviceFixture.h"
#include "tests/audioengine_playback/TestDelayPlugin.h"

#include "audioengine/recording/EditInputDevices.h"

using namespace audioengine;
using namespace audioengine::test;

// Opens a stepped 48 kHz device with 128-sample blocks and feeds it a known input, so whatever
// reaches the output can be judged block by block. Each test builds an edit, points an input
// instance at a track, allocates the playback context and only then steps the device. Nothing is
// heard by waiting: sound advances when a test calls step, and the pending graph rebuild runs when
// a test dispatches it.
struct MonitoringTest : public DeviceFixture
{
    PacedAudioDevice* device = nullptr;

    void SetUp() override
    {
        device = openPaced ({}, 48000, 128);
        ASSERT_NE (device, nullptr) << openError;
        // A constant level makes silence unambiguous: a monitored block can't happen to be zero,
        // as one cut from a wave might be.
        device->setInputGenerator ([] (int, juce::int64) { return 0.25f; });
    }

    // Steps one block at a time because getLastOutput is read after each step, and keeps the
    // largest magnitude seen on channel 0. Four blocks cover 512 samples, about 11 ms.
    float outputPeak (int blocks)
    {
        float peak = 0;
        for (int i = 0; i < blocks; ++i)
        {
            device->step (1);
            peak = std::max (peak, device->getLastOutput().getMagnitude (0, 0, device->getLastOutput().getNumSamples()));
        }
        return peak;
    }
};

TEST_F (MonitoringTest, InputsAreHeardWhereTheyMonitor)
{
    struct Case
    {
        const char* name;
        WaveInputDevice::MonitorMode mode;
        bool armed, inputOnly, heard;
    };

    // Arming counts only in automatic mode, while input-only monitoring is heard even with the
    // mode off. The two "off" rows differ in just those flags.
    const Case cases[] = {
        { "automatic, not armed", WaveInputDevice::MonitorMode::automatic, false, false, false },
        { "automatic, armed", WaveInputDevice::MonitorMode::automatic, true, false, true },
        { "off, armed", WaveInputDevice::MonitorMode::off, true, false, false },
        { "off, input-only", WaveInputDevice::MonitorMode::off, false, true, true },
        { "on, not armed", WaveInputDevice::MonitorMode::on, false, false, true },
    };

    auto* input = devices().getWaveInDevice (0);

    for (auto& c : cases)
    {
        // The edit is new for each case but the input device is shared, so its monitor mode is set
        // again every time round.
        auto& edit = newEdit();
        auto track = addTrack (edit);
        input->setMonitorMode (c.mode);
        auto& instance = edit.getTransport().getEditInputDevices().getInstanceStateForInputDevice (*input);
        instance.setTarget (track->itemID);
        instance.setRecordingEnabled (track->itemID, c.armed);
        instance.setInputOnlyMonitoring (track->itemID, c.inputOnly);
        ASSERT_TRUE (edit.getTransport().ensureContextAllocated());
        edit.getTransport().dispatchPendingRebuild();

        // Stopped: a monitored input is heard all the same.
        auto peak = outputPeak (4);
        // The input is 0.25, so 0.05 leaves room for gain on the way, while an unmonitored input
        // must give exact zeros.
        if (c.heard)
            EXPECT_GT (peak, 0.05f) << c.name;
        else
            EXPECT_EQ (peak, 0.0f) << c.name;

        // Taking the input away silences the track.
        edit.getTransport().getEditInputDevices().clearAllInputs (*track);
        edit.getTransport().dispatchPendingRebuild();
        EXPECT_EQ (outputPeak (4), 0.0f) << c.name;
        edit.getTransport().freePlaybackContext();
    }
}

TEST_F (MonitoringTest, AMidiNoteReachesTheArmedTracksInstrumentInTheNextBlock)
{
    // A fixed list with one made-up input keeps the test independent of the MIDI hardware on the
    // machine.
    devices().setMidiInputProvider ([]
    {
        juce::Array<juce::MidiDeviceInfo> inputs;
        inputs.add (juce::MidiDeviceInfo ("Keys", "keys"));
        return inputs;
    });
    auto* keys = devices().getMidiInDevice (0);
    ASSERT_NE (keys, nullptr);

    auto& edit = newEdit();
    auto armed = addTrack (edit), other = addTrack (edit);
    auto* armedSynth = dynamic_cast<MidiRecorderPlugin*> (armed->getPluginList().insertPlugin (Plugin::create (MidiRecorderPlugin::xmlTypeName), 0).get());
    auto* otherSynth = dynamic_cast<MidiRecorderPlugin*> (other->getPluginList().insertPlugin (Plugin::create (MidiRecorderPlugin::xmlTypeName), 0).get());
    ASSERT_TRUE (armedSynth != nullptr && otherSynth != nullptr);

    auto& instance = edit.getTransport().getEditInputDevices().getInstanceStateForInputDevice (*keys);
    instance.setTarget (armed->itemID);
    instance.setRecordingEnabled (armed->itemID, true);
    // This track is a target too but is never armed, so it shows that being a target is not
    // enough.
    instance.setTarget (other->itemID);
    ASSERT_TRUE (edit.getTransport().ensureContextAllocated());
    edit.getTransport().dispatchPendingRebuild();
    device->step (1);

    keys->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    // The message arrives between blocks, so the count stays at 0 until the device runs the next
    // one.
    EXPECT_EQ (armedSynth->noteOns.load(), 0);
    device->step (1);
    EXPECT_EQ (armedSynth->noteOns.load(), 1);
    EXPECT_EQ (otherSynth->noteOns.load(), 0);   // a target that neither records nor monitors

    // Disarmed, the input no longer plays the track.
    instance.setRecordingEnabled (armed->itemID, false);
    // A different note and two blocks instead of one, so a note that came through a block late
    // would be counted as well.
    keys->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100));
    device->step (2);
    EXPECT_EQ (armedSynth->noteOns.load(), 1);
}

TEST_F (MonitoringTest, LowLatencyMonitoringBypassesTheDelayingPluginAndRestoresIt)
{
    registerBuiltInPluginType<TestDelayPlugin> (engine);
    auto* input = devices().getWaveInDevice (0);
    input->setMonitorMode (WaveInputDevice::MonitorMode::on);

    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto delayPlugin = track->getPluginList().insertPlugin (Plugin::create (TestDelayPlugin::xmlTypeName), 0);
    ASSERT_NE (delayPlugin, nullptr);
    edit.getTransport().getEditInputDevices().getInstanceStateForInputDevice (*input).setTarget (track->itemID);
    ASSERT_TRUE (edit.getTransport().ensureContextAllocated());

    // An impulse 1000 samples after the measurement starts: where does it come out?
    auto impulseDelay = [&]
    {
        // Dispatching first puts the latest monitoring settings into the graph, and the two blocks
        // let it run before the start sample is read.
        edit.getTransport().dispatchPendingRebuild();
        device->step (2);
        auto start = device->getSamplesCalledBack();
        device->setInputGenerator ([start] (int, juce::int64 i) { return i == start + 1000 ? 1.0f : 0.0f; });

        for (int block = 0; block < 20; ++block)
        {
            // The constant 0.25 from SetUp can still be in the delay during the first measurement,
            // and the 0.3 threshold ignores it. With a delay of 300 the impulse leaves at sample
            // 1300, which is block 10, index 20: 10 * 128 + 20 - 1000 = 300.
            device->step (1);
            auto& out = device->getLastOutput();
            for (int i = 0; i < out.getNumSamples(); ++i)
                if (std::abs (out.getSample (0, i)) > 0.3f)
                    return (int) (block * out.getNumSamples() + i) - 1000;
        }
        // Twenty blocks are 2560 samples, enough for the 1000-sample lead and the delay, so -1
        // means the impulse never came out.
        return -1;
    };

    EXPECT_EQ (impulseDelay(), TestDelayPlugin::delaySamples);

    edit.setLowLatencyMonitoring (true, {});
    EXPECT_EQ (impulseDelay(), 0);

    // An excluded plug-in keeps its delay even then.
    edit.setLowLatencyMonitoring (true, { delayPlugin->itemID });
    EXPECT_EQ (impulseDelay(), TestDelayPlugin::delaySamples);

    edit.setLowLatencyMonitoring (false, {});
    EXPECT_EQ (impulseDelay(), TestDelayPlugin::delaySamples);

    // Turning the monitor off takes the input off the track at the next graph.
    input->setMonitorMode (WaveInputDevice::MonitorMode::off);
    EXPECT_EQ (impulseDelay(), -1);
}

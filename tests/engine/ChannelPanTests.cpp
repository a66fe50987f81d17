// The channel panner of stereo tracks, and the engine manager with a real
// (null) audio device open.
#include "EngineFixture.h"

using namespace tarnvelle::test;

namespace
{
// Renders one block of four constant samples per channel through the plugin and hands back the
// left and right output as separate vectors.
std::pair<std::vector<float>, std::vector<float>> runChannelPan(tarnvelle::TarnvelleChannelPan& plugin, float inL, float inR)
{
    juce::AudioBuffer<float> buffer(2, 4);
    for (int i = 0; i < 4; ++i)
    {
        buffer.setSample(0, i, inL);
        buffer.setSample(1, i, inR);
    }
    // A fresh initialise each time, so the gains start at their targets.
    plugin.initialise({ {}, 44100.0, 4 });
    // The MIDI array has to exist although it stays empty, because the render context is built
    // around it.
    audioengine::MidiMessageArray midi(4);
    audioengine::PluginRenderContext rc(&buffer, juce::AudioChannelSet::stereo(), 0, 4, midi, {}, false, false);
    plugin.applyToBuffer(rc);
    // A const float pointer does not convert to float, so the inner braces pick the vector's
    // iterator-range constructor and copy four samples before the buffer goes away.
    return { { buffer.getReadPointer(0), buffer.getReadPointer(0) + 4 },
             { buffer.getReadPointer(1), buffer.getReadPointer(1) + 4 } };
}
} // namespace

// One plugin instance is kept through three pan settings, so the test also shows that setTrackPan
// and setPanDepth reach a plugin that already sits on the track.
TEST_F(EngineManagerFixture, ChannelPanPlacesEachChannelWithTheDepthLaw)
{
    auto json = create("audio", 2);
    auto id = json["id"].toString();
    auto* plugin = track(json)->getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>();
    ASSERT_NE(plugin, nullptr);

    // Defaults pass the signal unchanged.
    auto [l0, r0] = runChannelPan(*plugin, 0.8f, 0.2f);
    // The two inputs differ so that swapped or mixed channels would show.
    EXPECT_FLOAT_EQ(l0[0], 0.8f);
    EXPECT_FLOAT_EQ(r0[0], 0.2f);

    // Left channel in the centre at -3 dB, right channel hard right.
    manager.setTrackPan(id, 0.0, 0);
    auto [l1, r1] = runChannelPan(*plugin, 1.0f, 0.0f);
    // The expected value is the square root of one half, about -3.01 dB. An exact -3 dB gain would
    // be 0.70795 and miss the 1e-5 tolerance.
    EXPECT_NEAR(l1[0], 0.70711f, 1e-5f);
    EXPECT_NEAR(r1[0], 0.70711f, 1e-5f);

    // -6 dB law: half to each side.
    manager.setPanDepth(-6.0);
    auto [l2, r2] = runChannelPan(*plugin, 1.0f, 0.0f);
    // The last sample is checked here, so the gain has to hold to the end of the block.
    EXPECT_NEAR(l2[3], 0.5f, 1e-5f);
    EXPECT_NEAR(r2[3], 0.5f, 1e-5f);
}

TEST_F(EngineManagerFixture, OpenDeviceFillsDeviceInfoAndRaisesOneDropoutNotice)
{
    auto& devices = manager.getAudioDeviceManager();
    // No inputs and two outputs are asked for. The check that follows looks at the device itself
    // and skips the test on a machine that has none.
    auto error = devices.initialiseWithDefaultDevices(0, 2);
    if (devices.getCurrentAudioDevice() == nullptr)
        GTEST_SKIP() << "no audio device: " << error;

    // The device was opened directly on the device manager, so the session flag has to be set by
    // hand; handleDropoutNotice stays silent without it.
    manager.sessionAudioOpen = true;
    auto info = manager.getTransportState()["deviceInfo"];
    ASSERT_TRUE(info.isObject());
    EXPECT_GT((int) info["bufferSize"], 0);
    EXPECT_GT((double) info["sampleRate"], 0.0);
    EXPECT_TRUE(info.hasProperty("roundTripMs"));
    EXPECT_TRUE((bool) info["outputSelectionApplied"]);

    // The open device stays the same. Storing another requested name is enough to turn the flag
    // false at the next read.
    manager.writeAppSetting("tarnvelleRequestedOutputDevice", "Some other device");
    EXPECT_FALSE((bool) manager.getTransportState()["deviceInfo"]["outputSelectionApplied"]);

    juce::StringArray notices;
    manager.onNotice = [&](auto& id, auto& title, auto& message) { notices.add(id + "|" + title + "|" + message); };
    manager.handleDropoutNotice(1);
    // The second call finds dropoutNoticeGiven set and adds nothing.
    manager.handleDropoutNotice(1);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith("audio-dropouts|Audio is breaking up|Tarnvelle Pro can't keep up with the audio "
                                      "device at a buffer of "
                                      + juce::String((int) info["bufferSize"]) + " samples ("));
    EXPECT_TRUE(manager.dropoutNoticeGiven);

    // The remedy names a size the device offers above the current one, or none at the largest.
    auto* device = devices.getCurrentAudioDevice();
    const auto sizes = device->getAvailableBufferSizes();
    // Zero means that no larger size was found. With sizes 128, 256, 512 and a current 128, 256 is
    // taken first and 512 is then rejected because it is not below 256.
    int next = 0;
    for (auto size : sizes)
        if (size > device->getCurrentBufferSizeSamples() && (next == 0 || size < next))
            next = size;
    if (next > 0)
        EXPECT_TRUE(notices[0].contains("Choose a larger buffer in Audio > Buffer size (" + juce::String(next)
                                        + " samples is the next size up)"))
            << notices[0];
    auto setup = devices.getAudioDeviceSetup();
    // The last entry is taken as the largest size. A device may decline it, so the checks below
    // run after the change is confirmed.
    setup.bufferSize = sizes[sizes.size() - 1];
    devices.setAudioDeviceSetup(setup, true);
    if (devices.getCurrentAudioDevice()->getCurrentBufferSizeSamples() == sizes[sizes.size() - 1])
    {
        // Clearing the flag lets a second notice through; otherwise the list would stay at one
        // entry.
        manager.dropoutNoticeGiven = false;
        manager.handleDropoutNotice(1);
        ASSERT_EQ(notices.size(), 2);
        EXPECT_TRUE(notices[1].contains("The device offers no larger buffer")) << notices[1];
        EXPECT_FALSE(notices[1].contains("Choose a larger buffer")) << notices[1];
    }

    // Closing also resets the notice flag, so the next audio session can warn again.
    manager.closeSessionAudioDevices();
    EXPECT_FALSE(manager.dropoutNoticeGiven);
    EXPECT_FALSE(manager.getTransportState().hasProperty("deviceInfo"));
}

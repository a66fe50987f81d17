// The engine's device manager: ALSA's null device through the framework,
// setup from XML, callbacks beside the engine's, statistics, live playback on
// a stepped device, and a device that fails to open or is lost while playing.
#include "DeviceFixture.h"
#include "tests/support/MessageLoop.h"

#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Takes a chosen share of each block's own duration, on the paced device's
// clock: 0.5 is half the period, anything above 1 overruns. Charged per sample,
// so a block split into chunks costs the same in total.
class LoadPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testLoad";
    explicit LoadPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Load"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo& info) override { sampleRate = info.sampleRate; }
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext& rc) override
    {
        if (clock != nullptr)
            clock->advance (load.load() * rc.bufferNumSamples / sampleRate);
    }
    static inline SteppedCallbackClock* clock = nullptr;
    static inline std::atomic<double> load { 0.0 };
    double sampleRate = 44100.0;
};

// Waits for an unpaced device thread to move on by a number of samples.
bool waitForSamples (DeviceManager& d, juce::int64 atLeast)
{
    for (int i = 0; i < 5000 && d.getSamplesProcessed() < atLeast; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return d.getSamplesProcessed() >= atLeast;
}
} // namespace

using DeviceManagerTest = DeviceFixture;

TEST_F (DeviceManagerTest, AlsaNullDeviceOpensFromTheSetupAndCallbacksStopWhenRemoved)
{
    engine.getPropertyStorage().setXmlProperty ("audio_device_setup", setupFor ("ALSA", {}, {}, 44100, 512));
    ASSERT_EQ (devices().initialise (2, 2), juce::String());

    EXPECT_EQ (devices().getCurrentDeviceTypeName(), "ALSA");
    EXPECT_EQ (devices().getSampleRate(), 44100.0);
    ASSERT_TRUE (waitForSamples (devices(), 44100));
    // A real device is timed by the system clock; no stepped clock is involved.
    EXPECT_GT (devices().getCallbackStats().maxSeconds, 0.0);

    // An extra callback runs beside the engine's; after removal it is never called.
    ConstantCallback extra (0.25f);
    devices().addAudioCallback (&extra);
    auto before = devices().getSamplesProcessed();
    ASSERT_TRUE (waitForSamples (devices(), before + 4 * 44100));
    EXPECT_GT (extra.calls.load(), 0);

    devices().removeAudioCallback (&extra);
    auto callsAtRemoval = extra.calls.load();
    ASSERT_TRUE (waitForSamples (devices(), devices().getSamplesProcessed() + 4 * 44100));
    EXPECT_EQ (extra.calls.load(), callsAtRemoval);

    // Closing stops the engine callback.
    devices().closeDevices();
    auto atClose = devices().getSamplesProcessed();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (devices().getSamplesProcessed(), atClose);
    EXPECT_EQ (devices().getBlockSize(), 256);   // what callers see with no device

    // The framework's own types were never created behind the engine's back.
    EXPECT_EQ (devices().getAudioDeviceManager().getAvailableDeviceTypes().size(), 1);

    devices().saveSettings();
}

TEST_F (DeviceManagerTest, AFailedOpenIsLoggedWithItsMarkerAndTheTextIsKept)
{
    CapturingLogger log;
    PacedAudioDeviceType::Options options;
    options.openFailures["Paced Output"] = "Device or resource busy";
    auto* device = openPaced (options);

    EXPECT_EQ (device, nullptr);
    EXPECT_TRUE (openError.contains ("Device or resource busy")) << openError;
    EXPECT_TRUE (log.contains ("AudioDeviceManager init: "));
    EXPECT_EQ (devices().getLastDeviceError(), openError);
}

TEST_F (DeviceManagerTest, TransportPlaysLiveOnASteppedDeviceAndOtherCallbacksSum)
{
    auto& edit = newEdit();
    addTrack (edit)->insertWaveClip ("c", constantStereo (0.5f, 48000, 2.0), { range (0.0, 2.0), {} });

    PacedAudioDeviceType::Options options;
    options.outputLatency = 32;
    options.inputLatency = 16;
    auto* device = openPaced (options, 48000, 128);
    ASSERT_NE (device, nullptr) << openError;
    EXPECT_EQ (devices().getOutputLatencySamples(), 32);
    EXPECT_EQ (devices().getInputLatencySamples(), 16);

    auto& transport = edit.getTransport();
    transport.play();
    auto* context = transport.getCurrentPlaybackContext();
    ASSERT_NE (context, nullptr);
    EXPECT_EQ (context->getSampleRate(), 48000.0);

    ConstantCallback extra (0.25f);
    devices().addAudioCallback (&extra);
    device->step (10);

    // Positions count samples: ten blocks of 128 at 48 kHz.
    EXPECT_NEAR (transport.getPosition().inSeconds(), 1280.0 / 48000.0, 1e-9);
    EXPECT_NEAR (device->getLastOutput().getSample (0, 64), 0.75f, 1e-6);
    EXPECT_NEAR (device->getLastOutput().getSample (1, 127), 0.75f, 1e-6);
    devices().removeAudioCallback (&extra);

    // A freed context is no longer driven; the position holds.
    transport.stop (false, true);
    auto held = transport.getPosition();
    device->step (4);
    EXPECT_EQ (transport.getPosition(), held);
    EXPECT_EQ (device->getLastOutput().getMagnitude (0, 128), 0.0f);
}

TEST_F (DeviceManagerTest, CallbackStatisticsResetOnReadAndOverrunsCountAsXRuns)
{
    registerBuiltInPluginType<LoadPlugin> (engine);
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->getPluginList().insertPlugin (juce::ValueTree ("PLUGIN").setProperty ("type", LoadPlugin::xmlTypeName, nullptr), 0, nullptr);

    auto* device = openPaced ({}, 48000, 128);
    ASSERT_NE (device, nullptr) << openError;
    const auto period = 128.0 / 48000.0;
    LoadPlugin::clock = pacedClock;
    edit.getTransport().play();
    device->setScriptedXRuns (2);

    // Ordinary blocks, well inside their period: the statistics see exactly
    // the time charged, and only the device's own xruns are counted.
    LoadPlugin::load = 0.375;
    devices().getCallbackStats();
    device->step (10);
    auto stats = devices().getCallbackStats();
    EXPECT_EQ (stats.count, 10);
    EXPECT_NEAR (stats.meanSeconds, 0.375 * period, 1e-9);
    EXPECT_NEAR (stats.maxSeconds, 0.375 * period, 1e-9);
    EXPECT_EQ (devices().getCallbackStats().count, 0);
    EXPECT_EQ (devices().getXRunCount(), 2);

    // One block at a time: a block that takes longer than its period is one
    // more xrun, one that fits is none.
    struct Case { double load; bool overruns; };
    const Case cases[] { { 0.0, false }, { 0.99, false }, { 1.01, true }, { 0.5, false }, { 7.5, true }, { 0.9, false } };
    auto expected = 2;

    for (auto& c : cases)
    {
        LoadPlugin::load = c.load;
        device->step (1);
        expected += c.overruns ? 1 : 0;
        EXPECT_EQ (devices().getXRunCount(), expected) << "load " << c.load;
    }

    stats = devices().getCallbackStats();
    EXPECT_EQ (stats.count, (std::int64_t) std::size (cases));
    EXPECT_NEAR (stats.maxSeconds, 7.5 * period, 1e-9);

    auto cpu = devices().getCpuUsage();
    EXPECT_GE (cpu, 0.0);
    EXPECT_LE (cpu, 1.0);
    LoadPlugin::clock = nullptr;
}

TEST_F (DeviceManagerTest, ADeviceLostWhilePlayingStopsTheTransportWithItsError)
{
    auto* device = openPaced();
    ASSERT_NE (device, nullptr) << openError;
    auto& edit = newEdit();
    edit.getTransport().play();
    device->step (2);

    juce::String reported;
    devices().onDeviceError = [&] (const juce::String& e) { reported = e; };
    device->simulateDeviceLoss ("The device was unplugged");

    tarnvelle::test::runMessageLoopUntil ([&] { return reported.isNotEmpty(); });
    EXPECT_EQ (reported, "The device was unplugged");
    EXPECT_FALSE (edit.getTransport().isPlaying());
    EXPECT_EQ (devices().getLastDeviceError(), "The device was unplugged");
}

TEST_F (DeviceManagerTest, ARateTheDeviceCannotRunIsRefusedWithAText)
{
    PacedAudioDeviceType::Options options;
    options.rates = { 44100.0 };
    auto* device = openPaced (options, 96000, 128);

    // The framework falls back to a rate the device can run, or reports why not.
    if (device != nullptr)
        EXPECT_EQ (devices().getSampleRate(), 44100.0);
    else
        EXPECT_TRUE (openError.isNotEmpty());
}

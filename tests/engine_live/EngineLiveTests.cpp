// The session playing live: the default output opens through the wrapped
// device types, the transport advances by the samples the device asked for,
// and the track meters see the clip.
#include "tests/engine/EngineFixture.h"

#include "tests/support/MessageLoop.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/devices/PrewarmAudioDeviceType.h"

#include <thread>

using namespace tarnvelle::test;

namespace
{
// Registers the stepped test device type before the session creates its types.
struct PacedTypeRegistration
{
    PacedTypeRegistration()
    {
        audioengine::DeviceManager::addExtraDeviceTypeFactory ([]
        {
            return std::make_unique<audioengine::PacedAudioDeviceType> (audioengine::PacedAudioDeviceType::Options {});
        });
    }
    ~PacedTypeRegistration() { audioengine::DeviceManager::clearExtraDeviceTypeFactories(); }
};

struct LiveSessionFixture : public ::testing::Test
{
    PacedTypeRegistration registration;
    TempFolder temp;
    EngineManager manager;

    LiveSessionFixture() { manager.createNewEdit(); }
    ~LiveSessionFixture() override { manager.prepareToShutdown(); }

    audioengine::DeviceManager& devices() { return manager.getEngine().getDeviceManager(); }

    // The paced type as the saved driver choice, with a chosen buffer size for
    // its output; the session then opens it through the device-action queue.
    void choosePacedDevice (int block)
    {
        manager.setChosenDriverTypeSetting (audioengine::PacedAudioDeviceType::typeName);
        manager.setChosenBufferSize (audioengine::PacedAudioDeviceType::typeName, "Paced Output", block);
    }

    juce::var openSessionAudio (double rate, const juce::String& input = {})
    {
        juce::var result;
        manager.prepareSessionAudioDevicesAsync (input, {}, rate, [&] (const juce::var& r) { result = r; });
        return result;
    }

    juce::File constantWav (float value, double rate, double seconds)
    {
        auto file = temp / "constant.wav";
        juce::AudioBuffer<float> buffer (2, (int) (rate * seconds));
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, buffer.getNumSamples());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 2, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    static audioengine::LevelMeterPlugin* meterOf (audioengine::AudioTrack& track)
    {
        for (auto* p : track.getPluginList().getPlugins())
            if (auto* m = dynamic_cast<audioengine::LevelMeterPlugin*> (p))
                return m;
        return nullptr;
    }
};
} // namespace

TEST_F (LiveSessionFixture, TheDefaultOutputOpensThroughTheWrappedTypesAndPlaysLive)
{
    choosePacedDevice (128);
    ASSERT_TRUE ((bool) openSessionAudio (48000)["success"]);
    EXPECT_TRUE (manager.sessionAudioOpen);

    // Every type the engine created went through the session's wrapper.
    auto& framework = manager.getAudioDeviceManager();
    for (auto* type : framework.getAvailableDeviceTypes())
        EXPECT_NE (dynamic_cast<PrewarmAudioDeviceType*> (type), nullptr) << type->getTypeName();

    auto* device = dynamic_cast<audioengine::PacedAudioDevice*> (framework.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);

    auto json = manager.createTrack ("audio", "Clip", -1, {}, {}, {}, 2);
    auto* track = manager.findTrackById (json.getProperty ("id", {}).toString());
    ASSERT_NE (track, nullptr);
    track->insertWaveClip ("c", constantWav (0.5f, 48000, 3.0),
                           { { audioengine::TimePosition(), audioengine::TimePosition::fromSeconds (3.0) }, {} });

    ASSERT_TRUE (manager.play());
    device->step (375);   // one second at 48 kHz in blocks of 128

    auto& transport = manager.getEdit()->getTransport();
    EXPECT_NEAR (transport.getPosition().inSeconds(), 1.0, 1e-9);
    EXPECT_GT (device->getLastOutput().getMagnitude (0, 128), 0.1f);

    auto* meter = meterOf (*track);
    ASSERT_NE (meter, nullptr);
    EXPECT_GT (meter->measurer.getAndClearAudioLevel (0), -12.0f);

    manager.stop();
    EXPECT_FALSE (transport.isPlaying());
    manager.closeSessionAudioDevices();
    EXPECT_FALSE (manager.sessionAudioOpen);
}

TEST_F (LiveSessionFixture, AFailingDeviceIsNeverRunAndItsErrorIsLogged)
{
    auto* type = manager.getAudioDeviceManager().getAvailableDeviceTypes().getLast();
    auto& paced = dynamic_cast<audioengine::PacedAudioDeviceType&> (dynamic_cast<PrewarmAudioDeviceType&> (*type).getInner());
    paced.options.openFailures["Paced Output"] = "Device or resource busy";
    choosePacedDevice (128);

    struct Capture : public juce::Logger
    {
        void logMessage (const juce::String& m) override { lines.add (m); }
        juce::StringArray lines;
    } log;
    juce::Logger::setCurrentLogger (&log);
    auto result = openSessionAudio (48000, "__none__");
    juce::Logger::setCurrentLogger (nullptr);

    // The saved device cannot open: the engine's marker with the device's own
    // text is in the log, and the session never runs on the dead device.
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("AudioDeviceManager init: Device or resource busy"));
    auto* device = manager.getAudioDeviceManager().getCurrentAudioDevice();
    EXPECT_TRUE (device == nullptr || device->getName() != "Paced Output");
    EXPECT_EQ ((bool) result["success"], manager.sessionAudioOpen);
    manager.closeSessionAudioDevices();
}

TEST_F (LiveSessionFixture, AlsaNullDevicePlaysTheTransport)
{
    // A setup naming only the type: its default device opens.
    juce::XmlElement setup ("DEVICESETUP");
    setup.setAttribute ("deviceType", "ALSA");
    manager.getEngine().getPropertyStorage().setXmlProperty ("audio_device_setup", setup);

    ASSERT_TRUE ((bool) openSessionAudio (0)["success"]);
    EXPECT_EQ (devices().getCurrentDeviceTypeName(), "ALSA");

    // The null device is not paced and runs from the moment it opens: count
    // the samples processed after play, never wall time.
    const auto samplesAtPlay = devices().getSamplesProcessed();
    ASSERT_TRUE (manager.play());
    // The message loop keeps turning: the transport publishes its position there.
    auto& transport = manager.getEdit()->getTransport();
    EXPECT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] {
        return devices().getSamplesProcessed() >= samplesAtPlay + 44100 && transport.getPosition().inSeconds() > 0.0;
    }, 20000));

    manager.stop();
    manager.closeSessionAudioDevices();
}

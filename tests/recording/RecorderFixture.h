#pragma once

#include "tests/engine_devices/SessionDeviceFixture.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/WaveAudioClip.h"
#include "recording/LivePeakCollector.h"
#include "recording/RecordingManager.h"

namespace tarnvelle::test
{
inline audioengine::PacedAudioDeviceType::Options recorderDeviceOptions()
{
    audioengine::PacedAudioDeviceType::Options o;
    o.outputNames = { "Out" };
    o.inputNames = { "In" };
    o.rates = { 44100.0, 48000.0 };
    o.bufferSizes = { 512 };
    o.typeName = "Paced Recorder";
    return o;
}

// Every input sample tells where it came from: channel and device sample index.
inline float inputSignal(int channel, juce::int64 sample)
{
    const auto wrapped = (float) (sample % 100000) / 100000.0f;
    return channel == 0 ? wrapped - 0.5f : 0.25f - wrapped * 0.5f;
}

// A recorder over an engine session whose stepped device delivers
// inputSignal, with the live position's clock in the test's hands.
struct RecorderFixture : public SessionDeviceFixture
{
    explicit RecorderFixture(audioengine::PacedAudioDeviceType::Options options = recorderDeviceOptions())
        : SessionDeviceFixture({ options })
    {
        // A count-in another test switched on lives in the process's settings.
        engine().getEngine().getPropertyStorage().removeProperty("countInMode");
        recorder = std::make_unique<RecordingManager>(engine());
        recorder->clockMs = [this] { return clockMs; };
    }

    ~RecorderFixture() override { recorder.reset(); }

    void openAt(double rate)
    {
        ASSERT_EQ(open("In", "Out", rate)["success"], juce::var(true));
        device()->setInputGenerator(inputSignal);
    }

    juce::String make(const juce::String& name, const juce::String& type = "audio")
    {
        return engine().createTrack(type, name, 1000, {}, {}, {}, 2).getProperty("id", {}).toString();
    }

    audioengine::AudioTrack& t(const juce::String& id) { return *engine().findTrackById(id); }
    juce::int64 key(const juce::String& id) { return (juce::int64) t(id).itemID.getRawID(); }

    juce::String armed(const juce::String& name, const juce::String& type = "audio")
    {
        const auto id = make(name, type);
        EXPECT_TRUE((bool) engine().setTrackArm(id, true)["isArmed"]) << name;
        return id;
    }

    void installMidiInput()
    {
        engine().getEngine().getDeviceManager().setMidiInputProvider([] {
            juce::Array<juce::MidiDeviceInfo> infos;
            infos.add({ "Keys In", "keys-in" });
            return infos;
        });
        engine().enableAllMidiInputDevices();
    }

    audioengine::TransportControl& transport() { return engine().getEdit()->getTransport(); }
    double position() { return transport().getPosition().inSeconds(); }
    static double ticksAt(double seconds) { return seconds * 1920.0; }   // 120 BPM

    // Blocks run far faster than real time; a short pause now and then lets
    // the take writer keep up as it would live.
    void step(int blocks)
    {
        for (int i = 0; i < blocks; ++i)
        {
            if (++stepped % 25 == 0)
                juce::Thread::sleep(5);
            device()->step(1);
            // The live position's clock follows the device's time.
            clockMs += 1000.0 * device()->getCurrentBufferSizeSamples() / device()->getCurrentSampleRate();
        }
    }

    std::vector<float> readChannel(const juce::File& f, int channel)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(f.createInputStream().release(), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> b((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read(&b, 0, b.getNumSamples(), 0, true, true);
        return { b.getReadPointer(channel), b.getReadPointer(channel) + b.getNumSamples() };
    }

    std::unique_ptr<RecordingManager> recorder;
    double clockMs = 1000.0;
    int stepped = 0;
};
} // namespace tarnvelle::test

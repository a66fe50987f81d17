#pragma once

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tarnvelle::test
{
// An engine manager whose session device is the stepped test device: blocks
// run only when a test steps them, so what the previews output is exact.
struct PreviewFixture : public ::testing::Test
{
    struct Registration
    {
        explicit Registration(int outputChannels)
        {
            audioengine::DeviceManager::addExtraDeviceTypeFactory([outputChannels] {
                audioengine::PacedAudioDeviceType::Options options;
                options.numOutputChannels = outputChannels;
                return std::make_unique<audioengine::PacedAudioDeviceType>(options);
            });
        }
        ~Registration() { audioengine::DeviceManager::clearExtraDeviceTypeFactories(); }
    };

    explicit PreviewFixture(int outputChannels = 2) : registration(outputChannels) { manager.createNewEdit(); }
    ~PreviewFixture() override { manager.prepareToShutdown(); }

    // Opens the stepped device; null (with a failure) when it did not open.
    audioengine::PacedAudioDevice* openDevice(double rate, int block)
    {
        // The paced type as the saved driver choice; the session opens it
        // through its device-action queue.
        manager.setChosenDriverTypeSetting(audioengine::PacedAudioDeviceType::typeName);
        manager.setChosenBufferSize(audioengine::PacedAudioDeviceType::typeName, "Paced Output", block);
        juce::var opened;
        manager.prepareSessionAudioDevicesAsync({}, {}, rate, [&opened](const juce::var& r) { opened = r; });
        EXPECT_TRUE((bool) opened["success"]) << juce::JSON::toString(opened);
        return dynamic_cast<audioengine::PacedAudioDevice*>(manager.getAudioDeviceManager().getCurrentAudioDevice());
    }

    // Steps whole blocks and collects one output channel.
    static std::vector<float> collect(audioengine::PacedAudioDevice& device, int numBlocks, int channel = 0)
    {
        std::vector<float> out;
        for (int b = 0; b < numBlocks; ++b)
        {
            device.step(1);
            const auto& last = device.getLastOutput();
            const auto* data = last.getReadPointer(channel);
            out.insert(out.end(), data, data + last.getNumSamples());
        }
        return out;
    }

    // A 32-bit float WAV whose every sample is known.
    juce::File writeWav(const juce::String& name, double rate, int numChannels, int numFrames,
                        const std::function<float(int channel, int frame)>& sample)
    {
        auto file = temp / (name + ".wav");
        juce::AudioBuffer<float> buffer(numChannels, numFrames);
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < numFrames; ++i)
                buffer.setSample(ch, i, sample(ch, i));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(file.createOutputStream().release(), rate, (unsigned int) numChannels, 32, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, numFrames);
        return file;
    }

    static float rampLeft(int, int i) { return (float) i / 200000.0f; }

    Registration registration;
    TempFolder temp;
    EngineManager manager;
};
} // namespace tarnvelle::test

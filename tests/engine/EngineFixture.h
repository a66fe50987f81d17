/*
 * Gives each test an engine manager with an edit, and short ways to create tracks, find them and
 * listen to the output. A test usually calls create, which returns the track JSON, and passes that
 * to track, which reads the id and looks up the live track. For audio, writeRampWav stores samples
 * whose value tells their position, and pull runs the playback context by hand and collects what
 * comes out on the left.
 */
#pragma once

#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "plugins/builtin/effects/TarnvelleChannelPan.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnvelle::test
{
// An engine manager with a fresh edit; HOME is private to each test process.
struct EngineManagerFixture : public ::testing::Test
{
    EngineManagerFixture() { manager.createNewEdit(); }

    // Ask again after createNewEdit, which replaces the edit. After prepareToShutdown there is
    // none to dereference.
    audioengine::Edit& edit() { return *manager.getEdit(); }

    audioengine::AudioTrack* track(const juce::var& json)
    {
        return manager.findTrackById(json.getProperty("id", {}).toString());
    }

    juce::var create(const juce::String& type = "audio", int channels = 0, const juce::String& name = {},
                     int index = -1, const juce::String& id = {})
    {
        return manager.createTrack(type, name, index, id, {}, {}, channels);
    }

    static juce::StringArray pluginTypes(audioengine::Track& t)
    {
        juce::StringArray types;
        for (auto* p : t.getPluginList().getPlugins())
            types.add(p->getPluginType());
        return types;
    }

    // A result without an error gives an empty string.
    static juce::String errorMessage(const juce::var& result)
    {
        return result.getProperty("error", {}).getProperty("message", {}).toString();
    }

    // A mono WAV whose samples are a slow ramp, so every sample is identifiable.
    juce::File writeRampWav(const juce::String& name, int numSamples)
    {
        auto file = temp / (name + ".wav");
        juce::AudioBuffer<float> buffer(1, numSamples);
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample(0, i, ramp(i));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(file.createOutputStream().release(), 44100.0, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, numSamples);
        return file;
    }

    // Sample 100 is 0.0005, and values stay below full scale up to sample 200000.
    static float ramp(int i) { return (float) i / 200000.0f; }

    // Pulls samples of the left output through the live context, as the
    // device callback would.
    std::vector<float> pull(int numSamples, int block = 512)
    {
        auto* context = edit().getTransport().getCurrentPlaybackContext();
        // ASSERT_NE cannot be used in a function that returns a value, so a missing context is
        // recorded here and an empty vector returned.
        EXPECT_NE(context, nullptr);
        std::vector<float> all, left((size_t) block), right((size_t) block);
        if (context == nullptr)
            return all;

        for (int done = 0; done < numSamples; done += block)
        {
            // The last block may be shorter: 1000 samples are pulled as 512 and 488.
            auto n = std::min(block, numSamples - done);
            float* outs[] = { left.data(), right.data() };
            context->process({ nullptr, 0, outs, 2, n });
            all.insert(all.end(), left.begin(), left.begin() + n);
        }
        return all;
    }

    // Declared before the manager and so destroyed after it, which keeps the files in place while
    // an edit may still use them.
    TempFolder temp;
    EngineManager manager;
};
} // namespace tarnvelle::test

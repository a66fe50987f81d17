#pragma once

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "render/BounceManager.h"
#include "tests/support/JsonValues.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"
#include "timeline/RegionManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tarnvelle::test
{
// Every reply one request received: a request must be answered exactly once.
struct Replies
{
    std::shared_ptr<std::vector<juce::var>> list = std::make_shared<std::vector<juce::var>>();
    BounceManager::Reply reply() const
    {
        return [l = list](const juce::var& v) { l->push_back(v); };
    }
    bool answered() const { return ! list->empty(); }
    const juce::var& first() const { return list->front(); }
    size_t count() const { return list->size(); }
    juce::String error() const { return list->empty() ? juce::String() : first().getProperty("error", {}).toString(); }
};

// Samples of a WAV file, channel by channel.
struct Samples
{
    double rate = 0.0;
    int bits = 0;
    juce::AudioBuffer<float> buffer;
    int frames() const { return buffer.getNumSamples(); }
    float peak() const
    {
        float p = 0.0f;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            p = std::max(p, buffer.getMagnitude(ch, 0, buffer.getNumSamples()));
        return p;
    }
};

inline Samples readWav(const juce::File& file)
{
    Samples s;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        return s;
    s.rate = reader->sampleRate;
    s.bits = (int) reader->bitsPerSample;
    s.buffer.setSize((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&s.buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    return s;
}

// An engine manager with a fresh edit and a region manager, 120 BPM.
struct BounceFixture : public ::testing::Test
{
    static constexpr double ticksPerSecond = 1920.0;

    void SetUp() override
    {
        registerTestPlugins();
        engine.createNewEdit();
    }

    // Tests register their own plug-in types before the edit exists.
    virtual void registerTestPlugins() {}

    audioengine::Edit& edit() { return *engine.getEdit(); }

    juce::String track(const juce::String& name = {})
    {
        return engine.createTrack("audio", name, -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    }
    audioengine::AudioTrack& trackObject(const juce::String& id) { return *engine.findTrackById(id); }

    // A mono WAV made by a function of the sample index.
    juce::File writeWav(const juce::String& name, double seconds, std::function<float(int)> sample, double rate = 44100.0)
    {
        auto file = temp / (name + ".wav");
        const auto n = (int) std::lround(seconds * rate);
        juce::AudioBuffer<float> buffer(1, n);
        for (int i = 0; i < n; ++i)
            buffer.setSample(0, i, sample(i));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(file.createOutputStream().release(), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, n);
        return file;
    }

    static float sine(int i, float level = 0.5f) { return level * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 44100.0); }

    // A region of a generated clip on a track, from seconds to seconds.
    void region(const juce::String& trackId, double start, double length, std::function<float(int)> sample,
                const juce::String& clipId)
    {
        regions.importClip(clipId, writeWav(clipId, length, std::move(sample)).getFullPathName());
        regions.createRegion(trackId, start * ticksPerSecond, (start + length) * ticksPerSecond, clipId, {}, 0, 0,
                             "region-" + clipId, false, 0, 0, 0, 0, 0, 0, false);
    }

    // Runs the message loop until the request is answered (renders take a moment).
    static bool waitFor(const Replies& r, int timeoutMs = 60000)
    {
        return runMessageLoopUntil([&] { return r.answered(); }, timeoutMs);
    }

    TempFolder temp;
    EngineManager engine;
    RegionManager regions { engine };
};
} // namespace tarnvelle::test

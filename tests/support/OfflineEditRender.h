#pragma once

// Short offline renders of an edit for tests that judge sound by its
// samples: constant (DC) clips in, rendered channels out.
#include "audioengine/model/Edit.h"
#include "audioengine/render/EditRenderer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace tarnvelle::test
{
// A one-second mono WAV at 44.1 kHz holding `value` in every sample, made
// once per folder and value.
inline juce::File writeDcWav(const juce::File& folder, float value)
{
    auto file = folder.getChildFile("dc" + juce::String(value) + ".wav");
    if (file.existsAsFile())
        return file;
    juce::AudioBuffer<float> buffer(1, 44100);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample(0, i, value);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(file.createOutputStream().release(), 44100.0, 1, 32, {}, 0));
    writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
    return file;
}

// The edit's first `seconds`, rendered at 44.1 kHz: one vector per channel.
inline std::vector<std::vector<float>> renderEditChannels(audioengine::Edit& edit, double seconds)
{
    audioengine::Renderer::Parameters p;
    p.edit = &edit;
    p.time = audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(seconds));
    p.sampleRateForAudio = 44100;
    p.checkNodesForAudio = false;

    auto channels = std::make_shared<std::vector<std::vector<float>>>();
    std::promise<juce::String> done;
    auto handle = audioengine::EditRenderer::render(
        p,
        [channels](const juce::AudioBuffer<float>& b, int n) {
            channels->resize((size_t) b.getNumChannels());
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                (*channels)[(size_t) ch].insert((*channels)[(size_t) ch].end(), b.getReadPointer(ch), b.getReadPointer(ch) + n);
        },
        [&done](juce::File, juce::String error) { done.set_value(error); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get(), juce::String());
    handle.reset();
    return *channels;
}
} // namespace tarnvelle::test

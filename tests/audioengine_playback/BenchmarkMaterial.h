#pragma once

#include "audioengine/plugins/Plugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <functional>
#include <memory>

namespace audioengine::bench
{
// A plain gain, the lightest work a typical insert does.
class BenchGainPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "benchGain";
    explicit BenchGainPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Gain"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext& rc) override
    {
        for (int ch = 0; ch < rc.destChannels.size(); ++ch)
            rc.destBuffer->applyGain (ch, rc.bufferStartSample, rc.bufferNumSamples, 0.9f);
    }
};

// A stereo WAV of quiet noise, written in blocks so long files stay cheap.
inline juce::File writeNoise (const juce::File& file, double rate, double seconds, int bits = 16)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 2, bits, {}, 0));
    juce::AudioBuffer<float> block (2, 65536);
    juce::Random random (1);
    auto total = (juce::int64) (rate * seconds);

    for (juce::int64 done = 0; done < total; done += block.getNumSamples())
    {
        auto n = (int) std::min<juce::int64> (block.getNumSamples(), total - done);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, random.nextFloat() * 0.2f - 0.1f);

        writer->writeFromAudioSampleBuffer (block, 0, n);
    }

    return file;
}

// Wall-clock seconds of one piece of work, for benchmarks that time a run
// against an outside tool in the same iteration.
inline double secondsOf (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}
} // namespace audioengine::bench

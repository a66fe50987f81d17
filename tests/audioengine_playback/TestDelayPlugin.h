/*
 * Delays audio in place by a fixed 300 samples and reports that delay in seconds. Initialising
 * stores the sample rate and prepares the delay line for the block size, so it has to precede
 * processing.
 */
#pragma once

#include "audioengine/playback/graph/LatencyDelay.h"
#include "audioengine/plugins/Plugin.h"

namespace audioengine::test
{
// A pure delay that reports its latency, like a look-ahead effect.
class TestDelayPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testDelay";
    static constexpr int delaySamples = 300;

    explicit TestDelayPlugin (PluginCreationInfo info) : Plugin (info) {}

    juce::String getName() const override { return "Test Delay"; }
    juce::String getPluginType() override { return xmlTypeName; }
    // At 44.1 kHz this is 300 / 44100, about 6.8 ms; the rate is a double, so nothing is
    // truncated.
    double getLatencySeconds() override { return delaySamples / rate; }

    void initialise (const PluginInitialisationInfo& info) override
    {
        rate = info.sampleRate;
        delay.prepare (delaySamples, info.blockSizeSamples);
    }

    void deinitialise() override {}

    void applyToBuffer (const PluginRenderContext& rc) override
    {
        delay.process (*rc.destBuffer, rc.bufferStartSample, rc.bufferNumSamples);
    }

    double rate = 44100;
    LatencyDelay delay;
};
} // namespace audioengine::test

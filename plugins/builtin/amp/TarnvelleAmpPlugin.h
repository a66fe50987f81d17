#pragma once

#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/builtin/amp/AmpVoicing.h"

#include <memory>

namespace tarnvelle
{
namespace amp
{
struct Processor;
}

// The amp simulator behind the guitar and bass amps: input gain, noise gate,
// pre-emphasis and drive, an oversampled waveshaper (with the guitar's tone
// stack), tone, presence, cabinet, master and mix. Model and cabinet changes
// fade the processed path out and in; the dry path is delayed by the
// oversampler's latency, which the engine compensates.
class TarnvelleAmpPlugin : public TarnvellePlugin
{
public:
    TarnvelleAmpPlugin(audioengine::PluginCreationInfo info, bool isGuitar);
    ~TarnvelleAmpPlugin() override;

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;
    double getLatencySeconds() override;

    // Read-only views for inspection.
    int getOversamplingFactor() const noexcept;
    int getLatencySamples() const noexcept;
    const amp::Processor& getProcessor() const noexcept { return *processor; }

private:
    std::unique_ptr<amp::Processor> processor;

    struct Targets;
    Targets readTargets();
    void setTargets(const Targets&, bool jump);
    void runSubBlock(juce::AudioBuffer<float>&, int channels, int offset, int n);
};

class TarnvelleGuitarAmp : public TarnvelleAmpPlugin
{
public:
    static constexpr const char* xmlTypeName = "GUITAR_AMP";
    explicit TarnvelleGuitarAmp(audioengine::PluginCreationInfo info);
    juce::String getName() const override { return "Guitar Amp"; }
    juce::String getPluginType() override { return xmlTypeName; }
};

class TarnvelleBassAmp : public TarnvelleAmpPlugin
{
public:
    static constexpr const char* xmlTypeName = "BASS_AMP";
    explicit TarnvelleBassAmp(audioengine::PluginCreationInfo info);
    juce::String getName() const override { return "Bass Amp"; }
    juce::String getPluginType() override { return xmlTypeName; }
};
} // namespace tarnvelle

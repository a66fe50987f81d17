#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <memory>

namespace tarnvelle
{
namespace instruments
{
struct SynthState;
}

// The built-in polyphonic subtractive synthesizer: two oscillators per voice,
// a paraphonic high-pass and low-pass chain after the voice sum, one
// modulation source with seven destinations and an arpeggiator on the tempo map.
class TarnvelleSynth : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "SYNTH";

    explicit TarnvelleSynth(audioengine::PluginCreationInfo);
    ~TarnvelleSynth() override;

    juce::String getName() const override { return "Synth"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool isSynth() override { return true; }
    bool takesMidiInput() override { return true; }
    bool takesAudioInput() override { return false; }
    bool producesAudioWhenNoAudioInput() override { return true; }
    double getTailLength() const override;

    void prepareToPlay(double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>&, int) override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override;

    instruments::SynthState& getState() noexcept { return *synthState; }

private:
    std::unique_ptr<instruments::SynthState> synthState;
};
} // namespace tarnvelle

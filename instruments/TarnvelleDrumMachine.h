#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <memory>

namespace tarnvelle
{
namespace instruments
{
struct DrumMachineState;
}

// The built-in synthesised drum kit on the General MIDI keys 35..59: kick,
// snare and toms from swept sines, hi-hats and cymbals from metal voices.
// Every hit plays to its end; note-offs are ignored.
class TarnvelleDrumMachine : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "DRUM_MACHINE";

    explicit TarnvelleDrumMachine(audioengine::PluginCreationInfo);
    ~TarnvelleDrumMachine() override;

    juce::String getName() const override { return "Drum Machine"; }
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

    instruments::DrumMachineState& getState() noexcept { return *drumState; }

private:
    std::unique_ptr<instruments::DrumMachineState> drumState;
};
} // namespace tarnvelle

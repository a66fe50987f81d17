#pragma once

#include "audioengine/plugins/Plugin.h"
#include "render/SpectrumAccumulator.h"

#include <memory>
#include <vector>

// Observes the audio of a track in a measurement copy of the session and
// never changes it: 100 ms loudness windows, an optional two-channel capture
// and an optional spectrum feed. The measurement renderer configures it
// before the render and reads it after; it measures only in offline renders.
class LoudnessTapPlugin : public audioengine::Plugin
{
public:
    static constexpr const char* xmlTypeName = "tvLoudnessTap";
    static constexpr double captureRate = 44100.0;
    static constexpr double windowSeconds = 0.1;

    explicit LoudnessTapPlugin(audioengine::PluginCreationInfo);
    ~LoudnessTapPlugin() override;

    struct Window
    {
        double sumSquares = 0.0;
        juce::int32 sampleCount = 0;
        float peak = 0.0f;
        juce::int32 clippedCount = 0;
    };

    double startSeconds = 0.0;
    float gain = 1.0f;
    std::vector<Window> windows;
    juce::AudioBuffer<float> capture;
    std::unique_ptr<tarnvelle::spectrum::SpectrumAccumulator> spectrum;

    juce::String getName() const override { return "Loudness Tap"; }
    juce::String getPluginType() override { return xmlTypeName; }
    juce::String getSelectableDescription() override { return getName(); }
    void initialise(const audioengine::PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override;
    bool takesAudioInput() override { return true; }
    bool takesMidiInput() override { return false; }
    bool needsConstantBufferSize() override { return false; }
    bool canBeAddedToClip() override { return false; }
    bool canBeAddedToRack() override { return false; }
    bool canBeMoved() override { return false; }
};

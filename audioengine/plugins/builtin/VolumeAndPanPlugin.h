#pragma once

#include "audioengine/plugins/Plugin.h"

namespace audioengine
{
// The fader law shared by track faders and send levels: a position p in 0..1
// is 20 ln p + 6 dB (-100 dB for p <= 0); 0 dB sits at exp(-0.3) ~ 0.7408.
float volumeFaderPositionToDB (float position);
float decibelsToVolumeFaderPosition (float db);
float volumeFaderPositionToGain (float position);

// A track's fader and pan ("volume"). Parameters "volume" (fader position)
// and "pan" (-1..1); property panLaw: 0 balance, 1..4 the -2.5, -3, -4.5 and
// -6 dB centre laws. Always two output channels.
class VolumeAndPanPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<VolumeAndPanPlugin>;
    static constexpr const char* xmlTypeName = "volume";

    explicit VolumeAndPanPlugin (PluginCreationInfo);
    ~VolumeAndPanPlugin() override;

    static juce::ValueTree create();

    juce::String getName() const override { return "Volume & Pan"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override;
    int getNumOutputChannelsGivenInputs (int) override { return 2; }
    bool canBeAddedToClip() override { return false; }

    float getVolumeDb() const;
    void setVolumeDb (float db);
    float getSliderPos() const;
    void setSliderPos (float position);
    float getPan() const;
    void setPan (float pan);
    int getPanLaw() const;
    void setPanLaw (int law);
    // Any thread.
    int getPanLawForAudio() const noexcept { return panLawCopy.load (std::memory_order_relaxed); }

    // Gains of the pan law at pan x for the two output channels.
    static void getPanGains (int panLaw, float pan, float& left, float& right) noexcept;

    juce::CachedValue<float> volume, pan;
    juce::CachedValue<int> panLaw;
    AutomatableParameter::Ptr volParam, panParam;

protected:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

private:
    std::atomic<int> panLawCopy { 0 };
};
} // namespace audioengine

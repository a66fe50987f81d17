#pragma once

#include "audioengine/plugins/Plugin.h"

#include <array>

namespace audioengine
{
// Copies its track's signal into every aux return of the same bus
// ("auxsend"). Level, pans and mute are automatable; the pan-law mode, depth
// and follow-fader flag are plain properties with atomic copies for the
// audio thread.
class AuxSendPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AuxSendPlugin>;
    static constexpr const char* xmlTypeName = "auxsend";

    explicit AuxSendPlugin (PluginCreationInfo);
    ~AuxSendPlugin() override;

    static juce::ValueTree create (int bus);

    juce::String getName() const override { return "Aux Send " + juce::String (getBusNumber()); }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override { refreshAudioThreadCopies(); }
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override {}
    bool canBeAddedToClip() override { return false; }
    void restorePluginStateFromValueTree (const juce::ValueTree&) override;

    int getBusNumber() const { return std::max (0, busNumber.get()); }
    void setBusNumber (int bus) { busNumber = std::max (0, bus); }

    float getGainDb() const;
    void setGainDb (float db);
    bool isPhaseInverted() const noexcept { return invertPhaseCopy.load (std::memory_order_relaxed); }
    void setInvertPhase (bool b) { invertPhase = b; refreshAudioThreadCopies(); }

    // Reads the plain properties into the audio thread's copies.
    void refreshAudioThreadCopies();
    int getPanLawMode() const noexcept { return panLawModeCopy.load(); }
    float getPanDepth() const noexcept { return panDepthCopy.load(); }
    bool followsTrackFader() const noexcept { return followFaderCopy.load(); }

    // The depth-law gains of one pan position.
    static void auxSendDepthLawGains (float pan, float depthDb, float& left, float& right) noexcept;

    juce::CachedValue<int> busNumber;
    juce::CachedValue<float> sendLevel, sendPanL, sendPanR, sendMute;
    juce::CachedValue<bool> invertPhase;
    AutomatableParameter::Ptr gainParam, panLParam, panRParam, muteParam;

protected:
    void valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property) override
    {
        if (v == state && property == juce::Identifier ("invertPhase"))
            invertPhaseCopy = (bool) state.getProperty (property, false);
    }

private:
    std::atomic<int> panLawModeCopy { 0 };
    std::atomic<float> panDepthCopy { -3.0f };
    std::atomic<bool> followFaderCopy { false }, invertPhaseCopy { false };
};
} // namespace audioengine

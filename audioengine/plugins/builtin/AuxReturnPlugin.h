#pragma once

#include "audioengine/plugins/Plugin.h"

namespace audioengine
{
// Adds every enabled send of its bus into the chain at its own position
// ("auxreturn"). Bus numbers are non-negative and unbounded.
class AuxReturnPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AuxReturnPlugin>;
    static constexpr const char* xmlTypeName = "auxreturn";

    explicit AuxReturnPlugin (PluginCreationInfo);
    ~AuxReturnPlugin() override;

    static juce::ValueTree create (int bus);

    juce::String getName() const override { return "Aux Return " + juce::String (busNumber.get()); }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override {}
    bool canBeAddedToClip() override { return false; }

    int getBusNumber() const { return std::max (0, busNumber.get()); }
    void setBusNumber (int bus) { busNumber = std::max (0, bus); }

    juce::CachedValue<int> busNumber;
};
} // namespace audioengine

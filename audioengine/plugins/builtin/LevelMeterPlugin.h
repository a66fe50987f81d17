#pragma once

#include "audioengine/plugins/Plugin.h"
#include "audioengine/plugins/builtin/LevelMeasurer.h"

namespace audioengine
{
// A level meter in a chain ("level"): passes audio through and measures it.
// Property mode: 0 peak (the default), 1 RMS.
class LevelMeterPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<LevelMeterPlugin>;
    static constexpr const char* xmlTypeName = "level";

    explicit LevelMeterPlugin (PluginCreationInfo);
    ~LevelMeterPlugin() override;

    static juce::ValueTree create() { return Plugin::create (xmlTypeName); }

    juce::String getName() const override { return "Level Meter"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override;
    bool canBeAddedToClip() override { return false; }

    juce::CachedValue<int> mode;
    LevelMeasurer measurer;
};
} // namespace audioengine

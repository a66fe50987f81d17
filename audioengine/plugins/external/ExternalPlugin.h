#pragma once

#include "audioengine/plugins/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace audioengine
{
class Engine;

// A hosted plug-in ("vst"). The PLUGIN state names it (uniqueId, uid,
// filename, name, manufacturer) and keeps its saved processor state. The
// model object exists without an instance; hosting fills it in.
class ExternalPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ExternalPlugin>;
    static constexpr const char* xmlTypeName = "vst";

    explicit ExternalPlugin (PluginCreationInfo);
    ~ExternalPlugin() override;

    // A new PLUGIN state for a described plug-in, with a fresh id.
    static juce::ValueTree create (Engine&, const juce::PluginDescription&);

    juce::String getName() const override;
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override {}

    juce::PluginDescription getPluginDescription() const;
    juce::AudioPluginInstance* getAudioPluginInstance() const { return nullptr; }
    juce::String getLoadError() const { return loadError; }
    bool isInitialisingAsync() const { return false; }

private:
    juce::String loadError;
};
} // namespace audioengine

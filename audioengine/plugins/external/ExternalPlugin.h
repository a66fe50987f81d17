#pragma once

#include "audioengine/plugins/Plugin.h"

#include <memory>

// Only named here: the plug-in hosting headers stay out of the units that
// include this one for the type.
namespace juce
{
class AudioPluginInstance;
class PluginDescription;
}

namespace audioengine
{
class Engine;
class ExternalParameter;

// A hosted VST3 or VST plug-in ("vst"). The PLUGIN state names it (uniqueId,
// uid, filename, name, manufacturer) and keeps its saved processor state
// ("state", base64). Constructed from that state on the message thread, it
// creates its instance through the plug-in manager's creation slot; a format
// that needs the message thread unblocked creates it asynchronously instead.
// Without an instance (loading, or failed with a load error) it passes audio
// through unchanged.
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

    void initialise (const PluginInitialisationInfo&) override;
    void deinitialise() override;
    void applyToBuffer (const PluginRenderContext&) override;

    void getChannelNames (juce::StringArray* ins, juce::StringArray* outs) override;
    bool takesAudioInput() override;
    bool takesMidiInput() override;
    bool isSynth() override;
    bool producesAudioWhenNoAudioInput() override;
    // True when the instance took a second input bus of one or two channels.
    bool canSidechain() override;
    int getNumOutputChannelsGivenInputs (int numInputs) override;
    double getLatencySeconds() override;
    double getTailLength() const override;
    void restorePluginStateFromValueTree (const juce::ValueTree&) override;
    // All notes off (CC 123) on the 16 channels at the start of the next block.
    void midiPanic() override;
    // Writes the instance's state into "state" (base64).
    void flushPluginStateToValueTree() override;

    // Null while loading and after a failure.
    juce::AudioPluginInstance* getAudioPluginInstance() const;
    // Why there is no instance, trimmed; empty while loading or when loaded.
    juce::String getLoadError() const;
    bool isInitialisingAsync() const;

    // The description the plug-in was created from: the known plug-in list's
    // entry for the state's identity when there is one.
    juce::PluginDescription getPluginDescription() const;
    // A description the instance fills in now (the stored one without one).
    juce::PluginDescription getFreshPluginDescription() const;

    // Hands the instance over: to the plug-in manager's released-instance
    // callback, synchronously on this thread, when one is set; otherwise to
    // the engine's deleter, which destroys it on a later message-loop turn.
    void deletePluginInstance();

    const juce::Array<ExternalParameter*>& getExternalParameters() const;

private:
    struct Hosting;
    std::shared_ptr<Hosting> hosting;

    void setUpInstance (std::unique_ptr<juce::AudioPluginInstance>);
    void prepareInstance (double sampleRate, int blockSize);
};
} // namespace audioengine

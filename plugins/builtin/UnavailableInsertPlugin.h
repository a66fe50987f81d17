#pragma once

#include "audioengine/plugins/Plugin.h"
#include "audioengine/plugins/PluginCreationInfo.h"

namespace tarnvelle
{
// Stands in a slot for an insert whose plug-in cannot be loaded: it passes
// audio through unchanged and keeps, in its state, everything the insert
// needs to come back in place (identity, parameters, state reference,
// automation enables) and why it is inactive.
class UnavailableInsertPlugin : public audioengine::Plugin
{
public:
    static constexpr const char* xmlTypeName = "tvUnavailableInsert";
    static const juce::Identifier savedInsertProp, reasonProp, detailProp;

    explicit UnavailableInsertPlugin(audioengine::PluginCreationInfo info) : audioengine::Plugin(info) {}
    ~UnavailableInsertPlugin() override { notifyListenersOfDeletion(); }

    // The saved insert {identity, parameters, externalStateRef, automationEnabledParams}; void when unreadable.
    juce::var getSavedInsert() const;
    // The saved identity's plug-in name, else its type.
    juce::String getName() const override;
    juce::String getSelectableDescription() override { return getName(); }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise(const audioengine::PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override {}
    int getNumOutputChannelsGivenInputs(int numInputs) override { return numInputs; }
    bool takesAudioInput() override { return true; }
    bool canBeAddedToClip() override { return false; }
    bool canBeAddedToRack() override { return false; }
};
} // namespace tarnvelle

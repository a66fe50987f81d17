#pragma once

#include "audioengine/plugins/Plugin.h"

#include <memory>
#include <vector>

namespace tarnvelle
{
// Base of the program's own plug-ins: parameters whose base values live in
// the plug-in's state, under the parameter id.
class TarnvellePlugin : public audioengine::Plugin
{
public:
    explicit TarnvellePlugin(audioengine::PluginCreationInfo info);
    ~TarnvellePlugin() override;

    // Instruments answer true; the note preview asks before it sends notes.
    bool takesMidiInput() override { return false; }

protected:
    // A float parameter attached to the state property of the same id. A value
    // already in the state is kept (a restored plug-in keeps its settings).
    audioengine::AutomatableParameter* addFloatParam(const juce::String& paramID, const juce::String& name,
                                                     juce::NormalisableRange<float> range, float defaultValue);

private:
    std::vector<std::unique_ptr<juce::CachedValue<float>>> values;
};
} // namespace tarnvelle

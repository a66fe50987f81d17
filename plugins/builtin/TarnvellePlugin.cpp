#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
TarnvellePlugin::TarnvellePlugin(audioengine::PluginCreationInfo info) : audioengine::Plugin(info) {}

TarnvellePlugin::~TarnvellePlugin()
{
    for (auto* p : getAutomatableParameters())
        p->detachFromCurrentValue();
}

audioengine::AutomatableParameter* TarnvellePlugin::addFloatParam(const juce::String& paramID, const juce::String& name,
                                                                  juce::NormalisableRange<float> range, float defaultValue)
{
    auto value = std::make_unique<juce::CachedValue<float>>();
    value->referTo(state, paramID, nullptr, defaultValue);
    auto* param = addParam(paramID, name, range);
    param->attachToCurrentValue(*value);
    values.push_back(std::move(value));
    return param;
}
} // namespace tarnvelle

#pragma once

#include "plugins/builtin/TarnvellePlugin.h"
#include "rack/GeneratedBlockDefinition.h"

#include <vector>

namespace tarnvelle
{
// The effect-designer plug-in ("TARNVELLE_FX_DESIGNER"). For now it holds
// the chain definition that offline renders read under its lock; the rack
// that runs the chain is added with the designer itself.
class TarnvelleFxDesigner : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "TARNVELLE_FX_DESIGNER";

    // The chain's text lives in the string parameter "chainJson".
    explicit TarnvelleFxDesigner(audioengine::PluginCreationInfo info) : TarnvellePlugin(info) { addStringParam("chainJson", {}); }

    juce::String getName() const override { return "FX Designer"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double, int) override {}
    void processBlock(juce::AudioBuffer<float>&, int) override {}
    void takeModuleGainReduction(std::vector<ModuleGainReduction>&) override {}
    void takeModuleLevels(std::vector<ModuleLevels>&) override {}

    // Guards `definitions`.
    juce::CriticalSection definitionsLock;
    // The chain last applied successfully.
    std::vector<GeneratedBlockDefinition> definitions;
};
} // namespace tarnvelle

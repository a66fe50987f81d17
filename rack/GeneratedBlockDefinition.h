#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace tarnvelle
{
// One DSP module of an effect-designer chain.
struct ModuleDefinition
{
    juce::String type, name, description;
    // Ordered by code point, so the written chain lists keys alphabetically.
    std::map<juce::String, double> params;
    bool bypassed = false;

    double getParam(const juce::String& key, double fallback) const
    {
        const auto found = params.find(key);
        return found != params.end() ? found->second : fallback;
    }
};

// One block of an effect-designer chain: its modules in processing order.
struct GeneratedBlockDefinition
{
    juce::String id, name, description;
    double volumeDb = 0.0, pan = 0.0;
    bool bypassed = false;
    std::vector<ModuleDefinition> modules;
};
} // namespace tarnvelle

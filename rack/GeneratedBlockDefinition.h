#pragma once

#include "plugins/builtin/NoteValues.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace tarnvelle
{
// One DSP module of an effect-designer chain.
struct ModuleDefinition
{
    juce::String type, name, description;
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

// The longest repeat time in seconds among the active delay modules of a
// chain (mix above 0, module and block not bypassed); 0 when there is none.
// Synced times use the tempo (5 s when it is not positive), clamped to 1 ms..5 s.
inline double longestChainDelaySeconds(const std::vector<GeneratedBlockDefinition>& chain, double bpm)
{
    double longest = 0.0;
    for (const auto& block : chain)
    {
        if (block.bypassed)
            continue;
        for (const auto& module : block.modules)
        {
            if (module.bypassed || module.type != "delay" || ! (module.getParam("mix", 0.0) > 0.0))
                continue;
            double seconds = 0.0;
            if (module.getParam("tempoSync", 0.0) < 0.5)
            {
                seconds = module.getParam("timeMs", 250.0) / 1000.0;
            }
            else if (bpm > 0.0)
            {
                const auto index = notevalues::indexFor((float) module.getParam("noteValue", 2.0));
                seconds = juce::jlimit(0.001, 5.0, notevalues::beats[index] * 60.0 / bpm);
            }
            else
            {
                seconds = 5.0;
            }
            longest = std::max(longest, seconds);
        }
    }
    return longest;
}
} // namespace tarnvelle

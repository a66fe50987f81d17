/*
 * Estimates from the stored parameters how long a chain rings on, and finds its longest single
 * delay time. Modules within a block run one after another, so their tails add up, while across
 * blocks only the longest counts. Both functions use the same rule for which delays are active and
 * how long one repeat lasts.
 */
#include "rack/ChainTail.h"

#include "plugins/builtin/NoteValues.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
double delaySeconds(const ModuleDefinition& module, double bpm)
{
    if (module.getParam("tempoSync", 0.0) < 0.5)
        return module.getParam("timeMs", 250.0) * 0.001;
    // Without a usable tempo, NaN included, the upper limit for synced delays is assumed.
    if (! (bpm > 0.0))
        return 5.0;
    const auto index = (int) juce::jlimit(0.0, 15.0, std::round(module.getParam("noteValue", 2.0)));
    // At 120 bpm a beat lasts 0.5 s, so an entry of 2 beats gives 1 s.
    return juce::jlimit(0.001, 5.0, 60.0 / bpm * notevalues::beats[index]);
}

bool isActiveDelay(const ModuleDefinition& module)
{
    return ! module.bypassed && module.type == "delay" && module.getParam("mix", 0.0) > 0.0;
}
} // namespace

double estimateChainTailSeconds(const std::vector<GeneratedBlockDefinition>& chain, double bpm)
{
    double longest = 0.0;
    for (const auto& block : chain)
    {
        if (block.bypassed)
            continue;
        double sum = 0.0;
        for (const auto& module : block.modules)
        {
            if (isActiveDelay(module))
            {
                // The constant is ln(0.001): feedback 0.25 needs 4.98 repeats, rounded up to 5, so
                // 250 ms gives 1.25 s. Without feedback a single repeat counts.
                auto seconds = delaySeconds(module, bpm);
                // Repeats until the feedback has decayed by 60 dB.
                if (const auto f = module.getParam("feedback", 0.25); f >= 1.0)
                    seconds = 3600.0; // never decays
                else if (f > 0.0)
                    seconds *= std::ceil(-6.907755278982137 / std::log(f));
                sum += seconds;
            }
            else if (! module.bypassed && module.type == "reverb" && module.getParam("wet", 0.0) > 0.0)
            {
                sum += -0.25328436022934503 / std::log(0.7 + 0.28 * module.getParam("roomSize", 0.35));
            }
        }
        if (std::isfinite(sum))
            longest = std::max(longest, sum);
        else if (sum > 0.0)
            longest = 3600.0;
    }
    return juce::jlimit(0.0, 3600.0, longest);
}

double longestChainDelaySeconds(const std::vector<GeneratedBlockDefinition>& chain, double bpm)
{
    double longest = 0.0;
    for (const auto& block : chain)
        if (! block.bypassed)
            for (const auto& module : block.modules)
                if (isActiveDelay(module))
                    longest = std::max(longest, delaySeconds(module, bpm));
    return longest;
}
} // namespace tarnvelle

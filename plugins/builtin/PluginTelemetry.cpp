/*
 * Folds a list of names into a bit set by OR-ing, so order and duplicates do not matter: "levels"
 * and "stereo" give 16 | 8 = 24.
 */
#include "plugins/builtin/PluginTelemetry.h"

namespace tarnvelle::telemetry
{
unsigned kindsFromNames(const juce::var& names)
{
    unsigned bits = 0;
    // getArray returns null for a var that is no array.
    if (const auto* list = names.getArray())
        for (const auto& element : *list)
        {
            const auto name = element.toString();
            bits |= name == "gainReduction" ? gainReduction
                  : name == "spectrum"      ? spectrum
                  : name == "spectrumPre"   ? spectrumBeforeProcessing
                  : name == "stereo"        ? stereo
                  : name == "levels"        ? levels
                                            : 0u;
        }
    return bits;
}
} // namespace tarnvelle::telemetry

#pragma once

#include "audioengine/core/Time.h"
#include "engine/ClipJunctions.h"
#include "engine/EditProperties.h"

#include <juce_core/juce_core.h>

// Small helpers shared by the region manager's source files.
namespace tarnvelle::regions
{
namespace props = tarnvelle::props;

inline constexpr double partnerToleranceSeconds = tarnvelle::junctions::toleranceSeconds;
using tarnvelle::ticksPerBeat;

// A double in C's general notation (six significant digits): 0.840188, 1.27e-05, 40.
juce::String formatGeneral(double value);

// A 32-bit random number over 2^32 from a per-thread generator seeded randomly.
double randomFraction();

inline audioengine::TimePosition seconds(double s) { return audioengine::TimePosition::fromSeconds(s); }
inline audioengine::TimeDuration duration(double s) { return audioengine::TimeDuration::fromSeconds(s); }

inline double numberProperty(const juce::ValueTree& state, const juce::Identifier& key)
{
    if (! state.hasProperty(key))
        return 0.0;
    const auto value = (double) state.getProperty(key);
    return std::isfinite(value) ? value : 0.0;
}
} // namespace tarnvelle::regions

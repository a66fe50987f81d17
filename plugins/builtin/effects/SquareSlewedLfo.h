#pragma once

#include "plugins/builtin/NoteValues.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
// The LFO of the level modulators, -1 to +1, for a phase in cycles. The
// square's edges become linear ramps through zero that take `slew` cycles
// for a full swing, so the level changes without clicks.
inline float squareSlewedLfo(float phase, int shape, float slew) noexcept
{
    float p = 0.0f;
    if (std::abs(phase) < 8388608.0f)
        p = phase - std::floor(phase);

    switch (shape)
    {
        case 0:
            return std::sin(2.0f * 3.14159265f * p);
        case 1:
            return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
        case 2:
        {
            if (slew <= 0.0f)
                return p < 0.5f ? 1.0f : -1.0f;
            const float half = slew * 0.5f;
            if (p < 0.5f)
                return std::fmin((p <= 0.25f ? p : 0.5f - p) / half, 1.0f);
            return -std::fmin(std::fmin(1.0f - p, p - 0.5f) / half, 1.0f);
        }
        case 3:
            return 2.0f * p - 1.0f;
        default:
            return 0.0f;
    }
}

// Walks one block of a level modulator's LFO: free-running at `rateHz` from
// `lfoPhase`, or, when synced, derived from the edit position with a cycle of
// the note value's beats. Calls perSample(j, phase, slew) for every sample and
// leaves in `lfoPhase` where the next free-running block continues.
template <typename PerSample>
void walkLevelLfo(TarnvellePlugin& plugin, double sampleRate, double& lfoPhase, float rateHz, bool synced,
                  float noteValue, int numSamples, PerSample&& perSample)
{
    if (! synced)
    {
        const double increment = rateHz / sampleRate;
        const float slew = rateHz > 0.0f ? std::min(0.001f * rateHz, 0.25f) : 0.0f;
        for (int j = 0; j < numSamples; ++j)
        {
            perSample(j, lfoPhase, slew);
            lfoPhase += increment;
            if (lfoPhase >= 1.0)
                lfoPhase -= 1.0;
        }
        return;
    }

    const auto sync = plugin.syncedLfoPhase(numSamples, notevalues::beats[notevalues::indexFor(noteValue)]);
    const double slewCycles = 0.001 * sampleRate * sync.cyclesPerSample;
    const float slew = slewCycles > 0.0 ? (float) std::min(slewCycles, 0.25) : 0.0f;
    auto phaseAt = [&sync](juce::int64 sample)
    {
        const double v = (double) sample * sync.cyclesPerSample + sync.phaseOffset;
        return v - std::floor(v);
    };

    for (int j = 0; j < numSamples; ++j)
        perSample(j, phaseAt(sync.startSample + j), slew);

    lfoPhase = phaseAt(sync.startSample + numSamples);
}
} // namespace tarnvelle

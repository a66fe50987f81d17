/*
 * Computes two boot settings, each from a built-in default that an override may replace.
 */
#include "app/boot/BootConfiguration.h"

#include "monitoring/PerformanceProfiler.h"

namespace tarnvelle
{
stacksampler::Config bootStackSamplerConfig(const char* thresholdEnvironmentValue)
{
    stacksampler::Config config;
    config.thresholdMs = 2000.0;
    config.intervalMs = 1000.0;
    config.maxSamplesPerPhase = 15;
    config.maxSamplesPerProfile = 40;

    if (thresholdEnvironmentValue != nullptr)
    {
        const auto text = juce::String::fromUTF8(thresholdEnvironmentValue).trim();
        // "3500" gives 3500 and "20" is raised to 50, while "-5" fails the character test and
        // leaves 2000.
        if (text.isNotEmpty() && text.containsOnly("0123456789."))
            config.thresholdMs = juce::jmax(50.0, text.getDoubleValue());
    }
    return config;
}

double bootLaunchProbeDelayMs()
{
    double delay = 0;
    if (! thresholdOverride(delay))
        delay = juce::jmin(PerformanceProfiler::kAppBootThresholds.totalMs, PerformanceProfiler::kAppBootThresholds.phaseMs);
    // The comparison is false for negative values and for NaN, so both become 0.
    return delay > 0 ? delay : 0.0;
}
} // namespace tarnvelle

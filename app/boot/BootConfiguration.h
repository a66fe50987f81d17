#pragma once

#include "monitoring/StackSampler.h"

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The stack sampler configuration of the boot. A value of
// "TARNVELLE_STACK_SAMPLE_THRESHOLD_MS" made only of digits and points
// replaces the threshold, raised to at least 50 ms; anything else is ignored.
stacksampler::Config bootStackSamplerConfig(const char* thresholdEnvironmentValue);

// The launch probe's start delay: "TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS" when
// it holds a number of at least 0, else the smaller of the first two boot
// thresholds (3000 ms); never below 0.
double bootLaunchProbeDelayMs();
} // namespace tarnvelle

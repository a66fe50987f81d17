#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

namespace tarnvelle
{
// What the insert window asks a built-in plug-in to capture: a bit set.
namespace telemetry
{
enum Kind : unsigned
{
    gainReduction = 1u,
    spectrum = 2u,
    spectrumBeforeProcessing = 4u,
    stereo = 8u,
    levels = 16u
};

// The kinds a subscription names, as the bridge spells them ("gainReduction",
// "spectrum", "spectrumPre", "stereo", "levels"); other names and anything
// but a list add nothing.
unsigned kindsFromNames(const juce::var& names);

constexpr int ringCapacity = 32768;
} // namespace telemetry

// The captured audio: one writer (the audio thread), one reader (the message
// thread). Allocated on the message thread the first time any kind is
// switched on, and kept for the plug-in's lifetime so the audio thread never
// sees it replaced.
struct TelemetryRings
{
    TelemetryRings()
        : postLeft((size_t) telemetry::ringCapacity, 0.0f),
          postRight((size_t) telemetry::ringCapacity, 0.0f),
          preMono((size_t) telemetry::ringCapacity, 0.0f)
    {
    }

    juce::AbstractFifo postFifo { telemetry::ringCapacity };
    juce::AbstractFifo preFifo { telemetry::ringCapacity };
    std::vector<float> postLeft, postRight, preMono;
};

// Raises an atomic reading to at least the given value.
inline void raiseToAtLeast(std::atomic<float>& reading, float value) noexcept
{
    auto current = reading.load(std::memory_order_relaxed);

    while (current < value && ! reading.compare_exchange_weak(current, value, std::memory_order_relaxed))
    {
    }
}
} // namespace tarnvelle

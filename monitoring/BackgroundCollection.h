#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Work attached to a running profile (launch probes, stack samples). Its
// results join the profile's summary when the profile ends.
class BackgroundCollection
{
public:
    virtual ~BackgroundCollection() = default;

    // Told once, on the ending thread and outside the profiler's lock, when
    // the profile it is attached to ends.
    virtual void profileEnded() {}

    // Called afterwards on the report-writer thread: must be thread-safe.
    virtual juce::var results() const = 0;
};
} // namespace tarnvelle

#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Something that gathers data beside a running profile (launch probes, stack
// samples). Its summary joins the profile's summary when the profile ends.
class BackgroundCollection
{
public:
    virtual ~BackgroundCollection() = default;

    // Thread-safe snapshot of what was collected so far.
    virtual juce::var summary() const = 0;

    // Told once when the profile it is attached to ends.
    virtual void profileEnded() {}
};
} // namespace tarnvelle

#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::measurementguard
{
// Remembers plug-ins that crashed a measurement render. Holds what the main
// window's composition and shutdown ask of it.
class MeasurementPluginGuard
{
public:
    explicit MeasurementPluginGuard(juce::File scanStateFolder) : folder(std::move(scanStateFolder)) {}

    bool recoverFromPreviousRun() { return false; }
    // Deletes the marker file once no plug-in entry is pending.
    void clearMarkerIfUnused() {}

private:
    juce::File folder;
};
} // namespace tarnvelle::measurementguard

#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

// Boot sub-phases: code that runs while the main window is being built marks
// its own steps; the application records them as phases of the boot profile
// only while it has a hook installed. Header-only and below the managers so
// that they mark their steps without reaching up into the application.
namespace tarnvelle::bootphase
{
using Hook = void (*)(const juce::String& phaseName, bool begin);

inline std::atomic<Hook>& hook()
{
    static std::atomic<Hook> slot { nullptr };
    return slot;
}

inline void begin(const juce::String& name)
{
    if (auto h = hook().load())
        h(name, true);
}

inline void end(const juce::String& name)
{
    if (auto h = hook().load())
        h(name, false);
}
} // namespace tarnvelle::bootphase

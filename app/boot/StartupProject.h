#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The session the process was asked to open. The page asks for it once
// ("app.getStartupProjectPath"); after that a second launch pushes its path.
struct StartupProject
{
    juce::String path;            // absolute path of a session file; empty when none
    bool requestedByPage = false;
};
} // namespace tarnvelle

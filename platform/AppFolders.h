#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::appfolders
{
// The one place that names the application's folders. JUCE resolves the
// configuration and documents roots from ~/.config/user-dirs.dirs (it ignores
// XDG_CONFIG_HOME in the environment), falling back to ~/.config and
// ~/Documents; every writer and every path check uses these functions alike.

// "<user application data>/Tarnvelle Pro": settings, scan state, requests.
juce::File configurationFolder();

// "<user documents>/Tarnvelle Pro": sessions and user content.
juce::File documentsFolder();

// "~/Tarnvelle Pro": where JUCE's PropertiesFile keeps the app settings on Linux.
juce::File homeSettingsFolder();

inline constexpr const char* applicationFolderName = "Tarnvelle Pro";
} // namespace tarnvelle::appfolders

#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

// The process-wide recorder of plug-ins that crash the process. It keeps its
// record in the plug-in scan-state folder; installing it again is harmless.
// Until crash recording lives here, installing only makes sure the folder exists.
namespace tarnvelle::pluginfault
{
inline std::atomic<bool>& installedFlag()
{
    static std::atomic<bool> installed { false };
    return installed;
}

inline bool install(const juce::File& scanStateFolder)
{
    if (scanStateFolder == juce::File() || ! scanStateFolder.createDirectory())
        return false;
    installedFlag().store(true);
    return true;
}

inline bool isInstalled() { return installedFlag().load(); }
} // namespace tarnvelle::pluginfault

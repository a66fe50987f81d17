#pragma once

#include <juce_core/juce_core.h>

class EngineManager;
class RegionManager;

// Recording and MIDI takes. Holds what the main window's timer and pushes
// ask of it; takes, live peaks and input capture arrive with recording.
class RecordingManager
{
public:
    explicit RecordingManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

    // Handed over in the main window's constructor body.
    void setRegionManager(RegionManager* manager, std::function<void()> regionListChanged)
    {
        regionManager = manager;
        onRegionListChanged = std::move(regionListChanged);
    }

    // True from the start of a take until it is stopped.
    bool isTakeActive() const noexcept { return takeActive; }

private:
    EngineManager& engineManager;
    RegionManager* regionManager = nullptr;
    std::function<void()> onRegionListChanged;
    bool takeActive = false;
};

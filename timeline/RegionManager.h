#pragma once

#include <juce_core/juce_core.h>

class EngineManager;
class RecordingManager;

// Regions of the edit and their incremental list pushes. This holds what the
// main window already relies on; region editing arrives with the timeline.
class RegionManager
{
public:
    explicit RegionManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

    // Handed over in the main window's constructor body, once both exist.
    void setRecordingManager(RecordingManager* manager) noexcept { recordingManager = manager; }

    // Every region of the edit as a JSON array text.
    juce::String getAllRegionsJson() const { return "[]"; }

    // Forgets everything that belongs to the edit being replaced.
    void resetForEditReplacement() { ++listGeneration; regionListSequence = -1; }

    int getRegionListSequence() const noexcept { return regionListSequence; }

private:
    EngineManager& engineManager;
    RecordingManager* recordingManager = nullptr;
    int regionListSequence = -1;
    int listGeneration = 0;
};

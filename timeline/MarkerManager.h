#pragma once

#include <juce_core/juce_core.h>

class EngineManager;

// Markers of the edit. Holds what the main window's pushes read; marker
// editing arrives with the timeline.
class MarkerManager
{
public:
    explicit MarkerManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

    juce::var getAllMarkers() const { return juce::var(juce::Array<juce::var>()); }

private:
    EngineManager& engineManager;
};

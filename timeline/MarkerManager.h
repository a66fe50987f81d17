#pragma once

#include <juce_core/juce_core.h>

#include <vector>

class EngineManager;

// The session's timeline markers: named positions in ticks (960 to the
// quarter note), kept in the order they were added. A plain list of this
// program, not part of the edit; times in milliseconds are worked out through
// the tempo map whenever a marker is written. Message thread only.
class MarkerManager
{
public:
    struct MarkerData
    {
        juce::String id;
        juce::String name;
        double ticks = 0.0;
    };

    explicit MarkerManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

    juce::var getAllMarkers() const;
    juce::var serializeMarker(const MarkerData& marker) const;

    // Appends a marker; an empty id becomes "marker-<n>" from the counter.
    const MarkerData& addMarker(const juce::String& markerId, double ticks, const juce::String& name);
    // The first marker with the id (ids may repeat), or nullptr.
    MarkerData* findMarker(const juce::String& markerId);
    // Removes every marker with the id; answers how many went.
    int removeMarkers(const juce::String& markerId);

    // Removes every marker; the counter keeps counting.
    void clearAll() { markers.clear(); }

    const std::vector<MarkerData>& getMarkers() const noexcept { return markers; }

private:
    EngineManager& engineManager;
    std::vector<MarkerData> markers;
    int nextMarkerNumber = 1;
};

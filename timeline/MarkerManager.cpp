/*
 * Keeps markers in one vector, whose order is also that of the JSON list, and adds, finds and
 * removes them there. What addMarker and findMarker hand out points into that vector, so a later
 * add or removal can leave it dangling.
 */
#include "timeline/MarkerManager.h"

#include "engine/EngineManager.h"

#include <algorithm>

juce::var MarkerManager::serializeMarker(const MarkerData& marker) const
{
    auto* position = new juce::DynamicObject();
    position->setProperty("ticks", marker.ticks);
    // ticksToTime answers in seconds: 0.5 becomes 500 here.
    position->setProperty("millis", engineManager.ticksToTime(marker.ticks) * 1000.0);

    auto* object = new juce::DynamicObject();
    object->setProperty("id", marker.id);
    object->setProperty("name", marker.name);
    object->setProperty("position", juce::var(position));
    return juce::var(object);
}

juce::var MarkerManager::getAllMarkers() const
{
    juce::Array<juce::var> list;
    for (const auto& marker : markers)
        list.add(serializeMarker(marker));
    return list;
}

const MarkerManager::MarkerData& MarkerManager::addMarker(const juce::String& markerId, double ticks,
                                                          const juce::String& name)
{
    // A generated id skips one a marker was given: two markers sharing it
    // would be deleted together.
    auto id = markerId;
    // A given id is stored unchecked, even if it repeats. With an empty one and "marker-1" already
    // taken, the first round makes "marker-1", findMarker finds it, and the second round makes
    // "marker-2".
    while (id.isEmpty() || (markerId.isEmpty() && findMarker(id) != nullptr))
        id = "marker-" + juce::String(nextMarkerNumber++);
    markers.push_back({ id, name, ticks });
    return markers.back();
}

MarkerManager::MarkerData* MarkerManager::findMarker(const juce::String& markerId)
{
    for (auto& marker : markers)
        if (marker.id == markerId)
            return &marker;
    return nullptr;
}

int MarkerManager::removeMarkers(const juce::String& markerId)
{
    const auto before = markers.size();
    markers.erase(std::remove_if(markers.begin(), markers.end(),
                                 [&](const MarkerData& marker) { return marker.id == markerId; }),
                  markers.end());
    return (int) (before - markers.size());
}

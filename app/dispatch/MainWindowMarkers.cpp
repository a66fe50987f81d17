// The "markers." commands: list, add, update and delete the session's
// timeline markers, pushing the marker list after each change.
#include "app/window/MainWindow.h"

#include "bridge/BridgeReplies.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "timeline/MarkerManager.h"

juce::var MainWindow::dispatchMarkers(const juce::String& method, const juce::var& params)
{
    auto& engine = engineManager;
    const auto secondsToTicks = [&engine](double s) {
        return engine.timeToTicks(audioengine::TimePosition::fromSeconds(s));
    };
    const auto notFound = [] { return tarnvelle::makeEngineError("NOT_FOUND", "Marker not found"); };

    if (method == "markers.getAll")
        return markerManager.getAllMarkers();

    if (method == "markers.add")
    {
        const auto markerId = params.getProperty("markerId", "").toString();
        const auto ticks = tarnvelle::bridge::ticksFromPayload(params, "positionTicks", "positionMillis", secondsToTicks);
        const auto name = params.getProperty("name", "").toString();
        const auto marker = markerManager.serializeMarker(markerManager.addMarker(markerId, ticks, name));
        pushMarkerListIfChanged();
        return marker;
    }

    if (method == "markers.update")
    {
        auto* marker = markerManager.findMarker(params.getProperty("markerId", "").toString());
        if (marker == nullptr)
        {
            pushMarkerListIfChanged();
            return notFound();
        }
        if (params.hasProperty("name"))
            marker->name = params.getProperty("name", "").toString();
        if (params.hasProperty("positionTicks"))
            marker->ticks = (double) params.getProperty("positionTicks", 0.0);
        else if (params.hasProperty("positionMillis"))
        {
            const auto millis = (double) params.getProperty("positionMillis", 0.0);
            marker->ticks = millis > 0.0 ? secondsToTicks(millis / 1000.0) : 0.0;
        }
        const auto reply = markerManager.serializeMarker(*marker);
        pushMarkerListIfChanged();
        return reply;
    }

    if (method == "markers.delete")
    {
        const auto markerId = params.getProperty("markerId", "").toString();
        if (markerManager.removeMarkers(markerId) == 0)
            return notFound();
        pushMarkerListIfChanged();
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        object->setProperty("markerId", markerId);
        return juce::var(object);
    }

    return juce::String("error: unknown markers method: ") + method;
}

// The "markers." commands: list, add, update and delete the session's
// timeline markers, pushing the marker list after each change.
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"
#include "timeline/MarkerManager.h"

// Runs one marker command to its end and returns its reply. The add, update and delete branches
// read their parameters through p, which keeps hold of a refusal, so a single p.refused() after
// the last read covers all of them. Nothing in markerManager is altered before that check, and a
// new parameter has to be read ahead of it too. The list push comes after the change, so it
// compares the new state.
juce::var MainWindow::dispatchMarkers(const juce::String& method, const juce::var& params)
{
    auto& engine = engineManager;
    const auto secondsToTicks = [&engine](double s) {
        return engine.timeToTicks(audioengine::TimePosition::fromSeconds(s));
    };
    const auto notFound = [] { return tarnvelle::makeEngineError("NOT_FOUND", "Marker not found"); };
    // Ids and names are texts; a number or flag given as a name reads as its text,
    // anything else is refused before anything changes.
    tarnvelle::requests::RequestParameters p(params);
    const auto nameOf = [&p](const juce::String& fallback) {
        // The raw value is looked at before p.text(), which is left to deal with texts, a missing
        // name and other types. A name given as 7 becomes "7".
        const auto raw = p.value("name");
        if (raw.isInt() || raw.isInt64() || raw.isDouble() || raw.isBool())
            return raw.toString();
        return p.text("name", fallback);
    };

    if (method == "markers.getAll")
        return markerManager.getAllMarkers();

    if (method == "markers.add")
    {
        const auto markerId = p.text("markerId");
        const auto ticks = p.ticks("positionTicks", "positionMillis", secondsToTicks);
        const auto name = nameOf({});
        if (p.refused())
            return p.refusal();
        const auto marker = markerManager.serializeMarker(markerManager.addMarker(markerId, ticks, name));
        pushMarkerListIfChanged();
        return marker;
    }

    if (method == "markers.update")
    {
        const auto markerId = p.text("markerId");
        const auto name = nameOf({});
        // A given positionTicks decides, 0 included; the milliseconds count
        // only without it.
        const bool moves = p.has("positionTicks") || p.has("positionMillis");
        // The 0.0 is a placeholder that is not stored, because the write below is guarded by
        // moves. With positionTicks 0 and positionMillis 500, moves is true and the first has()
        // wins, so the marker goes to tick 0; no converter is needed there, hence nullptr.
        const auto ticks = ! moves                  ? 0.0
                           : p.has("positionTicks") ? p.ticks("positionTicks", "positionMillis", nullptr)
                                                    : p.ticks("positionTicks", "positionMillis", secondsToTicks);
        if (p.refused())
            return p.refusal();
        auto* marker = markerManager.findMarker(markerId);
        if (marker == nullptr)
        {
            pushMarkerListIfChanged();
            return notFound();
        }
        // Name and position are written independently: a request with just a name leaves the ticks
        // alone, and one with just a position keeps the name.
        if (p.has("name"))
            marker->name = name;
        if (moves)
            marker->ticks = ticks;
        const auto reply = markerManager.serializeMarker(*marker);
        pushMarkerListIfChanged();
        return reply;
    }

    if (method == "markers.delete")
    {
        const auto markerId = p.text("markerId");
        if (p.refused())
            return p.refusal();
        if (markerManager.removeMarkers(markerId) == 0)
            return notFound();
        pushMarkerListIfChanged();
        auto* object = new juce::DynamicObject();
        object->setProperty("success", true);
        object->setProperty("markerId", markerId);
        return juce::var(object);
    }

    // An unknown method is answered with a plain text starting "error:", not with the error object
    // that notFound() builds.
    return juce::String("error: unknown markers method: ") + method;
}

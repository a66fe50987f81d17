#pragma once

#include <juce_core/juce_core.h>

// Readers of the route values the page sends for a track's input or output,
// and the sentences that refuse a route that would feed back.
namespace tarnvelle::routing
{
// The "type" text of a route object; empty for anything else.
juce::String getRoutingType(const juce::var& route);
// "sourceId", else "deviceId", of a route object; empty for anything else.
juce::String getRoutingSourceId(const juce::var& route);
// The VALIDATION error for a route object whose texts ("type" and the ids of
// its target or source) are objects or arrays, naming the first; void when
// there is none. A route stored with them would name "[Array]" as its type.
juce::var routeTextRefusal(const juce::var& route);

// The refusal of an input route from sourceName into trackName; phrase tells
// how the existing path runs (", through its output or a send," or a key input).
juce::String feedbackRefusal(const juce::String& trackName, const juce::String& sourceName, bool recordContext,
                             const juce::String& phrase);
// {"error": {"code": "VALIDATION", "message": message}}
juce::var feedbackError(const juce::String& message);
} // namespace tarnvelle::routing

#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::bridge
{
class SnapshotStore;

// Writes {"id", "result"} compactly. A text over 16,384 UTF-8 bytes is
// replaced by the same id with a PAYLOAD_TOO_LARGE error; the result is lost.
// When even that is over the budget the id itself is too long: it is left out.
juce::String serializeBridgeResponseWithinBudget(const juce::String& id, const juce::var& result);

// Turns list-type and large results into snapshot references, first rule wins:
// a result that already is a reference stays; an always-snapshot method's
// result is stored whatever it is; any other result whose compact text is
// over 15,360 bytes is stored; everything else stays inline. Safe on lanes.
juce::var prepareBridgeResult(const juce::String& method, const juce::var& result, SnapshotStore& store);

// Whether a reply counts as a success (for the granted-folder bookkeeping):
// not a text starting "error" in any case, and - once a reply text is parsed
// and {"id", "result"} reduced to its result - not such a text, not an object
// with `error`, not an object whose `success` is false.
bool replyCountsAsSuccess(const juce::var& reply);
} // namespace tarnvelle::bridge

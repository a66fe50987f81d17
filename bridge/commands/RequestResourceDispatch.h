#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::commands
{
// The page can hand a large request to the native side as a request file
// ("request-<32 hex>.json" in the configuration folder's "BridgeRequests")
// and then name it in "bridge.dispatchResource". These are the checks and
// the file read of that dispatch, apart from the dispatchers themselves.
namespace requestresource
{
// Files of 1 to this many bytes are read.
inline constexpr juce::int64 maximumFileBytes = 536870912;

// The 24 methods a request file may carry (exact, case-sensitive).
bool isResourceBackedRequestMethod(const juce::String& method);

struct FileRead
{
    juce::var request; // the parsed text when it could be read
    juce::var refusal; // else the error that says why not: missing, empty or too large, a link or
                       // no regular file of this user, not JSON, or "method" or "id" given twice
};

// Reads, parses and deletes the request file (on a worker lane), without
// following a link. The file (or the link itself) is deleted in every case,
// valid or not, unless it belongs to another user.
FileRead readAndDelete(const juce::File& file);

// The refusal of a carried request, or void when it may be dispatched:
// it must be a JSON object naming a resource-backed method, and each
// failure says which; a secondary window that is not a MIDI editor or MIDI
// tool window must also be allowed the method. The MIDI window gates are applied by the caller, which knows
// the open editor's tracks; `needsMidiGate` tells it which one applies
// (0 none, 1 editor, 2 tool window).
juce::var refusal(const juce::var& request, const juce::String& sourceWindow, int& needsMidiGate);
} // namespace requestresource
} // namespace tarnvelle::commands

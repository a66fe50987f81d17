/*
 * Decides whether a request from the MIDI editor window or one of its tool windows may go ahead,
 * and holds the source keys and refusal texts used for that. Each gate first looks the method up
 * in a fixed list and answers UNSUPPORTED when it is missing, then answers VALIDATION when a
 * track-bound call does not name one of the given tracks. A void answer means the call may
 * proceed. The functions keep no state apart from constants built on first use.
 */
#include "bridge/MidiWindowGates.h"

#include "errors/BridgeErrors.h"

#include <set>
#include <string_view>

namespace tarnvelle::midieditorwindow
{
namespace
{
// The view borrows the method's UTF-8 bytes for this one lookup, so no std::string is built; the
// match is exact and case-sensitive.
bool inSet(const std::set<std::string_view>& set, const juce::String& method)
{
    return set.count(std::string_view(method.toRawUTF8(), method.getNumBytesAsUTF8())) > 0;
}

// Ids are compared as text, so a numeric 7 in params matches the text "7". Params that are not an
// object give an empty id and so a refusal.
bool namesOwnTrack(const juce::var& params, const juce::Array<juce::var>& trackIds)
{
    const auto trackId = params.getProperty("trackId", juce::var()).toString();
    // Without this exit a missing trackId would match an empty id in the list.
    if (trackId.isEmpty())
        return false;
    for (const auto& id : trackIds)
        if (id.toString() == trackId)
            return true;
    return false;
}

juce::var trackRefusal()
{
    return bridgeErrorEnvelope("VALIDATION", scopeErrorMessage());
}
} // namespace

const juce::String& refusedFromWindowMessage()
{
    static const juce::String text("This command is not available from the MIDI editor window.");
    return text;
}

const juce::String& refusedFromToolWindowMessage()
{
    static const juce::String text("This command is not available from a MIDI tool window.");
    return text;
}

const juce::String& windowOnlyMessage()
{
    static const juce::String text("This command is only available from the MIDI editor window.");
    return text;
}

const juce::String& scopeErrorMessage()
{
    static const juce::String text("trackId must name the MIDI editor window's own track");
    return text;
}

const juce::String& toolBridgeSourcePrefix()
{
    static const juce::String prefix("#midi-tool-window:");
    return prefix;
}

const juce::String& editorBridgeSource()
{
    static const juce::String source("#midi-editor-window");
    return source;
}

bool isBridgeSource(const juce::String& source)
{
    return source == editorBridgeSource();
}

juce::String toolKindOfSource(const juce::String& source)
{
    if (! source.startsWith(toolBridgeSourcePrefix()))
        return {};
    // "#midi-tool-window:eventList" gives "eventList"; a bare prefix or an unknown tool name ends
    // in the empty answer below.
    const auto kind = source.substring(toolBridgeSourcePrefix().length());
    if (kind == "eventOperations" || kind == "eventList" || kind == "notationTrackSettings")
        return kind;
    return {};
}

juce::var midiEditorWindowGateRefusal(const juce::String& method, const juce::var& params,
                                      const juce::Array<juce::var>& trackIds)
{
    static const std::set<std::string_view> allowed {
        "midiEditorWindow.getContext", "midiEditorWindow.ready", "midiEditorWindow.close",
        "midiEditorWindow.beginDrag", "midiEditorWindow.beginResize", "midiEditorWindow.request",
        "midiEditorWindow.forwardKey", "midiEditorWindow.openTool", "midiEditorWindow.closeTool",
        "midi.previewNote", "midi.previewNoteOn", "midi.previewNoteOff", "tracks.getAll", "regions.getAll",
        "transport.getState", "getCapabilities", "app.log", "app.getResourceProviderRoot",
        "bridge.writeRequestResource", "bridge.dispatchResource"
    };

    if (! inSet(allowed, method))
        return bridgeErrorEnvelope("UNSUPPORTED", refusedFromWindowMessage());

    // The prefixes cover every midiEditorWindow method on the list and the three preview calls;
    // tracks.getAll, transport.getState and the other listed calls need no trackId.
    const bool actsOnTrack = method.startsWith("midiEditorWindow.") || method.startsWith("midi.preview");
    if (actsOnTrack && ! namesOwnTrack(params, trackIds))
        return trackRefusal();
    return {};
}

juce::var midiToolWindowGateRefusal(const juce::String& method, const juce::var& params,
                                    const juce::Array<juce::var>& trackIds)
{
    static const std::set<std::string_view> allowed {
        "midiToolWindow.request", "midiToolWindow.forwardKey", "midiToolWindow.getState", "midiToolWindow.ready",
        "midiToolWindow.close", "midiToolWindow.beginDrag", "midiToolWindow.beginResize",
        "midiToolWindow.toEditor", "tracks.getAll", "regions.getAll", "transport.getState", "getCapabilities",
        "app.log", "app.getResourceProviderRoot", "bridge.writeRequestResource", "bridge.dispatchResource"
    };

    if (! inSet(allowed, method))
        return bridgeErrorEnvelope("UNSUPPORTED", refusedFromToolWindowMessage());

    // Of the midiToolWindow methods only these two need a trackId here, unlike the editor gate,
    // which covers its whole prefix.
    const bool actsOnTrack = method == "midiToolWindow.request" || method == "midiToolWindow.forwardKey";
    if (actsOnTrack && ! namesOwnTrack(params, trackIds))
        return trackRefusal();
    return {};
}
} // namespace tarnvelle::midieditorwindow

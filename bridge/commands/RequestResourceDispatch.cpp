/*
 * Decides whether a request handed over as a file may run. readAndDelete() turns the file into
 * either a parsed request or a refusal, and refusal() then judges the parsed request by its method
 * and by the window that sent it. Neither runs the method: the caller dispatches it, after
 * applying the MIDI gate that refusal() reports. In both steps a void refusal means that nothing
 * stands against the request.
 */
#include "bridge/commands/RequestResourceDispatch.h"

#include "bridge/BridgeMethodSets.h"
#include "bridge/MidiWindowGates.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonReader.h"
#include "platform/OwnFileText.h"
#include "requests/RequestParameters.h"

#include <array>

namespace tarnvelle::commands::requestresource
{
bool isResourceBackedRequestMethod(const juce::String& method)
{
    static const std::array<juce::String, 24> names {
        "app.mirrorLocalStorage", "automation.setLane", "clips.remove", "inserts.create",
        "regions.createMidi", "regions.setMidiNotes", "regions.setMidiControllers", "regions.setPlaybackMidi",
        "regions.appendMidiNotes", "regions.upsertMidiNotes", "regions.deleteMidiNotes", "regions.moveBatch",
        "tracks.reorderBatch", "diagnostics.enqueueReport", "diagnostics.breadcrumb", "tarnvelleFx.setChain",
        "tarnvelleFx.setChat", "liveStream.open", "tempo.renderTimeWarp", "midiEditor.setWindowContext",
        "midiEditorWindow.request", "midiToolWindow.request", "regions.batch", "clipboard.setText"
    };
    for (const auto& name : names)
        if (method == name)
            return true;
    return false;
}

FileRead readAndDelete(const juce::File& file)
{
    using Outcome = OwnFileText::Outcome;
    FileRead read;
    // The refusal doubles as the failure flag: while it is void, reading goes on.
    const auto refuse = [&read](const juce::String& message) {
        read.refusal = makeEngineError("VALIDATION", message);
    };
    const auto own = OwnFileText::read(file, maximumFileBytes);
    switch (own.outcome)
    {
        case Outcome::read: break;
        case Outcome::missing:
        case Outcome::badSize: refuse("Bridge request resource size is invalid."); break;
        case Outcome::link: refuse("Bridge request resource is a link, not a regular file."); break;
        case Outcome::notRegular: refuse("Bridge request resource is not a regular file."); break;
        case Outcome::notOwned: refuse("Bridge request resource belongs to another user."); break;
        case Outcome::unreadable: refuse("Bridge request resource cannot be read."); break;
    }
    // Removal comes before the first return, so a refused file does not stay behind. The outcome
    // is passed along because it decides whether the file may be deleted.
    OwnFileText::remove(file, own.outcome);
    if (! read.refusal.isVoid())
        return read;

    auto parsed = JsonReader::read(own.text);
    // A repeated "method" or "id" is refused as it is inline: the gate
    // must judge the method that runs.
    if (parsed.failed())
        refuse("Bridge request resource is not valid JSON: " + parsed.error);
    else if (parsed.occurrencesOf("method") > 1)
        refuse("Bridge request resource gives \"method\" more than once.");
    else if (parsed.occurrencesOf("id") > 1)
        refuse("Bridge request resource gives \"id\" more than once.");
    else
        read.request = std::move(parsed.value);
    return read;
}

juce::var refusal(const juce::var& request, const juce::String& sourceWindow, int& needsMidiGate)
{
    // Set first, so the early returns below leave the caller with a defined value.
    needsMidiGate = 0;
    const auto notAllowed = [] {
        return makeEngineError("UNSUPPORTED", "Bridge resource method is not allowed.");
    };

    if (request.getDynamicObject() == nullptr)
        return makeEngineError("VALIDATION", "Bridge request resource is not a JSON object.");
    // A method that is absent or not a text becomes empty here and is refused by the next check.
    const auto method = requests::textOf(request.getProperty("method", {})).value_or(juce::String());
    if (method.isEmpty())
        return makeEngineError("VALIDATION", "Bridge request resource names no method.");
    // This list applies to every window, including an empty source, so a file cannot carry a
    // method outside it.
    if (! isResourceBackedRequestMethod(method))
        return notAllowed();

    // An empty source window needs no further permission; the checks below concern named windows.
    if (sourceWindow.isEmpty())
        return {};
    if (midieditorwindow::isBridgeSource(sourceWindow))
    {
        needsMidiGate = 1;
        return {};
    }
    const auto& prefix = midieditorwindow::toolBridgeSourcePrefix();
    if (sourceWindow.startsWith(prefix))
    {
        // The text after the prefix names the tool, so the prefix followed by "eventList" gives
        // gate 2. An unlisted kind falls through to the plug-in window's own method list below.
        const auto kind = sourceWindow.fromFirstOccurrenceOf(prefix, false, false);
        if (kind == "eventOperations" || kind == "eventList" || kind == "notationTrackSettings")
        {
            needsMidiGate = 2;
            return {};
        }
    }
    return isAllowedPluginWindowBridgeMethod(method) ? juce::var() : notAllowed();
}
} // namespace tarnvelle::commands::requestresource

#include "bridge/commands/RequestResourceDispatch.h"

#include "bridge/BridgeMethodSets.h"
#include "bridge/MidiWindowGates.h"
#include "errors/BridgeErrors.h"
#include "platform/JsonReader.h"

#include <array>

namespace tarnvelle::commands::requestresource
{
bool isResourceBackedRequestMethod(const juce::String& method)
{
    static const std::array<juce::String, 22> names {
        "app.mirrorLocalStorage", "automation.setLane", "clips.remove", "inserts.create",
        "regions.createMidi", "regions.setMidiNotes", "regions.setMidiControllers", "regions.setPlaybackMidi",
        "regions.appendMidiNotes", "regions.upsertMidiNotes", "regions.deleteMidiNotes", "regions.moveBatch",
        "tracks.reorderBatch", "diagnostics.enqueueReport", "diagnostics.breadcrumb", "tarnvelleFx.setChain",
        "tarnvelleFx.setChat", "liveStream.open", "tempo.renderTimeWarp", "midiEditor.setWindowContext",
        "midiEditorWindow.request", "midiToolWindow.request"
    };
    for (const auto& name : names)
        if (method == name)
            return true;
    return false;
}

FileRead readAndDelete(const juce::File& file)
{
    FileRead read;
    const auto size = file.getSize();
    if (file.existsAsFile() && size >= 1 && size <= maximumFileBytes)
    {
        read.sizeValid = true;
        auto parsed = JsonReader::read(file.loadFileAsString());
        if (parsed.failed())
            juce::Logger::writeToLog("[Tarnvelle][bridge] request file " + file.getFileName() + " is not valid JSON: "
                                     + parsed.error);
        // A repeated "method" or "id" is refused as it is inline: the gate
        // must judge the method that runs.
        else if (parsed.occurrencesOf("method") <= 1 && parsed.occurrencesOf("id") <= 1)
            read.request = std::move(parsed.value);
    }
    file.deleteFile();
    return read;
}

juce::var refusal(const juce::var& request, const juce::String& sourceWindow, int& needsMidiGate)
{
    needsMidiGate = 0;
    const auto notAllowed = [] {
        return makeEngineError("UNSUPPORTED", "Bridge resource method is not allowed.");
    };

    // An array counts as an object here, and then names no method.
    if (! (request.isObject() || request.isArray()))
        return notAllowed();
    const auto method = request.getProperty("method", "").toString();
    if (! isResourceBackedRequestMethod(method))
        return notAllowed();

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

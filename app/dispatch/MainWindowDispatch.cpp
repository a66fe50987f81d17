// The synchronous command dispatcher: the steps every request goes through
// (bulk-edit rule, the dispatcher's own control methods, the recovery gate,
// plug-in key forwarding, the window routers) and then the fixed routing
// order of every domain. A branch's reply goes back to the envelope as is.
#include "app/window/MainWindow.h"

#include "app/session/SessionCommands.h"
#include "bridge/BridgeMethodSets.h"
#include "bridge/MidiWindowGates.h"
#include "bridge/commands/BulkEditRule.h"
#include "bridge/commands/DiagnosticCommands.h"
#include "bridge/commands/EffectDesignerCommands.h"
#include "bridge/commands/WakeRecoveryGate.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "engine/MeterManager.h"
#include "errors/BridgeErrors.h"
#include "instruments/SampleContentCommands.h"
#include "render/BounceCommands.h"
#include "requests/RequestParameters.h"
#include "services/FileServiceCommands.h"
#include "timeline/RegionManager.h"
#include "plugins/inserts/InsertManager.h"
#include "windows/AutomationWindowHost.h"
#include "windows/AutomationWindowRouter.h"
#include "windows/MidiEditorWindowHost.h"
#include "windows/MidiEditorWindowRouter.h"

using tarnvelle::makeEngineError;

namespace
{
bool isOneOf(const juce::String& method, std::initializer_list<const char*> names)
{
    for (auto* name : names)
        if (method == name)
            return true;
    return false;
}

bool onMessageThread()
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

// Why a key a plug-in window forwards cannot be replayed on the main page, or
// empty. The page replays it as a key press, so a key without a name or with
// members of the wrong kind would press nothing, or something else.
juce::String forwardedKeyRefusal(const juce::var& key)
{
    const auto name = key.getProperty("key", {});
    if (! (key.isObject() || key.isArray()) || ! name.isString() || name.toString().isEmpty())
        return "key must be an object with a key";
    if (const auto code = key.getProperty("code", {}); ! code.isVoid() && ! code.isString())
        return "key.code must be a string";
    for (const auto* modifier : { "ctrlKey", "shiftKey", "altKey", "metaKey" })
        if (const auto flag = key.getProperty(modifier, {}); ! flag.isVoid() && ! flag.isBool())
            return "key." + juce::String(modifier) + " must be true or false";
    return {};
}
} // namespace

void MainWindow::applyBulkEditRule(const juce::String& method)
{
    if (tarnvelle::bulkedit::outcomeFor(method) == tarnvelle::bulkedit::Outcome::keep)
    {
        // Harmless without a hold: the next begin stamps the time anyway.
        engineManager.noteBulkEditActivity(wallNowMs());
        return;
    }
    // The hold belongs to the message thread; a lane leaves an idle hold to
    // the main timer rather than racing a newer begin.
    if (onMessageThread() && engineManager.hasBulkEditHold())
        engineManager.releaseBulkEdit("request " + method);
}

juce::var MainWindow::dispatchCommand(const juce::String& method, const juce::var& params, const juce::String& source)
{
    // A short breadcrumb of every call, folded during bursts. The bulk-edit
    // rule runs for every request, refused ones included.
    DiagnosticManager::instance().noteBridgeCall(method);
    applyBulkEditRule(method);

    // The dispatcher's own control methods, answered before the gate.
    if (method == "engine.beginBulkEdit")
    {
        if (onMessageThread())
            engineManager.beginBulkEdit(wallNowMs());
        return true;
    }
    if (method == "engine.endBulkEdit")
    {
        if (onMessageThread() && engineManager.hasBulkEditHold())
            engineManager.releaseBulkEdit("endBulkEdit");
        return true;
    }
    if (method == "devices.recoveryUiReady")
    {
        wakeRecovery.acknowledgeFromPage();
        return true;
    }

    // While the audio device is rebuilt, only quit, log and diagnostics pass.
    if (auto refusal = wakeRecovery.gateRefusal(method); ! refusal.isVoid())
        return refusal;

    // A plug-in editor window hands the main page the keys it does not use.
    if (method == "pluginWindow.forwardKey")
    {
        const auto insertId = tarnvelle::requests::textOf(params.getProperty("insertId", {})).value_or(juce::String());
        if (source.isEmpty() || source != insertId)
            return makeEngineError("VALIDATION", "insertId must name the plug-in window's own insert");
        const auto key = params.getProperty("key", {});
        if (auto refusal = forwardedKeyRefusal(key); refusal.isNotEmpty())
            return makeEngineError("VALIDATION", refusal);
        pushToJS("pluginWindowKey", key);
        return true;
    }

    // The floating windows' own commands.
    bool handled = false;
    auto reply = routeWindowCommand(method, params, source, handled);
    if (handled)
        return reply;

    // Every other method, by domain in a fixed order.
    return routeDomain(method, params, source);
}

juce::var MainWindow::routeWindowCommand(const juce::String& method, const juce::var& params,
                                         const juce::String& source, bool& handled)
{
    handled = true;
    // A plug-in editor window's page speaks only for its own window.
    if (method.startsWith("pluginWindow."))
    {
        if (insertManager.handlePluginWindowCommand(source, method, params))
            return true;
        return makeEngineError("NOT_FOUND", "Plugin window not found");
    }

    if (method.startsWith("midiToolWindow."))
    {
        const auto kind = tarnvelle::midieditorwindow::toolKindOfSource(source);
        if (midiEditorWindowRouter == nullptr || kind.isEmpty())
            return makeEngineError("UNSUPPORTED", "This command is only available from a MIDI tool window.");
        return midiEditorWindowRouter->handleToolCommand(kind, method, params);
    }

    if (method.startsWith("automationWindow.") || method.startsWith("automationWindowPage."))
    {
        if (automationWindowRouter == nullptr)
            return makeEngineError("UNSUPPORTED", "The Automation window is not available.");
        if (source == "#automation-window")
            return automationWindowRouter->handleWindowCommand(method, params);
        if (source.isNotEmpty())
            return makeEngineError("UNSUPPORTED", "This command is not available from a plugin window.");
        return automationWindowRouter->handleMainCommand(method, params);
    }

    if (method.startsWith("midiEditor.") || method.startsWith("midiEditorWindow."))
    {
        if (midiEditorWindowRouter == nullptr)
            return makeEngineError("UNSUPPORTED", "The MIDI editor window is not available.");
        if (tarnvelle::midieditorwindow::isBridgeSource(source))
            return midiEditorWindowRouter->handleWindowCommand(method, params);
        if (source.isNotEmpty())
            return makeEngineError("UNSUPPORTED", "This command is not available from a plugin window.");
        return midiEditorWindowRouter->handleMainCommand(method, params);
    }

    handled = false;
    return {};
}

juce::var MainWindow::routeDomain(const juce::String& method, const juce::var& params, const juce::String& source)
{
    using tarnvelle::bridge::unknownMethodText;

    // The application window and clipboard commands.
    if (method.startsWith("app.") || method == "clipboard.getText" || method == "clipboard.setText")
    {
        if (auto reply = dispatchAppCommand(method, params, source))
            return *reply;
        return unknownMethodText(method);
    }
    if (method.startsWith("diagnostics."))
        if (auto reply = tarnvelle::commands::DiagnosticCommands::dispatch(method, params))
            return *reply;

    // Transport, tracks, automation, regions and clips, markers.
    if (method.startsWith("transport."))
        return dispatchTransport(method, params);
    if (method.startsWith("tracks."))
        return dispatchTracks(method, params);
    if (method.startsWith("automation."))
        return automationCommands.dispatch(method, params);
    if (method.startsWith("recording.") || method.startsWith("inputCapture."))
        if (auto reply = dispatchRecording(method, params))
            return *reply;
    if (method.startsWith("regions.") || method.startsWith("clips."))
        return dispatchRegions(method, params);
    if (method.startsWith("markers."))
        return dispatchMarkers(method, params);

    if (method.startsWith("devices.") || method.startsWith("latency."))
        return deviceCommands.dispatch(method, params);
    if (method.startsWith("plugins."))
        return pluginCommands.dispatch(method, params);

    // Buses, the mix's pan law, sends and the MIDI keyboard, previews and thru.
    if (tarnvelle::commands::MixCommands::handles(method))
        return mixCommands.dispatch(method, params);
    if (tarnvelle::commands::MidiCommands::handles(method))
        return midiCommands.dispatch(method, params);

    // Sample content (no reply yet, so the chain goes on),
    // inserts, the effect designer, metering, peaks files, previews and live streams.
    if (method == "audio.writePeaksFile")
    {
        tarnvelle::requests::RequestParameters p(params);
        const auto filePath = p.text("filePath");
        const auto outputPath = p.text("outputPath");
        const auto interval = p.anyNumber("peakIntervalMs", 20.0);
        if (p.refused())
            return p.refusal();
        return RegionManager::writePeaksFile(filePath, outputPath, interval, regionManager.getSessionAudioFiles());
    }
    if (method.startsWith("inserts."))
        return insertCommands.dispatch(method, params, source);
    if (method.startsWith("tarnvelleFx."))
        return tarnvelle::commands::EffectDesignerCommands::dispatch(
            method, params, source, insertManager, [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); });
    if (method.startsWith("instruments."))
        if (auto reply = tarnvelle::instruments::dispatchSampleContentBridgeCommand(method, params))
            return *reply;
    if (method == "metering.getLevels")
        return meterManager.getMeterLevels();
    if (method == "metering.setPreFader")
    {
        // Anything but a true flag means post-fader, as an absent one does.
        meterManager.setPreFaderMetering(params.getProperty("enabled", false).isBool()
                                         && (bool) params.getProperty("enabled", false));
        return meterManager.getMeterLevels();
    }
    if (method.startsWith("preview.") || method.startsWith("liveStream."))
        return previewCommands.dispatch(method, params);
    if (method == "bounce.deleteRender")
        return tarnvelle::BounceCommands::deleteRender(params);

    // The file dialogs that answer at once and push their outcome.
    if (auto reply = dispatchChooserCommand(method, params))
        return *reply;

    // Account, links, reveal and updates (the reveal before the file service).
    if (method.startsWith("auth.") || method.startsWith("update.") || method == "openExternalUrl"
        || method == "fs.revealInFinder")
        if (auto reply = dispatchAccountCommand(method, params))
            return *reply;

    // The request-resource writes and the file service, which also answers an
    // "fs." name it does not know.
    if (tarnvelle::FileServiceCommands::handles(method) || method.startsWith("fs."))
        return fileServiceCommands.call(method, params);

    if (method == "getCapabilities")
        return engineManager.getCapabilities();

    // The session domain and the edit generation.
    if (isOneOf(method, { "session.copyExternalPluginStateSidecars", "session.hydrate", "session.cancelHydrate",
                          "session.hydrateProgressPainted", "session.hydrateFinalize", "session.reset",
                          "engine.getEditGeneration" }))
        return sessionCommands.dispatch(method, params);

    // Nothing matched.
    return unknownMethodText(method);
}

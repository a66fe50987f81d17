// The track and transport domains, served by the command classes over the
// engine manager; the window hands them its pushes and the managers' hooks.
#include "app/window/MainWindow.h"

#include "diagnostics/DiagnosticManager.h"
#include "engine/BoundedPlayback.h"
#include "engine/EngineManager.h"
#include "engine/routing/SendManager.h"
#include "plugins/inserts/InsertManager.h"
#include "recording/RecordingManager.h"

#include <algorithm>

tarnvelle::commands::TrackCommands::Hooks MainWindow::makeTrackCommandHooks()
{
    tarnvelle::commands::TrackCommands::Hooks hooks;
    hooks.pushTrackList = [this] { pushTrackListIfChanged(); };
    hooks.pushSendList = [this] { pushSendListIfChanged(); };
    hooks.deleteSendsToTrack = [this](const juce::String& trackId) { sendManager.deleteSendsToTrack(trackId); };
    // A deleted track takes its plug-in windows with it.
    hooks.closeEditorWindowsForTrack = [this](const juce::String& trackId) { insertManager.closeEditorWindowsForTrack(trackId); };
    // A take recording onto the track ends first, as Stop ends it: each of
    // its tracks is reported, this one too, where the deleted track used to
    // leave the take running with no end ever said.
    hooks.endTakeOnTrack = [this](const juce::String& trackId) {
        if (! recordingManager.isTakeActive())
            return;
        const auto* track = engineManager.findTrackById(trackId);
        const auto& armed = recordingManager.getArmedTrackIds();
        if (track != nullptr && std::find(armed.begin(), armed.end(), (juce::int64) track->itemID.getRawID()) != armed.end())
            finalizeRecordingStop(trackId);
    };
    hooks.onSourceTrackPanChanged = [this](const juce::String& trackId) { sendManager.onSourceTrackPanChanged(trackId); };
    hooks.pushRegionList = [this] { pushRegionListIfChanged(false); };
    hooks.pushTransportState = [this] { pushTransportStateIfChanged(); };
    hooks.afterAutomationHandback = [this] { afterAutomationHandback(); };
    // "native.tracks.setArm true": a user action with the requested value as its details.
    hooks.breadcrumb = [](const juce::String& text) {
        DiagnosticManager::instance().recordBreadcrumb(text.upToFirstOccurrenceOf(" ", false, false),
                                                       text.fromFirstOccurrenceOf(" ", false, false) == "true");
    };
    return hooks;
}

tarnvelle::commands::TransportCommands::Hooks MainWindow::makeTransportCommandHooks()
{
    tarnvelle::commands::TransportCommands::Hooks hooks;
    // Auditions: a transport command ends a running one and answers its request.
    hooks.cancelAudition = [this] { boundedPlayback.cancel(); };
    hooks.finishAudition = [this](const juce::String& status, const juce::String& reason, bool pauseTransport) {
        boundedPlayback.finish(status, reason, pauseTransport);
    };
    hooks.isRecording = [this] { return recordingManager.isTakeActive(); };
    // Playing while a take records ends and finalises the take first.
    hooks.finalizeRecordingStop = [this] { finalizeRecordingStop(); };
    hooks.authoritativeState = [this] { return getAuthoritativeTransportState(); };
    hooks.pushTransportState = [this] { pushTransportStateIfChanged(); };
    hooks.pushRegionList = [this] { pushRegionListIfChanged(false); };
    return hooks;
}

juce::var MainWindow::dispatchTracks(const juce::String& method, const juce::var& params)
{
    return trackCommands.dispatch(method, params);
}

juce::var MainWindow::dispatchTransport(const juce::String& method, const juce::var& params)
{
    return transportCommands.dispatch(method, params);
}

tarnvelle::commands::DeviceCommands::Hooks MainWindow::makeDeviceCommandHooks()
{
    tarnvelle::commands::DeviceCommands::Hooks hooks;
    hooks.pushTransportState = [this] { pushTransportStateIfChanged(); };
    hooks.push = [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); };
    hooks.isShuttingDown = [this] { return isShuttingDown(); };
    return hooks;
}

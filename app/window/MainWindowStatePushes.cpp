// State pushes: each reads a state, writes it as JSON text and pushes it only
// when the text differs from the one pushed last, so the page does not
// re-render unchanged lists.
#include "app/window/MainWindow.h"
#include "plugins/inserts/PluginEditorWindow.h"

#include "engine/EngineManager.h"
#include "engine/routing/SendManager.h"
#include "plugins/inserts/InsertManager.h"
#include "recording/RecordingManager.h"
#include "timeline/MarkerManager.h"
#include "timeline/RegionManager.h"
#include "windows/MidiEditorWindowRouter.h"
#include "windows/TarnvelleWindowChrome.h"

namespace
{
juce::String textOf(const juce::var& value)
{
    return juce::JSON::toString(value);
}
} // namespace

juce::var MainWindow::getAuthoritativeTransportState()
{
    auto state = engineManager.getTransportState();
    if (auto* object = state.getDynamicObject())
        object->setProperty("isRecording", recordingManager.isTakeActive());
    return state;
}

void MainWindow::pushTransportStateIfChanged()
{
    const auto state = getAuthoritativeTransportState();
    const auto fullText = textOf(state);
    const auto reduced = textOf(EngineManager::getPluginWindowTransportState(state, false));

    const bool moving = ! (bool) state.getProperty("isCountingIn", false)
                        && ((bool) state.getProperty("isPlaying", false) || (bool) state.getProperty("isRecording", false));
    const double position = (double) state.getProperty("position", juce::var()).getProperty("millis", 0.0);
    const double now = hiResNowMs();

    bool send = ! pluginWindowTransportHasLast || reduced != pluginWindowTransportLastText;
    if (! send)
    {
        const double elapsed = now - pluginWindowTransportLastTime;
        if (moving)
            send = std::abs(position - (pluginWindowTransportLastPosition + elapsed)) > 50.0 ? elapsed >= 100.0 : elapsed >= 1000.0;
        else
            send = std::abs(position - pluginWindowTransportLastPosition) > 0.5 && elapsed >= 100.0;
    }
    if (send)
    {
        pluginWindowTransportHasLast = true;
        pluginWindowTransportLastText = reduced;
        pluginWindowTransportLastPosition = position;
        pluginWindowTransportLastTime = now;
        const auto secondary = EngineManager::getPluginWindowTransportState(state, true);
        emitToEditorWindows("transportState", secondary);
        if (midiEditorWindowRouter != nullptr)
            midiEditorWindowRouter->fanOut("transportState", secondary);
    }

    if (fullText != lastTransportText)
    {
        lastTransportText = fullText;
        pushToJS("transportState", state);
    }
}

void MainWindow::pushTrackListIfChanged()
{
    if (hydrationInProgress)
        return;
    // With hundreds of tracks, building every track as an object and writing
    // the whole list to compare it cost more than a main-timer tick: each
    // track is written straight as its text in the list, compared with the
    // one kept, and the list is joined again only when one differs.
    engineManager.writeAllTrackTexts(trackItemTexts, tarnvelle::bridge::ListTextCache::itemIndent);
    if (! trackListTexts.updateTexts(trackItemTexts))
        return; // the text pushed last is this very text
    const auto reference = storeBridgeSnapshotJson(trackListTexts.getText());
    pushToJS("trackList", reference);
    emitToEditorWindows("trackList", reference);
    if (midiEditorWindowRouter != nullptr)
        midiEditorWindowRouter->fanOut("trackList", reference);
}

void MainWindow::pushInsertListIfChanged()
{
    if (hydrationInProgress)
        return;
    const auto text = textOf(insertManager.getAllInserts());
    if (text == lastInsertListText)
        return;
    const auto reference = storeBridgeSnapshotJson(text);
    pushToJS("insertList", reference);
    emitToEditorWindows("insertList", reference);
    if (midiEditorWindowRouter != nullptr)
        midiEditorWindowRouter->fanOut("insertList", reference);
    lastInsertListText = text;
}

void MainWindow::pushMarkerListIfChanged()
{
    if (hydrationInProgress)
        return;
    const auto markers = markerManager.getAllMarkers();
    const auto text = textOf(markers);
    if (text == lastMarkerListText)
        return;
    pushToJS("markerList", markers);
    lastMarkerListText = text;
}

void MainWindow::pushRegionListIfChanged(bool includeLive)
{
    if (hydrationInProgress)
        return;

    if (includeLive && recordingManager.isTakeActive())
    {
        const auto live = liveRegions.build(recordingManager, engineManager);
        if (live.isNotEmpty())
        {
            const auto combined = LiveRegionList::splice(regionManager.getAllRegionsJson(), live);
            if (combined == lastLiveRegionText)
                return;

            regionManager.ensureRegionListElements();
            const auto seq = regionManager.takePushSequence();
            // The next normal push must be a full list: the page holds this one.
            regionManager.resetRegionListPush();
            pushToJS("regionListV2", storeBridgeSnapshotJson("{\"seq\":" + juce::String(seq) + ",\"full\":" + combined + "}"));
            // The MIDI editor shows the take growing too: it reads the same plain list.
            if (midiEditorWindowRouter != nullptr && midiEditorWindowRouter->isOpen())
                midiEditorWindowRouter->fanOut("regionList", storeBridgeSnapshotJson(combined));
            lastLiveRegionText = combined;
            return;
        }
    }

    // The push base already holds these very texts: nothing to send.
    if (regionManager.isRegionListPushCurrent())
        return;
    const auto push = regionManager.nextRegionListPush();
    pushToJS("regionListV2", storeBridgeSnapshotJson(push.json));
    lastLiveRegionText.clear();
    // The MIDI editor reads the plain full list; built only while it is open.
    if (midiEditorWindowRouter != nullptr && midiEditorWindowRouter->isOpen())
        midiEditorWindowRouter->fanOut("regionList", storeBridgeSnapshotJson(regionManager.getAllRegionsJson()));
}

void MainWindow::pushSendListIfChanged()
{
    if (hydrationInProgress)
        return;
    const auto sends = sendManager.getAllSends();
    const auto text = textOf(sends);
    if (text == lastSendListText)
        return;
    pushToJS("sendList", sends);
    lastSendListText = text;
}

void MainWindow::afterAutomationHandback()
{
    // Sends that follow a track's pan follow the pan a hand-back gave it.
    const auto panTrackIds = std::exchange(engineManager.handbackPanTrackIds, {});
    for (const auto& trackId : panTrackIds)
        sendManager.onSourceTrackPanChanged(trackId);

    // Inserts whose parameter was handed back have their saved state written again.
    const auto insertIds = std::exchange(engineManager.handbackInsertIds, {});
    for (const auto& insertId : insertIds)
        insertManager.markExternalStateChanged(insertId);

    pushTrackListIfChanged();
    pushSendListIfChanged();
    if (! insertIds.isEmpty())
        pushInsertListIfChanged();
}

void MainWindow::clearListPushTexts()
{
    trackListTexts.reset();
    lastLiveRegionText.clear();
    lastMarkerListText.clear();
    lastInsertListText.clear();
    lastSendListText.clear();
}

void MainWindow::pushWindowChromeStateIfChanged(bool force)
{
    auto state = std::make_unique<juce::DynamicObject>();
    state->setProperty("fullscreen", isFullScreen());
    state->setProperty("maximized", TarnvelleWindowChrome::isX11WindowMaximised(TarnvelleWindowChrome::getX11Window(*this)));
    const juce::var value(state.release());
    const auto text = textOf(value);
    if (! force && text == lastWindowChromeText)
        return;
    lastWindowChromeText = text;
    pushToJS("windowChromeState", value);
}

void MainWindow::pushRegionJobProgress(const juce::String& jobId, const juce::String& state, double fraction)
{
    if (jobId.isEmpty())
        return;
    auto payload = std::make_unique<juce::DynamicObject>();
    payload->setProperty("jobId", jobId);
    payload->setProperty("state", state);
    if (fraction >= 0.0)
        payload->setProperty("fraction", juce::jmin(1.0, fraction));
    pushToJS("regionJobProgress", juce::var(payload.release()));
}

void MainWindow::pushRegionJobProgressFromWorker(juce::Component::SafePointer<MainWindow> window, const juce::String& jobId,
                                                 const juce::String& state, double fraction)
{
    juce::MessageManager::callAsync([window, jobId, state, fraction] {
        if (window != nullptr && ! window->hasTeardownStarted())
            window->pushRegionJobProgress(jobId, state, fraction);
    });
}

// The 16 ms heartbeat of the native side: advances the staged shutdown,
// releases engine holds that outlived their reason and publishes what the
// page watches continuously, each step at its own cadence.
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"
#include "engine/MeterFramePublisher.h"
#include "engine/MeterManager.h"
#include "platform/X11ErrorLog.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"
#include "app/session/SessionCommands.h"
#include "recording/RecordingManager.h"
#include "render/BounceManager.h"
#include "timeline/RegionManager.h"

#include <optional>

void MainWindow::timerCallback()
{
    // A plug-in may have put an X error handler of its own in the program's.
    tarnvelle::X11ErrorLog::reassert();

    // 1. Shutdown: one stage per tick and nothing else.
    if (hasTeardownStarted())
    {
        advanceShutdownTeardown();
        return;
    }

    auto* edit = engineManager.getEdit();
    const bool transportRuns = edit != nullptr && (edit->getTransport().isPlaying() || edit->getTransport().isRecording());

    // 2. Engine holds.
    if (edit != nullptr)
    {
        if (engineManager.hydrationGraphHold != nullptr && transportRuns)
            engineManager.endHydrationGraphHold("transport runs", true);
        if (engineManager.bulkEditHold != nullptr
            && (transportRuns || wallNowMs() - engineManager.lastBulkEditActivityMs > 10000))
            engineManager.releaseBulkEdit(transportRuns ? "transport runs" : "bulk edit idle");
    }
    if (! hydrationInProgress && engineManager.hydrationGraphHold != nullptr)
        engineManager.endHydrationGraphHold("no hydration in progress", true);

    // While the audio device is rebuilt after a wake, nothing else runs.
    if (wakeRecoveryDriver.tick())
        return;

    // 3. Placeholders waiting for a running scan, at most once a second after the plug-in list changed.
    if (pluginScanner.scanInProgress.load() && wallNowMs() - lastPlaceholderRetryMs >= 1000.0)
    {
        const auto scanned = pluginScanner.getPluginTypesSnapshot();
        if (scanned.size() != placeholderRetryListSize)
        {
            lastPlaceholderRetryMs = wallNowMs();
            placeholderRetryListSize = scanned.size();
            auto further = pluginScanner.getBlockedPluginsFromSnapshot();
            for (const auto& [file, text] : pluginScanner.getScanFailureReasons())
                further.addIfNotAlreadyThere(file);
            const auto reached = tarnvelle::unavailable::insertsTheScanHasReached(insertManager.getInactiveInsertIdentities(), scanned, further);
            if (! reached.isEmpty())
                sessionCommands.activateUnavailableInserts(reached);
        }
    }
    else if (! pluginScanner.scanInProgress.load())
    {
        placeholderRetryListSize = -1;
    }

    // 4. Bounce progress, every 6th tick: the mix, else the stems.
    if (++bounceCounter > 5)
    {
        bounceCounter = 0;
        if (auto mix = bounceManager.getMixProgress(); ! mix.isVoid())
            pushToJS("bounceMixProgress", mix);
        else if (auto stems = bounceManager.getStemsProgress(); ! stems.isVoid())
            pushToJS("bounceProgress", stems);
    }

    // 5. Window chrome.
    pushWindowChromeStateIfChanged(false);

    // 6. MIDI activity from the input thread and the on-screen keyboard.
    {
        MidiInputTap::Event event;
        int drained = 0;
        bool recordingStarted = false;
        // Asked once the first event is there, before any of them can start a
        // take: it walks every track, and most ticks drain nothing.
        std::optional<bool> listening;
        while (drained < 2048 && engineManager.getMidiActivityRing().pop(event))
        {
            ++drained;
            if (! listening.has_value())
                listening = recordingManager.isKeepingRecentMidi();
            // Played while the transport runs without a take: kept for a take afterwards.
            if (*listening)
            {
                const double age = std::max(0.0, (hiResNowMs() - event.timeMs) / 1000.0);
                const double seconds = std::max(0.0, recordingManager.liveTransportSeconds() - age);
                recordingManager.keepRecentMidi(event, engineManager.timeToTicks(audioengine::TimePosition::fromSeconds(seconds)));
            }
            if (event.kind > 1)
                continue;
            auto payload = std::make_unique<juce::DynamicObject>();
            payload->setProperty("type", event.kind == 0 ? "noteOn" : "noteOff");
            payload->setProperty("pitch", (int) event.number);
            payload->setProperty("velocity", event.kind == 0 ? (int) event.value : 0);
            payload->setProperty("channel", (int) event.channel);
            pushToJS("midiInput", juce::var(payload.release()));
            // A hardware note starts a take that waits for one, or ends its trigger note.
            if (event.hardware && edit != nullptr)
                recordingStarted = recordingManager.handleHardwareNote(event.kind == 0, (int) event.number,
                                                                       (int) event.value, (int) event.channel)
                                   || recordingStarted;
        }
        if (recordingStarted)
        {
            pushTransportStateIfChanged();
            pushRegionListIfChanged(true);
        }
    }

    // 7. Native editor state changes.
    if (edit != nullptr && insertManager.pollPluginEditorChange(edit->getTimeOfLastChange(), hydrationInProgress, hiResNowMs()))
        pushToJS("nativeSessionStateChanged", juce::var());

    // 8. The end of the loop range.
    if (edit != nullptr)
    {
        auto& transport = edit->getTransport();
        const auto range = engineManager.getLoopTickRange();
        if (transportRuns && range.has_value() && engineManager.timeToTicks(transport.getPosition()) >= range->second)
        {
            if (! selectionEndSignalled)
            {
                selectionEndSignalled = true;
                const bool recording = transport.isRecording();
                const bool looping = transport.isLooping();
                auto payload = std::make_unique<juce::DynamicObject>();
                payload->setProperty("wasRecording", recording);
                payload->setProperty("willLoop", looping);
                // Told only: a range whose looping is off is a range kept for
                // later, and stops neither playback nor a take (a selection
                // played once is the audition's, which ends it itself).
                pushToJS("selectionEnd", juce::var(payload.release()));
            }
        }
        else
        {
            selectionEndSignalled = false;
        }
    }

    // 9. Transport: every tick while a count-in holds, else every 12th.
    const int period = engineManager.countInHoldActive ? 1 : 12;
    if (transportCounter + 1 >= period)
    {
        transportCounter = 0;
        pushTransportStateIfChanged();
    }
    else
    {
        ++transportCounter;
    }

    // 10. Live regions during a take.
    if (recordingManager.isTakeActive() && ++liveRegionCounter > 3)
    {
        liveRegionCounter = 0;
        pushRegionListIfChanged(true);
    }

    // 11. Meter frames, every second tick outside hydration.
    if (! hydrationInProgress && ++meterCounter > 1)
    {
        meterCounter = 0;
        // Without an edit the frame is void and counts as silence.
        meterFramePublisher.publish(meterManager.getMeterLevels(),
                                    [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); });
    }

    // 12. Preview state, every 4th tick while a preview has something to show.
    if (++previewCounter > 3)
    {
        previewCounter = 0;
        if (previewNeedsWatching())
            pushPreviewStateIfChanged(false);
    }

    // 13. The session's audio files that are watched on disk follow its
    // clips, every 15th tick (nothing is done while nothing changed).
    if (++sessionAudioCounter > 14)
    {
        sessionAudioCounter = 0;
        regionManager.watchSessionAudioFiles();
    }
}

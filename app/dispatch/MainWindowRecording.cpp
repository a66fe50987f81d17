// The recording commands and the end of a take: starting, stopping and
// discarding timeline recordings, the MIDI record settings, and the
// finalisation that turns a stopped take into regions and reports it.
#include "app/window/MainWindow.h"

#include "audioengine/model/AudioTrack.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/ManagerCallbackPayloads.h"
#include "engine/EngineManager.h"
#include "engine/devices/LatencyCalibrator.h"
#include "errors/BridgeErrors.h"
#include "platform/SerialLane.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/RecordingFinaliser.h"
#include "recording/RecordingManager.h"
#include "timeline/RegionManager.h"

#include <cmath>

using tarnvelle::makeEngineError;

namespace
{
using Window = juce::Component::SafePointer<MainWindow>;
}

// Carries out the recording and input capture commands, and returns nullopt for a method it does
// not know so that the caller can look elsewhere. A take begins in recording.start and ends either
// in finalizeRecordingStop(), which hands the managers and a set of window hooks to
// RecordingFinaliser, or in recording.discard, which bypasses the finaliser. One of those hooks
// leads to startFinalPeaksJob(), which computes peaks on a worker lane and attaches them back on
// the message thread. Work that can outlast the window holds it through a SafePointer.
std::optional<juce::var> MainWindow::dispatchRecording(const juce::String& method, const juce::var& params)
{
    if (method == "recording.start")
    {
        // A start while a take runs ends it, as a stop does.
        if (recordingManager.isTakeActive())
        {
            finalizeRecordingStop();
            return getAuthoritativeTransportState();
        }
        // This refusal and the next come before the live peaks and the finalisation mark are
        // reset, so a start refused here leaves both as they were.
        if (engineManager.isSampleRateBlocked())
            return makeEngineError("SAMPLE_RATE_MISMATCH", "Cannot record: " + engineManager.describeSampleRateBlock());
        // The check is told whether an audio track is armed, so its answer can differ between an
        // audio take and one without audio.
        if (auto refusal = engineManager.getAudioInputHealth().recordingInputRefusal(engineManager.isAudioTrackArmed()))
            return makeEngineError("AUDIO_INPUT_UNAVAILABLE", *refusal);

        resetLivePeaksSent();
        recordingManager.finalisationMarked = false;

        // 20 ms applies when params is not an object or does not name an interval.
        double interval = 20.0;
        if (params.isObject() && params.hasProperty("peakIntervalMs"))
        {
            const auto value = params["peakIntervalMs"];
            // The type is tested first because a juce::var would also turn a text or a flag into a
            // double. NaN needs the isfinite test, since both range comparisons are false for it.
            // So 0.5 and 10000 pass, while 0, 10000.5 and "20" are refused.
            const bool number = value.isInt() || value.isInt64() || value.isDouble();
            if (! number || ! std::isfinite((double) value) || (double) value <= 0.0 || (double) value > 10000.0)
                return makeEngineError("VALIDATION", "peakIntervalMs must be a number of milliseconds above 0, at most 10000");
            interval = (double) value;
        }

        if (recordingManager.startRecording(interval))
        {
            // The take and loop merge records of the previous recording are dropped once the new
            // one has really started; a failed start keeps them.
            regionManager.composedTakes.clear();
            regionManager.loopMergeStates.clear();
            pushTransportStateIfChanged();
            pushRegionListIfChanged(true);
            return getAuthoritativeTransportState();
        }

        // Pushed on failure as well, in case the attempt altered the transport state.
        pushTransportStateIfChanged();
        const auto message = engineManager.lastRecordingError;
        // The first flag that is set decides the error code, so the order of these tests is their
        // priority. With none set the code is INVALID_STATE, and the fixed sentence is used when
        // the engine left no message.
        if (recordingManager.loopTooShort)
            return makeEngineError("LOOP_TOO_SHORT", message);
        if (recordingManager.bounceStillFinishing)
            return makeEngineError("ENGINE_BUSY", message);
        if (recordingManager.inputRefused)
            return makeEngineError("AUDIO_INPUT_UNAVAILABLE", message);
        return makeEngineError("INVALID_STATE", message.isNotEmpty()
                                                    ? message
                                                    : juce::String("Cannot start recording: no active input is assigned to an armed track"));
    }

    if (method == "recording.stop")
    {
        // No test for a running take is made here; finalizeRecordingStopIfTakeActive() is the
        // variant that asks first.
        finalizeRecordingStop();
        return getAuthoritativeTransportState();
    }

    if (method == "recording.discard")
    {
        recordingManager.finalisationMarked = false;
        // The true asks for the take to be thrown away. Since the finaliser is not involved, the
        // recordingComplete event is sent from here, with wasDiscarded telling it apart.
        recordingManager.stopRecording(true);
        pushTransportStateIfChanged();
        pushRegionListIfChanged(false);
        auto* o = new juce::DynamicObject();
        o->setProperty("wasDiscarded", true);
        pushToJS("recordingComplete", juce::var(o));
        return getAuthoritativeTransportState();
    }

    if (method == "recording.applyRetrospective")
    {
        // A missing trackId, or params that are no object, read as an empty text and are passed on
        // as such; a trackId of another type, such as 3, is refused.
        const auto trackId = params.isObject() ? params.getProperty("trackId", "") : juce::var("");
        if (! trackId.isString())
            return makeEngineError("VALIDATION", "trackId must be a text");
        auto result = recordingManager.applyRecentMidi(trackId.toString(), regionManager);
        pushRegionListIfChanged(false);
        return result;
    }

    if (method == "inputCapture.begin")
    {
        juce::String error;
        if (! recordingManager.beginAuxiliaryInputCapture(error))
            return makeEngineError("INVALID_STATE", error);
        auto* o = new juce::DynamicObject();
        o->setProperty("success", true);
        return juce::var(o);
    }
    if (method == "inputCapture.finish")
    {
        // Three results are told apart: an object with an error becomes an IO error, another
        // object is the reply itself, and anything else means that no capture was running. The
        // error test must stay first, because a failed result is an object too.
        auto result = recordingManager.getAuxiliaryCapture().finish(false);
        if (result.isObject() && result.hasProperty("error"))
            return makeEngineError("IO", result["error"].toString());
        if (result.isObject())
            return result;
        return makeEngineError("INVALID_STATE", "No native input capture is active");
    }
    if (method == "inputCapture.cancel")
    {
        // The result is not looked at, so cancelling answers with success whether or not a capture
        // was running.
        recordingManager.getAuxiliaryCapture().finish(true);
        auto* o = new juce::DynamicObject();
        o->setProperty("success", true);
        return juce::var(o);
    }

    if (method == "recording.setMidiRecordSettings")
    {
        if (! params.isObject())
            return makeEngineError("VALIDATION", "MIDI record settings must be an object");
        // Only the outer shape was checked above; the single settings are left to the engine
        // manager, whose answer is returned as it is.
        auto result = engineManager.setMidiRecordSettings(params);
        pushTransportStateIfChanged();
        return result;
    }

    return std::nullopt;
}

void MainWindow::finalizeRecordingStop()
{
    // The finaliser takes the hooks over and may call them later, so each lambda holds this
    // SafePointer and tests it on every call instead of capturing this.
    const Window safe(this);
    RecordingFinaliser::Hooks hooks;
    hooks.ownerExists = [safe] { return safe != nullptr; };
    // A window that is gone counts as shutting down, so the finaliser gets a usable answer even
    // after its destruction.
    hooks.shuttingDown = [safe] { return safe == nullptr || safe->isShuttingDown(); };
    hooks.pushTransportState = [safe] {
        if (safe != nullptr)
            safe->pushTransportStateIfChanged();
    };
    hooks.pushRegionList = [safe] {
        if (safe != nullptr)
            safe->pushRegionListIfChanged(false);
    };
    hooks.pushRecordingComplete = [safe](const juce::var& data) {
        if (safe != nullptr)
            safe->pushToJS("recordingComplete", data);
    };
    hooks.warnDroppedAudio = [safe](const juce::String& trackId, double seconds) {
        if (safe == nullptr)
            return;
        // The track is looked up when the warning is sent, not when the take stops. If it has been
        // deleted by then, the warning still goes out with its id and an empty name. The other
        // warnings below do the same.
        auto* track = safe->engineManager.findTrackById(trackId);
        safe->pushToJS("recordingWarning", tarnvelle::bridge::droppedAudioRecordingWarning(
                                               trackId, track != nullptr ? track->getName() : juce::String(), seconds));
    };
    hooks.warnDroppedMidi = [safe](const juce::String& trackId, int messages) {
        if (safe == nullptr)
            return;
        auto* track = safe->engineManager.findTrackById(trackId);
        safe->pushToJS("recordingWarning", tarnvelle::bridge::droppedMidiRecordingWarning(
                                               trackId, track != nullptr ? track->getName() : juce::String(), messages));
    };
    hooks.warnUnwrittenAudio = [safe](const juce::String& trackId, double seconds) {
        if (safe == nullptr)
            return;
        auto* track = safe->engineManager.findTrackById(trackId);
        safe->pushToJS("recordingWarning", tarnvelle::bridge::unwrittenAudioRecordingWarning(
                                               trackId, track != nullptr ? track->getName() : juce::String(), seconds));
    };
    hooks.warnRelocatedTake = [safe](const juce::String& trackId, const juce::File& recordedAs, const juce::File& keptAt,
                                     bool removed) {
        if (safe == nullptr)
            return;
        auto* track = safe->engineManager.findTrackById(trackId);
        safe->pushToJS("recordingWarning", tarnvelle::bridge::relocatedTakeRecordingWarning(
                                               trackId, track != nullptr ? track->getName() : juce::String(), recordedAs,
                                               keptAt, removed));
    };
    hooks.startFinalPeaks = [safe](const std::map<juce::String, juce::File>& files, double interval, int generation) {
        if (safe != nullptr)
            safe->startFinalPeaksJob(files, interval, generation);
    };
    // The hooks must be complete by now, as they are moved away. The region shift is read from the
    // calibrator at this moment, for the take being stopped.
    RecordingFinaliser::finalizeStop(engineManager, regionManager, recordingManager, latencyCalibrator.getRegionShiftMs(),
                                     std::move(hooks));
}

// For callers that cannot tell whether a take is running; without one this does nothing.
void MainWindow::finalizeRecordingStopIfTakeActive()
{
    if (recordingManager.isTakeActive())
        finalizeRecordingStop();
}

// Writes one peaks sidecar for each recorded file on a worker lane, then attaches those that were
// written to their clips on the message thread. The generation is the caller's value of the edit
// counter, compared again before anything is attached.
void MainWindow::startFinalPeaksJob(const std::map<juce::String, juce::File>& files, double intervalMs, int generation)
{
    const Window window(this);
    const auto jobName = juce::String("recording.generateFinalPeaks");
    // The lane polls the flag itself rather than the window, and the peak generator gets the same
    // pointer as its abort flag. It must therefore stay valid until the job has ended.
    auto* flag = &quitConfirmed;
    bridgeWorkerPools.lane(tarnvelle::BridgeWorkerPools::laneFor(jobName)).addJob([window, files, intervalMs, generation, flag] {
        std::map<juce::String, juce::File> written;
        for (const auto& [clipId, file] : files)
        {
            // Leaves the whole job, not just this file: if the flag is set during the second of
            // three files, the third is not read and no sidecar is attached.
            if (flag->load())
                return;
            const auto peaks = RegionManager::generatePeaksForFileStatic(file, intervalMs, flag);
            const auto path = RegionManager::writePeaksSidecar(clipId, peaks);
            if (path.isNotEmpty())
                written.emplace(clipId, juce::File(path));
        }
        juce::MessageManager::callAsync([window, written, generation] {
            // Drops the result when editGeneration has moved on, for example from 4 to 5 while the
            // peaks were computed, because the clip ids were taken for the earlier state.
            if (window == nullptr || window->isShuttingDown() || written.empty()
                || window->engineManager.editGeneration != generation)
                return;
            for (const auto& [clipId, sidecar] : written)
                if (sidecar.existsAsFile())
                    window->regionManager.setPeaksFile(clipId, sidecar);
            window->pushRegionListIfChanged(false);
        });
    });
}

// The region jobs of the asynchronous dispatcher: each is prepared on the
// message thread (checks, a snapshot of the region's audio, a job id with a
// shared cancel flag), runs on its worker lane, and is completed on the
// message thread, where the result is checked against the region again
// before it is applied. A result that finds the window gone or shutting down
// only deletes what the job wrote.
#include "app/window/MainWindow.h"

#include "bridge/BridgeWorkerPools.h"
#include "bridge/InFlightRegistry.h"
#include "bridge/commands/WakeRecoveryGate.h"
#include "diagnostics/DiagnosticManager.h"
#include "platform/SerialLane.h"
#include "requests/RequestParameters.h"
#include "timeline/ProgressThrottle.h"
#include "timeline/RegionAudioAnalysis.h"
#include "timeline/RegionAudioIO.h"
#include "timeline/RegionManager.h"

#include <atomic>

namespace
{
using Completion = std::function<void(const juce::var&)>;
using Window = juce::Component::SafePointer<MainWindow>;

// The clip pool's failure shape, which its replies have always had.
juce::var importFailure(const juce::String& message)
{
    // The error is a plain text here, whereas a refusal from RequestParameters is an object with
    // its message nested under "error".
    auto* object = new juce::DynamicObject();
    object->setProperty("success", false);
    object->setProperty("error", message);
    return juce::var(object);
}

// Set by the first stretch or invert request of the process run.
std::atomic<bool> staleJobFilesSwept { false };

bool windowGone(const Window& window)
{
    // The null test has to come first, as the second test goes through the pointer.
    return window == nullptr || window->isShuttingDown();
}

// True when the window shuts down or the lane asks its running job to exit.
RegionManager::CancelPredicate cancelPredicateFor(Window window)
{
    return [window] { return windowGone(window) || tarnvelle::SerialLane::currentJobShouldExit(); };
}

// Pushes "progress" at most every 100 ms, and always a fraction of 1 or more.
RegionManager::ProgressFunction throttledProgress(Window window, const juce::String& jobId)
{
    // Shared because a std::function may be copied: every copy has to count against the same
    // throttle, or each would keep its own time and push too often.
    auto throttle = std::make_shared<ProgressThrottle>();
    return [window, jobId, throttle](double fraction) {
        if (throttle->shouldPush(fraction))
            MainWindow::pushRegionJobProgressFromWorker(window, jobId, "progress", fraction);
    };
}
} // namespace

void MainWindow::queueLaneJob(tarnvelle::SerialLane& lane, const juce::String& laneName, std::function<void()> job)
{
    // Starts out as the plain job, so that the lane gets a runnable job even if the registry
    // callback does not replace it.
    auto registered = std::move(job);
    accessInFlightRegistry([&registered, &laneName, this](tarnvelle::bridge::InFlightRegistry& registry) {
        // The request id is read while queuing, not when the job runs, by which time another
        // request may be current. The wrapping has to be finished before addJob(), since the lane
        // may start the job at once.
        registered = registry.laneJob(currentBridgeRequestId, laneName, std::move(registered));
    });
    lane.addJob(std::move(registered));
}

// Makes one attempt at an import: prepare here, check the file on the lane, apply back on the
// message thread. When applying gives no reply, the whole attempt is repeated with a higher
// number. Attempts count from 1, so with a limit of 3 the first two can be followed by another and
// the third ends in a failure reply.
void MainWindow::importClipBesideTheMessageThread(const juce::String& clipId, const juce::String& filePath,
                                                  Completion completion, int attempt)
{
    RegionManager::ClipImportRequest request;
    // A void refusal means that the request has been filled in and can go to the lane.
    if (auto refusal = regionManager.prepareClipImport(clipId, filePath, request); ! refusal.isVoid())
    {
        completion(refusal);
        return;
    }

    // The lane reads only the window's shutdown flags, which outlive it.
    const auto* quit = &quitConfirmed;
    const auto* teardown = &teardownStarted;
    auto cancel = [quit, teardown] {
        return quit->load() || teardown->load() || tarnvelle::SerialLane::currentJobShouldExit();
    };
    queueLaneJob(bridgeWorkerPools.localIoPool, "localIo",
                 [window = Window(this), request, cancel, completion, attempt] {
                     // The job may have waited behind others, so it asks before it begins to read
                     // the file.
                     if (cancel())
                         return;
                     auto check = RegionManager::checkClipImport(request, cancel);
                     // A check that was cut short by the cancel has no valid result, so it is
                     // dropped here instead of being applied. The completion is not called in that
                     // case.
                     if (cancel())
                         return;
                     juce::MessageManager::callAsync([window, request, check, completion, attempt] {
                         if (windowGone(window))
                             return;
                         if (auto reply = window->regionManager.applyClipImport(request, check))
                             completion(*reply);
                         else if (attempt < RegionManager::clipImportAttempts)
                             window->importClipBesideTheMessageThread(request.clipId, request.filePath, completion,
                                                                      attempt + 1);
                         else
                             completion(importFailure(RegionManager::clipChangedWhileReadMessage(request.filePath)));
                     });
                 });
}

// Returns true when the method belongs here, even if it was refused, and false with the completion
// untouched so that the caller can pass it on. A refusal calls the completion before returning; a
// queued job calls it later on the message thread, or not at all if the window goes first. The
// caller must not answer the request itself after true.
bool MainWindow::tryDispatchRegionJob(const juce::String& method, const juce::var& params, Completion& completion)
{
    using tarnvelle::requests::RequestParameters;
    const Window window(this);

    // The import decodes the whole file to check it, which must not hold the
    // message thread: the check runs on the local-IO lane, and the pool entry
    // is made back here. The refusals are the synchronous dispatcher's.
    if (method == "clips.import")
    {
        DiagnosticManager::instance().noteBridgeCall(method);
        // The gate is asked before the parameters are read, so its refusal takes precedence over a
        // bad path or id.
        if (auto refusal = wakeRecovery.gateRefusal(method); ! refusal.isVoid())
        {
            completion(refusal);
            return true;
        }
        RequestParameters p(params);
        const auto filePath = p.text("filePath");
        if (p.refused())
        {
            // Takes the message out of the nested error object, because import replies carry the
            // flat shape of importFailure().
            completion(importFailure(p.refusal()["error"]["message"].toString()));
            return true;
        }
        if (! juce::File::isAbsolutePath(filePath))
        {
            completion(importFailure("Clip file path must be absolute: " + filePath));
            return true;
        }
        // An object or a flag read as text would become an id no region could name.
        const auto clipId = params.getProperty("clipId", {});
        // A number is accepted and becomes its text, 42 giving "42". A missing clipId is void,
        // fails all four tests and is refused.
        if (! (clipId.isString() || clipId.isInt() || clipId.isInt64() || clipId.isDouble()))
        {
            completion(importFailure(RegionManager::invalidClipIdMessage));
            return true;
        }
        // The completion is moved away here, so nothing after this line may use it.
        importClipBesideTheMessageThread(clipId.toString(), filePath, std::move(completion), 1);
        return true;
    }

    if (method == "regions.timeStretch" || method == "regions.invertPhase")
    {
        // exchange() sets the flag and returns its old value in one step, so just one request sees
        // false and queues the sweep.
        if (! staleJobFilesSwept.exchange(true))
        {
            // The cutoff is fixed now, not when the sweep gets its turn. Queued at second 30 it
            // stays at second 28 even if the sweep runs at second 50, so files written by jobs
            // started in the meantime are newer than it.
            const auto cutoff = juce::Time::getCurrentTime() - juce::RelativeTime::seconds(2.0);
            bridgeWorkerPools.addJob(tarnvelle::BridgeWorkerPools::localIo, [cutoff] {
                for (const auto* name : { "tarnvelle_phase_invert", "tarnvelle_time_stretch" })
                    if (const auto folder = tarnvelle::regionaudio::privateTempFolder(name); folder != juce::File())
                        RegionManager::sweepStaleJobPartials(folder, cutoff);
            });
        }

        RequestParameters p(params);
        const auto regionId = p.text("regionId");
        const auto jobId = p.text("jobId");
        const bool invert = method == "regions.invertPhase";
        // For an inversion, quality, pitch and factor are not read at all, so a bad value in one
        // of them does not refuse the request. It gets neutral values instead: 0 semitones and a
        // factor of 1.
        const auto quality = invert ? juce::String() : p.text("quality");
        const auto peakIntervalMs = p.anyNumber("peakIntervalMs", 20.0);
        const auto pitch = invert ? 0.0 : p.anyNumber("pitchSemitones", 0.0);
        const auto factor = invert ? 1.0 : p.anyNumber("stretchFactor", 1.0);
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }

        RegionManager::RegionProcessRequest request;
        juce::var error;
        // Preparing fills either request or error. After a failure only error may be used, and no
        // job is queued.
        const bool prepared = invert ? regionManager.prepareInvertPhase(regionId, peakIntervalMs, request, error, jobId)
                                     : regionManager.prepareTimeStretch(regionId, factor, pitch, peakIntervalMs, request,
                                                                        error, jobId, quality);
        if (! prepared)
        {
            completion(error);
            return true;
        }

        // Request and completion are captured by value, because this function has returned long
        // before the lane runs the job.
        auto job = [window, request, completion] {
            if (windowGone(window))
                return;
            // The -1.0 sent with "started" and "finished" is no fraction; the real ones come with
            // "progress".
            MainWindow::pushRegionJobProgressFromWorker(window, request.job.jobId, "started", -1.0);
            auto outcome = RegionManager::runRegionProcess(request, cancelPredicateFor(window),
                                                           throttledProgress(window, request.job.jobId));
            if (windowGone(window))
            {
                // No callback will take the outcome over any more, so its files have to be removed
                // here, on the lane.
                RegionManager::discardRegionProcess(request, outcome);
                return;
            }
            juce::MessageManager::callAsync([window, request, outcome, completion] {
                // The window can still go between posting and running this callback. Until
                // applyRegionProcess() has taken the outcome, each way out has to discard it.
                if (windowGone(window))
                {
                    RegionManager::discardRegionProcess(request, outcome);
                    return;
                }
                auto reply = window->regionManager.applyRegionProcess(request, outcome);
                // The order matters to the receiver: the region list is pushed before "finished"
                // and the reply, so it already shows the result when either arrives.
                window->pushRegionListIfChanged(false);
                window->pushRegionJobProgress(request.job.jobId, "finished", -1.0);
                completion(reply);
            });
        };
        // Inversions share the analysis lane with loudness and audio analysis, while stretches go
        // to the lane that their method name maps to.
        if (invert)
            queueLaneJob(analysisPool, "analysis", std::move(job));
        else
            queueLaneJob(bridgeWorkerPools.lane(tarnvelle::BridgeWorkerPools::laneFor(method)),
                         tarnvelle::BridgeWorkerPools::laneNameOf(method), std::move(job));
        return true;
    }

    if (method == "regions.exportAudio" || method == "regions.getWaveform")
    {
        RequestParameters p(params);
        const auto regionId = p.text("regionId");
        const auto outputPath = p.text("outputPath");
        const auto jobId = p.text("jobId");
        const bool waveform = method == "regions.getWaveform";
        // An export reads neither channel nor interval, so wrong values there do not refuse it;
        // the values set for it go unused, as prepareExportAudio() takes neither.
        const auto channel = waveform ? p.text("channel", "mono") : juce::String();
        const auto interval = waveform ? p.anyNumber("peakIntervalMs", 50.0) : 50.0;
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }

        RegionManager::RegionReadRequest request;
        juce::var error;
        const bool prepared = waveform
                                  ? regionManager.prepareWaveform(regionId, interval, channel, outputPath, request, error, jobId)
                                  : regionManager.prepareExportAudio(regionId, outputPath, request, error, jobId);
        if (! prepared)
        {
            completion(error);
            return true;
        }

        // Shares its lane with the clip imports, so a long read and an import can wait for each
        // other.
        queueLaneJob(bridgeWorkerPools.localIoPool, "localIo", [window, request, completion] {
            if (windowGone(window))
                return;
            MainWindow::pushRegionJobProgressFromWorker(window, request.job.jobId, "started", -1.0);
            auto result = RegionManager::runRegionRead(request, cancelPredicateFor(window));
            if (windowGone(window))
            {
                // The request alone is enough to clean up, so this works whatever the read
                // returned.
                RegionManager::discardRegionRead(request);
                return;
            }
            juce::MessageManager::callAsync([window, request, result, completion] {
                if (windowGone(window))
                {
                    RegionManager::discardRegionRead(request);
                    return;
                }
                // Unlike a stretch or an inversion, no region list push follows this step.
                auto reply = window->regionManager.completeRegionRead(request, result);
                window->pushRegionJobProgress(request.job.jobId, "finished", -1.0);
                completion(reply);
            });
        });
        return true;
    }

    if (method == "regions.getWaveformPeaks")
    {
        RequestParameters p(params);
        const auto regionId = p.text("regionId");
        // The parameters are refused in two stages: first the region id, which is needed to find
        // the source, then the rest. An unknown region is thus reported before a bad offset or
        // count.
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        const auto source = regionManager.resolveWaveformSource(regionId);
        if (! source.has_value())
        {
            completion(juce::var("error: region has no audio source"));
            return true;
        }
        const auto startOffsetMs = p.anyNumber("startOffsetMs", 0.0);
        const auto durationMs = p.anyNumber("durationMs", 0.0);
        const auto targetPeakCount = p.clampedInteger("targetPeakCount", 1);
        const auto outputPath = p.text("outputPath");
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        // A relative path would land in whatever folder the process runs in.
        if (! tarnvelle::regionaudio::isRootedPath(outputPath))
        {
            completion(juce::var("error: outputPath must be an absolute path"));
            return true;
        }
        const juce::File output(outputPath);
        // Must be settled before the job is queued, because the lane gets the output file and
        // starts generating without asking again.
        if (const auto refusal = regionManager.sessionAudioRefusal(output); refusal.isNotEmpty())
        {
            completion(juce::var("error: " + refusal));
            return true;
        }
        queueLaneJob(bridgeWorkerPools.lane(tarnvelle::BridgeWorkerPools::laneFor(method)),
                     tarnvelle::BridgeWorkerPools::laneNameOf(method),
                     [window, source = *source, startOffsetMs, durationMs, targetPeakCount, output, completion] {
                         if (windowGone(window))
                             return;
                         auto result = RegionManager::generateRegionWaveformPeaksStatic(source, startOffsetMs, durationMs,
                                                                                        targetPeakCount, output);
                         juce::MessageManager::callAsync([window, result, completion] {
                             if (! windowGone(window))
                                 completion(result);
                         });
                     });
        return true;
    }

    if (method == "regions.generateAllWaveformPeaks")
    {
        RequestParameters p(params);
        const auto interval = p.anyNumber("peakIntervalMs", 20.0);
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        // Called for its side effect, the returned list being ignored. It has to stay ahead of
        // getClipPool(), or regions not yet entered would be missing from the pool.
        regionManager.getAllRegionsJson(); // enters every region's source in the pool
        // A copy of the pool, which the job captures, so the lane does not walk a container that
        // the message thread may be changing.
        const auto pool = regionManager.getClipPool();
        queueLaneJob(bridgeWorkerPools.lane(tarnvelle::BridgeWorkerPools::laneFor(method)),
                     tarnvelle::BridgeWorkerPools::laneNameOf(method), [window, pool, interval, completion] {
                         auto* written = new juce::DynamicObject();
                         // The var shares ownership of the object, so the plain pointer stays
                         // usable for as long as result lives.
                         juce::var result(written);
                         juce::DynamicObject::Ptr failed;
                         // The shutdown flag doubles as the abort flag of each file.
                         std::atomic<bool> abort { false };
                         for (const auto& [clipId, file] : pool)
                         {
                             if (windowGone(window))
                                 return;
                             // A clip whose file is missing is passed over and appears in neither
                             // peakFiles nor failedPeakFiles.
                             if (! file.existsAsFile())
                                 continue;
                             abort = windowGone(window);
                             const auto peaks = RegionManager::generatePeaksForFileStatic(file, interval, &abort);
                             juce::String error;
                             // A path puts the clip into peakFiles and an error text puts it into
                             // the failures. With neither, the clip is left out of the reply.
                             const auto path = RegionManager::writePeaksSidecar(clipId, peaks, &error);
                             if (path.isNotEmpty())
                                 written->setProperty(clipId, path);
                             else if (error.isNotEmpty())
                             {
                                 // A sidecar that could not be written is said, with why.
                                 if (failed == nullptr)
                                     failed = new juce::DynamicObject();
                                 failed->setProperty(clipId, error);
                             }
                         }
                         // Stays void when nothing failed, which keeps failedPeakFiles out of the
                         // reply altogether.
                         const auto failures = failed != nullptr ? juce::var(failed.get()) : juce::var();
                         juce::MessageManager::callAsync([window, result, failures, completion] {
                             if (windowGone(window))
                                 return;
                             // The sidecars are adopted before the push, so the pushed region list
                             // can already refer to them.
                             window->regionManager.adoptPeaksFiles(result);
                             window->pushRegionListIfChanged(false);
                             auto* reply = new juce::DynamicObject();
                             reply->setProperty("success", true);
                             reply->setProperty("peakFiles", result);
                             if (failures.isObject())
                                 reply->setProperty("failedPeakFiles", failures);
                             completion(juce::var(reply));
                         });
                     });
        return true;
    }

    if (method == "regions.getLoudness")
    {
        RequestParameters p(params);
        const auto jobId = p.text("jobId");
        // An interval past the timeline's length would overflow the frames
        // counted per interval; 0 or less still means the default.
        const auto interval = p.number("intervalMs", 250.0, std::numeric_limits<double>::lowest(),
                                       tarnvelle::requests::maxTimelineMillis);
        const auto regionIds = p.value("regionIds");
        // Only the elements of an array are checked here; a value that is no array goes to
        // prepareLoudness() as it is. For ["a", 7] the refusal names regionIds[1].
        if (const auto* ids = regionIds.getArray())
            for (int i = 0; i < ids->size(); ++i)
                if (! ids->getReference(i).isString())
                    p.refuse("regionIds[" + juce::String(i) + "] must be a string");
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        // Preparing has no error result here, so every request that gets past the parameter checks
        // is queued.
        auto request = regionManager.prepareLoudness(regionIds, interval, jobId);
        queueLaneJob(analysisPool, "analysis", [window, request, completion] {
            if (windowGone(window))
                return;
            MainWindow::pushRegionJobProgressFromWorker(window, request.job.jobId, "started", -1.0);
            auto measures = RegionManager::measureLoudness(request, cancelPredicateFor(window));
            // The measures are plain results with no discard step, so a window that has gone
            // simply lets them drop.
            juce::MessageManager::callAsync([window, request, measures, completion] {
                if (windowGone(window))
                    return;
                // The measures are applied before "finished" is pushed, so they are in place by
                // the time the receiver hears of it.
                auto reply = window->regionManager.applyLoudness(request, measures);
                window->pushRegionJobProgress(request.job.jobId, "finished", -1.0);
                completion(reply);
            });
        });
        return true;
    }

    if (method == "regions.analyzeAudio")
    {
        RequestParameters p(params);
        const auto regionId = p.text("regionId");
        const auto type = p.text("type");
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        const auto source = regionManager.resolveWaveformSource(regionId);
        if (! source.has_value())
        {
            // A region without a source is answered with a void value, not with an error text as
            // regions.getWaveformPeaks does.
            completion(juce::var());
            return true;
        }
        queueLaneJob(analysisPool, "analysis", [window, source = *source, type, completion] {
            if (windowGone(window))
                return;
            // Runs with the cancel predicate but without job id or progress events; the result
            // goes to the completion unchanged and nothing is stored in the region.
            auto result = tarnvelle::tempo::analyzeRegionAudio(source, type, cancelPredicateFor(window));
            juce::MessageManager::callAsync([window, result, completion] {
                if (! windowGone(window))
                    completion(result);
            });
        });
        return true;
    }

    return false;
}

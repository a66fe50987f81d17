// The tempo lane's jobs: beats and key of an audio file named by the page,
// and keyframed time-warp renders. Each runs on the tempo lane with its own
// copy of the parameters and answers on the message thread. An optional
// "jobId" makes hour-long work stoppable through "regions.cancelJob" and
// reports "regionJobProgress" (started, finished).
#include "app/window/MainWindow.h"

#include "platform/SerialLane.h"
#include "requests/RequestParameters.h"
#include "timeline/RegionAudioIO.h"
#include "timeline/RegionManager.h"
#include "timeline/TempoJobs.h"

bool MainWindow::tryDispatchTempoJob(const juce::String& method, const juce::var& params,
                                     std::function<void(const juce::var&)>& completion)
{
    const bool render = method == "tempo.renderTimeWarp";
    const bool key = method == "tempo.analyzeKey";
    if (! render && ! key && method != "tempo.analyzeBeats")
        return false;

    tarnvelle::requests::RequestParameters p(params);
    const auto jobId = p.text("jobId");
    if (p.refused())
    {
        completion(p.refusal());
        return true;
    }
    const auto copy = params.clone();
    const auto job = regionManager.beginRegionJob(jobId);
    const juce::Component::SafePointer<MainWindow> window(this);

    queueLaneJob(tempoPool, "tempo", [window, copy, job, render, key, completion] {
        if (window == nullptr || window->isShuttingDown())
            return;
        MainWindow::pushRegionJobProgressFromWorker(window, job.jobId, "started", -1.0);
        const auto cancel = [window, job] {
            return job.isCancelled() || window == nullptr || window->isShuttingDown()
                   || tarnvelle::SerialLane::currentJobShouldExit();
        };
        auto formats = tarnvelle::regionaudio::makeFormatManager();
        juce::var result;
        if (render)
            result = tarnvelle::timewarp::renderTimeWarp(copy, *formats, cancel);
        else if (key)
            result = tarnvelle::tempojobs::analyzeKey(copy, *formats, cancel);
        else
            result = tarnvelle::tempojobs::analyzeBeats(copy, *formats, cancel);

        juce::MessageManager::callAsync([window, job, render, key, result, completion] {
            if (window == nullptr || window->isShuttingDown())
                return;
            if (job.jobId.isNotEmpty())
                window->regionManager.endRegionJob(job);
            window->pushRegionJobProgress(job.jobId, "finished", -1.0);
            if (render || key || tarnvelle::timewarp::isError(result))
                completion(result);
            else
                completion(window->storeBridgeSnapshot(result));
        });
    });
    return true;
}

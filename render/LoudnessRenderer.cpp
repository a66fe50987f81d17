#include "render/LoudnessRenderer.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"
#include "platform/MessageThreadPost.h"
#include "render/MeasurementCopy.h"
#include "render/MeasurementJob.h"

#include <iostream>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
 #include <sanitizer/lsan_interface.h>
#endif

namespace
{
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

const char* const cancelledMessage = "error: Loudness measurement cancelled";
} // namespace

LoudnessRenderer::LoudnessRenderer(EngineManager& engineManagerToUse)
    : renderFunction([](const audioengine::Renderer::Parameters& p, RenderCallback callback) {
          return audioengine::EditRenderer::render(p, std::move(callback));
      }),
      engineManager(engineManagerToUse)
{
    // Render and reaper threads post their ends and may outlive the message
    // queue (an abandoned reaper does): posts stop once JUCE deletes it.
    tarnvelle::messagethread::watchShutdown();
}

LoudnessRenderer::~LoudnessRenderer()
{
    stopTimer();
    cancel(true);

    // Never the message loop here: the window that owns this is half
    // destroyed. Reaper threads need no message to end, so their flags are
    // waited for; one that stays stuck is abandoned with its copy.
    const auto deadline = nowMs() + workerWaitMs;
    auto allDone = [this] {
        return std::all_of(reaps.begin(), reaps.end(), [](const std::unique_ptr<Reap>& r) { return r->done.load(); });
    };
    while (! allDone() && nowMs() < deadline)
        juce::Thread::sleep(2);

    for (auto& reap : reaps)
    {
        if (reap->done.load())
        {
            if (reap->thread.joinable())
                reap->thread.join();
            reap.reset();
            continue;
        }
        std::cerr << "[LoudnessRenderer] render worker still running after " << workerWaitMs
                  << " ms; its render copy is abandoned" << std::endl;
        reap->abandoned = true;
        reap->thread.detach();
#if defined(__SANITIZE_ADDRESS__)
        // Left behind on purpose: nothing can free it safely once the
        // renderer (and maybe the engine) is gone.
        __lsan_ignore_object(reap.get());
#endif
        reap.release(); // the thread still uses it; it is never touched again
    }
    reaps.clear();

    if (measurementGuard != nullptr && measurementGuard->gracePending
        && measurementGuard->markerGeneration == measurementGuard->graceGeneration)
        measurementGuard->clearMarker();

    masterReference.clear();
}

bool LoudnessRenderer::isIdle() const noexcept
{
    return job == nullptr && reaps.empty() && queued == nullptr;
}

juce::Array<juce::File> LoudnessRenderer::getListeningFiles() const
{
    juce::Array<juce::File> files;
    for (const auto& entry : listeningFiles)
        files.add(entry.file);
    return files;
}

//==============================================================================
void LoudnessRenderer::measureAsync(const juce::StringArray& trackIds, double startSeconds, double endSeconds,
                                    double intervalMs, Result onResult, Progress onProgress, bool listening)
{
    start(trackIds, startSeconds, endSeconds, intervalMs, std::move(onResult), std::move(onProgress), listening, false);
}

void LoudnessRenderer::measureSpectrumAsync(const juce::StringArray& trackIds, double startSeconds, double endSeconds,
                                            Result onResult, Progress onProgress)
{
    if (trackIds.size() > maxSpectrumTracks)
    {
        onResult(juce::var("error: At most " + juce::String(maxSpectrumTracks) + " tracks can be measured in one spectrum call"));
        return;
    }
    start(trackIds, startSeconds, endSeconds, 100.0, std::move(onResult), std::move(onProgress), false, true);
}

void LoudnessRenderer::start(const juce::StringArray& trackIds, double startSeconds, double endSeconds, double intervalMs,
                             Result onResult, Progress onProgress, bool listening, bool spectrum)
{
    jassert(onResult != nullptr);
    const bool owesResult = std::any_of(reaps.begin(), reaps.end(), [](const std::unique_ptr<Reap>& r) { return ! r->cancelled; });
    if (job != nullptr || owesResult)
        return onResult(juce::var("error: A loudness measurement is already running"));

    if (! reaps.empty())
    {
        if (queued != nullptr)
        {
            auto replaced = std::move(queued->onResult);
            queued.reset();
            if (replaced)
                replaced(juce::var("error: A newer loudness measurement replaced this one"));
        }
        queued = std::make_unique<Queued>();
        queued->launch = [this, trackIds, startSeconds, endSeconds, intervalMs, onProgress, listening, spectrum](Result r) {
            start(trackIds, startSeconds, endSeconds, intervalMs, std::move(r), onProgress, listening, spectrum);
        };
        queued->onResult = std::move(onResult);
        queued->deadlineMs = nowMs() + queueWaitMs;
        if (! isTimerRunning())
            startTimer(200);
        return;
    }

    auto* live = engineManager.getEdit();
    if (live == nullptr)
        return onResult(juce::var("error: No edit loaded"));

    pruneListeningFiles(false);

    if (listening
        && (trackIds.size() != 1 || ! std::isfinite(startSeconds) || ! std::isfinite(endSeconds) || startSeconds < 0.0
            || endSeconds - startSeconds > 30.0))
        return onResult(juce::var("error: Listening captures require one track and a finite range of at most 30 seconds"));

    if (! (startSeconds < endSeconds))
        return onResult(juce::var("error: There is no session content in that range to measure"));

    // Every count below is sized from the range: a range from a page's
    // unbounded tick values is refused before anything is allocated.
    if (! std::isfinite(endSeconds - startSeconds) || endSeconds - startSeconds > longestRangeSeconds)
        return onResult(juce::var("error: The measurement range is too long"));

    std::unique_ptr<Job> newJob;
    try
    {
        newJob = std::make_unique<Job>();
        newJob->startSeconds = startSeconds;
        newJob->endSeconds = endSeconds;
        newJob->intervalMs = intervalMs > 0.0 ? intervalMs : 500.0;
        newJob->windowCount = (juce::int64) std::ceil((endSeconds - startSeconds) / 0.1 - 0.000001);
        newJob->listening = listening;
        newJob->spectrum = spectrum;
        newJob->graceMs = 5000.0;
        newJob->onResult = std::move(onResult);

        if (! prepareCopy(*newJob, trackIds))
            return;
    }
    catch (const std::bad_alloc&)
    {
        auto answer = newJob != nullptr && newJob->onResult ? std::move(newJob->onResult) : std::move(onResult);
        newJob.reset();
        if (answer)
            answer(juce::var("error: There is not enough memory to measure this range"));
        return;
    }

    if (listening && (newJob->taps.empty() || ! newJob->taps.front().found))
        return std::exchange(newJob->onResult, nullptr)(juce::var("error: Requested listening track does not exist"));

    auto& copy = *newJob->edit;
    auto* master = copy.getMasterTrack();
    const bool masterTapped = newJob->tapTracks.contains(master);
    newJob->rendersMix = ! spectrum && masterTapped;

    audioengine::Renderer::Parameters parameters;
    parameters.edit = &copy;
    parameters.tracksToDo = tarnvelle::loudness::dependencyMask(copy, newJob->tapTracks);
    parameters.time = { audioengine::TimePosition::fromSeconds(startSeconds), audioengine::TimePosition::fromSeconds(endSeconds) };
    parameters.endAllowance = 0.0;
    parameters.sampleRateForAudio = 44100.0;
    parameters.bitDepth = 32;
    parameters.blockSizeForAudio = 512;
    parameters.audioFormat = &newJob->wavFormat;
    parameters.destFile = newJob->rendersMix ? newJob->mixFile.getFile() : juce::File();
    parameters.usePlugins = true;
    parameters.useMasterPlugins = masterTapped;
    parameters.checkNodesForAudio = false;
    auto& transport = live->getTransport();
    parameters.allowMultipleThreads = renderOnSeveralThreads && ! transport.isPlaying() && ! transport.isRecording();

    newJob->onProgress = std::move(onProgress);
    ++generation;
    job = std::move(newJob);
    startedAtMs = nowMs();
    startTimer(200);

    const int renderGeneration = generation;
    job->renderHandle = renderFunction(parameters, [weak = juce::WeakReference<LoudnessRenderer>(this), renderGeneration](
                                                       juce::File, juce::String error) {
        const bool succeeded = error.isEmpty();
        tarnvelle::messagethread::post([weak, renderGeneration, succeeded, error] {
            if (auto* self = weak.get())
                self->renderFinished(renderGeneration, succeeded, error);
        });
    });
}

void LoudnessRenderer::renderFinished(int renderGeneration, bool succeeded, const juce::String& error)
{
    if (job == nullptr || renderGeneration != generation)
        return;
    stopTimer();
    if (succeeded)
        reportProgress();
    beginReap(std::move(job), succeeded, error, false);
}

void LoudnessRenderer::reportProgress()
{
    if (job == nullptr || job->renderHandle == nullptr || ! job->onProgress)
        return;
    const double progress = juce::jlimit(0.0, 1.0, (double) job->renderHandle->getProgress());
    if (progress > job->lastProgress)
    {
        job->lastProgress = progress;
        job->onProgress(progress);
    }
}

void LoudnessRenderer::timerCallback()
{
    if (job != nullptr)
    {
        reportProgress();
        if ((nowMs() - startedAtMs) / 1000.0 >= timeoutSeconds)
        {
            stopTimer();
            auto answer = std::exchange(job->onResult, nullptr);
            cancel(false);
            if (answer)
                answer(juce::var("error: Loudness measurement timed out after " + juce::String((int) timeoutSeconds)
                                 + " s; the session could not be rendered"));
        }
        return;
    }

    pruneListeningFiles(false);
    if (queued != nullptr && nowMs() >= queued->deadlineMs)
    {
        auto answer = std::move(queued->onResult);
        queued.reset();
        if (answer)
            answer(juce::var("error: The previous loudness measurement is still stopping; try again in a moment"));
    }
    if (queued == nullptr && listeningFiles.empty())
        stopTimer();
}

void LoudnessRenderer::cancel(bool pruneAllListeningFiles)
{
    if (pruneAllListeningFiles)
        pruneListeningFiles(true);

    std::vector<Result> answers;
    if (job != nullptr)
    {
        ++generation;
        stopTimer();
        answers.push_back(std::exchange(job->onResult, nullptr));
        job->cancelled = true;
        if (job->renderHandle != nullptr)
            job->renderHandle->cancel();
        beginReap(std::move(job), false, {}, true);
    }
    for (auto& reap : reaps)
        if (! reap->cancelled)
        {
            reap->cancelled = true;
            if (reap->job != nullptr)
            {
                reap->job->cancelled = true;
                answers.push_back(std::exchange(reap->job->onResult, nullptr));
            }
        }
    if (queued != nullptr)
    {
        answers.push_back(std::move(queued->onResult));
        queued.reset();
    }
    for (auto& answer : answers)
        if (answer)
            answer(juce::var(cancelledMessage));
}

//==============================================================================
void LoudnessRenderer::beginReap(std::unique_ptr<Job> finished, bool analyse, const juce::String& error, bool cancelled)
{
    auto reap = std::make_unique<Reap>();
    reap->job = std::move(finished);
    reap->analyse = analyse;
    reap->error = error;
    reap->cancelled = cancelled;
    auto handle = std::move(reap->job->renderHandle);

    auto* raw = reap.get();
    reaps.push_back(std::move(reap));
    raw->thread = std::thread([raw, handle = std::move(handle), weak = juce::WeakReference<LoudnessRenderer>(this)]() mutable {
        // Letting go of the last reference stops and joins the render thread.
        handle.reset();
        if (raw->analyse)
            LoudnessRenderer::analyse(*raw->job);
        raw->done = true;
        if (raw->abandoned)
            return;
        tarnvelle::messagethread::post([weak, raw] {
            if (auto* self = weak.get())
                self->finishReap(raw);
        });
    });
}

void LoudnessRenderer::finishReap(Reap* target)
{
    const auto found = std::find_if(reaps.begin(), reaps.end(), [target](const std::unique_ptr<Reap>& r) { return r.get() == target; });
    if (found == reaps.end() || ! (*found)->done.load())
        return;

    auto reap = std::move(*found);
    reaps.erase(found);
    if (reap->thread.joinable())
        reap->thread.join();
    auto finished = std::move(reap->job);

    if (reap->cancelled || finished == nullptr || ! finished->onResult)
    {
        finished.reset();
        startQueuedIfIdle();
        return;
    }

    juce::var result;
    if (! reap->analyse)
        result = "error: " + (reap->error.isNotEmpty() ? reap->error : juce::String("Rendering failed"));
    else if (finished->listening)
        result = finished->listeningResult;
    else if (finished->spectrum)
        result = finished->spectrumResult;
    else
        result = loudnessResult(*finished);

    if (reap->analyse && finished->listening && ! result.isString())
    {
        finished->captureKept = true;
        listeningFiles.push_back({ juce::File(result.getProperty("filePath", {}).toString()), nowMs() });
        pruneListeningFiles(false);
        startTimer(1000);
    }

    auto answer = std::exchange(finished->onResult, nullptr);
    finished.reset();
    answer(result);
    startQueuedIfIdle();
}

void LoudnessRenderer::startQueuedIfIdle()
{
    if (queued == nullptr || job != nullptr || ! reaps.empty())
        return;
    auto next = std::move(queued);
    if (next->launch && next->onResult)
        next->launch(std::move(next->onResult));
}

void LoudnessRenderer::pruneListeningFiles(bool all)
{
    while (! listeningFiles.empty()
           && (all || listeningFiles.size() > (size_t) maxKeptListeningFiles
               || nowMs() - listeningFiles.front().createdMs > listeningFileLifetimeMs))
    {
        listeningFiles.front().file.deleteFile();
        listeningFiles.erase(listeningFiles.begin());
    }
}

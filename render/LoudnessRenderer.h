#pragma once

#include "audioengine/render/EditRenderer.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

class EngineManager;

namespace tarnvelle::measurementguard
{
class MeasurementPluginGuard;
}

// Measures the session one request at a time: loudness of tracks and the
// master, the spectrum of up to four tracks with how they mask each other,
// and listening captures of one track. Each measurement renders a stripped
// copy of the session with a tap plug-in on every measured track, never the
// live edit. A finished render is handed to a reaper thread of its own that
// waits for the render thread, analyses and posts the job back; the result is
// answered on the message thread. Kept listening captures expire here.
// Every public member runs on the message thread.
class LoudnessRenderer : private juce::Timer
{
public:
    using Result = std::function<void(const juce::var&)>;
    using Progress = std::function<void(double)>;

    explicit LoudnessRenderer(EngineManager& engineManagerToUse);
    ~LoudnessRenderer() override;

    void setMeasurementGuard(tarnvelle::measurementguard::MeasurementPluginGuard* guardToUse) noexcept { measurementGuard = guardToUse; }

    // Each answers through onResult exactly once: the result object or a text beginning "error: ".
    void measureAsync(const juce::StringArray& trackIds, double startSeconds, double endSeconds, double intervalMs,
                      Result onResult, Progress onProgress, bool listening);
    void measureSpectrumAsync(const juce::StringArray& trackIds, double startSeconds, double endSeconds, Result onResult,
                              Progress onProgress);

    // Cancels the running job, every reap still owing a result and the queued
    // request; all of them are answered "error: Loudness measurement cancelled".
    void cancel(bool pruneAllListeningFiles);
    // No measurement running, being reaped or queued.
    bool isIdle() const noexcept;

    static constexpr int maxSpectrumTracks = 4;
    static constexpr int maxKeptListeningFiles = 16;
    static constexpr double listeningFileLifetimeMs = 900000.0;
    static constexpr double longestRangeSeconds = 4.0 * 3600.0;

    // Tunables, lowered by tests.
    double queueWaitMs = 10000.0;
    double markerGraceMs = 5000.0;
    double timeoutSeconds = 120.0;
    double workerWaitMs = 10000.0;

    // Whether renders may process independent tracks on the engine's render
    // worker pool while nothing plays live; bench_measurement compares both.
    bool renderOnSeveralThreads = true;

    // The listening capture files handed to the page, oldest first.
    juce::Array<juce::File> getListeningFiles() const;

    struct Job;
    struct Queued;
    struct Reap;

    // The engine's offline render; tests put a stand-in here (a render that hangs).
    using RenderHandle = audioengine::EditRenderer::Handle;
    using RenderCallback = std::function<void(juce::File written, juce::String error)>;
    std::function<std::shared_ptr<RenderHandle>(const audioengine::Renderer::Parameters&, RenderCallback)> renderFunction;

private:
    std::unique_ptr<Queued> queued;
    EngineManager& engineManager;
    tarnvelle::measurementguard::MeasurementPluginGuard* measurementGuard = nullptr;
    std::unique_ptr<Job> job;
    int generation = 0;
    double startedAtMs = 0.0;

    struct ListeningFile
    {
        juce::File file;
        double createdMs;
    };
    std::vector<ListeningFile> listeningFiles;
    std::vector<std::unique_ptr<Reap>> reaps;

    void start(const juce::StringArray& trackIds, double startSeconds, double endSeconds, double intervalMs, Result onResult,
               Progress onProgress, bool listening, bool spectrum);
    // Builds the copy of the session and its taps; answers and returns false on failure.
    bool prepareCopy(Job&, const juce::StringArray& trackIds);
    void timerCallback() override;
    void reportProgress();
    void startQueuedIfIdle();
    void renderFinished(int renderGeneration, bool succeeded, const juce::String& error);
    void beginReap(std::unique_ptr<Job>, bool analyse, const juce::String& error, bool cancelled);
    void finishReap(Reap*);
    void pruneListeningFiles(bool all);

    static void analyse(Job&);
    static juce::var loudnessResult(const Job&);

    JUCE_DECLARE_WEAK_REFERENCEABLE(LoudnessRenderer)
    JUCE_DECLARE_NON_COPYABLE(LoudnessRenderer)
};

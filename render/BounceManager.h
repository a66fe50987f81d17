#pragma once

#include "audioengine/render/EditRenderer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class EngineManager;

// Renders the engine's one edit offline into WAV files, one render at a time:
// the mix, one track's range, or every track as a stem. A finished or
// cancelled render's handle is let go on a reaper thread, so the message
// thread never joins a render thread; results are delivered only after that
// reap, so renders never overlap. Message thread unless a member says otherwise.
class BounceManager
{
public:
    using Reply = std::function<void(const juce::var&)>;
    using Progress = std::function<void(int currentTrackIndex, int totalTracks, const juce::String& trackName)>;

    explicit BounceManager(EngineManager& engineManagerToUse);
    ~BounceManager();

    //==============================================================================
    // Bounces. Each answers through its reply exactly once.

    // The longest tail a bounce asks for: the bounce dialog's own limit. The
    // plug-ins' reported tails still lengthen it (a long reverb or sample).
    static constexpr double longestRequestedTailSeconds = 60.0;
    void bounceMixAsync(double startTicks, double endTicks, int sampleRate, int bitDepth, const juce::String& format,
                        bool normalize, double tailSeconds, const juce::String& outputDirectory, Reply reply);
    void bounceTrackRegionAsync(double startTicks, double endTicks, int sampleRate, int bitDepth, bool normalize,
                                bool includeTrackEffects, bool includeMasterEffects, const juce::String& trackId, Reply reply);
    void bounceTracksAsync(double startTicks, double endTicks, int sampleRate, int bitDepth, const juce::String& format,
                           bool normalize, double tailSeconds, bool includeMasterEffects, bool bakeInAuxSends,
                           bool includeTrackEffects, const juce::String& targetTrackIds, const juce::String& outputDirectory,
                           Reply reply, Progress progress);

    //==============================================================================
    // Cancellation and session replacement.

    // Stops the running bounce without waiting; every pending request is
    // answered "Bounce cancelled".
    void cancelActiveRenderAsync();
    // cancelActiveRenderAsync, then waitForHandleReaper(workerTimeoutMs): false
    // when the worker is still there afterwards (the wait may run the message loop).
    bool cancelActiveRender();
    // Calls back with true once no render and no reap runs, or false after workerTimeoutMs.
    void whenRenderWorkerGone(std::function<void(bool gone)> callback);
    // Refuses new bounces for 60,000 ms; liftSessionReplacementHold ends it early.
    void holdForSessionReplacement();
    void liftSessionReplacementHold() noexcept { holdUntilMs = 0.0; }
    // Runs the message loop until the reap in progress has completed; false on time-out.
    bool waitForHandleReaper(double timeoutMs);
    bool isWaitingForHandleReaper() const noexcept { return waitDepth > 0; }
    // No render, no reap and no stems job.
    bool isIdle() const noexcept { return ! renderStillStopping && ! isBusy(); }

    //==============================================================================
    // Progress the main timer pushes: void when there is none to push.
    juce::var getMixProgress() const;
    juce::var getStemsProgress() const;

    //==============================================================================
    static juce::String validateFormat(const juce::String& format);
    static juce::var makeError(const juce::String& message);
    // Scales a WAV file to a peak of -0.1 dBFS in two streamed passes; true on
    // success and for silence, which is left untouched. Any thread.
    static bool normalizeWavFileInPlace(const juce::File& file);

    // Whether renders may process independent tracks on the engine's render
    // worker pool (the renderer still uses one thread while the live
    // transport plays or records). Tests and bench_bounce switch it.
    bool renderOnSeveralThreads = true;

    static constexpr int reaperTimeoutMs = 30000;
    // Time-out of a queued request, of a worker-gone waiter and of waiting for the reaper.
    double workerTimeoutMs = reaperTimeoutMs;

    // A cancelled render that will not stop, for tests of the callers: the
    // manager is never idle, the reaper wait and the worker-gone wait fail at once.
    bool renderStillStopping = false;

    // The renderer: the engine's offline render; tests put a stand-in here.
    using RenderHandle = audioengine::EditRenderer::Handle;
    using RenderCallback = std::function<void(juce::File written, juce::String error)>;
    std::function<std::shared_ptr<RenderHandle>(const audioengine::Renderer::Parameters&, RenderCallback)> renderFunction;

    struct TracksBounceJob;

private:
    EngineManager& engine;
    juce::WavAudioFormat wavFormat;

    std::shared_ptr<RenderHandle> activeHandle;
    std::thread reaperThread;
    std::shared_ptr<std::atomic<bool>> reaperDone = std::make_shared<std::atomic<bool>>(true);
    bool reaping = false;
    bool reapFollowsCancel = false;

    std::function<void(Reply)> queuedStart;
    Reply queuedReply;
    int queueToken = 0;
    int waitDepth = 0;

    struct Waiter
    {
        int id;
        std::function<void(bool)> callback;
    };
    std::vector<Waiter> workerGoneWaiters;
    int waiterIdCounter = 0;
    double holdUntilMs = 0.0;

    int reapJobId = 0;
    std::function<void()> afterReap;
    std::shared_ptr<TracksBounceJob> activeTracksJob;
    int jobCounter = 0;
    Reply activeReply;
    bool mixProgressActive = false;
    double mixTotalSeconds = 0.0;

    bool isBusy() const noexcept { return activeHandle != nullptr || reaping || activeTracksJob != nullptr; }
    // The first steps of every bounce: false when the request was answered or queued.
    bool admit(std::function<void(Reply)> start, Reply& reply);
    bool queueBehindCancelledReap(std::function<void(Reply)> start, Reply& reply);
    juce::String busyMessage() const;

    void startRender(const audioengine::Renderer::Parameters& parameters, bool normalize, std::function<void(bool, juce::String)> completion);
    void reapActiveHandleAsync(int jobId, std::function<void()> afterReapFunction);
    void completeHandleReap();

    void startNextTrackRender(std::shared_ptr<TracksBounceJob> job);
    void finishTracksJob(std::shared_ptr<TracksBounceJob> job);

    JUCE_DECLARE_WEAK_REFERENCEABLE(BounceManager)
    JUCE_DECLARE_NON_COPYABLE(BounceManager)
};

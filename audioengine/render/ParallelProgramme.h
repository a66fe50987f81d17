#pragma once

#include "audioengine/playback/graph/WavBlockReader.h"
#include "audioengine/render/RenderWorkerPool.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <vector>

namespace audioengine
{
class Programme;
struct ProcessState;

// Processes a compiled graph's tracks on a leased worker pool, block by
// block. A track runs once everything it waits for has run; every sum is
// taken in processing order (the master's too, by whichever thread finds the
// next track done), so the samples are those of one thread. Tracks become
// ready through a fixed-size queue of atomics: nothing on the processing path
// allocates or locks.
class ParallelProgramme : public RenderWorkerPool::Job
{
public:
    // Message thread; the pool stays leased by the caller for the lifetime.
    ParallelProgramme (Programme&, RenderWorkerPool&);
    // Message thread: one that does all of its work on the thread that calls
    // it and never touches the pool, for a render on one core whose tracks
    // all go straight into the master (slicesAlone). Its runs are sliced as
    // on the pool: each track through a stretch of blocks in turn, every
    // refill of its file converted while the core's cache still holds it.
    struct OnCallingThread {};
    ParallelProgramme (Programme&, RenderWorkerPool&, OnCallingThread);
    // Whether such a graph's runs would be sliced: every clip reads its
    // file's frames straight.
    static bool slicesAlone (const Programme&);
    bool runsOnCallingThread() const noexcept { return alone; }
    ~ParallelProgramme() override;

    // As Programme::process.
    void process (const ProcessState& s, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept
    {
        process (s, out, outStart, numSamples, [] {});
    }

    // The same, with a step of the caller's (writing the previous block) run
    // on this thread while the helpers start on the tracks.
    // Blocks go to the helpers or to this thread alone, whichever has
    // recently been faster (on a machine whose cores are busy, waiting for
    // helpers can cost more than they save); the samples are the same.
    template <typename Step>
    void process (const ProcessState& s, juce::AudioBuffer<float>& out, int outStart, int numSamples, Step&& beside) noexcept
    {
        auto started = std::chrono::steady_clock::now();

        if (chooser.helpersNow())
        {
            beginBlock (s, numSamples);
            pool.run (*this, beside);
            endBlock (s, out, outStart);
        }
        else
        {
            beside();
            programmeProcess (s, out, outStart, numSamples);
        }

        chooser.blockDone (std::chrono::steady_clock::now() - started, numSamples);
    }

    // Whether every track can be processed a run of blocks ahead of the
    // master: none reads another track's output or is read by one within a
    // block, none must run alone, nothing is automated. Threads then meet
    // once a run instead of once a block, which is where the time of short
    // blocks went.
    bool canRunAhead() const noexcept { return runAhead; }
    int getBlocksPerRun() const noexcept { return blocksPerRun; }
    // Whether runs whose blocks allow it are sliced among the threads (see below).
    bool canSlice() const noexcept { return sliceable; }

    // Processes every track through the first blocks of the `count`
    // consecutive ones given (their states and sizes as the single-thread
    // render would give them) into the run store `slot` (0 or 1), and returns
    // how many it took: the caller plans the rest again as the next run.
    // `beside` runs on this thread first, while the helpers start: the
    // master's part of the run kept in the other store.
    template <typename Step>
    int processRun (int slot, const ProcessState* states, const int* sizes, int count, Step&& beside) noexcept
    {
        runSlot = slot;
        runStates = states;
        runSizes = sizes;
        runMode = true;
        runCount = planRun (slot, count);
        taken.store (0, std::memory_order_relaxed);
        seatsTaken.store (0, std::memory_order_relaxed);

        // A sliced run wakes only the helpers that keep up with this thread's
        // own step, the master's part of the run before (see the constructor):
        // more would only add wake-ups and reads at once from memory, for no
        // earlier end. Runs go to the helpers or to this thread alone (no
        // helper woken; one awake anyway joins in), whichever has recently
        // been faster: on a machine whose cores are busy, helpers can take
        // longer and cost more than they save.
        auto started = std::chrono::steady_clock::now();
        auto runSamples = 0;

        for (int b = 0; b < runCount; ++b)
            runSamples += sizes[b];

        if (alone)
        {
            beside();
            work();
        }
        else if (! runChooser.helpersNow())
            pool.run (*this, beside, 0);
        else if (runSliced[slot])
            pool.run (*this, beside, std::min (helpersPerSlicedRun, (runCount + blocksPerSlice - 1) / blocksPerSlice - 1));
        else
            pool.run (*this, beside);

        runChooser.blockDone (std::chrono::steady_clock::now() - started, runSamples);
        runMode = false;
        return runCount;
    }

    // This thread, before the run's blocks are finished: the master sum of
    // every block of the run kept in `slot`, added in processing order as
    // Programme::process adds it, with each block's audibility. It goes
    // track by track through the whole run, reading each track's output as
    // one long stretch instead of a short piece a block, which is what the
    // memory of a core that did not write them serves well.
    void sumRun (int slot, const int* sizes, int count) noexcept;
    // This thread: the master's part of one block of the run summed above.
    void finishRunBlock (int block, const ProcessState&, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept;

    void work() noexcept override;

private:
    ParallelProgramme (Programme&, RenderWorkerPool&, bool onCallingThread);

    Programme& programme;
    RenderWorkerPool& pool;
    const bool alone = false;
    const int numTracks;
    int numRoots = 0, numThreads = 1;
    std::vector<std::vector<int>> dependants;
    std::vector<int> numWaits;
    // Slots 0 to numRoots - 1 hold the tracks that wait for nothing, in
    // processing order, for every block; the others are filled as tracks
    // become ready.
    std::unique_ptr<std::atomic<int>[]> pending, queue;
    std::unique_ptr<std::atomic<bool>[]> done;
    alignas (64) std::atomic<int> taken { 0 };
    // Tracks queued so far; threads that find nothing ready sleep on it.
    alignas (64) std::atomic<std::uint32_t> queued { 0 };
    std::atomic<int> queueSleepers { 0 };
    alignas (64) std::atomic<bool> summing { false };
    alignas (64) std::atomic<int> summed { 0 };
    const ProcessState* state = nullptr;
    int blockSamples = 0;

    // Times windows of blocks (or runs) on either way and keeps the faster
    // one, trying the other again now and then: less often while it keeps losing.
    class WayChooser
    {
    public:
        explicit WayChooser (int stepsPerWindow) : blocksPerWindow (stepsPerWindow) {}
        bool helpersNow() const noexcept { return useHelpers; }
        void blockDone (std::chrono::steady_clock::duration, int numSamples) noexcept;

    private:
        static constexpr int firstRetry = 8, longestRetry = 64;
        const int blocksPerWindow;
        bool useHelpers = true;
        double nanosPerSample[2] { 0, 0 };   // alone, helpers
        bool measured[2] { false, false };
        int blocks = 0;
        double windowNanos = 0, windowSamples = 0;
        int windowsUntilRetry = firstRetry, retryInterval = firstRetry;
        bool retrying = false;
    };

    WayChooser chooser { 128 };
    // Runs are long (a few to a hundred blocks): two make a window.
    WayChooser runChooser { 2 };

    // Runs of blocks: each track's output for every block of a run, two
    // runs deep (one being filled, one being summed), and each run's master
    // sum. Sliced runs keep no track's output, so they may be longer than
    // the stores (blocksPerRun over storeBlocks).
    bool runAhead = false, runMode = false;
    int blocksPerRun = 1, storeBlocks = 1, blockStride = 0;
    std::vector<juce::AudioBuffer<float>> runStores[2];
    juce::AudioBuffer<float> runMasterSums[2];
    int finishingSlot = 0;
    // The master sum's own memory: while a block of a run is finished, the
    // master sum refers to that block of the run's sum instead of taking a
    // copy of it, and comes back here after.
    juce::AudioBuffer<float> masterHome;
    std::vector<char> heardInRun;   // [block * numTracks + track]
    int runSlot = 0, runCount = 0;
    const ProcessState* runStates = nullptr;
    const int* runSizes = nullptr;

    // Sliced runs. When every track is clips read straight from their files
    // through a steady volume, and in a render a steady mix after it
    // (Programme::TrackNode::mayPassStraight), a
    // run's blocks need no track's earlier blocks: each thread takes a
    // stretch of blocks and sums every track into the master there, in
    // processing order, through readers of its own. Only the master sum
    // then crosses from core to core, not every track's output.
    bool sliceable = false;
    bool runSliced[2] { false, false };
    int blocksPerSlice = 1;
    // A thread's reader, switched to the file of the clip it reads: a slice
    // is summed track by track, so one block of file bytes serves them all
    // and stays in the core's cache from the read to the conversion.
    std::vector<WavBlockReader> seatReaders;   // [seat]
    std::vector<int> sliceClips[2];                     // [block * numTracks + track]: the clip summed, -1 none
    std::vector<juce::int64> sliceFrames[2];            // [block * numTracks + track]: the clip's first frame there
    int helpersPerSlicedRun = 1;
    std::vector<float> sliceGains;                      // [track * 2 + channel]
    std::vector<float> sliceMixes;                      // [track * 4 + weight]: its steady mix (Plugin::steadyStereoMix)
    std::vector<char> sliceMixing;                      // [track]: whether it has one to apply
    alignas (64) std::atomic<int> seatsTaken { 0 };

    int planRun (int slot, int count) noexcept;
    int sliceableBlocks (int slot, int count, int& firstSliceable) noexcept;
    bool blockSlices (int slot, int block) noexcept;
    void workOnSlices() noexcept;

    static bool tracksAreIndependent (const Programme&);
    static bool allTracksPassStraight (const Programme&);
    void workOnRun() noexcept;
    void pointIntoStore (int track, int slot, int block) noexcept;

    void programmeProcess (const ProcessState&, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept;
    void beginBlock (const ProcessState&, int numSamples) noexcept;
    void endBlock (const ProcessState&, juce::AudioBuffer<float>& out, int outStart) noexcept;
    void runTrack (int track) noexcept;
    void push (int track) noexcept;
    void waitForQueued (int slot) noexcept;
    void advanceMasterSum() noexcept;
};
} // namespace audioengine

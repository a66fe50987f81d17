#pragma once

#include "audioengine/render/RenderWorkerPool.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace audioengine
{
class Programme;
struct ProcessState;

// Processes a compiled graph's tracks on a leased worker pool, block by
// block. A track runs once everything it waits for has run; the graph takes
// every sum in processing order, so the samples are those of one thread.
// Tracks become ready through a fixed-size queue of atomics: nothing on the
// processing path allocates or locks.
class ParallelProgramme : public RenderWorkerPool::Job
{
public:
    // Message thread; the pool stays leased by the caller for the lifetime.
    ParallelProgramme (Programme&, RenderWorkerPool&);
    ~ParallelProgramme() override;

    // As Programme::process.
    void process (const ProcessState&, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept;

    void work() noexcept override;

private:
    Programme& programme;
    RenderWorkerPool& pool;
    const int numTracks;
    std::vector<std::vector<int>> dependants;
    std::vector<int> numWaits;
    std::unique_ptr<std::atomic<int>[]> pending, queue;
    alignas (64) std::atomic<int> taken { 0 };
    alignas (64) std::atomic<int> queued { 0 };
    alignas (64) std::atomic<int> finished { 0 };
    const ProcessState* state = nullptr;
    int blockSamples = 0;

    void push (int track) noexcept;
};
} // namespace audioengine

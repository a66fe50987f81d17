#include "audioengine/render/ParallelProgramme.h"
#include "audioengine/playback/graph/Programme.h"

namespace audioengine
{
ParallelProgramme::ParallelProgramme (Programme& p, RenderWorkerPool& w)
    : programme (p), pool (w), numTracks ((int) p.nodes.size()),
      dependants ((size_t) numTracks), numWaits ((size_t) numTracks, 0),
      pending (new std::atomic<int>[(size_t) std::max (1, numTracks)]),
      queue (new std::atomic<int>[(size_t) std::max (1, numTracks)])
{
    for (auto& node : programme.nodes)
    {
        for (auto w : node->waitsFor)
            dependants[(size_t) w].push_back (node->index);

        numWaits[(size_t) node->index] = (int) node->waitsFor.size();
    }
}

ParallelProgramme::~ParallelProgramme() = default;

void ParallelProgramme::process (const ProcessState& s, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept
{
    blockSamples = programme.beginBlock (s, numSamples);
    state = &s;

    for (int i = 0; i < numTracks; ++i)
    {
        pending[(size_t) i].store (numWaits[(size_t) i], std::memory_order_relaxed);
        queue[(size_t) i].store (-1, std::memory_order_relaxed);
    }

    taken.store (0, std::memory_order_relaxed);
    queued.store (0, std::memory_order_relaxed);
    finished.store (0, std::memory_order_relaxed);

    for (int i = 0; i < numTracks; ++i)
        if (numWaits[(size_t) i] == 0)
            push (i);

    pool.run (*this);

    for (int spins = 0; finished.load (std::memory_order_acquire) < numTracks;)
        RenderWorkerPool::pause (spins);

    programme.endBlock (s, out, outStart, blockSamples);
}

void ParallelProgramme::push (int track) noexcept
{
    queue[(size_t) queued.fetch_add (1, std::memory_order_relaxed)].store (track, std::memory_order_release);
}

void ParallelProgramme::work() noexcept
{
    for (int spins = 0;;)
    {
        auto slot = taken.load (std::memory_order_acquire);

        if (slot >= numTracks)
            return;

        auto track = queue[(size_t) slot].load (std::memory_order_acquire);

        // Nothing ready yet: what is running will make something ready.
        if (track < 0 || ! taken.compare_exchange_weak (slot, slot + 1, std::memory_order_acq_rel))
        {
            RenderWorkerPool::pause (spins);
            continue;
        }

        spins = 0;
        programme.processTrack (track, *state, blockSamples);

        for (auto d : dependants[(size_t) track])
            if (pending[(size_t) d].fetch_sub (1, std::memory_order_acq_rel) == 1)
                push (d);

        finished.fetch_add (1, std::memory_order_acq_rel);
    }
}
} // namespace audioengine

#include "audioengine/render/ParallelProgramme.h"
#include "audioengine/playback/graph/Programme.h"
#include "audioengine/plugins/AutomatableParameter.h"

#include <algorithm>

namespace audioengine
{
ParallelProgramme::ParallelProgramme (Programme& p, RenderWorkerPool& w, OnCallingThread)
    : ParallelProgramme (p, w, true)
{
    jassert (runAhead && sliceable);
}

bool ParallelProgramme::slicesAlone (const Programme& p)
{
    // Only where every clip reads its file's frames straight: other clips
    // (compressed files, say) would leave the runs to go track by track
    // through the stores, which on one thread costs more than block by block.
    auto readStraight = std::all_of (p.nodes.begin(), p.nodes.end(), [] (auto& node) {
        return std::all_of (node->audioClips.begin(), node->audioClips.end(), [] (auto& clip) { return clip->getFileSource() != nullptr; });
    });

    return readStraight && p.masterSum.getNumSamples() > 0 && tracksAreIndependent (p) && allTracksPassStraight (p);
}

bool ParallelProgramme::allTracksPassStraight (const Programme& p)
{
    return std::all_of (p.nodes.begin(), p.nodes.end(), [] (auto& node) { return node->mayPassStraight && node->midiClips.empty(); });
}

ParallelProgramme::ParallelProgramme (Programme& p, RenderWorkerPool& w)
    : ParallelProgramme (p, w, false)
{
}

ParallelProgramme::ParallelProgramme (Programme& p, RenderWorkerPool& w, bool onCallingThread)
    : programme (p), pool (w), alone (onCallingThread), numTracks ((int) p.nodes.size()),
      dependants ((size_t) numTracks), numWaits ((size_t) numTracks, 0),
      pending (new std::atomic<int>[(size_t) std::max (1, numTracks)]),
      queue (new std::atomic<int>[(size_t) std::max (1, numTracks)]),
      done (new std::atomic<bool>[(size_t) std::max (1, numTracks)])
{
    for (auto& node : programme.nodes)
    {
        for (auto wait : node->waitsFor)
            dependants[(size_t) wait].push_back (node->index);

        numWaits[(size_t) node->index] = (int) node->waitsFor.size();
    }

    for (int i = 0; i < numTracks; ++i)
        if (numWaits[(size_t) i] == 0)
            queue[(size_t) numRoots++].store (i, std::memory_order_relaxed);

    numThreads = alone ? 1 : std::max (1, pool.getThreadCount());

    blockStride = programme.masterSum.getNumSamples();
    runAhead = blockStride > 0 && tracksAreIndependent (programme);

    if (runAhead)
    {
        // Each meeting wakes every helper, and a helper woken on a busy
        // machine often finds its caches cold: runs are as long as about
        // 4 MiB of stores a slot allow (32,768 samples for 16 tracks), and no
        // shorter than 8,192 samples however many tracks there are.
        constexpr int storeBytesPerSlot = 4 << 20, shortestRun = 8192, longestRun = 32768;
        auto samplesPerRun = std::clamp (storeBytesPerSlot / (numTracks * 2 * (int) sizeof (float)), shortestRun, longestRun);
        storeBlocks = blocksPerRun = std::max (1, samplesPerRun / blockStride);

        for (auto& stores : runStores)
            for (int i = 0; i < numTracks; ++i)
                stores.emplace_back (2, storeBlocks * blockStride);

        // Tracks are processed straight into the run stores (see workOnRun);
        // the buffers' own memory goes here, off the processing path.
        for (int i = 0; i < numTracks; ++i)
            pointIntoStore (i, 0, 0);

        heardInRun.resize ((size_t) (storeBlocks * numTracks));

        sliceable = allTracksPassStraight (programme);

        if (sliceable)
        {
            // A sliced run needs no stores, only its master sum: runs of
            // 131,072 samples wake the helpers a quarter as often as the
            // stores' runs would, and a helper woken does more for it.
            constexpr int longestSlicedRun = 131072;
            blocksPerRun = std::max (storeBlocks, longestSlicedRun / blockStride);

            // Slices of about 16,384 samples: one refill of a reader (about
            // 96 KiB of 24-bit stereo, which a core's cache still holds while
            // it is converted) serves a clip's whole slice, and a run has
            // several. Shorter slices cost more reads and refills for the
            // same bytes: 8,192 samples took a tenth more CPU.
            blocksPerSlice = std::max (1, 16384 / blockStride);
            auto framesPerRead = blocksPerSlice * blockStride + WavBlockReader::framesKeptBefore;

            // Each made for the widest frames of all the clips' files, so it can switch to any.
            std::shared_ptr<const WavFileSource> widest;

            for (auto& node : programme.nodes)
                for (auto& clip : node->audioClips)
                    if (auto& source = clip->getFileSource(); source != nullptr
                        && (widest == nullptr || source->getConverter().getBytesPerFrame() > widest->getConverter().getBytesPerFrame()))
                        widest = source;

            for (int t = 0; t < numThreads; ++t)
            {
                seatReaders.emplace_back (widest, blockStride, framesPerRead);
            }

            for (int s = 0; s < 2; ++s)
            {
                sliceClips[s].resize ((size_t) (blocksPerRun * numTracks));
                sliceFrames[s].resize ((size_t) (blocksPerRun * numTracks));
            }

            // The render thread's step beside a sliced run (the master chain,
            // the file's conversion and writing of the run before) costs
            // about what summing eight tracks into the master does. Yet the
            // slices' reads and conversions are bound by memory: every thread
            // added makes each one's bytes cost more. For 16 tracks a second
            // helper cost a tenth more CPU than one core (a first costs
            // almost none) to save a seventh of the wall time; for 64 tracks
            // a second one costs 7 % more to save a fifth. A helper for every
            // 64 tracks.
            helpersPerSlicedRun = std::clamp ((numTracks + 63) / 64, 1, std::max (1, numThreads - 1));

            sliceGains.resize ((size_t) numTracks * 2);
            sliceMixes.resize ((size_t) numTracks * 4);
            sliceMixing.resize ((size_t) numTracks);
        }

        for (auto& sum : runMasterSums)
            sum.setSize (2, blocksPerRun * blockStride);

        // From here on the master sum refers to memory this object keeps
        // (see finishRunBlock), so pointing it elsewhere never allocates.
        masterHome.setSize (2, blockStride);
        float* home[2] { masterHome.getWritePointer (0), masterHome.getWritePointer (1) };
        programme.masterSum.setDataToReferTo (home, 2, blockStride);
    }
}

int ParallelProgramme::planRun (int slot, int count) noexcept
{
    // A run's leading blocks that can be sliced are sliced as one run; a run
    // that starts with blocks that cannot be goes track by track as far as
    // the stores hold or up to the first block that can.
    int firstSliceable = count;
    auto sliced = sliceableBlocks (slot, count, firstSliceable);
    runSliced[slot] = sliced > 0;
    return sliced > 0 ? sliced : std::min ({ count, storeBlocks, firstSliceable });
}

int ParallelProgramme::sliceableBlocks (int slot, int count, int& firstSliceable) noexcept
{
    firstSliceable = count;

    // Added onto the zeros of a sum not marked clear, as sumRun adds them.
    if (! sliceable || runMasterSums[slot].hasBeenCleared())
        return 0;

    int leading = 0;

    while (leading < count && blockSlices (slot, leading))
        ++leading;

    if (leading == 0)
    {
        for (int b = 1; b < std::min (count, storeBlocks); ++b)
        {
            if (blockSlices (slot, b))
            {
                firstSliceable = b;
                break;
            }
        }

        return 0;
    }

    for (int i = 0; i < numTracks; ++i)
    {
        // A track not heard in the run (muted, or without a clip there) is not read, its mix does not matter.
        bool heard = false;

        for (int b = 0; b < leading && ! heard; ++b)
            heard = sliceClips[slot][(size_t) (b * numTracks + i)] >= 0;

        const auto mix = heard ? programme.steadyMixOf (i, sliceMixes.data() + 4 * i) : 0;

        if (mix < 0 || ! programme.takeSteadyVolume (i, sliceGains.data() + 2 * i))
            return 0;

        sliceMixing[(size_t) i] = mix > 0;
    }

    return leading;
}

bool ParallelProgramme::blockSlices (int slot, int block) noexcept
{
    // Whole blocks only; audibility block by block, as sumRun takes it, and
    // the one clip each heard track reads straight in the block.
    if (runSizes[block] != blockStride)
        return false;

    programme.beginMasterSum (blockStride);

    for (int i = 0; i < numTracks; ++i)
    {
        auto at = (size_t) (block * numTracks + i);
        juce::int64 first = 0;
        auto clip = programme.isHeardInMaster (i) ? programme.straightClipIn (i, runStates[block].editTime, blockStride, first) : -1;

        if (clip < -1)
            return false;

        sliceClips[slot][at] = clip;
        sliceFrames[slot][at] = first;
    }

    return true;
}

void ParallelProgramme::workOnSlices() noexcept
{
    auto seat = seatsTaken.fetch_add (1, std::memory_order_relaxed);

    if (seat >= (int) seatReaders.size())
        return;

    auto& reader = seatReaders[(size_t) seat];
    auto& clips = sliceClips[runSlot];
    auto& frames = sliceFrames[runSlot];
    // Not through getWritePointer: the buffer's own flag is this thread's
    // to leave alone while others write beside it.
    auto* left = const_cast<float*> (runMasterSums[runSlot].getReadPointer (0));
    auto* right = const_cast<float*> (runMasterSums[runSlot].getReadPointer (1));
    using Mode = WavBlockReader::Mode;

    for (;;)
    {
        auto first = taken.fetch_add (1, std::memory_order_relaxed) * blocksPerSlice;

        if (first >= runCount)
            return;

        auto end = std::min (runCount, first + blocksPerSlice);
        std::fill (left + first * blockStride, left + end * blockStride, 0.0f);
        std::fill (right + first * blockStride, right + end * blockStride, 0.0f);

        // Track by track through the slice: every sample still has the
        // tracks added in processing order, and each track's bytes are
        // converted right after they are read.
        for (int i = 0; i < numTracks; ++i)
        {
            for (int b = first; b < end; ++b)
            {
                auto clip = clips[(size_t) (b * numTracks + i)];

                if (clip < 0)
                    continue;

                auto& node = *programme.nodes[(size_t) i]->audioClips[(size_t) clip];

                if (reader.getSource() != node.getFileSource() && ! reader.switchTo (node.getFileSource()))
                {
                    jassertfalse;   // made for the widest of the clips' files
                    continue;
                }

                const auto first = frames[(size_t) (b * numTracks + i)];
                const auto gainLeft = sliceGains[(size_t) (2 * i)], gainRight = sliceGains[(size_t) (2 * i + 1)];

                if (sliceMixing[(size_t) i])
                {
                    // As Programme::sumStraightIntoMaster mixes it, added onto the slice's zeros.
                    node.addScaledMixedFrom (first, left + b * blockStride, right + b * blockStride, blockStride, gainLeft, gainRight,
                                             sliceMixes.data() + 4 * i, false, reader);
                }
                else
                {
                    node.addScaledFrom (first, left + b * blockStride, right + b * blockStride, blockStride, gainLeft, gainRight, Mode::add,
                                        Mode::add, reader);
                }
            }
        }
    }
}

bool ParallelProgramme::tracksAreIndependent (const Programme& programme)
{
    if (programme.nodes.size() < 2)
        return false;

    for (auto& node : programme.nodes)
    {
        if (! node->waitsFor.empty() || ! node->feeders.empty() || node->runsAlone || ! node->monitoredTracks.empty()
            || node->outputDevice != nullptr || node->keyTap != nullptr)
            return false;

        for (auto& item : node->chain)
            if (item.kind == Programme::ChainItem::Kind::send || item.kind == Programme::ChainItem::Kind::returnBus
                || item.keySource >= 0)
                return false;
    }

    // Automation is applied to every parameter at each block's start, which
    // needs all tracks at the same block.
    for (auto* parameter : programme.parameters)
        if (auto* points = parameter->getCurve().getPublishedPoints(); points != nullptr && ! points->empty())
            return false;

    return true;
}

void ParallelProgramme::workOnRun() noexcept
{
    for (;;)
    {
        auto track = taken.fetch_add (1, std::memory_order_relaxed);

        if (track >= numTracks)
            return;

        for (int b = 0; b < runCount; ++b)
        {
            pointIntoStore (track, runSlot, b);
            programme.processTrack (track, runStates[b], runSizes[b]);
        }
    }
}

void ParallelProgramme::pointIntoStore (int track, int slot, int block) noexcept
{
    // The track's buffer becomes the block's place in the store, so its
    // output lands there without a copy. What the buffer says of itself
    // carries over as it would in its own memory: a buffer marked clear
    // holds zeros.
    auto& buffer = programme.nodes[(size_t) track]->buffer;
    auto& store = runStores[slot][(size_t) track];
    float* channels[2] { store.getWritePointer (0, block * blockStride), store.getWritePointer (1, block * blockStride) };
    auto wasClear = buffer.hasBeenCleared();

    if (wasClear)
        buffer.getWritePointer (0);   // unmarks it, as referring to new memory expects

    buffer.setDataToReferTo (channels, 2, blockStride);

    if (wasClear)
        buffer.clear();
}

void ParallelProgramme::sumRun (int slot, const int* sizes, int count) noexcept
{
    finishingSlot = slot;
    auto& runMasterSum = runMasterSums[slot];

    // A sliced run was summed by the threads that read it.
    if (runSliced[slot])
        return;

    // Audibility block by block, as the one-thread render takes it.
    auto sizeOf = [this, sizes] (int b) { return std::min (sizes[b], blockStride); };

    for (int b = 0; b < count; ++b)
    {
        programme.beginMasterSum (sizeOf (b));

        for (int i = 0; i < numTracks; ++i)
            heardInRun[(size_t) (b * numTracks + i)] = programme.isHeardInMaster (i) ? 1 : 0;
    }

    for (int b = 0; b < count; ++b)
        runMasterSum.clear (b * blockStride, sizeOf (b));

    // Every sample still gets its tracks added one after another in
    // processing order; only the loops are turned round. Blocks in a row
    // that the track is heard in are added as one stretch.
    for (int i = 0; i < numTracks; ++i)
    {
        auto& store = runStores[slot][(size_t) i];

        for (int b = 0; b < count;)
        {
            if (heardInRun[(size_t) (b * numTracks + i)] == 0)
            {
                ++b;
                continue;
            }

            auto first = b * blockStride;
            auto length = sizeOf (b);

            while (++b < count && sizeOf (b - 1) == blockStride && heardInRun[(size_t) (b * numTracks + i)] != 0)
                length += sizeOf (b);

            for (int ch = 0; ch < 2; ++ch)
                runMasterSum.addFrom (ch, first, store, ch, first, length);
        }
    }
}

void ParallelProgramme::finishRunBlock (int block, const ProcessState& s, juce::AudioBuffer<float>& out, int outStart,
                                        int numSamples) noexcept
{
    numSamples = std::min (numSamples, blockStride);

    // The master chain works on the block where the run's sum holds it: a
    // copy would only read the memory another core wrote twice over.
    auto& sum = runMasterSums[finishingSlot];
    float* channels[2] { const_cast<float*> (sum.getReadPointer (0, block * blockStride)),
                         const_cast<float*> (sum.getReadPointer (1, block * blockStride)) };
    programme.masterSum.setDataToReferTo (channels, 2, blockStride);
    programme.finishBlock (s, out, outStart, numSamples);

    float* home[2] { masterHome.getWritePointer (0), masterHome.getWritePointer (1) };
    programme.masterSum.setDataToReferTo (home, 2, blockStride);
}

ParallelProgramme::~ParallelProgramme()
{
    // The master sum takes its memory back from this object.
    if (runAhead)
        programme.masterSum = std::move (masterHome);
}

void ParallelProgramme::programmeProcess (const ProcessState& s, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept
{
    programme.process (s, out, outStart, numSamples);
}

void ParallelProgramme::WayChooser::blockDone (std::chrono::steady_clock::duration took, int numSamples) noexcept
{
    windowNanos += (double) std::chrono::duration_cast<std::chrono::nanoseconds> (took).count();
    windowSamples += numSamples;

    if (++blocks < blocksPerWindow)
        return;

    auto way = useHelpers ? 1 : 0;
    auto cost = windowNanos / std::max (1.0, windowSamples);
    nanosPerSample[way] = measured[way] ? 0.5 * (nanosPerSample[way] + cost) : cost;
    measured[way] = true;
    blocks = 0;
    windowNanos = windowSamples = 0;

    if (! measured[1 - way])
    {
        useHelpers = ! useHelpers;   // both ways are timed once at the start
        return;
    }

    auto better = nanosPerSample[1] < nanosPerSample[0];

    if (retrying)
    {
        // A retry that lost waits longer next time; one that won takes over.
        retrying = false;
        retryInterval = better == useHelpers ? firstRetry : std::min (longestRetry, retryInterval * 2);
        windowsUntilRetry = retryInterval;
        useHelpers = better;
        return;
    }

    useHelpers = better;

    if (--windowsUntilRetry <= 0)
    {
        retrying = true;
        useHelpers = ! useHelpers;
    }
}

void ParallelProgramme::beginBlock (const ProcessState& s, int numSamples) noexcept
{
    blockSamples = programme.beginBlock (s, numSamples);
    state = &s;

    for (int i = 0; i < numTracks; ++i)
    {
        pending[(size_t) i].store (numWaits[(size_t) i], std::memory_order_relaxed);
        done[(size_t) i].store (false, std::memory_order_relaxed);
    }

    for (int i = numRoots; i < numTracks; ++i)
        queue[(size_t) i].store (-1, std::memory_order_relaxed);

    taken.store (0, std::memory_order_relaxed);
    queued.store ((std::uint32_t) numRoots, std::memory_order_relaxed);
    summed.store (0, std::memory_order_relaxed);
    // The pool's hand-over publishes all of this to the helpers.
}

void ParallelProgramme::endBlock (const ProcessState& s, juce::AudioBuffer<float>& out, int outStart) noexcept
{
    // Every thread has left work(), and each ran the master sum as far as it
    // could after its last track, so the sum is complete.
    jassert (summed.load() == numTracks);
    programme.finishBlock (s, out, outStart, blockSamples);
}

void ParallelProgramme::push (int track) noexcept
{
    // Sequentially consistent with the sleepers' count: either a sleeper sees
    // the new count before it sleeps, or it is counted and woken here.
    auto slot = queued.fetch_add (1, std::memory_order_seq_cst);
    queue[(size_t) slot].store (track, std::memory_order_release);

    if (queueSleepers.load (std::memory_order_seq_cst) > 0)
        RenderWorkerPool::wakeAll (queued);
}

void ParallelProgramme::waitForQueued (int slot) noexcept
{
    // A track is on its way into the slot (counted, not yet stored): a
    // moment's wait. Otherwise sleep until something is queued; what the
    // other threads run makes it ready.
    for (;;)
    {
        auto count = queued.load (std::memory_order_seq_cst);

        if ((int) count > slot)
        {
            // Two instructions away unless the pusher lost its core there.
            for (int spins = 0; queue[(size_t) slot].load (std::memory_order_acquire) < 0;)
                if (++spins > 1000)
                    std::this_thread::yield();

            return;
        }

        queueSleepers.fetch_add (1, std::memory_order_seq_cst);

        if (queued.load (std::memory_order_seq_cst) == count)
            RenderWorkerPool::sleepWhileEqual (queued, count);

        queueSleepers.fetch_sub (1, std::memory_order_relaxed);
    }
}

void ParallelProgramme::runTrack (int track) noexcept
{
    programme.processTrack (track, *state, blockSamples);

    for (auto d : dependants[(size_t) track])
        if (pending[(size_t) d].fetch_sub (1, std::memory_order_acq_rel) == 1)
            push (d);

    done[(size_t) track].store (true, std::memory_order_seq_cst);
}

void ParallelProgramme::advanceMasterSum() noexcept
{
    // One thread at a time adds the finished tracks in processing order. A
    // track finished while another thread held the sum is seen by that
    // thread's check after letting go (both sides sequentially consistent),
    // so no track is left out.
    for (;;)
    {
        if (summing.exchange (true, std::memory_order_seq_cst))
            return;

        auto next = summed.load (std::memory_order_relaxed);

        while (next < numTracks && done[(size_t) next].load (std::memory_order_seq_cst))
            programme.addToMasterSum (next++, blockSamples);

        summed.store (next, std::memory_order_relaxed);
        summing.store (false, std::memory_order_seq_cst);

        if (next >= numTracks || ! done[(size_t) next].load (std::memory_order_seq_cst))
            return;
    }
}

void ParallelProgramme::work() noexcept
{
    if (runMode)
        return runSliced[runSlot] ? workOnSlices() : workOnRun();

    for (;;)
    {
        auto slot = taken.load (std::memory_order_acquire);

        if (slot >= numTracks)
            return;

        int count = 1;

        if (slot < numRoots)
        {
            // Tracks that wait for nothing are taken in runs: shares shrink
            // as the runs near their end, so the threads finish together.
            count = std::max (1, (numRoots - slot) / (2 * numThreads));
        }
        else if (queue[(size_t) slot].load (std::memory_order_acquire) < 0)
        {
            // Nothing ready yet: what is running will make something ready.
            waitForQueued (slot);
            continue;
        }

        // Lost to another thread: look again at once, it took a track.
        if (! taken.compare_exchange_weak (slot, slot + count, std::memory_order_acq_rel))
            continue;

        for (int i = slot; i < slot + count; ++i)
            runTrack (queue[(size_t) i].load (std::memory_order_acquire));

        advanceMasterSum();
    }
}
} // namespace audioengine

#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <vector>

namespace audioengine
{
// A fixed-capacity single-producer, single-consumer FIFO of copyable items.
// The storage is allocated once at construction; push and pop never allocate
// or lock, so both ends may run on real-time threads. A full FIFO drops the
// item and counts it.
template <typename Item>
class LockFreeFifo
{
public:
    explicit LockFreeFifo (int capacity) : fifo (capacity + 1), items ((size_t) capacity + 1) {}

    int getCapacity() const { return fifo.getTotalSize() - 1; }
    int getNumReady() const { return fifo.getNumReady(); }
    int getNumDropped() const { return dropped.load (std::memory_order_relaxed); }

    bool push (const Item& item)
    {
        auto scope = fifo.write (1);

        if (scope.blockSize1 + scope.blockSize2 != 1)
        {
            dropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }

        items[(size_t) (scope.blockSize1 == 1 ? scope.startIndex1 : scope.startIndex2)] = item;
        return true;
    }

    bool pop (Item& item)
    {
        auto scope = fifo.read (1);

        if (scope.blockSize1 + scope.blockSize2 != 1)
            return false;

        item = items[(size_t) (scope.blockSize1 == 1 ? scope.startIndex1 : scope.startIndex2)];
        return true;
    }

    // Pops every waiting item into the function, in order.
    template <typename Fn>
    int drain (Fn&& fn)
    {
        // Most calls find nothing; they leave the read position alone.
        if (fifo.getNumReady() == 0)
            return 0;

        int n = 0;
        Item item;

        while (pop (item))
        {
            fn (item);
            ++n;
        }

        return n;
    }

    void reset() { fifo.reset(); }

private:
    juce::AbstractFifo fifo;
    std::vector<Item> items;
    std::atomic<int> dropped { 0 };
};

// Several producers (any thread) and one consumer. Producers serialise among
// themselves with a spin flag, never with a mutex, so a real-time producer is
// delayed at most by another producer's copy of one item.
template <typename Item>
class MultiProducerFifo
{
public:
    explicit MultiProducerFifo (int capacity) : fifo (capacity) {}

    bool push (const Item& item)
    {
        while (writing.test_and_set (std::memory_order_acquire))
        {}

        auto ok = fifo.push (item);
        writing.clear (std::memory_order_release);
        return ok;
    }

    bool pop (Item& item) { return fifo.pop (item); }

    template <typename Fn>
    int drain (Fn&& fn) { return fifo.drain (std::forward<Fn> (fn)); }

    int getCapacity() const { return fifo.getCapacity(); }
    int getNumReady() const { return fifo.getNumReady(); }
    int getNumDropped() const { return fifo.getNumDropped(); }

private:
    LockFreeFifo<Item> fifo;
    std::atomic_flag writing = ATOMIC_FLAG_INIT;
};
} // namespace audioengine

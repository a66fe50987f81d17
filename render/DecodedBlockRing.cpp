#include "render/DecodedBlockRing.h"

#include <algorithm>

namespace tarnvelle
{
DecodedBlockRing::DecodedBlockRing(int channels, int blockFrames, int slotCount, int consumers)
    : frameCounts((size_t) slotCount, 0), consumed((size_t) consumers, 0)
{
    jassert(slotCount >= 2 && consumers >= 1);
    slots.reserve((size_t) slotCount);
    for (int i = 0; i < slotCount; ++i)
        slots.emplace_back(channels, blockFrames);
}

juce::int64 DecodedBlockRing::slowestConsumed() const
{
    return *std::min_element(consumed.begin(), consumed.end());
}

juce::AudioBuffer<float>* DecodedBlockRing::slotToFill()
{
    std::unique_lock<std::mutex> guard(lock);
    while (! stopped && published - slowestConsumed() >= (juce::int64) slots.size())
    {
        readerWaiting = true;
        slotFreed.wait(guard);
        readerWaiting = false;
    }
    return stopped ? nullptr : &slots[(size_t) (published % (juce::int64) slots.size())];
}

void DecodedBlockRing::publish(int frames)
{
    std::lock_guard<std::mutex> guard(lock);
    frameCounts[(size_t) (published % (juce::int64) slots.size())] = frames;
    ++published;
    if (consumersWaiting > 0)
        blockAvailable.notify_all();
}

void DecodedBlockRing::finish()
{
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    blockAvailable.notify_all();
}

void DecodedBlockRing::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    blockAvailable.notify_all();
    slotFreed.notify_all();
}

DecodedBlockRing::Block DecodedBlockRing::next(int consumer)
{
    std::unique_lock<std::mutex> guard(lock);
    auto& position = consumed[(size_t) consumer];
    while (! stopped && ! finished && position == published)
    {
        ++consumersWaiting;
        blockAvailable.wait(guard);
        --consumersWaiting;
    }
    if (stopped || position == published)
        return {};
    const auto slot = (size_t) (position % (juce::int64) slots.size());
    return { &slots[slot], frameCounts[slot] };
}

void DecodedBlockRing::release(int consumer)
{
    std::lock_guard<std::mutex> guard(lock);
    ++consumed[(size_t) consumer];
    // The reader is woken once half the ring is free, not for every block.
    if (readerWaiting && published - slowestConsumed() <= (juce::int64) slots.size() / 2)
        slotFreed.notify_one();
}
} // namespace tarnvelle

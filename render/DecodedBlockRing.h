#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnvelle
{
// Decoded audio blocks handed from one reading thread to several measuring
// threads, each of which sees every block in order. A slot is refilled only
// once every consumer is done with it, so memory stays bounded however long
// the file is, and a slow consumer holds the reader back rather than the
// reader running ahead.
class DecodedBlockRing
{
public:
    DecodedBlockRing(int channels, int blockFrames, int slots, int consumers);

    // Reading side. The next slot to fill, once one is free; nullptr when stopped.
    juce::AudioBuffer<float>* slotToFill();
    // Hands the slot from the last slotToFill() to the consumers with its frame count.
    void publish(int frames);
    // No more blocks: consumers still get everything published, then the end.
    void finish();
    // Abandons the run: both sides return at once, published blocks unread.
    void stop();

    struct Block
    {
        const juce::AudioBuffer<float>* audio = nullptr; // nullptr: the end, or stopped
        int frames = 0;
    };

    // Measuring side. The consumer's next block, waiting until there is one.
    Block next(int consumer);
    // The block from the consumer's last next() may be refilled.
    void release(int consumer);

private:
    juce::int64 slowestConsumed() const;

    std::mutex lock;
    std::condition_variable blockAvailable, slotFreed;
    std::vector<juce::AudioBuffer<float>> slots;
    std::vector<int> frameCounts;
    std::vector<juce::int64> consumed;
    juce::int64 published = 0;
    int consumersWaiting = 0;
    bool readerWaiting = false, finished = false, stopped = false;
};
} // namespace tarnvelle

// Live peaks: the collector's buckets against a plain minimum and maximum of
// the recorded input, mono input, the bucket limit, the reset handshake, the
// real-time rules, and a writer and a reader on two threads.
#include "RecorderFixture.h"

#include "audioengine/core/RealtimeScope.h"
#include "tests/support/RealtimeCounters.h"

#include <cstring>
#include <limits>
#include <thread>

using namespace tarnvelle::test;

namespace
{
// Feeds frames [from, from + n) of a per-channel signal as one block.
void feed(LivePeakCollector& collector, int channels, juce::int64 from, int n,
          const std::function<float(int, juce::int64)>& signal)
{
    // The samples and the pointer table live only for this call, so the collector has to finish
    // with them before acceptInputBuffer returns. Building them allocates, which is why the test
    // that counts allocations fills its own view instead.
    std::vector<std::vector<float>> data((size_t) channels, std::vector<float>((size_t) n));
    std::vector<const float*> pointers;
    for (int c = 0; c < channels; ++c)
    {
        // The signal is asked for absolute frame numbers, so consecutive calls continue one
        // waveform however it is cut into blocks.
        for (int i = 0; i < n; ++i)
            data[(size_t) c][(size_t) i] = signal(c, from + i);
        pointers.push_back(data[(size_t) c].data());
    }
    audioengine::InputBufferView view;
    view.channels = pointers.data();
    view.numChannels = channels;
    view.numFrames = n;
    collector.acceptInputBuffer(view);
}
} // namespace

TEST_F(RecorderFixture, BucketsOfARecordedInputAreItsMinimaAndMaximaAgainstSilence)
{
    openAt(44100.0);
    const auto vox = make("Vox");
    engine().setTrackArm(vox, true);
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    // Read after the start and before the first step: the comparison below takes this sample as
    // frame 0 of bucket 0, and a later reading would shift every expected bound.
    const auto deviceStart = device()->getSamplesCalledBack();
    step(60);   // 30,720 samples: 34 whole buckets of 882

    const auto* collector = recorder->getPeakCollector(key(vox));
    ASSERT_NE(collector, nullptr);
    // 30,720 / 882 is 34 with 732 samples left over; an unfinished bucket is not counted.
    ASSERT_EQ(collector->publishedCount(), 30720 / 882);
    ASSERT_TRUE(collector->isStereo());
    for (int b = 0; b < collector->publishedCount(); ++b)
    {
        // The bounds start at zero, not at the first sample, so a bucket whose samples are all
        // positive still has a minimum of 0.
        float minL = 0.0f, maxL = 0.0f, minR = 0.0f, maxR = 0.0f;
        for (int i = 0; i < 882; ++i)
        {
            const auto s = deviceStart + b * 882 + i;
            minL = std::min(minL, inputSignal(0, s));
            maxL = std::max(maxL, inputSignal(0, s));
            minR = std::min(minR, inputSignal(1, s));
            maxR = std::max(maxR, inputSignal(1, s));
        }
        ASSERT_EQ(collector->minLeft[(size_t) b], minL) << b;
        ASSERT_EQ(collector->maxLeft[(size_t) b], maxL) << b;
        ASSERT_EQ(collector->minRight[(size_t) b], minR) << b;
        ASSERT_EQ(collector->maxRight[(size_t) b], maxR) << b;
    }

    // Detached at the stop; what was collected stays readable.
    const int collected = collector->publishedCount();
    // The pointer taken during the take is read again after the stop, so the recorder has to keep
    // the collector alive. Ten more blocks bring 5,120 samples, which with the 732 left over would
    // fill six further buckets if it were still being fed.
    recorder->stopRecording(true);
    step(10);
    EXPECT_EQ(collector->publishedCount(), collected);
    EXPECT_FALSE(collector->isActive());
}

TEST_F(RecorderFixture, AnInputThatGoesAwayMidTakeLeavesNoCollectorBehind)
{
    openAt(48000.0);
    const auto vox = armed("Vox");
    ASSERT_TRUE(recorder->startRecording(20.0));
    step(5);
    ASSERT_NE(recorder->getPeakCollector(key(vox)), nullptr);

    // The session reopens without an input: the wave inputs are rebuilt.
    open("__none__", "Out", 48000.0);
    recorder->attachLivePeakSources();
    if (device() != nullptr)
        device()->step(3);
    // The stop comes after the input the collector was attached to has been rebuilt; the collector
    // itself must still exist, since it is dereferenced next.
    recorder->stopRecording(false);
    EXPECT_FALSE(recorder->getPeakCollector(key(vox))->isActive());
    // The recorder goes first and the device runs on, so a callback still holding one of its
    // collectors would reach freed memory here.
    recorder.reset();
    if (device() != nullptr)
        device()->step(3);
}

TEST(LivePeakCollector, MonoSilenceLimitAndTheResetHandshake)
{
    LivePeakCollector collector;
    const auto ramp = [](int, juce::int64 i) { return (float) (i % 7) - 3.0f; };
    const auto silence = [](int, juce::int64) { return 0.0f; };

    // Not accepting until asked.
    feed(collector, 1, 0, 100, ramp);
    EXPECT_EQ(collector.publishedCount(), 0);

    collector.requestReset(10);
    feed(collector, 1, 0, 25, ramp);
    // 25 frames in buckets of 10 publish two and leave five pending. Ten frames cover the whole
    // seven-step ramp, hence the bounds -3 and 3.
    ASSERT_EQ(collector.publishedCount(), 2);
    EXPECT_FALSE(collector.isStereo());
    EXPECT_EQ(collector.minLeft[0], -3.0f);
    EXPECT_EQ(collector.maxLeft[0], 3.0f);
    // With one channel the right bounds stay at zero instead of copying the left.
    EXPECT_EQ(collector.minRight[0], 0.0f);
    EXPECT_EQ(collector.maxRight[1], 0.0f);

    // A reset the audio thread has not yet made reads as empty.
    collector.requestReset(4);
    EXPECT_EQ(collector.publishedCount(), 0);
    // This block carries out the reset, which also drops the five pending ramp frames: 8 / 4 gives
    // two buckets, where keeping them would give 13 / 4, three, with ramp values in the first.
    feed(collector, 1, 0, 8, silence);
    ASSERT_EQ(collector.publishedCount(), 2);
    EXPECT_EQ(collector.minLeft[0], 0.0f);
    EXPECT_EQ(collector.maxLeft[1], 0.0f);

    // The count stops at the array's size.
    collector.requestReset(1);
    // One frame per bucket in a single block, so the limit is reached in the middle of a block and
    // 500 buckets have nowhere to go.
    feed(collector, 2, 0, LivePeakCollector::maxBuckets + 500, ramp);
    EXPECT_EQ(collector.publishedCount(), LivePeakCollector::maxBuckets);
    EXPECT_TRUE(collector.isStereo());
}

TEST(LivePeakCollector, BucketsOfAnyLengthMatchASampleBySampleFoldWhateverTheValues)
{
    // Lengths around the vector width, blocks that split buckets, and values
    // a sample-by-sample fold treats specially: NaN never enters a bound,
    // infinities do, and negative zero never replaces zero.
    const auto nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto signal = [&](int c, juce::int64 i) {
        // 7 and 101 share no factor, so each channel meets each k once in 101 frames, and the
        // channel offset keeps the special values apart: the first NaN is at frame 44 on the left
        // and 58 on the right.
        const auto k = (int) ((i * 7 + c * 3) % 101);
        if (k == 5)
            return nan;
        if (k == 17)
            return -0.0f;
        // One infinity per channel, positive on the left and negative on the right. Neither frame
        // is taken by the cases above, as k is 23 at frame 4000 and 33 at 4001 on the right.
        if (i == 4000 + c)
            return c == 0 ? inf : -inf;
        return std::sin((float) i * 0.37f + (float) c) * (float) (1 + k % 5);
    };
    for (const int length : { 1, 3, 7, 8, 9, 15, 16, 17, 64, 882 })
        for (const int block : { 5, 64, 512 })
        {
            LivePeakCollector collector;
            collector.requestReset(length);
            const int total = 8192;
            // The last block may be short: with blocks of 5, 8,192 frames end in one of 2.
            for (int from = 0; from < total; from += block)
                feed(collector, 2, from, std::min(block, total - from), signal);
            ASSERT_EQ(collector.publishedCount(), total / length) << length << " " << block;
            for (int b = 0; b < collector.publishedCount(); ++b)
            {
                float bounds[2][2] = {};
                for (int i = b * length; i < (b + 1) * length; ++i)
                    for (int c = 0; c < 2; ++c)
                    {
                        // The order of the arguments matters: std::min and std::max return the
                        // first unless the second compares strictly better, so NaN and negative
                        // zero leave the bound alone. Swapped, a NaN sample would become the
                        // bound.
                        bounds[c][0] = std::min(bounds[c][0], signal(c, i));
                        bounds[c][1] = std::max(bounds[c][1], signal(c, i));
                    }
                const float got[2][2] = { { collector.minLeft[(size_t) b], collector.maxLeft[(size_t) b] },
                                          { collector.minRight[(size_t) b], collector.maxRight[(size_t) b] } };
                // Compared by bytes because == calls 0.0 and -0.0 equal and would miss a wrong
                // sign of zero.
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < 2; ++k)
                        ASSERT_TRUE(std::memcmp(&got[c][k], &bounds[c][k], sizeof(float)) == 0)
                            << "length " << length << " block " << block << " bucket " << b << ": " << got[c][k] << " vs " << bounds[c][k];
            }
        }
}

TEST(LivePeakCollector, AcceptingABlockNeitherAllocatesNorLocks)
{
    LivePeakCollector collector;
    collector.requestReset(882);
    std::vector<float> left(512, 0.25f), right(512, -0.5f);
    const float* channels[] = { left.data(), right.data() };
    audioengine::InputBufferView view;
    view.channels = channels;
    view.numChannels = 2;
    view.numFrames = 512;

    // The counters run on across tests, so only the differences count.
    const auto allocations = realtimeAllocations.load(), locks = realtimeLocks.load();
    {
        audioengine::RealtimeScope scope;
        for (int i = 0; i < 100; ++i)
            collector.acceptInputBuffer(view);
    }
    EXPECT_EQ(realtimeAllocations.load() - allocations, 0);
    EXPECT_EQ(realtimeLocks.load() - locks, 0);
    // 51,200 / 882 is 58: the blocks were really folded, not skipped, while nothing was counted.
    EXPECT_EQ(collector.publishedCount(), 100 * 512 / 882);
}

TEST(LivePeakCollector, AReaderNeverSeesATornBucket)
{
    // Bucket k alternates between -a(k) and a(k) on the left and twice that on
    // the right; a reader checks every published bucket against k.
    constexpr int bucket = 4;
    // Runs from 0.001 to 1 and is never zero, and neighbouring buckets differ, so a bound taken
    // from the bucket next door shows up.
    const auto amplitude = [](juce::int64 k) { return (float) (k % 1000 + 1) / 1000.0f; };
    const auto signal = [&](int channel, juce::int64 i) {
        const float a = amplitude(i / bucket) * (channel == 0 ? 1.0f : 2.0f);
        // Four frames hold two even and two odd ones, so each bucket reaches both -a and a.
        return (i % 2 == 0) ? -a : a;
    };

    LivePeakCollector collector;
    for (int round = 0; round < 3; ++round)
    {
        // Requested before the writer starts, so the reader sees a count of 0 and not the previous
        // round's until the first block makes the reset.
        collector.requestReset(bucket);
        std::atomic<bool> done { false };
        std::thread writer([&] {
            for (juce::int64 from = 0; from < (juce::int64) LivePeakCollector::maxBuckets * bucket; from += 64)
                feed(collector, 2, from, 64, signal);
            done = true;
        });

        int torn = 0, seen = 0;
        // The flag is read before the count: once it is set the count is final, and the loop goes
        // on until the last buckets are checked too.
        while (! done.load() || seen < collector.publishedCount())
        {
            const int count = collector.publishedCount();
            for (int k = seen; k < count; ++k)
            {
                const float a = amplitude(k);
                // Mismatches are counted and judged after the join, since an ASSERT returning from
                // here would destroy a joinable thread and end the program. Doubling a float is
                // exact, so the right channel can be compared with ==.
                torn += collector.minLeft[(size_t) k] != -a || collector.maxLeft[(size_t) k] != a
                        || collector.minRight[(size_t) k] != -2.0f * a || collector.maxRight[(size_t) k] != 2.0f * a;
            }
            seen = std::max(seen, count);
        }
        writer.join();
        EXPECT_EQ(torn, 0) << round;
        // Shows that the reader got through every bucket, without which zero torn ones would prove
        // little.
        EXPECT_EQ(seen, LivePeakCollector::maxBuckets) << round;
    }
}

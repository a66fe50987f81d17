// The level measurer's clients: each reader sees the loudest level since its
// own last read, and a removed client is never touched again.
#include "audioengine/plugins/builtin/LevelMeasurer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using audioengine::LevelMeasurer;

namespace
{
juce::AudioBuffer<float> blockOf(float left, float right, int numSamples = 64)
{
    juce::AudioBuffer<float> buffer(2, numSamples);
    juce::FloatVectorOperations::fill(buffer.getWritePointer(0), left, numSamples);
    juce::FloatVectorOperations::fill(buffer.getWritePointer(1), right, numSamples);
    return buffer;
}
} // namespace

TEST(LevelMeasurer, EachClientKeepsItsOwnMaximumUntilItReads)
{
    LevelMeasurer measurer;
    LevelMeasurer::Client first, second;
    ASSERT_TRUE(measurer.addClient(first));
    ASSERT_TRUE(measurer.addClient(second));
    EXPECT_FALSE(measurer.addClient(first)); // once only
    EXPECT_EQ(measurer.getNumClients(), 2);

    measurer.processBuffer(blockOf(0.5f, 0.25f), 0, 64, 2);
    EXPECT_NEAR(first.getAndClearAudioLevel(0), -6.02f, 0.01f);
    EXPECT_NEAR(first.getAndClearAudioLevel(1), -12.04f, 0.01f);
    EXPECT_FLOAT_EQ(first.getAndClearAudioLevel(0), -100.0f); // read and reset

    // The other reader's values were untouched by that read; a quieter block
    // does not lower the maximum.
    measurer.processBuffer(blockOf(0.1f, 0.1f), 0, 64, 2);
    EXPECT_NEAR(second.getAndClearAudioLevel(0), -6.02f, 0.01f);
    EXPECT_NEAR(first.getAndClearAudioLevel(0), -20.0f, 0.01f);

    // A mono signal shows on both channels; RMS mode clears and measures RMS.
    measurer.setMode(LevelMeasurer::Mode::rms);
    juce::AudioBuffer<float> square(1, 4);
    for (int i = 0; i < 4; ++i)
        square.setSample(0, i, i % 2 == 0 ? 0.5f : -0.5f);
    measurer.processBuffer(square, 0, 4, 1);
    EXPECT_NEAR(second.getAndClearAudioLevel(1), -6.02f, 0.01f);

    first.getAndClearAudioLevel(0);
    measurer.removeClient(first);
    EXPECT_EQ(measurer.getNumClients(), 1);
    measurer.processBuffer(blockOf(1.0f, 1.0f), 0, 64, 2);
    EXPECT_FLOAT_EQ(first.getAndClearAudioLevel(0), -100.0f);
}

TEST(LevelMeasurer, SlotsAreFixedAndTheOwnClientStillReads)
{
    LevelMeasurer measurer;
    LevelMeasurer::Client clients[LevelMeasurer::maxClients + 1];
    for (int i = 0; i < LevelMeasurer::maxClients; ++i)
        EXPECT_TRUE(measurer.addClient(clients[i])) << i;
    EXPECT_FALSE(measurer.addClient(clients[LevelMeasurer::maxClients]));

    measurer.processBuffer(blockOf(0.5f, 0.5f), 0, 64, 2);
    EXPECT_NEAR(measurer.getAndClearAudioLevel(0), -6.02f, 0.01f);
    EXPECT_NEAR(clients[LevelMeasurer::maxClients - 1].getAndClearAudioLevel(0), -6.02f, 0.01f);
    EXPECT_FLOAT_EQ(clients[LevelMeasurer::maxClients].getAndClearAudioLevel(0), -100.0f);
}

TEST(LevelMeasurer, ClientsComeAndGoWhileAnotherThreadMeasures)
{
    LevelMeasurer measurer;
    std::atomic<bool> running { true };
    std::thread audio([&] {
        auto block = blockOf(0.5f, 0.5f, 32);
        while (running.load())
            measurer.processBuffer(block, 0, 32, 2);
    });

    // A client freed right after removal must never be written again: under
    // the sanitizers a late write would be reported.
    for (int i = 0; i < 2000; ++i)
    {
        auto client = std::make_unique<LevelMeasurer::Client>();
        measurer.addClient(*client);
        measurer.removeClient(*client);
    }
    running = false;
    audio.join();
    EXPECT_EQ(measurer.getNumClients(), 0);
}

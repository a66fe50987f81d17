#include "platform/SerialLane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using tarnvelle::SerialLane;

namespace
{
juce::StringArray threadNamesOfThisProcess()
{
    juce::StringArray names;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        names.add(task.getChildFile("comm").loadFileAsString().trim());
    return names;
}
} // namespace

TEST(SerialLane, RunsJobsOneAfterAnotherInQueueOrder)
{
    SerialLane lane("TV Test Lane");
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> concurrent { 0 }, maxConcurrent { 0 };

    for (int i = 0; i < 200; ++i)
        lane.addJob([&, i] {
            maxConcurrent = std::max(maxConcurrent.load(), ++concurrent);
            {
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(i);
            }
            --concurrent;
        });

    ASSERT_TRUE(lane.waitUntilIdle(5000));
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[(size_t) i], i);
    EXPECT_EQ(maxConcurrent.load(), 1);
    EXPECT_EQ(lane.getNumJobs(), 0);
}

TEST(SerialLane, ThreadCarriesTheLaneName)
{
    SerialLane lane("Tarnvelle Tempo");
    std::atomic<bool> sawLane { false };
    lane.addJob([&] { sawLane = SerialLane::getCurrentLane() == &lane; });
    ASSERT_TRUE(lane.waitUntilIdle(5000));
    EXPECT_TRUE(sawLane.load());
    EXPECT_TRUE(threadNamesOfThisProcess().contains("Tarnvelle Tempo"));
    EXPECT_EQ(SerialLane::getCurrentLane(), nullptr);
}

TEST(SerialLane, DropsQueuedJobsAndAsksTheRunningOneToExit)
{
    SerialLane lane("TV Test Lane");
    std::atomic<bool> started { false }, sawExitRequest { false };
    std::atomic<int> laterJobsRun { 0 };

    lane.addJob([&] {
        started = true;
        while (! SerialLane::currentJobShouldExit())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawExitRequest = true;
    });
    for (int i = 0; i < 5; ++i)
        lane.addJob([&] { ++laterJobsRun; });

    while (! started)
        std::this_thread::yield();
    EXPECT_EQ(lane.getNumJobs(), 6);
    EXPECT_EQ(lane.removeQueuedJobs(), 5);
    EXPECT_EQ(lane.getNumJobs(), 1);

    lane.signalRunningJobShouldExit();
    ASSERT_TRUE(lane.waitUntilIdle(5000));
    EXPECT_TRUE(sawExitRequest.load());
    EXPECT_EQ(laterJobsRun.load(), 0);

    // The request does not carry over to the next job.
    std::atomic<bool> nextSawRequest { true };
    lane.addJob([&] { nextSawRequest = SerialLane::currentJobShouldExit(); });
    ASSERT_TRUE(lane.waitUntilIdle(5000));
    EXPECT_FALSE(nextSawRequest.load());
}

TEST(SerialLane, SurvivesAThrowingJob)
{
    SerialLane lane("TV Test Lane");
    std::atomic<bool> ranAfter { false };
    lane.addJob([] { throw std::runtime_error("job failed"); });
    lane.addJob([&] { ranAfter = true; });
    ASSERT_TRUE(lane.waitUntilIdle(5000));
    EXPECT_TRUE(ranAfter.load());
}

TEST(SerialLane, DestructionWaitsForTheRunningJobAndDropsTheRest)
{
    std::atomic<bool> finished { false };
    std::atomic<int> queuedRun { 0 };
    {
        SerialLane lane("TV Test Lane");
        std::atomic<bool> started { false };
        lane.addJob([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        lane.addJob([&] { ++queuedRun; });
        while (! started)
            std::this_thread::yield();
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(queuedRun.load(), 0);
}

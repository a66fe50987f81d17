#include "bridge/BridgeEnvelope.h"
#include "bridge/BridgeReplies.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/SnapshotStore.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

using namespace tarnvelle;
using namespace tarnvelle::bridge;

namespace
{
// The envelope on real lanes, posting answers to the real message thread. A
// job sent held stays running until the test releases the gate, so which jobs
// overlap is the test's choice rather than a race against a sleep.
struct LaneFixture : ::testing::Test
{
    InFlightRegistry registry { "/home/u", Platform::linuxDesktop };
    SnapshotStore store;
    juce::String currentId;
    std::atomic<bool> teardown { false };
    std::atomic<int> running { 0 };
    juce::WaitableEvent gate { true };
    juce::StringArray replies;
    std::unique_ptr<BridgeEnvelope> envelope;
    std::unique_ptr<BridgeWorkerPools> pools = std::make_unique<BridgeWorkerPools>();

    void SetUp() override
    {
        BridgeEnvelope::Hooks hooks;
        hooks.teardownStarted = [this] { return teardown.load(); };
        hooks.dispatchCommand = [this](const juce::String& method, const juce::var& params, const juce::String&) {
            ++running;
            if ((bool) params["held"])
                gate.wait();
            --running;
            if (method == "fs.readFile") // a list-type result stored from the lane
                return juce::var(juce::Array<juce::var> { params["n"] });
            return juce::var(method + " " + params["n"].toString());
        };
        hooks.prepareResult = [this](const juce::String& method, const juce::var& result) {
            return prepareBridgeResult(method, result, store);
        };
        hooks.postToMessageThread = [](std::function<void()> f) { juce::MessageManager::callAsync(std::move(f)); };
        hooks.queueOnLane = [this](int lane, std::function<void()> job) { pools->addJob(lane, std::move(job)); };
        hooks.registryAccess = [this](std::function<void(InFlightRegistry&)> f) { f(registry); };
        envelope = std::make_unique<BridgeEnvelope>(std::move(hooks), registry, currentId);
    }

    void TearDown() override
    {
        gate.signal();
        pools.reset();
    }

    void send(const juce::String& method, const juce::String& id, int n, bool held = false)
    {
        const auto text = "{\"method\":\"" + method + "\",\"id\":\"" + id + "\",\"params\":{\"n\":" + juce::String(n)
                        + ",\"held\":" + (held ? "true" : "false") + "}}";
        envelope->handleBridgeMessage(juce::Array<juce::var> { text },
                                      [this](const juce::var& reply) { replies.add(reply.toString()); }, {}, {});
    }
};
} // namespace

TEST_F(LaneFixture, OneLaneAnswersInArrivalOrder)
{
    send("fs.writeFile", "w1", 1, true);
    send("fs.writeFile", "w2", 2);
    send("auth.saveState", "w3", 3);
    // Nothing behind the held job may run or answer meanwhile.
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return running.load() == 1; }));
    test::runMessageLoopFor(30);
    EXPECT_EQ(running.load(), 1);
    EXPECT_TRUE(replies.isEmpty());
    gate.signal();
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return replies.size() == 3; }));
    EXPECT_TRUE(replies[0].contains("\"w1\""));
    EXPECT_TRUE(replies[1].contains("\"w2\""));
    EXPECT_TRUE(replies[2].contains("\"w3\""));
    EXPECT_TRUE(registry.isEmpty());
}

TEST_F(LaneFixture, DifferentLanesRunSideBySide)
{
    send("fs.uploadFile", "slow", 1, true);
    send("fs.readFile", "quick", 2);
    // "quick" answers while "slow" still holds its lane.
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return replies.size() == 1; }));
    gate.signal();
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return replies.size() == 2; }));
    EXPECT_TRUE(replies[0].contains("\"quick\""));
    EXPECT_TRUE(replies[0].contains("resourcePath")); // stored on the lane thread
    EXPECT_TRUE(replies[1].contains("\"slow\""));
}

// An edit handed over as a request file does not wait while a recovery copy
// of a big session is written and synced on the local-IO lane.
TEST_F(LaneFixture, RequestFilesDoNotWaitBehindFileWrites)
{
    send("fs.writeFileAtomic", "copy", 1, true);
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return running.load() == 1; }));
    send("bridge.writeRequestResource", "edit", 2);
    send("bridge.dispatchResource", "after", 3);
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return replies.size() == 2; }));
    EXPECT_TRUE(replies.joinIntoString("\n").contains("\"edit\""));
    gate.signal();
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return replies.size() == 3; }));
    EXPECT_TRUE(replies[2].contains("\"copy\""));
}

TEST_F(LaneFixture, RegistrySeesQueuedThenRunningJobs)
{
    send("fs.writeFile", "first", 1, true);
    send("fs.writeFile", "second", 2);
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return running.load() == 1; }));
    const auto report = registry.pendingPushes(InFlightRegistry::monotonicMillis(), false)[0];
    EXPECT_EQ(report["running"][0]["id"].toString(), "first");
    EXPECT_EQ(report["queued"][0]["behind"].toString(), "first");
    EXPECT_EQ(report["queued"][0]["ids"][0].toString(), "second");
    gate.signal();
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return replies.size() == 2; }));
}

TEST_F(LaneFixture, QueuedJobsAfterTeardownAreNeverAnswered)
{
    send("fs.writeFile", "a", 1, true);
    send("fs.writeFile", "b", 2);
    ASSERT_TRUE(test::runMessageLoopUntil([this] { return running.load() == 1; }));
    teardown = true;
    gate.signal();
    ASSERT_TRUE(pools->localIoPool.waitUntilIdle(5000));
    test::runMessageLoopFor(50);
    // "a" was already running and its answer is posted; "b" never runs.
    EXPECT_EQ(replies.size(), 1);
    EXPECT_TRUE(replies[0].contains("\"a\""));
}

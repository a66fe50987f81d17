// Released instances: handed to the released-instance callback on the
// releasing thread when one is set, else destroyed by the engine's deleter on
// a later message-loop turn.
#include "HostingFixture.h"

#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
using ReleaseTest = HostingFixture;
}

TEST_F (ReleaseTest, DestroyingACopyHandsEveryInstanceOverAtOnceOrLeavesThemToTheDeleter)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    addTestPlugin (*t, "gain");
    addTestPlugin (*t, "delay");
    auto aliveBefore = TestProcessor::alive.load();

    // With the callback: handed over, synchronously, while the copy goes.
    {
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> released;
        manager().releasedInstanceCallback = [&] (std::unique_ptr<juce::AudioPluginInstance> i) { released.push_back (std::move (i)); };
        copyOf (edit);
        ASSERT_EQ (TestProcessor::alive.load(), aliveBefore + 2);
        edits.back().reset();

        ASSERT_EQ (released.size(), 2u);
        EXPECT_EQ (TestProcessor::alive.load(), aliveBefore + 2);   // the callback's list owns them now
        juce::StringArray names { released[0]->getName(), released[1]->getName() };
        names.sort (false);
        EXPECT_EQ (names, juce::StringArray ({ "delay", "gain" }));
        released.clear();
        EXPECT_EQ (TestProcessor::alive.load(), aliveBefore);
        manager().releasedInstanceCallback = nullptr;
    }

    // Without it: still alive once the copy is gone, deleted on a later turn.
    copyOf (edit);
    edits.back().reset();
    EXPECT_EQ (TestProcessor::alive.load(), aliveBefore + 2);
    EXPECT_EQ (manager().getInstanceDeleter().getNumPending(), 2);
    EXPECT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return TestProcessor::alive.load() == aliveBefore; }));
}

TEST_F (ReleaseTest, AnInstanceReleasedOnAnotherThreadReachesTheCallbackThereOrTheMessageThreadLater)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto withCallback = addTestPlugin (*t, "gain");
    auto withoutCallback = addTestPlugin (*t, "gain");

    std::atomic<bool> calledOnReleasingThread { false };
    std::unique_ptr<juce::AudioPluginInstance> received;
    manager().releasedInstanceCallback = [&] (std::unique_ptr<juce::AudioPluginInstance> i)
    {
        calledOnReleasingThread = ! juce::MessageManager::getInstance()->isThisTheMessageThread();
        received = std::move (i);
    };

    std::thread ([&] { withCallback->deletePluginInstance(); }).join();
    EXPECT_TRUE (calledOnReleasingThread);
    EXPECT_NE (received, nullptr);
    EXPECT_EQ (withCallback->getAudioPluginInstance(), nullptr);

    manager().releasedInstanceCallback = nullptr;
    auto aliveBefore = TestProcessor::alive.load();
    std::thread ([&] { withoutCallback->deletePluginInstance(); }).join();
    EXPECT_EQ (TestProcessor::alive.load(), aliveBefore);
    EXPECT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return TestProcessor::alive.load() == aliveBefore - 1; }));
}

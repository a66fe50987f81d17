// The stepped restore driver and the paint wait on their own: one item per
// message-loop turn, preparation on a worker, holds released exactly once,
// and a restore that stops when its reason is gone.
#include "app/session/HydrationPaintWait.h"
#include "app/session/SessionHydrationSteppedRestore.h"
#include "platform/SerialLane.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

using tarnvelle::HydrationPaintWait;
using tarnvelle::SteppedRestore;
using Release = HydrationPaintWait::Release;

// The three items take the three paths through the driver: item 0 is restored directly, item 1 is
// prepared first, and item 2 is held by announce until proceed is called. A full run therefore
// leaves six events, an announce and a restore for each index.
TEST(SteppedRestore, RestoresOneItemPerTurnPreparingSomeOnTheWorkerAndHoldingAnnouncedOnes)
{
    tarnvelle::SerialLane worker("Test Hydrate Read");
    juce::StringArray events;
    // Both the way to let item 2 go on and the sign that the driver has reached it: it stays empty
    // until announce is called with index 2.
    std::function<void()> heldProceed;
    bool complete = false, cancelled = false;

    SteppedRestore::Hooks hooks;
    hooks.count = 3;
    hooks.isStillValid = [] { return true; };
    hooks.needsPreparation = [](int index) { return index == 1; };
    hooks.prepare = [&](int index) {
        SteppedRestore::Prepared prepared;
        // The thread is written into the prepared state itself, so that the restore hook can
        // report later where prepare ran. Adding to events here would touch the array from the
        // worker while the message thread uses it.
        prepared.state = juce::ValueTree("STATE").setProperty("onMessageThread",
                                                             juce::MessageManager::getInstance()->isThisTheMessageThread(), nullptr);
        juce::ignoreUnused(index);
        return prepared;
    };
    hooks.runOnWorker = [&](std::function<void()> job) { worker.addJob(std::move(job)); };
    hooks.announce = [&](int index, std::function<void()> proceed) {
        events.add("announce " + juce::String(index));
        // False lets the restore follow without waiting. True makes the driver wait for proceed,
        // so the copy has to be kept or item 2 would never be restored.
        if (index != 2)
            return false;
        heldProceed = proceed;
        return true;
    };
    hooks.restore = [&](int index, const std::optional<SteppedRestore::Prepared>& prepared) {
        juce::String text = "restore " + juce::String(index);
        if (prepared.has_value() && prepared->state.has_value())
            text << (((bool) prepared->state->getProperty("onMessageThread")) ? " prepared on message thread" : " prepared on worker");
        events.add(text);
    };
    hooks.onComplete = [&] { complete = true; };
    hooks.onCancelled = [&] { cancelled = true; };

    SteppedRestore::start(std::move(hooks));
    EXPECT_TRUE(events.isEmpty()); // nothing runs before the first message-loop turn

    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return heldProceed != nullptr; }));
    // The extra turns give a driver that ignores the hold time to go wrong: "restore 2" would then
    // appear as a sixth event.
    tarnvelle::test::runMessageLoopFor(30);
    EXPECT_EQ(events, juce::StringArray({ "announce 0", "restore 0", "announce 1", "restore 1 prepared on worker", "announce 2" }));

    heldProceed();
    heldProceed(); // a second proceed does nothing
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return complete; }));
    tarnvelle::test::runMessageLoopFor(30);
    // Five events came before the hold and one restore follows it. A second proceed that took
    // effect would add a seventh.
    EXPECT_EQ(events.size(), 6);
    EXPECT_EQ(events[5], "restore 2");
    EXPECT_FALSE(cancelled);
}

TEST(SteppedRestore, AnInvalidRestoreStopsBeforeItsNextItemAndEndsOnceAsCancelled)
{
    bool valid = true;
    int restored = 0, complete = 0, cancelled = 0;
    SteppedRestore::Hooks hooks;
    hooks.count = 5;
    hooks.isStillValid = [&] { return valid; };
    // The hooks for preparing, the worker and announcing are left unset here, so this also shows
    // that a restore runs without them.
    hooks.restore = [&](int, const std::optional<SteppedRestore::Prepared>&) {
        // The second restore is index 1, so indexes 2, 3 and 4 of the five must stay untouched.
        if (++restored == 2)
            valid = false;
    };
    hooks.onComplete = [&] { ++complete; };
    hooks.onCancelled = [&] { ++cancelled; };
    SteppedRestore::start(std::move(hooks));

    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return cancelled > 0; }));
    // The wait above ends at the first cancellation; only further turns can show a second one, or
    // a late restore.
    tarnvelle::test::runMessageLoopFor(30);
    EXPECT_EQ(restored, 2);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(complete, 0);
}

TEST(SteppedRestore, AnEmptyRestoreCompletesOnTheNextTurn)
{
    int complete = 0;
    SteppedRestore::Hooks hooks;
    // Neither count nor isStillValid is set, so this rests on the default values of Hooks.
    hooks.onComplete = [&] { ++complete; };
    SteppedRestore::start(std::move(hooks));
    // Checked before the loop turns: a completion called from inside start would already be
    // counted.
    EXPECT_EQ(complete, 0);
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return complete == 1; }));
}

TEST(HydrationPaintWait, OnlyTheHeldUnansweredTokenReleasesAsPainted)
{
    int flushes = 0;
    HydrationPaintWait wait([&] { ++flushes; }, 500);
    std::vector<Release> releases;
    const int token = wait.hold([&](Release reason) { releases.push_back(reason); });
    EXPECT_GT(token, 0);

    struct Case { int token; bool released; };
    // The order matters: the wrong tokens come while the hold is still open, and must leave it
    // open. With token 1, the answers 0, -1 and 2 are refused, 1 releases, and the repeated 1 is
    // refused because nothing is held any more.
    const Case cases[] = { { 0, false }, { -1, false }, { token + 1, false }, { token, true }, { token, false } };
    for (const auto& c : cases)
        EXPECT_EQ(wait.acknowledge(c.token), c.released) << c.token;

    EXPECT_EQ(releases, std::vector<Release>({ Release::painted }));
    EXPECT_EQ(flushes, 1);
    EXPECT_FALSE(wait.isHolding());
}

TEST(HydrationPaintWait, ANewHoldSupersedesTheOldAndTheBoundExpiresWithoutAnAnswer)
{
    // A short bound, because this test waits for it to run out.
    HydrationPaintWait wait([] {}, 20);
    // The number says which hold was released, the Release says why.
    std::vector<std::pair<int, Release>> releases;
    const int first = wait.hold([&](Release reason) { releases.emplace_back(1, reason); });
    const int second = wait.hold([&](Release reason) { releases.emplace_back(2, reason); });
    EXPECT_EQ(second, first + 1);
    // No loop turn has passed yet, so the first hold must have been released inside the second
    // call to hold.
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0], std::make_pair(1, Release::superseded));

    // The first wait's bound step finds another token and does nothing.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return releases.size() == 2; }, 30000));
    tarnvelle::test::runMessageLoopFor(60);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[1], std::make_pair(2, Release::boundExpired));
    // An expired hold counts as answered, so an acknowledgement that comes late is refused.
    EXPECT_FALSE(wait.acknowledge(second));
}

TEST(HydrationPaintWait, ReplacingTheRunReleasesAHeldWaitAsSuperseded)
{
    HydrationPaintWait wait([] {}, 500);
    auto slot = std::make_shared<int>(1);
    std::vector<Release> releases;
    wait.replaceRun(slot, std::make_shared<int>(2)); // nothing held: nothing released
    EXPECT_TRUE(releases.empty());
    wait.hold([&](Release reason) { releases.push_back(reason); });
    // An empty replacement also counts as a new run: the slot is cleared and the held wait is
    // released, before any loop turn.
    wait.replaceRun(slot, std::shared_ptr<int>());
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(releases, std::vector<Release>({ Release::superseded }));
}

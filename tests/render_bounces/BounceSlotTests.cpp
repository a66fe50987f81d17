// The render slot: admission, the queue behind a cancelled reap, cancellation,
// the worker-gone waits, the replacement hold, progress and destruction, with
// a render whose timing the test controls.
#include "tests/render_bounces/BounceFixture.h"
#include "tests/render_bounces/FakeRender.h"
#include "tests/support/WallClockScale.h"

#include "render/BounceCommands.h"

using namespace tarnvelle::test;

// Each test gets its own manager over the fixture's engine, an edit holding one track with a
// one-second sine region, and a fake render in place of the real one. Requests go through mix()
// and cancel(), whose Replies record how many answers came and what they said.
struct BounceSlot : BounceFixture
{
    // Held by pointer so that a test can destroy the manager in the middle of its run.
    std::unique_ptr<BounceManager> bounces = std::make_unique<BounceManager>(engine);
    FakeRender fake;

    void SetUp() override
    {
        BounceFixture::SetUp();
        const auto t = track();
        region(t, 0.0, 1.0, [](int i) { return sine(i); }, "sine");
        fake.install(*bounces);
    }

    Replies mix()
    {
        Replies r;
        // Start and end are both 0, yet the bounce spans the region's one second: the progress
        // test below reads a total of 1.0 plus this 1.0 second tail.
        bounces->bounceMixAsync(0, 0, 44100, 24, "wav", false, 1.0, {}, r.reply());
        return r;
    }

    Replies cancel()
    {
        Replies r;
        // This object is gone when cancel() returns, though the answer may come much later, so a
        // pending cancel cannot depend on it.
        tarnvelle::BounceCommands commands(*bounces, nullptr);
        EXPECT_TRUE(commands.tryDispatchAsync("bounce.cancel", {}, r.reply()));
        return r;
    }

    bool settle(const std::function<bool()>& done) { return runMessageLoopUntil(done, 10000); }
};

TEST_F(BounceSlot, OneBounceAtATimeAndTheNewestWaitsBehindACancelledReap)
{
    auto first = mix();
    // The count rises inside the render function, so from here the render has really begun and is
    // not merely admitted.
    ASSERT_TRUE(settle([&] { return fake.state->started == 1; }));
    auto second = mix();
    EXPECT_EQ(second.error(), "A bounce is already in progress");

    // This must precede the cancel: the render thread polls every millisecond and could otherwise
    // end before the checks on the waiting cancel.
    fake.state->letCancelEnd = false; // the cancelled render is slow to stop
    auto stop = cancel();
    EXPECT_EQ(first.error(), "Bounce cancelled");
    EXPECT_FALSE(stop.answered());

    // The queue holds one request: the third takes the place, then the fourth displaces it and the
    // third is answered with an error straight away.
    auto third = mix();
    EXPECT_FALSE(third.answered()); // queued
    auto fourth = mix();
    EXPECT_EQ(third.error(), "A newer bounce replaced this one");
    EXPECT_FALSE(fourth.answered());

    fake.state->letCancelEnd = true;
    ASSERT_TRUE(settle([&] { return stop.answered(); }));
    EXPECT_EQ(juce::JSON::toString(stop.first(), true), R"({"cancelled": true, "stopped": true})");
    ASSERT_TRUE(settle([&] { return fake.state->started == 2; })); // the fourth runs now
    fake.state->finish = true;
    ASSERT_TRUE(settle([&] { return fourth.answered(); }));
    EXPECT_TRUE((bool) fourth.first()["success"]) << juce::JSON::toString(fourth.first());
    // Pumping a little longer gives a wrongly repeated answer time to arrive before the counts are
    // checked.
    runMessageLoopFor(50);

    for (const auto* r : { &first, &second, &third, &fourth, &stop })
        EXPECT_EQ(r->count(), 1u);
    EXPECT_TRUE(bounces->isIdle());
}

TEST_F(BounceSlot, CancellingWhileIdleAnswersAtOnceAndTwoCancelsBothHearTheEnd)
{
    auto idle = cancel();
    ASSERT_EQ(idle.count(), 1u);
    EXPECT_EQ(juce::JSON::toString(idle.first(), true), R"({"cancelled": true, "stopped": true})");

    auto running = mix();
    ASSERT_TRUE(settle([&] { return fake.state->started == 1; }));
    fake.state->letCancelEnd = false;
    auto a = cancel();
    auto b = cancel();
    // Two cancels, but the bounce itself is answered once; both cancels stay open until the render
    // thread has ended.
    EXPECT_EQ(running.count(), 1u);
    EXPECT_FALSE(a.answered() || b.answered());
    fake.state->letCancelEnd = true;
    ASSERT_TRUE(settle([&] { return a.answered() && b.answered(); }));
    EXPECT_TRUE((bool) a.first()["stopped"]);
    EXPECT_TRUE((bool) b.first()["stopped"]);
}

TEST_F(BounceSlot, AStuckReapTimesOutEveryWaitAndDestructionLetsItGo)
{
    // A short time-out lets the stuck reap run out well inside the limit of settle().
    bounces->workerTimeoutMs = 150;
    auto running = mix();
    ASSERT_TRUE(settle([&] { return fake.state->started == 1; }));
    fake.state->letCancelEnd = false;

    auto stop = cancel();
    auto queued = mix();
    EXPECT_FALSE(queued.answered());
    ASSERT_TRUE(settle([&] { return stop.answered() && queued.answered(); }));
    EXPECT_FALSE((bool) stop.first()["stopped"]);
    EXPECT_EQ(queued.error(), "The cancelled bounce is still stopping; try again in a moment");
    EXPECT_FALSE(bounces->waitForHandleReaper(100));
    EXPECT_FALSE(bounces->isIdle());

    // Destruction neither pumps the loop nor blocks past the time-out.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    bounces.reset();
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - before, (double) tarnvelle::test::scaledMs(5000));

    // The let-go reaper finishes once the render does; its message finds nobody.
    fake.state->letCancelEnd = true;
    // The render thread holds its own share of the fake's state, so it can still count its end
    // after the manager is gone.
    ASSERT_TRUE(settle([&] { return fake.state->ended == 1; }));
    runMessageLoopFor(50);
}

TEST_F(BounceSlot, TheReplacementHoldRefusesUntilLifted)
{
    bounces->holdForSessionReplacement();
    // The reply is read with no pumping in between, so the refusal has to be given within the
    // call.
    EXPECT_EQ(mix().error(), "The session is being replaced; try again in a moment");

    // A request queued behind a cancelled reap meets the hold when the reap ends.
    bounces->liftSessionReplacementHold();
    auto running = mix();
    ASSERT_TRUE(settle([&] { return fake.state->started == 1; }));
    fake.state->letCancelEnd = false;
    bounces->cancelActiveRenderAsync();
    auto queued = mix();
    EXPECT_FALSE(queued.answered());
    bounces->holdForSessionReplacement();
    fake.state->letCancelEnd = true;
    ASSERT_TRUE(settle([&] { return queued.answered(); }));
    EXPECT_EQ(queued.error(), "The session is being replaced; try again in a moment");
    // Still 1: the queued request was refused before any render started for it.
    EXPECT_EQ(fake.state->started, 1);
}

TEST_F(BounceSlot, WaitingForTheReaperCompletesTheReapAndRefusesAReplacementInsideIt)
{
    EXPECT_TRUE(bounces->waitForHandleReaper(10)); // nothing to wait for

    auto running = mix();
    ASSERT_TRUE(settle([&] { return fake.state->started == 1; }));
    // Starts as true so that the check below also fails if the posted call never runs.
    bool nested = true;
    fake.state->letCancelEnd = false; // the outer wait is still running when the nested one comes
    // The posted call can run only while the message loop is pumped, which happens inside the wait
    // of cancelActiveRender(). The nested wait must return false there; only then is the render
    // allowed to end, which lets the outer wait succeed.
    juce::MessageManager::callAsync([&] {
        nested = bounces->waitForHandleReaper(1000);
        fake.state->letCancelEnd = true;
    });
    EXPECT_TRUE(bounces->cancelActiveRender());
    EXPECT_FALSE(nested); // a replacement started while the first one waited must not go ahead
    EXPECT_TRUE(bounces->isIdle());
    EXPECT_EQ(running.error(), "Bounce cancelled");
}

TEST_F(BounceSlot, MixProgressGrowsAndStaysBelowTheEnd)
{
    EXPECT_TRUE(bounces->getMixProgress().isVoid());
    auto running = mix();
    ASSERT_TRUE(settle([&] { return fake.state->started == 1; }));
    // The handle can be used here because its render keeps running until `finish` is set.
    auto* handle = fake.state->latest.load();
    const double total = 1.0 + 1.0; // the range plus the tail
    double last = -1.0;
    // At 1.0 the plain value would be 2.0 seconds, but the reported one stops at 0.99 * 2.0 =
    // 1.98, so progress does not show the end before the answer comes.
    for (const float fraction : { 0.0f, 0.25f, 0.5f, 1.0f })
    {
        handle->progress = fraction;
        const auto progress = bounces->getMixProgress();
        ASSERT_FALSE(progress.isVoid());
        EXPECT_EQ((double) progress["totalSeconds"], total);
        const double current = progress["currentSeconds"];
        EXPECT_GE(current, last);
        EXPECT_LE(current, 0.99 * total);
        last = current;
    }
    EXPECT_DOUBLE_EQ(last, 0.99 * total);
    EXPECT_TRUE(bounces->getStemsProgress().isVoid());
    fake.state->finish = true;
    ASSERT_TRUE(settle([&] { return running.answered(); }));
    EXPECT_TRUE(bounces->getMixProgress().isVoid());
}

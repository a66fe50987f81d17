// The device-action queue: merging, queueing, holds, refusals, settling,
// cancelling on close and the shutdown answer; every callback runs once.
#include "tests/engine_devices/SessionDeviceFixture.h"

using namespace tarnvelle::test;

namespace
{
// Keeps the answers given to one request, so that the size of results tells whether its callback
// ran and whether it ran more than once. The callback from add() holds a pointer to this object,
// which therefore has to outlive the request.
struct Calls
{
    std::vector<juce::var> results;
    EngineManager::DeviceActionCallback add()
    {
        return [this](const juce::var& r) { results.push_back(r); };
    }
};

// A plan that keeps the action in flight until the message loop turns.
EngineManager::PlanFunction settleFor(int ms)
{
    // The delay is captured by value because the engine may call the plan function after settleFor
    // has returned.
    return [ms]() -> std::optional<EngineManager::DeviceCreationPlan> {
        EngineManager::DeviceCreationPlan plan;
        plan.settleOnly = true;
        plan.settleMs = ms;
        return plan;
    };
}

// Builds an apply step that returns its text as the result and, given a list, also records the
// text there. The list shows which apply steps ran and in what order, separately from which
// callbacks were answered. It is held by raw pointer, so it has to outlive the action.
std::function<juce::var()> answer(const juce::String& text, std::vector<juce::String>* applied = nullptr)
{
    return [text, applied] {
        if (applied != nullptr)
            applied->push_back(text);
        return juce::var(text);
    };
}

using PipelineTest = SessionDeviceFixture;
} // namespace

TEST_F(PipelineTest, RequestsWithinOneHertzMergeIntoTheActionInFlightOthersQueue)
{
    struct Case
    {
        double secondRate;
        bool merges;
    };
    // The limit itself does not merge: 48000.5 is half a hertz from 48000 and merges, while
    // 48001.0 is exactly one hertz away and queues.
    for (auto c : { Case { 48000.0, true }, Case { 48000.5, true }, Case { 48001.0, false } })
    {
        std::vector<juce::String> applied;
        Calls first, second;
        // The settle plan is what leaves this action unfinished when the call returns. With an
        // empty plan function, as in the next test, it would be over before the second request
        // could meet it.
        engine().runDeviceActionAsync("probe", "a", "b", 48000.0, settleFor(1), answer("one", &applied), first.add());
        ASSERT_TRUE(engine().isDeviceActionInFlight());
        engine().runDeviceActionAsync("probe", "a", "b", c.secondRate, {}, answer("two", &applied), second.add());

        EXPECT_TRUE(runMessageLoopUntil([&] { return ! first.results.empty() && ! second.results.empty(); }));
        ASSERT_EQ(first.results.size(), 1u);
        ASSERT_EQ(second.results.size(), 1u) << c.secondRate;
        if (c.merges)
        {
            // A merged request loses its own apply step: "two" is never recorded, and the second
            // callback receives the first action's result.
            EXPECT_EQ(applied, std::vector<juce::String>({ "one" })) << c.secondRate;
            EXPECT_EQ(second.results[0].toString(), "one");
        }
        else
        {
            EXPECT_EQ(applied, std::vector<juce::String>({ "one", "two" }));
            EXPECT_EQ(second.results[0].toString(), "two");
            EXPECT_GE(log.count("[session-audio] Another device action is in flight; probe 'a' / 'b' runs after it"), 1);
        }
    }
}

TEST_F(PipelineTest, ARequestFromAResultCallbackQueuesAndStartsAfterTheCallbacks)
{
    std::vector<juce::String> order;
    Calls inner;
    // With an empty plan function the whole action runs inside this call, so the checks below it
    // need no message loop.
    engine().runDeviceActionAsync("outer", "in", "out", 0, {}, answer("outer"), [&](const juce::var&) {
        order.push_back("outer callback start");
        // The outer action still counts as in flight while its callbacks run. The inner request is
        // therefore queued, not nested, and its apply step is recorded after "outer callback end".
        engine().runDeviceActionAsync("inner", "x", "y", 0, {}, answer("inner", &order), inner.add());
        order.push_back("outer callback end");
    });
    EXPECT_EQ(order, std::vector<juce::String>({ "outer callback start", "outer callback end", "inner" }));
    ASSERT_EQ(inner.results.size(), 1u);
    EXPECT_EQ(log.count("[session-audio] Another device action is in flight; inner 'x' / 'y' runs after it"), 1);
}

TEST_F(PipelineTest, DuringABusyHoldOnlyTheHoldsOwnRequestsRun)
{
    bool busy = true;
    // The hold lasts while this function answers true. It reads busy by reference, so the test
    // ends the hold by changing the variable.
    const auto hold = engine().takeDeviceBusyHold([&] { return busy; });
    std::vector<juce::String> applied;
    Calls outside, own, stale;

    engine().runDeviceActionAsync("outside", "", "", 0, {}, answer("outside", &applied), outside.add());
    EXPECT_TRUE(outside.results.empty()) << "waits for the hold";

    EngineManager::DeviceActionOptions mine;
    mine.busyHoldId = hold;
    engine().runDeviceActionAsync("own", "", "", 0, {}, answer("own", &applied), own.add(), mine);
    EXPECT_EQ(own.results.size(), 1u) << "the hold's own request runs at once";

    EngineManager::DeviceActionOptions old;
    old.busyHoldId = hold + 7; // a hold that is not the active one counts as none
    engine().runDeviceActionAsync("stale", "", "", 0, {}, answer("stale", &applied), stale.add(), old);
    EXPECT_TRUE(stale.results.empty());

    // Setting a plain variable notifies nobody, so the queue needs a call that asks the hold's
    // function again. Here runQueuedSessionPrepare does that and starts the waiting requests in
    // the order they arrived.
    busy = false;
    engine().runQueuedSessionPrepare();
    EXPECT_EQ(applied, std::vector<juce::String>({ "own", "outside", "stale" }));
    EXPECT_EQ(engine().getDeviceBusyHoldId(), 0);
}

TEST_F(PipelineTest, RefusalsComeBeforeTheApplyStep)
{
    // A session-rate change queued before the edit was replaced.
    Calls calls;
    std::vector<juce::String> applied;
    // The settling action keeps the next request in the queue, so that the edit can be replaced
    // between queueing and applying.
    engine().runDeviceActionAsync("block", "", "", 0, settleFor(1), answer("block"), [](const juce::var&) {});
    EngineManager::DeviceActionOptions sameEdit;
    // Ties the request to the edit that was current when it was queued. The check comes when its
    // turn arrives, so the callback gets a cancelled answer and the apply step is skipped.
    sameEdit.requiresSameEdit = true;
    engine().runDeviceActionAsync("sessionSampleRate", "", "", 48000, {}, answer("applied", &applied), calls.add(),
                                  sameEdit);
    engine().createNewEdit();
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! calls.results.empty(); }));
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(juce::JSON::toString(calls.results[0], true),
              R"({"success": false, "cancelled": true, "error": "The session changed before this audio device change was applied."})");
    EXPECT_EQ(log.count("[session-audio] Device action sessionSampleRate not applied: The session changed"), 1);
}

TEST_F(PipelineTest, AKeepFunctionAnswersWhileNoSessionAudioIsOpen)
{
    Calls calls;
    std::vector<juce::String> applied;
    EngineManager::DeviceActionOptions options;
    // While no session audio is open, this function's value becomes the answer and the apply step
    // is not called. The answer is there as soon as the request returns.
    options.keepForNextOpen = [] { return juce::var("kept"); };
    engine().runDeviceActionAsync("preferredOutput", "", "Other Out", 0, {}, answer("applied", &applied), calls.add(),
                                  options);
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_EQ(calls.results[0].toString(), "kept");
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(framework().getCurrentAudioDevice(), nullptr) << "nothing opened";
}

TEST_F(PipelineTest, ClosingCancelsTheSessionActionsAndLetsTheOthersRun)
{
    Calls settle, session, buffer;
    // One action settles, with a session-scoped one and an ordinary one behind it, so closing has
    // to take out the middle request and keep its neighbours.
    engine().runDeviceActionAsync("bufferSize", "256", "", 0, settleFor(1), answer("buffer"), settle.add());
    engine().prepareSessionAudioDevicesAsync("In", "Out", 48000, session.add());
    engine().runDeviceActionAsync("bufferSize", "512", "", 0, {}, answer("buffer 512"), buffer.add());

    engine().closeSessionAudioDevices();
    // The cancelled request is answered within the close call, before the message loop turns,
    // while the other two are still pending.
    ASSERT_EQ(session.results.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(session.results[0], true),
              R"({"success": false, "cancelled": true, "error": "The session was closed before its audio devices opened."})");
    EXPECT_EQ(log.count("[session-audio] The session was closed; 1 session-scoped device action(s) cancelled"), 1);

    EXPECT_TRUE(runMessageLoopUntil([&] { return ! buffer.results.empty(); }));
    EXPECT_EQ(settle.results.size(), 1u);
    EXPECT_EQ(buffer.results.size(), 1u);
    // Counted again after the queue has drained, because an entry that was cancelled but left in
    // the queue would answer a second time.
    EXPECT_EQ(session.results.size(), 1u) << "answered once";
    EXPECT_EQ(framework().getCurrentAudioDevice(), nullptr);
}

TEST_F(PipelineTest, ReadinessReportsPreparingWhileAnActionIsInFlight)
{
    engine().runDeviceActionAsync("driverType", "x", "", 0, settleFor(5), answer("done"), [](const juce::var&) {});
    // The settle ends through the message loop, which has not turned yet, so the state read here
    // is that of an action still in flight.
    auto readiness = engine().getDeviceSetupReadiness();
    EXPECT_TRUE((bool) readiness["preparing"]);
    EXPECT_FALSE((bool) readiness["ready"]);
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! engine().isDeviceActionInFlight(); }));
    EXPECT_FALSE((bool) engine().getDeviceSetupReadiness()["preparing"]);
}

TEST_F(PipelineTest, AfterShutdownBeginsEveryRequestIsAnsweredAtOnceAndNothingQueuedStarts)
{
    std::vector<juce::String> applied;
    Calls queued, late;
    // Shutdown meets both kinds of pending work: an action that is settling and one queued behind
    // it.
    engine().runDeviceActionAsync("first", "", "", 0, settleFor(1), answer("first", &applied), [](const juce::var&) {});
    engine().runDeviceActionAsync("queued", "", "", 0, {}, answer("queued", &applied), queued.add());
    engine().prepareToShutdown();

    engine().runDeviceActionAsync("late", "", "", 0, {}, answer("late", &applied), late.add());
    ASSERT_EQ(late.results.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(late.results[0], true),
              R"({"success": false, "error": "The application is shutting down."})");
    // Far longer than the 1 ms settle, so an action that still went on after shutdown would have
    // left its text in applied.
    runMessageLoopFor(50);
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(queued.results.empty()) << "abandoned without a callback";
}

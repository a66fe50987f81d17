// The wake recovery's phases on stepped clocks: a jump of the wall clock
// starts the output check; a callback that resumes ends it quietly; one that
// does not has the page show its notice and the device reopened once; the
// dispatcher's gate holds while the device is rebuilt; reopen failures and a
// reopened device that never calls back end the recovery with their text.
#include "app/window/WakeRecovery.h"

#include <gtest/gtest.h>

using tarnvelle::WakeRecovery;
using Phase = tarnvelle::commands::WakeRecoveryState::Phase;

namespace
{
struct Machine
{
    double monotonic = 1000.0;
    juce::int64 wall = 1700000000000;
    bool running = true;
    bool contextReady = true;
    juce::int64 samples = 0;
    bool callbackAlive = true;
    juce::StringArray reopenAnswers; // one per reopen, "" for success
    int reopens = 0;
    juce::StringArray page, log;
    tarnvelle::commands::WakeRecoveryState state;
    WakeRecovery recovery { state, hooks() };

    WakeRecovery::Hooks hooks()
    {
        WakeRecovery::Hooks h;
        h.monotonicMs = [this] { return monotonic; };
        h.wallMs = [this] { return wall; };
        h.deviceRunning = [this] { return running; };
        h.callbackSamples = [this] { return samples; };
        h.playbackContextReady = [this] { return contextReady; };
        h.reopen = [this] {
            const auto answer = reopens < reopenAnswers.size() ? reopenAnswers[reopens] : juce::String();
            ++reopens;
            if (answer.isEmpty())
                callbackAlive = true; // a new device calls back
            return answer;
        };
        h.tellPage = [this](const juce::String& s, const juce::String& m) { page.add(s + (m.isNotEmpty() ? ": " + m : "")); };
        h.log = [this](const juce::String& line) { log.add(line); };
        return h;
    }

    // One 16 ms tick of the main timer; the callback runs on when alive.
    bool tick(double ms = 16.0)
    {
        monotonic += ms;
        wall += (juce::int64) ms;
        if (callbackAlive)
            samples += 512;
        return recovery.tick();
    }

    // The system sleeps between two ticks: the monotonic clock stands still.
    void sleepFor(juce::int64 ms) { wall += ms; }

    bool ticksUntil(const std::function<bool()>& done, int ticks = 2000)
    {
        for (int i = 0; i < ticks && ! done(); ++i)
            tick();
        return done();
    }
};
} // namespace

TEST(WakeRecovery, ACallbackThatResumesEndsTheCheckWithoutTheDevice)
{
    Machine m;
    m.tick();
    m.sleepFor(60000);
    EXPECT_FALSE(m.tick()) << "the check lets the timer run on";
    EXPECT_TRUE(m.log.joinIntoString("\n").contains("the system slept"));
    EXPECT_TRUE(m.ticksUntil([&] { return m.state.getPhase() == Phase::idle; }, 5));
    EXPECT_EQ(m.reopens, 0);
    EXPECT_TRUE(m.page.isEmpty());

    // A late tick (a busy message thread) is no wake.
    m.monotonic += 20000;
    m.wall += 20000;
    m.tick();
    EXPECT_EQ(m.state.getPhase(), Phase::idle);
}

TEST(WakeRecovery, ADeadCallbackIsRecoveredOnceThePageShowsItsNotice)
{
    Machine m;
    m.tick();
    m.callbackAlive = false;
    m.sleepFor(3600000);
    m.tick();
    ASSERT_EQ(m.state.getPhase(), Phase::outputCheck);
    ASSERT_TRUE(m.ticksUntil([&] { return m.state.isRecovering(); }));
    EXPECT_GE(m.monotonic, 1000.0 + WakeRecovery::outputCheckMs) << "the callback had its chance";
    EXPECT_EQ(m.page, juce::StringArray({ "recovering: The audio device stopped while the computer slept. Reconnecting it..." }));
    EXPECT_EQ(m.state.getPhase(), Phase::waitingForAcknowledgement);
    EXPECT_FALSE(m.state.gateRefusal("transport.play").isVoid()) << "the gate holds";
    EXPECT_TRUE(m.tick()) << "the timer does nothing else";

    m.state.acknowledgeFromPage();
    m.tick();
    EXPECT_EQ(m.state.getPhase(), Phase::reopeningDevice);
    m.tick();
    EXPECT_EQ(m.reopens, 1);
    ASSERT_TRUE(m.ticksUntil([&] { return m.state.getPhase() == Phase::idle; }));
    EXPECT_EQ(m.reopens, 1);
    EXPECT_EQ(m.page[1], "recovered");
    EXPECT_TRUE(m.state.gateRefusal("transport.play").isVoid());
    EXPECT_FALSE(m.state.isAcknowledged());
}

TEST(WakeRecovery, WithoutAnAnswerFromThePageTheDeviceIsReopenedAfterASecond)
{
    Machine m;
    m.tick();
    m.callbackAlive = false;
    m.sleepFor(60000);
    ASSERT_TRUE(m.ticksUntil([&] { return m.state.getPhase() == Phase::waitingForAcknowledgement; }));
    const auto asked = m.monotonic;
    ASSERT_TRUE(m.ticksUntil([&] { return m.reopens == 1; }));
    EXPECT_GE(m.monotonic - asked, WakeRecovery::acknowledgementMs);
    EXPECT_TRUE(m.ticksUntil([&] { return m.state.getPhase() == Phase::idle; }));
}

TEST(WakeRecovery, FailuresEndTheRecoveryWithTheirText)
{
    struct Case
    {
        const char* what;
        std::function<void(Machine&)> arrange;
        const char* page;
    };
    const Case cases[] = {
        { "the reopen fails", [](Machine& m) { m.reopenAnswers.add("No active session audio device to recover"); },
          "failed: The audio device could not be reconnected: No active session audio device to recover" },
        { "no playback context for the reopened device", [](Machine& m) { m.contextReady = false; },
          "failed: The audio device could not be reconnected: Timed out waiting for the reopened audio device and playback context" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Machine m;
        c.arrange(m);
        m.tick();
        m.callbackAlive = false;
        m.sleepFor(60000);
        m.tick();
        m.state.acknowledgeFromPage();
        ASSERT_TRUE(m.ticksUntil([&] { return m.page.size() == 2; }));
        EXPECT_EQ(m.page[1], c.page);
        EXPECT_EQ(m.state.getPhase(), Phase::idle);
        EXPECT_EQ(m.reopens, 1) << "reopened once";
        EXPECT_TRUE(m.log.joinIntoString("\n").contains("[wake-recovery] Recovery failed: "));
    }

    // No device running at the wake: nothing to check.
    Machine m;
    m.running = false;
    m.tick();
    m.sleepFor(60000);
    m.tick();
    EXPECT_EQ(m.state.getPhase(), Phase::idle);
    EXPECT_TRUE(m.page.isEmpty());
}

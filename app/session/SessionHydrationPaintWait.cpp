/*
 * Holds one function at a time until the page has answered with the matching token and a settle
 * time has passed. An expired bound, an unseen window or a newer hold releases it earlier, with
 * the reason passed along. The timers reach the shared state through weak pointers and compare
 * tokens, so one that outlives its hold or the object does nothing.
 */
#include "app/session/HydrationPaintWait.h"

#include <juce_events/juce_events.h>

#include <cmath>

namespace tarnvelle
{
HydrationPaintWait::HydrationPaintWait(std::function<void()> flushPresentation, int boundMilliseconds, int settleMilliseconds)
    : flush(std::move(flushPresentation)), boundMs(boundMilliseconds), settleMs(settleMilliseconds),
      state(std::make_shared<State>())
{
    state->now = [] { return juce::Time::getMillisecondCounterHiRes(); };
}

int HydrationPaintWait::hold(Held function)
{
    if (state->token != 0)
        releaseHeld(*state, Release::superseded);

    const int token = state->tokenCounter + 1;
    state->tokenCounter = token;
    state->token = token;
    state->answered = false;
    state->held = std::move(function);
    armBound(state, token, state->now() + boundMs, juce::jmax(1, boundMs));
    if (state->unseen != nullptr)
        armUnseenCheck(state, token);
    return token;
}

bool HydrationPaintWait::acknowledge(int token)
{
    if (token <= 0 || token != state->token || state->answered)
        return false;

    // Set before the flush and the settling, so a second answer with the same token is refused.
    // The bound stays armed, and a settle time that runs past it ends as boundExpired.
    state->answered = true;
    flushNow();
    if (settleMs < 1)
        releaseHeld(*state, Release::painted);
    else
        armSettle(state, token, state->now() + settleMs, settleMs);
    return true;
}

void HydrationPaintWait::releaseHeld(Release reason)
{
    releaseHeld(*state, reason);
}

void HydrationPaintWait::releaseHeld(State& s, Release reason)
{
    // The state is cleared before the call because the held function may start a new hold, which
    // clearing afterwards would wipe out.
    auto held = std::move(s.held);
    s.held = nullptr;
    s.token = 0;
    s.answered = false;
    if (held != nullptr)
        held(reason);
}

void HydrationPaintWait::armBound(std::weak_ptr<State> weak, int token, double deadlineMs, int delayMs)
{
    juce::Timer::callAfterDelay(delayMs, [weak, token, deadlineMs] {
        auto s = weak.lock();
        if (s == nullptr || s->token != token)
            return;
        // A timer that fires early is armed again for the rest: 3.2 ms left gives another 4 ms,
        // while 0.5 ms or less counts as reached.
        const double remaining = deadlineMs - s->now();
        if (remaining > 0.5)
            armBound(weak, token, deadlineMs, juce::jmax(1, (int) std::ceil(remaining)));
        else
            releaseHeld(*s, Release::boundExpired);
    });
}

void HydrationPaintWait::armUnseenCheck(std::weak_ptr<State> weak, int token)
{
    juce::Timer::callAfterDelay(100, [weak, token] {
        auto s = weak.lock();
        if (s == nullptr || s->token != token || s->unseen == nullptr)
            return;
        if (s->unseen())
            releaseHeld(*s, Release::windowHidden);
        else
            armUnseenCheck(weak, token);
    });
}

void HydrationPaintWait::armSettle(std::weak_ptr<State> weak, int token, double deadlineMs, int delayMs)
{
    juce::Timer::callAfterDelay(delayMs, [weak, token, deadlineMs] {
        auto s = weak.lock();
        if (s == nullptr || s->token != token || ! s->answered)
            return;
        const double remaining = deadlineMs - s->now();
        if (remaining > 0.5)
            armSettle(weak, token, deadlineMs, juce::jmax(1, (int) std::ceil(remaining)));
        else
            releaseHeld(*s, Release::painted);
    });
}
} // namespace tarnvelle

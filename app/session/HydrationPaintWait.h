#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <utility>

namespace tarnvelle
{
// Holds one plug-in instantiation of a session restore until the page says it
// has painted the plug-in's name in its progress dialog, or a bound passes, or
// a newer restore or a hidden window makes the wait pointless. Exactly one
// wait is held at a time; every wait gets a fresh token. Message thread only.
class HydrationPaintWait
{
public:
    enum class Release
    {
        painted = 0,
        boundExpired = 1,
        superseded = 2,
        windowHidden = 3
    };

    using Held = std::function<void(Release)>;

    struct State
    {
        int tokenCounter = 0;
        int token = 0;
        bool answered = false;
        Held held;
        std::function<double()> now;
        std::function<bool()> unseen;
    };

    HydrationPaintWait(std::function<void()> flushPresentation, int boundMilliseconds, int settleMilliseconds = 0);

    int getBoundMs() const noexcept { return boundMs; }
    int getSettleMs() const noexcept { return settleMs; }
    void flushNow() const
    {
        if (flush)
            flush();
    }

    // Holds the function under a new token (a wait still held is first
    // released as superseded); answers the token.
    int hold(Held function);
    // The page's answer: true when it named the held, unanswered token.
    bool acknowledge(int token);
    // Releases the held wait, if any, with the reason.
    void releaseHeld(Release reason);
    bool isHolding() const noexcept { return state->token != 0; }
    int getHeldToken() const noexcept { return state->token; }

    // Stores the new run in the slot (dropping the old one) and releases a held
    // wait as superseded, so the dropped run notices at its next step.
    template <typename Run>
    void replaceRun(std::shared_ptr<Run>& slot, std::shared_ptr<Run> newRun)
    {
        slot = std::move(newRun);
        if (state->token != 0)
            releaseHeld(Release::superseded);
    }

    // The clock of the bound and settle steps (high-resolution milliseconds).
    void setClock(std::function<double()> clock) { state->now = std::move(clock); }
    // Asked every tenth of a second while a wait is held: true when nobody
    // can see the page, which then releases the wait as hidden. The window's
    // own events do not always say so: the framework hears of a minimise only
    // when the window next moves, which a window manager need not make it do.
    void setUnseenCheck(std::function<bool()> check) { state->unseen = std::move(check); }

private:
    static void releaseHeld(State& state, Release reason);
    static void armBound(std::weak_ptr<State> state, int token, double deadlineMs, int delayMs);
    static void armSettle(std::weak_ptr<State> state, int token, double deadlineMs, int delayMs);
    static void armUnseenCheck(std::weak_ptr<State> state, int token);

    std::function<void()> flush;
    int boundMs;
    int settleMs;
    std::shared_ptr<State> state;
};
} // namespace tarnvelle

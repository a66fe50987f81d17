/*
 * Polls the hooks in a fixed order until one ends the wait, so a finished scan wins over a quit
 * seen in the same round.
 */
#include "app/boot/SplashScanWait.h"

namespace tarnvelle
{
SplashScanWait::Outcome SplashScanWait::run(const Hooks& hooks)
{
    const auto start = hooks.now();
    bool offered = false;

    for (;;)
    {
        const auto elapsed = hooks.now() - start;

        if (! hooks.stillScanning())
            return { Result::finished, elapsed };

        if (hooks.quitRequested())
            return { Result::quit, elapsed };

        if (offered && hooks.continueChosen())
            return { Result::continueInBackground, elapsed };

        // At 4990 ms nothing is offered; the first round from 5000 ms offers once.
        if (! offered && elapsed >= continueOfferDelayMs)
        {
            hooks.offerContinue();
            offered = true;
        }

        hooks.pump();
    }
}
} // namespace tarnvelle

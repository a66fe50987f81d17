#pragma once

#include <functional>

namespace tarnvelle
{
// The wait of the boot while a plug-in scan runs on the splash. Written
// against six functions so that its timing can be driven by a fake clock.
struct SplashScanWait
{
    // The continue button is never offered before this much scanning.
    static constexpr double continueOfferDelayMs = 5000.0;

    struct Hooks
    {
        std::function<double()> now;            // monotonic milliseconds
        std::function<bool()> stillScanning;    // the scanner's busy flag
        std::function<bool()> quitRequested;
        std::function<bool()> continueChosen;
        std::function<void()> offerContinue;
        std::function<void()> pump;             // run the message loop up to 30 ms
    };

    enum class Result
    {
        finished,
        quit,
        continueInBackground
    };

    struct Outcome
    {
        Result result;
        double elapsedMs;
    };

    static Outcome run(const Hooks& hooks);
};

// A scan of more than 8 files with an existing cache never blocks the boot:
// it runs in the background after the window shows.
inline bool pluginScanDeferredToBackground(int filesToScan, bool firstScan)
{
    return filesToScan > 8 && ! firstScan;
}
} // namespace tarnvelle

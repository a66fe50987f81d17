/*
 * Checks the decisions taken while the application starts: how long the splash screen waits for a
 * plugin scan, when a scan moves to the background, and which delays the environment sets. The
 * waiting loops get their clock, pump and conditions as hooks, so seconds of waiting pass without
 * real time, and the clock only moves when the loop pumps. The last device test is the exception:
 * it scans with a real JUCE device manager and runs the message loop against a real deadline.
 */
#include "app/boot/AudioDevicePreScan.h"
#include "app/boot/BootConfiguration.h"
#include "app/boot/SplashScanWait.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tarnvelle::SplashScanWait;

namespace
{
// A splash scan wait on a fake clock: each pump advances the clock by 30 ms.
struct FakeScanWait
{
    // Starts away from zero, so a wait that took the clock's reading for the elapsed time would
    // give wrong figures.
    double clock = 1000.0;
    int pumps = 0;
    // Stays negative until the offer is made.
    double offeredAt = -1;
    int offers = 0;
    std::function<bool(double elapsed)> scanning = [](double) { return true; };
    std::function<bool(double elapsed)> quit = [](double) { return false; };
    bool continueChosen = false;

    // Wires the fields to the hooks and runs the wait to its end. The starting time is captured by
    // value, so the predicates receive the time elapsed since this call. Only pump advances the
    // clock; a wait that did not pump would never see a condition based on time change.
    SplashScanWait::Outcome run()
    {
        const double start = clock;
        SplashScanWait::Hooks hooks;
        hooks.now = [this] { return clock; };
        hooks.stillScanning = [this, start] { return scanning(clock - start); };
        hooks.quitRequested = [this, start] { return quit(clock - start); };
        hooks.continueChosen = [this] { return continueChosen; };
        hooks.offerContinue = [this, start] {
            offeredAt = clock - start;
            ++offers;
        };
        hooks.pump = [this] {
            clock += 30.0;
            ++pumps;
        };
        return SplashScanWait::run(hooks);
    }
};
} // namespace

// In steps of 30 ms the first reading at or past 5,000 is 167 × 30 = 5,010 ms, so the offer must
// fall within one step of the limit. The choice is set from the start and must have no effect
// until then.
TEST(SplashScanWait, ContinueIsNeverOfferedBefore5000ms)
{
    FakeScanWait wait;
    wait.continueChosen = true; // the user would press at once if they could
    const auto outcome = wait.run();

    EXPECT_EQ(outcome.result, SplashScanWait::Result::continueInBackground);
    EXPECT_EQ(wait.offers, 1);
    EXPECT_GE(wait.offeredAt, 5000.0);
    EXPECT_LT(wait.offeredAt, 5030.0);
    // Pressing ends the wait at the next pass after the offer.
    EXPECT_NEAR(outcome.elapsedMs, wait.offeredAt + 30.0, 0.001);
}

TEST(SplashScanWait, EndsOnFinishQuitOrNeverWhileScanning)
{
    {
        FakeScanWait wait;
        // The scan ends long before 5,000 ms, so the wait finishes without an offer.
        wait.scanning = [](double elapsed) { return elapsed < 300.0; };
        const auto outcome = wait.run();
        EXPECT_EQ(outcome.result, SplashScanWait::Result::finished);
        EXPECT_EQ(wait.offers, 0);
    }
    {
        FakeScanWait wait;
        // Quitting at 6,000 ms comes after the offer, which shows that an unanswered offer does
        // not end the wait.
        wait.quit = [](double elapsed) { return elapsed >= 6000.0; };
        const auto outcome = wait.run();
        EXPECT_EQ(outcome.result, SplashScanWait::Result::quit);
        EXPECT_EQ(wait.offers, 1); // offered, never chosen
        EXPECT_GE(outcome.elapsedMs, 6000.0);
    }
}

TEST(SplashScanWait, ScanDecisionDefersOnlyLargeScansWithACache)
{
    struct Case
    {
        int files;
        bool firstScan;
        bool deferred;
    };
    // The limit lies between 8 and 9 files. Nine files are deferred when an earlier scan exists,
    // but not on a first scan.
    const Case cases[] = { { 8, false, false }, { 9, false, true }, { 9, true, false }, { 0, true, false }, { 0, false, false }, { 500, false, true } };
    for (const auto& c : cases)
        EXPECT_EQ(tarnvelle::pluginScanDeferredToBackground(c.files, c.firstScan), c.deferred) << c.files << " " << c.firstScan;
}

TEST(BootConfiguration, StackSampleThresholdFromEnvironment)
{
    struct Case
    {
        const char* value;
        double threshold;
    };
    // Blanks around a number are ignored, and a value under 50 is raised to 50, as 20 is. Unset,
    // blank and negative values, and text that is not a plain decimal number, such as 1e3 or 2.5s,
    // give the default of 2,000.
    const Case cases[] = {
        { nullptr, 2000.0 }, { "", 2000.0 }, { "  ", 2000.0 }, { "20", 50.0 },   { "1e3", 2000.0 },
        { "-5", 2000.0 },    { " 3000 ", 3000.0 }, { "75.5", 75.5 }, { "abc", 2000.0 }, { " 10 ", 50.0 }, { "2.5s", 2000.0 }, { "-100", 2000.0 },
    };
    for (const auto& c : cases)
    {
        const auto config = tarnvelle::bootStackSamplerConfig(c.value);
        EXPECT_DOUBLE_EQ(config.thresholdMs, c.threshold) << (c.value != nullptr ? c.value : "<unset>");
        // The variable's text changes the threshold alone; the interval and both sample limits
        // stay fixed.
        EXPECT_DOUBLE_EQ(config.intervalMs, 1000.0);
        EXPECT_EQ(config.maxSamplesPerPhase, 15);
        EXPECT_EQ(config.maxSamplesPerProfile, 40);
    }
}

// The variable is read anew on each call, so every change below takes effect at once. Zero is a
// valid delay, while a negative or blank value falls back to 3,000 ms. The variable is removed at
// both ends because the environment belongs to the whole process.
TEST(BootConfiguration, LaunchProbeDelay)
{
    const char* name = "TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS";
    unsetenv(name);
    EXPECT_DOUBLE_EQ(tarnvelle::bootLaunchProbeDelayMs(), 3000.0);
    setenv(name, "250", 1);
    EXPECT_DOUBLE_EQ(tarnvelle::bootLaunchProbeDelayMs(), 250.0);
    setenv(name, "0", 1);
    EXPECT_DOUBLE_EQ(tarnvelle::bootLaunchProbeDelayMs(), 0.0);
    setenv(name, "-1", 1);
    EXPECT_DOUBLE_EQ(tarnvelle::bootLaunchProbeDelayMs(), 3000.0);
    setenv(name, "   ", 1);
    EXPECT_DOUBLE_EQ(tarnvelle::bootLaunchProbeDelayMs(), 3000.0);
    unsetenv(name);
}

TEST(AudioDevicePreScan, WarnsEvery15SecondsWhileWaiting)
{
    double clock = 0;
    int pumps = 0;
    testing::internal::CaptureStderr();
    // The hooks are the clock, the pump and the end condition, in that order. Steps of 16 ms end
    // the wait at 31,008 ms, past the warnings due at 15 and 30 s but short of the one at 45 s.
    const auto waited = tarnvelle::AudioDevicePreScan::waitUntilDone(
        { [&] { return clock; }, [&] { clock += 16.0; ++pumps; }, [&] { return clock >= 31000.0; } });
    const auto err = testing::internal::GetCapturedStderr();

    EXPECT_GE(waited, 31000.0);
    EXPECT_NE(err.find("audio device pre-scan still running after 15s (worker wedged in device enumeration?)"), std::string::npos);
    EXPECT_NE(err.find("still running after 30s"), std::string::npos);
    EXPECT_EQ(err.find("after 45s"), std::string::npos);
}

TEST(AudioDevicePreScan, ScansTheAlsaTypesOfARealDeviceManager)
{
    juce::AudioDeviceManager manager;
    // Declared after the manager it points to, so it is destroyed first.
    tarnvelle::AudioDevicePreScan preScan(&manager);
    // The loop gives up after 20 s, so a scan that hangs fails the test instead of blocking it.
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (! preScan.isDone() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_TRUE(preScan.isDone());

    // Without a manager there is nothing to scan, and it is done from the start.
    tarnvelle::AudioDevicePreScan nothing(nullptr);
    EXPECT_TRUE(nothing.isDone());
}

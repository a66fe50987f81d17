/*
 * Scans the audio device types on a worker thread and lets another thread wait for the end. The
 * worker and its owner share one atomic flag, set after the last type has been scanned. The wait
 * itself is static and sees the worker only through its hooks.
 */
#include "app/boot/AudioDevicePreScan.h"

#include <iostream>

namespace tarnvelle
{
namespace
{
class PreScanThread : public juce::Thread
{
public:
    PreScanThread(juce::AudioDeviceManager& m, std::atomic<bool>& d) : juce::Thread("AudioDevicePreScan"), manager(m), done(d) {}

    void run() override
    {
        // Creates the types the framework's way when they were never scanned.
        auto& types = manager.getAvailableDeviceTypes();
        for (auto* type : types)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            type->scanForDevices();
            std::cout << "[Tarnvelle][startup] scanned '" << type->getTypeName() << "' devices in "
                      << juce::roundToInt(juce::Time::getMillisecondCounterHiRes() - start) << "ms" << std::endl;
        }
        done.store(true);
    }

private:
    juce::AudioDeviceManager& manager;
    std::atomic<bool>& done;
};
} // namespace

AudioDevicePreScan::AudioDevicePreScan(juce::AudioDeviceManager* manager)
{
    if (manager == nullptr)
    {
        // With nothing to scan the flag is set here, or a waiter would loop forever.
        done.store(true);
        return;
    }
    worker = std::make_unique<PreScanThread>(*manager, done);
    if (! worker->startThread())
    {
        worker.reset();
        // No thread will run to set the flag after a failed start, so it is set here.
        done.store(true);
    }
}

AudioDevicePreScan::~AudioDevicePreScan()
{
    // A wedged enumeration is never killed; it is left to finish.
    if (worker != nullptr && ! worker->waitForThreadToExit(0))
        worker.release();
}

double AudioDevicePreScan::waitUntilDone(const WaitHooks& hooks)
{
    const auto start = hooks.now();
    double nextWarningAt = 15000.0;
    double waited = 0;

    while (! hooks.isDone())
    {
        hooks.pump();
        waited = hooks.now() - start;
        // Catches up after a long pump: at 31000 ms it warns for the 15000 and 30000 marks, and
        // the next mark is 45000.
        while (waited >= nextWarningAt)
        {
            std::cerr << "[Tarnvelle][lifecycle] WARNING: audio device pre-scan still running after "
                      << (long long) (waited / 1000.0) << "s (worker wedged in device enumeration?)" << std::endl;
            nextWarningAt += 15000.0;
        }
    }
    return hooks.now() - start;
}
} // namespace tarnvelle

#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>

namespace tarnvelle
{
// Scans the audio device types of a device manager on a worker thread, so
// the first device enumeration (slow on some systems) happens while the
// splash shows. Each type's scan is timed and reported on stdout.
class AudioDevicePreScan
{
public:
    // Starts the worker; a null manager is done at once.
    explicit AudioDevicePreScan(juce::AudioDeviceManager* manager);
    ~AudioDevicePreScan();

    bool isDone() const { return done.load(); }

    // Waits on the message thread, turning the loop in 16 ms slices, until
    // the worker is done; warns on stderr every 15,000 ms. Answers the
    // milliseconds waited. The clock and the pump are injectable for tests.
    struct WaitHooks
    {
        std::function<double()> now;      // wall clock in ms
        std::function<void()> pump;       // run the loop up to 16 ms
        std::function<bool()> isDone;
    };
    static double waitUntilDone(const WaitHooks& hooks);

private:
    std::atomic<bool> done { false };
    std::unique_ptr<juce::Thread> worker;
};
} // namespace tarnvelle

#pragma once

#include "plugins/scan/WorkerProcessCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>
#include <functional>

namespace tarnvelle::pluginscan
{
class ScanCustomScanner;

// The clocks a file's wait reads; tests replace them to play a sleep of the
// machine, a clock jump or a time-out without waiting for one.
struct ScanClocks
{
    std::function<double()> monotonicMs;      // high-resolution, never jumps
    std::function<juce::int64()> wallMs;      // the system clock
    std::function<void(int)> sleepMs;

    static ScanClocks system();
    // What waits use; a test installs its own and restores system() after.
    static ScanClocks& current();
};

// The application side of one scan worker process: launches it, sends SCAN
// requests and waits for the FOUND that answers each, noticing a crash, a
// time-out and a sleep or clock jump.
class ScanCoordinator : public WorkerProcessCoordinator
{
public:
    ScanCoordinator() = default;
    ~ScanCoordinator() override;

    // True once a worker is launched and connected. The warning is shown the
    // first time a launch of this coordinator fails.
    bool ensureChildProcessLaunched(const juce::File& executable, const std::function<void()>& showLaunchWarning);
    bool sendScanRequest(const juce::String& formatName, const juce::String& fileOrIdentifier, int requestId);
    bool waitForReply(int requestId, const juce::String& fileOrIdentifier, juce::OwnedArray<juce::PluginDescription>& results,
                      ScanCustomScanner& scanner, const juce::String& formatName, double timeoutMs);

    void stopWorker();

    std::atomic<bool> launched { false }, crashed { false }, timedOut { false }, workerReplied { false };

private:
    void handleMessageFromWorker(const juce::MemoryBlock&) override;
    void handleConnectionLost() override;
    std::unique_ptr<juce::XmlElement> takeReply(int requestId);

    juce::CriticalSection repliesLock;
    std::deque<std::unique_ptr<juce::XmlElement>> replies;
    bool hasShownLaunchWarning = false;
};
} // namespace tarnvelle::pluginscan

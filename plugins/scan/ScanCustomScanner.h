#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace audioengine
{
class Engine;
}

namespace tarnvelle::pluginscan
{
class ScanCoordinator;

// The known-plug-in list's scanner: hands every VST3 and VST file to a scan
// worker process, so a plug-in that crashes or hangs costs one file, never
// the application. What happened to a failed file is left in the plug-in
// manager's workerScanOutcome:
//   0 answered, 1 timed out, 2 crashed, 3 no worker answer, 4 cancelled,
//   5 interrupted by a sleep or clock change.
class ScanCustomScanner : public juce::KnownPluginList::CustomScanner
{
public:
    explicit ScanCustomScanner(audioengine::Engine&);
    ~ScanCustomScanner() override;

    // Installs a scanner on the engine's list and the manager's cancel hook.
    static void installOn(audioengine::Engine&);

    bool findPluginTypesFor(juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>& results,
                            const juce::String& fileOrIdentifier) override;
    void scanFinished() override;
    bool shouldAbortScan() const;
    // Keeps the reason a file's library did not load for the scan's record.
    void noteLoadError(const juce::String& error);

    std::atomic<bool> cancelRequested { false };
    bool scanInterrupted = false;

private:
    void scanInProcess(juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>&, const juce::String&);
    void storeOutcome(int code);

    audioengine::Engine& engine;
    std::unique_ptr<ScanCoordinator> masterProcess;
};
} // namespace tarnvelle::pluginscan

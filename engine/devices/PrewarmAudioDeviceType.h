#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Stands in the engine's device manager for one of the framework's driver
// types. Every device of the session is built here, so the open summary can
// count and time what was built on the message thread; a device built ahead
// of time on a worker for the same names (held, or kept for a rate
// comparison) is handed out instead. The slot below is shared with those
// workers and used only under the lock; a device is deleted only after the
// lock is released, because closing one may take long.
class PrewarmAudioDeviceType : public juce::AudioIODeviceType,
                               private juce::AudioIODeviceType::Listener
{
public:
    // Asked first for the default device; an answer below 0 leaves it to the wrapped type.
    using DefaultDeviceRule = std::function<int(bool forInput)>;

    explicit PrewarmAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType> inner);
    ~PrewarmAudioDeviceType() override;

    void setDefaultDeviceRule(DefaultDeviceRule rule) { defaultDeviceRule = std::move(rule); }
    juce::AudioIODeviceType& getInner() const { return *inner; }

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames) const override { return inner->getDeviceNames(wantInputNames); }
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override { return inner->getIndexOfDevice(device, asInput); }
    bool hasSeparateInputsAndOutputs() const override { return inner->hasSeparateInputsAndOutputs(); }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

    // A device built ahead of time for (output, input); the slot takes it over.
    void holdDevice(std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                    const juce::String& inputName, int requestId, bool standby);
    bool holdsDevice(int requestId) const;
    // The request id of the held device, -1 when none is held.
    int getHeldRequestId() const;
    // Drops the held device of a cancelled action; an id below 0 drops any.
    void discardPrewarmedDevice(int requestId);
    // Drops a held standby device (built at launch) and counts the release.
    void releaseStandbyDevice();
    int getStandbyReleaseCount() const noexcept { return standbyReleaseCounter.load(); }

    // Worker builds in progress defer scans until the last one ends.
    void beginPrewarm() { ++buildsInProgress; }
    void endPrewarm();

    //==============================================================================
    // The worker side. Builds of one (output, input) pair never overlap: each
    // waits while the pair is being built elsewhere.

    // Builds through the wrapped type, counted as a build in progress.
    std::unique_ptr<juce::AudioIODevice> buildOnWorker(const juce::String& outputName, const juce::String& inputName);
    // A device built for a rate comparison, handed out to an open of exactly its names.
    void keepProbeDevice(std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                         const juce::String& inputName, int requestId);
    int getNumProbeDevices() const;

    // A device action's worker: waits for the pair, takes over a standby
    // device of exactly these names (null when there is none) and marks the
    // pair as being built.
    std::unique_ptr<juce::AudioIODevice> beginActionBuild(const juce::String& outputName, const juce::String& inputName);
    // Unmarks the pair and holds the device for the action, unless a newer
    // action's device is held already (then this one is dropped).
    void endActionBuild(std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                        const juce::String& inputName, int requestId);

    // The launch worker: false when a device is held or standby devices were
    // released since `releaseCount`; otherwise marks the pair.
    bool beginStandbyBuild(const juce::String& outputName, const juce::String& inputName, int releaseCount);
    // Unmarks the pair and holds the device as the standby device; false (the
    // device dropped) when another device is held or a release happened.
    bool endStandbyBuild(std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                         const juce::String& inputName, int releaseCount);
    // Opening the standby device for a chosen session: takes it (null when it
    // is gone or released) and marks it as being opened.
    std::unique_ptr<juce::AudioIODevice> beginStandbyOpen(const juce::String& outputName, const juce::String& inputName,
                                                          int releaseCount);
    bool endStandbyOpen(std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                        const juce::String& inputName, int releaseCount);
    // An open standby device taken out to be closed on a worker; a standby
    // device being opened is told to close when its open ends.
    std::unique_ptr<juce::AudioIODevice> takeOpenStandbyDevice();
    bool holdsStandbyDevice() const;

    // The open summary's counters, read and reset together.
    struct Counters
    {
        int claimed = 0, created = 0;
        double creationMs = 0.0;
    };
    Counters takeCounters();

private:
    std::unique_ptr<juce::AudioIODeviceType> inner;
    DefaultDeviceRule defaultDeviceRule;

    mutable std::mutex lock;
    std::unique_ptr<juce::AudioIODevice> heldDevice;
    juce::String heldOutputName, heldInputName;
    int heldRequestId = 0;
    bool heldStandby = false;

    std::vector<std::pair<juce::String, juce::String>> pairsBeingBuilt;
    std::condition_variable slotChanged;
    bool standbyBeingOpened = false;
    struct ProbeDevice
    {
        juce::String outputName, inputName;
        int requestId = 0;
        std::unique_ptr<juce::AudioIODevice> device;
    };
    std::vector<ProbeDevice> probeDevices;

    std::atomic<int> standbyReleaseCounter { 0 };
    std::atomic<int> buildsInProgress { 0 };
    std::atomic<bool> scanDeferred { false };
    std::atomic<int> deferredScanCount { 0 };
    Counters counters;

    bool isBeingBuilt(const juce::String& outputName, const juce::String& inputName) const;
    void waitWhileBeingBuilt(std::unique_lock<std::mutex>&, const juce::String& outputName, const juce::String& inputName);
    void unmarkBeingBuilt(const juce::String& outputName, const juce::String& inputName);

    void audioDeviceListChanged() override;
    void notifyListenersOnMessageThread();
    void runDeferredScan();

    JUCE_DECLARE_WEAK_REFERENCEABLE(PrewarmAudioDeviceType)
};

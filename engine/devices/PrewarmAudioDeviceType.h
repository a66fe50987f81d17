#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Stands in the engine's device manager for one of the framework's driver
// types. Every device of the session is built here, so the open summary can
// count and time what was built on the message thread; a device built ahead
// of time for the same names would be handed out instead. On this platform
// nothing is built ahead, so the wrapper forwards, builds on demand, counts
// and logs.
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
    // Drops the held device of a cancelled action; an id below 0 drops any.
    void discardPrewarmedDevice(int requestId);
    // Drops a held standby device (built at launch) and counts the release.
    void releaseStandbyDevice();
    int getStandbyReleaseCount() const noexcept { return standbyReleaseCounter.load(); }

    // Worker builds in progress defer scans until the last one ends.
    void beginPrewarm() { ++buildsInProgress; }
    void endPrewarm();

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

    std::atomic<int> standbyReleaseCounter { 0 };
    std::atomic<int> buildsInProgress { 0 };
    std::atomic<bool> scanDeferred { false };
    std::atomic<int> deferredScanCount { 0 };
    Counters counters;

    void audioDeviceListChanged() override;
    void notifyListenersOnMessageThread();
    void runDeferredScan();

    JUCE_DECLARE_WEAK_REFERENCEABLE(PrewarmAudioDeviceType)
};

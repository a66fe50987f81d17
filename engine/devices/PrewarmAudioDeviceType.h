#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

// Wraps one device type of the engine's device manager so that the session
// audio code can choose its default device and warm devices up before use.
class PrewarmAudioDeviceType : public juce::AudioIODeviceType,
                               private juce::AudioIODeviceType::Listener
{
public:
    // Given the wrapped type's own default index, answers the index to use.
    using DefaultDeviceRule = std::function<int(const juce::AudioIODeviceType& inner, bool forInput, int innerDefault)>;

    explicit PrewarmAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType> inner);
    ~PrewarmAudioDeviceType() override;

    void setDefaultDeviceRule(DefaultDeviceRule rule) { defaultDeviceRule = std::move(rule); }
    juce::AudioIODeviceType& getInner() const { return *inner; }

    void scanForDevices() override { inner->scanForDevices(); }
    juce::StringArray getDeviceNames(bool wantInputNames) const override { return inner->getDeviceNames(wantInputNames); }
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override { return inner->getIndexOfDevice(device, asInput); }
    bool hasSeparateInputsAndOutputs() const override { return inner->hasSeparateInputsAndOutputs(); }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
    {
        return inner->createDevice(outputDeviceName, inputDeviceName);
    }

private:
    std::unique_ptr<juce::AudioIODeviceType> inner;
    DefaultDeviceRule defaultDeviceRule;

    void audioDeviceListChanged() override { callDeviceChangeListeners(); }
};

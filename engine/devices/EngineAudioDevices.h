#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace audioengine
{
class DeviceManager;
class PropertyStorage;
}

// The session's view of the engine layer's device manager: the framework
// device manager, the device types it can create and the record adjustment
// setting.
class EngineAudioDevices
{
public:
    EngineAudioDevices(audioengine::PropertyStorage& storage, audioengine::DeviceManager& engineDevices);

    juce::AudioDeviceManager& getAudioDeviceManager();
    audioengine::DeviceManager& getEngineDeviceManager() { return engineDevices; }

    // The usual types of this host (ALSA on Linux), not yet added anywhere.
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types);

    // Milliseconds by which takes are moved; negative values count as 0.
    double getRecordAdjustmentMs() const;

    // Names of the input devices the engine lists (none until a device opens).
    juce::StringArray getInputDeviceNames() const;

    // Finishes pending device-list updates.
    void handleUpdateNowIfNeeded();

    void closeDevices();

private:
    audioengine::PropertyStorage& storage;
    audioengine::DeviceManager& engineDevices;
};

#include "engine/devices/EngineAudioDevices.h"

#include "audioengine/engine/PropertyStorage.h"

EngineAudioDevices::EngineAudioDevices(audioengine::PropertyStorage& s) : storage(s) {}

void EngineAudioDevices::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    deviceManager.createAudioDeviceTypes(types);
}

double EngineAudioDevices::getRecordAdjustmentMs() const
{
    return juce::jmax(0.0, (double) storage.getProperty("recordAdjustmentMs", 0.0));
}

juce::StringArray EngineAudioDevices::getInputDeviceNames() const
{
    juce::StringArray names;
    if (auto* device = deviceManager.getCurrentAudioDevice())
        if (device->getActiveInputChannels().countNumberOfSetBits() > 0)
            names.add(device->getName());
    return names;
}

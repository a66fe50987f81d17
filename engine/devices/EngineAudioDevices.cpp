/*
 * Forwards the session's device calls to the engine layer's device manager, which it holds by
 * reference, so that manager must outlive this object.
 */
#include "engine/devices/EngineAudioDevices.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/PropertyStorage.h"

EngineAudioDevices::EngineAudioDevices(audioengine::PropertyStorage& s, audioengine::DeviceManager& d)
    : storage(s), engineDevices(d)
{
}

juce::AudioDeviceManager& EngineAudioDevices::getAudioDeviceManager()
{
    return engineDevices.getAudioDeviceManager();
}

void EngineAudioDevices::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    engineDevices.createAudioDeviceTypes(types);
}

double EngineAudioDevices::getRecordAdjustmentMs() const
{
    return engineDevices.getRecordAdjustmentMs();
}

// The list holds at most one name, that of the open device, and only while it has active input
// channels: an output-only device gives an empty list.
juce::StringArray EngineAudioDevices::getInputDeviceNames() const
{
    juce::StringArray names;
    if (auto* device = engineDevices.getAudioDeviceManager().getCurrentAudioDevice())
        if (device->getActiveInputChannels().countNumberOfSetBits() > 0)
            names.add(device->getName());
    return names;
}

void EngineAudioDevices::handleUpdateNowIfNeeded()
{
    engineDevices.handleUpdateNowIfNeeded();
}

void EngineAudioDevices::closeDevices()
{
    engineDevices.closeDevices();
}

// What a preferred-device or driver-type change needs from the device-action
// queue before it is applied. The plans only read the current setup; the one
// step a driver-type plan hands over (closing the open device) runs later.
#include "engine/devices/DeviceManager.h"

#include "engine/EngineManager.h"

using tarnvelle::sessionaudio::logDeviceLine;

juce::String DeviceManager::resolvePreferredDevice(bool isInput, const juce::String& deviceId) const
{
    if (isInput && deviceId == "__none__")
        return {};
    if (deviceId.isNotEmpty())
        return deviceId; // a named device is not checked against the list here
    auto* type = frameworkManager().getCurrentDeviceTypeObject();
    if (type == nullptr)
        return {};
    const auto names = type->getDeviceNames(isInput);
    const auto index = type->getDefaultDeviceIndex(isInput);
    return juce::isPositiveAndBelow(index, names.size()) ? names[index] : juce::String();
}

std::optional<DeviceManager::DeviceCreationPlan> DeviceManager::planPreferredDeviceChange(bool isInput,
                                                                                          const juce::String& deviceId) const
{
    auto& manager = frameworkManager();
    auto* type = manager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return std::nullopt;

    const auto setup = manager.getAudioDeviceSetup();
    const auto& in = setup.inputDeviceName;
    const auto& out = setup.outputDeviceName;
    const bool separate = type->hasSeparateInputsAndOutputs();

    DeviceCreationPlan plan;
    plan.deviceType = type;
    if (isInput && deviceId == "__none__")
    {
        if (! separate || in.isEmpty())
            return std::nullopt;
        plan.outputName = out;
        plan.label = out;
        return plan;
    }

    const auto resolved = resolvePreferredDevice(isInput, deviceId);
    if (resolved.isEmpty() || resolved == (isInput ? in : out))
        return std::nullopt;

    plan.inputName = isInput || ! separate ? resolved : in;
    plan.outputName = ! isInput || ! separate ? resolved : out;
    plan.label = resolved;
    return plan;
}

std::optional<DeviceManager::DeviceCreationPlan> DeviceManager::planDriverTypeChange(const juce::String& type)
{
    auto& manager = frameworkManager();
    const auto oldType = manager.getCurrentAudioDeviceType();
    if (type.isEmpty() || type == oldType || manager.getCurrentAudioDevice() == nullptr)
        return std::nullopt;
    auto* newType = engineManager.findDeviceTypeByName(type);
    if (newType == nullptr)
        return std::nullopt;

    // The old device closes first, then the queue waits before the new type opens.
    DeviceCreationPlan plan;
    plan.deviceType = newType;
    plan.settleOnly = true;
    plan.settleMs = 1500;
    plan.beforeCreate = [this, alive = alive, oldType, type] {
        if (! *alive)
            return;
        engineManager.rememberCurrentDriverTypeNames();
        if (auto* edit = engineManager.getEdit())
            edit->getTransport().freePlaybackContext();
        logDeviceLine("[session-audio] Closing the '" + oldType + "' device before switching to '" + type + "'");
        frameworkManager().closeAudioDevice();
    };
    return plan;
}

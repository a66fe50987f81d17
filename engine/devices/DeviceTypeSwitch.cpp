/*
 * Moves the framework manager to a named driver type in three steps: it selects the type and
 * checks that the switch took, fills empty device names with the type's defaults, then opens at
 * the session's rate with one possible retry.
 */
#include "engine/devices/DeviceTypeSwitch.h"

namespace tarnvelle
{
juce::String switchDeviceType(juce::AudioDeviceManager& manager, const juce::String& typeName, double sessionRate)
{
    if (manager.getCurrentAudioDeviceType() != typeName)
        manager.setCurrentAudioDeviceType(typeName, true);
    if (manager.getCurrentAudioDeviceType() != typeName)
        return "The audio driver \"" + typeName + "\" isn't available on this computer.";

    auto setup = manager.getAudioDeviceSetup();
    if (auto* type = manager.getCurrentDeviceTypeObject())
        for (const bool isInput : { false, true })
        {
            auto& name = isInput ? setup.inputDeviceName : setup.outputDeviceName;
            const auto names = type->getDeviceNames(isInput);
            const auto index = type->getDefaultDeviceIndex(isInput);
            if (name.isEmpty() && juce::isPositiveAndBelow(index, names.size()))
                name = names[index];
        }

    // Read before the overwrite, since the retry needs it.
    const auto ownRate = setup.sampleRate;
    if (sessionRate > 0)
        setup.sampleRate = sessionRate;
    // The framework skips an unchanged setup while a device is open: close it
    // so the attempt at the session rate reports its own error.
    manager.closeAudioDevice();
    auto error = manager.setAudioDeviceSetup(setup, true);
    // With ownRate 44100 and sessionRate 48000, a failed open is tried again at 44100. Rates less
    // than 1 Hz apart get no retry, as it would repeat the same attempt.
    if ((error.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr) && sessionRate > 0
        && std::abs(ownRate - sessionRate) >= 1.0)
    {
        setup.sampleRate = ownRate;
        error = manager.setAudioDeviceSetup(setup, true);
    }
    return error;
}
} // namespace tarnvelle

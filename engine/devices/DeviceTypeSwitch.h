#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace tarnvelle
{
// Switches the framework device manager to another driver type and opens it
// at the session's rate, retrying at the type's own last rate when that
// fails. The framework's own switch takes no rate and drops the open error;
// this answers the error of the last attempt ("" when a device opened).
// Message thread. A device still open is closed, and the framework then
// waits 1,500 ms before the new type opens.
juce::String switchDeviceType(juce::AudioDeviceManager& manager, const juce::String& typeName, double sessionRate);
} // namespace tarnvelle

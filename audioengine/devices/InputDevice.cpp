/*
 * Keeps an input's on/off state in the engine's property storage under a key ending in its device
 * ID, so a device constructed later with the same ID starts as setEnabled left it.
 */
#include "audioengine/devices/InputDevice.h"

#include "audioengine/engine/Engine.h"

namespace audioengine
{
InputDevice::InputDevice (Engine& e, juce::String n, juce::String id, Type t)
    : engine (e), name (std::move (n)), deviceID (std::move (id)), type (t)
{
    enabled = (bool) engine.getPropertyStorage().getProperty ("inputDeviceEnabled_" + deviceID, true);
}

void InputDevice::setEnabled (bool b)
{
    // exchange answers the previous value, so setting the state it already has neither writes
    // storage nor notifies listeners.
    if (enabled.exchange (b) != b)
    {
        saveProps();
        changed();
    }
}

void InputDevice::saveProps()
{
    engine.getPropertyStorage().setProperty ("inputDeviceEnabled_" + deviceID, isEnabled());
}

juce::Result InputDevice::refuseRecorderBeyond (int maxConsumers) const
{
    return juce::Result::fail ("More than " + juce::String (maxConsumers) + " tracks record from " + name
                               + " at once. Disarm some of them, then press Record again.");
}
} // namespace audioengine

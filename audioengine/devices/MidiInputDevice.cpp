/*
 * Passes each message of an enabled MIDI input to its listeners, then its removable consumers,
 * then the merged input, all on the calling thread. The merge and replace options live in property
 * storage under the device ID, so their getters read them afresh.
 */
#include "audioengine/devices/MidiInputDevice.h"

#include "audioengine/engine/Engine.h"

namespace audioengine
{
MidiInputDevice::MidiInputDevice (Engine& e, juce::String n, juce::String id, Type t)
    : InputDevice (e, std::move (n), std::move (id), t)
{
}

// The port calls back into this object, so it stops before the listeners and consumers are
// destroyed.
MidiInputDevice::~MidiInputDevice() { closePort(); }

bool MidiInputDevice::addListener (Listener* l)
{
    if (l == nullptr)
        return false;

    const juce::SpinLock::ScopedLockType sl (addLock);
    auto count = numListeners.load();

    // Checked before the capacity, so adding a listener again succeeds even with all places taken.
    for (int i = 0; i < count; ++i)
        if (listeners[(size_t) i].load() == l)
            return true;

    if (count >= maxListeners)
        return false;

    // Publish the pointer before the count, so the input thread never sees an empty slot.
    listeners[(size_t) count].store (l);
    numListeners.store (count + 1);
    return true;
}

void MidiInputDevice::handleIncomingMidiMessage (const juce::MidiMessage& m)
{
    // A disabled input keeps its messages from the merged input too, which also applies its own
    // enabled state.
    if (! isEnabled())
        return;

    auto count = numListeners.load();

    for (int i = 0; i < count; ++i)
        if (auto* l = listeners[(size_t) i].load())
            l->handleIncomingMidiMessage (m);

    consumers.forEach ([&m] (Consumer& c) { c.handleIncomingMidiMessage (m); });

    if (auto* merged = mergedInput.load())
        merged->handleIncomingMidiMessage (m);
}

bool MidiInputDevice::mergeRecordings() const
{
    return (bool) engine.getPropertyStorage().getProperty ("midiInMergeRecordings_" + deviceID, true);
}

void MidiInputDevice::setMergeRecordings (bool b)
{
    engine.getPropertyStorage().setProperty ("midiInMergeRecordings_" + deviceID, b);
    changed();
}

bool MidiInputDevice::replaceExisting() const
{
    return (bool) engine.getPropertyStorage().getProperty ("midiInReplaceExisting_" + deviceID, false);
}

void MidiInputDevice::setReplaceExisting (bool b)
{
    engine.getPropertyStorage().setProperty ("midiInReplaceExisting_" + deviceID, b);
    changed();
}

void MidiInputDevice::openPort (const juce::String& identifier)
{
    // Closing first means a failed open leaves no port, not the earlier one.
    closePort();
    port = juce::MidiInput::openDevice (identifier, this);

    if (port != nullptr)
        port->start();
}

void MidiInputDevice::closePort()
{
    if (port != nullptr)
    {
        port->stop();
        port.reset();
    }
}
} // namespace audioengine

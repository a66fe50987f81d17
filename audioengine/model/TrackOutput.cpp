/*
 * Stores a track's routing as one of two properties on a single device node: dest holds a track
 * ID, name holds a device name. Each setter removes the other property, and the getters look at
 * dest first. A missing node or an empty name without dest means the default device.
 */
#include "audioengine/model/TrackOutput.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"

namespace audioengine
{
TrackOutput::TrackOutput (AudioTrack& t) : owner (t) {}

juce::ValueTree TrackOutput::getDeviceState() const
{
    return owner.state.getChildWithName (IDs::OUTPUTDEVICES).getChildWithName (IDs::DEVICE);
}

juce::ValueTree TrackOutput::getOrCreateDeviceState()
{
    auto devices = owner.state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr);
    return devices.getOrCreateChildWithName (IDs::DEVICE, nullptr);
}

void TrackOutput::setOutputToDefaultDevice()
{
    setOutputByName ({});
}

void TrackOutput::setOutputToTrack (AudioTrack* t)
{
    // Routing a track to itself would feed its output back into its input, so it counts as the
    // default.
    if (t == nullptr || t == &owner)
    {
        setOutputToDefaultDevice();
        return;
    }

    auto d = getOrCreateDeviceState();

    if (d.hasProperty (IDs::name))
        d.removeProperty (IDs::name, nullptr);

    if (d.getProperty (IDs::dest).toString() != t->itemID.toString())
        d.setProperty (IDs::dest, t->itemID.toString(), nullptr);
}

void TrackOutput::setOutputByName (const juce::String& name)
{
    // No node already means the default, so none is created just to say so.
    if (name.isEmpty() && ! getDeviceState().isValid())
        return;

    auto d = getOrCreateDeviceState();

    // A leftover dest would take precedence over the new name.
    if (d.hasProperty (IDs::dest))
        d.removeProperty (IDs::dest, nullptr);

    if (d.getProperty (IDs::name).toString() != name || ! d.hasProperty (IDs::name))
        d.setProperty (IDs::name, name, nullptr);
}

juce::String TrackOutput::getOutputName() const
{
    if (auto* dest = getDestinationTrack())
        return dest->getName();

    // Also reached when dest names a track that can't be found; setOutputToTrack removed the name,
    // so this gives "". isOutputDisconnected() tells that case from the default.
    return getDeviceState().getProperty (IDs::name).toString();
}

bool TrackOutput::usesDefaultDevice() const
{
    auto d = getDeviceState();
    return ! d.hasProperty (IDs::dest) && d.getProperty (IDs::name).toString().isEmpty();
}

AudioTrack* TrackOutput::getDestinationTrack() const
{
    auto id = EditItemID::fromProperty (getDeviceState(), IDs::dest);

    if (id.isInvalid() || id == owner.itemID)
        return nullptr;

    // The cast turns a track of another kind, such as the master, into null.
    return dynamic_cast<AudioTrack*> (owner.edit.findTrackForID (id));
}

bool TrackOutput::outputsToDestTrack (const AudioTrack& t) const
{
    return getDestinationTrack() == &t;
}

bool TrackOutput::isOutputDisconnected() const
{
    auto d = getDeviceState();

    if (d.hasProperty (IDs::dest))
        return getDestinationTrack() == nullptr;

    return d.getProperty (IDs::name).toString() == noOutputName;
}
} // namespace audioengine

/*
 * Lets a track's output stand in as an input device. Audio segments reach the consumers straight
 * through the base class's deliverToConsumers, so deliverInput's channel selection plays no part.
 * Both devices listen to the track's state from construction to destruction, which keeps their
 * names current and requires the track to outlive them.
 */
#include "audioengine/devices/TrackOutputInputDevice.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/Track.h"

namespace audioengine
{
TrackOutputInputDevice::TrackOutputInputDevice (Track& t)
    : WaveInputDevice (t.edit.engine, t.getName(), "trackOutput_" + t.itemID.toString(), { 0, 1 }, trackAudioOutput),
      track (t)
{
    track.state.addListener (this);
}

TrackOutputInputDevice::~TrackOutputInputDevice()
{
    track.state.removeListener (this);
}

// Compares addresses, since the ID lookup may find nothing or another object with the same ID.
bool TrackOutputInputDevice::isTrackInEdit() const
{
    return track.edit.findTrackForID (track.itemID) == &track;
}

juce::String TrackOutputInputDevice::getEffectiveFileMask() const
{
    if (getRecordingFileMask().isNotEmpty())
        return getRecordingFileMask();

    auto& devices = engine.getDeviceManager();

    // Asks for the other device's own mask, not its effective one, so borrowing stops after one
    // step. The cast yields null when no wave input is found.
    if (auto* d = dynamic_cast<WaveInputDevice*> (devices.findInputDeviceForID (devices.getDefaultWaveInDeviceID())))
        return d->getRecordingFileMask();

    return {};
}

void TrackOutputInputDevice::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // The device is called what the track is called.
    if (v == track.state && property == IDs::name)
        name = track.getName();
}

// The view borrows the caller's pointers: two channels must stay valid until this returns.
void TrackOutputInputDevice::deliverTrackOutput (const float* const* channels, int numFrames, bool playing,
                                                 juce::int64 editSample) noexcept
{
    InputBufferView view;
    view.channels = channels;
    view.numChannels = 2;
    view.numFrames = numFrames;
    view.hasOwnTime = true;
    view.playing = playing;
    view.editSample = editSample;
    deliverToConsumers (view);
}

//==============================================================================
TrackMidiOutputInputDevice::TrackMidiOutputInputDevice (Track& t)
    : InputDevice (t.edit.engine, t.getName(), "trackMidiOutput_" + t.itemID.toString(), trackMidiOutput), track (t)
{
    track.state.addListener (this);
}

TrackMidiOutputInputDevice::~TrackMidiOutputInputDevice()
{
    track.state.removeListener (this);
}

void TrackMidiOutputInputDevice::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // Listeners also hear changes in child trees, whose names must not rename the device.
    if (v == track.state && property == IDs::name)
        name = track.getName();
}
} // namespace audioengine

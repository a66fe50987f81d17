#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace audioengine
{
class AudioTrack;

// Where a track's signal goes: the default device (the master), a named
// device, "(no output)", or another track. Stored as OUTPUTDEVICES/DEVICE.
class TrackOutput
{
public:
    static constexpr const char* noOutputName = "(no output)";

    explicit TrackOutput (AudioTrack&);

    void setOutputToDefaultDevice();
    void setOutputToTrack (AudioTrack*);
    void setOutputByName (const juce::String&);

    // The destination track's name, the device name, or "" for the default.
    juce::String getOutputName() const;
    bool usesDefaultDevice() const;
    // Only a real other audio track of the edit; null otherwise.
    AudioTrack* getDestinationTrack() const;
    bool outputsToDestTrack (const AudioTrack&) const;
    // "(no output)", or a destination track that no longer exists.
    bool isOutputDisconnected() const;

    AudioTrack& owner;

private:
    juce::ValueTree getDeviceState() const;
    juce::ValueTree getOrCreateDeviceState();
};
} // namespace audioengine

#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

// Plays streamed audio (live previews) beside the engine on its device manager.
// Until a stream source exists it never attaches a callback.
class StreamingPreviewPlayer
{
public:
    explicit StreamingPreviewPlayer(juce::AudioDeviceManager& devices) : deviceManager(devices) {}

    bool isPlaying() const noexcept { return false; }
    void stop() noexcept {}

private:
    juce::AudioDeviceManager& deviceManager;
};

#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

// The voice that sounds note previews outside the edit. It runs as an audio
// callback of the engine's device manager beside the engine's own.
class MidiPreviewSynth : public juce::AudioIODeviceCallback
{
public:
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    // Ends the sounding preview note, if any.
    void stopNote() { activeNote.store(-1); }
    bool isNoteActive() const { return activeNote.load() >= 0; }

private:
    std::atomic<int> activeNote { -1 };
};

#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

// The voice that sounds note previews on tracks without a usable instrument:
// a few decaying partials with a short attack. It runs as an audio callback
// of the engine's device manager beside the engine's own. The message thread
// writes the note, level and gate and bumps the serial; every new serial
// restarts the voice from silence on the audio thread.
class MidiPreviewSynth : public juce::AudioIODeviceCallback
{
public:
    ~MidiPreviewSynth() override = default;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override;
    void audioDeviceStopped() override;

    // Message thread: sounds the note at velocity ÷ 127 (both already clamped).
    void startNote(int noteNumber, int velocity);
    // Ends the sounding note, if any.
    void stopNote() { gate.store(false); }
    bool isNoteActive() const { return gate.load(); }
    int getNote() const { return note.load(); }

private:
    std::atomic<int> note { 60 };
    std::atomic<float> level { 0.75f };
    std::atomic<bool> gate { false };
    std::atomic<juce::int64> noteSerial { 0 };

    // Audio thread only.
    juce::int64 seenSerial = 0;
    double sampleRate = 44100.0;
    double phase = 0.0;
    float envelope = 0.0f;
    double samplesSinceStart = 0.0;
};

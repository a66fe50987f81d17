#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

class LiveAudioBuffer;

// Plays a growing LiveAudioBuffer (a live stream still arriving) beside the
// engine on its device manager, with linear interpolation from the buffer's
// rate to the device's. The callback shares only atomics with the message
// thread; a seek while playing is handed over and taken at the next block. A
// buffer that stops growing leaves the preview silent without ending it;
// only a complete buffer ends it.
class StreamingPreviewPlayer : public juce::AudioIODeviceCallback
{
public:
    explicit StreamingPreviewPlayer(juce::AudioDeviceManager& devices);
    ~StreamingPreviewPlayer() override;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}
    void audioDeviceError(const juce::String&) override {}

    //==============================================================================
    // Message thread.

    // Plays the buffer from this frame (the live-stream manager starts streams).
    void start(std::shared_ptr<LiveAudioBuffer> buffer, double startFrame);
    void pause() noexcept { playing.store(false); }
    void resume() noexcept;
    void seek(double seconds);
    // Detaches and forgets the buffer.
    void stop();

    bool isPlaying() const noexcept { return playing.load(); }
    bool hasEnded() const noexcept { return ended.load(); }
    bool hasBuffer() const noexcept { return buffer != nullptr; }
    const std::shared_ptr<LiveAudioBuffer>& getBuffer() const noexcept { return buffer; }
    // Fractional frames of the buffer.
    double getPosition() const noexcept { return position.load(); }
    double getDeviceRate() const noexcept { return deviceRate.load(); }
    bool isAttached() const noexcept { return attached; }

private:
    juce::AudioDeviceManager& deviceManager;
    std::shared_ptr<LiveAudioBuffer> buffer;
    std::atomic<LiveAudioBuffer*> audioBuffer { nullptr };
    std::atomic<bool> playing { false }, ended { false };
    std::atomic<double> position { 0.0 };
    std::atomic<double> pendingSeek { -1.0 };
    std::atomic<double> deviceRate { 44100.0 };
    bool attached = false;

    JUCE_DECLARE_NON_COPYABLE(StreamingPreviewPlayer)
};

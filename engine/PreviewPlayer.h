#pragma once

#include "audioengine/engine/AudioFileOpener.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

class EngineManager;

namespace juce
{
class AudioFormatReader;
}

namespace audioengine
{
class ClipReadAhead;
}

// Plays an audio file (or the audio part of a saved multipart reply) outside
// the edit, straight into the engine's device, from a start second. A
// "PreviewRead" thread decodes 32,768 frames ahead into a ring; the audio
// callback copies out of it and converts the file's rate to the device's by
// linear interpolation. The two sides share only atomics: the callback never
// locks, allocates or waits, and when the ring does not yet hold the frames
// it needs (just after a seek) it plays silence and holds its position.
class PreviewPlayer : private juce::AudioIODeviceCallback
{
public:
    static constexpr int readAheadFrames = 32768;

    explicit PreviewPlayer(EngineManager& engine);
    ~PreviewPlayer() override;

    // Starts the file from startSec (clamped to the file); false when neither
    // the file nor its multipart audio part is audio that an import would
    // take (getRefusal() then says why).
    bool play(const juce::File& file, double startSec);
    // Why the last play() refused the file, as an import of it would say,
    // with "Preview" for "Clip"; empty after a start.
    juce::String getRefusal(const juce::String& path) const;
    // Halts where it is; the preview stays loaded and attached.
    void pause() noexcept { playing.store(false); }
    void resume() noexcept;
    void seek(double seconds);
    // Stops, detaches and releases the file.
    void stop();

    bool isLoaded() const noexcept { return loaded != nullptr; }
    bool isPlaying() const noexcept { return playing.load(); }
    // The next read position reached the end of the file.
    bool hasEnded() const noexcept;
    // Whole frames played so far ÷ the file's rate.
    double getCurrentTimeSec() const noexcept;
    double getDuration() const noexcept { return duration; }
    double getFileRate() const noexcept;
    bool isAttached() const noexcept { return attached; }

    // The read-ahead thread (tests wait for it to settle).
    juce::TimeSliceThread& getReadThread() noexcept { return readThread; }

private:
    struct Loaded;
    struct ReadClient;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}

    audioengine::AudioFileOpener::Result openReader(const juce::File& file);

    EngineManager& engineManager;
    juce::TimeSliceThread readThread { "PreviewRead" };
    std::unique_ptr<Loaded> loaded;
    std::unique_ptr<ReadClient> readClient;
    std::atomic<Loaded*> audioLoaded { nullptr };
    juce::AudioBuffer<float> scratch;   // audio thread only
    std::atomic<bool> playing { false };
    std::atomic<double> position { 0.0 };      // file frames
    std::atomic<double> pendingSeek { -1.0 };  // file frames; -1 none
    std::atomic<double> deviceRate { 44100.0 };
    double duration = 0.0;
    audioengine::AudioFileOpener::Problem refusedFor = audioengine::AudioFileOpener::Problem::none;
    juce::String refusal;
    bool attached = false;

    JUCE_DECLARE_NON_COPYABLE(PreviewPlayer)
};

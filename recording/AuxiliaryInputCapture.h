#pragma once

#include "platform/FileWrite.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

class EngineManager;

// Records the open device's inputs straight to a 24-bit WAV file, outside the
// timeline and without a track: an extra device callback hands the first one
// or two input channels to a threaded writer. Begin and finish run on the
// message thread, the callback on the audio thread.
class AuxiliaryInputCapture : public juce::AudioIODeviceCallback
{
public:
    explicit AuxiliaryInputCapture(EngineManager& engineManagerToUse);
    ~AuxiliaryInputCapture() override;

    // False with the reason in `error` when no capture could start.
    bool begin(juce::String& error);
    // Ends the capture: the file's description, or void when none ran (or
    // with `discard`, which deletes the file), or {error} with why the file
    // could not be written whole (it is deleted then).
    juce::var finish(bool discard);
    bool isCapturing() const noexcept { return liveWriter.load() != nullptr; }

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels, float* const* outputs,
                                          int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    void audioDeviceError(const juce::String&) override {}

    // The folder captures go to (created 0700, private to this user); empty when none can be used.
    static juce::File captureFolder();

private:
    EngineManager& engine;
    juce::TimeSliceThread writerThread { "AuxInputWriter" };
    // The writer writes through this stream, which outlives it to say
    // whether every byte reached the disk.
    std::unique_ptr<tarnvelle::CheckedFileOutputStream> captureStream;
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> threadedWriter;
    std::atomic<juce::AudioFormatWriter::ThreadedWriter*> liveWriter { nullptr };
    std::atomic<juce::int64> framesCaptured { 0 };
    juce::File captureFile;
    double sampleRate = 0.0;
    std::atomic<int> channelCount { 1 };
    bool callbackRegistered = false;

    JUCE_DECLARE_NON_COPYABLE(AuxiliaryInputCapture)
};

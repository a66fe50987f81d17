#pragma once

#include "audioengine/devices/SteppedCallbackClock.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace audioengine
{
// A device type for test builds on machines without a sound card: named
// devices, scripted open failures, latencies and xruns, and a callback that
// either runs on its own thread paced by the clock or is stepped block by block
// by the test. Loopback copies the output back to the input after a delay.
class PacedAudioDeviceType : public juce::AudioIODeviceType
{
public:
    static constexpr const char* typeName = "Paced Test Device";

    struct Options
    {
        juce::StringArray outputNames { "Paced Output" }, inputNames { "Paced Input" };
        juce::Array<double> rates { 44100.0, 48000.0 };
        juce::Array<int> bufferSizes { 64, 128, 256, 512 };
        int numInputChannels = 2, numOutputChannels = 2;
        int inputLatency = 0, outputLatency = 0;
        // The type's name; several paced types can stand side by side.
        juce::String typeName { PacedAudioDeviceType::typeName };
        // Output or input device name to the error its open reports.
        std::map<juce::String, juce::String> openFailures;
        // Inputs that open without any active channel (another app holds them).
        juce::StringArray inputsWithoutChannels;
        // Paced: a thread calls back once per block, paced by the wall clock.
        // Stepped: nothing runs until the test calls step().
        bool paced = false;
        // Copies the output to the input, delayed by this many samples (-1: off).
        int loopbackDelay = -1;
        // Hears every block's output after the callback, on the device's thread
        // (a capture of what the device played).
        std::function<void (const juce::AudioBuffer<float>& output, int numChannels, int numSamples)> outputTap;
        // Runs first in createDevice, on the thread that builds the device: a
        // test makes a slow driver with it.
        std::function<void (const juce::String& outputName, const juce::String& inputName)> beforeCreate;
    };

    explicit PacedAudioDeviceType (Options);

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice*, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override;

    // The test devices' time, for the device manager's callback clock: it lives
    // as long as the type (so across reopened devices) and moves only when the
    // test advances it, whether blocks are stepped or paced.
    SteppedCallbackClock& getClock() noexcept { return clock; }

    Options options;

private:
    SteppedCallbackClock clock;
};

class PacedAudioDevice : public juce::AudioIODevice
{
public:
    PacedAudioDevice (const juce::String& outputName, const juce::String& inputName, PacedAudioDeviceType::Options);
    ~PacedAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override { return options.rates; }
    juce::Array<int> getAvailableBufferSizes() override { return options.bufferSizes; }
    int getDefaultBufferSize() override { return options.bufferSizes[juce::jmin (3, options.bufferSizes.size() - 1)]; }
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback*) override;
    void stop() override;
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return options.outputLatency; }
    int getInputLatencyInSamples() override { return options.inputLatency; }
    int getXRunCount() const noexcept override { return scriptedXRuns.load(); }

    //==============================================================================
    // Test controls. step() runs whole blocks on the calling thread.
    void step (int numBlocks = 1);
    // The next blocks' input: a function of the absolute input sample index.
    void setInputGenerator (std::function<float (int channel, juce::int64 sample)>);
    void setScriptedXRuns (int n) { scriptedXRuns = n; }
    // Reports an error to the callback and stops calling it, as a lost device does.
    void simulateDeviceLoss (const juce::String& error);
    // Stops calling back without a word, as a driver that did not survive a
    // system suspend does; the device still says it plays.
    void freezeCallbacks() noexcept { frozen = true; }
    juce::int64 getSamplesCalledBack() const { return samplesCalledBack.load(); }
    // Output of the last block, per channel.
    const juce::AudioBuffer<float>& getLastOutput() const { return outputBuffer; }

private:
    struct PacingThread;
    PacedAudioDeviceType::Options options;
    juce::String inputDeviceName;
    bool opened = false;
    double sampleRate = 44100.0;
    int bufferSize = 512;
    juce::BigInteger activeInputs, activeOutputs;
    juce::String lastError;
    std::atomic<int> scriptedXRuns { 0 };
    std::atomic<juce::int64> samplesCalledBack { 0 };
    std::atomic<bool> frozen { false };

    juce::CriticalSection callbackLock;   // a test device: the lock stands in for the driver's
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::AudioBuffer<float> inputBuffer, outputBuffer, loopbackRing;
    std::function<float (int, juce::int64)> inputGenerator;
    juce::int64 inputPosition = 0;
    int ringWrite = 0;
    std::unique_ptr<PacingThread> thread;

    void runBlock();
};
} // namespace audioengine

#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// Plays a test signal (noise with a train of sharp spikes) on every output
// while recording the summed inputs for 1.5 s; the offset at which the spike
// pattern reappears in the recording is the round trip in samples. An audio
// callback of the engine's device manager plus a 50 ms message-thread timer.
class LoopbackTester : public juce::AudioIODeviceCallback,
                       private juce::Timer
{
public:
    explicit LoopbackTester(juce::AudioDeviceManager& manager);
    ~LoopbackTester() override;

    // Message thread: the detected round trip, or nothing.
    std::function<void(std::optional<int>)> resultCallback;

    // Message thread: the counter the 8 s give-up is measured on; tests move it on
    // instead of waiting for a device that stopped calling back.
    std::function<juce::uint32()> millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };

    // Attaches to the device manager and starts a test with this signal.
    void start(juce::AudioBuffer<float> testSignal);
    void detach();

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override;

    // The spike positions of the test pattern: 26 positions from 0 to 15672.
    static std::vector<int> createSpikes();
    // Where the spike pattern starts in channel 0 of the buffer, or -1.
    static int findOffsetOfSpikes(const juce::AudioBuffer<float>& buffer);
    // The 16,000-sample test signal: noise with a spike pair 10 samples after each position.
    static juce::AudioBuffer<float> createSignal(juce::Random& random);

    // One timer tick, as the timer runs it.
    void tick() { timerCallback(); }

private:
    juce::AudioDeviceManager& deviceManager;
    bool attached = false;

    std::mutex lock; // guards everything below that the audio callback uses
    juce::AudioBuffer<float> signal, capture;
    double deviceRate = 0.0;
    int playPosition = 0, capturePosition = 0;
    bool running = false, armed = false;
    juce::uint32 startedAtMs = 0;

    void timerCallback() override;
};

#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>

// Watches whether the audio input the session wants actually delivers
// signal. The probe runs as an audio callback; the watchdog ticks every 250 ms.
class AudioInputHealth : private juce::Timer
{
public:
    struct Context
    {
        bool inputWanted = false;
        juce::String inputDeviceName;
        bool noInputDevice = false;
        bool wantedForArm = false;
        bool wantedForMonitor = false;
    };

    struct Notice
    {
        juce::String code, title, message;
    };

    // Counts the input blocks it sees; written on the audio thread.
    class InputSignalProbe : public juce::AudioIODeviceCallback
    {
    public:
        void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext&) override;
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

        std::atomic<juce::int64> blocksSeen { 0 };
    };

    AudioInputHealth() = default;
    ~AudioInputHealth() override;

    std::function<Context()> contextFunction;
    std::function<void(const Notice&)> noticeCallback;

    void attachProbe(juce::AudioDeviceManager& manager);
    void detachProbe();
    void startWatchdog() { startTimer(250); }
    void stopWatchdog() { stopTimer(); }
    bool isWatchdogRunning() const { return isTimerRunning(); }

    InputSignalProbe& getProbe() { return probe; }
    const Context& getLastContext() const { return lastContext; }

private:
    InputSignalProbe probe;
    juce::AudioDeviceManager* attachedTo = nullptr;
    Context lastContext;

    void timerCallback() override;
};

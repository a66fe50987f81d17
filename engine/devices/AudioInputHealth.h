#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <optional>

// Watches whether the audio input the session wants really delivers sound,
// and turns what it finds into notices and recording refusals. The probe runs
// as an audio callback beside the engine's; the watchdog ticks every 250 ms.
class AudioInputHealth : private juce::Timer
{
public:
    struct Context
    {
        bool inputWanted = false;       // an armed or monitored track records from a hardware input
        juce::String inputDeviceName;   // empty when no device is open
        bool noInputDevice = false;     // a device is open without an input
        bool armedWantsInput = false;   // only with noInputDevice: an armed track wants one
        bool anyWantsInput = false;     // only with noInputDevice: an armed or monitored track wants one
    };

    struct Notice
    {
        juce::String code, title, message;
    };

    // Counts input samples and remembers where sound was last seen. Written on
    // the audio thread, read whole on the message thread.
    class InputSignalProbe : public juce::AudioIODeviceCallback
    {
    public:
        struct Reading
        {
            juce::int64 samplesSeen = 0, lastNonSilentSample = -1;
            double sampleRate = 0.0;
            int channelCount = 0;
        };

        void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext&) override;
        void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
        void audioDeviceStopped() override {}

        Reading read() const noexcept;

    private:
        std::atomic<juce::int64> samplesSeen { 0 };
        std::atomic<juce::int64> lastNonSilentSample { -1 };
        std::atomic<double> sampleRate { 0.0 };
        std::atomic<int> channelCount { 0 };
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

    // Logs "[input-health] <code>: <message>" and hands the notice on.
    void emit(const juce::String& code, const juce::String& title, const juce::String& message);
    // A track that records from a hardware input was armed or set to monitor.
    void audioInputRequested();
    // Why a recording must not start, if it must not.
    std::optional<juce::String> recordingInputRefusal(bool audioTrackArmed);
    void recordingStarted(bool fromHardwareInput);
    void recordingStopped(bool aborted, double takeSeconds);
    bool isTakeInProgress() const noexcept { return takeInProgress; }

    InputSignalProbe& getProbe() { return probe; }
    // One watchdog tick, as the timer runs it.
    void tick() { timerCallback(); }

private:
    Context askContext() const { return contextFunction ? contextFunction() : Context {}; }

    InputSignalProbe probe;
    juce::AudioDeviceManager* attachedTo = nullptr;

    juce::int64 wantedSinceSample = 0;
    bool wantedLatched = false;
    juce::String inputName;
    bool silentWarned = false;
    juce::int64 silentWarnedAtSample = 0;
    bool takeInProgress = false;
    bool takeFromHardwareInput = false;
    juce::int64 takeStartSample = 0;
    juce::String takeInputName;
    bool noInputNoticeShown = false;

    void timerCallback() override;
};

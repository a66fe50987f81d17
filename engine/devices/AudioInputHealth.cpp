/*
 * Watches whether the audio input delivers any sound and raises notices when it doesn't. A probe
 * callback on the audio thread counts samples and marks where sound was last seen; the timer and
 * the recording methods compare those marks with the sample at which input became wanted or a take
 * began. Time is therefore measured in delivered samples, and it stands still when the device
 * stops calling. The probe and its readers share only relaxed atomics.
 */
#include "engine/devices/AudioInputHealth.h"

#include "diagnostics/LogLine.h"
#include "errors/InterfacePlaces.h"


namespace
{
juce::String displayName(const juce::String& name) { return name.isNotEmpty() ? name : "the audio input"; }

const char* blockedAdvice = "If the system is blocking the microphone, allow Tarnvelle Pro to use it in the system's "
                            "privacy settings; otherwise check that the device is connected.";

} // namespace

//==============================================================================
void AudioInputHealth::InputSignalProbe::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    // Without a device the rate is 0, which keeps the timer from warning.
    sampleRate.store(device != nullptr ? device->getCurrentSampleRate() : 0.0, std::memory_order_relaxed);
}

void AudioInputHealth::InputSignalProbe::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                                                          float* const* outputs, int numOutputs,
                                                                          int numSamples,
                                                                          const juce::AudioIODeviceCallbackContext&)
{
    // A callback beside the engine's: it must not add anything to the output.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear(outputs[ch], numSamples);

    if (numSamples <= 0)
        return;

    const auto seen = samplesSeen.load(std::memory_order_relaxed);
    for (int ch = 0; ch < numInputs; ++ch)
    {
        if (inputs[ch] == nullptr)
            continue;
        const auto range = juce::FloatVectorOperations::findMinAndMax(inputs[ch], numSamples);
        // Any value other than exact zero counts as sound, so faint noise is enough to keep the
        // input from being called silent.
        if (range.getStart() != 0.0f || range.getEnd() != 0.0f)
        {
            // Marks the end of the block, wherever in it the sound was: 1000 samples seen plus a
            // block of 512 gives 1512. One sounding channel is enough, hence the break.
            lastNonSilentSample.store(seen + numSamples, std::memory_order_relaxed);
            break;
        }
    }
    channelCount.store(numInputs, std::memory_order_relaxed);
    samplesSeen.store(seen + numSamples, std::memory_order_relaxed);
}

AudioInputHealth::InputSignalProbe::Reading AudioInputHealth::InputSignalProbe::read() const noexcept
{
    Reading r;
    r.samplesSeen = samplesSeen.load(std::memory_order_relaxed);
    r.lastNonSilentSample = lastNonSilentSample.load(std::memory_order_relaxed);
    r.sampleRate = sampleRate.load(std::memory_order_relaxed);
    r.channelCount = channelCount.load(std::memory_order_relaxed);
    return r;
}

//==============================================================================
AudioInputHealth::~AudioInputHealth()
{
    // The probe is a member, so it has to leave the device manager before it is destroyed.
    stopTimer();
    detachProbe();
}

void AudioInputHealth::attachProbe(juce::AudioDeviceManager& manager)
{
    // Keeps the probe registered with at most one manager, even when attached twice.
    detachProbe();
    manager.addAudioCallback(&probe);
    attachedTo = &manager;
}

void AudioInputHealth::detachProbe()
{
    if (attachedTo != nullptr)
        attachedTo->removeAudioCallback(&probe);
    attachedTo = nullptr;
}

void AudioInputHealth::emit(const juce::String& code, const juce::String& title, const juce::String& message)
{
    tarnvelle::logEverywhere("[input-health] " + code + ": " + message);
    if (noticeCallback)
        noticeCallback({ code, title, message });
}

void AudioInputHealth::timerCallback()
{
    const auto r = probe.read();
    const auto context = askContext();
    // A running take from a hardware input keeps the watch on even when the context no longer asks
    // for input.
    const bool wanted = context.inputWanted || (takeInProgress && takeFromHardwareInput);
    if (! context.noInputDevice)
        noInputNoticeShown = false;

    if (context.inputDeviceName != inputName)
    {
        // Another input: its silence clock starts now.
        inputName = context.inputDeviceName;
        silentWarned = false;
        wantedLatched = false;
        if (wanted)
        {
            wantedSinceSample = r.samplesSeen;
            wantedLatched = true;
        }
        return;
    }

    // Sound after the warning arms it again: warned at sample 96000, a mark of 96512 clears it,
    // and a later silence can warn anew.
    if (silentWarned && silentWarnedAtSample < r.lastNonSilentSample)
        silentWarned = false;

    if (! wanted)
    {
        wantedLatched = false;
        return;
    }
    // The clock starts at the first tick that finds input wanted, so silence from before then
    // doesn't count.
    if (! wantedLatched)
    {
        wantedSinceSample = r.samplesSeen;
        wantedLatched = true;
    }

    // Warns after one second of silence, counted from the later of the last sound and the start of
    // the wish. At 48000 Hz, with sound last at 90000 and input wanted since 96000, that is
    // reached at sample 144000.
    if (r.channelCount > 0 && r.sampleRate > 0 && ! silentWarned
        && (double) (r.samplesSeen - juce::jmax(r.lastNonSilentSample, wantedSinceSample)) >= r.sampleRate)
    {
        silentWarned = true;
        silentWarnedAtSample = r.samplesSeen;
        emit("input-silent", "No sound from the audio input",
             "Tarnvelle Pro isn't receiving any sound from " + displayName(context.inputDeviceName) + ". "
                 + blockedAdvice);
    }
}

void AudioInputHealth::audioInputRequested()
{
    const auto context = askContext();
    if (! context.noInputDevice)
    {
        noInputNoticeShown = false;
        return;
    }
    // Shown once; it can appear again only after an input device has been present, which this
    // method or the timer notices.
    if (context.anyWantsInput && ! noInputNoticeShown)
    {
        noInputNoticeShown = true;
        emit("audio-no-input-device", "No audio input",
             juce::String("Tarnvelle Pro has no audio input: ") + tarnvelle::places::audioInput
                 + " is No input, or no input device is connected. Tracks that record from an audio input can't be "
                   "armed, and input monitoring is silent, until you choose an input there.");
    }
}

std::optional<juce::String> AudioInputHealth::recordingInputRefusal(bool audioTrackArmed)
{
    juce::ignoreUnused(audioTrackArmed); // the context decides
    const auto context = askContext();
    // Refuses only when an armed track needs the missing input; otherwise the empty result lets
    // the recording go ahead.
    if (! (context.noInputDevice && context.armedWantsInput))
        return std::nullopt;

    const juce::String text = juce::String("Tarnvelle Pro has no audio input, so this take would be silent. Choose an input "
                                           "device in ") + tarnvelle::places::audioInput + ", then press Record again.";
    tarnvelle::logEverywhere("[input-health] recording refused: " + text);
    return text;
}

void AudioInputHealth::recordingStarted(bool fromHardwareInput)
{
    takeInProgress = true;
    takeFromHardwareInput = fromHardwareInput;
    takeStartSample = probe.read().samplesSeen;
    // Kept from the start, so the notice names the input the take began with even if another is
    // chosen meanwhile.
    takeInputName = askContext().inputDeviceName;
}

void AudioInputHealth::recordingStopped(bool aborted, double takeSeconds)
{
    // A stop without a matching start, or a second stop, is ignored.
    if (! takeInProgress)
        return;
    takeInProgress = false;
    // Aborted takes, takes from other sources and takes under a quarter of a second are not
    // judged.
    if (aborted || ! takeFromHardwareInput || takeSeconds < 0.25)
        return;

    const auto r = probe.read();
    // No input channels, or no block since the start, means nothing was measured, so silence can't
    // be claimed.
    if (r.channelCount <= 0 || r.samplesSeen <= takeStartSample)
        return;
    // For a take begun at sample 48000, a mark of 48000 or less means silence, while one sounding
    // block ending at 48512 prevents the notice.
    if (r.lastNonSilentSample <= takeStartSample)
        emit("silent-take", "Silent recording",
             "The take you just recorded is silent: Tarnvelle Pro received no sound from " + displayName(takeInputName)
                 + ". " + blockedAdvice);
}

// The session sample rate and its block: while the open device runs at
// another rate, play and record are refused with a sentence for the user.
// Also the session-rate change as a device action and the device reopen.
#include "engine/EngineManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/model/EditUtilities.h"

using tarnvelle::sessionaudio::logDeviceLine;
using tarnvelle::sessionaudio::sameRate;

namespace
{
// Success is simply an empty error. The rate is what the device really runs at, which may differ
// from the one requested, and is 0 when there is no device.
juce::var rateChangeResult(juce::AudioDeviceManager& manager, const juce::var& block, const juce::String& error)
{
    auto* device = manager.getCurrentAudioDevice();
    auto* o = new juce::DynamicObject();
    o->setProperty("success", error.isEmpty());
    o->setProperty("sampleRate", device != nullptr ? device->getCurrentSampleRate() : 0.0);
    o->setProperty("sampleRateMismatch", block);
    o->setProperty("error", error);
    return juce::var(o);
}
} // namespace

// Compares the open device's rate with the session's and sets, refreshes or lifts the block. A
// block with reason 1 is left alone unless force is set, because a plain comparison cannot tell
// who changed the rate.
void EngineManager::updateSampleRateBlock(bool force)
{
    if (! force && sampleRateBlock.has_value() && sampleRateBlock->reason == 1)
        return;

    auto* device = getAudioDeviceManager().getCurrentAudioDevice();
    // With no session rate or no open device there is nothing to compare, and the code falls
    // through to lifting the block.
    const bool compare = sessionSampleRate > 0 && device != nullptr && device->isOpen();
    if (! force && ! sampleRateBlock.has_value() && sessionSampleRate <= 0)
        return;

    if (compare && ! sameRate(device->getCurrentSampleRate(), sessionSampleRate))
    {
        const auto deviceRate = device->getCurrentSampleRate();
        const auto name = device->getName();
        const bool existed = sampleRateBlock.has_value();
        // The same mismatch seen again, say session 48000 against device 44100, logs nothing if
        // the device name is also unchanged. If just the name differs, it is updated in place and
        // the rest of the block is kept.
        if (existed && sampleRateBlock->reason == 0 && sameRate(sampleRateBlock->sessionSampleRate, sessionSampleRate)
            && sameRate(sampleRateBlock->deviceSampleRate, deviceRate))
        {
            if (sampleRateBlock->deviceName == name)
                return;
            sampleRateBlock->deviceName = name;
        }
        else
        {
            // Carried over when the rates or the reason changed, so the note that a recording was
            // cut short survives the new block.
            const bool stopped = existed && sampleRateBlock->recordingStopped;
            sampleRateBlock = tarnvelle::sessionaudio::SampleRateBlock { 0, sessionSampleRate, deviceRate, name, stopped };
        }
        sampleRateBlocked = true;
        logDeviceLine("[session-audio] Sample-rate mismatch: session " + juce::String(sessionSampleRate) + " Hz, '"
                      + name + "' runs at " + juce::String(deviceRate) + " Hz; play and record are refused");
        // Only a newly raised block stops the transport; with an existing one, play and record are
        // already being refused.
        if (! existed)
            stopTransportForSampleRateBlock();
        return;
    }

    if (sampleRateBlock.has_value())
    {
        logDeviceLine("[session-audio] The audio device runs at the session's sample rate again; play and record are "
                      "available");
        sampleRateBlock.reset();
    }
    sampleRateBlocked = false;
}

// Empty when there is no block. Reason 1 tells the user to switch the device back, any other
// reason to pick a device that supports the session's rate.
juce::String EngineManager::describeSampleRateBlock() const
{
    if (! sampleRateBlock.has_value())
        return {};
    const auto& b = *sampleRateBlock;
    if (b.reason == 1)
        return "Another app changed " + b.deviceName + " to " + juce::String(b.deviceSampleRate)
               + " Hz; this session runs at " + juce::String(b.sessionSampleRate)
               + " Hz. Switch the device back, or change the session's sample rate.";
    return "This session is " + juce::String(b.sessionSampleRate) + " Hz but " + b.deviceName + " is running at "
           + juce::String(b.deviceSampleRate)
           + " Hz. Choose a device that supports the session's rate, or change the session's sample rate.";
}

juce::var EngineManager::serializeSampleRateBlock() const
{
    // A void var stands for no block, and that is what rateChangeResult then passes on as
    // sampleRateMismatch.
    if (! sampleRateBlock.has_value())
        return {};
    const auto& b = *sampleRateBlock;
    auto* o = new juce::DynamicObject();
    o->setProperty("sessionSampleRate", b.sessionSampleRate);
    o->setProperty("deviceSampleRate", b.deviceSampleRate);
    o->setProperty("deviceName", b.deviceName);
    o->setProperty("recordingStopped", b.recordingStopped);
    o->setProperty("reason", b.reason == 1 ? "changedByAnotherApp" : "deviceCannotRunSessionRate");
    return juce::var(o);
}

// Needs the block to exist already, since that is where it records whether a recording was
// interrupted. An idle transport leaves the block untouched.
void EngineManager::stopTransportForSampleRateBlock()
{
    if (edit == nullptr || ! sampleRateBlock.has_value())
        return;

    auto& transport = edit->getTransport();
    // The recording state has to be read before the stop below, after which it would no longer
    // show.
    if (transport.isPlaying())
        sampleRateBlock->recordingStopped = transport.isRecording();
    else if (transport.isRecording())
        sampleRateBlock->recordingStopped = true;
    else
        return;

    if (recordingStopHooks[0])
    {
        recordingStopHooks[0]();
        // The hook may have stopped the transport or even dropped the edit, so both are looked at
        // again; pause() is only for a transport that is still running.
        if (edit != nullptr && (edit->getTransport().isPlaying() || edit->getTransport().isRecording()))
            pause();
    }
    else
        pause();
}

// True when changing to this rate means closing and reopening the device. With a device at 44100
// that also offers 48000, asking for 48000 gives true, while 44100 or an unsupported 96000 gives
// false.
bool EngineManager::sessionRateNeedsReopen(double rate)
{
    auto* device = getAudioDeviceManager().getCurrentAudioDevice();
    if (! sessionAudioOpen || device == nullptr || edit == nullptr || rate <= 0)
        return false;
    // After another app's change the device is reopened whatever rate it reports, even one equal
    // to the requested rate.
    if (sampleRateBlock.has_value() && sampleRateBlock->reason == 1)
        return true;
    if (sameRate(device->getCurrentSampleRate(), rate))
        return false;
    for (auto offered : device->getAvailableSampleRates())
        if (sameRate(offered, rate))
            return true;
    return false; // a rate the device cannot run: the block reports it instead
}

void EngineManager::setSessionSampleRateAsync(double rate, DeviceActionCallback callback)
{
    // Negative rates and NaN both fail the comparison and become 0, which means no session rate.
    rate = rate > 0 ? rate : 0.0;

    DeviceActionOptions options;
    options.sessionScoped = true;
    options.requiresSameEdit = true;
    options.changesRunningDevice = [this, rate] { return sessionRateNeedsReopen(rate); };

    // The plan reuses the current driver type and device names, so only the rate differs. Apply
    // repeats the reopen check for itself, because the device may have changed since the plan was
    // made.
    auto plan = [this, rate]() -> std::optional<DeviceCreationPlan> {
        if (! sessionRateNeedsReopen(rate))
            return std::nullopt;
        auto& manager = getAudioDeviceManager();
        const auto setup = manager.getAudioDeviceSetup();
        DeviceCreationPlan created;
        created.deviceType = manager.getCurrentDeviceTypeObject();
        created.inputName = setup.inputDeviceName;
        created.outputName = setup.outputDeviceName;
        created.label = setup.outputDeviceName;
        return created;
    };

    auto apply = [this, rate]() -> juce::var {
        const bool reopen = sessionRateNeedsReopen(rate);
        // Set before the reopen, because reopenAudioDevice ends by comparing the device with
        // sessionSampleRate and would otherwise judge it against the old rate.
        sessionSampleRate = rate;
        if (! reopen)
        {
            // Forced, so that the new rate can replace or lift any block; a rate of 0 lifts it.
            updateSampleRateBlock(true);
            return rateChangeResult(getAudioDeviceManager(), serializeSampleRateBlock(), {});
        }
        logDeviceLine("[session-audio] Session sample rate is now " + juce::String(rate)
                      + " Hz; reopening the audio device at it");
        const auto error = reopenAudioDevice(rate, "session sample rate set to " + juce::String(rate) + " Hz");
        return rateChangeResult(getAudioDeviceManager(), serializeSampleRateBlock(), error);
    };

    runDeviceActionAsync("sessionSampleRate", {}, {}, rate, std::move(plan), std::move(apply), std::move(callback),
                         std::move(options));
}

// Returns an empty string on success, otherwise the reason. The two early refusals come before
// anything is stopped or closed.
juce::String EngineManager::reopenAudioDevice(double rate, const juce::String& reason)
{
    auto& manager = getAudioDeviceManager();
    if (! sessionAudioOpen || edit == nullptr)
        return "No active session audio device to recover";
    if (manager.getCurrentAudioDevice() == nullptr)
        return "The active audio device is unavailable";

    auto setup = manager.getAudioDeviceSetup();
    // With no rate given, a reason 1 block means the device comes back at the other app's rate: a
    // 48000 session whose device was switched to 44100 reopens at 44100. Otherwise the session's
    // rate is used, or the setup's own if there is none.
    const bool otherApp = rate <= 0 && sampleRateBlock.has_value() && sampleRateBlock->reason == 1;
    if (rate > 0)
        setup.sampleRate = rate;
    else if (otherApp)
        setup.sampleRate = sampleRateBlock->deviceSampleRate;
    else if (sessionSampleRate > 0)
        setup.sampleRate = sessionSampleRate;

    auto& transport = edit->getTransport();
    // Playing state and position are saved now, since the teardown below loses them.
    const bool wasPlaying = transport.isPlaying();
    const auto position = transport.getPosition();
    int tracks = 0, clips = 0;
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        ++tracks;
        clips += track->getClips().size();
    }

    logDeviceLine("[wake-recovery] Reopening '" + setup.inputDeviceName + "' + '" + setup.outputDeviceName + "' at "
                  + juce::String(setup.sampleRate) + " Hz, buffer " + juce::String(setup.bufferSize)
                  + " (reason: " + (reason.isNotEmpty() ? reason : "unspecified") + "; " + juce::String(tracks)
                  + " tracks, " + juce::String(clips) + " regions)");

    if (wasPlaying)
        transport.stop(false, false, true);
    // The playback context is let go after the transport stops and before the device closes, so
    // that it is not left attached to a device that is going away.
    transport.freePlaybackContext();
    manager.closeAudioDevice();
    // False tells JUCE not to treat this setup as a device the user explicitly chose.
    auto error = manager.setAudioDeviceSetup(setup, false);

    if (error.isEmpty())
    {
        auto* device = manager.getCurrentAudioDevice();
        // An empty error from the setup call is not taken as proof: the device must also exist, be
        // open and be playing.
        if (device == nullptr)
            error = "CoreAudio did not recreate the device";
        else if (! device->isOpen() || ! device->isPlaying())
        {
            error = device->getLastError();
            if (error.isEmpty())
                error = "CoreAudio recreated the device but did not start it";
        }
    }

    deviceSetupReady = false;
    // After a failure the session counts as having no open audio, so another call to this method
    // is refused at its first check.
    sessionAudioOpen = error.isEmpty();
    if (! sessionAudioOpen)
        return error;

    bringInputsUpToDateAfterOpen();
    edit->getTransport().setPosition(position);
    // When the other app's rate was accepted, the update is not forced, which keeps the reason 1
    // block in place. In the other cases it is forced and the block is judged afresh.
    updateSampleRateBlock(! otherApp);
    // Playback resumes only if it was running before and no block remains; otherwise the transport
    // stays stopped at the restored position.
    if (wasPlaying && ! sampleRateBlocked)
        play();
    wireDeviceChangeReporting();
    startTimer(100);
    return {};
}


// Opening the session's audio devices: the apply step of "session" device
// actions. Chooses the driver type, resolves the names, reuses the open
// devices when nothing must change, and otherwise climbs a fixed ladder: the
// requested devices at the session rate, at the device's own rate, then the
// output alone. Every step is timed into one summary line.
#include "engine/EngineManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "engine/devices/PrewarmAudioDeviceType.h"
#include "engine/devices/ScopedDeviceInitErrorCapture.h"
#include "errors/InterfacePlaces.h"
#include "settings/AppSettings.h"

using tarnvelle::sessionaudio::logDeviceLine;
using tarnvelle::sessionaudio::sameRate;

namespace tarnvelle::sessionaudio
{
// "__none__" gives an empty name only for an input on a type with separate inputs and outputs.
// Elsewhere it is handled like any name: used if listed, otherwise replaced by the default. A
// default index outside the list, such as -1 or 0 with no devices, gives an empty name.
juce::String resolveSessionDeviceName(const juce::AudioIODeviceType& type, const juce::StringArray& names,
                                      const juce::String& requested, bool isInput)
{
    if (isInput && requested == "__none__" && type.hasSeparateInputsAndOutputs())
        return {};
    if (requested.isNotEmpty() && names.contains(requested))
        return requested;
    const auto index = type.getDefaultDeviceIndex(isInput);
    return juce::isPositiveAndBelow(index, names.size()) ? names[index] : juce::String();
}
} // namespace tarnvelle::sessionaudio

using tarnvelle::sessionaudio::resolveSessionDeviceName;

namespace
{

juce::String describeRate(double rate)
{
    return rate > 0 ? juce::String(rate) + " Hz" : juce::String("the device's own rate");
}

juce::String msSince(double startMs)
{
    return juce::String(juce::roundToInt(juce::Time::getMillisecondCounterHiRes() - startMs)) + " ms";
}

// The input or output name that the saved device setup holds for `typeName`;
// empty when it names another type or none.
juce::String savedDeviceName(const juce::XmlElement* saved, const juce::String& typeName, bool isInput)
{
    if (saved == nullptr || ! saved->hasTagName("DEVICESETUP") || saved->getStringAttribute("deviceType") != typeName)
        return {};
    return saved->getStringAttribute(isInput ? "audioInputDeviceName" : "audioOutputDeviceName");
}

juce::String orNoErrorText(const juce::String& error) { return error.isNotEmpty() ? error : "no error text"; }

// Tells a device that can't be opened at all from a setup it rejected, so the output-only step
// knows whether another rate is worth trying. It compares the literal start of the error text, so
// a reworded message would no longer match.
bool deviceItselfFailed(const juce::String& error)
{
    return error.startsWith("Can't open the audio device!") || error.startsWith("No such device: ");
}

// Times one named step into the summary's list.
struct StepTimer
{
    // Held by reference, so the list must outlive the timer.
    juce::StringArray& steps;
    juce::String name;
    double started = juce::Time::getMillisecondCounterHiRes();
    // The entry is added when the scope ends. The braces around a step therefore set what is
    // measured, and the steps appear in the order they finish.
    ~StepTimer() { steps.add(name + " " + msSince(started)); }
};

// Acts only when an input is named but has no channel selected: it then asks for the defaults and
// marks channels 0 and 1. An existing channel selection is left alone.
void useDefaultInputChannels(juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    if (setup.inputDeviceName.isNotEmpty() && setup.inputChannels.isZero())
    {
        setup.useDefaultInputChannels = true;
        setup.inputChannels.setRange(0, 2, true);
    }
}
} // namespace

// Names and rate come from the device manager, not from the request, so the caller learns what
// really opened. Without a device the names are empty and the rate is 0.
juce::var EngineManager::sessionPrepareResult(bool open, const juce::String& error)
{
    auto& manager = getAudioDeviceManager();
    const auto setup = manager.getAudioDeviceSetup();
    auto* device = manager.getCurrentAudioDevice();

    auto* o = new juce::DynamicObject();
    o->setProperty("success", open);
    o->setProperty("inputDeviceId", device != nullptr ? setup.inputDeviceName : juce::String());
    o->setProperty("outputDeviceId", device != nullptr ? setup.outputDeviceName : juce::String());
    o->setProperty("sampleRate", device != nullptr ? device->getCurrentSampleRate() : 0.0);
    o->setProperty("sampleRateMismatch", serializeSampleRateBlock());
    o->setProperty("error", open ? juce::String() : error);

    // True while the session runs without the input that failed. Reusing the open devices also
    // ends here, so the notice is part of that result too.
    if (open && inputOpenFallback.has_value() && device != nullptr && setup.inputDeviceName.isEmpty())
    {
        const auto name = inputOpenFallback->inputName;
        auto* notice = new juce::DynamicObject();
        notice->setProperty("deviceName", name);
        notice->setProperty("error", inputOpenFallback->reason);
        notice->setProperty("title", "Audio input unavailable");
        notice->setProperty("message", "Tarnvelle Pro couldn't open " + (name.isNotEmpty() ? name : "the audio input")
                                           + " as the audio input, so this session is open without an audio input. "
                                             "Playback works; armed tracks can't record. Close any other app that is "
                                             "using the device. Then choose the input again in "
                                           + juce::String(tarnvelle::places::audioInput) + ".");
        o->setProperty("inputUnavailable", juce::var(notice));
    }
    return juce::var(o);
}

// Pending device changes are handled first, so the inputs are enabled on an up-to-date list. Track
// assignments come last, once the inputs are enabled and the playback context has been dealt with.
void EngineManager::bringInputsUpToDateAfterOpen()
{
    audioDevices.handleUpdateNowIfNeeded();
    removeLegacyVirtualKeyboardDevice();
    enableAllWaveInputDevices();
    enableAllMidiInputDevices();
    allocatePlaybackContextUnlessRendering();
    syncTrackInputAssignments(false);
}

// Has two ways to open. With no session audio open, the engine is initialised from a temporarily
// stored setup; otherwise the live device manager is given a changed setup. Both then share the
// channel check, the output-only step and the closing report.
juce::var EngineManager::prepareSessionAudioDevices(const juce::String& inputId, const juce::String& outputId,
                                                    double sampleRate)
{
    deviceSetupReady = false;
    sessionClosedMark = false;
    // Zero or a negative rate becomes 0, which means the device's own rate all through this
    // method.
    const double rate = sampleRate > 0 ? sampleRate : 0.0;
    sessionSampleRate = rate;

    auto& manager = getAudioDeviceManager();
    auto& engineDevices = audioDevices.getEngineDeviceManager();

    // A device lost while playing has already stopped the transport in the
    // engine, closing the files of its takes; the session forgets that its
    // audio is open, and a take under way ends as a take (its stop hook), so
    // what was recorded until then becomes its regions instead of waiting for
    // a Stop that no longer finds anything recording.
    if (! engineDevices.onDeviceError)
        engineDevices.onDeviceError = [this](const juce::String& deviceError) {
            // Both flags drop before the stop hook and the notice run, so code called from them
            // already sees the session audio as closed.
            sessionAudioOpen = false;
            deviceSetupReady = false;
            logDeviceLine("[session-audio] The audio device stopped: " + deviceError);
            if (recordingStopHooks[1])
                recordingStopHooks[1]();
            if (onNotice)
                onNotice("audio-device-stopped", "The audio device stopped",
                         "Tarnvelle Pro lost the audio device (" + deviceError + "), so playback and "
                         "recording stopped. What was recorded until then is kept. Reconnect the device, or choose another in "
                         + juce::String(tarnvelle::places::audioOutput) + ".");
        };

    auto* type = findSessionAudioDeviceType();
    if (type == nullptr)
    {
        // Each return from this method releases the standby devices, including this one where no
        // driver type exists.
        releaseStandbyDevices();
        return juce::var(new juce::DynamicObject());
    }
    const auto typeName = type->getTypeName();
    // findSessionAudioDeviceType returns a found request without clearing it, so it is cleared
    // here once it has been honoured.
    if (requestedDriverType == typeName)
        requestedDriverType.clear();

    // Starts before the scan and measures the whole call for the summary line. The later t1
    // measures only the opening attempts.
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    juce::StringArray steps;
    {
        StepTimer step { steps, "scan" };
        type->scanForDevices();
    }

    // An empty request asks for the devices the session runs on: those open
    // now, else those this driver type ran on last (the engine's saved device
    // setup), while the type still lists them. A saved device that did not
    // open, so that another runs, is not tried again on every open.
    const auto saved = engine.getPropertyStorage().getXmlProperty("audio_device_setup");
    // After a change of driver type the running names belong to the other type, so they are
    // ignored and only names saved for this type can count.
    const bool openOnThisType = sessionAudioOpen && manager.getCurrentAudioDevice() != nullptr
                                && manager.getCurrentAudioDeviceType() == typeName;
    const auto running = manager.getAudioDeviceSetup();
    auto current = [&](bool isInput) {
        const auto& name = isInput ? running.inputDeviceName : running.outputDeviceName;
        return openOnThisType && name.isNotEmpty() ? name : savedDeviceName(saved.get(), typeName, isInput);
    };
    // Only an empty id is replaced by the current device. "__none__" is not empty, so it reaches
    // the resolver and can switch the input off.
    const auto in = resolveSessionDeviceName(*type, type->getDeviceNames(true), inputId.isEmpty() ? current(true) : inputId, true);
    const auto out = resolveSessionDeviceName(*type, type->getDeviceNames(false), outputId.isEmpty() ? current(false) : outputId, false);

    // The remembered input failure holds for one exact combination of type, input and output.
    // Choosing a different output is enough to give the input a fresh try.
    if (inputOpenFallback.has_value()
        && (inputOpenFallback->driverType != typeName || inputOpenFallback->inputName != in
            || inputOpenFallback->outputName != out))
        inputOpenFallback.reset();

    // The buffer size: a pending choice for this very device, else the saved one.
    int bufferSize = 0;
    // A size of 0 means no choice, and the setups below then leave the buffer size out or
    // unchanged.
    if (pendingBufferSize.size > 0 && pendingBufferSize.driverType == typeName && pendingBufferSize.deviceName == out)
        bufferSize = pendingBufferSize.size;
    else if (typeName.isNotEmpty() && out.isNotEmpty())
    {
        juce::String text = "{}";
        if (auto* settings = getAppSettings())
            text = settings->getValue(tarnvelle::settings::keys::chosenBufferSizes, "{}");
        bufferSize = tarnvelle::settings::chosenBufferSize(text, typeName, out);
        // Logged only when no saved size replaces the pending one.
        if (pendingBufferSize.size > 0 && bufferSize <= 0)
            logDeviceLine("[session-audio] The buffer size chosen for '" + pendingBufferSize.deviceName + "' ("
                          + pendingBufferSize.driverType + ") is dropped: this session opens '" + out + "' ("
                          + typeName + ")");
    }
    // A pending choice counts for one prepare only, whether or not it matched this device.
    pendingBufferSize = {};

    // When set, the reuse below is skipped, and an open session closes its device before the new
    // setup is applied.
    const bool closeFirst = sampleRateBlock.has_value() && sampleRateBlock->reason == 1;

    // Reuse the open devices when nothing has to change.
    if (! closeFirst && sessionAudioOpen && manager.getCurrentAudioDevice() != nullptr)
    {
        auto* device = manager.getCurrentAudioDevice();
        const auto setup = manager.getAudioDeviceSetup();
        // The rate also counts as kept when the device doesn't offer the wanted one, since
        // reopening couldn't provide it. With a device at 48000 and 44100 wanted, a list of 48000
        // and 96000 keeps it open, while a list that includes 44100 forces a reopen.
        bool rateKept = rate <= 0 || sameRate(device->getCurrentSampleRate(), rate);
        if (! rateKept)
        {
            rateKept = true;
            for (auto offered : device->getAvailableSampleRates())
                if (sameRate(offered, rate))
                    rateKept = false;
        }
        // A missing input is accepted when this same combination already fell back to the output
        // alone. Without that, each prepare would close a working output to retry an input known
        // to fail.
        const bool inputKept = setup.inputDeviceName == in
                               || (setup.inputDeviceName.isEmpty() && inputOpenFallback.has_value()
                                   && inputOpenFallback->driverType == manager.getCurrentAudioDeviceType()
                                   && inputOpenFallback->inputName == in && inputOpenFallback->outputName == out);
        if (rateKept && inputKept && setup.outputDeviceName == out)
        {
            refreshInputDevicesAndAssignments();
            updateSampleRateBlock(true);
            if (engineDevices.getNumMidiInDevices() > 0)
                deviceSetupReady = true;
            releaseStandbyDevices();
            return sessionPrepareResult(true, {});
        }
    }

    // The edit lets go of its playback context before the devices change underneath it.
    // bringInputsUpToDateAfterOpen deals with allocating it again after a successful open.
    if (edit != nullptr)
        edit->getTransport().freePlaybackContext();
    const auto t1 = juce::Time::getMillisecondCounterHiRes();
    juce::String error;
    bool open = false;

    // Starts from the manager's present setup and sets the rate to 0, so JUCE picks one the device
    // supports. When it fails and a setup to restore was given, that one is reopened, but the
    // caller still gets the retry's error.
    auto retryAtOwnRate = [&](const juce::AudioDeviceManager::AudioDeviceSetup* restore) {
        StepTimer step { steps, "retry-own-rate" };
        auto setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = in;
        setup.outputDeviceName = out;
        useDefaultInputChannels(setup);
        setup.sampleRate = 0;
        auto retryError = manager.setAudioDeviceSetup(setup, false);
        // No error text but no device is a failure as well. The returned string is then empty, so
        // callers must also check the manager for a device.
        if (retryError.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr)
        {
            logDeviceLine("[session-audio] Opening '" + in + "' / '" + out + "' at the device's own rate failed after "
                          + msSince(t1) + ": " + orNoErrorText(retryError));
            if (restore != nullptr)
                manager.setAudioDeviceSetup(*restore, false);
        }
        return retryError;
    };

    if (! sessionAudioOpen)
    {
        auto& storage = engine.getPropertyStorage();
        // Copied before the overwrite below, so that the user's stored setup can be put back once
        // the engine has been initialised.
        auto kept = storage.getXmlProperty("audio_device_setup");
        juce::XmlElement element("DEVICESETUP");
        element.setAttribute("deviceType", typeName);
        element.setAttribute("audioInputDeviceName", in);
        element.setAttribute("audioOutputDeviceName", out);
        // Rate and buffer size are written only when known. A request for 48000 with no chosen
        // size stores the rate alone.
        if (rate > 0)
            element.setAttribute("audioDeviceRate", rate);
        if (bufferSize > 0)
            element.setAttribute("audioDeviceBufferSize", bufferSize);
        storage.setXmlProperty("audio_device_setup", element);

        {
            StepTimer step { steps, "te-initialise" };
            // The error text comes from this capture, not from the initialise call, so it has to
            // exist before that call and be read before the scope ends.
            tarnvelle::ScopedDeviceInitErrorCapture capture;
            engineDevices.initialise(2, 2);
            error = capture.getCapturedError();
        }

        // Done whether or not a device opened, so the temporary setup never stays behind as the
        // saved one. If nothing was stored before, the property is removed again.
        if (kept != nullptr)
            storage.setXmlProperty("audio_device_setup", *kept);
        else
            storage.removeProperty("audio_device_setup");

        auto* device = manager.getCurrentAudioDevice();
        const auto setup = manager.getAudioDeviceSetup();
        // Initialising may open other devices than those asked for, so the names are compared too.
        // With rate 0 the request was already for the device's own rate, and a retry would only
        // repeat it.
        if (rate > 0 && (device == nullptr || setup.inputDeviceName != in || setup.outputDeviceName != out))
        {
            auto line = "[session-audio] Opening '" + in + "' / '" + out + "' at " + describeRate(rate)
                        + " failed after " + msSince(t1) + ": " + orNoErrorText(error);
            if (device != nullptr)
                line << "; JUCE opened '" << setup.inputDeviceName << "' / '" << setup.outputDeviceName << "' instead";
            logDeviceLine(line);

            // True when nothing opened although both names are the ones an empty request would
            // resolve to. The own-rate retry is then skipped, and the output-only step follows if
            // an input was wanted.
            const bool defaults = device == nullptr
                                  && in == resolveSessionDeviceName(*type, type->getDeviceNames(true), {}, true)
                                  && out == resolveSessionDeviceName(*type, type->getDeviceNames(false), {}, false);
            if (! defaults)
            {
                // Keeps the setup JUCE opened by itself, so a failed retry can return to it and
                // the session still has a working device.
                const auto framework = setup;
                auto retryError = retryAtOwnRate(device != nullptr ? &framework : nullptr);
                if (retryError.isNotEmpty())
                    error = retryError;
            }
        }
        // On a first open any device counts as success, even one with other names than requested.
        // The result reports the names really in use.
        open = manager.getCurrentAudioDevice() != nullptr;
        if (open)
            error.clear();
    }
    else
    {
        // Based on the live setup, so a rate or buffer size that wasn't asked for keeps its
        // present value.
        auto setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = in;
        setup.outputDeviceName = out;
        useDefaultInputChannels(setup);
        if (rate > 0)
            setup.sampleRate = rate;
        if (bufferSize > 0)
            setup.bufferSize = bufferSize;
        // JUCE returns early when the new setup equals the one already open. Closing first makes
        // it open the device again even when nothing in the setup differs.
        if (closeFirst)
            manager.closeAudioDevice();
        {
            StepTimer step { steps, "set-device-setup" };
            error = manager.setAudioDeviceSetup(setup, false);
        }
        if ((error.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr) && rate > 0)
        {
            logDeviceLine("[session-audio] Opening '" + in + "' / '" + out + "' at " + describeRate(rate)
                          + " failed after " + msSince(t1) + ": " + orNoErrorText(error));
            // Nothing is restored here if the retry fails; the output-only step below is the next
            // attempt. The retry's error replaces the first one, and an empty one marks success if
            // a device is there.
            error = retryAtOwnRate(nullptr);
        }
        open = error.isEmpty() && manager.getCurrentAudioDevice() != nullptr;
    }

    // An input that opened without a channel is no input at all.
    if (open && in.isNotEmpty())
        if (auto* device = manager.getCurrentAudioDevice(); device != nullptr && device->getActiveInputChannels().isZero())
        {
            logDeviceLine("[session-audio] '" + in + "' opened with no input channel; treating it as not opened");
            // This text becomes the reason given in the output-only step and in the notice to the
            // user. The device is closed so that the next attempt starts without it.
            error = "\"" + in + "\" opened with no input channels. Another app may be using it.";
            manager.closeAudioDevice();
            open = false;
        }

    // The output alone, when the input is what failed.
    if (! open && in.isNotEmpty() && out.isNotEmpty() && type->hasSeparateInputsAndOutputs())
    {
        // Taken before the error is cleared or replaced below, because the notice needs the reason
        // the input failed, not the outcome for the output.
        const auto inputReason = orNoErrorText(error);
        logDeviceLine("[session-audio] Opening '" + in + "' / '" + out + "' failed after " + msSince(t1) + ": "
                      + inputReason + "; opening '" + out + "' without an audio input");

        juce::String outputError;
        {
            StepTimer step { steps, "output-only" };
            auto setup = manager.getAudioDeviceSetup();
            // Name, channels and default flag are cleared together, since the setup may still
            // carry the channels that useDefaultInputChannels marked.
            setup.inputDeviceName = {};
            setup.inputChannels.clear();
            setup.useDefaultInputChannels = false;
            setup.outputDeviceName = out;
            if (rate > 0)
                setup.sampleRate = rate;
            if (bufferSize > 0)
                setup.bufferSize = bufferSize;
            outputError = manager.setAudioDeviceSetup(setup, false);
            // The device's own rate is tried only if a rate was asked for and the text doesn't say
            // the device itself failed. A missing device without any error text is retried too.
            if ((outputError.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr) && rate > 0
                && ! deviceItselfFailed(outputError))
            {
                logDeviceLine("[session-audio] Opening '" + out + "' alone at " + describeRate(rate) + " failed after "
                              + msSince(t1) + ": " + orNoErrorText(outputError));
                setup.sampleRate = 0;
                outputError = manager.setAudioDeviceSetup(setup, false);
            }
        }

        if (outputError.isEmpty() && manager.getCurrentAudioDevice() != nullptr)
        {
            logDeviceLine("[session-audio] Opened '" + out + "' without an audio input after " + msSince(t1) + " ('"
                          + in + "' refused to open: " + inputReason + ")");
            // Remembers the failed combination: the reuse check then accepts the missing input,
            // and sessionPrepareResult builds its notice from it.
            inputOpenFallback = InputOpenFallback { typeName, in, out, inputReason };
            open = true;
            error.clear();
        }
        else
        {
            if (outputError.isEmpty())
                outputError = "No audio device could be opened (output '" + out + "' without an input).";
            logDeviceLine("[session-audio] Opening '" + out + "' without an audio input failed after " + msSince(t1)
                          + ": " + outputError);
            // When the output device itself failed, the error from the earlier attempt with both
            // devices is kept. Any other output error replaces it.
            if (! deviceItselfFailed(outputError))
                error = outputError;
            inputOpenFallback.reset();
        }
    }

    // Decides which way the next prepare opens, and whether findSessionAudioDeviceType looks at
    // the saved choice at all.
    sessionAudioOpen = open;
    if (open)
    {
        // The session has an input again, so an earlier failure must no longer excuse a missing
        // one or raise the notice.
        if (manager.getAudioDeviceSetup().inputDeviceName.isNotEmpty())
            inputOpenFallback.reset();
        {
            StepTimer step { steps, "midi-scan" };
            // Runs before the MIDI inputs are enabled below, so that step works on the rebuilt
            // lists.
            engineDevices.rebuildInputDeviceLists();
        }
        {
            StepTimer step { steps, "device-lists" };
            bringInputsUpToDateAfterOpen();
        }
        wireDeviceChangeReporting();
        updateSampleRateBlock(true);
        // Without a MIDI input the setup isn't marked ready yet; a 25 ms timer is started instead.
        if (engineDevices.getNumMidiInDevices() > 0)
            deviceSetupReady = true;
        else
            startTimer(25);
    }
    else
    {
        // Reached with no text when the setup call reported no error but left no device, so the
        // caller still gets a reason.
        if (error.isEmpty())
            error = "No audio device could be opened (input '" + in + "', output '" + out + "').";
        logDeviceLine("[session-audio] Session audio devices did not open after " + msSince(t1) + ": " + error);
    }

    juce::String creation = "device creation on the message thread: not measured for this type";
    // Only a pre-warming type counts its device creations. For other types the summary says that
    // this was not measured.
    if (auto* prewarm = dynamic_cast<PrewarmAudioDeviceType*>(type))
    {
        const auto counters = prewarm->takeCounters();
        creation = "pre-built devices claimed " + juce::String(counters.claimed)
                   + ", devices created on the message thread " + juce::String(counters.created) + " ("
                   + juce::String(juce::roundToInt(counters.creationMs)) + " ms of the steps above)";
    }
    logDeviceLine("[session-audio] prepare on the message thread took " + msSince(t0) + " ("
                  + steps.joinIntoString(", ") + "; " + creation + ")");

    juce::var result;
    if (open)
        result = sessionPrepareResult(true, {});
    else
    {
        // Read and cleared at once, so one saved choice can lead to one retry only.
        const bool fromSaved = savedChoiceFlag;
        savedChoiceFlag = false;
        auto* fallback = platformDefaultDeviceType();
        // A retry makes sense only if the saved choice picked this type and the platform default
        // is a different one. The type is refused before returning, so the caller's next prepare
        // picks the default instead of failing here again.
        if (fromSaved && fallback != nullptr && fallback != type)
        {
            logDeviceLine("[session-audio] The saved audio driver '" + typeName + "' did not open: " + error);
            refuseSavedDriverType(typeName, fallback->getTypeName());
            result = retryOnPlatformTypeResult(error);
        }
        else
            result = sessionPrepareResult(false, error);
    }

    releaseStandbyDevices();
    return result;
}

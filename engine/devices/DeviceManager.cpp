/*
 * Applies the user's audio device choices to the running session and reports devices, driver
 * settings and latencies as JSON-like objects. The setters ending in Async pack a request into
 * lambdas and hand it to the engine session's action queue; the queued apply step calls the plain
 * setter, whose answer travels as a success/error/value object that the done step unpacks for the
 * caller. The plain setters change the framework's device setup, save it and rebuild the edit's
 * playback context, which would otherwise still belong to the old device.
 * engineManager.sessionAudioOpen separates a live change from a choice that is only stored for the
 * next open.
 */
#include "engine/devices/DeviceManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "engine/EngineManager.h"
#include "engine/devices/DeviceTypeSwitch.h"
#include "settings/AppSettings.h"

using tarnvelle::sessionaudio::logDeviceLine;
namespace keys = tarnvelle::settings::keys;

namespace
{
// The queue may outlive this object (the window's parts go before the
// engine session): what it calls back then answers as if nothing applied.
template <typename Fn, typename Result>
auto whileAlive(const std::shared_ptr<bool>& alive, Fn fn, Result fallback)
{
    // The flag is held by shared pointer, so it can still be read after the object is gone, while
    // fn, which captures a raw this, is then not called. The fallback must share a type with what
    // fn returns, because both are arms of one conditional.
    return [alive, fn = std::move(fn), fallback]() { return *alive ? fn() : fallback; };
}

// A void answer has no "success" property, so deviceActionError reads it as a failure with the
// general text, not as a silent success.
juce::var gone() { return juce::var(); }

// Callers pass a rate of 0 when no device is open, and the guard turns that into 0 ms instead of a
// division by zero. For example, 480 samples at 48000 Hz give 10 ms.
double toMs(int samples, double rate) { return rate > 0 ? samples / rate * 1000.0 : 0.0; }

const juce::StringArray& genericAsioWords()
{
    // Entries must be lower case: getAudioDriverSettings lowers the driver name and then looks for
    // each word anywhere inside it. "Realtek ASIO" becomes "realtek asio", contains "realtek" and
    // is left out of the suggested drivers.
    static const juce::StringArray words { "fl studio", "realtek", "asio 4 all", "asio4all", "asio2wasapi",
                                           "flexasio", "steinberg built-in", "generic low latency", "magix",
                                           "built-in asio", "vb-audio", "voicemeeter", "wasapi", "virtual" };
    return words;
}

// The device of the setup stopped (lost, or its driver failed) while the
// session wanted it: choosing it again must open it anew, not count as no
// change. The framework keeps a stopped device current and answers an equal
// setup without opening anything, so it is closed first.
bool closeIfStopped(EngineManager& engineManager, juce::AudioDeviceManager& manager)
{
    // False is returned only when the session is open and a device is really playing; a missing
    // device or a closed session takes the closing path too. Callers test this after finding the
    // names equal, so the short-circuit keeps a change to another device from closing anything
    // here. True tells them to go on with the full setup.
    auto* device = manager.getCurrentAudioDevice();
    if (engineManager.sessionAudioOpen && device != nullptr && device->isPlaying())
        return false;
    logDeviceLine("[devices] The audio device is not running; opening it again");
    manager.closeAudioDevice();
    return true;
}
} // namespace

juce::AudioDeviceManager& DeviceManager::frameworkManager() const { return engineManager.getAudioDeviceManager(); }

juce::var DeviceManager::deviceActionResult(const juce::String& error, const juce::var& value)
{
    // Success is derived from the error text alone, so an action that fails without a message
    // would count as done; every failure has to bring a text. The returned var holds a counted
    // reference and so owns the object.
    auto* o = new juce::DynamicObject();
    o->setProperty("success", error.isEmpty());
    o->setProperty("error", error);
    o->setProperty("value", value);
    return juce::var(o);
}

juce::String DeviceManager::deviceActionError(const juce::var& result)
{
    // A missing "success" counts as failure. An empty return value means success to the callers.
    if ((bool) result.getProperty("success", false))
        return {};
    // A failure without a text gets a general one, because an empty string would tell the caller
    // that the action worked.
    auto error = result.getProperty("error", {}).toString();
    return error.isNotEmpty() ? error : "The audio device action failed";
}

//==============================================================================
juce::var DeviceManager::getAudioDevices() const
{
    auto& manager = frameworkManager();
    auto* type = manager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return juce::Array<juce::var>();

    // The page may ask for the list often, so the type is scanned at most once every three
    // seconds: 2999 ms after the last scan the known names are used, at 3000 ms they are read
    // again.
    const auto now = juce::Time::currentTimeMillis();
    if (now - lastDeviceScanMs > 2999)
    {
        type->scanForDevices();
        lastDeviceScanMs = now;
    }

    const auto setup = manager.getAudioDeviceSetup();
    int inputChannels = 0, outputChannels = 0;
    // The channel counts describe the open device and nothing else, which is why they are attached
    // further down only to the names in use. They stay 0 when no device is open.
    if (auto* device = manager.getCurrentAudioDevice())
    {
        inputChannels = device->getInputChannelNames().size();
        outputChannels = device->getOutputChannelNames().size();
    }

    juce::Array<juce::var> list;
    for (const bool isInput : { true, false })
        for (const auto& name : type->getDeviceNames(isInput))
        {
            auto* o = new juce::DynamicObject();
            o->setProperty("id", name);
            o->setProperty("name", name);
            o->setProperty("isInput", isInput);
            // "isDefault" marks the device named in the current setup, not the system's default
            // device. Inputs and outputs are compared with their own name, so a device listed on
            // both sides may be marked on just one.
            const bool inUse = name == (isInput ? setup.inputDeviceName : setup.outputDeviceName);
            o->setProperty("isDefault", inUse);
            const auto channels = isInput ? inputChannels : outputChannels;
            if (inUse && channels > 0)
                o->setProperty("channels", channels);
            list.add(juce::var(o));
        }
    return list;
}

juce::var DeviceManager::getMidiDevices() const
{
    auto& devices = engineManager.getEngine().getDeviceManager();
    juce::Array<juce::var> list;
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
    {
        auto* input = devices.getMidiInDevice(i);
        // Physical ports are listed, and so is the input with the ID "all_midi_in" whatever its
        // type, since setPreferredMidiInputDevice falls back to that ID when none is given.
        if (input == nullptr
            || ! (input->getDeviceType() == audioengine::InputDevice::physicalMidi || input->getDeviceID() == "all_midi_in"))
            continue;
        auto* o = new juce::DynamicObject();
        o->setProperty("id", input->getDeviceID());
        o->setProperty("name", input->getName());
        o->setProperty("isInput", true);
        o->setProperty("isEnabled", input->isEnabled());
        list.add(juce::var(o));
    }
    return list;
}

juce::String DeviceManager::currentDriverTypeName() const
{
    auto& manager = frameworkManager();
    // The sources are tried in a fixed order: the type really in use while the session is open,
    // then a type requested while it was closed, then the saved one, then the platform's default.
    if (engineManager.sessionAudioOpen)
        return manager.getCurrentAudioDeviceType();
    // The requested name counts only while a type answers to it; otherwise the saved choice gets
    // its turn.
    if (engineManager.requestedDriverType.isNotEmpty()
        && engineManager.findDeviceTypeByName(engineManager.requestedDriverType) != nullptr)
        return engineManager.requestedDriverType;

    bool anythingSaved = false;
    const auto saved = engineManager.savedDriverTypeName(anythingSaved);
    // A saved type is passed over when it was refused or lists no outputs, so the answer does not
    // name a driver that has nothing to play through.
    if (saved.isNotEmpty() && saved != engineManager.getRefusedDriverType())
        if (auto* type = engineManager.findDeviceTypeByName(saved); type != nullptr && type->getDeviceNames(false).size() > 0)
            return saved;
    // No type named "ASIO" exists here, so the first-run choice gives nothing.
    auto* fallback = engineManager.platformDefaultDeviceType();
    // An empty name means that there is no default type either; callers must cope with it.
    return fallback != nullptr ? fallback->getTypeName() : juce::String();
}

juce::var DeviceManager::getAudioDriverSettings() const
{
    auto& manager = frameworkManager();
    const auto current = currentDriverTypeName();
    // The name can be empty or unknown, so the framework's current type stands in for the two
    // flags below. Even that may be null.
    auto* currentType = engineManager.findDeviceTypeByName(current);
    if (currentType == nullptr)
        currentType = manager.getCurrentDeviceTypeObject();

    juce::Array<juce::var> types;
    // Types without any device are hidden, except the current one: the page must be able to show
    // the present choice even while its devices are unplugged.
    for (auto* type : manager.getAvailableDeviceTypes())
        if (type->getTypeName() == current || type->getDeviceNames(false).size() > 0 || type->getDeviceNames(true).size() > 0)
            types.add(type->getTypeName());

    juce::Array<juce::var> asio;
    // The list of suggested drivers stays empty when "ASIO" is already the current type, and also
    // when no type of that name exists.
    if (current != "ASIO")
        for (auto* type : manager.getAvailableDeviceTypes())
            if (type->getTypeName() == "ASIO")
                for (const auto& name : type->getDeviceNames(false))
                {
                    const auto lower = name.toLowerCase();
                    bool generic = false;
                    for (const auto& word : genericAsioWords())
                        generic = generic || lower.contains(word);
                    if (! generic)
                        asio.add(name);
                }

    auto* device = manager.getCurrentAudioDevice();
    juce::Array<juce::var> bufferSizes;
    // With no device the rate is 0, the buffer size list is empty and both latencies come out as
    // 0, so the object has the same properties in each case.
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    if (device != nullptr)
        for (auto size : device->getAvailableBufferSizes())
            bufferSizes.add(size);

    bool autoLowLatency = false;
    if (auto* settings = engineManager.getAppSettings())
        autoLowLatency = settings->getBoolValue(keys::autoLowLatencyMonitoring, false);

    auto* o = new juce::DynamicObject();
    o->setProperty("driverTypes", types);
    o->setProperty("currentDriverType", current);
    // When no type is known at all, this flag is false while separateInputOutput below is true:
    // the page then shows two device choices but does not offer running without an input.
    o->setProperty("supportsNoInput", currentType != nullptr && currentType->hasSeparateInputsAndOutputs());
    o->setProperty("asioDrivers", asio);
    o->setProperty("bufferSizes", bufferSizes);
    o->setProperty("currentBufferSize", device != nullptr ? device->getCurrentBufferSizeSamples() : 0);
    o->setProperty("sampleRate", rate);
    o->setProperty("separateInputOutput", currentType == nullptr || currentType->hasSeparateInputsAndOutputs());
    o->setProperty("inputLatencyMs", device != nullptr ? toMs(device->getInputLatencyInSamples(), rate) : 0.0);
    o->setProperty("outputLatencyMs", device != nullptr ? toMs(device->getOutputLatencyInSamples(), rate) : 0.0);
    o->setProperty("autoLowLatencyMonitoring", autoLowLatency);
    o->setProperty("hasControlPanel", device != nullptr && device->hasControlPanel());
    return juce::var(o);
}

juce::var DeviceManager::getDeviceLatency() const
{
    // Without an open device every figure in the answer is 0, and the object keeps its full set of
    // properties.
    auto* device = frameworkManager().getCurrentAudioDevice();
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const int in = device != nullptr ? device->getInputLatencyInSamples() : 0;
    const int out = device != nullptr ? device->getOutputLatencyInSamples() : 0;
    const int buffer = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;

    auto* o = new juce::DynamicObject();
    o->setProperty("inputLatencyMs", toMs(in, rate));
    o->setProperty("outputLatencyMs", toMs(out, rate));
    o->setProperty("bufferMs", toMs(buffer, rate));
    // The round trip is the sum of the two latencies the device reports; the buffer length is
    // given separately and not added. At 48000 Hz, 240 samples in and 480 out give 5 + 10 = 15 ms.
    o->setProperty("roundTripMs", toMs(in, rate) + toMs(out, rate));
    o->setProperty("sampleRate", rate);
    o->setProperty("bufferSize", buffer);
    return juce::var(o);
}

//==============================================================================
void DeviceManager::restorePositionAfterDeviceChange(std::optional<double> seconds)
{
    // The position is empty when no edit was loaded before the change; an edit that has appeared
    // since then is left where it stands.
    auto* edit = engineManager.getEdit();
    if (edit == nullptr || ! seconds.has_value())
        return;
    const auto position = audioengine::TimePosition::fromSeconds(*seconds);
    // The transport is moved at once, and the same position is also kept as pending. Both fields
    // are set before the timer starts, so its first tick finds them in place.
    engineManager.pendingDevicePosition = position;
    engineManager.deviceSetupReady = false;
    edit->getTransport().setPosition(position);
    engineManager.startTimer(100);
}

void DeviceManager::setPreferredDeviceAsync(bool isInput, const juce::String& deviceId, ErrorCallback callback,
                                            int busyHoldId)
{
    tarnvelle::sessionaudio::DeviceActionOptions options;
    // The plan serves as a yes/no answer here: it exists only when the choice differs from the
    // device in use. Picking the current input again gives no plan, so it does not count as a
    // change to the recording device.
    options.changesRunningDevice = whileAlive(alive, [this, isInput, deviceId] {
        return planPreferredDeviceChange(isInput, deviceId).has_value();
    }, false);
    // With no session audio open the choice is not kept; the page relies on the success answer.
    options.keepForNextOpen = [] { return deviceActionResult({}, {}); };
    options.busyHoldId = busyHoldId;

    // The plan is worked out when the queue calls it, not when the request is made, so it compares
    // the choice with the setup that earlier queued actions left behind.
    auto plan = whileAlive(alive, [this, isInput, deviceId] { return planPreferredDeviceChange(isInput, deviceId); },
                           std::optional<DeviceCreationPlan>());
    // The input setter returns a bare error text and the output setter a finished result object,
    // so only the first is wrapped.
    auto apply = whileAlive(alive, [this, isInput, deviceId]() -> juce::var {
        if (isInput)
            return deviceActionResult(setPreferredInputDevice(deviceId), {});
        return setPreferredOutputDevice(deviceId);
    }, gone());
    // This step needs no alive check, since it captures the caller's callback and not this object.
    auto done = [callback](const juce::var& result) {
        if (callback)
            callback(deviceActionError(result));
    };
    // The ID goes into the input or the output slot according to the direction, and the other slot
    // stays empty.
    engineManager.runDeviceActionAsync(isInput ? "preferredInput" : "preferredOutput", isInput ? deviceId : juce::String(),
                                       isInput ? juce::String() : deviceId, 0.0, std::move(plan), std::move(apply),
                                       std::move(done), std::move(options));
}

juce::String DeviceManager::setPreferredInputDevice(const juce::String& deviceId)
{
    auto& manager = frameworkManager();
    // Taken before anything is touched: it is what the choice is compared with, the base of the
    // new setup and the state to return to on failure.
    const auto previous = manager.getAudioDeviceSetup();
    std::optional<double> position;
    if (auto* edit = engineManager.getEdit())
        position = edit->getTransport().getPosition().inSeconds();

    auto* type = manager.getCurrentDeviceTypeObject();
    // A type that drives input and output as one device cannot drop its input, so "__none__" is
    // refused before the setup is changed.
    if (deviceId == "__none__" && (type == nullptr || ! type->hasSeparateInputsAndOutputs()))
        return "The audio driver \"" + manager.getCurrentAudioDeviceType()
               + "\" can't run without an input. Choose an input device";

    const auto resolved = resolvePreferredDevice(true, deviceId);
    // An empty name is right for "__none__" but otherwise means that the driver lists no usable
    // default input.
    if (resolved.isEmpty() && deviceId != "__none__")
        return "No audio input devices are available";

    // The same input on a running device needs no reopening, so playback goes on undisturbed; only
    // the fallback note and the track inputs are brought up to date. closeIfStopped must stay
    // second, since it can close the device.
    if (previous.inputDeviceName == resolved && ! closeIfStopped(engineManager, manager))
    {
        engineManager.forgetInputOpenFallback();
        engineManager.refreshInputDevicesAndAssignments();
        return {};
    }

    auto setup = previous;
    setup.inputDeviceName = resolved;
    // A setup that ran without an input has no channels enabled, and the new input would open with
    // none. The range call sets bits 0 and 1, the first two channels; an existing channel choice
    // is kept.
    if (resolved.isNotEmpty() && setup.inputChannels.isZero())
    {
        setup.useDefaultInputChannels = true;
        setup.inputChannels.setRange(0, 2, true);
    }
    // The session's rate wins over the one the old device ran at. A value of 0 means that there is
    // none, and the previous rate stays.
    if (engineManager.getSessionSampleRate() > 0)
        setup.sampleRate = engineManager.getSessionSampleRate();
    // Combined types have one device for both directions, so both names have to match.
    if (type != nullptr && ! type->hasSeparateInputsAndOutputs())
        setup.outputDeviceName = resolved;

    // The true argument makes the framework treat this setup as the user's choice, which is what a
    // later save writes. The restoring call below passes false so that a rollback is not taken for
    // a choice.
    auto error = manager.setAudioDeviceSetup(setup, true);
    if (error.isEmpty())
    {
        // An empty error from the framework is not enough: the device must also carry the chosen
        // name, be open, be playing and have active input channels. The checks run in that order,
        // so the null test comes before any call on the device.
        auto* device = manager.getCurrentAudioDevice();
        const auto actual = manager.getAudioDeviceSetup().inputDeviceName;
        if (actual != resolved)
            error = "CoreAudio kept input '" + actual + "' instead of selecting '" + resolved + "'";
        else if (device == nullptr || ! device->isOpen())
            error = "CoreAudio did not open the selected input device";
        else if (! device->isPlaying())
        {
            error = device->getLastError();
            if (error.isEmpty())
                error = "CoreAudio opened the selected input but did not start it";
        }
        else
        {
            error = device->getLastError();
            // Zero active channels is a failure only when an input was asked for; after "__none__"
            // it is the expected state.
            if (error.isEmpty() && resolved.isNotEmpty() && device->getActiveInputChannels().isZero())
                error = "\"" + resolved + "\" opened with no input channels. Another app may be using it.";
        }
    }

    if (error.isEmpty())
    {
        // Kept as the engine's device setup, which the next start opens.
        engineManager.getEngine().getDeviceManager().saveSettings();
        // Set only after all checks have passed, because this path can also be the one that first
        // gets a device running.
        engineManager.sessionAudioOpen = true;
        engineManager.forgetInputOpenFallback();
        if (auto* edit = engineManager.getEdit())
        {
            // The context is rebuilt after the new device runs and before the inputs are
            // refreshed. The position comes back last, as rebuilding the context could disturb it.
            edit->getTransport().freePlaybackContext();
            engineManager.allocatePlaybackContextUnlessRendering();
        }
        engineManager.refreshInputDevicesAndAssignments();
        engineManager.updateSampleRateBlock(true);
        restorePositionAfterDeviceChange(position);
        return {};
    }

    // The previous setup comes back; the choice itself failed.
    if (auto restoreError = manager.setAudioDeviceSetup(previous, false); restoreError.isNotEmpty())
        return error + " (previous audio setup could not be restored: " + restoreError + ")";
    // The device was closed and opened again even though the choice failed, so inputs, rate check
    // and position need the same care as after a success. The caller still gets the first error.
    engineManager.refreshInputDevicesAndAssignments();
    engineManager.updateSampleRateBlock(true);
    restorePositionAfterDeviceChange(position);
    return error;
}

juce::var DeviceManager::setPreferredOutputDevice(const juce::String& deviceId)
{
    auto& manager = frameworkManager();
    const auto previous = manager.getAudioDeviceSetup();
    std::optional<double> position;
    if (auto* edit = engineManager.getEdit())
        position = edit->getTransport().getPosition().inSeconds();

    const auto resolved = resolvePreferredDevice(false, deviceId);
    // With no output to choose, nothing changes and the answer is still a success.
    if (resolved.isEmpty())
        return deviceActionResult({}, {});

    // The user's output is remembered once it runs; a choice that does not
    // open leaves the setting as it was.
    auto rememberRequest = [this, &deviceId, &resolved] {
        // An empty ID means "use the default" and clears the setting, so that later starts are not
        // tied to the name the default had today.
        engineManager.writeAppSetting(keys::requestedOutputDevice, deviceId.isNotEmpty() ? juce::var(resolved) : juce::var());
    };

    // Nothing is reopened for the output already running, but the setting is still written: going
    // from the default to the same device by name changes what is remembered.
    if (previous.outputDeviceName == resolved && ! closeIfStopped(engineManager, manager))
    {
        rememberRequest();
        engineManager.syncTrackInputAssignments(false);
        return deviceActionResult({}, {});
    }

    auto* type = manager.getCurrentDeviceTypeObject();
    auto setup = previous;
    setup.outputDeviceName = resolved;
    if (engineManager.getSessionSampleRate() > 0)
        setup.sampleRate = engineManager.getSessionSampleRate();
    // A combined type needs the same name on both sides, so choosing an output here moves the
    // input along with it.
    if (type != nullptr && ! type->hasSeparateInputsAndOutputs())
        setup.inputDeviceName = resolved;

    auto error = manager.setAudioDeviceSetup(setup, true);
    // The framework can return no error and still leave no open device, so this is checked
    // separately to reach the restoring branch.
    if (error.isEmpty() && (manager.getCurrentAudioDevice() == nullptr || ! manager.getCurrentAudioDevice()->isOpen()))
        error = "No audio device could be opened (output '" + resolved + "').";

    if (error.isNotEmpty())
    {
        logDeviceLine("[devices] Output '" + resolved + "' did not open: " + error + "; opening '"
                      + previous.outputDeviceName + "' / '" + previous.inputDeviceName + "' again");
        // A failed restore is only logged; the result keeps the error of the user's choice. The
        // false argument keeps the rollback from being recorded as a choice.
        if (auto restoreError = manager.setAudioDeviceSetup(previous, false); restoreError.isNotEmpty())
            logDeviceLine("[devices] The previous audio setup did not open again either: " + restoreError);
    }
    else
    {
        rememberRequest();
        engineManager.getEngine().getDeviceManager().saveSettings();
        engineManager.sessionAudioOpen = true;
    }

    // This runs after success and failure alike, since the device was reopened either way and the
    // old context no longer fits it.
    if (auto* edit = engineManager.getEdit())
    {
        edit->getTransport().freePlaybackContext();
        engineManager.allocatePlaybackContextUnlessRendering();
    }
    engineManager.syncTrackInputAssignments(false);
    engineManager.updateSampleRateBlock(true);
    restorePositionAfterDeviceChange(position);
    return deviceActionResult(error, {});
}

void DeviceManager::setPreferredMidiInputDevice(const juce::String& deviceId)
{
    // An empty ID stands for the combined input. An ID that no input carries leaves everything as
    // it was, the stored default included.
    const auto id = deviceId.isNotEmpty() ? deviceId : juce::String("all_midi_in");
    auto& devices = engineManager.getEngine().getDeviceManager();
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto* input = devices.getMidiInDevice(i); input != nullptr && input->getDeviceID() == id)
        {
            // Only the chosen input is switched on; the others keep their state.
            input->setEnabled(true);
            engineManager.getEngine().getPropertyStorage().setProperty("defaultMidiInDevice", id);
            engineManager.syncTrackInputAssignments(false);
            return;
        }
}

//==============================================================================
void DeviceManager::setAudioDriverTypeAsync(const juce::String& type, ValueCallback callback)
{
    tarnvelle::sessionaudio::DeviceActionOptions options;
    options.changesRunningDevice = whileAlive(alive, [this, type] {
        return type.isNotEmpty() && type != frameworkManager().getCurrentAudioDeviceType();
    }, false);
    // While no session audio is open, the choice is written into the stored setup instead of being
    // applied to a device.
    options.keepForNextOpen = whileAlive(alive, [this, type] { return driverTypeAnswerForClosedSession(type); }, gone());

    // For a real change the plan hands over a step that closes the old device and a wait of 1500
    // ms, so the apply step may find no device open.
    auto plan = whileAlive(alive, [this, type] { return planDriverTypeChange(type); }, std::optional<DeviceCreationPlan>());
    auto apply = whileAlive(alive, [this, type]() -> juce::var {
        juce::String error;
        auto settings = setAudioDriverType(type, &error);
        return deviceActionResult(error, settings);
    }, gone());
    // The settings are passed on even when there is an error, so the page can show the driver that
    // is really in use next to the message.
    auto done = [callback](const juce::var& result) {
        if (callback)
            callback(result.getProperty("value", {}), deviceActionError(result));
    };
    engineManager.runDeviceActionAsync("driverType", type, {}, 0.0, std::move(plan), std::move(apply), std::move(done),
                                       std::move(options));
}

juce::var DeviceManager::driverTypeAnswerForClosedSession(const juce::String& type)
{
    if (type.isEmpty())
        return deviceActionResult({}, getAudioDriverSettings());

    auto& manager = frameworkManager();
    manager.getAvailableDeviceTypes(); // scans the types the first time
    // An unknown name is refused before anything is stored, so the saved choice always names a
    // type that was found.
    auto* found = engineManager.findDeviceTypeByName(type);
    if (found == nullptr)
        return deviceActionResult("The audio driver \"" + type + "\" isn't available on this computer.", {});

    // From here on currentDriverTypeName reports this type while the session stays closed.
    engineManager.requestedDriverType = type;
    engineManager.setChosenDriverTypeSetting(type);

    auto& storage = engineManager.getEngine().getPropertyStorage();
    auto element = storage.getXmlProperty("audio_device_setup");
    if (element == nullptr)
        element = std::make_unique<juce::XmlElement>("DEVICESETUP");
    element->setAttribute("deviceType", type);
    // These values belong to the old type's device; a channel mask or buffer size carried over
    // might not suit the new one. A stored sample rate is left in place.
    for (auto* name : { "audioDeviceName", "audioDeviceInChans", "audioDeviceOutChans", "audioDeviceBufferSize" })
        element->removeAttribute(name);
    found->scanForDevices();
    for (const bool isInput : { false, true })
    {
        // Both names are filled with the new type's defaults. An index of -1 or an empty list
        // fails the range test and stores an empty name.
        const auto names = found->getDeviceNames(isInput);
        const auto index = found->getDefaultDeviceIndex(isInput);
        element->setAttribute(isInput ? "audioInputDeviceName" : "audioOutputDeviceName",
                              juce::isPositiveAndBelow(index, names.size()) ? names[index] : juce::String());
    }
    // The changes were made to a separate element, so nothing reaches the storage before this
    // write.
    storage.setXmlProperty("audio_device_setup", *element);

    auto settings = getAudioDriverSettings();
    if (auto* o = settings.getDynamicObject())
        o->setProperty("currentDriverType", type);
    return deviceActionResult({}, settings);
}

juce::var DeviceManager::setAudioDriverType(const juce::String& type, juce::String* error)
{
    auto& manager = frameworkManager();
    // Read before the switch, because it is the type to go back to if the new one does not open.
    const auto previousType = manager.getCurrentAudioDeviceType();
    if (type.isEmpty() || type == previousType)
        return getAudioDriverSettings();
    // A name no type answers to changes nothing (and is never saved as the choice).
    if (engineManager.findDeviceTypeByName(type) == nullptr)
    {
        if (error != nullptr)
            *error = "The audio driver \"" + type + "\" isn't available on this computer.";
        return getAudioDriverSettings();
    }

    const auto plan = planDriverTypeChange(type);
    // Also read before the switch: it decides below whether ending up without a device is a
    // failure.
    const bool wasOpen = engineManager.sessionAudioOpen;
    if (auto* edit = engineManager.getEdit())
        edit->getTransport().freePlaybackContext();
    // Must come before the switch, while the framework still holds the device names of the old
    // type.
    engineManager.rememberCurrentDriverTypeNames();

    lastSwitchError = tarnvelle::switchDeviceType(manager, type, engineManager.getSessionSampleRate());

    // With a closed session no device is expected, so the choice is saved as it is. With an open
    // one it is saved only if a device came up, so a driver that fails is not the saved choice at
    // the next start.
    if (! wasOpen || manager.getCurrentAudioDevice() != nullptr)
        engineManager.setChosenDriverTypeSetting(type);
    else
    {
        // Copied because switching back overwrites lastSwitchError, and the caller must learn why
        // the chosen driver failed, not how the return to the old one went.
        auto failure = lastSwitchError;
        if (failure.isEmpty())
            failure = plan.has_value() && ! plan->settleOnly
                          ? "No audio device could be opened (input '" + plan->inputName + "', output '"
                                + plan->outputName + "')."
                          : "No audio device could be opened with the \"" + type + "\" driver.";
        logDeviceLine("[session-audio] The '" + type + "' device did not open: " + failure + "; opening '" + previousType
                      + "' again");
        lastSwitchError = tarnvelle::switchDeviceType(manager, previousType, engineManager.getSessionSampleRate());
        if (manager.getCurrentAudioDevice() == nullptr)
            logDeviceLine("[session-audio] '" + previousType + "' did not open again either: " + lastSwitchError);
        if (error != nullptr)
            *error = failure;
    }

    // Runs after a successful switch and after a return to the old driver alike, as the device was
    // replaced in both cases.
    engineManager.getEngine().getDeviceManager().saveSettings();
    engineManager.allocatePlaybackContextUnlessRendering();
    engineManager.syncTrackInputAssignments(false);
    engineManager.updateSampleRateBlock(true);
    return getAudioDriverSettings();
}

//==============================================================================
void DeviceManager::setAudioBufferSizeAsync(int size, ValueCallback callback)
{
    tarnvelle::sessionaudio::DeviceActionOptions options;
    // A size of 0 or less, or the size already set, is no change to the device, so it does not
    // count as one during a recording.
    options.changesRunningDevice = whileAlive(alive, [this, size] {
        return size > 0 && size != frameworkManager().getAudioDeviceSetup().bufferSize;
    }, false);
    options.keepForNextOpen = whileAlive(alive, [this, size] { return bufferSizeAnswerForClosedSession(size); }, gone());

    auto apply = whileAlive(alive, [this, size] { return deviceActionResult({}, setAudioBufferSize(size)); }, gone());
    auto done = [callback](const juce::var& result) {
        if (callback)
            callback(result.getProperty("value", {}), deviceActionError(result));
    };
    // The empty argument is the plan: a new buffer size needs no closing step or wait beforehand.
    // The size travels as text in the input slot.
    engineManager.runDeviceActionAsync("bufferSize", juce::String(size), {}, 0.0, {}, std::move(apply), std::move(done),
                                       std::move(options));
}

juce::var DeviceManager::bufferSizeAnswerForClosedSession(int size)
{
    auto settings = getAudioDriverSettings();
    if (size > 0)
    {
        auto& manager = frameworkManager();
        // A driver chosen while the session is closed is not yet the framework's current type, so
        // it takes precedence when the size is filed.
        const auto type = engineManager.requestedDriverType.isNotEmpty() ? engineManager.requestedDriverType
                                                                         : manager.getCurrentAudioDeviceType();
        const auto device = manager.getAudioDeviceSetup().outputDeviceName;
        engineManager.pendingBufferSize = { size, type, device };
        engineManager.setChosenBufferSize(type, device, size);
        // With no device open the settings report a size of 0, so the chosen one is put in by
        // hand: after choosing 256 the page sees 256.
        if (auto* o = settings.getDynamicObject())
            o->setProperty("currentBufferSize", size);
    }
    return deviceActionResult({}, settings);
}

juce::var DeviceManager::setAudioBufferSize(int size)
{
    auto& manager = frameworkManager();
    auto* edit = engineManager.getEdit();
    bool restartPlayback = false, lowLatencyWasOn = false;
    if (edit != nullptr)
    {
        auto& transport = edit->getTransport();
        // Read before the context is freed, because that stops playback. A running recording is
        // never restarted on its own.
        restartPlayback = transport.isPlaying() && ! transport.isRecording();
        // Low latency monitoring goes off before the setup is read and the device reopened;
        // afterwards updateLowLatencyMonitoringState is left to settle it. During a render it is
        // not touched.
        if (edit->getLowLatencyMonitoring() && ! engineManager.renderInProgress && ! edit->isRendering())
        {
            edit->setLowLatencyMonitoring(false, {});
            lowLatencyWasOn = true;
            // The early return below skips the call at the end of the method, so it is made here
            // instead.
            if (size <= 0)
                engineManager.updateLowLatencyMonitoringState();
        }
    }
    if (size <= 0)
    {
        // The identity test comes first so that the old pointer is not used if another edit has
        // taken its place. Two null pointers are equal, hence the separate null test.
        if (restartPlayback && engineManager.getEdit() == edit && edit != nullptr && ! edit->getTransport().isPlaying())
            engineManager.play();
        return getAudioDriverSettings();
    }

    auto setup = manager.getAudioDeviceSetup();
    // An equal size skips the reopening, and with it the break in the sound.
    if (size != setup.bufferSize)
    {
        auto started = juce::Time::getMillisecondCounterHiRes();
        // Each call returns the time since the call before and starts anew, so the logged figures
        // are separate steps and not running totals. Marks at 12 and 212 ms read "12 ms" and "200
        // ms".
        auto lap = [&started] {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const auto ms = juce::roundToInt(now - started);
            started = now;
            return juce::String(ms) + " ms";
        };
        // The context is let go before the device closes under it and is built again once the new
        // size is in place.
        if (edit != nullptr)
            edit->getTransport().freePlaybackContext();
        const auto freed = lap();
        setup.bufferSize = size;
        manager.setAudioDeviceSetup(setup, true);
        engineManager.getEngine().getDeviceManager().saveSettings();
        // The requested size is filed under the type and output in use after the reopening, so
        // each pair keeps its own choice.
        engineManager.setChosenBufferSize(manager.getCurrentAudioDeviceType(), manager.getAudioDeviceSetup().outputDeviceName,
                                          size);
        const auto reopened = lap();
        // Runs a pending asynchronous update now, so the engine's device manager has caught up
        // with the new device before the playback context is built on it.
        engineManager.getEngine().getDeviceManager().handleUpdateNowIfNeeded();
        const auto prepared = lap();
        engineManager.allocatePlaybackContextUnlessRendering();
        const auto allocated = lap();
        logDeviceLine("[driver] Buffer size " + juce::String(size) + ": free playback context " + freed
                      + ", device reopen " + reopened + ", Tracktion prepareToStart " + prepared
                      + ", allocate playback context " + allocated);
    }

    if (lowLatencyWasOn)
        engineManager.updateLowLatencyMonitoringState();
    // Playback resumes last, once device, context and monitoring are settled, and only if the same
    // edit is still loaded and stopped.
    if (restartPlayback && engineManager.getEdit() == edit && edit != nullptr && ! edit->getTransport().isPlaying())
        engineManager.play();
    return getAudioDriverSettings();
}

void DeviceManager::setAutoLowLatencyMonitoringAsync(bool enabled, ValueCallback callback)
{
    auto apply = whileAlive(alive, [this, enabled] {
        // The setting is written first, so the settings read for the answer already show the new
        // value.
        engineManager.writeAppSetting(keys::autoLowLatencyMonitoring, enabled);
        engineManager.updateLowLatencyMonitoringState();
        return deviceActionResult({}, getAudioDriverSettings());
    }, gone());
    auto done = [callback](const juce::var& result) {
        if (callback)
            callback(result.getProperty("value", {}), deviceActionError(result));
    };
    engineManager.runDeviceActionAsync("autoLowLatency", enabled ? "on" : "off", {}, 0.0, {}, std::move(apply),
                                       std::move(done));
}

juce::var DeviceManager::showDriverControlPanel(juce::String* error)
{
    auto& manager = frameworkManager();
    auto* device = manager.getCurrentAudioDevice();
    // Every refusal still returns the current settings; the reason goes out through error, which
    // may be null.
    auto fail = [&](const juce::String& text) {
        if (error != nullptr)
            *error = text;
        return getAudioDriverSettings();
    };
    if (device == nullptr || ! device->hasControlPanel())
        return fail("This audio driver has no settings window of its own.");
    auto* edit = engineManager.getEdit();
    // Changes made in the driver's window end in closing the device, which would cut off a take.
    if (edit != nullptr && edit->getTransport().isRecording())
        return fail("The driver's settings can't be opened while recording. Stop recording first.");

    logDeviceLine("[driver] Opening the '" + device->getName() + "' control panel");
    // The framework returns true only when the device has to be closed and opened again. Otherwise
    // playback goes on and error is left as the caller set it.
    if (! device->showControlPanel())
        return getAudioDriverSettings();

    const bool wasPlaying = edit != nullptr && edit->getTransport().isPlaying();
    if (edit != nullptr)
        edit->getTransport().freePlaybackContext();
    // Copied before closing, as the device is opened again from this setup. If both names are
    // empty there is nothing to reopen, and the missing device is reported below.
    const auto setup = manager.getAudioDeviceSetup();
    manager.closeAudioDevice();
    juce::String reopenError;
    if (setup.inputDeviceName.isNotEmpty() || setup.outputDeviceName.isNotEmpty())
        manager.setAudioDeviceSetup(setup, false);
    if (manager.getCurrentAudioDevice() == nullptr)
        reopenError = "The audio device didn't reopen after its settings changed.";
    auto& engineDevices = engineManager.getEngine().getDeviceManager();
    engineDevices.saveSettings();
    // Handles the pending device update at once, as in setAudioBufferSize, so the context that
    // follows is built on the reopened device.
    engineDevices.handleUpdateNowIfNeeded();
    engineManager.allocatePlaybackContextUnlessRendering();
    engineManager.syncTrackInputAssignments(false);
    engineManager.updateSampleRateBlock(true);
    logDeviceLine("[driver] Control panel closed with changes; device reopened"
                  + (reopenError.isNotEmpty() ? ": " + reopenError : juce::String()));
    // wasPlaying was read before the context was freed; playback resumes only for the same edit.
    if (wasPlaying && engineManager.getEdit() == edit && edit != nullptr && ! edit->getTransport().isPlaying())
        engineManager.play();
    // Written on success too, so an empty text tells the caller that the device came back.
    if (error != nullptr)
        *error = reopenError;
    return getAudioDriverSettings();
}

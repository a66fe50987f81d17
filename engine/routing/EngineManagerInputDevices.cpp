// Input devices as the rest of the session expects them: audio inputs enabled
// by the open channels and recording into the project's "audio-files", every
// physical MIDI input and the merged one enabled and listened to, preferred
// inputs for tracks that name none, and the MIDI record settings.
#include "engine/EngineManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/MidiInputDevice.h"
#include "audioengine/devices/WaveInputDevice.h"
#include "recording/MidiRecordSettingsJson.h"

#include <utility>

namespace
{
// Keeps the engine's input devices in step with the session's project file, the open audio device
// and the MIDI record settings. refreshInputDevicesAndAssignments runs the full pass in order:
// pending device changes, audio inputs, MIDI inputs, playback context, then the track assignment.
// The two preferred-name getters supply the fallback input for that assignment and consider only
// enabled devices, so the enabling has to come first. The test below decides which MIDI inputs
// count: physical ones, and among virtual ones just the merged input.
bool isSelectableMidiInputDevice(const audioengine::InputDevice& device)
{
    return device.getDeviceType() == audioengine::InputDevice::physicalMidi
           || (device.getDeviceType() == audioengine::InputDevice::virtualMidi
               && device.getDeviceID() == audioengine::MidiInputDevice::allMidiInName);
}

// The engine's own merge and replace modes are switched off whatever the setting; merge only
// decides whether the track's existing content stays audible while it records.
void applyMerge(audioengine::MidiInputDevice& device, bool merge)
{
    if (device.mergeRecordings())
        device.setMergeRecordings(false);
    if (device.replaceExisting())
        device.setReplaceExisting(false);
    device.setKeepRecordingTrackContentAudible(merge);
}
} // namespace

void EngineManager::setSessionProjectFile(const juce::File& file)
{
    sessionProjectFile = file;
    if (edit != nullptr)
        edit->setName(file == juce::File() ? juce::String() : file.getFileNameWithoutExtension());
    // The recording mask is built from the project's folder, so open inputs need a new one as soon
    // as the file changes.
    if (sessionAudioOpen)
        enableAllWaveInputDevices();
}

// The folder sits beside the project file: /songs/Demo.prj gives /songs/audio-files. This only
// builds the path and doesn't create the folder.
juce::File EngineManager::getTakeFolder()
{
    if (sessionProjectFile == juce::File())
        return getEngineBehaviour().getDefaultRecordingFolder();
    return sessionProjectFile.getParentDirectory().getChildFile("audio-files");
}

void EngineManager::enableAllWaveInputDevices()
{
    juce::String mask;
    if (sessionProjectFile != juce::File())
        mask = getTakeFolder().getChildFile("%edit%_%track%_Take_%take%").getFullPathName();

    auto& devices = engine.getDeviceManager();
    // Without an open device there are no channels to compare with, so the loop below enables
    // every input.
    const bool deviceOpen = getAudioDeviceManager().getCurrentAudioDevice() != nullptr;
    const auto openChannels = deviceOpen ? devices.getActiveInputChannels() : juce::BigInteger();

    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
    {
        auto* device = devices.getWaveInDevice(i);
        if (device == nullptr)
            continue;
        if (device->getRecordingFileMask() != mask)
            device->setRecordingFileMask(mask);

        bool enable = true;
        // One closed channel is enough to disable an input: a pair on channels 2 and 3 goes off
        // when only 0 to 2 are open. Track outputs offered as inputs have no hardware channel to
        // check.
        if (deviceOpen && device->getDeviceType() != audioengine::InputDevice::trackAudioOutput)
            for (auto channel : device->getChannels())
                if (! openChannels[channel])
                    enable = false;
        if (device->isEnabled() != enable)
            device->setEnabled(enable);
    }
}

void EngineManager::enableAllMidiInputDevices()
{
    auto& devices = engine.getDeviceManager();
    const bool merge = effectiveMidiRecordSettings().merge;
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
    {
        auto* device = devices.getMidiInDevice(i);
        if (device == nullptr)
            continue;
        // Inputs that aren't selectable are left as they are, not disabled, yet they still get the
        // merge flags below.
        if (isSelectableMidiInputDevice(*device) && ! device->isEnabled())
            device->setEnabled(true);
        applyMerge(*device, merge);
    }
    listenToHardwareMidiInputs();
}

void EngineManager::applyMidiMergeToInputs()
{
    auto& devices = engine.getDeviceManager();
    const bool merge = effectiveMidiRecordSettings().merge;
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto* device = devices.getMidiInDevice(i))
            applyMerge(*device, merge);
}

juce::String EngineManager::getPreferredInputDeviceName() const
{
    auto& devices = const_cast<EngineManager*>(this)->engine.getDeviceManager();
    // The engine's default wins while it is an enabled audio input; otherwise the first enabled
    // one in list order that isn't a track's output. An empty name means none is enabled.
    if (auto* preferred = dynamic_cast<audioengine::WaveInputDevice*>(devices.findInputDeviceForID(devices.getDefaultWaveInDeviceID()));
        preferred != nullptr && preferred->isEnabled())
        return preferred->getName();

    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
        if (auto* device = devices.getWaveInDevice(i);
            device != nullptr && device->isEnabled()
            && device->getDeviceType() != audioengine::InputDevice::trackAudioOutput
            && device->getDeviceType() != audioengine::InputDevice::trackMidiOutput)
            return device->getName();
    return {};
}

juce::String EngineManager::getPreferredMidiInputDeviceName() const
{
    auto& devices = const_cast<EngineManager*>(this)->engine.getDeviceManager();
    // A default that is disabled or not selectable falls through to the list.
    if (auto* preferred = dynamic_cast<audioengine::MidiInputDevice*>(devices.findInputDeviceForID(devices.getDefaultMidiInDeviceID()));
        preferred != nullptr && preferred->isEnabled() && isSelectableMidiInputDevice(*preferred))
        return preferred->getName();

    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto* device = devices.getMidiInDevice(i);
            device != nullptr && device->isEnabled() && isSelectableMidiInputDevice(*device))
            return device->getName();
    return {};
}

void EngineManager::completeInitialMidiScan()
{
    auto& devices = engine.getDeviceManager();
    if (devices.getNumMidiInDevices() > 0)
        return;
    // The engine lists its MIDI inputs asynchronously; deliver that first scan now.
    devices.rescanMidiDeviceList();
    // Delivers the rescan before returning, so callers can read the list straight away.
    devices.handleUpdateNowIfNeeded();
}

void EngineManager::removeLegacyVirtualKeyboardDevice()
{
    // Earlier versions kept a virtual keyboard input; this engine has no
    // virtual inputs of its own to delete, so one of that name is only kept
    // out of every selection by disabling it. A physical one is left alone.
    auto& devices = engine.getDeviceManager();
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto* device = devices.getMidiInDevice(i); device != nullptr && device->getName() == "Tarnvelle Virtual Keyboard")
        {
            // The merged input is of the virtual type too, so its ID is checked to keep it
            // enabled.
            if (device->getDeviceType() == audioengine::InputDevice::virtualMidi
                && device->getDeviceID() != audioengine::MidiInputDevice::allMidiInName)
                device->setEnabled(false);
            return;
        }
}

void EngineManager::refreshInputDevicesAndAssignments()
{
    if (! sessionAudioOpen || edit == nullptr)
        return;

    audioDevices.handleUpdateNowIfNeeded();
    enableAllWaveInputDevices();
    enableAllMidiInputDevices();
    allocatePlaybackContextUnlessRendering();
    {
        // While this flag is set, the sync reassigns inputs instead of reusing the instance a
        // track already has. Restoring the old value, not false, keeps an enclosing refresh
        // intact.
        const bool wasRefreshing = std::exchange(refreshingInputs, true);
        syncTrackInputAssignments(false);
        refreshingInputs = wasRefreshing;
    }

    // Applied once and after the sync, which at its end writes back the position it read at its
    // start.
    if (pendingDevicePosition.has_value())
    {
        edit->getTransport().setPosition(*pendingDevicePosition);
        pendingDevicePosition.reset();
    }
}

juce::var EngineManager::setMidiRecordSettings(const juce::var& settings)
{
    tarnvelle::MidiRecordSettingsJson::read(settings, midiRecordSettings);
    applyMidiMergeToInputs();

    auto* o = new juce::DynamicObject();
    o->setProperty("success", true);
    return juce::var(o);
}

void EngineManager::beginMidiTakeSettings()
{
    // The take works from a copy: setMidiRecordSettings writes only the stored settings, so a
    // later change reaches this copy at the next call.
    activeMidiRecordSettings = midiRecordSettings;
    applyMidiMergeToInputs();
}

// What the wake recovery reads of the engine and how it reaches the page: the
// page hears "audioDeviceRecovery" {state, message} with the state
// "recovering" (show the notice, then acknowledge with
// "devices.recoveryUiReady"), "recovered" or "failed".
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"
#include "audioengine/devices/DeviceManager.h"
#include "engine/devices/DeviceActionTypes.h"

tarnvelle::WakeRecovery::Hooks MainWindow::makeWakeRecoveryHooks()
{
    tarnvelle::WakeRecovery::Hooks hooks;
    hooks.monotonicMs = [this] { return wakeMonotonicMs(); };
    hooks.wallMs = [this] { return wakeWallMs(); };
    hooks.deviceRunning = [this] {
        auto* device = engineManager.getAudioDeviceManager().getCurrentAudioDevice();
        return engineManager.sessionAudioOpen && device != nullptr && device->isOpen() && device->isPlaying();
    };
    hooks.callbackSamples = [this] {
        return engineManager.getEngineAudioDevices().getEngineDeviceManager().getSamplesProcessed();
    };
    hooks.playbackContextReady = [this] {
        auto* edit = engineManager.getEdit();
        return edit != nullptr && edit->isPlaybackContextAllocated();
    };
    hooks.reopen = [this] { return engineManager.reopenAudioDevice(0, "system wake: the audio callback did not resume"); };
    hooks.tellPage = [this](const juce::String& state, const juce::String& message) {
        auto* data = new juce::DynamicObject();
        data->setProperty("state", state);
        data->setProperty("message", message);
        pushToJS("audioDeviceRecovery", juce::var(data));
        if (state != "recovering")
            pushTransportStateIfChanged();
    };
    hooks.log = [](const juce::String& line) { tarnvelle::sessionaudio::logDeviceLine(line); };
    return hooks;
}

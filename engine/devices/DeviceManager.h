#pragma once

#include "engine/devices/DeviceActionTypes.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <optional>

class EngineManager;

// The session's own device manager, above the engine's: it lists the audio
// and MIDI devices and the driver settings, and asks for every change of the
// running device (preferred input and output, driver type, buffer size,
// low-latency monitoring) as a device action of the engine session's queue.
// Message thread only.
class DeviceManager
{
public:
    explicit DeviceManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}
    ~DeviceManager() { *alive = false; }

    using DeviceCreationPlan = tarnvelle::sessionaudio::DeviceCreationPlan;
    using ErrorCallback = std::function<void(const juce::String& error)>;
    using ValueCallback = std::function<void(const juce::var& value, const juce::String& error)>;

    juce::var getAudioDevices() const;
    juce::var getMidiDevices() const;
    juce::var getAudioDriverSettings() const;
    juce::var getDeviceLatency() const;

    void setPreferredDeviceAsync(bool isInput, const juce::String& deviceId, ErrorCallback callback, int busyHoldId);
    juce::String setPreferredInputDevice(const juce::String& deviceId);
    juce::var setPreferredOutputDevice(const juce::String& deviceId);
    void setPreferredMidiInputDevice(const juce::String& deviceId);
    void setAudioDriverTypeAsync(const juce::String& type, ValueCallback callback);
    juce::var setAudioDriverType(const juce::String& type, juce::String* error);
    void setAudioBufferSizeAsync(int size, ValueCallback callback);
    juce::var setAudioBufferSize(int size);
    void setAutoLowLatencyMonitoringAsync(bool enabled, ValueCallback callback);
    juce::var showDriverControlPanel(juce::String* error);

    // Change plans: what an action needs from the queue before it applies.
    juce::String resolvePreferredDevice(bool isInput, const juce::String& deviceId) const;
    std::optional<DeviceCreationPlan> planPreferredDeviceChange(bool isInput, const juce::String& deviceId) const;
    std::optional<DeviceCreationPlan> planDriverTypeChange(const juce::String& type);

    // {"success", "error", "value"}, and the error it carries ("" on success).
    static juce::var deviceActionResult(const juce::String& error, const juce::var& value);
    static juce::String deviceActionError(const juce::var& result);

    // The last driver-type switch's open error, kept until the next switch.
    const juce::String& getLastSwitchError() const noexcept { return lastSwitchError; }

private:
    EngineManager& engineManager;
    mutable juce::int64 lastDeviceScanMs = 0;
    juce::String lastSwitchError;
    // Held by what this object hands the device-action queue.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    juce::AudioDeviceManager& frameworkManager() const;
    juce::String currentDriverTypeName() const;
    juce::var driverTypeAnswerForClosedSession(const juce::String& type);
    juce::var bufferSizeAnswerForClosedSession(int size);
    void restorePositionAfterDeviceChange(std::optional<double> seconds);
};

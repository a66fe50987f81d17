#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

// Watches the MIDI input device list and reports devices that were added or
// removed, but only while the transport plays or records: a device that comes
// or goes in the middle of a take is worth a warning, one that changes while
// everything is idle is simply the new normal.
//
// The framework offers no device-list notification here, so a message-thread
// timer reads the list once a second from a source the owner hands in (the
// engine's MIDI input list; tests hand in their own).
class MidiDeviceChangeNotifier : private juce::Timer
{
public:
    enum class TransportActivity { none = 0, playing = 1, recording = 2 };

    struct Change
    {
        juce::StringArray added, removed;
        TransportActivity activity = TransportActivity::none;
    };

    using DeviceList = juce::Array<juce::MidiDeviceInfo>;
    using DeviceListSource = std::function<DeviceList()>;

    static constexpr int pollIntervalMs = 1000;

    MidiDeviceChangeNotifier() = default;
    ~MidiDeviceChangeNotifier() override;

    void setTransportActivityFunction(std::function<TransportActivity()> function) { transportActivity = std::move(function); }
    void setChangeCallback(std::function<void(const Change&)> callback) { changed = std::move(callback); }

    // The first list is the baseline; later ones are compared by name.
    void handleDeviceList(const DeviceList& list);

    // Reads the source every pollIntervalMs and hands over lists that changed.
    void startWatching(DeviceListSource source);
    // One read of the source, as the timer does it.
    void pollDeviceList();

    bool isInitialised() const noexcept { return initialised; }

    // The data of the "inputDevicesChanged" push.
    static juce::var toEventData(const Change& change);

private:
    void timerCallback() override { pollDeviceList(); }

    std::function<TransportActivity()> transportActivity;
    std::function<void(const Change&)> changed;
    DeviceList previous;
    bool initialised = false;
    DeviceListSource deviceListSource;

    JUCE_DECLARE_NON_COPYABLE(MidiDeviceChangeNotifier)
};

#pragma once

#include "audioengine/core/SeqlockStats.h"
#include "audioengine/devices/CallbackClock.h"
#include "audioengine/devices/InputDevice.h"
#include "audioengine/devices/MidiInputDevice.h"
#include "audioengine/devices/WaveInputDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace audioengine
{
class Engine;
class EditPlaybackContext;

// The engine's device manager: one framework device manager, the engine
// callback that drives every attached playback context, and the callback
// statistics. Distinct from the session's own device manager above the engine.
class DeviceManager : public juce::AsyncUpdater,
                      private juce::ChangeListener
{
public:
    explicit DeviceManager (Engine&);
    ~DeviceManager() override;

    juce::AudioDeviceManager& getAudioDeviceManager() { return deviceManager; }

    //==============================================================================
    // Device types. The host wraps each created type and adds it to the framework
    // manager before the first scan; the engine never lets the framework create
    // its own. Extra factories (the test build's paced device) join the list.
    using DeviceTypeFactory = std::function<std::unique_ptr<juce::AudioIODeviceType>()>;
    static void addExtraDeviceTypeFactory (DeviceTypeFactory);
    static void clearExtraDeviceTypeFactories();
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>&);

    // Opens the device of the "audio_device_setup" setting (or the defaults) and
    // attaches the engine callback. Answers the error text, empty on success.
    juce::String initialise (int numInputChannels = 2, int numOutputChannels = 2);
    bool isInitialised() const { return initialised; }
    void closeDevices();
    void saveSettings();

    // The framework sums these with the engine's output. After removeAudioCallback
    // returns, the callback is never called again.
    void addAudioCallback (juce::AudioIODeviceCallback*);
    void removeAudioCallback (juce::AudioIODeviceCallback*);

    //==============================================================================
    // Queries on the current device; the block size is 256 when none is open.
    juce::String getDefaultAudioOutDeviceName() const;
    juce::String getCurrentDeviceName() const;
    juce::String getCurrentDeviceTypeName() const;
    double getSampleRate() const;
    int getBlockSize() const;
    int getInputLatencySamples() const;
    int getOutputLatencySamples() const;
    juce::BigInteger getActiveInputChannels() const;
    juce::String getSetupInputDeviceName() const;
    juce::String getSetupOutputDeviceName() const;
    double getRecordAdjustmentMs() const;
    double getCpuUsage() const;
    // Device xruns plus engine callbacks that overran their block.
    int getXRunCount() const;
    // Mean and max duration of the engine callback since the previous call.
    SeqlockStats::Snapshot getCallbackStats() { return stats.readAndReset(); }
    // The clock those durations and the overrun check read; nullptr restores
    // the system clock. Any thread; the clock must outlive its use here.
    void setCallbackClock (const CallbackClock* clock) noexcept
    {
        callbackClock.store (clock != nullptr ? clock : &CallbackClock::getSystemClock());
    }
    // Samples the engine callback has been asked for since the device opened.
    juce::int64 getSamplesProcessed() const noexcept { return samplesProcessed.load(); }
    // What the two below answer when no edit plays. Not -1: a count-in from
    // the song's start plays before zero.
    static constexpr juce::int64 noEditSample = std::numeric_limits<juce::int64>::min();
    // Device thread, while inputs are delivered: the unlooped edit-time sample
    // at which the current block's input starts, or noEditSample.
    juce::int64 getCurrentBlockEditSample() const noexcept { return blockEditSample.load(); }
    // Any thread: the unlooped edit-time sample the next block starts at, or
    // noEditSample. MIDI input is stamped with it.
    juce::int64 getNextBlockEditSample() const noexcept { return nextBlockEditSample.load(); }
    double getCurrentSampleRateForStamps() const noexcept { return stampRate.load(); }

    //==============================================================================
    // Playback contexts the engine callback drives. detachContext waits for a
    // callback in progress, so the context is never used after it returns.
    void attachContext (EditPlaybackContext&);
    void detachContext (EditPlaybackContext&);

    // Message thread: the last device error (open failure, device lost).
    juce::String getLastDeviceError() const { return lastDeviceError; }
    // Called on the message thread after a device stops with an error.
    std::function<void (const juce::String&)> onDeviceError;

    //==============================================================================
    // Input devices. Wave inputs follow the open device's active input channels:
    // a device per stereo pair, then one per mono channel. MIDI inputs come from
    // the provider (the framework's list unless a test installs named inputs),
    // then the virtual "all_midi_in" that merges them.
    int getNumWaveInDevices() const { return (int) waveInputs.size(); }
    WaveInputDevice* getWaveInDevice (int index) const;
    int getNumMidiInDevices() const { return (int) midiInputs.size(); }
    MidiInputDevice* getMidiInDevice (int index) const;
    InputDevice* findInputDeviceForID (const juce::String& id) const;
    juce::String getDefaultWaveInDeviceID() const;
    juce::String getDefaultMidiInDeviceID() const;

    using MidiInputProvider = std::function<juce::Array<juce::MidiDeviceInfo>()>;
    // With a provider installed no framework port is opened: the inputs are fed
    // through MidiInputDevice::handleIncomingMidiMessage by whoever owns them.
    void setMidiInputProvider (MidiInputProvider);
    // The physical MIDI inputs there are now: the provider's list, else the framework's.
    juce::Array<juce::MidiDeviceInfo> getAvailableMidiInputDevices() const
    {
        return midiInputProvider ? midiInputProvider() : juce::MidiInput::getAvailableDevices();
    }

    // Rebuilds the lists now (device changes do it asynchronously).
    void rebuildInputDeviceLists();
    void rescanMidiDeviceList();
    void handleAsyncUpdate() override;

private:
    struct EngineCallback;
    Engine& engine;
    juce::AudioDeviceManager deviceManager;
    std::unique_ptr<EngineCallback> callback;
    bool initialised = false, callbackAdded = false;
    juce::String lastDeviceError;

    static constexpr int maxContexts = 8;
    std::array<std::atomic<EditPlaybackContext*>, maxContexts> contexts {};
    std::atomic<std::uint64_t> callbackSequence { 0 };
    SeqlockStats stats;
    std::atomic<const CallbackClock*> callbackClock { &CallbackClock::getSystemClock() };
    std::atomic<int> overruns { 0 };
    std::atomic<juce::int64> samplesProcessed { 0 };
    std::atomic<juce::int64> blockEditSample { noEditSample }, nextBlockEditSample { noEditSample };
    std::atomic<double> stampRate { 44100.0 };
    std::atomic<bool> deviceErrorPending { false };
    juce::CriticalSection errorLock;   // guards the error text between threads, never on the audio path
    juce::String pendingErrorText;

    std::vector<std::unique_ptr<WaveInputDevice>> waveInputs;
    std::vector<std::unique_ptr<MidiInputDevice>> midiInputs;
    RealtimeSlots<WaveInputDevice, 64> waveSlots;
    MidiInputProvider midiInputProvider;
    bool listsDirty = false;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void rebuildWaveInputs();
    void handleDeviceError();
    void rebuildMidiInputs();
    // Before inputs are deleted, edits end the takes recording from them
    // (keeping what was recorded) and forget them.
    template <typename Owned>
    void releaseInputsAboutToGo (const std::vector<Owned>& goners);
    void ensureDeviceTypes();
    void applyFormatToContexts();

    JUCE_DECLARE_NON_COPYABLE (DeviceManager)
};
} // namespace audioengine

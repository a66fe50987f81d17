#pragma once

#include "audioengine/devices/InputDevice.h"

#include <vector>

namespace audioengine
{
// A stereo pair or a mono channel of the open audio device's inputs.
class WaveInputDevice : public InputDevice
{
public:
    // Each armed track takes a recorder and a live-peak collector on an input.
    static constexpr int maxConsumers = 128;

    enum class MonitorMode { off = 0, automatic = 1, on = 2 };

    WaveInputDevice (Engine&, juce::String name, juce::String deviceID, std::vector<int> deviceChannels);

    const std::vector<int>& getChannels() const { return channels; }

    MonitorMode getMonitorMode() const { return monitorMode.load(); }
    void setMonitorMode (MonitorMode);
    // Automatic monitoring hears the input only on targets that record from it.
    bool shouldMonitor (bool targetIsRecordEnabled) const;

    // The take file mask: %edit%, %track% and %take% are expanded and ".wav" is
    // added. An empty mask writes into the engine's default recording folder.
    void setRecordingFileMask (const juce::String& mask);
    const juce::String& getRecordingFileMask() const { return fileMask; }
    // The mask takes are named by; a device may borrow another's when it has none.
    virtual juce::String getEffectiveFileMask() const { return fileMask; }
    // The first take file that does not exist yet.
    juce::File getNextTakeFile (const juce::String& editName, const juce::String& trackName) const;

    void saveProps() override;

    //==============================================================================
    // Consumers get every input block on the device thread. After removeConsumer
    // returns, the consumer is never called again (it waits at most one block).
    struct Consumer
    {
        virtual ~Consumer() = default;
        virtual void acceptInputBuffer (const InputBufferView&) = 0;
        virtual void discardRecordings() {}
    };

    bool addConsumer (Consumer*);
    void removeConsumer (Consumer*);

    // Device thread: hands this device's channels of the block to the consumers.
    void deliverInput (const float* const* deviceInputs, int numDeviceInputs, int numFrames) noexcept;

protected:
    // For inputs that are not channels of the audio device: the settings of
    // such a device are not kept between sessions.
    WaveInputDevice (Engine&, juce::String name, juce::String deviceID, std::vector<int> channels, Type);

    // Processing thread: hands a block to every consumer while enabled.
    void deliverToConsumers (const InputBufferView&) noexcept;

private:
    std::vector<int> channels;
    std::atomic<MonitorMode> monitorMode { MonitorMode::automatic };
    juce::String fileMask;
    RealtimeSlots<Consumer, maxConsumers> consumers;
    std::array<const float*, 2> channelPointers {};
};
} // namespace audioengine

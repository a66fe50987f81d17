#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <thread>

namespace audioengine
{
class Engine;

// One block of input as a consumer sees it: channel pointers already at the
// block's first frame.
struct InputBufferView
{
    const float* const* channels = nullptr;
    int numChannels = 0;
    int numFrames = 0;

    // Device inputs take their time from the device manager. Inputs made
    // inside the playback graph (a track's output) carry their own: whether
    // the transport plays, and the unlooped edit-time sample of the first
    // frame (it may be negative near the start).
    bool hasOwnTime = false, playing = false;
    juce::int64 editSample = 0;
};

// A source the engine can monitor or record from.
class InputDevice
{
public:
    enum Type { physicalAudio = 0, trackAudioOutput = 1, physicalMidi = 2, virtualMidi = 3, trackMidiOutput = 4 };

    InputDevice (Engine&, juce::String name, juce::String deviceID, Type);
    virtual ~InputDevice() = default;

    // Message thread.
    const juce::String& getName() const { return name; }
    const juce::String& getDeviceID() const { return deviceID; }
    Type getDeviceType() const { return type; }

    bool isEnabled() const { return enabled.load(); }
    virtual void setEnabled (bool);

    // Message thread: tells listeners the device changed, and stores its settings.
    void changed() { broadcaster.sendChangeMessage(); }
    virtual void saveProps();
    juce::ChangeBroadcaster& getChangeBroadcaster() { return broadcaster; }

    Engine& engine;

protected:
    juce::String name, deviceID;
    Type type;
    std::atomic<bool> enabled { true };
    juce::ChangeBroadcaster broadcaster;
};

// A fixed set of pointers the device thread reads without locks. remove()
// waits for a call in progress, so a removed item is never called afterwards.
template <typename Item, int capacity>
class RealtimeSlots
{
public:
    bool add (Item* item)
    {
        for (auto& slot : slots)
            if (slot.load() == item)
                return true;

        for (auto& slot : slots)
        {
            Item* expected = nullptr;
            if (slot.compare_exchange_strong (expected, item))
                return true;
        }

        return false;
    }

    void remove (Item* item)
    {
        bool found = false;

        for (auto& slot : slots)
        {
            Item* expected = item;
            found = slot.compare_exchange_strong (expected, nullptr) || found;
        }

        if (found)
            waitForCallToLeave();
    }

    void waitForCallToLeave()
    {
        auto seq = sequence.load();

        if ((seq & 1) != 0)
            while (sequence.load() == seq)
                std::this_thread::yield();
    }

    // Device thread: calls fn for every item present.
    template <typename Fn>
    void forEach (Fn&& fn) noexcept
    {
        sequence.fetch_add (1);

        for (auto& slot : slots)
            if (auto* item = slot.load())
                fn (*item);

        sequence.fetch_add (1);
    }

private:
    std::array<std::atomic<Item*>, capacity> slots {};
    std::atomic<std::uint64_t> sequence { 0 };
};
} // namespace audioengine

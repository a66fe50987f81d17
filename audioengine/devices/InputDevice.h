#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <mutex>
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

    // Why a recorder found every one of this input's places taken.
    juce::Result refuseRecorderBeyond (int maxConsumers) const;

    Engine& engine;

protected:
    juce::String name, deviceID;
    Type type;
    std::atomic<bool> enabled { true };
    juce::ChangeBroadcaster broadcaster;
};

// A fixed set of pointers the device thread reads without locks. remove()
// waits for a call in progress, so a removed item is never called afterwards.
// Items fill the lowest free slots and the device thread reads only up to the
// highest one in use, so a block costs what is attached, not the capacity.
template <typename Item, int capacity>
class RealtimeSlots
{
public:
    bool add (Item* item)
    {
        const std::lock_guard<std::mutex> hold (writers);

        for (int i = 0; i < inUse.load(); ++i)
            if (slots[(size_t) i].load() == item)
                return true;

        for (int i = 0; i < capacity; ++i)
        {
            if (slots[(size_t) i].load() != nullptr)
                continue;

            slots[(size_t) i].store (item);
            // Published after the slot, so a block that reads the new bound sees the item.
            if (i + 1 > inUse.load())
                inUse.store (i + 1);
            return true;
        }

        return false;
    }

    void remove (Item* item)
    {
        bool found = false;

        {
            const std::lock_guard<std::mutex> hold (writers);
            int highest = 0;

            for (int i = 0; i < inUse.load(); ++i)
            {
                if (slots[(size_t) i].load() == item)
                {
                    slots[(size_t) i].store (nullptr);
                    found = true;
                }
                else if (slots[(size_t) i].load() != nullptr)
                {
                    highest = i + 1;
                }
            }

            inUse.store (highest);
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

        for (int i = 0, n = inUse.load(); i < n; ++i)
            if (auto* item = slots[(size_t) i].load())
                fn (*item);

        sequence.fetch_add (1);
    }

private:
    std::array<std::atomic<Item*>, capacity> slots {};
    std::atomic<int> inUse { 0 };      // one past the highest slot in use
    std::mutex writers;                // add and remove, never the device thread
    std::atomic<std::uint64_t> sequence { 0 };
};
} // namespace audioengine

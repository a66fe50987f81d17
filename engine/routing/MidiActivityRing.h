#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace MidiInputTap
{
// One MIDI input event as the main timer shows it on the page.
struct Event
{
    std::uint8_t kind = 0;   // 0 note-on, 1 note-off
    std::uint8_t number = 0;
    std::uint8_t value = 0;
    std::uint8_t channel = 0;   // 0..15
    bool hardware = false;      // from a MIDI input device, not the on-screen keyboard
    double timeMs = 0.0;
};
} // namespace MidiInputTap

// Lock-free multi-writer ring of MIDI activity: the MIDI input threads and the
// on-screen keyboard write, the message thread reads.
class MidiActivityRing
{
public:
    static constexpr int numSlots = 2048;

    MidiActivityRing()
    {
        for (int i = 0; i < numSlots; ++i)
            slots[(size_t) i].sequence.store((std::uint64_t) i, std::memory_order_relaxed);
    }

    // False when the ring is full (the event is dropped).
    bool push(const MidiInputTap::Event& event) noexcept
    {
        for (;;)
        {
            auto w = writePosition.load(std::memory_order_relaxed);
            auto& slot = slots[(size_t) (w % numSlots)];
            if (slot.sequence.load(std::memory_order_acquire) != w)
                return false;
            if (writePosition.compare_exchange_weak(w, w + 1, std::memory_order_relaxed))
            {
                slot.event = event;
                slot.sequence.store(w + 1, std::memory_order_release);
                return true;
            }
        }
    }

    // Single reader: the next published event, if any.
    bool pop(MidiInputTap::Event& out) noexcept
    {
        auto r = readPosition.load(std::memory_order_relaxed);
        auto& slot = slots[(size_t) (r % numSlots)];
        if (slot.sequence.load(std::memory_order_acquire) != r + 1)
            return false;
        out = slot.event;
        slot.sequence.store(r + numSlots, std::memory_order_release);
        readPosition.store(r + 1, std::memory_order_relaxed);
        return true;
    }

private:
    struct Slot
    {
        std::atomic<std::uint64_t> sequence { 0 };
        MidiInputTap::Event event;
    };

    std::array<Slot, numSlots> slots;
    std::atomic<std::uint64_t> writePosition { 0 }, readPosition { 0 };
};

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace MidiInputTap
{
// One MIDI activity event as the main timer shows it on the page and hands it
// to the recorder.
struct Event
{
    // 0 note-on, 1 note-off, 2 controller, 3 pitch bend, 4 channel pressure,
    // 5 polyphonic aftertouch, 6 program change.
    std::uint8_t kind = 0;
    std::uint8_t number = 60;   // note or controller; 60 where the kind has none
    std::uint8_t value = 0;     // velocity, controller value, pressure or program
    std::uint8_t channel = 0;   // 0..15
    std::int32_t pitchBend = 0; // -8192..8191, pitch bend only
    bool hardware = false;      // from a MIDI input device, not the on-screen keyboard
    double timeMs = 0.0;        // juce::Time::getMillisecondCounterHiRes when taken

    // Empty for messages the page has no use for (system, clock, SysEx).
    static std::optional<Event> fromMessage(const juce::MidiMessage& message, bool hardware, double timeMs) noexcept
    {
        if (message.getRawDataSize() < 1 || message.isSysEx())
            return std::nullopt;

        const auto* data = message.getRawData();
        const auto status = (int) data[0];
        if (status < 0x80 || status >= 0xf0)
            return std::nullopt;

        const auto size = message.getRawDataSize();
        const int d1 = size > 1 ? (data[1] & 0x7f) : 0;
        const int d2 = size > 2 ? (data[2] & 0x7f) : 0;

        Event e;
        e.hardware = hardware;
        e.timeMs = timeMs;
        e.channel = (std::uint8_t) juce::jlimit(0, 15, status & 0x0f);

        switch (status & 0xf0)
        {
            case 0x90:
                e.kind = d2 > 0 ? 0 : 1;
                e.number = (std::uint8_t) d1;
                e.value = (std::uint8_t) (d2 > 0 ? d2 : 0);
                return e;
            case 0x80:
                e.kind = 1;
                e.number = (std::uint8_t) d1;
                return e;
            case 0xb0:
                e.kind = 2;
                e.number = (std::uint8_t) d1;
                e.value = (std::uint8_t) d2;
                return e;
            case 0xe0:
                e.kind = 3;
                e.pitchBend = d2 * 128 + d1 - 8192;
                return e;
            case 0xd0:
                e.kind = 4;
                e.value = (std::uint8_t) d1;
                return e;
            case 0xa0:
                e.kind = 5;
                e.number = (std::uint8_t) d1;
                e.value = (std::uint8_t) d2;
                return e;
            case 0xc0:
                e.kind = 6;
                e.value = (std::uint8_t) d1;
                return e;
            default:
                return std::nullopt;
        }
    }
};
} // namespace MidiInputTap

// Lock-free bounded multi-producer ring of MIDI activity (sequence number per
// slot): the MIDI input threads and the on-screen keyboard write, the message
// thread alone reads. A full ring drops the newest event.
class MidiActivityRing
{
public:
    static constexpr int numSlots = 2048;

    MidiActivityRing()
    {
        for (int i = 0; i < numSlots; ++i)
            slots[(size_t) i].sequence.store((std::uint64_t) i, std::memory_order_relaxed);
    }

    // Any thread, never blocks. False when the ring is full (the event is dropped).
    bool push(const MidiInputTap::Event& event) noexcept
    {
        auto pos = writePosition.load(std::memory_order_relaxed);
        for (;;)
        {
            auto& slot = slots[(size_t) (pos & (numSlots - 1))];
            const auto seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = (std::int64_t) (seq - pos);
            if (diff == 0)
            {
                if (writePosition.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                {
                    slot.event = event;
                    slot.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
                // pos now holds the position the swap found.
            }
            else if (diff < 0)
            {
                return false;
            }
            else
            {
                pos = writePosition.load(std::memory_order_relaxed);
            }
        }
    }

    // Message thread only: the next published event, if any.
    bool pop(MidiInputTap::Event& out) noexcept
    {
        const auto pos = readPosition.load(std::memory_order_relaxed);
        auto& slot = slots[(size_t) (pos & (numSlots - 1))];
        if (slot.sequence.load(std::memory_order_acquire) != pos + 1)
            return false;
        out = slot.event;
        slot.sequence.store(pos + numSlots, std::memory_order_release);
        readPosition.store(pos + 1, std::memory_order_relaxed);
        return true;
    }

private:
    struct Slot
    {
        std::atomic<std::uint64_t> sequence { 0 };
        MidiInputTap::Event event;
    };

    std::array<Slot, numSlots> slots;
    alignas(64) std::atomic<std::uint64_t> writePosition { 0 };
    alignas(64) std::atomic<std::uint64_t> readPosition { 0 };
};

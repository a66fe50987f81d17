#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <thread>

namespace audioengine
{
// Levels of a signal for meters. Each reader owns a Client: the audio thread
// raises every registered client's per-channel values with atomics, and a
// reader takes and clears only its own, so two readers never steal each
// other's peaks. Peak mode keeps the largest |x| since the client's last
// read, RMS mode the largest per-block RMS.
//
// The measurer has a fixed number of client slots, so registering needs no
// allocation and the audio side takes no lock. It also carries a client of
// its own (getAndClearAudioLevel on the measurer), for readers that do not
// register.
class LevelMeasurer
{
public:
    enum class Mode { peak = 0, rms = 1 };
    static constexpr int maxClients = 8;

    class Client
    {
    public:
        Client() = default;

        // Any thread: dB since the last read (-100 below 1e-5), then reset.
        float getAndClearAudioLevel (int channel) noexcept
        {
            auto value = levels[(size_t) juce::jlimit (0, 1, channel)].exchange (0.0f);
            return value < 1.0e-5f ? -100.0f : juce::Decibels::gainToDecibels (value, -100.0f);
        }

        void reset() noexcept
        {
            levels[0] = 0.0f;
            levels[1] = 0.0f;
        }

    private:
        friend class LevelMeasurer;

        void raise (int channel, float value) noexcept
        {
            auto& level = levels[(size_t) channel];
            auto current = level.load (std::memory_order_relaxed);

            while (value > current && ! level.compare_exchange_weak (current, value))
            {}
        }

        std::array<std::atomic<float>, 2> levels { 0.0f, 0.0f };

        JUCE_DECLARE_NON_COPYABLE (Client)
    };

    LevelMeasurer() { slots[0] = &ownClient; }
    ~LevelMeasurer() = default;

    // Message thread. Clears every client.
    void setMode (Mode m)
    {
        mode = m;
        clear();
    }
    Mode getMode() const { return mode.load(); }

    // Message thread. False when every slot is taken (or already registered).
    bool addClient (Client& client)
    {
        for (auto& slot : slots)
            if (slot.load() == &client)
                return false;

        client.reset();
        for (auto& slot : slots)
        {
            Client* expected = nullptr;
            if (slot.compare_exchange_strong (expected, &client))
                return true;
        }
        return false;
    }

    // Message thread. Once this returns the audio thread no longer touches the
    // client, so it may be freed.
    void removeClient (Client& client)
    {
        bool removed = false;
        for (size_t i = 1; i < slots.size(); ++i)
        {
            Client* expected = &client;
            removed = slots[i].compare_exchange_strong (expected, nullptr) || removed;
        }
        if (removed)
            waitForPublishToPass();
    }

    int getNumClients() const noexcept
    {
        int n = 0;
        for (size_t i = 1; i < slots.size(); ++i)
            n += slots[i].load() != nullptr ? 1 : 0;
        return n;
    }

    // Processing threads (one at a time per measurer). A mono signal reports
    // the same level on both channels.
    void processBuffer (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int numChannels) noexcept
    {
        numChannels = juce::jlimit (1, 2, std::min (numChannels, buffer.getNumChannels()));
        const bool peak = mode.load (std::memory_order_relaxed) == Mode::peak;

        float values[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            auto src = std::min (ch, numChannels - 1);
            values[ch] = peak ? buffer.getMagnitude (src, start, numSamples)
                              : buffer.getRMSLevel (src, start, numSamples);
        }

        // Odd while clients are being raised: a remover waits for it to move on.
        publishSequence.fetch_add (1, std::memory_order_acq_rel);
        for (auto& slot : slots)
            if (auto* client = slot.load (std::memory_order_acquire))
                for (int ch = 0; ch < 2; ++ch)
                    client->raise (ch, values[ch]);
        publishSequence.fetch_add (1, std::memory_order_release);
    }

    // Any thread: the measurer's own client, for readers that do not register.
    float getAndClearAudioLevel (int channel) noexcept { return ownClient.getAndClearAudioLevel (channel); }

    // Message thread: every client back to silence.
    void clear() noexcept
    {
        for (auto& slot : slots)
            if (auto* client = slot.load())
                client->reset();
    }

private:
    void waitForPublishToPass() const noexcept
    {
        // A publish that loaded the old pointer is still inside its odd phase;
        // the next one cannot see the client any more. The phase is a handful
        // of stores, so the wait is short.
        const auto seen = publishSequence.load (std::memory_order_acquire);
        if ((seen & 1) == 0)
            return;
        while (publishSequence.load (std::memory_order_acquire) == seen)
            std::this_thread::yield();
    }

    std::atomic<Mode> mode { Mode::peak };
    Client ownClient;
    std::array<std::atomic<Client*>, (size_t) maxClients + 1> slots {};
    std::atomic<juce::uint64> publishSequence { 0 };
};
} // namespace audioengine

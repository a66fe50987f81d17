#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>

namespace audioengine
{
// Levels of a signal for meters. The audio thread raises per-channel values
// with atomics; a reader takes and clears them. Peak mode keeps the largest
// |x| since the last read, RMS mode the largest per-block RMS.
class LevelMeasurer
{
public:
    enum class Mode { peak = 0, rms = 1 };

    void setMode (Mode m) { mode = m; clear(); }
    Mode getMode() const { return mode.load(); }

    // Processing threads. A mono signal reports the same level on both channels.
    void processBuffer (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int numChannels) noexcept
    {
        numChannels = juce::jlimit (1, 2, std::min (numChannels, buffer.getNumChannels()));

        for (int ch = 0; ch < 2; ++ch)
        {
            auto src = std::min (ch, numChannels - 1);
            auto value = mode.load() == Mode::peak ? buffer.getMagnitude (src, start, numSamples)
                                                   : buffer.getRMSLevel (src, start, numSamples);
            auto& level = levels[ch];
            auto current = level.load (std::memory_order_relaxed);

            while (value > current && ! level.compare_exchange_weak (current, value))
            {}
        }
    }

    // Any thread: dB since the last read (-100 below 1e-5), then reset.
    float getAndClearAudioLevel (int channel) noexcept
    {
        auto value = levels[juce::jlimit (0, 1, channel)].exchange (0.0f);
        return value < 1.0e-5f ? -100.0f : juce::Decibels::gainToDecibels (value, -100.0f);
    }

    void clear() noexcept
    {
        levels[0] = 0.0f;
        levels[1] = 0.0f;
    }

private:
    std::atomic<Mode> mode { Mode::peak };
    std::atomic<float> levels[2] { 0.0f, 0.0f };
};
} // namespace audioengine

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace audioengine
{
// A fixed integer-sample delay of up to two channels, allocated when the
// graph is built, that lines up a shorter path with a longer one.
class LatencyDelay
{
public:
    LatencyDelay() = default;

    void prepare (int delaySamples, int maxBlockSize)
    {
        delay = std::max (0, delaySamples);
        ring.setSize (2, delay > 0 ? delay + maxBlockSize : 1);
        ring.clear();
        writePos = 0;
    }

    int getDelay() const noexcept { return delay; }

    // Delays the first two channels of buffer in place.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
    {
        if (delay == 0)
            return;

        auto size = ring.getNumSamples();

        for (int ch = 0; ch < std::min (2, buffer.getNumChannels()); ++ch)
        {
            auto* data = buffer.getWritePointer (ch, startSample);
            auto* r = ring.getWritePointer (ch);
            auto w = writePos;

            for (int i = 0; i < numSamples; ++i)
            {
                r[w] = data[i];
                auto readPos = w - delay;
                data[i] = r[readPos < 0 ? readPos + size : readPos];
                w = w + 1 == size ? 0 : w + 1;
            }
        }

        writePos = (writePos + numSamples) % size;
    }

private:
    juce::AudioBuffer<float> ring;
    int delay = 0, writePos = 0;
};
} // namespace audioengine

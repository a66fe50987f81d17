#pragma once

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
// Changes a delay time without clicks: cross-fades linearly between the old
// and the new read position of a delay line. A request that arrives while a
// fade runs waits as the pending value and starts its own fade afterwards.
struct DelayTimeFade
{
    float current = 0.0f;
    float target = 0.0f;
    float pending = -1.0f;
    int countdown = 0;
    int fadeLength = 1;

    // Jumps to a delay at once; the owner's first block after preparing.
    void reset(float delay, double sampleRate) noexcept
    {
        current = target = delay;
        pending = -1.0f;
        countdown = 0;
        fadeLength = std::max(1, (int) std::lround(0.05 * sampleRate));
    }

    // A block's delay request.
    void request(float delay) noexcept
    {
        if (countdown > 0)
            pending = delay;
        else if (delay != current)
        {
            target = delay;
            countdown = fadeLength;
        }
    }

    // The next output sample of one channel of the line. Delays are clamped
    // to the line's length, so a line shorter than the request never asserts.
    template <class Line>
    float read(Line& line, int channel) noexcept
    {
        const float maxDelay = (float) std::max(0, line.getMaximumDelayInSamples() - 1);

        if (countdown <= 0)
            return line.popSample(channel, std::clamp(current, 0.0f, maxDelay), true);

        const float w = (float) (fadeLength - countdown + 1) / (float) fadeLength;
        const float a = line.popSample(channel, std::clamp(current, 0.0f, maxDelay), false);
        const float b = line.popSample(channel, std::clamp(target, 0.0f, maxDelay), true);
        return (1.0f - w) * a + w * b;
    }

    // Once per sample, after every read of that sample.
    void advance() noexcept
    {
        if (countdown <= 0)
            return;

        if (--countdown == 0)
        {
            current = target;
            if (pending >= 0.0f)
            {
                const float next = pending;
                pending = -1.0f;
                if (next != current)
                {
                    target = next;
                    countdown = fadeLength;
                }
            }
        }
    }
};
} // namespace tarnvelle

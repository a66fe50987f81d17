#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Lets a job's progress through at most every 100 ms, and always a fraction
// of 1 or more, so that a fast job does not flood the page with pushes.
class ProgressThrottle
{
public:
    using Clock = std::function<double()>; // milliseconds

    explicit ProgressThrottle(Clock clockToUse = [] { return juce::Time::getMillisecondCounterHiRes(); })
        : clock(std::move(clockToUse))
    {
    }

    // True when this fraction should be pushed (then it counts as the last push).
    bool shouldPush(double fraction)
    {
        const auto now = clock();
        if (fraction < 1.0 && now - lastPush < 100.0)
            return false;
        lastPush = now;
        return true;
    }

private:
    Clock clock;
    double lastPush = 0.0;
};

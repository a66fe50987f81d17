/*
 * Runs the held function on each JUCE timer tick and skips an empty one; the destructor stops the
 * timer before the function is destroyed.
 */
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

// A message-thread timer that runs a function object.
class TimedCallback : public juce::Timer
{
public:
    TimedCallback() = default;
    explicit TimedCallback(std::function<void()> f) : callback(std::move(f)) {}
    ~TimedCallback() override { stopTimer(); }

    std::function<void()> callback;

    void timerCallback() override
    {
        if (callback)
            callback();
    }
};

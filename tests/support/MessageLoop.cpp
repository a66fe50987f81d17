/*
 * Runs the JUCE message loop in slices of 5 ms, or for one set time, so that a test can wait for
 * events.
 */
#include "tests/support/MessageLoop.h"

#include "tests/support/WallClockScale.h"

#include <juce_events/juce_events.h>

namespace tarnvelle::test
{
bool runMessageLoopUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + scaledMs(timeoutMs);
    auto* mm = juce::MessageManager::getInstance();

    while (! done())
    {
        // Asks once more at the deadline, since the last slice may have met the condition.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return done();
        mm->runDispatchLoopUntil(5);
    }
    return true;
}

void runMessageLoopFor(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}
} // namespace tarnvelle::test

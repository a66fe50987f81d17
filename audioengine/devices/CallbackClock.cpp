/*
 * Supplies the one shared system clock, which converts the platform's high-resolution tick count
 * to seconds and is created on the first request.
 */
#include "audioengine/devices/CallbackClock.h"

#include <juce_core/juce_core.h>

namespace audioengine
{
namespace
{
struct SystemCallbackClock final : public CallbackClock
{
    double getSeconds() const noexcept override
    {
        return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks());
    }
};
} // namespace

const CallbackClock& CallbackClock::getSystemClock() noexcept
{
    static const SystemCallbackClock clock;
    return clock;
}
} // namespace audioengine

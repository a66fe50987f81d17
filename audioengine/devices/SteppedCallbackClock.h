#pragma once

#include "audioengine/devices/CallbackClock.h"

#include <atomic>

namespace audioengine
{
// A callback clock that stands still until advanced. Test code running inside a
// block advances it by the time that block is meant to take, so a block overruns
// exactly when the test says it does, however loaded the machine is.
class SteppedCallbackClock final : public CallbackClock
{
public:
    double getSeconds() const noexcept override { return seconds.load(); }

    // Any thread, including the device thread in the middle of a block.
    void advance (double secondsToAdd) noexcept { seconds.fetch_add (secondsToAdd); }

private:
    std::atomic<double> seconds { 0.0 };
};
} // namespace audioengine

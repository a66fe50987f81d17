#pragma once

namespace audioengine
{
// Where the engine callback reads how long each block took, for its statistics
// and its overrun count. Real devices are timed by the system's high-resolution
// clock; the paced test device brings a clock that only the test moves, so which
// blocks overran is the test's choice and not the machine's speed.
class CallbackClock
{
public:
    virtual ~CallbackClock() = default;

    // Seconds from an arbitrary origin, never going backwards. Read on the
    // device thread twice per block: must neither allocate nor lock.
    virtual double getSeconds() const noexcept = 0;

    // The high-resolution system clock, shared and never destroyed.
    static const CallbackClock& getSystemClock() noexcept;
};
} // namespace audioengine

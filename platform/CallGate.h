#pragma once

#include <condition_variable>
#include <mutex>

namespace tarnvelle
{
// Lets calls from other threads into an object through until the object
// shuts the gate as it begins to go: shutting waits for the calls under way,
// and every later call is turned away, so that no call reaches a member that
// is already gone. A call must never wait for the thread that shuts the gate.
class CallGate
{
public:
    CallGate() = default;

    // Held for the length of one call; false when the gate is shut.
    class Pass
    {
    public:
        explicit Pass(CallGate& gateToPass) : gate(gateToPass), passed(gateToPass.enter()) {}
        ~Pass()
        {
            if (passed)
                gate.leave();
        }
        explicit operator bool() const noexcept { return passed; }

    private:
        CallGate& gate;
        const bool passed;

        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

    // Turns every later call away and returns once no call is under way
    // (a call made from within a call under way is turned away too).
    void shut();

private:
    bool enter();
    void leave();

    std::mutex lock;
    std::condition_variable callsEnded;
    int callsUnderWay = 0;
    bool closed = false;

    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;
};
} // namespace tarnvelle

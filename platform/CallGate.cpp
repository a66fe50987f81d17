/*
 * Counts calls under way beneath one mutex; shut() first bars new entries, then sleeps until the
 * last leave() brings the count to zero.
 */
#include "platform/CallGate.h"

namespace tarnvelle
{
bool CallGate::enter()
{
    std::lock_guard<std::mutex> guard(lock);
    if (closed)
        return false;
    ++callsUnderWay;
    return true;
}

void CallGate::leave()
{
    std::lock_guard<std::mutex> guard(lock);
    if (--callsUnderWay == 0)
        callsEnded.notify_all();
}

void CallGate::shut()
{
    std::unique_lock<std::mutex> guard(lock);
    closed = true;
    callsEnded.wait(guard, [this] { return callsUnderWay == 0; });
}
} // namespace tarnvelle

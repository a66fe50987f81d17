#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace tarnvelle::instruments
{
// The process-wide store of downloaded sample instruments. Holds what the
// main window's shutdown asks of it; downloads arrive with the instruments.
class SampleInstrumentStore
{
public:
    static SampleInstrumentStore& instance()
    {
        static SampleInstrumentStore store;
        return store;
    }

    void beginShutdown() noexcept { shuttingDown = true; }
    bool isBusy() const noexcept { return false; }

private:
    std::atomic<bool> shuttingDown { false };
};
} // namespace tarnvelle::instruments

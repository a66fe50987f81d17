#pragma once

#include "audioengine/recording/AudioTakeRecorder.h"

// Holds the take writers' thread inside a slice of its own, so nothing reaches
// the files and the takes' FIFOs fill up as they would on a stalled disk.
class StalledTakeWriter : private juce::TimeSliceClient
{
public:
    StalledTakeWriter()
    {
        audioengine::AudioTakeRecorder::getWriterThread().addTimeSliceClient(this);
        entered.wait(5000);
    }

    ~StalledTakeWriter() override { release(); }

    bool isHolding() const { return holding; }

    void release()
    {
        if (! holding)
            return;
        holding = false;
        go.signal();
        audioengine::AudioTakeRecorder::getWriterThread().removeTimeSliceClient(this);
    }

private:
    int useTimeSlice() override
    {
        entered.signal();
        go.wait(20000);
        return 1000;
    }

    juce::WaitableEvent entered, go { true };
    bool holding = true;
};

#pragma once

// What a stopped recording leaves about loop recording. The loop-pass
// committer builds one per tick with looped true and no stop position.
struct MidiLoopRecording
{
    // The transport looped and the unlooped position had passed the loop end.
    bool looped = false;
    double loopStartTicks = 0.0;
    double loopEndTicks = 0.0;
    // The unlooped play position at the stop; -1 when not loop recording.
    double unloopedStopSeconds = -1.0;
};

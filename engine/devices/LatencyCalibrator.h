#pragma once

class EngineManager;

// Round-trip latency calibration. The main window only owns it; measuring
// arrives with the session audio devices.
class LatencyCalibrator
{
public:
    explicit LatencyCalibrator(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

private:
    EngineManager& engineManager;
};

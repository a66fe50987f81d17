#pragma once

class EngineManager;

// Bounces of the mix and of stems. Holds what the main window's timer and
// shutdown ask of it; rendering arrives with the render subsystem.
class BounceManager
{
public:
    explicit BounceManager(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

    void cancelActiveRenderAsync() {}
    // Waits for a cancelled render's handle to be reaped; false when it is still busy.
    bool waitForHandleReaper(int /*timeoutMs*/) { return ! renderStillStopping; }
    void liftSessionReplacementHold() {}
    // No active render, no handle being reaped and no queued request.
    bool isIdle() const noexcept { return ! renderStillStopping; }

    static constexpr int reaperTimeoutMs = 30000;

    // A cancelled render that will not stop (set by tests and by the render code).
    bool renderStillStopping = false;

private:
    EngineManager& engineManager;
};

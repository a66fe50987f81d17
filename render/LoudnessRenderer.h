#pragma once

class EngineManager;

namespace tarnvelle::measurementguard
{
class MeasurementPluginGuard;
}

// Loudness measurement renders. Holds what the main window's composition and
// shutdown ask of it; measuring arrives with the render subsystem.
class LoudnessRenderer
{
public:
    explicit LoudnessRenderer(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

    void setMeasurementGuard(tarnvelle::measurementguard::MeasurementPluginGuard* guardToUse) noexcept { guard = guardToUse; }
    void cancel(bool /*wait*/) {}
    // No measurement running or queued.
    bool isIdle() const noexcept { return true; }

private:
    EngineManager& engineManager;
    tarnvelle::measurementguard::MeasurementPluginGuard* guard = nullptr;
};

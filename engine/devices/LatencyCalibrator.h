#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>

class EngineManager;
class LoopbackTester;

// Keeps the manual latency adjustment that shifts recorded takes, and
// measures the audio path's round trip with one loopback test at a time.
// Message thread only.
class LatencyCalibrator
{
public:
    explicit LatencyCalibrator(EngineManager& engineManagerToUse);
    ~LatencyCalibrator();

    // Starts a test unless one runs; the completion receives the result
    // object on the message thread (never after cancel or destruction).
    void startCalibration(std::function<void(const juce::var&)> completion);
    void cancelCalibration();
    bool isCalibrating() const noexcept { return tester != nullptr; }
    LoopbackTester* getTester() const noexcept { return tester.get(); }

    void setManualAdjustMs(double ms);
    void setLegacyCompensationOverride(std::optional<double> ms);
    void setManualRegionShiftEnabled(bool enabled) { manualRegionShiftEnabled = enabled; }
    juce::var getLatencyInfo() const;
    // What the recording finaliser shifts a finished take by, in ms.
    double getRegionShiftMs() const;

    double getManualAdjustMs() const noexcept { return manualAdjustMs; }

    static const char* const failureText;

private:
    EngineManager& engineManager;
    std::unique_ptr<LoopbackTester> tester;
    double manualAdjustMs = 0.0;
    std::optional<double> legacyCompensationOverride;
    bool manualRegionShiftEnabled = false;
    std::shared_ptr<bool> aliveToken = std::make_shared<bool>(true);

    juce::var buildResult(const juce::String& runId, std::optional<int> offset);
};

#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>

class EngineManager;
class LoopbackTester;

// Keeps the manual latency adjustment that shifts recorded takes, and
// measures the audio path's round trip with one loopback test at a time.
// The adjustment and whether takes are shifted by it belong to the devices
// they were set or measured on: they are kept in the application settings
// per input and output, and follow the open devices. Message thread only.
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
    void setManualRegionShiftEnabled(bool enabled);
    juce::var getLatencyInfo() const;
    // What the recording finaliser shifts a finished take by, in ms.
    double getRegionShiftMs() const;

    double getManualAdjustMs() const;

    static const char* const failureText;

private:
    EngineManager& engineManager;
    std::unique_ptr<LoopbackTester> tester;
    mutable double manualAdjustMs = 0.0;
    std::optional<double> legacyCompensationOverride;
    mutable bool manualRegionShiftEnabled = false;
    std::shared_ptr<bool> aliveToken = std::make_shared<bool>(true);

    // The devices the kept values belong to; empty before any device opened.
    // Read lazily, so that whatever opened or changed the devices, what is
    // reported and used is the open devices' own.
    mutable juce::String deviceKey;

    juce::var buildResult(const juce::String& runId, std::optional<int> offset);
    juce::String currentDeviceKey() const;
    void followDevices() const;
    void keep() const;
};

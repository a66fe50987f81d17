#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class DeviceManager;
class EngineManager;
class LatencyCalibrator;

namespace tarnvelle::commands
{
// The "devices." and "latency." domains: device lists, driver settings,
// latency and readiness are answered at once; opening the session's devices,
// changing them and calibrating the latency go through the engine session's
// device-action queue and are answered later by a completion that runs on
// the message thread, at most once, and never once the window is gone or
// shutting down. Message thread only.
class DeviceCommands
{
public:
    using Completion = std::function<void(const juce::var&)>;

    struct Hooks
    {
        std::function<void()> pushTransportState;
        std::function<void(const juce::String& event, const juce::var& data)> push;
        // The window is shutting down: completions answer nothing.
        std::function<bool()> isShuttingDown;
    };

    DeviceCommands(EngineManager& engine, DeviceManager& devices, LatencyCalibrator& calibrator, Hooks hooks);
    ~DeviceCommands();

    // Any synchronous "devices." or "latency." method.
    juce::var dispatch(const juce::String& method, const juce::var& params);
    // Takes the methods answered later (true) or declines (false).
    bool tryDispatchAsync(const juce::String& method, const juce::var& params, Completion completion);

private:
    EngineManager& engine;
    DeviceManager& devices;
    LatencyCalibrator& calibrator;
    Hooks hooks;
    // Completions hold this: after the commands are gone they do nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    juce::var dispatchLatency(const juce::String& method, const juce::var& params);
    void calibrate(const juce::var& params, Completion completion);
    // Wraps a completion in the guard every asynchronous answer applies.
    Completion guarded(Completion completion) const;
    bool mayAnswer() const;
};
} // namespace tarnvelle::commands

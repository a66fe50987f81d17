#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class EngineManager;

namespace tarnvelle::commands
{
// The six "automation." methods over the engine's lane store. Every lane
// change but a live write lets the window catch up with the values handed
// back. Message thread only.
class AutomationCommands
{
public:
    struct Hooks
    {
        // Drains the hand-back queues and pushes the lists they touched.
        std::function<void()> afterAutomationHandback;
        std::function<void()> pushTransportState;
    };

    AutomationCommands(EngineManager& engine, Hooks hooks);

    juce::var dispatch(const juce::String& method, const juce::var& params);

private:
    static void call(const std::function<void()>& hook)
    {
        if (hook != nullptr)
            hook();
    }

    EngineManager& engine;
    Hooks hooks;
};
} // namespace tarnvelle::commands

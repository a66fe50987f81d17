#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Application updates. Built with the function that pushes "updateState";
// checking arrives with the services.
class UpdateManager
{
public:
    explicit UpdateManager(std::function<void(const juce::var& state)> onState) : stateChanged(std::move(onState)) {}

private:
    std::function<void(const juce::var&)> stateChanged;
};

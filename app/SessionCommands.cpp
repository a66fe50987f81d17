/*
 * Answers synchronous session calls with the unknown-method text for their name and declines
 * asynchronous ones.
 */
#include "app/SessionCommands.h"

#include "app/MainWindow.h"
#include "bridge/BridgeMethodSets.h"

namespace tarnvelle
{
SessionCommands::SessionCommands(MainWindow& window) : mainWindow(window) {}

SessionCommands::~SessionCommands() = default;

juce::var SessionCommands::dispatch(const juce::String& method, const juce::var&)
{
    return bridge::unknownMethodText(method);
}

bool SessionCommands::tryDispatchAsync(const juce::String&, const juce::var&, std::function<void(const juce::var&)>)
{
    // False means not taken, so the completion is not called here.
    return false;
}
} // namespace tarnvelle

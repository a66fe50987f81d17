/*
 * Builds the bridge's nested error object and swaps a handler's empty answer for one.
 */
#include "errors/BridgeErrors.h"

namespace tarnvelle
{
juce::var makeEngineError(const juce::String& code, const juce::String& message)
{
    auto* body = new juce::DynamicObject();
    body->setProperty("code", code);
    body->setProperty("message", message);

    auto* error = new juce::DynamicObject();
    error->setProperty("error", juce::var(body));
    return juce::var(error);
}

juce::var orNotFound(const juce::var& result, const juce::String& what)
{
    // Zero, false and an empty string count as real results and pass through unchanged.
    if (result.isVoid() || result.isUndefined())
        return makeEngineError("NOT_FOUND", what + " not found");
    return result;
}
} // namespace tarnvelle

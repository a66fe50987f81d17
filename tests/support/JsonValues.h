#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <utility>

namespace tarnvelle::test
{
// A JSON object from key/value pairs, for request parameters and documents.
inline juce::var jsonObject(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty(key, value);
    return juce::var(o);
}

// The code and message of an {"error": {"code", "message"}} reply; empty otherwise.
inline juce::String errorCode(const juce::var& reply)
{
    return reply.getProperty("error", {}).getProperty("code", {}).toString();
}

inline juce::String errorMessage(const juce::var& reply)
{
    return reply.getProperty("error", {}).getProperty("message", {}).toString();
}
} // namespace tarnvelle::test

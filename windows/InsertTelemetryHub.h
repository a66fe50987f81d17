#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Live analysis of inserts for their editor windows. Built with the three
// functions of the main window it needs; subscriptions arrive with the
// editor windows.
class InsertTelemetryHub
{
public:
    using FindBuiltin = std::function<void*(const juce::String& insertId)>;
    using EmitToSource = std::function<void(const juce::String& source, const juce::String& event, const juce::var& data)>;
    using IsSourceOpen = std::function<bool(const juce::String& source)>;

    InsertTelemetryHub(FindBuiltin find, EmitToSource emit, IsSourceOpen isOpen)
        : findBuiltin(std::move(find)), emitToSource(std::move(emit)), isSourceOpen(std::move(isOpen)) {}

    // Drops every subscription and cached analysis (the edit is replaced).
    void reset() {}

private:
    FindBuiltin findBuiltin;
    EmitToSource emitToSource;
    IsSourceOpen isSourceOpen;
};

#pragma once

#include "instruments/SampleInstrumentStore.h"

#include <functional>
#include <optional>
#include <set>

namespace tarnvelle::instruments
{
// The page's "instruments." commands: content statuses, installs and the
// marks of instruments that need a connection. Message thread only. Empty
// for any other method, which the dispatcher then answers itself.
std::optional<juce::var> dispatchSampleContentBridgeCommand(const juce::String& method, const juce::var& params,
                                                            SampleInstrumentStore& store);
std::optional<juce::var> dispatchSampleContentBridgeCommand(const juce::String& method, const juce::var& params);

juce::var sampleContentStatusToVar(const juce::String& id, const ContentStatus&);

// Canonical ids marked as needing a connection; process-wide, not saved.
std::set<juce::String>& needsConnectionIds();

// Filled by the main window: delivers a status object as "sampleContentStatus"
// to every open plug-in editor window.
std::function<void(const juce::var&)>& pluginWindowRelay();
} // namespace tarnvelle::instruments

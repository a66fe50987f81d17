#pragma once

#include "audioengine/core/EditItemID.h"
#include "render/MeasurementPluginGuard.h"

#include <juce_data_structures/juce_data_structures.h>

#include <set>
#include <vector>

namespace juce
{
class PluginDescription;
}

namespace audioengine
{
class Edit;
class Engine;
class Track;
} // namespace audioengine

// The helpers that build a measurement copy of the session. Message thread.
namespace tarnvelle::loudness
{
using measurementguard::PluginEntry;

// Bit i: track i of getAllTracks(edit). Empty: the set cannot be narrowed,
// every track is needed.
juce::BigInteger dependencyMask(audioengine::Edit& edit, const juce::Array<audioengine::Track*>& tracks);
// The edit's state with only the kept tracks whole; the others become shells
// that keep routing and properties but no clips, plug-ins or automation.
juce::ValueTree stateRenderingOnly(const juce::ValueTree& editState, const std::set<audioengine::EditItemID>& keep);
// Every external plug-in of the state once, by identifier, in document order.
std::vector<PluginEntry> externalPluginsIn(const juce::ValueTree& state);
PluginEntry plannedEntryFor(const juce::PluginDescription& description, const std::vector<PluginEntry>& planned);
// Whether the plug-in is created outside the creation function's call on the
// message thread (a format that needs the message thread unblocked).
bool loadsOutsideCreationCallback(audioengine::Engine& engine, const juce::Array<juce::PluginDescription>& knownTypes,
                                  const PluginEntry& entry);
// The text answered when a copy would load a plug-in blocked for measurements.
juce::String blockedMessage(const std::vector<PluginEntry>& blocked);
} // namespace tarnvelle::loudness

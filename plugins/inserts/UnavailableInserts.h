#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

class PluginScanner;

namespace juce
{
class PluginDescription;
}

// Why an external plug-in cannot stand in its slot, and which inactive
// inserts a scan has made worth trying again.
namespace tarnvelle::unavailable
{
// One inactive insert as the main timer sees it.
struct InactiveInsertIdentity
{
    juce::String insertId, reason, pluginType, pluginPath, pluginUniqueId;
};

// (reason, detail) of a plug-in that no scanned list holds: "blocked" by a
// scan, "failed_to_load" in the last scan, else "not_scanned_yet" while a
// scan runs and "not_installed" when none does. Message thread.
std::pair<juce::String, juce::String> reasonForPluginNotInList(const PluginScanner&, const juce::String& key, const juce::var& hints,
                                                               const juce::var& identity);

// The insert ids, in input order, of identities waiting for a running scan
// ("not_scanned_yet") whose file, type or unique id the scan now knows.
juce::StringArray insertsTheScanHasReached(const std::vector<InactiveInsertIdentity>& identities,
                                           const juce::Array<juce::PluginDescription>& scanned,
                                           const juce::StringArray& furtherIdentifiers);
} // namespace tarnvelle::unavailable

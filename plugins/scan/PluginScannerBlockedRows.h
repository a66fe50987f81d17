#pragma once

#include "plugins/scan/PluginScanner.h"

#include <vector>

namespace tarnvelle::pluginscan
{
struct FailedFile;
class FailureMemory;

// The scan blacklist first, then the remembered failures it lacks.
std::vector<PluginScanner::BlockedPluginRow> blockedRowsFrom(const juce::StringArray& ids, const std::vector<FailedFile>& failedFiles,
                                                             const FailureMemory& memory);
// Appends the rows whose id is not listed yet.
void appendThirtyTwoBitRows(std::vector<PluginScanner::BlockedPluginRow>& rows, const std::vector<PluginScanner::BlockedPluginRow>& extra);
// The "plugins.getBlocked" reply: {id, format, reason, name} per row.
juce::var blockedPluginRowsToVar(const std::vector<PluginScanner::BlockedPluginRow>& rows);
} // namespace tarnvelle::pluginscan

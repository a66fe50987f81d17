/*
 * Works out why a plug-in cannot be used and when to try it again. reasonForPluginNotInList
 * compares the names a plug-in may go by with the scanner's blocked list, then its failures, then
 * looks whether a scan is running. Its "not_scanned_yet" answer is the reason
 * insertsTheScanHasReached looks for; that function asks no scanner and works from its arguments
 * alone.
 */
#include "plugins/inserts/UnavailableInserts.h"

#include "plugins/scan/FailureCheckSnapshot.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/PluginScanner.h"
#include "plugins/scan/ScanStamps.h"

#include <set>

namespace tarnvelle::unavailable
{
std::pair<juce::String, juce::String> reasonForPluginNotInList(const PluginScanner& scanner, const juce::String& key, const juce::var& hints,
                                                               const juce::var& identity)
{
    juce::StringArray candidates;
    for (const auto& candidate : { identity.getProperty("pluginPath", {}).toString(), hints.getProperty("pluginPath", {}).toString(), key })
        if (candidate.isNotEmpty())
            candidates.addIfNotAlreadyThere(candidate);

    const auto blocked = scanner.getBlockedPluginsFromSnapshot();
    // The candidates are all tried against the blocked list before the failures are looked at, so
    // a blocked key outranks a failure recorded for the path.
    for (const auto& candidate : candidates)
    {
        if (! blocked.contains(candidate))
            continue;
        juce::String detail = "blocked by a scan";
        // The remembered reason replaces the general text only after at least two failed runs, and
        // only while the failure-check snapshot is unchanged.
        if (const auto remembered = scanner.getFailureMemory().find(candidate);
            remembered.has_value() && remembered->failedRuns >= 2 && scanner.failureCheckSnapshotUnchanged(*remembered))
            if (const auto text = tarnvelle::pluginscan::describeReasonCodeForUser(remembered->reasonCode); text.isNotEmpty())
                detail = text;
        return { "blocked", detail };
    }

    const auto failures = scanner.getScanFailureReasons();
    for (const auto& candidate : candidates)
        if (const auto it = failures.find(candidate); it != failures.end())
            return { "failed_to_load", it->second };

    return { scanner.scanInProgress.load() ? "not_scanned_yet" : "not_installed", {} };
}

juce::StringArray insertsTheScanHasReached(const std::vector<InactiveInsertIdentity>& identities,
                                           const juce::Array<juce::PluginDescription>& scanned,
                                           const juce::StringArray& furtherIdentifiers)
{
    std::set<juce::String> files(furtherIdentifiers.begin(), furtherIdentifiers.end());
    std::set<juce::String> uniqueIds;
    for (const auto& d : scanned)
    {
        files.insert(d.fileOrIdentifier);
        const int id = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;
        // The cast through uint32 keeps negative ids to eight digits: -1 becomes "ffffffff", not
        // sixteen f's. Zero counts as no id.
        if (id != 0)
            uniqueIds.insert(juce::String::toHexString((juce::int64) (juce::uint32) id).toLowerCase());
    }

    juce::StringArray reached;
    for (const auto& identity : identities)
    {
        if (identity.reason != "not_scanned_yet")
            continue;
        // One match is enough; path and type are both looked up among the files and identifiers.
        const bool byPath = identity.pluginPath.isNotEmpty() && files.count(identity.pluginPath) > 0;
        const bool byType = ! byPath && identity.pluginType.isNotEmpty() && files.count(identity.pluginType) > 0;
        const bool byUniqueId = ! byPath && ! byType && identity.pluginUniqueId.isNotEmpty()
                                && uniqueIds.count(identity.pluginUniqueId.toLowerCase()) > 0;
        if (byPath || byType || byUniqueId)
            reached.add(identity.insertId);
    }
    return reached;
}
} // namespace tarnvelle::unavailable

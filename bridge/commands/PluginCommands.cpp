/*
 * Serves the plug-in scanner to the page: starting and cancelling scans, search folders, blocked
 * plug-ins and a diagnostic text. dispatch answers at once, while tryDispatchAsync takes the two
 * requests that wait for a worker or for the user and answers through a completion. Scans also
 * outlast their request: startScan replies immediately, and progress and the result follow later
 * as pushes through the hooks. Hooks may be unset, so they are tested before use.
 */
#include "bridge/commands/PluginCommands.h"

#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/BinaryArchitectures.h"
#include "plugins/scan/PluginScanner.h"
#include "plugins/scan/PluginScannerBlockedRows.h"
#include "plugins/scan/SearchFolders.h"
#include "requests/RequestParameters.h"

namespace tarnvelle::commands
{
namespace
{
// The var holds the reference that keeps the object alive. A key given twice ends with its later
// value.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        o->setProperty(key, value);
    return juce::var(o);
}
} // namespace

PluginCommands::PluginCommands(PluginScanner& s, Hooks h) : scanner(s), hooks(std::move(h)) {}

juce::var PluginCommands::dispatch(const juce::String& method, const juce::var& params)
{
    // The flags are full rescan, retry of known failures and catalog reset. A plain scan is
    // incremental but tries earlier failures again; plugins.rescanAll asks for the full rescan
    // instead, which needs no retry flag set.
    if (method == "plugins.scan")
        return startScan(false, true, true);
    if (method == "plugins.rescanAll")
        return startScan(true, false, true);
    if (method == "plugins.getScanStatus")
        return scanner.getScanStatus();
    if (method == "plugins.getSearchFolders")
        return pluginscan::pluginFoldersState(scanner);
    // Paths and ids are texts; an object is refused, not read as "Object 0x...".
    requests::RequestParameters p(params);
    if (method == "plugins.removeSearchFolder")
    {
        const auto path = p.text("path");
        return p.refused() ? p.refusal() : pluginscan::removeFolderForScanner(scanner, path);
    }
    if (method == "plugins.cancelScan")
        return object({ { "result", PluginScanner::userCancelResultName(scanner.cancelScanForUser()) } });
    if (method == "plugins.getScanned")
        return scanner.getScannedPlugins();
    if (method == "plugins.getRescanDebugLogs")
        return rescanDebugLogs();
    if (method == "plugins.unblock")
    {
        const auto id = p.text("id");
        if (p.refused())
            return p.refusal();
        scanner.unblockPlugin(id);
        // An incremental scan follows so that the unblocked plug-in can be looked at again,
        // without a catalog reset at its end. The scan's own answer is dropped, so the reply is
        // the same whether or not a new scan began.
        startScan(false, false, false);
        return object({ { "ok", true } });
    }
    if (method == "plugins.getInstantiationBlocked")
        return instantiationBlockedRows();
    if (method == "plugins.unblockInstantiation")
    {
        const auto id = p.text("id");
        if (p.refused())
            return p.refusal();
        // The scanner, measurement and editor blocks are lifted before the inserts are retried,
        // since a retry made earlier could meet a block still in place. The page hears of the
        // change last, with an empty payload.
        scanner.unblockInstantiationPlugin(id);
        if (hooks.unblockMeasurement)
            hooks.unblockMeasurement(id);
        if (hooks.unblockEditor)
            hooks.unblockEditor(id);
        if (hooks.retryUnavailableInserts)
            hooks.retryUnavailableInserts();
        if (hooks.push)
            hooks.push("pluginCatalogChanged", juce::var(new juce::DynamicObject()));
        return object({ { "ok", true } });
    }
    return "error: unknown plugins method: " + method;
}

// Both callbacks capture this object and run after the method has returned, so it must outlive the
// scan.
juce::var PluginCommands::startScan(bool fullRescan, bool retryKnownFailures, bool resetsCatalog)
{
    // A scan already running keeps its own callbacks, which tell the page
    // when it ends; the answer says whether this request started one.
    const bool started = scanner.startIncrementalScanAsync(
        [this](const juce::String& name, int current, int total) {
            if (hooks.push)
                hooks.push("pluginScanProgress", scanner.makeUserScanProgressPush(name, current, total));
        },
        [this, resetsCatalog] {
            // The stamp is reset before the completion push, so a page that reacts by asking for
            // the catalog gets a rebuilt one.
            if (resetsCatalog && hooks.resetCatalogStamp)
                hooks.resetCatalogStamp();
            if (hooks.push)
                hooks.push("pluginScanComplete", scanner.getLastScanResult());
            if (hooks.afterScanCompleted)
                hooks.afterScanCompleted();
        },
        fullRescan, retryKnownFailures);
    // The scanning flag is read after the attempt to start: started false with scanning true means
    // that an earlier scan is still at work.
    return object({ { "started", started }, { "scanning", scanner.scanInProgress.load() } });
}

juce::var PluginCommands::rescanDebugLogs() const
{
    // Key=value lines come first, then the scanner's log and the host's diagnostics under their
    // own headings. The version is the part of the host identity before its first "|". The
    // architecture and 64-bit lines are fixed texts, not measured values.
    juce::StringArray lines {
        "Tarnvelle Pro Plugin Rescan Debug Logs",
        "generatedAt=" + juce::Time::getCurrentTime().toISO8601(true),
        "appVersion=" + pluginscan::currentHostIdentity().upToFirstOccurrenceOf("|", false, false),
        "operatingSystem=" + juce::SystemStats::getOperatingSystemName(),
        "cpuArchitecture=x86_64",
        "cpuVendor=" + juce::SystemStats::getCpuVendor(),
        "cpuModel=" + juce::SystemStats::getCpuModel(),
        "numCpus=" + juce::String(juce::SystemStats::getNumCpus()),
        "is64Bit=1",
        "monotonicClockMs=" + juce::String(juce::Time::getMillisecondCounterHiRes(), 3),
        "--- scanner ---",
        scanner.getRescanDebugLog(),
        "--- lifecycle diagnostics ---",
        hooks.debugContext ? hooks.debugContext() : juce::String(),
    };
    return lines.joinIntoString("\n");
}

// Builds one row for each blocked group. The name comes from the scanned description if one
// matches, else from the key itself.
juce::var PluginCommands::instantiationBlockedRows() const
{
    const auto types = scanner.getPluginTypesSnapshot();
    const auto& playback = scanner.getPlaybackCrashKeys();
    juce::Array<juce::var> rows;
    for (const auto& group : scanner.instantiationBlockedGroups())
    {
        // The first member stands for the group and becomes the row's id, so a group must not be
        // empty. The lowercase copy serves the format and prefix tests; the id and the lookup
        // below keep the original case.
        const auto key = group[0];
        const auto lower = key.toLowerCase();
        const auto format = lower.startsWith("audiounit:")                       ? "AU"
                            : lower.endsWith(".vst3")                           ? "VST3"
                            : lower.endsWith(".vst") || lower.endsWith(".dll") || lower.endsWith(".so") ? "VST"
                                                                                : "Unknown";
        juce::String name;
        for (const auto& d : types)
            if (d.fileOrIdentifier == key)
            {
                name = tarnvelle::catalog::displayNameOf(d);
                break;
            }
        if (name.isEmpty())
        {
            // An Audio Unit key is an identifier, not a file path, so it is shown whole and not
            // cut at a slash or dot.
            if (lower.startsWith("audiounit:"))
            {
                name = key;
            }
            else
            {
                // Takes the file name without its last extension, for either slash style:
                // "C:\Plug\Foo.Bar.vst3" gives "Foo.Bar". If nothing remains, as with a key that
                // ends in a slash, the whole key is the name.
                auto text = key.replaceCharacter('\\', '/').fromLastOccurrenceOf("/", false, false);
                if (text.containsChar('.'))
                    text = text.upToLastOccurrenceOf(".", false, false);
                name = text.isNotEmpty() ? text : key;
            }
        }
        auto row = std::make_unique<juce::DynamicObject>();
        row->setProperty("id", key);
        row->setProperty("format", format);
        row->setProperty("name", name);
        // One member found among the playback crash keys marks the whole group; otherwise the row
        // has no blockedFor property.
        for (const auto& member : group)
            if (playback.contains(member))
            {
                row->setProperty("blockedFor", "playback");
                break;
            }
        rows.add(juce::var(row.release()));
    }
    // These rows are appended as delivered, without comparing ids, so one plug-in can appear in
    // more than one row.
    if (hooks.measurementBlockedRows)
        rows.addArray(hooks.measurementBlockedRows());
    if (hooks.editorBlockedRows)
        rows.addArray(hooks.editorBlockedRows());
    return rows;
}

// False means that the method is not handled here and the completion stays unused. True means that
// the request was taken, and the answer may come after the return.
bool PluginCommands::tryDispatchAsync(const juce::String& method, const juce::var&, std::function<void(const juce::var&)> completion)
{
    if (method == "plugins.getBlocked")
    {
        // The rows check files on disk, so they are built off the message thread.
        scanner.requestBlockedPluginRows([completion](std::vector<PluginScanner::BlockedPluginRow> rows) {
            completion(pluginscan::blockedPluginRowsToVar(rows));
        });
        return true;
    }
    if (method != "plugins.addSearchFolder")
        return false;

    // The chooser opens at the last custom folder in the list, or at the system's applications
    // folder when there is none.
    const auto folders = scanner.getCustomSearchFolders();
    const auto start = folders.isEmpty() ? juce::File::getSpecialLocation(juce::File::globalApplicationsDirectory)
                                         : juce::File(folders[folders.size() - 1]);
    // Without a chooser the page gets the same answer as when the user backs out.
    if (! hooks.chooseFolder)
    {
        completion(object({ { "result", "cancelled" } }));
        return true;
    }
    hooks.chooseFolder(start, [this, completion](std::optional<juce::String> chosen) {
        // Checked first, so a folder chosen during shutdown changes nothing, and the completion is
        // not called.
        if (hooks.isShuttingDown && hooks.isShuttingDown())
            return;
        if (! chosen)
        {
            completion(object({ { "result", "cancelled" } }));
            return;
        }
        // The folder is added before the state is read, so the reply already reflects the outcome.
        // Result and path are then written into that state, which must be an object for this to
        // work.
        const auto outcome = pluginscan::addFolderForScanner(scanner, *chosen);
        auto state = pluginscan::pluginFoldersState(scanner);
        state.getDynamicObject()->setProperty("result", outcome);
        state.getDynamicObject()->setProperty("path", *chosen);
        completion(state);
    });
    return true;
}
} // namespace tarnvelle::commands

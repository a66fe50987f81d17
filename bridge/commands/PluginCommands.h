#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

class PluginScanner;

namespace tarnvelle::commands
{
// The "plugins." domain: start, follow and cancel scans for external
// plug-ins, list what was found, read the scan's debug logs, and manage the
// user's extra search folders. Message thread only.
class PluginCommands
{
public:
    struct Hooks
    {
        std::function<void(const juce::String& event, const juce::var& data)> push;
        // After an interface scan: the insert list and the inserts that wait
        // for a scanned plug-in.
        std::function<void()> afterScanCompleted;
        // Makes the next catalog request rebuild the catalog.
        std::function<void()> resetCatalogStamp;
        // The lifecycle diagnostics appended to the debug logs.
        std::function<juce::String()> debugContext;
        // Opens the folder chooser at a starting folder; the answer is the
        // chosen path, or nothing when the chooser was closed.
        std::function<void(const juce::File& start, std::function<void(std::optional<juce::String>)>)> chooseFolder;
        // A chooser that closes after this answers nothing.
        std::function<bool()> isShuttingDown;
        // The measurement guard's blocks: its rows {id, name, format,
        // blockedFor} and its unblock.
        std::function<juce::Array<juce::var>()> measurementBlockedRows;
        std::function<void(const juce::String& id)> unblockMeasurement;
        // Editors that open only on consent after one brought the program
        // down while opening: their rows (blockedFor "editor") and their unblock.
        std::function<juce::Array<juce::var>()> editorBlockedRows;
        std::function<void(const juce::String& id)> unblockEditor;
        // Retries every inactive insert after a plug-in was unblocked.
        std::function<void()> retryUnavailableInserts;
    };

    PluginCommands(PluginScanner&, Hooks);

    // Any synchronous "plugins." method; the others answer
    // "error: unknown plugins method: <name>".
    juce::var dispatch(const juce::String& method, const juce::var& params);

    // "plugins.addSearchFolder" and "plugins.getBlocked": true when taken (answered later through the
    // completion, or not at all when the window is shutting down).
    bool tryDispatchAsync(const juce::String& method, const juce::var& params, std::function<void(const juce::var&)> completion);

private:
    juce::var startScan(bool fullRescan, bool retryKnownFailures, bool resetsCatalog);
    juce::var rescanDebugLogs() const;
    juce::var instantiationBlockedRows() const;

    PluginScanner& scanner;
    Hooks hooks;
};
} // namespace tarnvelle::commands

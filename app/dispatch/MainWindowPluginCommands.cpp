// The "plugins." domain's hooks: pushes, the lists refreshed after a scan,
// and the folder chooser, which lives in the window's one chooser slot.
#include "app/window/MainWindow.h"
#include "plugins/inserts/InsertManager.h"

#include "app/session/SessionCommands.h"
#include "diagnostics/DiagnosticManager.h"
#include "render/MeasurementPluginGuard.h"

// Builds the set of callbacks through which the plug-in commands reach the window, its insert
// lists and its blocklists without knowing MainWindow. Apart from debugContext, the hooks hold the
// plain window pointer, so they must not be called once the window is destroyed. The folder
// chooser's answer comes later than the call that opened it and therefore goes through a
// SafePointer instead.
tarnvelle::commands::PluginCommands::Hooks MainWindow::makePluginCommandHooks()
{
    tarnvelle::commands::PluginCommands::Hooks hooks;
    hooks.push = [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); };
    hooks.debugContext = [] { return DiagnosticManager::instance().getDebugContext(); };
    hooks.afterScanCompleted = [this] {
        pushInsertListIfChanged();
        // Makes the same call, with the same empty argument, as retryUnavailableInserts below, so
        // a finished scan also retries the inserts that were unavailable.
        sessionCommands.activateUnavailableInserts({});
    };
    hooks.isShuttingDown = [this] { return isShuttingDown(); };
    hooks.measurementBlockedRows = [this] {
        juce::Array<juce::var> rows;
        for (const auto& entry : measurementPluginGuard.blocklist)
        {
            // The unique_ptr owns the row until release() hands it to the var, which then keeps it
            // by reference count.
            auto row = std::make_unique<juce::DynamicObject>();
            row->setProperty("id", entry.identifier);
            // The identifier stands in for an empty name, so an entry with identifier "x1" and no
            // name is listed as "x1".
            row->setProperty("name", entry.name.isNotEmpty() ? entry.name : entry.identifier);
            row->setProperty("format", entry.format);
            row->setProperty("blockedFor", "measurement");
            rows.add(juce::var(row.release()));
        }
        return rows;
    };
    hooks.unblockMeasurement = [this](const juce::String& id) { measurementPluginGuard.unblock(id); };
    hooks.editorBlockedRows = [this] { return insertManager.getEditorCrashBlockedRows(); };
    hooks.unblockEditor = [this](const juce::String& id) { insertManager.unblockEditor(id); };
    hooks.retryUnavailableInserts = [this] { sessionCommands.activateUnavailableInserts({}); };
    hooks.resetCatalogStamp = [this] { insertCommands.resetCatalogStamp(); };
    hooks.chooseFolder = [this](const juce::File& start, std::function<void(std::optional<juce::String>)> answer) {
        // A new dialog replaces one still open, which is answered as dismissed.
        tarnvelle::FileChooserRequest request;
        request.title = "Choose a plug-in folder";
        request.start = start;
        request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories;
        chooserSlot.launch(request, [window = juce::Component::SafePointer<MainWindow>(this),
                                     answer](const juce::Array<juce::File>& chosen) {
            // A window that is gone answers nothing.
            if (window == nullptr)
                return;
            // An empty list and an empty File both mean that no folder was picked. Both become
            // nullopt, so the caller does not have to test for an empty path.
            if (chosen.isEmpty() || chosen.getFirst() == juce::File())
                answer(std::nullopt);
            else
                answer(chosen.getFirst().getFullPathName());
        });
    };
    return hooks;
}

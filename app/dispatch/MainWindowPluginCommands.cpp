// The "plugins." domain's hooks: pushes, the lists refreshed after a scan,
// and the folder chooser, which lives in the window's one chooser slot.
#include "app/window/MainWindow.h"

#include "app/session/SessionCommands.h"

tarnvelle::commands::PluginCommands::Hooks MainWindow::makePluginCommandHooks()
{
    tarnvelle::commands::PluginCommands::Hooks hooks;
    hooks.push = [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); };
    hooks.afterScanCompleted = [this] {
        pushInsertListIfChanged();
        sessionCommands.activateUnavailableInserts({});
    };
    hooks.isShuttingDown = [this] { return isShuttingDown(); };
    hooks.resetCatalogStamp = [this] { insertCommands.resetCatalogStamp(); };
    hooks.chooseFolder = [this](const juce::File& start, std::function<void(std::optional<juce::String>)> answer) {
        // A new chooser replaces (destroys) one still open.
        fileChooser = std::make_unique<juce::FileChooser>("Choose a plug-in folder", start);
        fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                 [window = juce::Component::SafePointer<MainWindow>(this), answer](const juce::FileChooser& chooser) {
                                     // A window that is gone answers nothing.
                                     if (window == nullptr)
                                         return;
                                     const auto chosen = chooser.getResult();
                                     if (chosen == juce::File())
                                         answer(std::nullopt);
                                     else
                                         answer(chosen.getFullPathName());
                                 });
    };
    return hooks;
}

// A real plug-in's editor in the real application under a window manager
// (Debian's openbox, started on the virtual display by the test): the window
// takes the editor's size, and the quit question opens in front of it.
#include "app/window/MainWindow.h"
#include "engine/ScanWorkerOverride.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "settings/AppSettings.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/TarnvelleWindowChrome.h"

#include "ApplicationUnderTest.h"

#include <TestPluginPaths.h>
#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;
namespace plugins = tarnvelle::test::plugins;

namespace
{
// Openbox on this display for as long as the object lives.
struct WindowManager
{
    WindowManager()
    {
        started = process.start("openbox --sm-disable");
        // It has taken the display once the root window names it.
        started = started && pumpUntil([] {
            juce::ChildProcess xprop;
            return xprop.start("xprop -root _NET_SUPPORTING_WM_CHECK") && xprop.readAllProcessOutput().contains("window id");
        }, 20000);
    }
    ~WindowManager() { process.kill(); }

    juce::ChildProcess process;
    bool started = false;
};
} // namespace

TEST(PluginWindowUnderWindowManager, TheWindowTakesTheEditorsSizeAndTheQuitQuestionComesInFront)
{
    // LSP's compressor with the library it loads from beside it.
    TempFolder folder;
    const auto lsp = folder / "lsp-plugins";
    lsp.createDirectory();
    for (const auto* name : { "compressor-stereo.so", "lsp-plugins-vst2-1.2.5.so" })
        ASSERT_TRUE(juce::File(plugins::lspFolder() + "/" + name).copyFileTo(lsp.getChildFile(name))) << plugins::missingFixtureHint;
    {
        auto settingsFile = settings::openAppSettings();
        ASSERT_NE(settingsFile, nullptr);
        settings::writePluginSearchFolders(*settingsFile, { lsp.getFullPathName() });
        ASSERT_TRUE(settingsFile->save());
    }
    scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;

    WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox (tools/packages.txt) runs on the display";

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    pageScriptResult(view, bridgeCallScript("plugins.scan"));
    juce::String pluginId;
    ASSERT_TRUE(pumpUntil([&] {
        const auto scanned = pageScriptResult(view, bridgeCallScript("plugins.getScanned"));
        if (auto* rows = scanned.getArray())
            for (auto& r : *rows)
                if (r["filePath"].toString().endsWith("compressor-stereo.so"))
                    pluginId = r["pluginId"].toString();
        return pluginId.isNotEmpty();
    }, 120000)) << "the scan found the compressor";

    auto& inserts = window->getInsertManager();
    const auto created = inserts.createInsert(trackId, pluginId, 0, "comp", {}, {}, std::nullopt, {});
    ASSERT_FALSE(created.hasProperty("creationError")) << juce::JSON::toString(created);
    ASSERT_TRUE(inserts.openInsertEditor("comp"));
    InsertManager::PluginEditorWindow* editorWindow = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        editorWindow = inserts.getEditorWindow("comp");
        return editorWindow != nullptr && editorWindow->getNativeEditor() != nullptr;
    }, 60000)) << "the native editor is attached";

    // The window holds the whole editor once both have settled.
    auto* editor = editorWindow->getNativeEditor();
    const bool fits = pumpUntil([&] {
        auto* content = editorWindow->getContentComponent();
        return editor->getWidth() > 320 && content != nullptr && content->getWidth() >= editor->getWidth()
               && content->getHeight() >= editor->getHeight() + InsertManager::PluginEditorWindow::chromeHeight;
    }, 20000);
    juce::ChildProcess shot;
    shot.start("import -window root " + (juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("plugin-window.png").getFullPathName()));
    shot.waitForProcessToFinish(20000);
    EXPECT_TRUE(fits) << "editor " << editor->getWidth() << "x" << editor->getHeight() << ", window content "
                      << editorWindow->getContentComponent()->getWidth() << "x" << editorWindow->getContentComponent()->getHeight();

    // The quit question is the main page's: the main window comes in front of the plug-in's.
    window->requestQuit();
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-dialog]').hidden===false", 10000));
    EXPECT_TRUE(pumpUntil([&] { return TarnvelleWindowChrome::isWindowInFrontOf(*window, editorWindow); }, 10000))
        << "the quit question is in front of the plug-in window";
    evaluateAndWait(view, "document.querySelector('[data-testid=quit-cancel]').click()");
    window.reset();
}

// Plug-in editors in the real application under a window manager (Debian's
// openbox, started on the virtual display by the test): the window takes a
// real plug-in's editor's size, a VST2 editor stands below the window's
// header, and a question of the main page takes the plug-in windows off the
// screen until it is answered.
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

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>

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
// The X server's view of windows, on a connection of the test's own.
struct XServer
{
    XServer() : display(XOpenDisplay(nullptr)) {}
    ~XServer()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }

    // Where `window`'s top-left corner stands inside `ancestor`.
    std::optional<juce::Point<int>> positionIn(unsigned long window, unsigned long ancestor) const
    {
        int x = 0, y = 0;
        Window child = 0;
        if (display == nullptr || window == 0 || ancestor == 0
            || ! XTranslateCoordinates(display, (Window) window, (Window) ancestor, 0, 0, &x, &y, &child))
            return std::nullopt;
        return juce::Point<int>(x, y);
    }
    std::optional<juce::Point<int>> size(unsigned long window) const
    {
        XWindowAttributes attributes {};
        if (display == nullptr || window == 0 || ! XGetWindowAttributes(display, (Window) window, &attributes))
            return std::nullopt;
        return juce::Point<int>(attributes.width, attributes.height);
    }
    juce::String title(unsigned long window) const
    {
        // WM_NAME as the framework writes it (UTF-8).
        XTextProperty name {};
        if (display == nullptr || window == 0 || ! XGetWMName(display, (Window) window, &name) || name.value == nullptr)
            return {};
        const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(name.value), (int) name.nitems);
        XFree(name.value);
        return text;
    }
    // Mapped, with every ancestor mapped: on the screen.
    bool isViewable(unsigned long window) const
    {
        XWindowAttributes attributes {};
        return display != nullptr && window != 0 && XGetWindowAttributes(display, (Window) window, &attributes)
               && attributes.map_state == IsViewable;
    }

    Display* display;
};

// The X window the test plug-in's editor reported last in its log (0 before any).
unsigned long editorWindowInLog(const juce::File& log)
{
    unsigned long window = 0;
    for (const auto& line : juce::StringArray::fromLines(log.loadFileAsString()))
        if (line.contains("editor-window "))
            window = (unsigned long) line.fromLastOccurrenceOf("editor-window ", false, false).trim().getLargeIntValue();
    return window;
}

int countOf(const juce::File& log, const juce::String& event)
{
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines(log.loadFileAsString()))
        count += line.endsWith(" " + event) ? 1 : 0;
    return count;
}

void photographScreen(const juce::String& name)
{
    const auto png = juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile(name);
    png.getParentDirectory().createDirectory();
    juce::ChildProcess shot;
    if (shot.start(juce::StringArray { "import", "-window", "root", png.getFullPathName() }))
        shot.waitForProcessToFinish(20000);
}
} // namespace

TEST(PluginWindowUnderWindowManager, AVst2EditorStandsBelowTheHeaderAndAQuestionOfThePageTakesThePlugInWindowAway)
{
    // The in-tree VST2 plug-in with a 400 x 150 editor, alone in the search folder.
    TempFolder folder;
    const auto vst = folder / "vst";
    vst.createDirectory();
    ASSERT_TRUE(juce::File(plugins::vst("TestEditor")).copyFileTo(vst.getChildFile("TestEditor.so")));
    {
        auto settingsFile = settings::openAppSettings();
        ASSERT_NE(settingsFile, nullptr);
        settings::writePluginSearchFolders(*settingsFile, { vst.getFullPathName() });
        ASSERT_TRUE(settingsFile->save());
    }
    scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;
    const auto log = folder / "plugin.log";
    setenv(plugins::logVariable, log.getFullPathName().toRawUTF8(), 1);

    WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox (tools/packages.txt) runs on the display";

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view)); // an unsaved change: the quit asks
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    pageScriptResult(view, bridgeCallScript("plugins.scan"));
    juce::String pluginId;
    ASSERT_TRUE(pumpUntil([&] {
        const auto scanned = pageScriptResult(view, bridgeCallScript("plugins.getScanned"));
        if (auto* rows = scanned.getArray())
            for (auto& r : *rows)
                if (r["filePath"].toString().endsWith("TestEditor.so"))
                    pluginId = r["pluginId"].toString();
        return pluginId.isNotEmpty();
    }, 120000)) << "the scan found the plug-in";

    auto& inserts = window->getInsertManager();
    const auto created = inserts.createInsert(trackId, pluginId, 0, "editor", {}, {}, std::nullopt, {});
    ASSERT_FALSE(created.hasProperty("creationError")) << juce::JSON::toString(created);
    ASSERT_TRUE(inserts.openInsertEditor("editor"));
    InsertManager::PluginEditorWindow* editorWindow = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        editorWindow = inserts.getEditorWindow("editor");
        return editorWindow != nullptr && editorWindow->getNativeEditor() != nullptr && editorWindow->getAlpha() >= 1.0f
               && editorWindowInLog(log) != 0;
    }, 60000)) << "the editor is attached and the window shown\n" << log.loadFileAsString();
    // Pictures are taken once the editor has painted (the page's header paints before the window shows).
    const auto paintedSince = [&log](int paints) { return pumpUntil([&] { return countOf(log, "editor-paint") > paints; }, 20000); };
    EXPECT_TRUE(paintedSince(0));

    // The plug-in's own X window has its top-left corner at the header's bottom.
    XServer x;
    const auto pluginWindow = editorWindowInLog(log);
    const auto frame = TarnvelleWindowChrome::getX11Window(*editorWindow);
    const auto border = editorWindow->getContentComponentBorder();
    const juce::Point<int> expected(border.getLeft(), border.getTop() + InsertManager::PluginEditorWindow::chromeHeight);
    pumpUntil([&] { return x.positionIn(pluginWindow, frame) == expected; }, 20000);
    const auto at = x.positionIn(pluginWindow, frame);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, expected) << "the editor's window stands at " << at->toString() << " in the plug-in window";
    // It fills the area below the header (which is at least 180 pixels tall).
    auto* content = editorWindow->getContentComponent();
    EXPECT_EQ(x.size(pluginWindow),
              std::optional<juce::Point<int>>({ content->getWidth(), content->getHeight() - InsertManager::PluginEditorWindow::chromeHeight }));
    photographScreen("plugin-window-vst2-editor.png");

    // A question of the main page: the plug-in window leaves the screen, the editor stays open.
    const auto closesBefore = countOf(log, "editor-close");
    window->requestQuit();
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-dialog]').hidden===false"));
    EXPECT_TRUE(pumpUntil([&] { return ! x.isViewable(frame); }, 20000)) << "the plug-in window is off the screen";
    photographScreen("quit-question-with-plugin-window-open.png");

    // Answered: the window comes back where it was, with the same editor, painted again.
    const auto paintsBefore = countOf(log, "editor-paint");
    evaluateAndWait(view, "document.querySelector('[data-testid=quit-cancel]').click()");
    EXPECT_TRUE(pumpUntil([&] { return x.isViewable(frame); }, 20000)) << "the plug-in window is back";
    EXPECT_TRUE(paintedSince(paintsBefore));
    EXPECT_EQ(x.positionIn(pluginWindow, frame), std::optional<juce::Point<int>>(expected));
    EXPECT_EQ(countOf(log, "editor-close"), closesBefore) << "the editor stayed open\n" << log.loadFileAsString();
    EXPECT_EQ(editorWindowInLog(log), pluginWindow);
    photographScreen("plugin-window-back-after-the-question.png");

    window.reset();
    unsetenv(plugins::logVariable);
}

TEST(PluginWindowUnderWindowManager, TheWindowTakesTheEditorsSizeAndTheQuitQuestionIsNotBehindIt)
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

    // The window manager shows the plug-in's name, not its file's ("compressor-stereo").
    XServer x;
    EXPECT_EQ(x.title(TarnvelleWindowChrome::getX11Window(*editorWindow)), "Compressor Stereo");

    // The quit question (the track added is unsaved) is the main page's: the main
    // window comes in front, and the plug-in window leaves the screen meanwhile.
    window->requestQuit();
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-dialog]').hidden===false"));
    EXPECT_TRUE(pumpUntil([&] { return ! x.isViewable(TarnvelleWindowChrome::getX11Window(*editorWindow)); }, 20000))
        << "the quit question is not behind the plug-in window";
    evaluateAndWait(view, "document.querySelector('[data-testid=quit-cancel]').click()");
    EXPECT_TRUE(pumpUntil([&] { return x.isViewable(TarnvelleWindowChrome::getX11Window(*editorWindow)); }, 20000));
    window.reset();
}

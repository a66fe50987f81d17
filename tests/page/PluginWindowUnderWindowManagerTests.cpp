// Plug-in editors in the real application under a window manager (Debian's
// openbox, started on the virtual display by the test): the window takes a
// real plug-in's editor's size, a VST2 editor stands below the window's
// header, a question of the main page takes the plug-in windows off the
// screen until it is answered, the header is the window's only strip and its
// parameter list opens over the editor and closes back to the same editor;
// eight editors whose own threads ask for resizes, joined inside the plug-in,
// through a session's close, reopening, the quit and the next start;
// every floating window moves when its header is dragged, and editor windows
// opened one after another stand apart.
#include "app/window/MainWindow.h"
#include "engine/ScanWorkerOverride.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "settings/AppSettings.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"
#include "windows/TarnvelleWindowChrome.h"

#include "ApplicationUnderTest.h"
#include "PageGestures.h"
#include "DesktopUnderTest.h"

#include <TestPluginPaths.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <iostream>
#include <map>
#include <optional>

using namespace tarnvelle;
using namespace tarnvelle::test;
namespace plugins = tarnvelle::test::plugins;

namespace
{
// The X window the test plug-in's editor reported last in its log (0 before
// any), of one format ("VST3", "VST") or of either.
unsigned long editorWindowInLog(const juce::File& log, const juce::String& format = {})
{
    unsigned long window = 0;
    for (const auto& line : juce::StringArray::fromLines(log.loadFileAsString()))
        if (line.contains("editor-window ") && (format.isEmpty() || line.contains(" " + format + " ")))
            window = (unsigned long) line.fromLastOccurrenceOf("editor-window ", false, false).trim().getLargeIntValue();
    return window;
}

int countOf(const juce::File& log, const juce::String& event, const juce::String& format = {})
{
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines(log.loadFileAsString()))
        count += line.endsWith(" " + event) && (format.isEmpty() || line.contains(" " + format + " ")) ? 1 : 0;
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

// What the in-tree editor paints all over, but for its name in the middle,
// and the parameter list's ground.
const juce::Colour editorColour = juce::Colours::darkslategrey;
const juce::Colour listColour(0x1d, 0x20, 0x26);

// The application under openbox with the in-tree editor plug-in in both
// formats and its VST2 twin whose library needs GTK 2 ("GTK2") as its only
// plug-ins, scanned, and an audio track. Each editor opens in its own plug-in
// window, one window at a time.
struct EditorPlugIns
{
    EditorPlugIns()
    {
        const auto vst = folder / "vst", vst3 = folder / "vst3", lib = folder / "lib";
        const auto gtk2Stub = juce::File(plugins::vstFolder).getSiblingFile("lib").getChildFile("libgtk-x11-2.0.so.0");
        copied = vst.createDirectory() && vst3.createDirectory() && lib.createDirectory()
                 && juce::File(plugins::vst("TestEditor")).copyFileTo(vst.getChildFile("TestEditor.so"))
                 && juce::File(plugins::vst3("TestEditor")).copyDirectoryTo(vst3.getChildFile("TestEditor.vst3"))
                 // Its stand-in GTK 2 where its library looks for it: ../lib.
                 && juce::File(plugins::vst("TestGtk2Editor")).copyFileTo(vst.getChildFile("TestGtk2Editor.so"))
                 && gtk2Stub.copyFileTo(lib.getChildFile(gtk2Stub.getFileName()));
        if (auto settingsFile = settings::openAppSettings())
        {
            settings::writePluginSearchFolders(*settingsFile, { vst.getFullPathName(), vst3.getFullPathName() });
            copied = copied && settingsFile->save();
        }
        scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;
        setenv(plugins::logVariable, log.getFullPathName().toRawUTF8(), 1);
    }
    ~EditorPlugIns()
    {
        window.reset();
        unsetenv(plugins::logVariable);
    }

    // Starts the application, adds the track and scans; false on the first step that failed.
    bool start()
    {
        if (! copied || ! manager.started)
            return false;
        window = openApplication();
        if (window == nullptr)
            return false;
        auto& view = window->getMainWebView();
        if (! pageSays(view, "document.body.dataset.ready==='true'") || ! addAudioTrackFromPage(view))
            return false;
        const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
        trackId = tracks[0]["id"].toString();
        trackName = tracks[0]["name"].toString();
        pageScriptResult(view, bridgeCallScript("plugins.scan"));
        return pumpUntil([&] {
            const auto scanned = pageScriptResult(view, bridgeCallScript("plugins.getScanned"));
            if (auto* rows = scanned.getArray())
                for (auto& r : *rows)
                    if (const auto file = r["filePath"].toString(); file.contains("TestEditor") || file.endsWith("TestGtk2Editor.so"))
                        pluginIds[file.endsWith("TestGtk2Editor.so") ? "GTK2" : r["format"].toString()] = r["pluginId"].toString();
            return pluginIds.size() == 3;
        }, 120000);
    }

    // Puts the format's plug-in on the track and opens its editor as the page
    // does; the window once it shows the painted editor (or for "GTK2" the
    // generic one), or null.
    InsertManager::PluginEditorWindow* openEditor(const juce::String& format)
    {
        if (format == "GTK2")
            return openGenericEditor();
        auto& view = window->getMainWebView();
        const auto insertId = "editor-" + format;
        pageScriptResult(view, bridgeCallScript("inserts.create", "{trackId:'" + trackId + "',pluginType:" + juce::JSON::toString(pluginIds[format])
                                                                      + ",slotIndex:-1,insertId:'" + insertId + "'}"));
        if (! pumpUntil([&] {
                const auto inserts = insertsOf(view);
                for (auto& insert : *inserts.getArray())
                    if (insert["id"].toString() == insertId)
                        return true;
                return false;
            }, 60000))
            return nullptr;
        const auto paints = countOf(log, "editor-paint", format);
        pageScriptResult(view, bridgeCallScript("inserts.openEditor", "{insertId:'" + insertId + "'}"));
        InsertManager::PluginEditorWindow* opened = nullptr;
        const bool shown = pumpUntil([&] {
            opened = window->getInsertManager().getEditorWindow(insertId);
            return opened != nullptr && opened->getNativeEditor() != nullptr && opened->getAlpha() >= 1.0f
                   && editorWindowInLog(log, format) != 0 && countOf(log, "editor-paint", format) > paints;
        }, 60000);
        return shown && pageSays(*opened->getContent()->webView, "document.body.dataset.ready==='true'", 30000) ? opened : nullptr;
    }

    InsertManager::PluginEditorWindow* openGenericEditor()
    {
        auto& view = window->getMainWebView();
        pageScriptResult(view, bridgeCallScript("inserts.create", "{trackId:'" + trackId + "',pluginType:" + juce::JSON::toString(pluginIds["GTK2"])
                                                                      + ",slotIndex:-1,insertId:'editor-GTK2'}"));
        InsertManager::PluginEditorWindow* opened = nullptr;
        const bool shown = pumpUntil([&] {
            pageScriptResult(view, bridgeCallScript("inserts.openEditor", "{insertId:'editor-GTK2'}"));
            opened = window->getInsertManager().getEditorWindow("editor-GTK2");
            return opened != nullptr && opened->getNativeEditor() != nullptr && opened->getAlpha() >= 1.0f;
        }, 60000);
        return shown && pageSays(*opened->getContent()->webView, "document.body.dataset.ready==='true'", 30000) ? opened : nullptr;
    }

    TempFolder folder;
    const juce::File log = folder / "plugin.log";
    bool copied = false;
    WindowManager manager;
    std::unique_ptr<MainWindow> window;
    juce::String trackId, trackName;
    std::map<juce::String, juce::String> pluginIds; // by format
};

// Where the editor's own X window belongs in its plug-in window: at the header's bottom.
juce::Point<int> editorPlaceIn(InsertManager::PluginEditorWindow& window)
{
    const auto border = window.getContentComponentBorder();
    return { border.getLeft(), border.getTop() + InsertManager::PluginEditorWindow::chromeHeight };
}

// A place on the header of the page `page` shows in its window (the strip
// every floating window draws, the chrome strip above a native editor) where
// a press lands on no control; in the page's pixels, or null.
std::optional<juce::Point<int>> headerPlace(webview::WebView& page)
{
    const auto place = pageScriptResult(page, "const s=document.querySelector('[data-testid=chrome-strip], .floating-strip');if(!s)return null;"
                                              "const r=s.getBoundingClientRect();const y=r.top+Math.min(8,r.height/2);"
                                              "for(let x=r.left+4;x<r.right;x+=6){const e=document.elementFromPoint(x,y);"
                                              "if(e&&s.contains(e)&&!e.closest('button, input, select, label, .chrome-resize'))return [Math.round(x),Math.round(y)];}"
                                              "return null;");
    if (! place.isArray() || place.size() != 2)
        return std::nullopt;
    return juce::Point<int>((int) place[0], (int) place[1]);
}

struct DragResult
{
    juce::String failure;        // empty when the window followed the pointer
    juce::Point<int> windowMoved; // its top-left corner on the screen, from before the press to after the release
    juce::Point<int> pointerMoved;
    int stepsBeforeFollowing = 0; // one-pixel steps the pointer made before the window took the first
};

// Presses the header of `window` (whose page is `page`) and moves the pointer
// on diagonally, a pixel at a time, until the window follows; then by `by`,
// and lets go once the window stands where the pointer took it. The window
// manager moves the window by the pointer's way from where it stood when
// the move was asked for, which the steps before cannot say exactly: a
// window that moves with its pointer ends moved by the pointer's whole way
// less some of those first steps.
DragResult dragByHeader(XServer& x, juce::Component& window, webview::WebView& page, juce::Point<int> by)
{
    DragResult result;
    const auto frame = TarnvelleWindowChrome::getX11Window(window);
    const auto root = x.root();
    // The window manager has done placing the window (where it stands is
    // where the window says it does), its page is on the screen and lays out
    // its header: on a busy machine each comes a while after the window shows.
    std::optional<juce::Point<int>> place, viewAt, start;
    pumpUntil([&] {
        start = x.positionIn(frame, root);
        auto* embedded = page.getEmbeddedComponent();
        viewAt = embedded != nullptr ? x.positionIn(embedded->getHostWindowID(), root) : std::nullopt;
        place = headerPlace(page);
        return start == std::optional<juce::Point<int>>(window.getScreenPosition()) && viewAt && place;
    }, 20000);
    if (! place || ! viewAt || ! start)
    {
        result.failure = juce::String("no header to press: ") + (! start ? "the window is not on the screen" : ! viewAt ? "its page is not on the screen" : "its page shows no header");
        return result;
    }
    Hand hand(x.display);
    const auto pressAt = *viewAt + *place;
    hand.moveTo(pressAt);
    // The press must land on this window's header, not on another window above it.
    if (! x.pointerOver(frame))
    {
        result.failure = "the header at " + pressAt.toString() + " is covered";
        return result;
    }
    hand.press();
    bool followed = false;
    while (! followed && result.stepsBeforeFollowing < 60)
    {
        ++result.stepsBeforeFollowing;
        hand.moveTo(pressAt + juce::Point<int>(result.stepsBeforeFollowing, result.stepsBeforeFollowing));
        // Followed: moved down and to the right as the pointer, not placed anew.
        followed = pumpUntil([&] {
            const auto at = x.positionIn(frame, root);
            return at.has_value() && at->x > start->x && at->x - start->x == at->y - start->y;
        }, 250);
    }
    if (! followed)
    {
        hand.release();
        result.failure = "the window did not follow the pointer";
        return result;
    }
    const auto from = hand.where;
    for (int i = 1; i <= 10; ++i)
        hand.moveTo(from + by * i / 10);
    const auto held = [&] {
        const auto lag = (hand.where - pressAt) - (x.positionIn(frame, root).value_or(*start) - *start);
        return lag.x == lag.y && lag.x >= 0 && lag.x <= result.stepsBeforeFollowing;
    };
    pumpUntil(held, 20000);
    hand.release();
    result.windowMoved = x.positionIn(frame, root).value_or(*start) - *start;
    result.pointerMoved = hand.where - pressAt;
    return result;
}

// The check of one drag: the window went the pointer's way (but for the
// steps it took before the window manager had it), and stays there.
void expectMovedWithThePointer(XServer& x, juce::Component& window, const DragResult& drag)
{
    ASSERT_TRUE(drag.failure.isEmpty()) << drag.failure;
    const auto lag = drag.pointerMoved - drag.windowMoved;
    EXPECT_TRUE(lag.x == lag.y && lag.x >= 0 && lag.x <= drag.stepsBeforeFollowing)
        << "the window moved " << drag.windowMoved.toString() << " for the pointer's " << drag.pointerMoved.toString()
        << " (" << drag.stepsBeforeFollowing << " steps before it followed)";
    EXPECT_GT(drag.windowMoved.getDistanceFromOrigin(), 100);
    // The window knows where it stands now: what it reports matches the screen.
    const auto frame = TarnvelleWindowChrome::getX11Window(window);
    const auto root = x.root();
    EXPECT_TRUE(pumpUntil([&] { return std::optional<juce::Point<int>>(window.getScreenPosition()) == x.positionIn(frame, root); }, 20000))
        << window.getScreenPosition().toString() << " against " << x.positionIn(frame, root).value_or(juce::Point<int>()).toString();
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

    // The window holds the whole editor once both have settled. The plug-in
    // builds its interface and sizes its own window after it opened, which a
    // busy machine makes take far longer than an idle one.
    auto* editor = editorWindow->getNativeEditor();
    const bool fits = pumpUntil([&] {
        auto* content = editorWindow->getContentComponent();
        return editor->getWidth() > 320 && content != nullptr && content->getWidth() >= editor->getWidth()
               && content->getHeight() >= editor->getHeight() + InsertManager::PluginEditorWindow::chromeHeight;
    }, 90000);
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

TEST(PluginWindowUnderWindowManager, ANativeEditorsHeaderIsItsWindowsOnlyStripWithTheEditorRightBelow)
{
    EditorPlugIns session;
    ASSERT_TRUE(session.start()) << "openbox (tools/packages.txt) runs, the application starts and scans the editor plug-ins";
    XServer x;
    for (const juce::String format : { "VST3", "VST" })
    {
        SCOPED_TRACE(format);
        auto* window = session.openEditor(format);
        ASSERT_NE(window, nullptr) << session.log.loadFileAsString();
        auto& page = *window->getContent()->webView;

        // The page is the 76-pixel header alone: nothing above it, the plug-in's
        // and the track's names inside it; on the screen the strip's ground
        // from the window's top to the editor.
        EXPECT_TRUE(pageSays(page,
                             "(()=>{const s=document.querySelector('[data-testid=chrome-strip]').getBoundingClientRect();"
                             "const t=document.querySelector('[data-testid=chrome-track]');const r=t.getBoundingClientRect();"
                             "return s.top===0&&s.bottom===76&&!!document.elementFromPoint(innerWidth/2,2)?.closest('[data-testid=chrome-strip]')"
                             "&&r.height>0&&r.bottom<=76&&t.textContent===" + juce::JSON::toString(session.trackName)
                                 + "&&document.querySelector('[data-testid=chrome-name]').textContent==='TestEditor'})()",
                             20000))
            << juce::JSON::toString(pageScriptResult(page, "const s=document.querySelector('[data-testid=chrome-strip]').getBoundingClientRect();"
                                                           "return {innerWidth, innerHeight, top: s.top, bottom: s.bottom, atTop: document.elementFromPoint(innerWidth/2,2)?.className,"
                                                           "name: document.querySelector('[data-testid=chrome-name]').textContent,"
                                                           "track: document.querySelector('[data-testid=chrome-track]').textContent};"));
        const auto frame = TarnvelleWindowChrome::getX11Window(*window);
        const auto border = window->getContentComponentBorder();
        auto* content = window->getContentComponent();
        auto* embedded = page.getEmbeddedComponent();
        ASSERT_NE(embedded, nullptr);
        EXPECT_EQ(x.size(embedded->getHostWindowID()), std::optional<juce::Point<int>>({ content->getWidth(), InsertManager::PluginEditorWindow::chromeHeight }));
        for (const int y : { 2, 70 })
            EXPECT_TRUE(pumpUntil([&] { return x.colourAt(frame, { border.getLeft() + 4, border.getTop() + y }) == std::optional<juce::Colour>(listColour); }, 20000))
                << "the strip at " << y << ": " << x.colourAt(frame, { border.getLeft() + 4, border.getTop() + y }).value_or(juce::Colour()).toDisplayString(false)
                << "; the page's view " << x.describeTree(embedded->getHostWindowID());

        // The editor's own X window stands right below it and fills the rest.
        const auto editor = editorWindowInLog(session.log, format);
        const auto expected = editorPlaceIn(*window);
        pumpUntil([&] { return x.positionIn(editor, frame) == expected; }, 20000);
        EXPECT_EQ(x.positionIn(editor, frame), std::optional<juce::Point<int>>(expected));
        EXPECT_EQ(x.size(editor), std::optional<juce::Point<int>>({ content->getWidth(), content->getHeight() - InsertManager::PluginEditorWindow::chromeHeight }));
        EXPECT_EQ(x.colourAt(frame, expected + juce::Point<int>(20, 4)), std::optional<juce::Colour>(editorColour)) << "the editor's top row shows";
        photographScreen("plugin-window-" + format.toLowerCase() + "-header.png");
        session.window->getInsertManager().closeEditorWindow("editor-" + format);
    }

    // A window whose strip has something to say says it inside the strip: the
    // plug-in whose editor needs GTK 2 shows the generic parameter page below.
    auto* generic = session.openEditor("GTK2");
    ASSERT_NE(generic, nullptr);
    const juce::String why = "TestGtk2Editor's own editor is built on GTK 2, which cannot run inside Tarnvelle Pro; its parameters are shown instead.";
    EXPECT_TRUE(pageSays(*generic->getContent()->webView,
                         "(()=>{const t=document.querySelector('[data-testid=chrome-status]');const r=t.getBoundingClientRect();"
                         "return t.textContent===" + juce::JSON::toString(why) + "&&r.height>0&&r.top>=0&&r.bottom<=76})()",
                         20000));
    const auto border = generic->getContentComponentBorder();
    EXPECT_TRUE(pumpUntil([&] { return x.colourAt(TarnvelleWindowChrome::getX11Window(*generic), { border.getLeft() + 4, border.getTop() + 2 }) == std::optional<juce::Colour>(listColour); }, 20000));
    photographScreen("plugin-window-gtk2-header.png");
}

TEST(PluginWindowUnderWindowManager, TheParameterListOpensOverANativeEditorAndClosesBackToTheSameEditor)
{
    // Every step waits for what it shows; the ceiling only ends a failing
    // run, and on a busy machine the page, the window manager and the
    // plug-in's own painting each take their turn.
    constexpr int settleMs = 60000;
    EditorPlugIns session;
    ASSERT_TRUE(session.start()) << "openbox (tools/packages.txt) runs, the application starts and scans the editor plug-ins";
    XServer x;
    for (const juce::String format : { "VST3", "VST" })
    {
        SCOPED_TRACE(format);
        auto* window = session.openEditor(format);
        ASSERT_NE(window, nullptr) << session.log.loadFileAsString();
        auto& page = *window->getContent()->webView;
        auto* content = window->getContentComponent();
        auto* nativeEditor = window->getNativeEditor();
        const auto frame = TarnvelleWindowChrome::getX11Window(*window);
        const auto editor = editorWindowInLog(session.log, format);
        const auto place = editorPlaceIn(*window);
        const auto inEditor = place + juce::Point<int>(20, 20);
        ASSERT_TRUE(pumpUntil([&] { return x.positionIn(editor, frame) == place; }, settleMs));
        const auto contentSize = content->getLocalBounds();
        const auto editorSize = x.size(editor);
        const auto closes = countOf(session.log, "editor-close", format);

        // Closed once with the button, once with Escape.
        for (const juce::String closing : { "button", "Escape" })
        {
            SCOPED_TRACE("closed with " + closing);
            evaluateAndWait(page, "document.querySelector('[data-testid=chrome-parameters]').click()");
            // The list, with the plug-in's parameter, fills the window: grown to
            // a size to work in, the page's view over the editor's area.
            EXPECT_TRUE(pageSays(page,
                                 "!document.querySelector('[data-testid=chrome-parameter-panel]').hidden&&innerHeight>=380&&innerWidth>=520"
                                 "&&[...document.querySelectorAll('[data-testid=schema-row] .schema-name')].some(n=>n.textContent==='Level')"
                                 "&&document.querySelector('[data-testid=chrome-parameter-panel]').getBoundingClientRect().bottom===innerHeight",
                                 20000))
                << juce::JSON::toString(pageScriptResult(page, "return {innerWidth, innerHeight, rows: document.querySelectorAll('[data-testid=schema-row]').length};"));
            auto* embedded = page.getEmbeddedComponent();
            ASSERT_NE(embedded, nullptr);
            EXPECT_TRUE(pumpUntil([&] { return x.size(embedded->getHostWindowID()) == std::optional<juce::Point<int>>({ content->getWidth(), content->getHeight() }); }, settleMs));
            // On the screen: the list over the editor's area, and drawn out to the window's far corner.
            const auto border = window->getContentComponentBorder();
            const auto farCorner = juce::Point<int>(border.getLeft() + content->getWidth() - 20, border.getTop() + content->getHeight() - 20);
            EXPECT_TRUE(pumpUntil([&] { return x.colourAt(frame, inEditor) != std::optional<juce::Colour>(editorColour)
                                               && x.colourAt(frame, farCorner) == std::optional<juce::Colour>(listColour); }, settleMs))
                << "the list, not the editor, shows in the editor's area: " << x.colourAt(frame, inEditor).value_or(juce::Colour()).toDisplayString(false)
                << ", at the far corner " << x.colourAt(frame, farCorner).value_or(juce::Colour()).toDisplayString(false);
            photographScreen("plugin-window-" + format.toLowerCase() + "-parameters-" + closing.toLowerCase() + ".png");
            // Meanwhile the editor is open, the same, in the same X window and place.
            EXPECT_EQ(window->getNativeEditor(), nativeEditor);
            EXPECT_EQ(editorWindowInLog(session.log, format), editor);
            EXPECT_EQ(x.positionIn(editor, frame), std::optional<juce::Point<int>>(place));
            EXPECT_EQ(x.size(editor), editorSize) << "the editor was not resized with the window";

            const auto paints = countOf(session.log, "editor-paint", format);
            if (closing == "button")
                evaluateAndWait(page, "document.querySelector('[data-testid=chrome-parameters]').click()");
            else
                evaluateAndWait(page, "document.body.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape',code:'Escape',bubbles:true}))");
            EXPECT_TRUE(pageSays(page, "document.querySelector('[data-testid=chrome-parameter-panel]').hidden&&innerHeight===76", settleMs));
            // The editor is back as it was: its window at the header's bottom,
            // the same X window, at its size, painted, in a window of the size it had.
            EXPECT_TRUE(pumpUntil([&] { return content->getLocalBounds() == contentSize; }, settleMs)) << content->getLocalBounds().toString();
            EXPECT_TRUE(pumpUntil([&] { return x.colourAt(frame, inEditor) == std::optional<juce::Colour>(editorColour); }, settleMs))
                << "the editor shows again";
            EXPECT_EQ(x.positionIn(editor, frame), std::optional<juce::Point<int>>(place));
            EXPECT_EQ(x.size(editor), editorSize);
            EXPECT_EQ(editorWindowInLog(session.log, format), editor) << "the same X window";
            EXPECT_EQ(window->getNativeEditor(), nativeEditor);
            EXPECT_TRUE(pumpUntil([&] { return countOf(session.log, "editor-paint", format) > paints; }, settleMs)) << "the editor painted again";
            EXPECT_EQ(countOf(session.log, "editor-close", format), closes) << "the editor was never closed\n" << session.log.loadFileAsString();
            photographScreen("plugin-window-" + format.toLowerCase() + "-editor-back-" + closing.toLowerCase() + ".png");
        }
        session.window->getInsertManager().closeEditorWindow("editor-" + format);
    }
}

namespace
{
// The plug-in's own X window inside its editor's (the first child of the
// window the editor component sits in), or 0.
unsigned long pluginWindowOf(const XServer& x, InsertManager::PluginEditorWindow& window)
{
    auto* editor = window.getNativeEditor();
    auto* handle = editor != nullptr ? editor->getWindowHandle() : nullptr;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (x.display == nullptr || handle == nullptr
        || XQueryTree(x.display, (Window) reinterpret_cast<juce::pointer_sized_uint>(handle), &root, &parent, &children, &count) == 0)
        return 0;
    const unsigned long first = count > 0 ? (unsigned long) children[0] : 0ul;
    if (children != nullptr)
        XFree(children);
    return first;
}

// A VST2 editor whose own thread asks for its size, joined from inside the plug-in on idle and close.
struct ThreadedEditor
{
    const char* name;
    std::function<bool(const juce::File& folder)> copyInto;
    juce::String fileName;
    // The size its editor asks for, when known (the in-tree one's).
    std::optional<juce::Point<int>> askedSize;
};

// Eight such editors open at once: each shows whole (not its first 320 x 180
// pixels), the session closes with them open and reopens, the program quits
// with them open again, and the next start opens the session.
void openEightEditorsCloseQuitAndReopen(const ThreadedEditor& plugIn)
{
    constexpr int editors = 8;
    {
        TempFolder folder;
        const auto vst = folder / "vst";
        ASSERT_TRUE(vst.createDirectory() && plugIn.copyInto(vst)) << plugins::missingFixtureHint;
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
        auto* view = &window->getMainWebView();
        ASSERT_TRUE(startNewSession(*view));
        ASSERT_TRUE(addAudioTrackFromPage(*view));
        const auto trackId = pageScriptResult(*view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
        pageScriptResult(*view, bridgeCallScript("plugins.scan"));
        juce::String pluginId;
        ASSERT_TRUE(pumpUntil([&] {
            const auto scanned = pageScriptResult(*view, bridgeCallScript("plugins.getScanned"));
            for (int i = 0; i < scanned.size(); ++i)
                if (scanned[i]["filePath"].toString().endsWith(plugIn.fileName))
                    pluginId = scanned[i]["pluginId"].toString();
            return pluginId.isNotEmpty();
        }, 120000)) << "the scan found the plug-in";
        for (int i = 0; i < editors; ++i)
            pageScriptResult(*view, bridgeCallScript("inserts.create", "{trackId:'" + trackId + "',pluginType:" + juce::JSON::toString(pluginId)
                                                                           + ",slotIndex:-1,insertId:'threaded-" + juce::String(i) + "'}"));
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(*view).size() == editors; }, 120000));

        XServer x;
        const auto describeAll = [&] {
            juce::String text;
            for (int i = 0; i < editors; ++i)
            {
                auto* opened = window->getInsertManager().getEditorWindow("threaded-" + juce::String(i));
                auto* editor = opened != nullptr ? opened->getNativeEditor() : nullptr;
                text << i << ": " << (opened == nullptr ? "no window" : editor == nullptr ? "no editor, " + opened->lastStatus + " " + opened->lastMessage
                                                                                           : "editor " + editor->getBounds().toString() + ", its window "
                                                                                                 + x.size(pluginWindowOf(x, *opened)).value_or(juce::Point<int>()).toString()
                                                                                                 + ", content " + opened->getContent()->getBounds().toString())
                     << "\n";
            }
            return text;
        };
        // Opens all eight as the page asks, one right after the other (each
        // asked again while its window is not there: its plug-in may still be
        // being made); true once each shows its editor whole, at the size it
        // asked for.
        const auto openAll = [&] {
            for (int i = 0; i < editors; ++i)
                pageScriptResult(*view, bridgeCallScript("inserts.openEditor", "{insertId:'threaded-" + juce::String(i) + "'}"));
            return pumpUntil([&] {
                bool whole = true;
                for (int i = 0; i < editors; ++i)
                {
                    auto* opened = window->getInsertManager().getEditorWindow("threaded-" + juce::String(i));
                    if (opened == nullptr)
                        pageScriptResult(*view, bridgeCallScript("inserts.openEditor", "{insertId:'threaded-" + juce::String(i) + "'}"));
                    auto* editor = opened != nullptr ? opened->getNativeEditor() : nullptr;
                    const auto size = editor != nullptr ? x.size(pluginWindowOf(x, *opened)) : std::nullopt;
                    whole = whole && size && size->x > 320 && size->y > 180 && *size == juce::Point<int>(editor->getWidth(), editor->getHeight())
                            && (! plugIn.askedSize || *size == *plugIn.askedSize)
                            && opened->getContent()->getHeight() >= size->y + InsertManager::PluginEditorWindow::chromeHeight;
                }
                return whole;
            }, 180000);
        };
        ASSERT_TRUE(openAll()) << "every editor shows whole\n" << describeAll() << log.loadFileAsString();
        photographScreen(juce::String("eight-threaded-editors-") + plugIn.name + ".png");
        ASSERT_TRUE(saveSession(*view, juce::String("Eight editors ") + plugIn.name, true));

        // Closed with its editors open, and reopened from the picker.
        evaluateAndWait(*view, "document.querySelector('[data-testid=close-session]').click()");
        ASSERT_TRUE(pageSays(*view, "document.querySelector('[data-testid=picker]').hidden===false", 120000)) << "the session closed";
        for (int i = 0; i < editors; ++i)
            EXPECT_EQ(window->getInsertManager().getEditorWindow("threaded-" + juce::String(i)), nullptr);
        evaluateAndWait(*view, "document.querySelector('[data-testid=picker-reopen]').click()");
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(*view).size() == editors; }, 120000)) << "the session reopened";
        ASSERT_TRUE(openAll()) << "every editor shows whole again\n" << describeAll() << log.loadFileAsString();

        // Quit with them open: saved, the program ends.
        bool quit = false;
        window->quitApplication = [&] { quit = true; };
        evaluateAndWait(*view, "document.querySelector('.win-close').click()");
        pumpUntil([&] { return quit || (bool) pageScriptResult(*view, "return [!document.querySelector('[data-testid=quit-dialog]').hidden];")[0]; }, 60000);
        if (! quit)
            evaluateAndWait(*view, "document.querySelector('[data-testid=quit-save]').click()");
        ASSERT_TRUE(pumpUntil([&] { return quit; }, 120000)) << window->shutdownLog.joinIntoString("\n");
        window.reset();
        if (plugIn.askedSize)
        {
            // Every thread that asked was let go and joined, never left waiting.
            EXPECT_EQ(countOf(log, "join-stuck idle") + countOf(log, "join-stuck close"), 0) << log.loadFileAsString();
            EXPECT_EQ(countOf(log, "joined idle"), 2 * editors);
            EXPECT_EQ(countOf(log, "editor-close"), 2 * editors);
        }

        // The next start opens the saved session with its eight inserts.
        window = openApplication();
        ASSERT_NE(window, nullptr);
        view = &window->getMainWebView();
        ASSERT_TRUE(pageSays(*view, "document.body.dataset.ready==='true'"));
        evaluateAndWait(*view, "document.querySelector('[data-testid=open-recent]').click()");
        ASSERT_TRUE(pageSays(*view, "!!document.querySelector('[data-testid=recent-item]')", 60000));
        evaluateAndWait(*view, "document.querySelector('[data-testid=recent-item]').click()");
        EXPECT_TRUE(pumpUntil([&] { return insertsOf(*view).size() == editors; }, 120000)) << "the saved session opened again";
        EXPECT_TRUE(startNewSession(*view));
        window.reset();
        unsetenv(plugins::logVariable);
    }
}
} // namespace

TEST(PluginWindowUnderWindowManager, EightEditorsWhoseThreadsAskForResizesCloseTheSessionQuitAndReopen)
{
    openEightEditorsCloseQuitAndReopen({ "in-tree",
                                         [](const juce::File& folder) {
                                             return juce::File(plugins::vst("TestUiThreadEditor")).copyFileTo(folder.getChildFile("TestUiThreadEditor.so"));
                                         },
                                         "TestUiThreadEditor.so", juce::Point<int>(560, 340) });
}

// LSP's editors work that way: its multiband compressor, with the library it loads beside it.
TEST(PluginWindowUnderWindowManager, EightLspEditorsCloseTheSessionQuitAndReopen)
{
    openEightEditorsCloseQuitAndReopen({ "LSP",
                                         [](const juce::File& folder) {
                                             for (const auto* name : { "mb-compressor-stereo.so", "lsp-plugins-vst2-1.2.5.so" })
                                                 if (! juce::File(plugins::lspFolder() + "/" + name).copyFileTo(folder.getChildFile(name)))
                                                     return false;
                                             return true;
                                         },
                                         "mb-compressor-stereo.so", std::nullopt });
}

TEST(PluginWindowUnderWindowManager, EveryFloatingWindowMovesWithItsHeaderDraggedAndEditorWindowsOpenApart)
{
    EditorPlugIns session;
    ASSERT_TRUE(session.start()) << "openbox (tools/packages.txt) runs, the application starts and scans the editor plug-ins";
    XServer x;
    auto& view = session.window->getMainWebView();
    auto& inserts = session.window->getInsertManager();

    // Two editors opened one after the other: the later one a step down and to the right, not over the first.
    auto* first = session.openEditor("VST3");
    ASSERT_NE(first, nullptr) << session.log.loadFileAsString();
    auto* second = session.openEditor("VST");
    ASSERT_NE(second, nullptr) << session.log.loadFileAsString();
    EXPECT_EQ(second->getBounds().getCentre() - first->getBounds().getCentre(),
              juce::Point<int>(InsertManager::PluginEditorWindow::cascadeStep, InsertManager::PluginEditorWindow::cascadeStep))
        << first->getBounds().toString() << " and " << second->getBounds().toString();
    photographScreen("plugin-windows-cascaded.png");

    // A native editor's window, by the strip above the editor; the one on top first.
    {
        SCOPED_TRACE("VST editor");
        expectMovedWithThePointer(x, *second, dragByHeader(x, *second, *second->getContent()->webView, { 140, 90 }));
    }
    photographScreen("plugin-window-dragged.png");
    inserts.closeEditorWindow("editor-VST");
    {
        SCOPED_TRACE("VST3 editor");
        expectMovedWithThePointer(x, *first, dragByHeader(x, *first, *first->getContent()->webView, { -120, 80 }));
    }
    inserts.closeEditorWindow("editor-VST3");

    // A built-in plug-in's window, by its title strip.
    pageScriptResult(view, bridgeCallScript("inserts.create", "{trackId:'" + session.trackId + "',pluginType:'EQ',slotIndex:-1,insertId:'eq'}"));
    pageScriptResult(view, bridgeCallScript("inserts.openEditor", "{insertId:'eq'}"));
    ASSERT_TRUE(pumpUntil([&] {
        auto* eq = inserts.getEditorWindow("eq");
        return eq != nullptr && eq->surfaceReady && eq->getContent() != nullptr
               && pageSays(*eq->getContent()->webView, "document.body.dataset.ready==='true'", 1000);
    }, 60000));
    {
        SCOPED_TRACE("built-in EQ");
        auto* eq = inserts.getEditorWindow("eq");
        expectMovedWithThePointer(x, *eq, dragByHeader(x, *eq, *eq->getContent()->webView, { 150, -60 }));
    }
    inserts.closeEditorWindow("eq");

    // The automation window, by its strip.
    evaluateAndWait(view, "document.querySelector('[data-testid=track-row]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'A',code:'KeyA',ctrlKey:true,shiftKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("automation") != nullptr && openSurfaceWindow("automation")->revealed; }, 60000));
    {
        SCOPED_TRACE("automation window");
        auto* automation = openSurfaceWindow("automation");
        ASSERT_TRUE(pageSays(*automation->webView, "!!document.querySelector('[data-testid=automation-close]')", 30000));
        expectMovedWithThePointer(x, *automation, dragByHeader(x, *automation, *automation->webView, { 160, 40 }));
        evaluateAndWait(*automation->webView, "document.querySelector('[data-testid=automation-close]').click()");
        ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("automation") == nullptr; }, 20000));
    }

    // The MIDI editor window of a new instrument track (selected as it is added), by its strip.
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===2"));
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000));
    {
        SCOPED_TRACE("MIDI editor window");
        auto* editor = openSurfaceWindow("midi-editor");
        ASSERT_TRUE(pageSays(*editor->webView, "!!document.querySelector('[data-testid=editor-close]')", 30000));
        expectMovedWithThePointer(x, *editor, dragByHeader(x, *editor, *editor->webView, { -150, -70 }));
        photographScreen("midi-editor-window-dragged.png");
    }
}

TEST(PluginWindowUnderWindowManager, AGtk2InstrumentsWindowListsItsParametersAtOnceUnderThePlugInsOwnName)
{
    // Debian's amsynth, whose library and editor are built on GTK 2.
    TempFolder folder;
    const auto vst = folder / "vst";
    vst.createDirectory();
    ASSERT_TRUE(juce::File(plugins::amsynthVst()).copyFileTo(vst.getChildFile("amsynth_vst.so"))) << plugins::missingFixtureHint;
    {
        auto settingsFile = settings::openAppSettings();
        ASSERT_NE(settingsFile, nullptr);
        settings::writePluginSearchFolders(*settingsFile, { vst.getFullPathName() });
        ASSERT_TRUE(settingsFile->save());
    }
    scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;
    WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox (tools/packages.txt) runs on the display";
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    pageScriptResult(view, bridgeCallScript("plugins.scan"));
    juce::String pluginId, listedName;
    ASSERT_TRUE(pumpUntil([&] {
        const auto scanned = pageScriptResult(view, bridgeCallScript("plugins.getScanned"));
        if (auto* rows = scanned.getArray())
            for (auto& r : *rows)
                if (r["filePath"].toString().endsWith("amsynth_vst.so"))
                {
                    pluginId = r["pluginId"].toString();
                    listedName = r["name"].toString();
                }
        return pluginId.isNotEmpty();
    }, 120000)) << "the scan found amsynth";

    auto& inserts = window->getInsertManager();
    const auto created = inserts.createInsert(trackId, pluginId, 0, "amsynth", {}, {}, std::nullopt, {});
    ASSERT_FALSE(created.hasProperty("creationError")) << juce::JSON::toString(created);
    ASSERT_TRUE(inserts.openInsertEditor("amsynth"));
    InsertManager::PluginEditorWindow* editorWindow = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        editorWindow = inserts.getEditorWindow("amsynth");
        return editorWindow != nullptr && editorWindow->getNativeEditor() != nullptr && editorWindow->getAlpha() >= 1.0f;
    }, 60000)) << "the generic page is attached and the window shown";
    auto& page = *editorWindow->getContent()->webView;
    ASSERT_TRUE(pageSays(page, "document.body.dataset.ready==='true'", 30000));
    // The strip names the plug-in as it is listed, not its file ("amsynth_vst").
    EXPECT_EQ(listedName, "amsynth");
    EXPECT_TRUE(pageSays(page, "document.querySelector('[data-testid=chrome-status]').textContent==="
                                   + juce::JSON::toString(listedName + "'s own editor is built on GTK 2, which cannot run inside Tarnvelle Pro; its parameters are shown instead."), 20000))
        << pageScriptResult(page, "return [document.querySelector('[data-testid=chrome-status]').textContent];")[0].toString();
    // Its parameters are listed at once, none of which the framework's generic
    // editor below would show (the plug-in lets none be automated).
    EXPECT_TRUE(pageSays(page, "!document.querySelector('[data-testid=chrome-parameter-panel]').hidden"
                               "&&document.querySelectorAll('[data-testid=schema-row]').length>=5&&innerHeight>=380", 30000))
        << juce::JSON::toString(pageScriptResult(page, "return {innerHeight, rows: document.querySelectorAll('[data-testid=schema-row]').length};"));
    // On the screen, the list where the editor's area is.
    XServer x;
    const auto border = editorWindow->getContentComponentBorder();
    const juce::Point<int> inList(border.getLeft() + 4, border.getTop() + InsertManager::PluginEditorWindow::chromeHeight + 200);
    EXPECT_TRUE(pumpUntil([&] { return x.colourAt(TarnvelleWindowChrome::getX11Window(*editorWindow), inList) == std::optional<juce::Colour>(listColour); }, 30000))
        << x.colourAt(TarnvelleWindowChrome::getX11Window(*editorWindow), inList).value_or(juce::Colour()).toDisplayString(false);
    photographScreen("plugin-window-amsynth.png");
    window.reset();
}

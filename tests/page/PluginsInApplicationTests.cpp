// Plug-ins as the page meets them inside the real application on the virtual
// display: the start-up scan that goes on behind the page, a keyed insert
// through save and reopen, a product that crashed the program, which stays
// inactive in every format, says why when it is double-clicked and comes back
// once unblocked, an instrument that crashed it while naming its keys for the
// MIDI editor, a session whose plug-in settings file was damaged, a plug-in
// that went away and came back, one that crashes its scan, and changes made
// in a plug-in's own editor after a save.
#include "app/boot/StartupProject.h"
#include "app/window/MainWindow.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/ScanWorkerOverride.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"
#include "plugins/scan/PluginScanner.h"
#include "settings/AppSettings.h"

#include "TestPluginPaths.h"
#include "tests/plugins/testplugins/PlainAutomateKnob.h"
#include "tests/support/ChildRole.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// Asks over the page's bridge for one insert as it stands now. The id goes through JSON::toString,
// so it reaches the script as a quoted and escaped literal. Callers index the answer directly: a
// juce::var that is no object gives a void value for a property, so inside pumpUntil an early
// answer just compares unequal and the question is put again.
juce::var insertById(webview::WebView& view, const juce::String& id)
{
    return pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:" + juce::JSON::toString(id) + "}"));
}

// A search folder holding copies of test plug-ins (VST3 bundles, and VST2
// files where asked), scanned by the scanner tests' worker.
struct PluginFolder
{
    // EXPECT is used throughout because the ASSERT macros return from the function and so cannot
    // stand in a constructor. A failed copy is therefore reported and the rest of the set-up still
    // runs. Build this before openApplication, as the tests do, so that the folder setting is
    // already on disk when the application starts.
    PluginFolder(const juce::StringArray& vst3, const juce::StringArray& vst2)
    {
        // A VST3 plug-in is a directory, so the whole tree is copied, while a VST2 plug-in is a
        // single .so file. Both take the bare product name, which lets one name be asked for in
        // both formats without the copies colliding.
        for (const auto& name : vst3)
            EXPECT_TRUE(juce::File(plugins::vst3(name.toStdString())).copyDirectoryTo(folder.file().getChildFile(name + ".vst3")));
        for (const auto& name : vst2)
            EXPECT_TRUE(juce::File(plugins::vst(name.toStdString())).copyFileTo(folder.file().getChildFile(name + ".so")));
        auto settingsFile = settings::openAppSettings();
        EXPECT_NE(settingsFile, nullptr);
        settings::writePluginSearchFolders(*settingsFile, { folder.file().getFullPathName() });
        EXPECT_TRUE(settingsFile->save());
        // The override is one value shared by the whole process, not part of this folder. It stays
        // set until the destructor clears it, so two of these folders should not be alive at once:
        // the first to go would take the worker away from the other.
        scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;
    }
    // The body runs before the members are destroyed, so the override is gone while the folder
    // still exists. The tests declare this object ahead of the window, and reverse destruction
    // order closes the application before either of them goes.
    ~PluginFolder() { scanWorkerOverrideForTests() = {}; }

    // Public because tests build the plug-ins' full paths from it, to delete a bundle, to put one
    // back or to compare a path the program wrote.
    TempFolder folder;
};

// The page's notices, joined.
juce::String noticesOf(webview::WebView& view)
{
    // The script wraps its text in an array of one element and [0] takes it out again. With no
    // notice on the page the join gives an empty string. The tests print this beside a failed
    // notice check, to show what the page said instead.
    return pageScriptResult(view, "return [[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')];")[0].toString();
}

// The scan button is the sign that the manager is up, so callers may click inside it on return. An
// ASSERT that fails here returns from this helper alone; the calling test runs on and fails at its
// next wait.
void openBrowserAndManager(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-manager]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=scan]')", 60000));
}

// Saves the session from the page under a name; answers its file.
juce::File saveAs(webview::WebView& view, const juce::String& name)
{
    // This function returns a value, so its checks are EXPECTs: an ASSERT compiles only in a
    // function returning void. When a step fails the file handed back may be the wrong one, and
    // the failure is already recorded.
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    EXPECT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')", 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value=" + juce::JSON::toString(name)
                              + ";document.querySelector('[data-testid=dialog-ok]').click()");
    // The slash in front makes the whole file name count. For "Keyed test" the path must end in
    // "/Keyed test.tvs", so a path ending in "My Keyed test.tvs" does not pass. The wait also
    // holds the caller back until the page knows the new path.
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith(" + juce::JSON::toString("/" + name + ".tvs") + ")", 60000));
    return juce::File(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
}

// A new session, then the last saved one from Open Recent.
void reopenLastSaved(webview::WebView& view, int insertsExpected)
{
    // The session is emptied first so that the last wait means something. With one insert expected
    // and one already there, a count of 1 would be met at once by the old session, before anything
    // had been opened.
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')", 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 60000)) << "a new, empty session";
    // The inserts being gone does not yet mean the page has finished with the new session. Open
    // Recent is clicked once the hydration element is hidden as well.
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true", 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')", 60000));
    // querySelector takes the first entry, so this relies on the session saved last standing at
    // the top of the list.
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == insertsExpected; }, 60000)) << "the inserts came back";
}
} // namespace

TEST(PluginsInApplication, AStartUpScanBehindThePageEndsItsProgressAndTheCatalogListsWhatItFound)
{
    PluginFolder plugins({ "TestGain" }, {});
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    openBrowserAndManager(view);
    // The expression names the parent of the progress element, since that is the element whose
    // hidden state is watched here and checked again after the scan.
    const juce::String progress = "document.querySelector('[data-testid=scan-progress]').parentElement";
    // The observer is set before the scan starts and leaves a flag that stays true. A scan of one
    // small plug-in can begin and end between two polls of the page, so asking afterwards whether
    // the progress is visible could miss it.
    evaluateAndWait(view, "window.__progressShown=false;{const p=" + progress
                              + ";new MutationObserver(()=>{if(!p.hidden)window.__progressShown=true;}).observe(p,{attributes:true});}");

    // As the start-up does when it leaves the scan to run behind the page.
    auto& scanner = window->getPluginScanner();
    // The expected 1 is the single bundle in the search folder. The callback pumps messages for 5
    // ms whenever it is called: a condition that is never true makes pumpUntil run for its whole
    // time, which the tests use elsewhere as a plain wait.
    ASSERT_EQ(scanner.prepareIncrementalScanOffMessageThread(false, [] { pumpUntil([] { return false; }, 5); }), 1);
    window->runPreparedPluginScanInBackground();
    // The background run is waited for through the scanner's own flag. The page is asked only
    // afterwards, with its own time limits, because it hears of the end separately.
    ASSERT_TRUE(pumpUntil([&] { return ! scanner.scanInProgress.load(); }, 120000));

    EXPECT_TRUE(pageSays(view, "window.__progressShown===true", 60000)) << "the scan's progress showed";
    EXPECT_TRUE(pageSays(view, progress + ".hidden===true", 60000)) << "the progress ended with the scan";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=scanned-list]').textContent.includes('TestGain')", 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");
    // Setting value from a script fires no input event, so the event is sent by hand; without it
    // the page would not learn that the search text changed.
    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=plugin-search]');s.value='TestGain';s.dispatchEvent(new Event('input',{bubbles:true}));}");
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=plugin-row]')].some(r=>r.textContent.includes('TestGain'))", 60000))
        << "the browser's catalog lists what the scan found";
}

TEST(PluginsInApplication, AKeyedCompressorKeepsItsKeyThroughSaveAndReopen)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    // Two tracks are needed: one carries the compressor and the other is the key. The test does
    // not assume which of them the browser adds to; it reads the compressor's own trackId further
    // down.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    ASSERT_TRUE(addAudioTrackFromPage(view, 2));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(addFromBrowser(view, "Compressor", "Compressor")) << "Compressor is in the browser";
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000)) << "the compressor is on the track";
    const auto compressor = insertsOf(view)[0];
    // The same id is used to find the insert after the session has been reopened, so the test also
    // requires that insert ids survive saving and loading.
    const auto id = compressor["id"].toString();
    ASSERT_TRUE((bool) compressor["supportsKeyInput"]) << juce::JSON::toString(compressor);

    // The key from the rack's K menu: the other track.
    juce::String keyTrack, keyName;
    const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
    // Picks the audio track that does not hold the compressor. Both values are needed: the menu
    // shows the name, while the engine answers with the id. If nothing fits, keyTrack stays empty
    // and the check below stops the test.
    if (auto* list = tracks.getArray())
        for (const auto& t : *list)
            if (t["id"].toString() != compressor["trackId"].toString() && t["type"].toString() == "audio")
            {
                keyTrack = t["id"].toString();
                keyName = t["name"].toString();
            }
    ASSERT_TRUE(keyTrack.isNotEmpty());
    // This is the text of an expression, not an element. Each script evaluates it afresh, so it
    // still finds the slot after the page has redrawn it, and after the reopening at the end of
    // the test.
    const auto slot = "document.querySelector('[data-testid=insert-slot][data-insert-id=" + juce::JSON::toString(id) + "]')";
    // The optional chaining turns a slot that is not drawn yet into undefined, which reads as
    // false and is polled again, where a plain call on null would throw.
    ASSERT_TRUE(pageSays(view, "!!" + slot + "?.querySelector('[data-testid=insert-key]')", 60000));
    evaluateAndWait(view, slot + ".querySelector('[data-testid=insert-key]').click()");
    // The entry must equal the track's name exactly. A match by part could take the wrong entry
    // where one name contains another, as "Audio 1" is contained in "Audio 10".
    const auto choice = "[...document.querySelectorAll('[data-testid=insert-key-choice]')].find(b=>b.textContent===" + juce::JSON::toString(keyName) + ")";
    ASSERT_TRUE(pageSays(view, "!!" + choice, 60000));
    evaluateAndWait(view, choice + ".click()");
    // The click returns before its effect is certain, so the engine's copy is polled until it
    // names the track. Saving any earlier could write a session without the key.
    ASSERT_TRUE(pumpUntil([&] { return insertById(view, id)["keyInput"]["trackId"].toString() == keyTrack; }, 60000)) << "the engine holds the key";

    saveAs(view, "Keyed test");
    reopenLastSaved(view, 1);
    const auto reopened = insertById(view, id);
    // Comparing the whole object as one line of JSON also catches a lost kind or an extra
    // property. The id is put in without quotes, so the match needs a number there: for track 7
    // the text is {"kind": "track", "trackId": 7}.
    EXPECT_EQ(juce::JSON::toString(reopened["keyInput"], true), R"({"kind": "track", "trackId": )" + keyTrack + "}") << juce::JSON::toString(reopened);
    EXPECT_TRUE(pageSays(view, slot + "?.querySelector('[data-testid=insert-key]')?.getAttribute('aria-pressed')==='true'", 60000))
        << "the rack shows the key";
}

TEST(PluginsInApplication, ACrashBlockedProductStaysInactiveInBothFormatsAndSaysWhy)
{
    // Both copies carry the same product name. That gives the program a working VST2 copy it could
    // fall back on when the VST3 one is blocked, which is what the format checks below rule out.
    PluginFolder plugins({ "TestGain" }, { "TestGain" });
    // The session and the id are declared outside the block so that they outlive the first window.
    // The block's end closes that application before the second one is started on the same
    // settings.
    juce::File session;
    juce::String id;
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
        ASSERT_TRUE(addAudioTrackFromPage(view));
        openBrowserAndManager(view);
        evaluateAndWait(view, "document.querySelector('[data-testid=scan]').click()");
        ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("plugins.getScanned")).size() == 2; }, 120000))
            << "the scan found both copies";
        // The list can hold both products before the scan reports its end, so the status is waited
        // for too. Taken alone it would prove little, since it may still read as idle just after
        // the click.
        ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("plugins.getScanStatus"))["scanning"]; }, 60000));
        evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");
        ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain")) << "TestGain is in the browser";
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
        const auto gain = insertsOf(view)[0];
        // The rest of the test depends on this: the crash is staged for the VST3 bundle, so an
        // insert made from the VST2 copy would not be the one that gets blocked.
        ASSERT_EQ(gain["format"].toString(), "VST3") << juce::JSON::toString(gain);
        id = gain["id"].toString();
        session = saveAs(view, "Blocked test");
    }

    // The program died while loading the VST3 copy: the next start blocks it.
    PluginScanner::scanStateDirectory().getChildFile("plugin-instantiate-pedal.txt")
        .replaceWithText(plugins.folder.file().getChildFile("TestGain.vst3").getFullPathName());
    // Started on the saved session, as when it is opened from the desktop.
    StartupProject startup { session.getFullPathName() };
    // The window is given a pointer to startup, so startup is declared first and is destroyed
    // after the window.
    auto window = openApplication([&startup](MainWindow& w) { w.setStartupProject(&startup); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000)) << "the session opened";
    const auto restored = insertById(view, id);
    EXPECT_EQ(restored["unavailable"]["reason"].toString(), "blocked") << juce::JSON::toString(restored);
    // The VST2 copy is still on disk and was scanned, so a session that quietly loaded it instead
    // would show another format here.
    EXPECT_EQ(restored["format"].toString(), "VST3") << "no other copy was loaded in its place";

    // Double-clicked, the inactive insert says why and opens no window.
    const auto name = "document.querySelector('[data-testid=insert-slot][data-insert-id=" + juce::JSON::toString(id) + "] .insert-name')";
    ASSERT_TRUE(pageSays(view, "!!" + name, 60000));
    // The event is sent with bubbles set, so a handler on the slot or further up receives it too,
    // as it would with a real double-click on the name.
    evaluateAndWait(view, name + ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    // Hidden error elements are skipped, because text left in one is not shown to anybody. The
    // reason is compared in lower case, so it may open a sentence or stand inside one.
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=control-error]')].some(e=>!e.hidden&&e.textContent.includes('is inactive')"
                               "&&e.textContent.toLowerCase().includes('crashed while loading'))", 60000));
    EXPECT_EQ(juce::JSON::toString(pageScriptResult(view, bridgeCallScript("inserts.openEditor", "{insertId:" + juce::JSON::toString(id) + "}")), true),
              R"({"opened": false})");
    // Gives a window that opens late 300 ms to appear. Without this pause the null check after it
    // could pass merely because it came too soon.
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(window->getInsertManager().getEditorWindow(id), nullptr);

    // Unblocked from the manager, the insert becomes the plug-in again in its place.
    openBrowserAndManager(view);
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=crash-blocked-list]').textContent.includes('TestGain')", 30000));
    // Neither a scan nor a reopening is asked for after this click. The insert has to come back
    // from the unblocking itself, under the same id.
    evaluateAndWait(view, "document.querySelector('[data-testid=crash-blocked-list] [data-testid=unblock]').click()");
    juce::var back;
    EXPECT_TRUE(pumpUntil([&] {
        back = insertById(view, id);
        // isObject is needed beside the missing property: an answer that is no object has no
        // "unavailable" either and would pass as a restored plug-in. Because back is filled on
        // each pass, a failure prints the last answer received.
        return back.isObject() && ! back.hasProperty("unavailable");
    }, 60000)) << juce::JSON::toString(back);
    EXPECT_EQ(back["format"].toString(), "VST3");
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=crash-blocked-list]').textContent.includes('TestGain')", 30000));
}

TEST(PluginsInApplication, TheMidiEditorsDrumLanesShowTheNamesTheInstrumentGivesItsNotes)
{
    PluginFolder plugins({ "TestNoteNames" }, {});
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    // The track is the first in the list, as the page has just shown exactly one row. Its id
    // places the region on the instrument's track.
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    openBrowserAndManager(view);
    evaluateAndWait(view, "document.querySelector('[data-testid=scan]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("plugins.getScanned")).size() == 1; }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("plugins.getScanStatus"))["scanning"]; }, 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");
    ASSERT_TRUE(addFromBrowser(view, "TestNoteNames", "TestNoteNames")) << "TestNoteNames is in the browser";
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000)) << "the drum instrument is on the track";

    // The region is made over the bridge with an id chosen here, so that later scripts can name
    // it. It runs from 0 to 3840 ticks, two bars at the 1920 ticks that the bounce helper below
    // takes for one.
    const auto created = pageScriptResult(view, bridgeCallScript("regions.createMidi", "{trackId:'" + trackId + "',regionId:'beat-1',startTicks:0,endTicks:3840}"));
    ASSERT_EQ(created["id"].toString(), "beat-1") << juce::JSON::toString(created);
    // The bridge has answered, but the page keeps its own list of regions. Selecting before the
    // region is in that list would leave Ctrl+E nothing to open.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='beat-1')", 60000));
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['beat-1']);"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    // The window must exist and be revealed as well. The null check comes first in the condition,
    // as the window may not be there during the first polls.
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000));
    // The SafePointer turns null if the editor component is deleted, where a raw pointer would
    // dangle.
    juce::Component::SafePointer<midieditorwindow::MidiEditorWindow> editor(openSurfaceWindow("midi-editor"));
    // The MIDI editor has a web view of its own. From here on scripts about the keys go to this
    // page and not to the main window's.
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor", 60000));

    evaluateAndWait(page, "document.querySelector('[data-testid=drum-names]').click()");
    // Note 36 carries the instrument's name; note 38, which it names with white space only, keeps the General MIDI one.
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.keyLabel(36)==='Kick Drum'", 60000))
        << juce::JSON::toString(pageScriptResult(page, "return [window.__tarnvelleMidiEditor.keyLabel(36)];"));
    // Read once without polling, because the wait for note 36 has already shown that the
    // instrument's names arrived. Before that, a General MIDI name would prove nothing about the
    // blank one.
    EXPECT_EQ(pageScriptResult(page, "return [window.__tarnvelleMidiEditor.keyLabel(38)];")[0].toString(), "Snare");
    window.reset();
}

// The page scans the plug-in folder from its manager; answers once the scan found `count` plug-ins.
void scanFromManager(webview::WebView& view, int count)
{
    // The count and the status are waited for in turn. The status can still read as idle just
    // after the click, and the list can be full before the scan has ended; together they mean
    // finished. The count must differ from the one before the call, or the first wait is met at
    // once.
    openBrowserAndManager(view);
    evaluateAndWait(view, "document.querySelector('[data-testid=scan]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("plugins.getScanned")).size() == count; }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("plugins.getScanStatus"))["scanning"]; }, 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");
}

TEST(PluginsInApplication, ASessionWhosePluginSettingsFileWasDamagedOpensAndSaysWhoseSettingsWereLost)
{
    PluginFolder plugins({ "TestGain" }, {});
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    scanFromManager(view, 1);
    ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
    // The notice names the track as well as the plug-in, so the name the page gave the track is
    // read here rather than assumed.
    const auto trackName = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["name"].toString();
    const auto session = saveAs(view, "Damaged settings");

    // One byte of the plug-in's settings file changes after the save.
    const auto states = session.getParentDirectory().getChildFile("plugin-state").findChildFiles(juce::File::findFiles, false, "*.tvs-plugin-state");
    // One external plug-in in the session means one state file. Checking that makes sure the byte
    // changed below belongs to TestGain.
    ASSERT_EQ(states.size(), 1);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(states[0].loadFileAsData(bytes));
    // Flips the lowest bit of the middle byte: in a file of 1000 bytes that is byte 500, and 0x41
    // becomes 0x40. The length stays the same, so the change has to be found from the content,
    // which is what the hash is for.
    static_cast<char*>(bytes.getData())[bytes.getSize() / 2] ^= 0x01;
    ASSERT_TRUE(states[0].replaceWithData(bytes.getData(), bytes.getSize()));

    reopenLastSaved(view, 1);
    const auto said = "settings of TestGain on " + trackName + " could not be read: failed hash verification";
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>n.textContent.includes(" + juce::JSON::toString(said) + "))", 60000))
        << noticesOf(view);
    // Lost settings must not cost the insert: the plug-in itself is installed and loads, so it may
    // not be marked as unavailable.
    EXPECT_FALSE(insertsOf(view)[0].hasProperty("unavailable")) << "the plug-in is there, at its defaults";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-damaged-plugin-settings.png"));
}

// Started again by the test on its HOME, on the saved session: the MIDI
// editor opened on the instrument's track asks it for its key names, and
// its controller crashes the program there.
TARNVELLE_CHILD_ROLE(OpensTheMidiEditorOnAnInstrumentThatCrashesNamingItsKeys)
{
    // A missing variable stops the role here, since getenv would then give a null pointer and
    // setenv needs a real string.
    ASSERT_NE(std::getenv("TARNVELLE_KEY_NAMES_HOME"), nullptr);
    // HOME is replaced before the application opens, so that this process works with the settings,
    // the scan results and the state directory the test prepared.
    setenv("HOME", std::getenv("TARNVELLE_KEY_NAMES_HOME"), 1);
    StartupProject startup { std::getenv("TARNVELLE_KEY_NAMES_SESSION") };
    auto window = openApplication([&startup](MainWindow& w) { w.setStartupProject(&startup); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000)) << "the session opened";
    // The mouse press on the row selects the track, and Ctrl+E in the same script then acts on it.
    // No region is selected, as the session holds none.
    evaluateAndWait(view, "document.querySelector('[data-testid=track-row]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}));"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    // The crash is expected during this minute of pumping. Coming out of it means the plug-in did
    // not end the process, and the failure recorded next makes the role report that.
    pumpUntil([] { return false; }, 60000);
    ADD_FAILURE() << "the program lived on";
}

TEST(PluginsInApplication, AnInstrumentThatCrashedWhileNamingItsKeysIsBlockedAtTheNextStartAndThePageSaysWhy)
{
    PluginFolder plugins({ "TestKeyNamesCrash" }, {});
    // Kept as text because the pedal left by the crash is compared with this exact path.
    const auto bundle = plugins.folder.file().getChildFile("TestKeyNamesCrash.vst3").getFullPathName();
    juce::File session;
    juce::String id;
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
        evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
        ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
        scanFromManager(view, 1);
        ASSERT_TRUE(addFromBrowser(view, "TestKeyNamesCrash", "TestKeyNamesCrash"));
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
        id = insertsOf(view)[0]["id"].toString();
        session = saveAs(view, "Key names");
    }

    // The first application is closed by now, so the child process does not share the home folder
    // with a running one. The home folder and the session reach it through the environment.
    setenv("TARNVELLE_KEY_NAMES_HOME", juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toRawUTF8(), 1);
    setenv("TARNVELLE_KEY_NAMES_SESSION", session.getFullPathName().toRawUTF8(), 1);
    // The role fails whenever it runs to its end; the plug-in's abort ends it
    // first, which reads here as status 0 (a signal has no exit code).
    const int status = ChildRole::run("OpensTheMidiEditorOnAnInstrumentThatCrashesNamingItsKeys", 180000);
    // The variables are removed before the status is checked: a failed ASSERT leaves the test at
    // once, and they would then stay set for the tests that run after it in this process.
    unsetenv("TARNVELLE_KEY_NAMES_HOME");
    unsetenv("TARNVELLE_KEY_NAMES_SESSION");
    ASSERT_EQ(status, 0) << "the program crashed while the MIDI editor asked the instrument for its key names";
    const auto pedal = PluginScanner::scanStateDirectory().getChildFile("plugin-instantiate-pedal.txt");
    // A status of 0 tells that a signal ended the child, but not which plug-in was to blame. The
    // pedal gives that proof, and its existence is checked first because reading a missing file
    // gives an empty string.
    ASSERT_TRUE(pedal.existsAsFile()) << "the crash left the pedal";
    // Only the first line has to be the bundle's path; more lines may follow. Where there is no
    // line break, upToFirstOccurrenceOf returns the whole text, so a file holding just the path
    // passes too.
    EXPECT_EQ(pedal.loadFileAsString().upToFirstOccurrenceOf("\n", false, false), bundle);

    // The start after the crash, on the same session.
    StartupProject startup { session.getFullPathName() };
    auto window = openApplication([&startup](MainWindow& w) { w.setStartupProject(&startup); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000)) << "the session opened";
    // The whole object is compared, so both the reason and its detail have to match and nothing
    // else may be in it. A crash while naming keys is reported with the same words as a crash
    // while loading.
    EXPECT_EQ(juce::JSON::toString(insertById(view, id)["unavailable"], true), R"({"reason": "blocked", "detail": "crashed while loading"})");
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>n.textContent.includes("
                                   "'TestKeyNamesCrash (VST3) closed Tarnvelle Pro while it was being loaded'))", 60000))
        << noticesOf(view);
    const auto name = "document.querySelector('[data-testid=insert-slot][data-insert-id=" + juce::JSON::toString(id) + "] .insert-name')";
    ASSERT_TRUE(pageSays(view, "!!" + name, 60000));
    evaluateAndWait(view, name + ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=control-error]')].some(e=>!e.hidden&&e.textContent.includes('is inactive')"
                               "&&e.textContent.toLowerCase().includes('crashed while loading'))", 60000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-key-names-crash-blocked.png"));
}

namespace
{
// The peak of a bounce of the first bar, in dB.
double bouncedPeakDb(webview::WebView& view)
{
    // With no tail and a fixed range, each bounce covers the same stretch of the session, so two
    // results differ by what the inserts did. The bounce gets a time limit of its own.
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:1920,sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    int channels = 0;
    float peak = 0.0f;
    // One peak is taken over all the samples returned. The channel count is filled in by the call
    // and not used here.
    for (auto v : samplesOf(juce::File(bounced["filePath"].toString()), channels))
        peak = std::max(peak, std::abs(v));
    // A peak of 0.5 gives about -6.02 dB. The small addend keeps the logarithm finite for silence,
    // which comes out as -240 dB instead of minus infinity, and it is far too small to move an
    // audible peak.
    return 20.0 * std::log10(peak + 1e-12);
}
} // namespace

TEST(PluginsInApplication, APlugInThatWentAwayKeepsItsSettingsThroughSaveAsAndComesBackWhenItIsScannedAgain)
{
    PluginFolder plugins({ "TestGain" }, {});
    // Kept as a File because the bundle is deleted and later copied back to the same place, so
    // that the second scan finds it at the path it had before.
    const auto bundle = plugins.folder.file().getChildFile("TestGain.vst3");
    TempFolder audio;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(startNewSession(view));
    const auto trackId = trackWithToneRegion(view, audio.file(), 48000.0, 24);
    ASSERT_TRUE(trackId.isNotEmpty());
    // Measured before any insert is added. Later levels are compared with this one, so the tone's
    // own loudness does not matter.
    const auto dry = bouncedPeakDb(view);
    scanFromManager(view, 1);
    ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
    const auto id = insertsOf(view)[0]["id"].toString();
    // The parameter's id is read from the insert instead of being written into the test: it is the
    // name of the first property, which for TestGain is its gain.
    const juce::Identifier paramId = insertsOf(view)[0]["parameters"].getDynamicObject()->getProperties().getName(0);
    // -6 dB: 0.75 of the gain's range.
    pageScriptResult(view, bridgeCallScript("inserts.setParameter", "{insertId:" + juce::JSON::toString(id) + ",paramId:" + juce::JSON::toString(paramId.toString()) + ",value:0.75}"));
    ASSERT_NEAR((double) insertById(view, id)["parameters"][paramId], 0.75, 0.01);
    // Two proofs are wanted: the engine reports 0.75, and the bounce is really 6 dB quieter. The
    // first alone would also pass if the value never reached the audio.
    ASSERT_NEAR(bouncedPeakDb(view), dry - 6.0, 0.2) << "the gain is heard";
    saveAs(view, "Gone and back");

    // The plug-in is uninstalled; a full rescan forgets it, and the session opens with a placeholder.
    ASSERT_TRUE(bundle.deleteRecursively());
    openBrowserAndManager(view);
    evaluateAndWait(view, "document.querySelector('[data-testid=rescan-all]').click()");
    // Waiting for an empty list works because the gain was listed until now. The wait for the
    // status follows, so that the session is not reopened in the middle of the scan.
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("plugins.getScanned")).size() == 0; }, 120000)) << "the rescan forgot the gain";
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("plugins.getScanStatus"))["scanning"]; }, 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");
    reopenLastSaved(view, 1);
    auto placeholder = insertById(view, id);
    ASSERT_EQ(placeholder["unavailable"]["reason"].toString(), "not_installed") << juce::JSON::toString(placeholder);
    // The placeholder has no plug-in behind it, so the 0.75 it shows must come from the saved
    // session. Losing it here would mean losing it in the next save as well.
    EXPECT_NEAR((double) placeholder["parameters"][paramId], 0.75, 0.01) << juce::JSON::toString(placeholder);
    EXPECT_NEAR(bouncedPeakDb(view), dry, 0.2) << "the placeholder passes the tone unchanged";
    // Changes to the mixer view first, since the check after it is about the slot drawn in that
    // view's rack.
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    EXPECT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=insert-slot][data-insert-id=" + juce::JSON::toString(id) + "].unavailable')", 30000))
        << "the mixer's rack greys it";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-placeholder.png"));

    // Saved under a new name while inactive: its settings go with it.
    ASSERT_TRUE(saveSession(view, "Gone and back copy", true));
    const juce::File copy(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
    const auto savedCopy = juce::JSON::parse(copy);
    juce::var savedInsert;
    // If no saved insert has the id, savedInsert stays void and the isObject check below fails
    // with that value in its message.
    for (const auto& e : *savedCopy["inserts"].getArray())
        if (e["id"].toString() == id)
            savedInsert = e;
    ASSERT_TRUE(savedInsert["externalStateRef"].isObject()) << juce::JSON::toString(savedInsert);
    // The stored path is relative, and it is resolved against the folder of the copy. A reference
    // still leading to the first session's files would not be found there.
    EXPECT_TRUE(copy.getParentDirectory().getChildFile(savedInsert["externalStateRef"]["path"].toString()).existsAsFile())
        << "the copy's folder holds the plug-in's settings file";

    // Installed again and scanned: the placeholder becomes the plug-in in its slot, with its value, and is heard.
    ASSERT_TRUE(juce::File(plugins::vst3("TestGain")).copyDirectoryTo(bundle));
    // The session is not opened again after this scan. The placeholder in the open session has to
    // turn back into the plug-in where it stands, with its id and track unchanged.
    scanFromManager(view, 1);
    juce::var back;
    EXPECT_TRUE(pumpUntil([&] {
        back = insertById(view, id);
        return back.isObject() && ! back.hasProperty("unavailable");
    }, 60000)) << juce::JSON::toString(back);
    EXPECT_NEAR((double) back["parameters"][paramId], 0.75, 0.01) << juce::JSON::toString(back);
    EXPECT_EQ(back["trackId"].toString(), trackId);
    EXPECT_NEAR(bouncedPeakDb(view), dry - 6.0, 0.2) << "the gain is heard again";
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=insert-slot][data-insert-id=" + juce::JSON::toString(id) + "]')?.classList.contains('unavailable')", 30000))
        << "the rack no longer greys it";
    window.reset();
}

// A plug-in that crashes its scan costs only itself: the others are found, the
// manager lists it as blocked, and unblocked it is scanned again and blocked again.
TEST(PluginsInApplication, APlugInThatCrashesTheScanIsListedAsBlockedAndTheOthersAreFound)
{
    PluginFolder plugins({ "TestGain", "TestCrashOnLoad" }, {});
    const auto crasher = plugins.folder.file().getChildFile("TestCrashOnLoad.vst3").getFullPathName();
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    // Gives the blocked list as one line of JSON, used both for the exact comparison below and as
    // the message of checks that fail.
    const auto blockedRows = [&] { return juce::JSON::toString(pageScriptResult(view, bridgeCallScript("plugins.getBlocked")), true); };
    const auto scanEnded = [&] { return pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("plugins.getScanStatus"))["scanning"]; }, 120000); };
    // The same expression is used as it stands to ask whether the row is there and with an
    // exclamation mark in front to ask whether it has gone.
    const juce::String listed = "document.querySelector('[data-testid=blocked-list]').textContent.includes('TestCrashOnLoad (crashed the scan)')";
    openBrowserAndManager(view);
    evaluateAndWait(view, "document.querySelector('[data-testid=scan]').click()");
    // The blocked entry is awaited first, then the end of the scan. Only after both is the list of
    // found plug-ins final enough for its size to be checked.
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("plugins.getBlocked")).size() == 1; }, 120000)) << blockedRows();
    ASSERT_TRUE(scanEnded());
    const auto scanned = pageScriptResult(view, bridgeCallScript("plugins.getScanned"));
    ASSERT_EQ(scanned.size(), 1) << juce::JSON::toString(scanned);
    EXPECT_EQ(scanned[0]["name"].toString(), "TestGain");
    // The second raw string carries the delimiter x because the text itself holds a closing
    // bracket followed by a quote, after "crashed the scan", which would end a plain raw string
    // early. The blocked entry's id is the full path of the bundle.
    EXPECT_EQ(blockedRows(), R"([{"id": )" + juce::JSON::toString(crasher) + R"x(, "format": "VST3", "reason": "crashed", "name": "TestCrashOnLoad (crashed the scan)"}])x");
    EXPECT_TRUE(pageSays(view, listed, 30000)) << "the manager lists it";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-scan-crash-blocked.png"));

    evaluateAndWait(view, "document.querySelector('[data-testid=blocked-list] [data-testid=unblock]').click()");
    // The row must be seen to leave before the next wait. Otherwise the old entry would satisfy
    // the count of 1, and the second crash would go unproved. No scan button is clicked here:
    // unblocking starts the scan by itself.
    ASSERT_TRUE(pageSays(view, "!" + listed, 30000)) << "unblocked";
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("plugins.getBlocked")).size() == 1; }, 120000)) << "scanned again";
    ASSERT_TRUE(scanEnded());
    EXPECT_TRUE(pageSays(view, listed, 30000)) << "blocked again: " << blockedRows();
    // The second scan may neither lose TestGain nor list it twice.
    EXPECT_EQ(pageScriptResult(view, bridgeCallScript("plugins.getScanned")).size(), 1);
    window.reset();
}

namespace
{
// A value moved on the plug-in's own editor (the host's generic page of
// TestGain, which has none of its own), as a musician drags its slider.
void moveEditorSlider(InsertManager::PluginEditorWindow& window, double value)
{
    // Needs a window whose native editor has already been created, so callers wait for that first.
    // A failed check leaves only this helper, and the value then stays where it was.
    ASSERT_NE(window.getContent(), nullptr);
    ASSERT_NE(window.getContent()->nativeEditor, nullptr) << "the editor is in the window";
    // Searches the component tree depth first and stops at the first slider. A std::function is
    // used because a lambda held in an auto variable cannot call itself by name, and the return
    // type is written out because the branches return different pointer types.
    std::function<juce::Slider*(juce::Component&)> find = [&](juce::Component& c) -> juce::Slider* {
        if (auto* slider = dynamic_cast<juce::Slider*>(&c))
            return slider;
        for (auto* child : c.getChildren())
            if (auto* found = find(*child))
                return found;
        return nullptr;
    };
    auto* slider = find(*window.getContent()->nativeEditor);
    ASSERT_NE(slider, nullptr);
    slider->startedDragging();
    // The value comes in as a share of the slider's length and is converted to the slider's own
    // range, so callers can speak in 0..1. The synchronous notification runs the listeners before
    // setValue returns, which lets callers read the engine's value straight afterwards.
    slider->setValue(slider->proportionOfLengthToValue(value), juce::sendNotificationSync);
    slider->stoppedDragging();
}
} // namespace

// Saved while the plug-in's window was open, changed there again, closed and
// saved: the session opens with the last change, from its values and from
// the state file alone (all a plug-in whose settings are no parameters has).
TEST(PluginsInApplication, ChangesMadeInAPlugInsOwnEditorAfterASaveAreInTheNextSave)
{
    PluginFolder plugins({ "TestGain" }, {});
    TempFolder audio;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(trackWithToneRegion(view, audio.file(), 48000.0, 24).isNotEmpty());
    const auto dry = bouncedPeakDb(view);
    scanFromManager(view, 1);
    ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
    const auto id = insertsOf(view)[0]["id"].toString();
    const juce::Identifier paramId = insertsOf(view)[0]["parameters"].getDynamicObject()->getProperties().getName(0);
    // Asks the engine anew at each call, so the same lambda serves before and after the session is
    // reopened.
    const auto engineValue = [&] { return (double) insertById(view, id)["parameters"][paramId]; };
    auto* editor = openInsertWindow(*window, view, id);
    ASSERT_NE(editor, nullptr);
    // The window can exist before the plug-in's own editor is in it, and moving the slider needs
    // the latter.
    ASSERT_TRUE(pumpUntil([&] { return editor->getContent()->nativeEditor != nullptr; }, 30000));

    // -6 dB, saved with the window open; then -24 dB.
    moveEditorSlider(*editor, 0.75);
    ASSERT_NEAR(engineValue(), 0.75, 0.01);
    const auto session = saveAs(view, "Own editor");
    // Made after the save and while the window is still open, so the first save cannot contain it.
    moveEditorSlider(*editor, 0.5);
    ASSERT_NEAR(engineValue(), 0.5, 0.01);
    // The close button belongs to the plug-in window's own web view. After this click the editor
    // pointer must not be used again; the wait below asks the insert manager by id instead.
    evaluateAndWait(*editor->getContent()->webView, "document.querySelector('[data-testid=chrome-close]').click()");
    ASSERT_TRUE(pumpUntil([&] { return window->getInsertManager().getEditorWindow(id) == nullptr; }, 30000)) << "the window closed";
    // The second save goes to the same path, so the path cannot tell when it is done. The file's
    // old text is kept and the test waits until the text on disk differs from it.
    const auto before = session.loadFileAsString();
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pumpUntil([&] { return session.loadFileAsString() != before; }, 30000)) << "saved again";

    reopenLastSaved(view, 1);
    EXPECT_NEAR(engineValue(), 0.5, 0.01) << juce::JSON::toString(insertById(view, id));
    // Moving from 0.75 to 0.5 took the gain from -6 dB to -24 dB, 18 dB for a quarter of the
    // range. A session that opened with the first save's value would bounce 18 dB too loud here.
    EXPECT_NEAR(bouncedPeakDb(view), dry - 24.0, 0.2) << "the last change is heard";

    // The same session with no values beside the state file.
    auto document = juce::JSON::parse(session);
    // Clears the saved values of this one insert. A juce::var refers to its object rather than
    // copying it, so setting the property through e changes the document that is written back
    // below.
    for (auto& e : *document["inserts"].getArray())
        if (e["id"].toString() == id)
            e.getDynamicObject()->setProperty("parameters", juce::var(new juce::DynamicObject()));
    ASSERT_TRUE(session.replaceWithText(juce::JSON::toString(document)));
    reopenLastSaved(view, 1);
    // With no values in the session file, 0.5 can only have come from the plug-in's state file, so
    // that file must have been written again by the second save.
    EXPECT_NEAR(engineValue(), 0.5, 0.01) << "the state file holds the last change";
    window.reset();
}

// A value moved in the plug-in's own editor is one step of the main page's
// history, named as the plug-in names the parameter.
TEST(PluginsInApplication, AChangeInAPlugInsOwnEditorIsAnUndoStepNamedAfterItsParameter)
{
    PluginFolder plugins({ "TestGain" }, {});
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    scanFromManager(view, 1);
    ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
    const auto id = insertsOf(view)[0]["id"].toString();
    const juce::Identifier paramId = insertsOf(view)[0]["parameters"].getDynamicObject()->getProperties().getName(0);
    const auto engineValue = [&] { return (double) insertById(view, id)["parameters"][paramId]; };
    // Read before the editor opens, so undo is measured against the value the plug-in started
    // with.
    const auto initial = engineValue();
    auto* editor = openInsertWindow(*window, view, id);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return editor->getContent()->nativeEditor != nullptr; }, 30000));

    moveEditorSlider(*editor, 0.5);
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Change Gain of TestGain'", 30000))
        << pageScriptResult(view, "return [window.__tarnvelleRegions.nextUndoLabel()];")[0].toString();
    // Sends Ctrl and the key to the main page's document. The change was made in another window,
    // yet this page's history has to hold it.
    const auto key = [&](const juce::String& k) {
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:true,bubbles:true}))");
    };
    key("z");
    // Undo has to restore the starting value almost exactly, within 0.000001. Redo is allowed
    // 0.01, as the value it returns to came from a slider.
    EXPECT_TRUE(pumpUntil([&] { return std::abs(engineValue() - initial) < 1e-6; }, 30000)) << "Ctrl+Z left " << engineValue();
    key("y");
    EXPECT_TRUE(pumpUntil([&] { return std::abs(engineValue() - 0.5) < 0.01; }, 30000)) << "Ctrl+Y left " << engineValue();
    window.reset();
}

// A session never saved is kept for the next start as it stands: a value
// moved in the plug-in's own editor comes back with it.
TEST(PluginsInApplication, AChangeInAPlugInsOwnEditorIsInTheUnsavedSessionTheNextStartOpens)
{
    PluginFolder plugins({ "TestGain" }, {});
    juce::String id;
    juce::Identifier paramId;
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
        ASSERT_TRUE(startNewSession(view));
        ASSERT_TRUE(addAudioTrackFromPage(view));
        scanFromManager(view, 1);
        ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain"));
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
        id = insertsOf(view)[0]["id"].toString();
        paramId = insertsOf(view)[0]["parameters"].getDynamicObject()->getProperties().getName(0);
        auto* editor = openInsertWindow(*window, view, id);
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return editor->getContent()->nativeEditor != nullptr; }, 30000));
        moveEditorSlider(*editor, 0.5);
        // Proves that the change left the editor and arrived in the page before the waiting time
        // below begins. Otherwise those two seconds could run out before there was anything to
        // keep.
        ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Change Gain of TestGain'", 30000)) << "the change reached the page";
        // The kept copy is written a moment after each change.
        pumpUntil([] { return false; }, 2000);
    }
    // No start-up project is passed, so the application has to find the kept session by itself.
    // The first window was closed at the end of the block above, with nothing saved by hand.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000)) << "the kept session opened";
    EXPECT_NEAR((double) insertById(view, id)["parameters"][paramId], 0.5, 0.01) << juce::JSON::toString(insertById(view, id));
    window.reset();
}

// A VST2 plug-in that tells the host of a change made in its own editor in
// its own units (decibels, as plug-ins of some frameworks do, where the host
// expects 0..1): the value it holds is the one undo and redo step between,
// and the one the session opens with again.
TEST(PluginsInApplication, AValueSetInAVst2PlugInsEditorInItsOwnUnitsSurvivesRedoSaveAndReopen)
{
    PluginFolder folder({}, { "TestPlainAutomate" });
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    scanFromManager(view, 1);
    ASSERT_TRUE(addFromBrowser(view, "TestPlainAutomate", "TestPlainAutomate"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
    const auto id = insertsOf(view)[0]["id"].toString();
    // Looks the plug-in up at each call, because reopening the session replaces the instance and a
    // stored pointer would outlive it. The answer is null when the insert is missing or is no
    // external plug-in.
    const auto instance = [&]() -> juce::AudioPluginInstance* {
        auto* plugin = dynamic_cast<audioengine::ExternalPlugin*>(window->getInsertManager().findPluginById(id));
        return plugin != nullptr ? plugin->getAudioPluginInstance() : nullptr;
    };
    // Reads the value from the plug-in itself and not from the engine's record of it. Without an
    // instance it gives -1, which lies outside 0..1, so the comparisons fail and the polls go on
    // until the plug-in is there.
    const auto held = [&] { return instance() != nullptr ? instance()->getParameters()[0]->getValue() : -1.0f; };
    const auto initial = held();
    // The knob is turned in decibels, but the parameter is read as 0..1, so the expected value is
    // -21.4 dB put through the test plug-in's own conversion.
    const auto turned = plugins::plainAutomateNormalised(-21.4f);
    auto* editor = openInsertWindow(*window, view, id);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return editor->getContent()->nativeEditor != nullptr; }, 30000));

    ASSERT_TRUE(plugins::turnPlainAutomateKnob(*instance(), -21.4f));
    // Guards against the host taking the reported number literally. Read as a 0..1 value, -21.4
    // would lie below the range, and writing it back would move the plug-in off the value it had
    // just set.
    ASSERT_NEAR(held(), turned, 1e-5f);
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Change Gain of TestPlainAutomate'", 30000))
        << pageScriptResult(view, "return [window.__tarnvelleRegions.nextUndoLabel()];")[0].toString();
    const auto key = [&](const juce::String& k) {
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:true,bubbles:true}))");
    };
    key("z");
    EXPECT_TRUE(pumpUntil([&] { return std::abs(held() - initial) < 1e-5f; }, 30000)) << "Ctrl+Z left " << held();
    key("y");
    EXPECT_TRUE(pumpUntil([&] { return std::abs(held() - turned) < 1e-5f; }, 30000)) << "Ctrl+Y left " << held();

    saveAs(view, "Own units");
    reopenLastSaved(view, 1);
    // Read from the new instance that the reopening created. A wrong value recorded when the knob
    // was turned would show here, even if the earlier instance had kept the right one.
    EXPECT_NEAR(held(), turned, 1e-5f) << juce::JSON::toString(insertById(view, id));
    window.reset();
}

TEST(PluginsInApplication, APlugInBlockedAfterItsEditorCrashedIsListedUnderItsWholeNameWithTheReasonBelow)
{
    // The previous run's editor crash list: the editor of a plug-in with a long name crashed while opening.
    const juce::String name = "Compressor Stereo Mono Sidechain";
    const auto list = PluginScanner::scanStateDirectory().getChildFile("plugin-editor-crash-list.txt");
    // The state directory may not exist yet, as no application has been opened in this test, and
    // the list is written before the first start.
    ASSERT_TRUE(list.getParentDirectory().createDirectory());
    // The list holds one entry to a line, with tabs between its fields: an id, the name to show
    // and a number. The name contains spaces, so tabs and not spaces must separate the fields.
    ASSERT_TRUE(list.replaceWithText("VST3-compressor-stereo-mono-sidechain\t" + name + "\t1700000000000\n"));
    // No plug-in folder is set up here. The product is not installed for this test, so its row can
    // only come from the crash list.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    openBrowserAndManager(view);
    const juce::String row = "document.querySelector('[data-testid=crash-blocked-list] [data-testid=manager-row]')";
    // The name cell must equal the name exactly, so neither a shortened name nor one with the
    // reason added to it passes.
    ASSERT_TRUE(pageSays(view, "!!" + row + "&&" + row + ".querySelector('.manager-name').textContent===" + juce::JSON::toString(name), 30000))
        << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("plugins.getInstantiationBlocked")));
    // The whole name shows, and the reason below it.
    const auto shown = pageScriptResult(view, "const n=" + row + ".querySelector('.manager-name');const d=" + row + ".querySelector('.manager-detail');"
                                              "return {cut:n.scrollWidth>n.clientWidth+1,below:d.getBoundingClientRect().top>=n.getBoundingClientRect().bottom-1,"
                                              "reason:d.textContent};");
    // The text counts as cut when its full width exceeds the visible width by more than one pixel:
    // 200 in a box of 180 is cut, while 181 is taken as rounding. This finds an ellipsis made by
    // style, which textContent does not show.
    EXPECT_FALSE((bool) shown["cut"]) << juce::JSON::toString(shown);
    // The top edge of the reason must lie at or under the bottom edge of the name, again with one
    // pixel of slack. Two texts side by side on one line would fail.
    EXPECT_TRUE((bool) shown["below"]) << juce::JSON::toString(shown);
    EXPECT_TRUE(shown["reason"].toString().contains("its editor crashed while opening")) << juce::JSON::toString(shown);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-editor-crash-blocked.png"));
    window.reset();
}

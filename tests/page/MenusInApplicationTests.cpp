// The title bar's menus, the region menu, Save as, the lane menu's plug-in
// parameters, a send row and the help inside the real application on the
// virtual display: each gesture is checked by what the engine then holds.
#include "app/window/MainWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/support/WallClockScale.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// Runs one bridge call in the page and hands back the engine's answer. `params` is JavaScript
// source for an object literal, pasted in as it stands, so ids and names put into it must not
// contain a quote. Methods without arguments take the default `{}`.
juce::var callVar(webview::WebView& view, const juce::String& method, const juce::String& params = "{}")
{
    return pageScriptResult(view, bridgeCallScript(method, params), 30000);
}

// Builds a path below the folder fixed at compile time by TARNVELLE_PAGE_ARTEFACTS. Nothing is
// created on disk here.
juce::File artefact(const juce::String& name)
{
    return juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile(name);
}

// The engine's regions as [startTicks, endTicks] texts, in time order.
juce::StringArray regionSpans(webview::WebView& view)
{
    juce::StringArray out;
    const auto all = callVar(view, "regions.getAll");
    // The ticks are read as doubles and rounded to whole numbers, so that a span can be compared
    // as exact text: 1920.0 to 3840.0 becomes "1920-3840".
    for (int i = 0; i < all.size(); ++i)
        out.add(juce::String((int) std::lround((double) all[i]["start"]["ticks"])) + "-" + juce::String((int) std::lround((double) all[i]["end"]["ticks"])));
    // The sort compares text, not numbers, so an expected string has to list its spans in text
    // order; "0-1920" comes before "1920-3840".
    out.sort(true);
    return out;
}

// A right-click on the middle of a region, as the lanes receive it.
juce::String regionMenuAt(const juce::String& regionId)
{
    // Gives the script text; nothing happens until it is evaluated. The region's box is measured
    // from the canvas corner while mouse events take window coordinates, so the canvas's own left
    // and top are added. The outer braces keep `c`, `r` and `b` local to one run, which lets a
    // test evaluate the same script twice in one page.
    return "{const c=document.querySelector('[data-testid=lanes]');const r=c.getBoundingClientRect();"
           "const b=window.__tarnvelleRegions.waveBox('" + regionId + "');"
           "c.dispatchEvent(new MouseEvent('contextmenu',{bubbles:true,cancelable:true,button:2,clientX:r.left+b.x+b.w/2,clientY:r.top+b.y+b.h/2}));}";
}

// Gives script text without a closing semicolon, so it can stand alone or end a longer script.
// With no matching element querySelector returns null and the click throws in the page, which is
// why entries that appear late are waited for first.
juce::String click(const juce::String& testId)
{
    return "document.querySelector('[data-testid=" + testId + "]').click()";
}
} // namespace

// The steps build on each other and cannot be reordered: one region at first, two after the
// duplicate, three after the paste, two after the undo, and those two are what the saved file must
// contain.
TEST(MenusInApplication, TheEditMenuAndTheRegionMenuEditTheEnginesRegionsAndSaveAsWritesWhereTyped)
{
    // Declared before the window, so that when a failed ASSERT returns early the window is
    // destroyed first and the folder object after it.
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(trackWithToneRegion(view, folder.file(), 48000.0, 24).isNotEmpty());
    // Read while there is a single region, so index 0 can only be the original. The id is kept
    // because later steps select and right-click this region once others exist.
    const auto first = callVar(view, "regions.getAll")[0]["id"].toString();

    // Edit > Duplicate puts a copy after the selection.
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + first + "'])");
    evaluateAndWait(view, click("edit-menu"));
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=edit-menu-panel]').hidden"));
    photograph(*window, artefact("in-application-edit-menu.png"));
    evaluateAndWait(view, click("edit-duplicate"));
    // The click returns before the engine has made the edit, so the engine is asked repeatedly
    // until the count is right.
    ASSERT_TRUE(pumpUntil([&] { return regionSpans(view).size() == 2; }, scaledMs(30000)));
    // The original is 1920 ticks long, so its copy starts at its end, 1920, and ends at 1920 +
    // 1920 = 3840.
    EXPECT_EQ(regionSpans(view).joinIntoString(" "), "0-1920 1920-3840");

    // The region's menu copies into the engine's clipboard and pastes at the play head.
    evaluateAndWait(view, regionMenuAt(first));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=context-menu] [data-testid=menu-copy]')"));
    photograph(*window, artefact("in-application-region-menu.png"));
    evaluateAndWait(view, click("menu-copy"));
    // Waits until the engine's clipboard holds the copied regions, recognised by the marker in its
    // text; a paste sent earlier could find the old contents.
    ASSERT_TRUE(pumpUntil([&] { return callVar(view, "clipboard.getText")["text"].toString().contains("tarnvelle.regions"); }, scaledMs(30000)));
    // A bar is 3840 ticks, so 7680 is two full bars in. Bars are counted from 1, which makes the
    // position 3.1.1.
    callVar(view, "transport.seek", "{ticks:7680}");
    // The seek went directly to the engine, so the page learns of it afterwards. Waiting here
    // keeps the paste from starting while the page still shows the old position.
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='3.1.1'")) << "the page's play head is at bar 3";
    // The right-click is on the original at 0-1920 again, so a copy that lands at 7680 shows that
    // the play head, and not the clicked region, decided the place.
    evaluateAndWait(view, regionMenuAt(first));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=context-menu] [data-testid=menu-paste]')"));
    evaluateAndWait(view, click("menu-paste"));
    ASSERT_TRUE(pumpUntil([&] { return regionSpans(view).size() == 3; }, scaledMs(30000)));
    // The pasted copy keeps its length: 7680 + 1920 = 9600.
    EXPECT_TRUE(regionSpans(view).contains("7680-9600")) << regionSpans(view).joinIntoString(" ");

    // Edit > Undo takes the paste back in the engine.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()"));
    evaluateAndWait(view, click("edit-menu"));
    evaluateAndWait(view, click("edit-undo"));
    ASSERT_TRUE(pumpUntil([&] { return regionSpans(view).size() == 2; }, scaledMs(30000)));

    // Save as: a relative folder is refused beside the field, a typed full path is used.
    const auto target = folder / "Elsewhere";
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();" + click("save-session-as"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-folder]')"));
    // Assigning `value` from a script fires no input event, so this works because the dialog reads
    // its fields when OK is pressed.
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Placed';"
                          "document.querySelector('[data-testid=field-folder]').value='not/absolute';" + click("dialog-ok"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=save-as-error]').textContent.startsWith('Write the folder as a full path')"));
    photograph(*window, artefact("in-application-save-as.png"));
    // After the refusal the dialog is still open with the name in place, so the folder alone is
    // written anew. JSON::toString puts the path in quotes and escapes it, which makes it a valid
    // JavaScript string even with backslashes in it.
    evaluateAndWait(view, "document.querySelector('[data-testid=field-folder]').value=" + juce::JSON::toString(target.getFullPathName()) + ";" + click("dialog-ok"));
    // The session gets a folder of its own name inside the typed one: Elsewhere/Placed/Placed.tvs.
    const auto saved = target.getChildFile("Placed").getChildFile("Placed.tvs");
    // The page's saved path is the sign that saving has finished; the file is read from disk after
    // that.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath()===" + juce::JSON::toString(saved.getFullPathName()), 60000));
    EXPECT_TRUE(saved.existsAsFile());
    const auto document = juce::JSON::parse(saved.loadFileAsString());
    EXPECT_EQ(document["name"].toString(), "Placed");
    // The original and its duplicate. The undone paste must not have reached the file.
    EXPECT_EQ(document["regions"].size(), 2);
    EXPECT_TRUE(target.getChildFile("Placed").getChildFile("audio-files").isDirectory()) << "the engine made the session's audio folder there";
    // Closes the application while the temporary folder still exists. `view` refers into the
    // window and must not be used after this.
    window.reset();
}

// Follows one parameter from the insert to the menu, from the menu to the insert's list of enabled
// parameters, and from a click on the lane to a lane with a point in the engine.
TEST(MenusInApplication, TheLaneMenuOffersTheEnginesAutomatableInsertParametersAndAChosenOneGetsALaneThatTheEngineHolds)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = callVar(view, "tracks.getAll")[0]["id"].toString();
    // The test gives the insert its id, "comp", so that the selectors and comparisons below can
    // name it without asking the engine.
    callVar(view, "inserts.create", "{trackId:'" + trackId + "',pluginType:'COMPRESSOR',slotIndex:-1,insertId:'comp'}");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, scaledMs(30000)));
    // The engine holding the insert does not mean that the page knows it yet, so the page's own
    // list of lane targets is waited for as well.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleAutomation.lanes.targetsOf('" + trackId + "').some(t=>t.target.insertId==='comp')"));

    // Open the track's lanes and read the menu's plug-in entries.
    evaluateAndWait(view, "document.querySelector('[data-testid=track-row]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}));"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',code:'KeyA',bubbles:true}));");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=lane-target-menu] option[data-insert-id=comp]')"));
    const auto offered = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=lane-target-menu] option[data-insert-id=comp]')].map(o=>o.dataset.parameterId);");

    // Exactly the parameters the engine holds as numbers are offered: its automatable ones.
    const auto engineParameters = insertsOf(view)[0]["parameters"];
    // A whole value may arrive as an integer and one with a fraction as a double, so all three
    // number kinds count. Parameters held as text or as a boolean are left out.
    juce::StringArray numeric, offeredIds;
    if (auto* object = engineParameters.getDynamicObject())
        for (const auto& p : object->getProperties())
            if (p.value.isDouble() || p.value.isInt() || p.value.isInt64())
                numeric.add(p.name.toString());
    for (int i = 0; i < offered.size(); ++i)
        offeredIds.add(offered[i].toString());
    // Both lists are sorted, so the order of the menu's entries plays no part in the comparison.
    numeric.sort(true);
    offeredIds.sort(true);
    // Without this, two empty lists would compare as equal and the test would pass with nothing
    // offered.
    EXPECT_FALSE(numeric.isEmpty());
    EXPECT_EQ(offeredIds.joinIntoString(","), numeric.joinIntoString(","));

    // Choosing one enables it on the insert in the engine; a click on its lane makes the engine's lane.
    evaluateAndWait(view, "{const m=document.querySelector('[data-testid=lane-target-menu]');"
                          "m.value=m.querySelector('option[data-insert-id=comp][data-parameter-id=threshold]').value;"
                          "m.dispatchEvent(new Event('change',{bubbles:true}));}");
    // Exactly one entry is demanded, so choosing the threshold must not enable other parameters
    // along with it.
    ASSERT_TRUE(pumpUntil([&] {
        const auto enabled = insertsOf(view)[0]["automationEnabledParams"];
        return enabled.size() == 1 && enabled[0].toString() == "threshold";
    }, scaledMs(30000))) << "the engine holds the parameter as enabled for automation";
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=lane-canvas]')"));
    // A pointerdown and pointerup sent from a script do not make the browser add a click, so the
    // click is sent too. All three share one point, 80 pixels right of and 20 below the canvas
    // corner, so the gesture is a press without a drag.
    evaluateAndWait(view, "{const c=document.querySelector('[data-testid=lane-canvas]');const r=c.getBoundingClientRect();"
                          "const at={bubbles:true,button:0,pointerId:1,clientX:r.left+80,clientY:r.top+20};"
                          "c.dispatchEvent(new PointerEvent('pointerdown',at));c.dispatchEvent(new PointerEvent('pointerup',at));c.dispatchEvent(new MouseEvent('click',at));}");
    // Asks the engine afresh on each call and looks for the lane whose type, insert and parameter
    // all match. An empty var means there is no such lane yet, which the wait below tells apart
    // with isObject().
    auto insertLane = [&] {
        const auto lanes = callVar(view, "automation.getLanes", "{trackId:'" + trackId + "'}");
        for (int i = 0; i < lanes.size(); ++i)
            if (lanes[i]["target"]["type"].toString() == "INSERT" && lanes[i]["target"]["insertId"].toString() == "comp"
                && lanes[i]["target"]["parameterId"].toString() == "threshold")
                return lanes[i];
        return juce::var();
    };
    ASSERT_TRUE(pumpUntil([&] { return insertLane().isObject(); }, scaledMs(30000))) << "the engine holds the threshold's lane";
    // The click was placed in pixels, so the value it gives depends on how high the lane is drawn.
    // The test therefore checks that it lies from -60 to 0 and not one exact number.
    const auto value = (double) insertLane()["points"][0]["value"];
    EXPECT_GE(value, -60.0);
    EXPECT_LE(value, 0.0);
    photograph(*window, artefact("in-application-insert-lane.png"));
    window.reset();
}

// The bus and the send are made directly in the engine, so the mixer row has to show what the
// engine holds. The button is then pressed in the page and the engine is read back, which checks
// the other direction.
TEST(MenusInApplication, ASendRowShowsItsDestinationLevelAndTapPointUncutAndTheHelpOpensQuickly)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = callVar(view, "tracks.getAll")[0]["id"].toString();
    const auto bus = callVar(view, "buses.create", "{name:'Reverb',channelCount:2}");
    const auto busId = bus["id"].toString();
    // When no bus was made, the engine's whole answer is printed as the reason.
    ASSERT_TRUE(busId.isNotEmpty()) << juce::JSON::toString(bus);
    callVar(view, "sends.create", "{sourceTrackId:'" + trackId + "',destinationTrackId:'" + busId + "',levelDb:-12,preFader:false}");
    evaluateAndWait(view, click("view-mix"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=send] [data-testid=send-destination]')"
                               "&&document.querySelector('[data-testid=send-destination]').textContent==='Reverb'"));
    // Nothing of the row is cut: the name, the level and the tap point fit their boxes.
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=send] [data-testid=send-destination], [data-testid=send] [data-testid=send-prefader], [data-testid=send] [data-testid=send-follow]')]"
                               ".every(e=>e.scrollWidth<=e.clientWidth+1)"));
    // The row must show the values given to sends.create: -12 appears with one decimal as "-12.0",
    // and preFader false appears as "Post".
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=send-level]').value==='-12.0'"
                               "&&document.querySelector('[data-testid=send-prefader]').textContent==='Post'"));
    evaluateAndWait(view, click("send-prefader"));
    // The engine is checked before the label, so the "Pre" read afterwards goes with a send that
    // has really changed.
    ASSERT_TRUE(pumpUntil([&] {
        const auto sends = callVar(view, "sends.getAll");
        return sends.size() == 1 && (bool) sends[0]["preFader"];
    }, scaledMs(30000))) << "the engine's send is taken before the fader";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=send-prefader]').textContent==='Pre'"));
    photograph(*window, artefact("in-application-mixer-send.png"));

    // F1 opens the help on its first topic; the page measures from the key to the frame that shows it.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'F1',code:'F1',bubbles:true}))");
    // The time is written once the help has been shown, so a finite number is waited for along
    // with the visible panel and its title. Number.isFinite is false for a missing value, so the
    // read below gets a real measurement.
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=help-panel]').hidden&&!!document.querySelector('[data-testid=help-topic-title]')"
                               "&&Number.isFinite(window.__tarnvelleServices.help.openedInMs)"));
    const auto openedInMs = (double) pageScriptResult(view, "return [window.__tarnvelleServices.help.openedInMs];")[0];
    std::cout << "help opened in " << openedInMs << " ms" << std::endl;
    ::testing::Test::RecordProperty("helpOpenedMs", juce::String(openedInMs, 1).toStdString());
    // The goal is 300 ms on a quiet machine; this ceiling only catches a help that loads far too much.
    EXPECT_LT(openedInMs, scaledMs(1500));
    photograph(*window, artefact("in-application-help.png"));
    window.reset();
}

// Each part checks where the menu lies and, for the two context menus, that an entry takes effect
// in the engine. The region counts carry over: the delete leaves none, and the new MIDI region
// then makes one.
TEST(MenusInApplication, EveryMenuOpenedAtTheBottomOfALowerTrackFitsInTheWindowAndItsLastEntryWorks)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    window->setBounds(0, 0, 1280, 720);
    // The page lays itself out anew some time after the window is resized. Positions are measured
    // once it reports the new size, since the menus are judged against its inner width and height.
    ASSERT_TRUE(pageSays(view, "innerWidth===1280&&innerHeight===720", 30000));
    // Tracks down to the window's bottom: the lowest audio track holds a region, an instrument track below it.
    for (int rows = 1; rows <= 7; ++rows)
        ASSERT_TRUE(addAudioTrackFromPage(view, rows));
    const auto trackId = trackWithToneRegion(view, folder.file(), 48000.0, 24);
    ASSERT_TRUE(trackId.isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    // Seven audio tracks, the one that came with the tone region and the instrument track: 7 + 1 +
    // 1 = 9 rows.
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===9"));
    const auto regionId = callVar(view, "regions.getAll")[0]["id"].toString();

    // Where a menu lies: inside the window, its last entry the one the window shows at its middle.
    const juce::String fits = "(()=>{const m=document.querySelector('[data-testid=context-menu], .palette');if(!m)return 'no menu';const r=m.getBoundingClientRect();"
                              "const last=[...m.querySelectorAll('button')].pop();const b=last.getBoundingClientRect();"
                              "const at=document.elementFromPoint(b.left+b.width/2,b.top+b.height/2);"
                              "return r.top>=0&&r.left>=0&&r.bottom<=innerHeight&&r.right<=innerWidth&&(at===last||last.contains(at))?'fits':JSON.stringify([r,innerHeight]);})()";
    // A fragment shared by the two right-clicks below. Each puts an opening brace before it and a
    // closing one at its end, so `c` and `lr` can be declared again in the second script.
    const auto lanes = "const c=document.querySelector('[data-testid=lanes]');const lr=c.getBoundingClientRect();";

    // The region's menu, opened near its bottom edge: Delete is there and deletes it in the engine.
    evaluateAndWait(view, juce::String("{") + lanes + "const b=window.__tarnvelleRegions.waveBox('" + regionId + "');"
                          "c.dispatchEvent(new MouseEvent('contextmenu',{bubbles:true,cancelable:true,button:2,clientX:lr.left+b.x+b.w/2,clientY:lr.top+b.y+b.h-2}));}");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=context-menu] [data-testid=menu-delete]')"));
    // The script gives "fits", "no menu" or the menu's rectangle with the window's height, so a
    // failure prints where the menu lay. elementFromPoint finds what is on top at the last entry's
    // middle, so an entry that is covered or outside the window fails too.
    EXPECT_EQ(pageScriptResult(view, "return [" + fits + "];")[0].toString(), "fits");
    photograph(*window, artefact("in-application-region-menu-at-the-bottom.png"));
    // A scripted click works on an entry that is off the screen as well, so the position had to be
    // checked separately before it.
    evaluateAndWait(view, click("menu-delete"));
    EXPECT_TRUE(pumpUntil([&] { return callVar(view, "regions.getAll").size() == 0; }, scaledMs(30000))) << "the menu's last entry was pressed";

    // The instrument lane's menu, opened at the bottom of the lowest row, near the window's right edge.
    evaluateAndWait(view, juce::String("{") + lanes + "const row=[...document.querySelectorAll('[data-testid=track-row]')].pop().getBoundingClientRect();"
                          "c.dispatchEvent(new MouseEvent('contextmenu',{bubbles:true,cancelable:true,button:2,clientX:innerWidth-6,clientY:row.bottom-3}));}");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=context-menu] [data-testid=menu-new-midi-region]')"));
    EXPECT_EQ(pageScriptResult(view, "return [" + fits + "];")[0].toString(), "fits");
    evaluateAndWait(view, click("menu-new-midi-region"));
    // Counts from zero, so it relies on the delete above having emptied the engine's list.
    EXPECT_TRUE(pumpUntil([&] { return callVar(view, "regions.getAll").size() == 1; }, scaledMs(30000)));

    // The lowest track's colour palette.
    evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=track-row] .swatch')].pop().click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('.palette')"));
    // The same script accepts the palette, taking its last button as the last entry. It looks at
    // the first match in the page, so the context menu must be gone by now.
    EXPECT_EQ(pageScriptResult(view, "return [" + fits + "];")[0].toString(), "fits");
    window.reset();
}

TEST(MenusInApplication, TheTitleMenusTooltipsStayOffTheirEntriesAndTheHelpFindsCrossfades)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // While its menu is open, a title bar button has no tooltip to cover the
    // entries below it; closed again, it has.
    for (const juce::String menu : { "file-menu", "edit-menu", "view-menu", "help-menu" })
    {
        // Names the menu in the message of a check that fails inside the loop.
        SCOPED_TRACE(menu);
        const auto button = "document.querySelector('[data-testid=" + menu + "]')";
        // The tooltip must be there first; otherwise its absence while the menu is open would
        // prove nothing.
        ASSERT_TRUE(pageSays(view, button + ".title.length>0"));
        evaluateAndWait(view, button + ".click()");
        EXPECT_TRUE(pageSays(view, "!" + button + ".hasAttribute('title')", 10000));
        // Sends both an Escape key and a press on the page's body to close the menu, so the next
        // round starts with it shut.
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape',bubbles:true}));document.body.dispatchEvent(new PointerEvent('pointerdown',{bubbles:true}))");
        EXPECT_TRUE(pageSays(view, button + ".title.length>0", 10000));
    }
    // Typed into the help's search, "crossfade" finds the topic on editing regions.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'F1',code:'F1',bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=help-panel]').hidden"));
    // Setting the field's value from a script fires no event, so the input event is sent by hand
    // to make the search run.
    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=help-search]');s.value='crossfade';s.dispatchEvent(new Event('input',{bubbles:true}));}");
    // One result leading to the topic is enough, whatever its rank. When there is none, the text
    // of the results is printed.
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=help-results] [data-topic]')].some(e=>e.dataset.topic==='editing.regions')", 20000))
        << pageScriptResult(view, "return [document.querySelector('[data-testid=help-results]').textContent];")[0].toString();
    window.reset();
}

// The arrangement's details in the real application: a file imported from
// the File menu is named after it and, imported again over itself, goes after
// it; the inspector moves a region by a bar|beat|tick position; a track's
// colour stays with it when a track above it is deleted; a region whose file
// is no audio says why, one whose file is gone offers Locate…. Each step is read
// back from the engine.
#include "app/window/MainWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::Array<juce::var> listOf(webview::WebView& view, const juce::String& method)
{
    const auto list = pageScriptResult(view, bridgeCallScript(method));
    return list.isArray() ? *list.getArray() : juce::Array<juce::var>();
}

juce::var userTrack(webview::WebView& view, const juce::String& id)
{
    for (const auto& t : listOf(view, "tracks.getAll"))
        if (t["id"].toString() == id)
            return t;
    return {};
}

void importFromFileMenu(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=import-audio]').click()");
}
} // namespace

TEST(ArrangeInApplication, ImportsAreNamedAndKeepClearTheInspectorMovesByBarsAndColoursStayWithTheirTracks)
{
    TempFolder folder;
    // One second: two beats at 120 BPM.
    const auto wav = writeStereoWav(folder / "Kick Loop.wav", 48000.0, 16, 48000, [](int i) { return 0.25f * std::sin((float) i * 0.05f); });
    DialogAnswers answers(folder / "bin", wav);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    ASSERT_TRUE(addAudioTrackFromPage(view, 2));
    const auto rows = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=track-row]')].map(r=>r.dataset.trackId);");
    ASSERT_EQ(rows.size(), 2);
    const auto first = rows[0].toString();
    const auto second = rows[1].toString();
    EXPECT_EQ(userTrack(view, first)["color"].toString(), "3B82F6") << "a new track keeps the colour it was given";
    EXPECT_EQ(userTrack(view, second)["color"].toString(), "22C55E");

    // The second track is selected (the last added) and the play head is at the start.
    importFromFileMenu(view);
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").size() == 1; }, 30000)) << "the file was imported";
    const auto kick = listOf(view, "regions.getAll")[0];
    EXPECT_EQ(kick["name"].toString(), "Kick Loop");
    EXPECT_EQ(kick["trackId"].toString(), second);
    EXPECT_EQ((double) kick["start"]["ticks"], 0.0);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 10000));

    // Imported again at the same place, it goes after the first instead of covering it.
    importFromFileMenu(view);
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").size() == 2; }, 30000));
    const auto both = listOf(view, "regions.getAll");
    for (const auto& r : both)
        if (r["id"].toString() != kick["id"].toString())
        {
            EXPECT_NEAR((double) r["start"]["ticks"], (double) kick["end"]["ticks"], 1.0) << juce::JSON::toString(r);
            EXPECT_EQ(r["name"].toString(), "Kick Loop");
        }
    EXPECT_TRUE(pageSays(view, "document.body.textContent.includes('Placed after the regions already there')", 10000));

    // The inspector moves the first region to bar 3.
    const auto kickId = kick["id"].toString();
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + kickId + "'])");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-start]').value==='1|1|0'", 10000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-title]').textContent==='Kick Loop'"));
    evaluateAndWait(view, "{const i=document.querySelector('[data-testid=inspector-start]');i.value='3|1|0';i.dispatchEvent(new Event('change'));}");
    const auto moved = [&] {
        for (const auto& r : listOf(view, "regions.getAll"))
            if (r["id"].toString() == kickId)
                return r;
        return juce::var();
    };
    ASSERT_TRUE(pumpUntil([&] { return (double) moved()["start"]["ticks"] == 7680.0; }, 20000)) << juce::JSON::toString(moved());
    EXPECT_NEAR((double) moved()["end"]["ticks"], 7680.0 + 1920.0, 1.0) << "the move keeps the length";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-start]').value==='3|1|0'"
                               "&&document.querySelector('[data-testid=inspector-start-time]').textContent==='0:04.000'", 10000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-inspector.png"));

    // Deleting the first track leaves the second its colour and its regions.
    evaluateAndWait(view, "document.querySelector('.track-row[data-track-id=\"" + first + "\"] [data-testid=delete]').click()");
    ASSERT_TRUE(pumpUntil([&] { return userTrack(view, first).isVoid(); }, 20000)) << "the first track is gone";
    EXPECT_EQ(userTrack(view, second)["color"].toString(), "22C55E");
    EXPECT_EQ(listOf(view, "regions.getAll").size(), 2);
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1", 10000));
    EXPECT_TRUE(pageSays(view, "getComputedStyle(document.querySelector('[data-testid=track-row]')).getPropertyValue('--track-colour').trim().toLowerCase()==='#22c55e'"));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-after-delete.png"));
    window.reset();
}

// A session's file that is there but no audio (a float WAV of NaNs, refused
// by the import as a restore makes it) and one that is gone: the engine
// holds both regions missing, the first with its reason, and the page shows
// that reason on the region, under the pointer and in the inspector, while
// the missing one still offers to be located.
TEST(ArrangeInApplication, ARegionWhoseFileIsNoAudioSaysWhyAndAMissingOneOffersLocate)
{
    TempFolder folder;
    const auto nans = folder / "Take NaN.wav";
    {
        juce::MemoryOutputStream data;
        for (int i = 0; i < 100; ++i)
            for (const auto v : { 0.25f, std::numeric_limits<float>::quiet_NaN() })
                data.write(&v, sizeof(v));
        juce::MemoryOutputStream out;
        const auto le = [&out](juce::uint32 v, int bytes) { for (int b = 0; b < bytes; ++b) out.writeByte((char) ((v >> (8 * b)) & 0xff)); };
        out.write("RIFF", 4); le((juce::uint32) data.getDataSize() + 36, 4); out.write("WAVEfmt ", 8);
        le(16, 4); le(3, 2); le(1, 2); le(44100, 4); le(176400, 4); le(4, 2); le(32, 2);
        out.write("data", 4); le((juce::uint32) data.getDataSize(), 4); out << data.getMemoryBlock();
        ASSERT_TRUE(nans.replaceWithData(out.getData(), out.getDataSize()));
    }
    const auto gone = folder / "Gone.wav";

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = listOf(view, "tracks.getAll")[0]["id"].toString();

    const auto call = [&](const juce::String& method, const juce::String& params) { return pageScriptResult(view, bridgeCallScript(method, params)); };
    const auto nanRefusal = call("clips.import", "{filePath:" + juce::JSON::toString(nans.getFullPathName()) + ",clipId:'clip-nans'}");
    EXPECT_EQ(nanRefusal["error"].toString(),
              "Clip file holds 100 samples that are not a finite number (NaN or infinity): " + nans.getFullPathName());
    EXPECT_FALSE((bool) call("clips.import", "{filePath:" + juce::JSON::toString(gone.getFullPathName()) + ",clipId:'clip-gone'}")["success"]);
    for (const auto* made : { "{regionId:'rn',clipId:'clip-nans',startTicks:0,endTicks:7680}",
                              "{regionId:'rg',clipId:'clip-gone',startTicks:7680,endTicks:15360}" })
    {
        const auto reply = call("regions.create", juce::String(made).replace("{", "{trackId:'" + trackId + "',"));
        EXPECT_TRUE((bool) reply["audioMissing"]) << trackId << ": " << juce::JSON::toString(reply);
    }

    // What the engine holds.
    const auto held = [&](const juce::String& id) { return engineRegion(view, id); };
    EXPECT_TRUE((bool) held("rn")["audioMissing"]);
    EXPECT_EQ(held("rn")["audioMissingReason"].toString(), "holds 100 samples that are not a finite number (NaN or infinity)");
    EXPECT_TRUE((bool) held("rg")["audioMissing"]);
    EXPECT_FALSE(held("rg").hasProperty("audioMissingReason")) << juce::JSON::toString(held("rg"));

    // What the page shows: under the pointer and in the inspector.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 20000));
    struct Shown { const char* id; juce::String tip, kind; };
    const Shown shown[] = {
        { "rn", "File holds 100 samples that are not a finite number (NaN or infinity)",
          "File holds 100 samples that are not a finite number (NaN or infinity)" },
        { "rg", juce::String(juce::CharPointer_UTF8("File missing: Locate\xe2\x80\xa6 in its menu points it at the file")), "File missing" },
    };
    for (const auto& s : shown)
    {
        SCOPED_TRACE(s.id);
        const auto tip = pageScriptResult(view, "const b=window.__tarnvelleRegions.waveBox('" + juce::String(s.id) + "');"
                                                "const l=document.querySelector('[data-testid=lanes]');const r=l.getBoundingClientRect();"
                                                "l.dispatchEvent(new PointerEvent('pointermove',{bubbles:true,clientX:r.left+b.x+b.w/2,clientY:r.top+b.y+b.h/2}));"
                                                "return {tip:l.title};")["tip"];
        EXPECT_EQ(tip.toString(), s.tip);
        evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + juce::String(s.id) + "'])");
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-kind]').textContent===" + juce::JSON::toString(s.kind), 10000))
            << pageScriptResult(view, "return {kind:document.querySelector('[data-testid=inspector-kind]').textContent};")["kind"].toString();
    }
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['rn'])");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-kind]').textContent.startsWith('File holds')", 10000));
    dismissNotices(view);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-unusable-file.png"));
    window.reset();
}

namespace
{
// Every region as the engine holds it, in time order: id, span, offset, fades (ms) and gain.
juce::String regionState(webview::WebView& view)
{
    const auto state = pageScriptResult(view, "const l=await (async()=>{" + bridgeCallScript("regions.getAll") + "})();"
                                              "return [l.map(r=>r.id+':'+Math.round(r.start.ticks)+'-'+Math.round(r.end.ticks)+'@'+Math.round(r.clipStartOffset?.ticks??0)"
                                              "+' in'+Math.round(r.fadeIn?.millis??0)+' out'+Math.round(r.fadeOut?.millis??0)+' g'+(r.clipGain??0))"
                                              ".sort((a,b)=>parseInt(a.split(':')[1])-parseInt(b.split(':')[1])).join(' | ')];");
    return state.isArray() ? state[0].toString() : juce::String("unreadable");
}

// The same fields as the page holds them.
juce::String pageRegionState(webview::WebView& view)
{
    const auto state = pageScriptResult(view, "return [window.__tarnvelleRegions.regions().map(r=>r.id+':'+Math.round(r.startTicks)+'-'+Math.round(r.endTicks)+'@'+Math.round(r.offsetTicks)"
                                              "+' in'+Math.round(r.fadeInMs)+' out'+Math.round(r.fadeOutMs)+' g'+r.clipGain)"
                                              ".sort((a,b)=>parseInt(a.split(':')[1])-parseInt(b.split(':')[1])).join(' | ')];");
    return state.isArray() ? state[0].toString() : juce::String("unreadable");
}

// A press at a point of a region (fractions of its whole box, header included)
// dragged `ticks` to the right in pointer steps, then let go.
juce::String dragInRegion(const juce::String& regionId, const juce::String& x, const juce::String& y, double ticks)
{
    return "{const c=document.querySelector('[data-testid=lanes]');const r=c.getBoundingClientRect();"
           "const g=window.__tarnvelleRegions.regions().find(x=>x.id==='" + regionId + "');"
           "const w=window.__tarnvelleRegions.waveBox('" + regionId + "');const b={x:w.x,y:w.y-13,w:w.w,h:w.h+13};"
           "const dx=" + juce::String(ticks) + "*b.w/(g.endTicks-g.startTicks);"
           "const x=r.left+(" + x + "),y=r.top+(" + y + ");"
           "const at=(px)=>({bubbles:true,button:0,pointerId:1,clientX:px,clientY:y});"
           "c.dispatchEvent(new PointerEvent('pointerdown',at(x)));"
           "for(let i=1;i<=8;i++)c.dispatchEvent(new PointerEvent('pointermove',at(x+dx*i/8)));"
           "c.dispatchEvent(new PointerEvent('pointerup',at(x+dx)));}";
}
} // namespace

// Fades and trims dragged, a duplicate, a paste at the play head, a split
// there, a drag over the split's pieces, a gain handle dragged, a cut and a
// paste, each read back from the engine;
// then every step undone and redone, each back to exactly what the engine
// held (a cut piece's file where it was, not only its bounds), and the
// session saved and opened again as it was left.
TEST(ArrangeInApplication, AChainOfRegionEditsIsUndoneAndRedoneStepByStepAndSavedAsLeft)
{
    TempFolder folder;
    const auto wav = writeStereoWav(folder / "Pad.wav", 48000.0, 16, 4 * 48000, [](int i) { return 0.25f * std::sin((float) i * 0.01f); });
    DialogAnswers answers(folder / "bin", wav);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    importFromFileMenu(view);
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").size() == 1; }, 30000));
    const auto first = listOf(view, "regions.getAll")[0]["id"].toString();
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 10000));
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + first + "'])");

    const auto key = [&](const juce::String& k, bool ctrl = false, bool shift = false) {
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:" + (ctrl ? "true" : "false")
                                  + ",shiftKey:" + (shift ? "true" : "false") + ",bubbles:true}))");
    };
    std::vector<juce::String> states { regionState(view) };
    std::vector<juce::String> labels;
    // A gesture, then the engine holding a region as `holds` says (span@offset and fades) and the page showing what the engine holds.
    const auto step = [&](const juce::String& what, const juce::String& holds, const std::function<void()>& gesture) {
        gesture();
        const auto changed = pumpUntil([&] {
            const auto state = regionState(view);
            return state != states.back() && state.contains(":" + holds);
        }, 30000);
        const auto now = regionState(view);
        const auto shown = pumpUntil([&] { return pageRegionState(view) == now; }, 30000);
        std::cout << what << ": " << now << std::endl;
        states.push_back(now);
        labels.push_back(what);
        EXPECT_TRUE(changed) << what << ": " << now;
        return changed && shown;
    };
    const auto b = juce::String("(()=>{const w=window.__tarnvelleRegions.waveBox(ID);return {x:w.x,y:w.y-13,w:w.w,h:w.h+13};})()");
    const auto at = [&](const juce::String& id, const juce::String& expr) { return "(" + b.replace("ID", "'" + id + "'") + ")" + expr; };

    ASSERT_TRUE(step("fade in", "0-7680@0 in500 out0", [&] { evaluateAndWait(view, dragInRegion(first, at(first, ".x+1"), at(first, ".y+13"), 960)); }));
    ASSERT_TRUE(step("fade out", "0-7680@0 in500 out500", [&] { evaluateAndWait(view, dragInRegion(first, at(first, ".x+" + at(first, ".w") + "-1"), at(first, ".y+13"), -960)); }));
    ASSERT_TRUE(step("trim end", "0-5760@0 in500 out500", [&] { evaluateAndWait(view, dragInRegion(first, at(first, ".x+" + at(first, ".w") + "-2"), at(first, ".y+" + at(first, ".h") + "*0.7"), -1920)); }));
    ASSERT_TRUE(step("trim start", "960-5760@960 in500 out500", [&] { evaluateAndWait(view, dragInRegion(first, at(first, ".x+2"), at(first, ".y+" + at(first, ".h") + "*0.7"), 960)); }));
    ASSERT_TRUE(step("duplicate", "5760-10560@960 in500 out500", [&] { key("d", true); }));
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:15360}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='5.1.1'"));
    key("c", true);
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("clipboard.getText"))["text"].toString().contains("tarnvelle.regions"); }, 30000));
    ASSERT_TRUE(step("paste", "15360-20160@960 in500 out500", [&] { key("v", true); }));
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:7680}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='3.1.1'"));
    evaluateAndWait(view, "window.__tarnvelleRegions.select([])");
    ASSERT_TRUE(step("split", "7680-10560@2880 in0 out500", [&] { key("s"); }));
    // Dragged a bar and a half right, the first region covers the split's left piece and cuts the head off its right one.
    ASSERT_TRUE(step("move over", "8640-10560@3840 in0 out500", [&] { evaluateAndWait(view, dragInRegion(first, at(first, ".x+" + at(first, ".w") + "/2"), at(first, ".y+" + at(first, ".h") + "*0.7"), 2880)); }));
    EXPECT_EQ(listOf(view, "regions.getAll").size(), 3) << states.back();
    // The pasted region's gain handle dragged up 24 pixels (a quarter of a decibel each), then the region cut and pasted at bar 7.
    juce::String pasted;
    for (const auto& r : listOf(view, "regions.getAll"))
        if ((int) r["start"]["ticks"] == 15360)
            pasted = r["id"].toString();
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + pasted + "'])");
    ASSERT_TRUE(step("gain", "15360-20160@960 in500 out500 g6", [&] {
        evaluateAndWait(view, "{const c=document.querySelector('[data-testid=lanes]');const r=c.getBoundingClientRect();"
                              "const w=window.__tarnvelleRegions.waveBox('" + pasted + "');const x=r.left+w.x+w.w/2,y=r.top+w.y+4;"
                              "const at=(py)=>({bubbles:true,button:0,pointerId:1,clientX:x,clientY:py});"
                              "c.dispatchEvent(new PointerEvent('pointerdown',at(y)));"
                              "for(let i=1;i<=8;i++)c.dispatchEvent(new PointerEvent('pointermove',at(y-3*i)));"
                              "c.dispatchEvent(new PointerEvent('pointerup',at(y-24)));}");
    }));
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:23040}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='7.1.1'"));
    ASSERT_TRUE(step("cut", "8640-10560@3840 in0 out500", [&] { key("x", true); }));
    EXPECT_EQ(listOf(view, "regions.getAll").size(), 2) << states.back();
    ASSERT_TRUE(step("paste after the cut", "23040-27840@960 in500 out500 g6", [&] { key("v", true); }));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-edit-chain.png"));

    // Undone step by step, each back to what the engine held before it; then redone.
    for (int i = (int) labels.size() - 1; i >= 0; --i)
    {
        key("z", true);
        EXPECT_TRUE(pumpUntil([&] { return regionState(view) == states[(size_t) i]; }, 30000))
            << "undo of " << labels[(size_t) i] << "\n  now:  " << regionState(view) << "\n  want: " << states[(size_t) i];
        ASSERT_TRUE(pumpUntil([&] { return pageRegionState(view) == regionState(view); }, 30000));
    }
    for (size_t i = 0; i < labels.size(); ++i)
    {
        key("Z", true, true);
        EXPECT_TRUE(pumpUntil([&] { return regionState(view) == states[i + 1]; }, 30000))
            << "redo of " << labels[i] << "\n  now:  " << regionState(view) << "\n  want: " << states[i + 1];
        ASSERT_TRUE(pumpUntil([&] { return pageRegionState(view) == regionState(view); }, 30000));
    }

    // Saved, a new session, and the file opened again: the engine holds what was left.
    ASSERT_TRUE(saveSession(view, "Edited", false));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").isEmpty(); }, 30000)) << "a new, empty session";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true"));
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    EXPECT_TRUE(pumpUntil([&] { return regionState(view) == states.back(); }, 30000)) << "\n  now:  " << regionState(view) << "\n  want: " << states.back();
    EXPECT_TRUE(pumpUntil([&] { return pageRegionState(view) == states.back(); }, 30000));
    window.reset();
}

// Two regions one above the other, both selected, dragged down a track and
// back up: each lands where the one below (or above) it was, and none is cut
// by the other on the way, nor when undone and redone.
TEST(ArrangeInApplication, StackedRegionsDraggedAcrossTracksTogetherKeepEachOther)
{
    TempFolder folder;
    const auto wav = writeStereoWav(folder / "Pad.wav", 48000.0, 16, 4 * 48000, [](int i) { return 0.25f * std::sin((float) i * 0.01f); });
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(addAudioTrackFromPage(view, n));
    const auto rows = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=track-row]')].map(r=>r.dataset.trackId);");
    ASSERT_EQ(rows.size(), 3);
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'pad'}"))["success"]);
    for (const auto& [id, row] : { std::pair { "upper", 0 }, std::pair { "lower", 1 } })
        pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + rows[row].toString() + "',regionId:'" + id + "',clipId:'pad',startTicks:0,endTicks:3840}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 10000));

    // Which row each region lies on as the engine holds it ("gone" when it is not there).
    const auto placed = [&] {
        juce::String out;
        for (const auto* id : { "upper", "lower" })
        {
            const auto r = engineRegion(view, id);
            out << id << "@" << (r.isObject() ? juce::String(rows.indexOf(r["trackId"])) + ":" + juce::String((int) r["start"]["ticks"]) + "-" + juce::String((int) r["end"]["ticks"]) : juce::String("gone")) << " ";
        }
        return out.trim();
    };
    const auto dragRows = [&](int by) {
        evaluateAndWait(view, "{const c=document.querySelector('[data-testid=lanes]');const r=c.getBoundingClientRect();"
                              "const u=window.__tarnvelleRegions.waveBox('upper');const l=window.__tarnvelleRegions.waveBox('lower');"
                              "const dy=(l.y-u.y)*(" + juce::String(by) + ");const x=r.left+u.x+u.w/2,y=r.top+u.y+u.h/2;"
                              "const at=(py)=>({bubbles:true,button:0,pointerId:1,clientX:x,clientY:py});"
                              "c.dispatchEvent(new PointerEvent('pointerdown',at(y)));"
                              "for(let i=1;i<=8;i++)c.dispatchEvent(new PointerEvent('pointermove',at(y+dy*i/8)));"
                              "c.dispatchEvent(new PointerEvent('pointerup',at(y+dy)));}");
    };
    const auto key = [&](const juce::String& k, bool shift) {
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:true,shiftKey:" + (shift ? "true" : "false") + ",bubbles:true}))");
    };
    const auto showsRows = [&](int upperRow, int lowerRow) {
        return pageSays(view, "(()=>{const l=window.__tarnvelleRegions.regions();const t=(id)=>l.find(r=>r.id===id)?.trackId;"
                              "return l.length===2&&t('upper')==='" + rows[upperRow].toString() + "'&&t('lower')==='" + rows[lowerRow].toString() + "';})()", 20000);
    };
    const auto atStart = juce::String("upper@0:0-3840 lower@1:0-3840");
    const auto down = juce::String("upper@1:0-3840 lower@2:0-3840");
    ASSERT_EQ(placed(), atStart);

    evaluateAndWait(view, "window.__tarnvelleRegions.select(['upper','lower'])");
    dragRows(1);
    EXPECT_TRUE(pumpUntil([&] { return placed() == down; }, 30000)) << placed();
    ASSERT_TRUE(showsRows(1, 2));
    EXPECT_FALSE(pageSays(view, "document.querySelector('[data-testid=notices]').textContent.includes('not found')", 500));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-stack-moved-down.png"));

    key("z", false);
    EXPECT_TRUE(pumpUntil([&] { return placed() == atStart; }, 30000)) << "undone: " << placed();
    ASSERT_TRUE(showsRows(0, 1));
    key("Z", true);
    EXPECT_TRUE(pumpUntil([&] { return placed() == down; }, 30000)) << "redone: " << placed();
    ASSERT_TRUE(showsRows(1, 2));

    // And back up a track, the upper one going first.
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['upper','lower'])");
    dragRows(-1);
    EXPECT_TRUE(pumpUntil([&] { return placed() == atStart; }, 30000)) << "dragged up: " << placed();
    ASSERT_TRUE(showsRows(0, 1));
    key("z", false);
    EXPECT_TRUE(pumpUntil([&] { return placed() == down; }, 30000)) << "undone: " << placed();
    window.reset();
}

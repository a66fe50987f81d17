// The page inside the real application on the virtual display: tracks made
// from the page exist in the engine, playback started and stopped from the
// page moves the engine's transport and the page's meters, and what the
// engine reports back through the bridge matches what the page shows.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/PluginEditorWindow.h"

#include "tests/support/TempFolder.h"
#include "PacedTestDevice.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::File writeTone(TempFolder& folder)
{
    return writeStereoWav(folder / "tone.wav", 44100.0, 16, 44100 * 2, [](int i) {
        return 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f * (float) i / 44100.0f);
    });
}
} // namespace

TEST(PageInApplication, TwoTracksFromThePagePlayForASecondAndTheEngineAgrees)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();

    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'")) << "the page opened its session";
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===0"));

    // Two tracks from the page's own buttons.
    for (int n = 1; n <= 2; ++n)
    {
        ASSERT_TRUE(addAudioTrackFromPage(view, n));
    }
    const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
    ASSERT_TRUE(tracks.isArray()) << juce::JSON::toString(tracks);
    ASSERT_EQ(tracks.size(), 3) << "two tracks and the master";
    EXPECT_EQ(tracks[2]["type"].toString(), "master");
    const auto shownNames = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=track-name]')].map(e=>e.textContent);");
    EXPECT_EQ(shownNames[0].toString(), tracks[0]["name"].toString());
    EXPECT_EQ(shownNames[1].toString(), tracks[1]["name"].toString());

    // A tone on the first track, so the meters have something to show.
    TempFolder folder;
    const auto tone = writeTone(folder);
    const auto trackId = tracks[0]["id"].toString();
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"));
    ASSERT_TRUE(imported.isObject() && (bool) imported["success"]) << juce::JSON::toString(imported);
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startMillis:0,endMillis:2000}"));
    // Loop the tone's two seconds: ALSA's null device is not paced, so the
    // position runs far faster than real time.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    evaluateAndWait(view, "window.__loud=false;tarnvelle.on('meterFrame',d=>{if(d&&Array.isArray(d.tracks)&&d.tracks.some(t=>t.peakL>0))window.__loud=true;});");

    // Play from the page, for one second of the transport.
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='true'"));
    // The page opened the session's audio devices once its session was open.
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    {
        bool advanced = false;
        pumpUntil([&] {
            const auto playing = pageScriptResult(view, bridgeCallScript("transport.getState"));
            advanced = advanced || (double) playing["position"]["millis"] >= 1000.0;
            return advanced && pageSays(view, "window.__loud===true", 50);
        }, 30000);
        EXPECT_TRUE(advanced) << "the transport ran a second";
        EXPECT_TRUE(pageSays(view, "window.__loud===true")) << "meter frames carry the tone";
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-playing.png"));
        evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
        pumpUntil([] { return false; }, 300);
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-mixer.png"));
        evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
    }

    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='false'"));
    // The engine's stopped position, read back through the bridge, is the one the page shows.
    pumpUntil([] { return false; }, 500); // the main timer's next transport push
    const auto state = pageScriptResult(view, bridgeCallScript("transport.getState"));
    EXPECT_FALSE((bool) state["isPlaying"]);
    EXPECT_EQ((double) state["position"]["ticks"], 0.0) << "stop returns to the start";
    const auto ticks = juce::roundToInt((double) state["position"]["ticks"]);
    const auto bars = juce::String(ticks / 3840 + 1) + "." + juce::String(ticks % 3840 / 960 + 1) + "." + juce::String(ticks % 960 / 240 + 1);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='" + bars + "'"))
        << "the engine stopped at " << bars;
    EXPECT_EQ(pageScriptResult(view, bridgeCallScript("tracks.getAll")).size(), 3);
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200))
        << "the page showed no error";
    window.reset();
}

namespace
{
// The bus's peak over ten meter reads while the tone loops: each read holds
// the maxima since the previous read by anyone (the main timer reads too), and
// a change of the mix rebuilds the playback graph, so a single read can fall
// between blocks.
double busPeak(webview::WebView& view, const juce::String& busId)
{
    double peak = 0.0;
    for (int i = 0; i < 10; ++i)
    {
        pumpUntil([] { return false; }, 50);
        const auto levels = pageScriptResult(view, bridgeCallScript("metering.getLevels"));
        if (levels["tracks"].getArray() == nullptr)
            continue;
        for (const auto& level : *levels["tracks"].getArray())
            if (level["trackId"].toString() == busId)
                peak = juce::jmax(peak, (double) level["peakL"], (double) level["peakR"]);
    }
    return peak;
}

// The bus level once the mix settled after a change: two readings in a row
// that agree, so neither a ramp nor a device thread starved for a moment on a
// busy machine is taken for the level.
double settledBusPeak(webview::WebView& view, const juce::String& busId)
{
    double previous = -1.0, peak = 0.0;
    pumpUntil([&] {
        previous = std::exchange(peak, busPeak(view, busId));
        return peak > 0.05 && std::abs(peak - previous) <= 0.01 * peak;
    }, 60000);
    return peak;
}

juce::String clickIn(const juce::String& stripSelector, const juce::String& control)
{
    return "document.querySelector('" + stripSelector + " [data-testid=" + control + "]').click()";
}
} // namespace

TEST(PageInApplication, TwoTonesSentToABusFromThePageSumThereAndPreFaderSendsIgnoreTheFaders)
{
    // Paced in real time: the null device renders as fast as it can, and on a
    // busy machine its thread starved the page's calls for minutes.
    PacedTestDevice paced({ "Paced Mix", "Mix" });
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting("Paced Mix"); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    for (int n = 1; n <= 2; ++n)
    {
        ASSERT_TRUE(addAudioTrackFromPage(view, n));
    }
    const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
    ASSERT_EQ(tracks.size(), 3);
    const juce::String ids[] = { tracks[0]["id"].toString(), tracks[1]["id"].toString() };

    // The bus and the two sends from the mixer's own controls.
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    evaluateAndWait(view, "{const n=document.querySelector('[data-testid=bus-name]');n.value='Reverb';"
                          "document.querySelector('[data-testid=add-bus]').click();}");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=strip].bus').length===1"));
    // JSON texts at the top level are objects or arrays for the framework's reader.
    const auto busId = pageScriptResult(view, "return [document.querySelector('[data-testid=strip].bus').dataset.trackId];")[0].toString();
    ASSERT_TRUE(busId.isNotEmpty());
    for (auto& id : ids)
    {
        const auto strip = "[data-testid=strip][data-track-id=\"" + id + "\"]";
        evaluateAndWait(view, "{const s=document.querySelector('" + strip + " [data-testid=add-send]');s.value='" + busId
                                  + "';s.dispatchEvent(new Event('change'));}");
        ASSERT_TRUE(pageSays(view, "document.querySelectorAll('" + strip + " [data-testid=send]').length===1"))
            << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("sends.getAll")));
    }
    const auto sends = pageScriptResult(view, bridgeCallScript("sends.getAll"));
    ASSERT_EQ(sends.size(), 2) << juce::JSON::toString(sends);
    for (auto& send : *sends.getArray())
    {
        EXPECT_EQ(send["destinationTrackId"].toString(), busId);
        EXPECT_FALSE((bool) send["preFader"]);
    }

    TempFolder folder;
    const auto tone = writeTone(folder);
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"));
    ASSERT_TRUE(imported.isObject() && (bool) imported["success"]) << juce::JSON::toString(imported);
    for (auto& id : ids)
        pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + id + "',clipId:'tone',startMillis:0,endMillis:2000}"));

    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    ASSERT_TRUE(pumpUntil([&] { return busPeak(view, busId) > 0.05; }, 30000)) << "the bus hears its sends";

    // One send bypassed, then both: the bus holds the sum of the two equal tones.
    const auto firstSend = "[data-send-id=\"" + sends[0]["id"].toString() + "\"]";
    evaluateAndWait(view, clickIn(firstSend, "send-bypass"));
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("sends.getAll"))[0]["bypassed"]; }, 30000));
    const auto single = settledBusPeak(view, busId);
    evaluateAndWait(view, clickIn(firstSend, "send-bypass"));
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("sends.getAll"))[0]["bypassed"]; }, 30000));
    const auto both = settledBusPeak(view, busId);
    // Two mono tones of peak 0.5 through centred sends at the -3 dB pan law: 0.5 x 0.7071 each.
    EXPECT_NEAR(single, 0.3536, 0.01);
    EXPECT_NEAR(both, 2.0 * single, 0.03 * both) << "single " << single << ", both " << both;

    // Pre-fader sends keep the bus level when the tracks' faders go all the way down.
    for (auto& send : *sends.getArray())
        evaluateAndWait(view, clickIn("[data-send-id=\"" + send["id"].toString() + "\"]", "send-prefader"));
    ASSERT_TRUE(pumpUntil([&] {
        const auto now = pageScriptResult(view, bridgeCallScript("sends.getAll"));
        return (bool) now[0]["preFader"] && (bool) now[1]["preFader"];
    }, 30000));
    for (auto& id : ids)
        pageScriptResult(view, bridgeCallScript("tracks.setGain", "{trackId:'" + id + "',gainDb:-100}"));
    ASSERT_TRUE(pumpUntil([&] { return (double) pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + ids[1] + "'}"))["faderGain"] <= -60.0; }, 30000));
    const auto preFader = settledBusPeak(view, busId);
    EXPECT_NEAR(preFader, both, 0.03 * both) << "pre-fader sends ignore the faders";

    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-mixer-routing.png"));
    EXPECT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=strip].bus').length===1"
                               "&&document.querySelectorAll('[data-testid=send-section]:not([hidden]) [data-testid=send]').length===2"))
        << "the mixer shows the bus strip and the send sections";
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";
    window.reset();
}

// A dropped WAV becomes a region with a drawn waveform; S splits it and
// Ctrl+Z joins it again in the engine; the session saved to a file, replaced
// by a new one and opened from Open Recent has the same regions and markers.
TEST(PageInApplication, ADroppedFileIsEditedUndoneSavedAndOpenedAgain)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view));

    TempFolder folder;
    const auto tone = writeTone(folder);
    const auto drop = pageScriptResult(view, "const r=document.querySelector('[data-testid=lanes]').getBoundingClientRect();"
                                       "return {x:Math.round(r.left+20),y:Math.round(r.top+30)};");
    window->handleNativeFileDrag("drop", juce::StringArray { tone.getFullPathName() }, (int) drop["x"], (int) drop["y"]);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1&&!!window.__tarnvelleRegions.regions()[0].peaksFile", 30000))
        << "the drop became a region with peaks";
    // Waveform pixels in the middle of the region.
    ASSERT_TRUE(pageSays(view, "(()=>{const r=window.__tarnvelleRegions.regions()[0];const b=window.__tarnvelleRegions.waveBox(r.id);"
                               "const d=document.querySelector('[data-testid=lanes]').getContext('2d').getImageData(Math.round(b.x+b.w/2),Math.ceil(b.y),1,Math.floor(b.h)).data;"
                               "let lit=0;for(let i=0;i<d.length;i+=4)if(d[i]>170&&d[i+1]>170&&d[i+2]>170)lit++;return lit>4;})()", 30000))
        << "the waveform is drawn";
    // The web view starts the page's worker (a blob script from the page's
    // own scheme) and lets it fetch the page's files: the waveform above was
    // fetched and read there, not on the page's thread.
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.peaksReadIn()==='worker'", 30000))
        << pageScriptResult(view, "return window.__tarnvelleRegions.peaksReadIn();").toString();
    const auto first = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    ASSERT_EQ(first.size(), 1);

    const auto key = [&](const juce::String& k, bool ctrl = false, bool shift = false) {
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:" + (ctrl ? "true" : "false")
                                  + ",shiftKey:" + (shift ? "true" : "false") + ",bubbles:true}))");
    };
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:960}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='1.2.1'"));
    evaluateAndWait(view, "window.__tarnvelleRegions.select([window.__tarnvelleRegions.regions()[0].id])");
    key("s");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 2; }, 30000)) << "S split the region";
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()"));
    key("z", true);
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000)) << "Ctrl+Z joined it";
    const auto joined = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (const auto* k : { "id", "trackId", "clipId" })
        EXPECT_EQ(joined[0][k].toString(), first[0][k].toString()) << k;
    EXPECT_EQ(juce::JSON::toString(joined[0]["start"]), juce::JSON::toString(first[0]["start"]));
    EXPECT_EQ(juce::JSON::toString(joined[0]["end"]), juce::JSON::toString(first[0]["end"]));

    key("m");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("markers.getAll")).size() == 1; }, 30000));
    const auto savedRegions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    const auto savedMarkers = pageScriptResult(view, bridgeCallScript("markers.getAll"));

    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Drop test';document.querySelector('[data-testid=dialog-ok]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('/Drop test/Drop test.tvs')")) << "saved";

    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 0; }, 30000)) << "a new, empty session";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true")) << "the new session is open";

    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"))
        << juce::JSON::toString(pageScriptResult(view, "const d=(await tarnvelle.call('fs.getAppSupportDir',{}));const v=d.result||d;const p=v.path+'/sessions-index.json';"
                                                 "const e=await tarnvelle.call('fs.fileExists',{path:p});const f=await fetch('tarnvelle/localjson/'+encodeURIComponent(p));"
                                                 "return [document.querySelector('[data-testid=notices]').textContent,p,e,f.status,await f.text()];"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == savedRegions.size(); }, 30000));
    const auto reopened = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (int i = 0; i < savedRegions.size(); ++i)
        for (const auto* k : { "id", "trackId", "clipId", "start", "end", "clipStartOffset", "fadeIn", "fadeOut" })
            EXPECT_EQ(juce::JSON::toString(reopened[i][k]), juce::JSON::toString(savedRegions[i][k])) << k;
    const auto markersNow = pageScriptResult(view, bridgeCallScript("markers.getAll"));
    EXPECT_EQ(juce::JSON::toString(markersNow), juce::JSON::toString(savedMarkers));
    window.reset();
}

TEST(PageInApplication, AnEqPutOnATrackFromTheBrowserOpensItsWindowWhichReachesReady)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view));

    // The browser's row, double-clicked, goes on the selected track.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=EQ]')", 30000)) << "the catalog is shown";
    evaluateAndWait(view, "document.querySelector('[data-plugin-type=EQ]').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=insert-slot]').length===1", 30000)) << "the EQ is in the rack";
    const auto inserts = pageScriptResult(view, bridgeCallScript("inserts.getAll"));
    ASSERT_EQ(inserts.size(), 1) << juce::JSON::toString(inserts);
    const auto insertId = inserts[0]["id"].toString();
    EXPECT_EQ(inserts[0]["pluginType"].toString(), "EQ");

    // A double-click on its name opens its window, whose page draws its controls and reports ready.
    evaluateAndWait(view, "document.querySelector('[data-testid=insert-slot] .insert-name').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    auto& manager = window->getInsertManager();
    ASSERT_TRUE(pumpUntil([&] { return manager.getEditorWindow(insertId) != nullptr; }, 30000)) << "the window opened";
    EXPECT_TRUE(pumpUntil([&] {
        auto* editor = manager.getEditorWindow(insertId);
        return editor != nullptr && editor->surfaceReady;
    }, 30000)) << "the window's page reported ready";
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";
    window.reset();
}

// Writing automation from the page inside the real application on the
// virtual display: a touch pass made by dragging a track's volume slider
// while the transport runs leaves its final lane in the engine, and the test
// plug-in that moves its own parameter inside gestures, its native editor open
// and the parameter armed for writing, leaves an INSERT lane.
#include "app/window/MainWindow.h"
#include "audioengine/plugins/PluginManager.h"
#include "engine/EngineManager.h"
#include "audioengine/plugins/Plugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/model/AudioTrack.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"

#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"

#include <TestPluginPaths.h>
#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::String addAudioTrack(webview::WebView& view)
{
    if (! addAudioTrackFromPage(view))
        return {};
    return pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
}

// Top-level values come back inside an object: the JSON reader takes only objects and arrays.
bool setMode(webview::WebView& view, const juce::String& trackId, const juce::String& mode)
{
    return (bool) pageScriptResult(view, "return {ok: await window.__tarnvelleAutomation.setMode('" + trackId + "','" + mode + "')};")["ok"];
}

void play(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='true'");
}

void stop(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='false'");
}

bool settled(webview::WebView& view)
{
    return (bool) pageScriptResult(view, "await window.__tarnvelleAutomationWriter.settled();return {ok: true};")["ok"];
}

juce::var laneWith(const juce::var& lanes, const juce::String& type)
{
    if (auto* list = lanes.getArray())
        for (const auto& lane : *list)
            if (lane["target"]["type"].toString() == type)
                return lane;
    return {};
}
} // namespace

TEST(AutomationWriteInApplication, ATouchPassDraggedOnTheVolumeSliderLeavesItsFinalLaneInTheEngine)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto trackId = addAudioTrack(view);
    ASSERT_TRUE(trackId.isNotEmpty());
    ASSERT_TRUE(setMode(view, trackId, "touch"));
    ASSERT_EQ(pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["automationMode"].toString(), "touch");

    play(view);
    // Held, moved in twelve steps a frame or more apart, let go.
    evaluateAndWait(view, "window.__dragDone=false;(async()=>{const s=document.querySelector('[data-testid=track-row] [data-testid=gain]');"
                          "s.dispatchEvent(new PointerEvent('pointerdown',{bubbles:true,pointerId:1}));"
                          "for(let i=1;i<=12;i++){await new Promise(r=>setTimeout(r,60));s.value=String(-30+i*2);s.dispatchEvent(new Event('input',{bubbles:true}));}"
                          "s.dispatchEvent(new PointerEvent('pointerup',{bubbles:true,pointerId:1}));s.dispatchEvent(new Event('change',{bubbles:true}));"
                          "window.__dragDone=true;})();");
    ASSERT_TRUE(pageSays(view, "window.__dragDone===true", 30000));
    ASSERT_TRUE(settled(view));
    stop(view);

    const auto lanes = pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}"));
    const auto lane = laneWith(lanes, "TRACK");
    ASSERT_TRUE(lane.isObject()) << juce::JSON::toString(lanes);
    EXPECT_EQ(lane["target"]["parameterId"].toString(), "volume");
    const auto* points = lane["points"].getArray();
    ASSERT_NE(points, nullptr);
    EXPECT_GE(points->size(), 3) << juce::JSON::toString(lane);
    bool reachedTop = false;
    for (const auto& p : *points)
        reachedTop = reachedTop || std::abs((double) p["value"] - (-6.0)) < 0.05;
    EXPECT_TRUE(reachedTop) << "the last value of the drag is in the lane: " << juce::JSON::toString(lane);
    // The page keeps the same lane, and the engine plays its curve again.
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleAutomation.lanes.lanes('" + trackId + "').some(l=>l.id==='" + lane["id"].toString() + "'&&l.points.length===" + juce::String(points->size()) + ")", 30000));
    window.reset();
}

TEST(AutomationWriteInApplication, TheGestureTestPluginWithItsEditorOpenAndArmedLeavesAnInsertLane)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto trackId = addAudioTrack(view);
    ASSERT_TRUE(trackId.isNotEmpty());

    // The test plug-in, published as if a scan had found it.
    juce::OwnedArray<juce::PluginDescription> found;
    auto& plugins = window->getEngineManager().getEngine().getPluginManager();
    for (auto* format : plugins.pluginFormatManager.getFormats())
        if (format->getName() == "VST3")
            format->findAllTypesForFile(found, tarnvelle::test::plugins::vst3("TestParameterChanger"));
    ASSERT_EQ(found.size(), 1);
    plugins.knownPluginList.addType(*found.getFirst());
    window->getPluginScanner().publishPluginSnapshot();

    const auto created = pageScriptResult(view, bridgeCallScript("inserts.create", "{trackId:'" + trackId + "',pluginType:" + juce::JSON::toString(found.getFirst()->createIdentifierString()) + ",insertId:'changer'}"));
    ASSERT_TRUE((bool) created["loading"]) << juce::JSON::toString(created);
    ASSERT_TRUE(pumpUntil([&] { return window->getInsertManager().getInsertById("changer").isObject(); }, 30000));

    // The switch that starts the plug-in and the parameter it moves inside gestures, by their engine ids.
    juce::String runId, gestureId;
    auto* plugin = window->getInsertManager().findPluginById("changer");
    ASSERT_NE(plugin, nullptr);
    for (auto* parameter : plugin->getAutomatableParameters())
    {
        if (parameter->getParameterName() == "Timer with gesture")
            gestureId = parameter->paramID;
        if (parameter->getParameterName() == "Run")
            runId = parameter->paramID;
    }
    ASSERT_TRUE(gestureId.isNotEmpty() && runId.isNotEmpty());

    pageScriptResult(view, bridgeCallScript("inserts.setAutomationEnabledParams", "{insertId:'changer',parameterIds:['" + gestureId + "']}"));
    const auto target = "{type:'INSERT',insertId:'changer',parameterId:'" + gestureId + "'}";
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleAutomation.lanes.targetsOf('" + trackId + "').some(t=>t.target.insertId==='changer')", 30000))
        << "the page offers the parameter for automation";
    evaluateAndWait(view, "window.__tarnvelleAutomation.lanes.setArmedForWriting('" + trackId + "'," + target + ",true)");
    ASSERT_TRUE(setMode(view, trackId, "latch"));

    evaluateAndWait(view, "window.__gestures=[];tarnvelle.on('insertAutomationRequest',d=>window.__gestures.push(d));");
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("inserts.openEditor", "{insertId:'changer'}"))["opened"]);
    ASSERT_TRUE(pumpUntil([&] { return window->getInsertManager().getGestureRelay("changer") != nullptr; }, 60000)) << "the editor never attached";

    play(view);
    pageScriptResult(view, bridgeCallScript("inserts.setParameter", "{insertId:'changer',paramId:'" + runId + "',value:1}"));
    ASSERT_TRUE(pageSays(view, "window.__gestures.some(g=>g.kind==='gestureBegin'&&g.parameterId==='" + gestureId + "')", 30000))
        << "the relay reported the plug-in's gestures: " << juce::JSON::toString(pageScriptResult(view, "return window.__gestures.slice(0,12);"));
    pumpUntil([] { return false; }, 800);
    pageScriptResult(view, bridgeCallScript("inserts.setParameter", "{insertId:'changer',paramId:'" + runId + "',value:0}"));
    stop(view);
    ASSERT_TRUE(settled(view));

    const auto lanes = pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}"));
    const auto lane = laneWith(lanes, "INSERT");
    ASSERT_TRUE(lane.isObject()) << juce::JSON::toString(lanes);
    EXPECT_EQ(lane["target"]["insertId"].toString(), "changer");
    EXPECT_EQ(lane["target"]["parameterId"].toString(), gestureId);
    const auto* points = lane["points"].getArray();
    ASSERT_NE(points, nullptr);
    EXPECT_GE(points->size(), 2) << juce::JSON::toString(lane);
    window.reset();
}

// After a Touch pass the stopped engine kept the pass's last written value
// (-22 dB here) while the lane, which returns to where it was when the
// fader is let go, gives another value at the play head: the header showed
// the written value, the lane its own, and playing from there sounded the
// lane's. Stopped, the engine rests at the lane's value at the play head,
// wherever that is moved, and the header and the lane show that value.
TEST(AutomationWriteInApplication, AfterATouchPassTheHeaderAndTheLaneShowTheEnginesValueAtThePlayHead)
{
    CapturedDevice device;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(CapturedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    const auto trackId = addAudioTrack(view);
    ASSERT_TRUE(trackId.isNotEmpty());
    ASSERT_TRUE(setMode(view, trackId, "touch"));
    play(view);
    // From 0 dB down to -22 dB in twelve steps, let go: the lane returns to 0 dB.
    evaluateAndWait(view, "window.__dragDone=false;(async()=>{const s=document.querySelector('[data-testid=track-row] [data-testid=gain]');"
                          "s.dispatchEvent(new PointerEvent('pointerdown',{bubbles:true,pointerId:1}));"
                          "for(let i=1;i<=12;i++){await new Promise(r=>setTimeout(r,60));s.value=String(-10-i);s.dispatchEvent(new Event('input',{bubbles:true}));}"
                          "s.dispatchEvent(new PointerEvent('pointerup',{bubbles:true,pointerId:1}));s.dispatchEvent(new Event('change',{bubbles:true}));"
                          "window.__dragDone=true;})();");
    ASSERT_TRUE(pageSays(view, "window.__dragDone===true", 30000));
    ASSERT_TRUE(settled(view));
    stop(view);
    const auto lane = laneWith(pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}")), "TRACK");
    ASSERT_TRUE(lane.isObject());
    const auto* points = lane["points"].getArray();
    ASSERT_NE(points, nullptr);
    ASSERT_GE(points->size(), 4);

    // The track's lanes shown (A on the selected track), for the lane's readout.
    evaluateAndWait(view, "document.querySelector('[data-testid=track-row]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=lane-readout]')", 30000));

    struct Shown
    {
        double engine = 0, header = 0, lane = 0, ticks = -1;
    };
    const auto shown = [&] {
        const auto r = pageScriptResult(view, "return {header:document.querySelector('[data-testid=track-row] .gain-label').textContent,"
                                              "lane:document.querySelector('[data-testid=lane-readout]').textContent,"
                                              "ticks:window.__tarnvelleTimeline.playheadTicks()};");
        Shown s;
        s.engine = (double) pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["faderGain"];
        s.header = r["header"].toString().retainCharacters("+-.0123456789").getDoubleValue();
        s.lane = r["lane"].toString().retainCharacters("+-.0123456789").getDoubleValue();
        s.ticks = (double) r["ticks"];
        return s;
    };
    const auto agreeAt = [&](double ticks, double expectedDb) {
        Shown s;
        const bool agreed = pumpUntil([&] {
            s = shown();
            return std::abs(s.ticks - ticks) < 1.0 && std::abs(s.engine - expectedDb) < 0.06 && std::abs(s.header - expectedDb) < 0.06
                   && std::abs(s.lane - expectedDb) < 0.06;
        }, 10000);
        EXPECT_TRUE(agreed) << "at " << ticks << " ticks the lane gives " << expectedDb << " dB: engine " << s.engine << ", header " << s.header
                            << ", lane " << s.lane << " (play head " << s.ticks << ")";
    };
    // Stopped where the play started, before the pass: the lane's first value, 0 dB, not the written -22 dB.
    agreeAt(0.0, (double) (*points)[0]["value"]);
    // Moved while stopped to half-way between two points of the pass.
    const auto& a = (*points)[2];
    const auto& b = (*points)[3];
    const double ta = (double) a["position"]["ticks"], tb = (double) b["position"]["ticks"];
    const double mid = std::round((ta + tb) / 2.0);
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:" + juce::String(mid) + "}"));
    // Fader positions are joined in a straight line: the value half-way in dB, from the engine's own curve.
    auto* track = window->getEngineManager().findTrackById(trackId);
    ASSERT_NE(track, nullptr);
    auto* volume = track->getVolumePlugin();
    ASSERT_NE(volume, nullptr);
    const auto expected = (double) audioengine::volumeFaderPositionToDB(volume->volParam->getCurve().getValueAt(
        audioengine::TimePosition::fromSeconds(window->getEngineManager().ticksToTime(mid)), 0.0f));
    EXPECT_NE(std::round(expected * 10.0), std::round((double) (*points)[points->size() - 2]["value"] * 10.0)) << "a value other than the last written";
    agreeAt(mid, expected);
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}

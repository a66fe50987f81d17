// The automation window and a volume lane inside the real application on the
// virtual display: the window opened with Ctrl+Shift+A lists the selected
// track's targets and its "Clear lane" removes the lane from the engine; and
// a lane from -60 dB to 0 dB over two seconds on a track playing a tone
// turns the meters down by what the page itself evaluates for the lane.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "windows/MidiEditorWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
// A lane of the track's volume committed through the page's own lane keeper,
// as drawing it would; points are [seconds, dB] at the session's 120 bpm.
juce::String drawVolumeLane(const juce::String& trackId, const juce::String& points)
{
    return "const a=window.__tarnvelleAutomationWindow;"
           "const lane=a.lanes.createLane('" + trackId + "',{type:'TRACK',parameterId:'volume'});"
           "lane.points=" + points + ".map(([s,v])=>({position:{ticks:Math.round(s*1920),millis:s*1000},value:v}));"
           "const ok=await a.lanes.commit(lane,'Draw volume');"
           "return {ok,laneId:lane.id};";
}

juce::File writeTone(TempFolder& folder, double seconds)
{
    return writeStereoWav(folder / "tone.wav", 44100.0, 24, (int) (seconds * 44100.0), [](int i) {
        return 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * 441.0f * (float) i / 44100.0f);
    });
}
} // namespace

TEST(AutomationWindowInApplication, OpensWithTheTracksTargetsAndItsClearLaneEmptiesTheLaneInTheEngine)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    ASSERT_TRUE(trackId.isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=track-row]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleAutomationWindow.state().trackId==='" + trackId + "'", 30000)) << "the track is selected";

    const auto drawn = pageScriptResult(view, drawVolumeLane(trackId, "[[0,-12],[1,-6],[2,0]]"));
    ASSERT_TRUE((bool) drawn["ok"]) << juce::JSON::toString(drawn);
    const auto laneId = drawn["laneId"].toString();
    ASSERT_EQ(pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}")).size(), 1);

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'A',code:'KeyA',ctrlKey:true,shiftKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("automation") != nullptr && openSurfaceWindow("automation")->revealed; }, 60000)) << "the window's page never reported ready";
    juce::Component::SafePointer<MidiEditorWindow> palette(openSurfaceWindow("automation"));
    EXPECT_EQ(palette->getWidth(), 300);
    EXPECT_EQ(palette->getHeight(), 460);
    auto& page = *palette->webView;

    // The window lists what the main page offers for the track, grouped, with the lane on the volume row.
    const auto offered = pageScriptResult(view, "return window.__tarnvelleAutomationWindow.lanes.targetsOf('" + trackId + "').map(t=>t.label);");
    ASSERT_TRUE(offered.isArray() && offered.size() >= 3) << juce::JSON::toString(offered);
    ASSERT_TRUE(pageSays(page, "document.querySelectorAll('[data-testid=automation-target]').length===" + juce::String(offered.size()), 30000))
        << juce::JSON::toString(pageScriptResult(page, "return [...document.querySelectorAll('[data-testid=automation-target]')].map(e=>e.dataset.label);"));
    const auto shown = pageScriptResult(page, "return [...document.querySelectorAll('[data-testid=automation-target]')].map(e=>e.dataset.label);");
    EXPECT_EQ(juce::JSON::toString(shown), juce::JSON::toString(offered));
    EXPECT_TRUE(pageSays(page, "!!document.querySelector('.aw-group[data-group=track] [data-lane=\"" + laneId + "\"]')"));

    // The menu closes when the window loses the keyboard, which other tests'
    // windows on the shared display may take at any moment: it is opened
    // again until its "Clear lane" is clicked.
    const auto clickClearOrOpenTheMenu = "(()=>{const item=document.querySelector('[data-testid=action-clear]');"
                                         "if(item)item.click();"
                                         "else document.querySelector('[data-lane=\"" + laneId + "\"] [data-testid=target-actions]').click();})()";
    ASSERT_TRUE(pumpUntil([&] {
        evaluateAndWait(page, clickClearOrOpenTheMenu);
        return pageSays(page, "!document.querySelector('[data-lane=\"" + laneId + "\"]')", 3000);
    }, 60000)) << "the window's Clear lane: "
                << juce::JSON::toString(pageScriptResult(page, "return {menuOpen:!!document.querySelector('[data-testid=action-clear]'),"
                                                               "laneShown:!!document.querySelector('[data-lane=\"" + laneId + "\"]'),"
                                                               "focused:document.hasFocus(),modal:!!document.querySelector('[role=dialog],.modal:not([hidden])')};"))
                << " window showing: " << (palette != nullptr && palette->isShowing())
                << ", engine lanes: " << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}")));
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}")).size() == 0; }, 30000))
        << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}")));
    EXPECT_TRUE(pageSays(page, "!document.querySelector('[data-lane=\"" + laneId + "\"]')", 30000)) << "the window shows the lane gone";
    EXPECT_TRUE(pageSays(view, "!window.__tarnvelleAutomationWindow.lanes.lane('" + laneId + "')")) << "and so does the main page";

    // Closing from the window unchecks the View menu entry.
    evaluateAndWait(page, "document.querySelector('[data-testid=automation-close]').click()");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=view-menu-automation]').getAttribute('aria-checked')==='false'", 30000));
    window.reset();
}

namespace
{
// The track's loudest meter value over a run of meter frames while the loop
// plays, taken once frames from before the loop change have passed.
double loopPeak(webview::WebView& view, const juce::String& trackId, double startSeconds, double endSeconds)
{
    const auto startTicks = juce::roundToInt(startSeconds * 1920.0);
    const auto endTicks = juce::roundToInt(endSeconds * 1920.0);
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:" + juce::String(startTicks) + ",endTicks:" + juce::String(endTicks) + "}"));
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:" + juce::String(startTicks) + "}"));
    evaluateAndWait(view, "window.__frames=[];window.__framesOn=false;setTimeout(()=>{window.__framesOn=true;},150);");
    if (! pageSays(view, "window.__frames.length>=10", 20000))
        return -1.0;
    const auto frames = pageScriptResult(view, "return window.__frames.slice(-8);");
    std::vector<double> peaks;
    for (const auto& f : *frames.getArray())
        peaks.push_back((double) f);
    std::sort(peaks.begin(), peaks.end());
    return peaks[peaks.size() / 2];
}
} // namespace

TEST(AutomationWindowInApplication, AVolumeLaneFromMinus60To0DbTurnsTheMetersAsThePageEvaluatesIt)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // A stereo track: the tone reaches its meter without a pan law.
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Tone',channelCount:2}"))["id"].toString();
    ASSERT_TRUE(trackId.isNotEmpty());
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    TempFolder folder;
    const auto tone = writeTone(folder, 5.0);
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"));
    ASSERT_TRUE((bool) imported["success"]) << juce::JSON::toString(imported);
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startMillis:0,endMillis:5000}"));
    evaluateAndWait(view, "tarnvelle.on('meterFrame',d=>{if(!window.__framesOn||!d||!Array.isArray(d.tracks))return;"
                          "const t=d.tracks.find(x=>String(x.trackId)==='" + trackId + "');if(t)window.__frames.push(Math.max(t.peakL,t.peakR));});"
                          "window.__frames=[];window.__framesOn=false;");

    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000)) << "the page opened the session's devices";
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='true'"));

    // Loops 20 ms long that end on the moment measured: the null device is not
    // paced, so each meter frame holds many passes of the same stretch.
    const double window20 = 0.02;
    const auto reference = loopPeak(view, trackId, 1.0 - window20, 1.0);
    ASSERT_GT(reference, 0.1) << "the tone plays at the fader's 0 dB";

    // The lane starts one second in, so that its first point is measured on a held value too.
    const auto drawn = pageScriptResult(view, drawVolumeLane(trackId, "[[1,-60],[3,0]]"));
    ASSERT_TRUE((bool) drawn["ok"]) << juce::JSON::toString(drawn);
    const auto laneId = drawn["laneId"].toString();

    for (double t = 0.0; t <= 2.0; t += 0.5)
    {
        const auto at = 1.0 + t;
        // Wrapped in an array: a bare number is not a JSON document to the framework's parser.
        const auto shown = pageScriptResult(view, "const a=window.__tarnvelleAutomationWindow;return [a.valueAt(a.lanes.lane('" + laneId + "')," + juce::String(juce::roundToInt(at * 1920.0)) + ")];")[0];
        ASSERT_TRUE(shown.isDouble() || shown.isInt()) << juce::JSON::toString(shown);
        const auto shownDb = (double) shown;
        const auto peak = loopPeak(view, trackId, at - window20, at);
        ASSERT_GT(peak, 0.0) << "meter frames at " << t << " s";
        const auto meterDb = 20.0 * std::log10(peak / reference);
        EXPECT_NEAR(meterDb, shownDb, 1.0) << "at " << t << " s of the lane: the page shows " << shownDb << " dB";
    }
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    window.reset();
}

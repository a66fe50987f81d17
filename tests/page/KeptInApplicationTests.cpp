// What the user set stays set, inside the real application: quit and start
// again (or save and open again) and the recording latency with its shift,
// the meters' tap, the play head, the lanes shown, a bus's place and colour
// are back, and a clean save and quit asks nothing at the next start, also
// when the engine writes a time's last digits differently. A save while the
// selection plays once writes the loop as the user set it; a silent take is
// no longer said once a good take has recorded after it; an audio take over
// a loop is drawn on the loop while the play head cycles.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// A device paced in real time whose input hears its output 10 ms later,
// chosen as the saved driver so that the page's own start-up opens it.
struct LoopDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Kept";
    LoopDevice() : PacedTestDevice({ typeName, "Kept", 480 }) {}
};

std::unique_ptr<MainWindow> openOnLoopDevice()
{
    return openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopDevice::typeName); });
}

juce::String text(webview::WebView& view, const juce::String& expression)
{
    return pageScriptResult(view, "return [String(" + expression + ")];")[0].toString();
}

// The engine's tracks in order, a bus with its colour: "Audio 1|Verb #22c55e|Second".
juce::String trackOrder(webview::WebView& view)
{
    juce::StringArray names;
    const auto tracks = engineCall(view, "tracks.getAll");
    for (const auto& t : tracks.isArray() ? *tracks.getArray() : juce::Array<juce::var>())
        if (t["type"].toString() == "bus")
            names.add(t["name"].toString() + " #" + t["color"].toString().removeCharacters("#").toLowerCase().getLastCharacters(6));
        else if (t["type"].toString() != "master")
            names.add(t["name"].toString());
    return names.joinIntoString("|");
}

// Moves a number of the saved file's first region by a part in 10^13, as
// the engine's own arithmetic may when it works the time out again.
void nudgeFirstRegionEnd(const juce::File& file)
{
    auto doc = juce::JSON::parse(file);
    auto region = doc["regions"][0];
    ASSERT_TRUE(region["end"].isObject()) << file.loadFileAsString();
    const double millis = region["end"]["millis"];
    ASSERT_GT(millis, 0.0);
    region["end"].getDynamicObject()->setProperty("millis", millis * (1.0 + 1e-13));
    ASSERT_TRUE(file.replaceWithText(juce::JSON::toString(doc)));
    ASSERT_NE(juce::JSON::parse(file)["regions"][0]["end"]["millis"].toString(), juce::var(millis).toString());
}
} // namespace

TEST(KeptInApplication, WhatTheUserSetIsBackAfterASaveAQuitAndAStartAndNothingIsAsked)
{
    LoopDevice device;
    TempFolder folder;
    juce::File saved;
    juce::String second, busId;
    {
        auto window = openOnLoopDevice();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
        ASSERT_TRUE(startNewSession(view));
        ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));

        // The recording latency from the audio settings.
        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
        ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=latency-manual]')&&document.querySelector('[data-testid=latency-manual]').offsetParent!==null", 30000));
        evaluateAndWait(view, "{const m=document.querySelector('[data-testid=latency-manual]');m.value='5.5';m.dispatchEvent(new Event('change'));}");
        ASSERT_TRUE(pumpUntil([&] { return (double) engineCall(view, "latency.getInfo")["manualAdjustMs"] == 5.5; }, 30000));
        evaluateAndWait(view, "document.querySelector('[data-testid=latency-shift]').click()");
        ASSERT_TRUE(pumpUntil([&] { return (bool) engineCall(view, "latency.getInfo")["manualRegionShiftEnabled"]; }, 30000));
        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");

        // Two tracks with a bus between them, coloured green; the meters before the faders.
        ASSERT_TRUE(trackWithToneRegion(view, folder.file(), 48000.0, 24).isNotEmpty());
        ASSERT_TRUE(addAudioTrackFromPage(view, 2));
        second = engineCall(view, "tracks.getAll")[1]["id"].toString();
        engineCall(view, "tracks.setName", "{trackId:'" + second + "',name:'Second'}");
        evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
        busId = addBusFromMixer(view, "Verb");
        ASSERT_TRUE(busId.isNotEmpty());
        engineCall(view, "tracks.setColor", "{trackId:'" + busId + "',color:'#22c55e'}");
        engineCall(view, "tracks.reorder", "{trackId:'" + busId + "',newIndex:1}");
        evaluateAndWait(view, "document.querySelector('[data-testid=meter-prefader]').click()");
        ASSERT_TRUE(pumpUntil([&] { return (bool) engineCall(view, "metering.getLevels")["preFader"]; }, 30000));
        evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
        ASSERT_TRUE(trackOrder(view).endsWith("|Verb #22c55e|Second")) << trackOrder(view);

        // The second track's lanes shown (A), the play head at bar 3.
        evaluateAndWait(view, "document.querySelector('.track-row[data-track-id=\"" + second + "\"]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}));"
                              "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',code:'KeyA',bubbles:true}))");
        ASSERT_TRUE(pageSays(view, "JSON.stringify(window.__tarnvelleAutomation.view.shownState().automationLanes)==='[\"" + second + "\"]'", 10000));
        engineCall(view, "transport.seek", "{ticks:7680}");
        ASSERT_TRUE(pageSays(view, "(JSON.parse(localStorage.getItem('tarnvelle.session.v1')||'{}').playheadTicks)===7680", 30000))
            << "the kept copy holds the play head";

        ASSERT_TRUE(saveSession(view, "Kept", true));
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 10000));
        saved = juce::File(text(view, "window.__tarnvelleRegions.savedPath()"));
        window.reset();
    }
    ASSERT_TRUE(saved.existsAsFile());
    nudgeFirstRegionEnd(saved);

    auto window = openOnLoopDevice();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    EXPECT_FALSE(pageSays(view, "!!document.querySelector('[data-testid=choice-recovered]')", 3000)) << "a clean save and quit asks nothing";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden"));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));

    const auto latency = engineCall(view, "latency.getInfo");
    EXPECT_EQ((double) latency["manualAdjustMs"], 5.5);
    EXPECT_TRUE((bool) latency["manualRegionShiftEnabled"]);
    EXPECT_TRUE((bool) engineCall(view, "metering.getLevels")["preFader"]);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=meter-prefader]').textContent==='Meters: pre-fader'", 10000));
    EXPECT_NEAR(enginePositionTicks(view), 7680.0, 1.0);
    EXPECT_TRUE(trackOrder(view).endsWith("|Verb #22c55e|Second")) << "the bus keeps its place and colour: " << trackOrder(view);
    EXPECT_TRUE(pageSays(view, "JSON.stringify(window.__tarnvelleAutomation.view.shownState().automationLanes)==='[\"" + second + "\"]'"
                               "&&!!document.querySelector('.track-row[data-track-id=\"" + second + "\"]')&&document.querySelectorAll('[data-testid=lane-target-menu]').length===1", 10000))
        << text(view, "JSON.stringify([window.__tarnvelleAutomation.view.shownState(),document.querySelectorAll('[data-testid=lane-target-menu]').length,"
                      "JSON.parse(localStorage.getItem('tarnvelle.session.v1')||'{}').view])");
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-kept.png"));
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}

// The question whether a kept copy holds changes its file lacks is asked of
// the whole document: it used to be asked as soon as the page was ready,
// before the opened session's lanes were in the document, so a lane saved
// in the file was taken for a change (and one added since could be missed).
TEST(KeptInApplication, TheRecoveredChangesQuestionWeighsTheOpenedSessionsLanes)
{
    for (const bool laneSaved : { true, false })
    {
        SCOPED_TRACE(laneSaved ? "the lane saved in the file" : "the lane added after the save");
        const juce::String name = laneSaved ? "Lanes saved" : "Lanes added";
        {
            auto window = openApplication();
            ASSERT_NE(window, nullptr);
            auto& view = window->getMainWebView();
            ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
            ASSERT_TRUE(startNewSession(view));
            ASSERT_TRUE(addAudioTrackFromPage(view, 1));
            const auto trackId = engineCall(view, "tracks.getAll")[0]["id"].toString();
            if (! laneSaved)
                ASSERT_TRUE(saveSession(view, name, true));
            // A volume lane drawn as the lane editor commits one.
            ASSERT_TRUE((bool) pageScriptResult(view, "const s=window.__tarnvelleAutomation.lanes;const l=s.createLane('" + trackId + "',{type:'TRACK',parameterId:'volume'});"
                                                      "l.points=[{position:{ticks:0,millis:0},value:-6},{position:{ticks:3840,millis:2000},value:0}];"
                                                      "return [await s.commit(l,'Add lane')];")[0]);
            if (laneSaved)
                ASSERT_TRUE(saveSession(view, name, true));
            ASSERT_TRUE(pageSays(view, "(localStorage.getItem('tarnvelle.session.v1')||'').includes('\"automationLanes\"')", 30000)) << "kept for a crash";
            ASSERT_TRUE(pageSays(view, laneSaved ? "localStorage.getItem('tarnvelle.session.v1.unsaved')!=='1'" : "localStorage.getItem('tarnvelle.session.v1.unsaved')==='1'", 30000));
            window.reset();
        }

        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'&&document.querySelector('[data-testid=hydration]').hidden", 60000));
        if (laneSaved)
        {
            EXPECT_FALSE(pageSays(view, "!!document.querySelector('[data-testid=choice-recovered]')", 5000)) << "the kept copy is the file: nothing to ask";
            EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden"));
        }
        else
        {
            EXPECT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=choice-recovered]')", 30000)) << "the lane is not in the file";
        }
        EXPECT_EQ(engineCall(view, "tracks.getAll")[0]["automationLanes"].size(), 1);
        window.reset();
    }
}

// "Play selection once" sets the loop aside in the engine while it plays; a
// save meanwhile writes the loop the user set.
TEST(KeptInApplication, ASaveWhileTheSelectionPlaysOnceWritesTheLoopAsSet)
{
    LoopDevice device;
    auto window = openOnLoopDevice();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    engineCall(view, "transport.setLoop", "{startTicks:0,endTicks:38400}");
    engineCall(view, "transport.setLoopEnabled", "{enabled:true}");
    ASSERT_TRUE(pageSays(view, "(JSON.parse(localStorage.getItem('tarnvelle.session.v1')||'{}').loopEnabled)===true", 30000));

    evaluateAndWait(view, "document.querySelector('[data-testid=audition-play]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = engineCall(view, "transport.getState"); return (bool) s["isPlaying"] && ! s["loop"].isObject(); }, 30000))
        << "the engine plays the loop once, its loop set aside";
    ASSERT_TRUE(saveSession(view, "Once", true));
    const juce::File saved(text(view, "window.__tarnvelleRegions.savedPath()"));
    ASSERT_TRUE((bool) engineCall(view, "transport.getState")["isPlaying"]) << "saved while it played";
    const auto doc = juce::JSON::parse(saved);
    EXPECT_TRUE((bool) doc["loopEnabled"]) << saved.loadFileAsString();
    EXPECT_EQ((double) doc["loopRange"]["endTicks"], 38400.0);

    evaluateAndWait(view, "document.querySelector('[data-testid=audition-cancel]').click()");
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "transport.getState")["loop"].isObject(); }, 30000)) << "the loop is back";
    EXPECT_TRUE(pageSays(view, "(JSON.parse(localStorage.getItem('tarnvelle.session.v1')||'{}').loopEnabled)===true", 30000));
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}

namespace
{
// An audio track named "Take" recording the device's input, armed.
juce::String armedInputTrack(webview::WebView& view)
{
    const auto id = engineCall(view, "tracks.create", "{type:'audio',name:'Take',channelCount:2}")["id"].toString();
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + id + "\"]')";
    if (! pageSays(view, "!!" + row + "&&[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000))
        return {};
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    if (! pumpUntil([&] { return engineCall(view, "tracks.getById", "{trackId:'" + id + "'}")["inputRouting"]["type"].toString() == "device"; }, 30000))
        return {};
    // Heard through the speakers, the take's input would feed itself.
    engineCall(view, "tracks.setMute", "{trackId:'" + id + "',muted:true}");
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    if (! pumpUntil([&] { return (bool) engineCall(view, "tracks.getById", "{trackId:'" + id + "'}")["isArmed"]; }, 30000))
        return {};
    return id;
}

// Records a take of about `seconds`; `halfWay` runs once half of it is recorded.
bool recordFor(webview::WebView& view, double seconds, const std::function<void()>& halfWay = {})
{
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    if (! pumpUntil([&] { return (bool) engineCall(view, "transport.getState")["isRecording"]; }, 30000))
        return false;
    const auto from = (double) engineCall(view, "transport.getState")["position"]["millis"];
    const auto reached = [&](double ms) {
        return pumpUntil([&] { return (double) engineCall(view, "transport.getState")["position"]["millis"] >= from + ms; }, 60000);
    };
    if (halfWay && reached(seconds * 500.0))
        halfWay();
    reached(seconds * 1000.0);
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    return pumpUntil([&] { return ! (bool) engineCall(view, "transport.getState")["isRecording"]; }, 30000);
}
} // namespace

TEST(KeptInApplication, ASilentTakeIsNoLongerSaidOnceItIsUndoneAndAGoodTakeRecorded)
{
    LoopDevice device;
    TempFolder folder;
    auto window = openOnLoopDevice();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    const auto take = armedInputTrack(view);
    ASSERT_TRUE(take.isNotEmpty());
    const auto notice = "document.querySelector('.track-row[data-track-id=\"" + take + "\"] [data-testid=track-notice]')";
    const auto saysSilentTake = "(" + notice + ".hidden===false&&" + notice + ".dataset.code==='silent-take')";

    // Nothing plays into the input: the take is silent and said so.
    ASSERT_TRUE(recordFor(view, 2.0));
    ASSERT_TRUE(pageSays(view, saysSilentTake, 30000));
    EXPECT_TRUE(pageSays(view, notice + ".textContent.includes('Silent recording')"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>String(r.trackId)===" + juce::JSON::toString(take) + "&&!r.id.startsWith('rec_'))", 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
    ASSERT_TRUE(pageSays(view, "!window.__tarnvelleRegions.regions().some(r=>String(r.trackId)===" + juce::JSON::toString(take) + ")", 30000)) << "the take is undone";

    // A tone plays into the input for the next take (its first second): while
    // it sounds, nothing is silent, and the earlier take is said no more.
    engineCall(view, "transport.seek", "{ticks:0}");
    ASSERT_TRUE(trackWithToneRegion(view, folder.file(), 48000.0, 24).isNotEmpty());
    engineCall(view, "transport.seek", "{ticks:0}");
    ASSERT_TRUE(recordFor(view, 1.2, [&] { EXPECT_FALSE(pageSays(view, saysSilentTake, 100)) << text(view, notice + ".textContent"); }));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>String(r.trackId)===" + juce::JSON::toString(take) + "&&!r.id.startsWith('rec_'))", 30000));
    EXPECT_FALSE(pageSays(view, saysSilentTake, 100)) << "the good take is not said to be silent";
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}

TEST(KeptInApplication, AnAudioTakeOverALoopIsDrawnOnTheLoopWhileThePlayHeadCycles)
{
    LoopDevice device;
    auto window = openOnLoopDevice();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    const auto take = armedInputTrack(view);
    ASSERT_TRUE(take.isNotEmpty());
    // A two-second loop (120 BPM) from the start.
    engineCall(view, "transport.setLoop", "{startTicks:0,endTicks:3840}");
    engineCall(view, "transport.setLoopEnabled", "{enabled:true}");
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "transport.getState")["loop"].isObject(); }, 30000));

    const auto live = [&] {
        return pageScriptResult(view, "const r=window.__tarnvelleRegions.regions().find(x=>x.id==='rec_" + take + "');return r?{start:r.startTicks,end:r.endTicks}:null;");
    };
    const auto positionMs = [&] { return (double) engineCall(view, "transport.getState")["position"]["millis"]; };
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) engineCall(view, "transport.getState")["isRecording"]; }, 30000));
    // Two wraps of the play head, each seen as a position below the one before.
    for (int wrap = 0; wrap < 2; ++wrap)
    {
        double last = positionMs();
        ASSERT_TRUE(pumpUntil([&] {
            const auto ms = positionMs();
            const bool wrapped = ms < last;
            last = ms;
            return wrapped;
        }, 30000));
    }
    ASSERT_TRUE(pumpUntil([&] { return positionMs() >= 500.0; }, 30000));
    ASSERT_TRUE(pumpUntil([&] { const auto r = live(); return r.isObject() && (double) r["end"] == 3840.0; }, 30000)) << juce::JSON::toString(live());
    const auto shown = live();
    EXPECT_EQ((double) shown["start"], 0.0) << "drawn from the loop start";
    EXPECT_EQ((double) shown["end"], 3840.0) << "and no further than the loop end";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-audio-loop-take.png"));
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) engineCall(view, "transport.getState")["isRecording"]; }, 30000));
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}

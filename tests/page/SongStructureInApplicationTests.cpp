// The song's structure as a musician sets it in the real application on the
// virtual display, heard on a real-time test device whose output the test
// records and reads by its samples: a tempo typed into the transport bar keeps
// the play head on its bar, stopped and while a part plays (every note after
// the change a beat of the new tempo apart, none skipped, and a bounce then
// plays them on the new tempo's beats), and typed in while the loop plays,
// playback goes on round the loop's bars; in 7/8 the click
// sounds on every eighth with each bar's first one accented, and a count-in
// lasts one bar of it; a tempo change is a step of undo and redo among the
// region edits, so that no region comes back longer or shorter than its audio;
// in 7/8 a loop dragged on the ruler, and zoomed out a click on it, snap to
// the bar lines.
// The engine is read back after each gesture.
#include "app/window/MainWindow.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double rate = 48000.0;

HeardOutput heard { 48000 * 150 };

struct ListenedDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Song Structure";

    ListenedDevice() : PacedTestDevice({ typeName, "Song Structure", -1, [](const juce::AudioBuffer<float>& b, int, int n) { heard.take(b, n); } }) {}
};

// A sound that starts: where the level over 5 ms first rises above a third of
// the loudest in [from, to), in seconds from `from`; it must fall below a
// tenth before the next one counts.
std::vector<double> onsets(int from, int to)
{
    const int window = (int) (rate * 0.005);
    std::vector<float> levels;
    for (int start = from; start + window <= to; start += window)
    {
        double sum = 0.0;
        for (int k = 0; k < window; ++k)
            sum += (double) heard.samples[(size_t) (start + k)] * heard.samples[(size_t) (start + k)];
        levels.push_back((float) std::sqrt(sum / window));
    }
    std::vector<double> found;
    if (levels.empty())
        return found;
    const auto loudest = *std::max_element(levels.begin(), levels.end());
    bool sounding = false;
    for (size_t i = 0; i < levels.size(); ++i)
    {
        if (! sounding && levels[i] > loudest / 3.0f)
        {
            found.push_back((double) i * 0.005);
            sounding = true;
        }
        else if (sounding && levels[i] < loudest / 10.0f)
        {
            sounding = false;
        }
    }
    return found;
}

// The big click is pitched a fourth above the small one: over the 40 ms
// around a click it crosses zero about 54 times, the small one about 40.
int zeroCrossingsAround(int from, double onsetSeconds)
{
    const int a = from + (int) ((onsetSeconds - 0.005) * rate), b = std::min(heard.count.load(), a + (int) (0.04 * rate));
    int crossings = 0;
    for (int i = std::max(1, a + 1); i < b; ++i)
        crossings += (heard.samples[(size_t) i - 1] < 0.0f) != (heard.samples[(size_t) i] < 0.0f) ? 1 : 0;
    return crossings;
}

bool isBigClick(int from, double onsetSeconds)
{
    return zeroCrossingsAround(from, onsetSeconds) > 47;
}

juce::String describe(int from, const std::vector<double>& found)
{
    juce::String text;
    for (auto o : found)
        text << juce::String(o, 3) << "s(" << zeroCrossingsAround(from, o) << ") ";
    return text;
}

juce::var transportState(webview::WebView& view)
{
    return engineCall(view, "transport.getState");
}

juce::String shownPosition(webview::WebView& view)
{
    return pageScriptResult(view, "return [document.querySelector('[data-testid=position-bars]').textContent];")[0].toString();
}

// A key pressed with nothing focused, as after a click on the arrangement.
void press(webview::WebView& view, const juce::String& key, const juce::String& code)
{
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:" + juce::JSON::toString(key) + ",code:'" + code + "',bubbles:true}))");
}

// A click on the ruler at `ticks`, which moves the play head there.
void clickRuler(webview::WebView& view, double ticks)
{
    evaluateAndWait(view, "{const tl=window.__tarnvelleTimeline;const c=tl.rulerCanvas;const r=c.getBoundingClientRect();"
                          "const at={clientX:r.left+tl.ticksToX(" + juce::String(ticks) + ")+1,clientY:r.top+r.height-4,pointerId:1,button:0,buttons:1,bubbles:true};"
                          "c.dispatchEvent(new PointerEvent('pointerdown',at));c.dispatchEvent(new PointerEvent('pointerup',at));}");
}

// A press on the ruler at `fromTicks` dragged to `toTicks`, which sets the loop range.
void onRuler(webview::WebView& view, double fromTicks, double toTicks)
{
    evaluateAndWait(view, "{const tl=window.__tarnvelleTimeline;const c=tl.rulerCanvas;const r=c.getBoundingClientRect();"
                          "const at=(t)=>({clientX:r.left+tl.ticksToX(t)+1,clientY:r.top+r.height-4,pointerId:1,button:0,buttons:1,bubbles:true});"
                          "c.dispatchEvent(new PointerEvent('pointerdown',at(" + juce::String(fromTicks) + ")));"
                          "c.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String((fromTicks + toTicks) / 2.0) + ")));"
                          "c.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String(toTicks) + ")));"
                          "c.dispatchEvent(new PointerEvent('pointerup',at(" + juce::String(toTicks) + ")));}");
}

// Text typed into a field of the transport bar ("tempo", "time-signature") and the field left.
void typeInto(webview::WebView& view, const juce::String& field, const juce::String& text)
{
    evaluateAndWait(view, "{const f=document.querySelector('[data-testid=" + field + "]');f.focus();f.value=" + juce::JSON::toString(text) + ";f.blur();}");
}

void clickButton(webview::WebView& view, const juce::String& selector)
{
    evaluateAndWait(view, "document.querySelector('" + selector + "').click()");
}

std::unique_ptr<MainWindow> openOnListenedDevice()
{
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(ListenedDevice::typeName); });
    if (window == nullptr)
        return {};
    auto& view = window->getMainWebView();
    if (! pageSays(view, "document.body.dataset.ready==='true'") || ! pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000)
        || dynamic_cast<audioengine::PacedAudioDevice*>(window->getEngineManager().getAudioDeviceManager().getCurrentAudioDevice()) == nullptr
        || ! startNewSession(view))
        return {};
    return window;
}
} // namespace

TEST(SongStructureInApplication, ATempoTypedIntoTheTransportBarKeepsThePlayHeadOnItsBarStoppedAndWhilePlaying)
{
    ListenedDevice device;
    auto window = openOnListenedDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // The built-in synth on an instrument track from the plug-in browser,
    // playing twelve notes from bar 2, one on each beat.
    clickButton(view, "[data-testid=open-plugin-browser]");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 30000));
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
    clickButton(view, "[data-testid=plugin-browser-close]");
    const auto synthTrack = engineCall(view, "tracks.getAll")[0]["id"].toString();
    juce::String notes;
    for (int beat = 0; beat < 12; ++beat)
        notes << (beat > 0 ? "," : "") << "{pitch:72,startTicks:" << beat * 960 << ",durationTicks:240,velocity:110}";
    ASSERT_EQ(engineCall(view, "regions.createMidi", "{trackId:'" + synthTrack + "',regionId:'part',startTicks:3840,endTicks:15360,midiNotes:[" + notes + "]}")["id"].toString(), "part");

    // Stopped at bar 3, 90 BPM typed into the transport bar: the play head
    // stays at bar 3, where the part's ninth beat still is.
    clickRuler(view, 7680.0);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - 7680.0) < 1.0; }, 30000)) << enginePositionTicks(view);
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='3.1.1'", 10000)) << shownPosition(view);
    typeInto(view, "tempo", "90");
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) transportState(view)["tempoBpm"] - 90.0) < 1e-9; }, 30000));
    auto state = transportState(view);
    EXPECT_NEAR((double) state["position"]["ticks"], 7680.0, 1.0) << juce::JSON::toString(state["position"]);
    EXPECT_NEAR((double) state["position"]["millis"], 8.0 * 60000.0 / 90.0, 1.0) << "bar 3 at 90 BPM";
    EXPECT_NEAR(engine.getEdit()->getTransport().getPosition().inSeconds(), 8.0 * 60.0 / 90.0, 1e-3);
    EXPECT_NEAR((double) engineRegion(view, "part")["start"]["millis"], 4.0 * 60000.0 / 90.0, 1.0) << "the part stays at bar 2";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='3.1.1'", 10000)) << shownPosition(view);

    // Played from bar 2; after four notes 140 BPM is typed in. The part plays
    // on from the beat it was at: every note is heard, the later ones a beat
    // of 140 BPM apart.
    clickRuler(view, 3840.0);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - 3840.0) < 1.0; }, 30000)) << enginePositionTicks(view);
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='2.1.1'", 10000)) << shownPosition(view);
    const int from = heard.count.load();
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return onsets(from, heard.count.load()).size() >= 4; }, 60000)) << "the part plays";
    typeInto(view, "tempo", "140");
    const int changedAt = heard.count.load();
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) transportState(view)["tempoBpm"] - 140.0) < 1e-9; }, 30000));
    EXPECT_TRUE((bool) transportState(view)["isPlaying"]) << "the tempo change does not stop playback";
    pumpUntil([&] { return onsets(from, heard.count.load()).size() >= 12 || heard.count.load() > changedAt + (int) (8.0 * rate); }, 60000);
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isPlaying"]; }, 30000));

    const auto found = onsets(from, changedAt + (int) (8.0 * rate) < heard.count.load() ? changedAt + (int) (8.0 * rate) : heard.count.load());
    ASSERT_EQ(found.size(), 12u) << "the change came after " << (changedAt - from) / rate << " s; notes at " << describe(from, found);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_NEAR(found[i] - found[i - 1], 60.0 / 90.0, 0.02) << "before the change, note " << i << ": " << describe(from, found);
    for (size_t i = 9; i < 12; ++i)
        EXPECT_NEAR(found[i] - found[i - 1], 60.0 / 140.0, 0.02) << "after the change, note " << i << ": " << describe(from, found);

    // A bounce of the song now plays each note on its beat at 140 BPM.
    const auto bounced = engineCall(view, "bounce.mix", "{startTicks:0,endTicks:15360,sampleRate:48000,bitDepth:32,tailSeconds:0}");
    ASSERT_TRUE((bool) bounced["success"]) << juce::JSON::toString(bounced);
    std::vector<double> beats;
    for (int beat = 4; beat < 16; ++beat)
        beats.push_back(beat * 60.0 / 140.0);
    const auto rendered = onsetsNear(juce::File(bounced["filePath"].toString()), beats);
    ASSERT_EQ(rendered.size(), beats.size());
    for (size_t i = 0; i < beats.size(); ++i)
        EXPECT_NEAR(rendered[i], beats[i], 0.01) << "note " << i << " of the bounce";
    forgetChosenDevice(engine);
    window.reset();
}

TEST(SongStructureInApplication, ATempoTypedWhileTheLoopPlaysKeepsPlaybackCyclingOverTheLoopsBars)
{
    ListenedDevice device;
    auto window = openOnListenedDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    auto& transport = engine.getEdit()->getTransport();

    // Bar 2 looped by a drag on the ruler, played from its start.
    onRuler(view, 3840.0, 7680.0);
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isObject(); }, 30000)) << "the drag set a loop";
    clickRuler(view, 3840.0);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - 3840.0) < 1.0; }, 30000)) << enginePositionTicks(view);
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return enginePositionTicks(view) > 5760.0; }, 30000)) << "half the bar played";

    // 60 BPM while it plays: the loop is bar 2 still, now from 4 s to 8 s,
    // and playback goes round it, never past its end.
    typeInto(view, "tempo", "60");
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) transportState(view)["tempoBpm"] - 60.0) < 1e-9; }, 30000));
    const auto loop = transportState(view)["loop"];
    EXPECT_NEAR((double) loop["start"]["ticks"], 3840.0, 1.0) << juce::JSON::toString(loop);
    EXPECT_NEAR((double) loop["end"]["ticks"], 7680.0, 1.0) << juce::JSON::toString(loop);
    EXPECT_NEAR(transport.getLoopRangeForAudio().getStart().inSeconds(), 4.0, 1e-6) << "the loop the audio plays";
    EXPECT_NEAR(transport.getLoopRangeForAudio().getEnd().inSeconds(), 8.0, 1e-6);
    double lowest = 1.0e9, highest = 0.0, last = enginePositionTicks(view);
    int wraps = 0;
    pumpUntil([&] {
        const auto ticks = enginePositionTicks(view);
        lowest = std::min(lowest, ticks);
        highest = std::max(highest, ticks);
        wraps += ticks < last - 960.0 ? 1 : 0;
        last = ticks;
        return wraps >= 2 || highest > 7680.0 + 960.0;
    }, 60000);
    EXPECT_GE(wraps, 2) << "playback went round the loop";
    EXPECT_LE(highest, 7680.0 + 96.0) << "never past the loop's end";
    EXPECT_GE(lowest, 3840.0 - 96.0) << "never before its start";
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isPlaying"]; }, 30000));
    forgetChosenDevice(engine);
    window.reset();
}

TEST(SongStructureInApplication, InSevenEightTheClickSoundsEveryEighthAccentingEachBarAndTheCountInLastsOneBar)
{
    ListenedDevice device;
    auto window = openOnListenedDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // 7/8 at 120 BPM: an eighth lasts 0.25 s and a bar 1.75 s.
    typeInto(view, "time-signature", "7/8");
    ASSERT_TRUE(pumpUntil([&] {
        const auto sig = transportState(view)["timeSignature"];
        return (int) sig["numerator"] == 7 && (int) sig["denominator"] == 8;
    }, 30000)) << juce::JSON::toString(transportState(view)["timeSignature"]);
    ASSERT_NEAR((double) transportState(view)["tempoBpm"], 120.0, 1e-9);
    clickButton(view, "[title=\"Metronome click\"]");
    ASSERT_TRUE(pumpUntil([&] { return (bool) transportState(view)["metronomeEnabled"]; }, 30000));
    EXPECT_TRUE(engine.getEdit()->isClickTrackEnabled());

    // Played from the start for two bars and the next downbeat (and a click
    // more, so that the downbeat's click is heard whole).
    clickButton(view, "[data-testid=to-start]");
    ASSERT_TRUE(pumpUntil([&] { return enginePositionTicks(view) == 0.0; }, 30000));
    int from = heard.count.load();
    clickButton(view, "[data-testid=play]");
    pumpUntil([&] { return onsets(from, heard.count.load()).size() >= 16 || heard.count.load() > from + (int) (8.0 * rate); }, 60000);
    clickButton(view, "[data-testid=stop]");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isPlaying"] && enginePositionTicks(view) == 0.0; }, 30000)) << "stopped at the start";
    auto clicks = onsets(from, std::min(heard.count.load(), from + (int) (8.0 * rate)));
    ASSERT_GE(clicks.size(), 15u) << describe(from, clicks);
    for (size_t i = 0; i < 15; ++i)
    {
        if (i > 0)
        {
            EXPECT_NEAR(clicks[i] - clicks[i - 1], 0.25, 0.01) << "click " << i << ": " << describe(from, clicks);
        }
        EXPECT_EQ(isBigClick(from, clicks[i]), i % 7 == 0) << "click " << i << ": " << describe(from, clicks);
    }

    // The click off and the count-in on; an armed audio track recorded from bar 3.
    clickButton(view, "[title=\"Metronome click\"]");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["metronomeEnabled"]; }, 30000));
    clickButton(view, "[data-testid=count-in]");
    ASSERT_TRUE(pumpUntil([&] { return (bool) transportState(view)["countInEnabled"]; }, 30000));
    EXPECT_EQ(engine.getEdit()->getCountInMode(), 1);
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = engineCall(view, "tracks.getAll")[0]["id"].toString();
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + trackId + "\"]')";
    ASSERT_TRUE(pageSays(view, "[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000));
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "tracks.getById", "{trackId:'" + trackId + "'}")["inputRouting"]["type"].toString() == "device"; }, 30000));
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, row + ".querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));

    const double bar3 = 2.0 * 3.5 * 960.0;
    clickRuler(view, bar3);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - bar3) < 1.0; }, 30000)) << enginePositionTicks(view);
    from = heard.count.load();
    press(view, "r", "KeyR");
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = transportState(view);
        return (bool) s["isRecording"] && ! (bool) s["isCountingIn"] && (double) s["position"]["ticks"] > bar3 + 960.0;
    }, 60000)) << juce::JSON::toString(transportState(view));
    const int recordingAt = heard.count.load();
    press(view, "r", "KeyR");
    ASSERT_TRUE(pumpUntil([&] {
        const auto regions = engineCall(view, "regions.getAll");
        return regions.size() == 1 && ! (bool) transportState(view)["isRecording"];
    }, 60000)) << "the take was kept";
    EXPECT_NEAR((double) engineCall(view, "regions.getAll")[0]["start"]["ticks"], bar3, 1.0) << "the take starts at bar 3";

    // The count-in is the one bar before bar 3: seven eighths, the first accented.
    clicks = onsets(from, recordingAt);
    ASSERT_EQ(clicks.size(), 7u) << describe(from, clicks);
    for (size_t i = 0; i < clicks.size(); ++i)
    {
        if (i > 0)
        {
            EXPECT_NEAR(clicks[i] - clicks[i - 1], 0.25, 0.01) << "count-in click " << i << ": " << describe(from, clicks);
        }
        EXPECT_EQ(isBigClick(from, clicks[i]), i == 0) << "count-in click " << i << ": " << describe(from, clicks);
    }
    forgetChosenDevice(engine);
    window.reset();
}

TEST(SongStructureInApplication, ATempoChangeIsUndoneAndRedoneInItsPlaceAmongTheEditsSoAudioRegionsKeepTheirLength)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));

    // Four seconds of audio from the start (two bars at 120 BPM), duplicated with Ctrl+D to bar 3.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = engineCall(view, "tracks.getAll")[0]["id"].toString();
    const auto file = writeStereoWav(folder / "Loop.wav", rate, 24, (int) (4.0 * rate), [](int i) { return 0.2f * (float) std::sin(i * 0.03); });
    ASSERT_TRUE((bool) engineCall(view, "clips.import", "{filePath:" + juce::JSON::toString(file.getFullPathName()) + ",clipId:'loop'}")["success"]);
    const auto first = engineCall(view, "regions.create", "{trackId:'" + trackId + "',clipId:'loop',startTicks:0,endMillis:4000}")["id"].toString();
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 30000));
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + first + "'])");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'d',code:'KeyD',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 30000));
    const auto places = [&] {
        juce::String text;
        const auto regions = engineCall(view, "regions.getAll");
        if (regions.isArray())
            for (const auto& r : *regions.getArray())
                text << juce::roundToInt((double) r["start"]["millis"]) << ".." << juce::roundToInt((double) r["end"]["millis"]) << " ";
        return text.trim();
    };
    ASSERT_EQ(places(), "0..4000 4000..8000");

    // 90 BPM: the duplicate stays on bar 3, each region four seconds long.
    typeInto(view, "tempo", "90");
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) transportState(view)["tempoBpm"] - 90.0) < 1e-9; }, 30000));
    ASSERT_EQ(places(), "0..4000 5333..9333");
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Change tempo'", 10000))
        << pageScriptResult(view, "return [window.__tarnvelleRegions.nextUndoLabel()];")[0].toString();

    // Undone step by step, then redone: each step comes back under the tempo
    // it was made at, and no region ends up longer or shorter than its audio.
    const auto key = [&](bool redo) {
        evaluateAndWait(view, juce::String("document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',code:'KeyZ',ctrlKey:true,shiftKey:")
                                  + (redo ? "true" : "false") + ",bubbles:true}))");
    };
    struct Step
    {
        bool redo;
        double bpm;
        const char* places;
    };
    for (const auto& step : { Step { false, 120.0, "0..4000 4000..8000" }, Step { false, 120.0, "0..4000" },
                              Step { true, 120.0, "0..4000 4000..8000" }, Step { true, 90.0, "0..4000 5333..9333" } })
    {
        key(step.redo);
        EXPECT_TRUE(pumpUntil([&] { return places() == step.places && std::abs((double) transportState(view)["tempoBpm"] - step.bpm) < 1e-9; }, 30000))
            << (step.redo ? "redo" : "undo") << " to " << step.places << " at " << step.bpm << " BPM; the engine holds " << places() << " at "
            << (double) transportState(view)["tempoBpm"] << " BPM";
    }
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=tempo]').value==='90'", 10000));
    window.reset();
}

TEST(SongStructureInApplication, InSevenEightALoopDraggedOnTheRulerAndARulerClickZoomedOutSnapToTheBarLines)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));

    typeInto(view, "time-signature", "7/8");
    ASSERT_TRUE(pumpUntil([&] { return (int) transportState(view)["timeSignature"]["denominator"] == 8; }, 30000));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=time-signature]').value==='7/8'", 10000));

    // Bars 2, 3 and 4 of 7/8 begin 3.5 quarters apart. Bar 2 dragged on the
    // ruler is the loop.
    onRuler(view, 3360.0, 6720.0);
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isObject(); }, 30000)) << "the drag set a loop";
    const auto loop = transportState(view)["loop"];
    EXPECT_EQ((double) loop["start"]["ticks"], 3360.0) << juce::JSON::toString(loop);
    EXPECT_EQ((double) loop["end"]["ticks"], 6720.0) << juce::JSON::toString(loop);

    // Zoomed out twice with the minus key, the grid is coarser than an eighth.
    for (int i = 0; i < 2; ++i)
        press(view, "-", "Minus");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleTimeline.pixelsPerBeat<24", 10000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.snap.enabled===true", 10000));
    for (const double bar : { 3360.0, 6720.0, 10080.0 })
    {
        clickRuler(view, bar);
        EXPECT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - bar) < 1.0; }, 10000)) << "clicked at " << bar << ", the play head went to " << enginePositionTicks(view);
    }
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='4.1.1'", 10000)) << shownPosition(view);
    dismissNotices(view);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-seven-eight-ruler.png"));
    window.reset();
}

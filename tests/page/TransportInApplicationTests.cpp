// The transport as a musician drives it in the real application on the
// virtual display, heard on a device paced in real time whose output the
// test records and reads by its samples: a note still sounding where the
// loop ends stops there on every pass, however the device's blocks fall, and
// also after an edit made while it sounded; a region deleted while its note
// sounds falls silent; and while a take counts in, the page's play head and
// bars stay at the take's start, as the engine's do.
// The engine is read back after each gesture.
#include "app/window/MainWindow.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"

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
HeardOutput heard { 48000 * 200 };

struct PlayingDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Transport";

    PlayingDevice() : PacedTestDevice({ typeName, "Transport", -1, [](const juce::AudioBuffer<float>& b, int, int n) { heard.take(b, n); } }) {}
};

// Starts of sounds in [from, to): 5 ms windows louder than `threshold` after one quieter than a tenth of it.
std::vector<double> onsets(int from, int to, float threshold = 0.02f)
{
    const int window = 240;
    std::vector<double> found;
    bool sounding = false;
    for (int start = from; start + window <= to; start += window)
    {
        double sum = 0.0;
        for (int k = 0; k < window; ++k)
            sum += (double) heard.samples[(size_t) (start + k)] * heard.samples[(size_t) (start + k)];
        const auto level = (float) std::sqrt(sum / window);
        if (! sounding && level > threshold)
        {
            found.push_back((start - from) / 48000.0);
            sounding = true;
        }
        else if (sounding && level < threshold / 10.0f)
            sounding = false;
    }
    return found;
}

juce::var transportState(webview::WebView& view)
{
    return engineCall(view, "transport.getState");
}

// A key pressed with nothing focused, as after a click on the arrangement.
void press(webview::WebView& view, const juce::String& key, const juce::String& code)
{
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:" + juce::JSON::toString(key) + ",code:'" + code + "',bubbles:true}))");
}

void clickButton(webview::WebView& view, const juce::String& selector)
{
    evaluateAndWait(view, "document.querySelector('" + selector + "').click()");
}

// A press on the ruler at `fromTicks`, dragged to `toTicks` (a click when they are equal).
void onRuler(webview::WebView& view, double fromTicks, double toTicks)
{
    evaluateAndWait(view, "{const tl=window.__tarnvelleTimeline;const c=tl.rulerCanvas;const r=c.getBoundingClientRect();"
                          "const at=(t)=>({clientX:r.left+tl.ticksToX(t)+1,clientY:r.top+r.height-4,pointerId:1,button:0,buttons:1,bubbles:true});"
                          "c.dispatchEvent(new PointerEvent('pointerdown',at(" + juce::String(fromTicks) + ")));"
                          + (fromTicks != toTicks ? "c.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String((fromTicks + toTicks) / 2.0) + ")));"
                                                    "c.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String(toTicks) + ")));"
                                                  : juce::String())
                          + "c.dispatchEvent(new PointerEvent('pointerup',at(" + juce::String(toTicks) + ")));}");
}

std::unique_ptr<MainWindow> openOnPlayingDevice()
{
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(PlayingDevice::typeName); });
    if (window == nullptr)
        return {};
    auto& view = window->getMainWebView();
    if (! pageSays(view, "document.body.dataset.ready==='true'") || ! pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000)
        || dynamic_cast<audioengine::PacedAudioDevice*>(window->getEngineManager().getAudioDeviceManager().getCurrentAudioDevice()) == nullptr
        || ! startNewSession(view))
        return {};
    return window;
}

double rmsOf(int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) heard.samples[(size_t) i] * heard.samples[(size_t) i];
    return std::sqrt(sum / std::max(1, to - from));
}

// The level of each tenth of a second from `from` on, for failure messages.
juce::String levels(int from, int to)
{
    juce::String text;
    for (int a = from; a + 4800 <= to; a += 4800)
        text << juce::String(rmsOf(a, a + 4800), 4) << " ";
    return text;
}

// The built-in synth on a new instrument track, chosen in the plug-in browser; the track's id.
juce::String synthTrack(webview::WebView& view)
{
    clickButton(view, "[data-testid=open-plugin-browser]");
    if (! pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 30000))
        return {};
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    if (! pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000))
        return {};
    clickButton(view, "[data-testid=plugin-browser-close]");
    return engineCall(view, "tracks.getAll")[0]["id"].toString();
}
} // namespace

TEST(TransportInApplication, ANoteStillSoundingWhereTheLoopEndsStopsThereOnEveryPass)
{
    PlayingDevice device;
    auto window = openOnPlayingDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // A note from beat 3 of bar 1 held for three bars; bar 1 looped by a drag
    // on the ruler. At 120 BPM the loop ends after 2 s, on the last sample of
    // one of the device's 480-sample blocks.
    const auto trackId = synthTrack(view);
    ASSERT_TRUE(trackId.isNotEmpty());
    ASSERT_EQ(engineCall(view, "regions.createMidi", "{trackId:'" + trackId + "',regionId:'held',startTicks:0,endTicks:15360,"
                                               "midiNotes:[{pitch:60,startTicks:1920,durationTicks:11520,velocity:110}]}")["id"].toString(), "held");
    onRuler(view, 0.0, 3840.0);
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isObject(); }, 30000)) << "the drag set a loop";
    EXPECT_NEAR((double) transportState(view)["loop"]["end"]["ticks"], 3840.0, 1e-6);
    EXPECT_NEAR(engine.getEdit()->getTransport().getLoopRangeForAudio().getEnd().inSeconds(), 2.0, 1e-9);

    // Played from the start for three passes: each pass is silent until the
    // note starts at 1 s and sounds from there to the loop's end.
    press(view, "Home", "Home");
    ASSERT_TRUE(pumpUntil([&] { return enginePositionTicks(view) == 0.0; }, 30000));
    const int from = heard.count.load();
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return heard.count.load() > from + 7 * 48000; }, 60000));
    ASSERT_TRUE((bool) transportState(view)["isPlaying"]);
    ASSERT_TRUE(transportState(view)["loop"].isObject());
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isPlaying"]; }, 30000));

    // Pass after pass the note starts 1 s in, 2 s after the last, and ends
    // at the wrap: the synth's release fades within 0.3 s.
    const auto found = onsets(from, from + 7 * 48000);
    ASSERT_FALSE(found.empty()) << levels(from, from + 7 * 48000);
    const double first = found[0];
    for (int pass = 1; pass < 3; ++pass)
    {
        const auto at = [&](double seconds) { return from + (int) ((first + 2.0 * pass + seconds) * 48000.0); };
        EXPECT_LT(rmsOf(at(-0.7), at(-0.1)), 1e-3) << "pass " << pass << " is silent before its note (once the release has faded): " << levels(at(-1.0), at(1.0));
        EXPECT_GT(rmsOf(at(0.1), at(0.9)), 0.02) << "pass " << pass << " plays its note: " << levels(at(-1.0), at(1.0));
    }
    forgetChosenDevice(engine);
    window.reset();
}

namespace
{
// Selects a region on the arrangement and presses Delete; true once the engine no longer holds it.
bool deleteFromArrangement(webview::WebView& view, const juce::String& regionId)
{
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + regionId + "'])");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'Delete',bubbles:true}))");
    return pumpUntil([&] { return engineRegion(view, regionId).isVoid(); }, 30000);
}

// Waits until the device has sounded for the last tenth of a second.
bool untilSounding(int& at)
{
    const bool sounding = pumpUntil([] {
        const int now = heard.count.load();
        return now > 4800 && rmsOf(now - 4800, now) > 0.02;
    }, 30000);
    at = heard.count.load();
    return sounding;
}
} // namespace

TEST(TransportInApplication, EditsWhileANoteSoundsEndItWhereItNoLongerPlays)
{
    PlayingDevice device;
    auto window = openOnPlayingDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // Two bars looped, a note from beat 3 held past their end, and a short
    // note in bar 7: each 4 s pass is silent for 1 s, then the note sounds
    // for 3 s, long enough for an edit to land while it sounds.
    const auto trackId = synthTrack(view);
    ASSERT_TRUE(trackId.isNotEmpty());
    ASSERT_EQ(engineCall(view, "regions.createMidi", "{trackId:'" + trackId + "',regionId:'held',startTicks:0,endTicks:23040,"
                                               "midiNotes:[{pitch:60,startTicks:1920,durationTicks:17280,velocity:110}]}")["id"].toString(), "held");
    const auto createLater = [&] {
        return engineCall(view, "regions.createMidi", "{trackId:'" + trackId + "',regionId:'later',startTicks:23040,endTicks:26880,"
                                                      "midiNotes:[{pitch:64,startTicks:0,durationTicks:960,velocity:110}]}")["id"].toString() == "later"
               && pageSays(view, "window.__tarnvelleRegions.regions().length===2", 30000);
    };
    ASSERT_TRUE(createLater());
    onRuler(view, 0.0, 7680.0);
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isObject(); }, 30000)) << "the drag set a loop";
    press(view, "Home", "Home");
    ASSERT_TRUE(pumpUntil([&] { return enginePositionTicks(view) == 0.0; }, 30000));

    // While the note sounds, the region in bar 7 is deleted: the note still
    // ends at the loop's end, and the next pass is silent until it starts again.
    // The device keeps real time, so a busy machine's page can take longer
    // than the note's three seconds to delete: a deletion that landed after
    // the note is made again on a later pass, with the region given back.
    const int from = heard.count.load();
    press(view, " ", "Space");
    int soundingAt = 0, edited = 0;
    for (int attempt = 0; attempt < 8 && (attempt == 0 || rmsOf(edited - 4800, edited) <= 0.02); ++attempt)
    {
        if (attempt > 0)
        {
            ASSERT_TRUE(createLater()) << "the region in bar 7 given back";
        }
        ASSERT_TRUE(untilSounding(soundingAt)) << levels(from, heard.count.load());
        ASSERT_TRUE(deleteFromArrangement(view, "later"));
        edited = heard.count.load();
    }
    ASSERT_GT(rmsOf(edited - 4800, edited), 0.02) << "the edit landed while the note sounded";
    ASSERT_TRUE(pumpUntil([&] { return heard.count.load() > edited + 6 * 48000; }, 60000));
    const auto found = onsets(from, soundingAt);
    ASSERT_FALSE(found.empty()) << levels(from, soundingAt);
    int wrap = from + (int) ((found[0] + 3.0) * 48000.0);
    while (wrap < edited)
        wrap += 4 * 48000;
    EXPECT_LT(rmsOf(wrap + 14400, wrap + 43200), 1e-3) << "silent before the note's start in the pass after the edit: " << levels(wrap - 48000, wrap + 96000);
    EXPECT_GT(rmsOf(wrap + 52800, wrap + 91200), 0.02) << "the note plays in that pass: " << levels(wrap - 48000, wrap + 96000);

    // The note's own region deleted while it sounds: it falls silent at once
    // and stays so round the loop.
    ASSERT_TRUE(untilSounding(soundingAt));
    ASSERT_TRUE(deleteFromArrangement(view, "held"));
    const int gone = heard.count.load();
    ASSERT_TRUE(pumpUntil([&] { return heard.count.load() > gone + 5 * 48000; }, 60000));
    EXPECT_TRUE((bool) transportState(view)["isPlaying"]);
    EXPECT_LT(rmsOf(gone + 14400, gone + 5 * 48000), 1e-3) << "nothing sounds once the region is gone: " << levels(gone - 4800, gone + 5 * 48000);
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isPlaying"]; }, 30000));
    forgetChosenDevice(engine);
    window.reset();
}

TEST(TransportInApplication, WhileATakeCountsInThePlayHeadAndBarsStayAtItsStart)
{
    PlayingDevice device;
    auto window = openOnPlayingDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // An audio track armed on the device's input, the count-in switched on,
    // the play head clicked to bar 3.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = engineCall(view, "tracks.getAll")[0]["id"].toString();
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + trackId + "\"]')";
    ASSERT_TRUE(pageSays(view, "[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000));
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "tracks.getAll")[0]["inputRouting"]["type"].toString() == "device"; }, 30000));
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, row + ".querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    clickButton(view, "[data-testid=count-in]");
    ASSERT_TRUE(pumpUntil([&] { return (bool) transportState(view)["countInEnabled"]; }, 30000));
    // At 40 beats a minute the count-in's bar lasts six seconds, long enough
    // for the reads below on a busy machine (a count-in no read fell into is
    // counted again).
    evaluateAndWait(view, "{const t=document.querySelector('[data-testid=tempo]');t.focus();t.value='40';t.blur();}");
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) transportState(view)["tempoBpm"] - 40.0) < 0.01; }, 30000));

    // R: for the bar the engine counts in, holding its position at bar 3,
    // the page shows bar 3 and its play head there. The page is read before
    // the engine, so a read the engine still counts in after came during the count-in.
    const auto shownNow = [&] {
        return pageScriptResult(view, "return [document.querySelector('[data-testid=position-bars]').textContent,"
                                      "Math.round(window.__tarnvelleTimeline.playheadTicks())];");
    };
    int held = 0;
    juce::String moved;
    ASSERT_TRUE(pumpUntil([&] {
        // The engine and then the page at bar 3 before R, however late a busy
        // machine's page shows the click.
        onRuler(view, 7680.0, 7680.0);
        if (! pumpUntil([&] { return enginePositionTicks(view) == 7680.0; }, 30000)
            || ! pumpUntil([&] { const auto shown = shownNow(); return shown[0].toString() == "3.1.1" && (int) shown[1] == 7680; }, 30000))
            return false;
        press(view, "r", "KeyR");
        const bool counted = pumpUntil([&] {
            const auto shown = shownNow();
            const auto state = transportState(view);
            if (! (bool) state["isCountingIn"])
                return (bool) state["isRecording"];
            ++held;
            EXPECT_EQ((double) state["position"]["ticks"], 7680.0);
            if ((shown[0].toString() != "3.1.1" || (int) shown[1] != 7680) && moved.length() < 200)
                moved << shown[0].toString() << "@" << (int) shown[1] << " ";
            return false;
        }, 60000);
        if (counted && held > 0)
            return true;
        // No read came during the count-in: the take is ended and counted in again.
        press(view, "r", "KeyR");
        pumpUntil([&] { return ! (bool) transportState(view)["isRecording"]; }, 30000);
        return false;
    }, 240000)) << "a count-in read at least once, then the take";
    EXPECT_TRUE(moved.isEmpty()) << "during the count-in the page showed " << moved << "(read " << held << " times)";

    // Once the take runs the page's play head moves on with the engine's:
    // within a beat of where the engine was just before and just after the
    // page was read, since a busy machine lets the engine play on between reads.
    const auto engineTicks = [&] { return engine.timeToTicks(engine.getEdit()->getTransport().getPosition()); };
    juce::String reads;
    EXPECT_TRUE(pumpUntil([&] {
        const auto before = engineTicks();
        const auto shown = shownNow();
        const auto after = engineTicks();
        const auto ticks = (double) (int) shown[1];
        if (reads.length() < 400)
            reads << shown[0].toString() << "@" << (int) ticks << " in " << (int) before << ".." << (int) after << " ";
        return ticks > 7680 + 960 && ticks >= before - 960.0 && ticks <= after + 960.0;
    }, 30000)) << "the page's play head against the engine's: " << reads;
    press(view, "r", "KeyR");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isRecording"]; }, 30000));
    forgetChosenDevice(engine);
    window.reset();
}

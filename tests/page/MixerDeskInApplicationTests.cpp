// The mixer as a musician uses it inside the real application: what a strip
// shows is what the engine holds and what a bounce of the mix plays, and
// stays so through a save and a reopen.
#include "app/window/MainWindow.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// A paced device under a driver name of its own. A test makes one before it opens the window and
// keeps it until the window is gone, because the application is told to choose the driver by this
// name while it starts up.
struct PlayingDevice : PacedTestDevice
{
    // The one spelling of the name: the base class is given it here and the test hands the same
    // constant to setChosenDriverTypeSetting, so the driver asked for and the driver made cannot
    // drift apart.
    static constexpr const char* typeName = "Paced Mixer Desk";

    PlayingDevice() : PacedTestDevice({ typeName, "Mixer Desk", -1, {} }) {}
};

// The tests of this binary share one HOME, so the page opens the session the
// test before kept: each test starts from a new, empty one.
bool startEmpty(webview::WebView& view)
{
    // Both conditions are waited for before anything is counted: a page still loading the kept
    // session has no track rows yet and would pass for an empty one.
    if (! pageSays(view, "document.body.dataset.ready==='true'&&document.querySelector('[data-testid=hydration]').hidden===true", 60000))
        return false;
    evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
    // A short wait, since rows left by an earlier test are an ordinary case here and lead on to a
    // new session. With no rows the session is used as it stands and the dialog below is not
    // needed.
    if (pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===0", 200))
        return true;
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    // The confirm button is waited for, because clicking before the dialog exists would call
    // click() on null and the old session would stay open.
    if (! pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"))
        return false;
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    // No rows alone could be the moment between the old session leaving and the new one being
    // ready, so the hydration cover has to be gone as well.
    return pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000);
}

// The track as the engine holds it, fetched anew on each call, so a condition polled with
// pumpUntil sees a change as soon as the engine has it. The strip's own view of the same track is
// read with shownPan.
juce::var trackOf(webview::WebView& view, const juce::String& id)
{
    return pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + id + "'}"));
}

// Gives JavaScript source, not an element: callers append a member access to it, or put "!!" or
// "!" before it to ask whether the strip exists. With no such strip the expression is null, so a
// strip has to be waited for before anything is called on it.
juce::String strip(const juce::String& id)
{
    return "document.querySelector('[data-testid=strip][data-track-id=\"" + id + "\"]')";
}

// The pan the strip shows, as its readout says it and in hundredths.
std::pair<juce::String, int> shownPan(webview::WebView& view, const juce::String& id)
{
    // Text and number are read in one script, so both belong to the same moment of the page. A pan
    // of half right reads "50 R" and 50; the centre reads "C".
    const auto shown = pageScriptResult(view, "const p=" + strip(id) + ".querySelector('[data-testid=pan]');"
                                              "return [" + strip(id) + ".querySelector('[data-testid=pan-readout]').textContent,Number(p.getAttribute('aria-valuenow'))];");
    return { shown[0].toString(), (int) shown[1] };
}

// A press on the strip's pan at its centre, dragged to `to` (-1 at its left end, 1 at its right).
void dragPan(webview::WebView& view, const juce::String& id, double to)
{
    // A pan value v is turned into a pixel by left + (v + 1) / 2 * width, so 0.5 lies three
    // quarters along the control. The move goes by way of to / 2, so the page gets two steps. All
    // the events leave in one script, with no frame drawn between them, and the outer braces keep
    // the constants local so that the script can run again.
    evaluateAndWait(view, "{const p=" + strip(id) + ".querySelector('[data-testid=pan]');const r=p.getBoundingClientRect();"
                          "const at=(v)=>({clientX:r.left+(v+1)/2*r.width,clientY:r.top+r.height/2,pointerId:1,button:0,buttons:1,bubbles:true});"
                          "p.dispatchEvent(new PointerEvent('pointerdown',at(0)));p.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String(to / 2.0) + ")));"
                          "p.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String(to) + ")));p.dispatchEvent(new PointerEvent('pointerup',at(" + juce::String(to) + ")));}");
}

// Compares the engine's pair of channel pans with the one expected. The size is checked first, so
// a track with no pair, or a reply without the field, gives false and is not indexed.
bool channelPansAre(webview::WebView& view, const juce::String& id, double left, double right)
{
    const auto pans = trackOf(view, id)["channelPans"];
    return pans.size() == 2 && std::abs((double) pans[0] - left) < 1e-6 && std::abs((double) pans[1] - right) < 1e-6;
}

// The left and right RMS levels in dB of a bounce of the first bar, past its first and last quarter second.
std::pair<double, double> bounceDb(webview::WebView& view)
{
    // 3840 ticks are four beats of 960, two seconds at 120 BPM, which makes 96000 frames at 48
    // kHz. No tail is asked for, so the file covers the bar alone.
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:3840,sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    int channels = 0;
    const auto samples = samplesOf(juce::File(bounced["filePath"].toString()), channels);
    // The samples are interleaved, hence two values for each of the 96000 frames. A failed, mono
    // or short bounce gives NAN, and as no comparison with NAN holds, the EXPECT_NEAR of the
    // caller fails without a check of its own.
    if (! (bool) bounced["success"] || channels != 2 || samples.size() < (size_t) 2 * 96000)
        return { NAN, NAN };
    double left = 0.0, right = 0.0;
    // Frames 12000 to 84000 are the seconds 0.25 to 1.75, clear of what happens at the edges of
    // the region. That second and a half holds 660 whole cycles of the 440 Hz tone, so the mean
    // square is not skewed by a broken cycle.
    const size_t from = 12000, to = 84000;
    for (auto i = from; i < to; ++i)
    {
        left += (double) samples[2 * i] * samples[2 * i];
        right += (double) samples[2 * i + 1] * samples[2 * i + 1];
    }
    const auto n = (double) (to - from);
    // Ten times the logarithm of a mean square is the RMS level in dB. A side peaking at 0.25 *
    // sqrt(0.5) has a mean square of 0.015625, which gives -18.06 dB. The tiny addend keeps the
    // logarithm finite: silence reads -300 dB.
    return { 10.0 * std::log10(left / n + 1e-30), 10.0 * std::log10(right / n + 1e-30) };
}
// A mono track of a 0.25 sine (-18.06 dB RMS each side) whose output is sent,
// from its strip's output menu, to a new bus "Stem".
void routeToneIntoBus(webview::WebView& view, TempFolder& folder, juce::String& trackId, juce::String& busId)
{
    // The ASSERT macros return from the function they stand in, which is why this one returns void
    // and hands the two ids back through its reference parameters. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with empty ids.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    // The first track listed is taken for the one just added, which counts on startEmpty having
    // left no other user track in the session.
    trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    // 96000 frames fill the bar from tick 0 to 3840 at 120 BPM exactly, so the region made below
    // has sound from end to end.
    const auto tone = writeStereoWav(folder / "tone.wav", 48000.0, 24, 2 * 48000, [](int i) {
        return 0.25f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * (double) i / 48000.0);
    });
    // The path goes through JSON::toString, which quotes and escapes it for the script; pasted in
    // raw, a quote or a backslash in it would break the call.
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"))["success"]);
    ASSERT_TRUE(pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startTicks:0,endTicks:3840}"))["id"].toString().isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    busId = addBusFromMixer(view, "Stem");
    ASSERT_TRUE(busId.isNotEmpty());
    const auto bus = busId, track = trackId;
    // Setting a select's value from a script fires no event, so the change is dispatched by hand,
    // between a focus and a blur as when a user works the menu.
    evaluateAndWait(view, "{const s=" + strip(track) + ".querySelector('[data-testid=output-select]');s.focus();s.value='bus:" + bus + "';s.dispatchEvent(new Event('change'));s.blur();}");
    // The page passes the choice on in its own time. Until the engine names the bus as the target,
    // a bounce could still play the track straight to the master.
    ASSERT_TRUE(pumpUntil([&] { return trackOf(view, track)["outputRouting"]["targetId"].toString() == bus; }, 30000));
}
} // namespace

// Follows one pan through the four places it has to agree: the strip's readout, the engine's
// channel pans, the bounced levels and the reopened session. The strip shows one knob while the
// engine holds a pan for each channel, so knob 0 is the pair (-1, 1) and knob 0.5 is (0, 1).
TEST(MixerDeskInApplication, ATwoChannelStripPansAsItShowsInTheBounceAndAfterReopening)
{
    // Declared before the window, so it outlives it even when an ASSERT leaves the test early.
    PlayingDevice device;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(PlayingDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));

    // A mono track of a 0.25 sine, centred at the -3 dB pan law (each side 0.25 * sqrt(0.5) peak, -18.06 dB RMS), into a bus.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    const auto tone = writeStereoWav(folder / "tone.wav", 48000.0, 24, 2 * 48000, [](int i) {
        return 0.25f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * (double) i / 48000.0);
    });
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"))["success"]);
    ASSERT_TRUE(pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startTicks:0,endTicks:3840}"))["id"].toString().isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    const auto busId = addBusFromMixer(view, "Pair");
    ASSERT_TRUE(busId.isNotEmpty());
    evaluateAndWait(view, "{const s=" + strip(trackId) + ".querySelector('[data-testid=output-select]');s.focus();s.value='bus:" + busId + "';s.dispatchEvent(new Event('change'));s.blur();}");
    ASSERT_TRUE(pumpUntil([&] { return trackOf(view, trackId)["outputRouting"]["targetId"].toString() == busId; }, 30000));
    // The expected pairs below hold for a strip of two channels, so the bus is first shown to be
    // one, with its channels at the far left and right.
    ASSERT_EQ((int) trackOf(view, busId)["channelCount"], 2);
    ASSERT_TRUE(channelPansAre(view, busId, -1.0, 1.0));
    // The level before any move. The bus at its defaults adds nothing to the -18.06 dB each side
    // of the centred track, so later differences come from the pan alone.
    auto db = bounceDb(view);
    EXPECT_NEAR(db.first, -18.06, 0.1);
    EXPECT_NEAR(db.second, -18.06, 0.1);

    // The bus's pan dragged half right: the strip shows where it was let go,
    // and the pair keeps its right channel at the right while the left one
    // comes to the centre, heard so in the bounce (-3 dB each side for the
    // centred channel: left -21.07 dB, right (1 + sqrt(0.5)) of the tone).
    dragPan(view, busId, 0.5);
    // The readout and the engine are waited for together: the page may show the new pan before the
    // engine has it, and a bounce taken in between would play the old one.
    ASSERT_TRUE(pumpUntil([&] { return shownPan(view, busId).first == "50 R" && channelPansAre(view, busId, 0.0, 1.0); }, 30000))
        << shownPan(view, busId).first << " " << juce::JSON::toString(trackOf(view, busId)["channelPans"]);
    const auto halfRight = bounceDb(view);
    // Asked again after the bounce, when a late message from one of the drag's earlier steps would
    // have had time to put the pans back to where the pointer passed through.
    EXPECT_TRUE(channelPansAre(view, busId, 0.0, 1.0)) << "what the drag's last step left: " << juce::JSON::toString(trackOf(view, busId)["channelPans"]);
    EXPECT_TRUE(pumpUntil([&] { return shownPan(view, busId).second == 50; }, 30000)) << shownPan(view, busId).first;
    EXPECT_NEAR(halfRight.first, -18.06 - 3.01, 0.1);
    // The right side keeps its own channel whole and gains the centred left one at sqrt(0.5). Both
    // carry the same tone in phase, so amplitudes add: 1.7071 is 4.65 dB up, about -13.4 dB.
    EXPECT_NEAR(halfRight.second, -18.06 + 20.0 * std::log10(1.0 + std::sqrt(0.5)), 0.1);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-two-channel-pan.png"));

    // Saved and opened again: the same pan shown, held and heard.
    ASSERT_TRUE(saveSession(view, "Pair pan", false));
    // A new session is put in between, and its empty mixer waited for, so that the strip found
    // after reopening comes from the file and is not left over from before the save.
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('.strips [data-testid=strip]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    // The first entry of the recent list is clicked, which counts on the session just saved
    // standing at its head. The wait for the bus's strip below would run out if another one
    // opened.
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    // The strip is looked up by the id the bus had before the save, so this also holds the session
    // to keeping its track ids.
    ASSERT_TRUE(pageSays(view, "!!" + strip(busId) + "&&document.querySelector('[data-testid=hydration]').hidden===true", 60000));
    ASSERT_TRUE(pumpUntil([&] { return channelPansAre(view, busId, 0.0, 1.0); }, 30000)) << juce::JSON::toString(trackOf(view, busId)["channelPans"]);
    EXPECT_TRUE(pumpUntil([&] { return shownPan(view, busId).second == 50; }, 30000)) << shownPan(view, busId).first;
    db = bounceDb(view);
    // Compared with the levels measured before the save, not with the computed ones, which allows
    // a tighter margin of 0.05 dB.
    EXPECT_NEAR(db.first, halfRight.first, 0.05);
    EXPECT_NEAR(db.second, halfRight.second, 0.05);

    // A double-click centres it: the pair spans the whole width again.
    evaluateAndWait(view, strip(busId) + ".querySelector('[data-testid=pan]').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return channelPansAre(view, busId, -1.0, 1.0); }, 30000)) << juce::JSON::toString(trackOf(view, busId)["channelPans"]);
    EXPECT_TRUE(pumpUntil([&] { return shownPan(view, busId).first == "C"; }, 30000)) << shownPan(view, busId).first;
    db = bounceDb(view);
    EXPECT_NEAR(db.first, -18.06, 0.1);
    EXPECT_NEAR(db.second, -18.06, 0.1);
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";
    // The engine reference points into the window, so the chosen device has to be forgotten before
    // the window is destroyed.
    forgetChosenDevice(engine);
    window.reset();
}

// Sends several key presses with no frame between them and expects the sum of their steps: three
// of 1 dB make -3 dB, four of 0.05 make a pan of 0.2. Were each step taken from the value last
// drawn, the presses would overwrite one another and leave -1 dB and 0.05.
TEST(MixerDeskInApplication, KeysPressedOnAFaderAndAPanFasterThanThePageDrawsEachTakeTheirStep)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, "return [document.querySelector('[data-testid=track-row]').dataset.trackId];")[0].toString();
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    ASSERT_TRUE(pageSays(view, "!!" + strip(trackId)));

    // Three steps down on the fader and four to the right on the pan, each
    // pressed before the page drew the step before (a held key on a busy page).
    const auto press = [&](const juce::String& control, const juce::String& key, int times) {
        // The loop runs inside one script, and a page cannot draw while a script is running. Sent
        // as separate calls, the presses could each find the control redrawn and the case would
        // not arise.
        evaluateAndWait(view, "{const c=" + strip(trackId) + ".querySelector('[data-testid=" + control + "]');c.focus();"
                              "for(let i=0;i<" + juce::String(times) + ";i++)c.dispatchEvent(new KeyboardEvent('keydown',{key:'" + key + "',bubbles:true}));}");
    };
    press("fader", "ArrowDown", 3);
    press("pan", "ArrowRight", 4);
    // Fader and pan are waited for in the engine as one condition; faderGain is in dB here, so
    // three steps down read -3.0.
    ASSERT_TRUE(pumpUntil([&] {
        const auto t = trackOf(view, trackId);
        return std::abs((double) t["faderGain"] + 3.0) < 0.01 && std::abs((double) t["pan"] - 0.2) < 1e-6;
    }, 30000)) << juce::JSON::toString(trackOf(view, trackId));
    EXPECT_TRUE(pageSays(view, strip(trackId) + ".querySelector('[data-testid=fader]').getAttribute('aria-valuetext')==='-3.0 dB'", 10000));
    EXPECT_TRUE(pumpUntil([&] { return shownPan(view, trackId).first == "20 R"; }, 30000)) << shownPan(view, trackId).first;
    window.reset();
}

// Automation written from a two-channel strip has to hold the pan of each channel, not the knob's.
// The knob goes from 0 to 0.5, which takes the left channel from -1 to 0 and leaves the right one
// at 1, so a lane holding 0.5 would be the knob's value in the wrong place.
TEST(MixerDeskInApplication, ATouchPassOnATwoChannelStripsPanWritesTheChannelPansItPlays)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1", 30000));
    const auto trackId = pageScriptResult(view, "return [document.querySelector('[data-testid=track-row]').dataset.trackId];")[0].toString();
    ASSERT_TRUE(channelPansAre(view, trackId, -1.0, 1.0));
    // The script awaits setMode before it answers, so the track is in touch mode before the drag
    // begins.
    ASSERT_TRUE((bool) pageScriptResult(view, "return {ok: await window.__tarnvelleAutomation.setMode('" + trackId + "','touch')};")["ok"]);
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    ASSERT_TRUE(pageSays(view, "!!" + strip(trackId)));

    // Held while playing, moved to half right in steps a frame or more apart, let go.
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='true'"));
    // The drag is an async function that is started and not awaited, so this call returns while
    // the pointer is still moving; __dragDone tells when it has been let go. Ten moves of i / 20
    // go from 0.05 to 0.5, 60 ms apart, so that playback moves on between them and the values fall
    // at different times.
    evaluateAndWait(view, "window.__dragDone=false;(async()=>{const p=" + strip(trackId) + ".querySelector('[data-testid=pan]');const r=p.getBoundingClientRect();"
                          "const at=(v)=>({clientX:r.left+(v+1)/2*r.width,clientY:r.top+r.height/2,pointerId:1,button:0,buttons:1,bubbles:true});"
                          "p.dispatchEvent(new PointerEvent('pointerdown',at(0)));"
                          "for(let i=1;i<=10;i++){await new Promise(f=>setTimeout(f,60));p.dispatchEvent(new PointerEvent('pointermove',at(i/20)));}"
                          "await new Promise(f=>setTimeout(f,60));p.dispatchEvent(new PointerEvent('pointerup',at(0.5)));window.__dragDone=true;})();");
    ASSERT_TRUE(pageSays(view, "window.__dragDone===true", 30000));
    // The writer is let finish before playback is stopped, and once more afterwards, so that the
    // lanes are read with all of the pass in them.
    ASSERT_TRUE((bool) pageScriptResult(view, "await window.__tarnvelleAutomationWriter.settled();return {ok: true};")["ok"]);
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=play]').getAttribute('aria-pressed')==='false'"));

    // The left channel's lane went as far as the left channel did, to the
    // centre (not to the knob's half right), and the right one stayed right.
    ASSERT_TRUE((bool) pageScriptResult(view, "await window.__tarnvelleAutomationWriter.settled();return {ok: true};")["ok"]);
    const auto lanes = pageScriptResult(view, bridgeCallScript("automation.getLanes", "{trackId:'" + trackId + "'}"));
    // The largest value in the pan lanes of one channel. It starts as NAN, not as a number, so
    // that a channel without points is told apart from one whose lane reached 0. A negative
    // channelIndex is counted as channel 0.
    const auto farthest = [&](int channel) {
        double most = NAN;
        if (auto* list = lanes.getArray())
            for (const auto& lane : *list)
                if (lane["target"]["parameterId"].toString() == "pan" && std::max(0, (int) lane["target"]["channelIndex"]) == channel)
                    if (auto* points = lane["points"].getArray())
                        for (const auto& point : *points)
                            most = std::isnan(most) ? (double) point["value"] : std::max(most, (double) point["value"]);
        return most;
    };
    // A missing lane fails here too, since NAN is near nothing.
    EXPECT_NEAR(farthest(0), 0.0, 0.01) << juce::JSON::toString(lanes);
    // The right channel did not move, so having no lane for it is accepted; if there is one, it
    // has to stay at 1.
    if (! std::isnan(farthest(1)))
    {
        EXPECT_NEAR(farthest(1), 1.0, 0.01) << juce::JSON::toString(lanes);
    }
    window.reset();
}

// The level is the same through the bus and straight to the master, so the sound alone cannot show
// where the track went. The test reads the routing from the engine and uses the bounces to show
// that the track is still heard.
TEST(MixerDeskInApplication, DeletingABusATrackPlaysIntoSendsTheTrackBackToTheMasterAsTheDialogSays)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));

    juce::String trackId, busId;
    // A fatal failure inside the helper ends the helper alone; this macro ends the test with it.
    ASSERT_NO_FATAL_FAILURE(routeToneIntoBus(view, folder, trackId, busId));
    EXPECT_NEAR(bounceDb(view).first, -18.06, 0.1) << "through the bus";

    // The bus deleted from its strip: the dialog says where the track goes, and it goes there.
    evaluateAndWait(view, strip(busId) + ".querySelector('[data-testid=delete-bus]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=bus-delete-routes]')"));
    // "Track 1" is the name the page gave the track added to an empty session, so the sentence
    // also depends on startEmpty.
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=bus-delete-routes]').textContent.includes(\"Track 1's output goes back to the Master.\")", 200));
    evaluateAndWait(view, "document.querySelector('[data-testid=bus-delete-confirm]').click()");
    ASSERT_TRUE(pageSays(view, "!" + strip(busId), 30000));
    const auto track = trackOf(view, trackId);
    // Playing to the master is held as no routing at all: outputRouting is void and the
    // older-looking destination id is absent, not empty.
    EXPECT_TRUE(track["outputRouting"].isVoid()) << juce::JSON::toString(track);
    EXPECT_FALSE(track.hasProperty("outputDestinationTrackId")) << juce::JSON::toString(track);
    const auto db = bounceDb(view);
    // A track still pointing at the deleted bus would have nowhere to sound, and bounceDb would
    // read its floor of -300 dB.
    EXPECT_NEAR(db.first, -18.06, 0.1) << "the track plays to the master";
    EXPECT_NEAR(db.second, -18.06, 0.1);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-bus-deleted.png"));

    // Saved and opened again, nothing names the bus that is gone.
    ASSERT_TRUE(saveSession(view, "Bus gone", false));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('.strips [data-testid=strip]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    // The bus is gone, so the reopened session is recognised by the track's strip.
    ASSERT_TRUE(pageSays(view, "!!" + strip(trackId) + "&&document.querySelector('[data-testid=hydration]').hidden===true", 60000));
    EXPECT_NEAR(bounceDb(view).first, -18.06, 0.1);
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error,[data-testid=notice].warning').length>0", 200)) << "the page showed no error";
    window.reset();
}

// The levels add up in dB, which lets one bounce tell what is in force: the tone at -18.06, the
// volume lane's -12 and the utility's -6 make -36.06. With the lanes off, the volume stays at -12
// and the gain is set to 0, which makes -30.06.
TEST(MixerDeskInApplication, ABusesLanesOnItsVolumeAndAnInsertAndItsModeAreHeardAndKeptThroughASaveAndAReopen)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));

    juce::String trackId, busId;
    ASSERT_NO_FATAL_FAILURE(routeToneIntoBus(view, folder, trackId, busId));

    // On the bus, its volume drawn at -12 dB over the bar and a utility's gain
    // at -6 dB, its mode touch.
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("inserts.create", "{trackId:'" + busId + "',pluginType:'UTILITY',slotIndex:-1,insertId:'util'}"))["loading"]);
    // The create call answers that the insert is loading, not that it is there. A lane on its gain
    // needs the insert to exist.
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
    // Draws a flat lane: two points of one value, at tick 0 and at tick 3840, which is 2000 ms at
    // 120 BPM. The target is passed as JavaScript source, and the answer comes after the commit
    // has been awaited.
    const auto draw = [&](const juce::String& target, double db) {
        return (bool) pageScriptResult(view, "const L=window.__tarnvelleAutomation.lanes;const l=L.createLane('" + busId + "'," + target + ");"
                                             "l.points=[{position:{ticks:0,millis:0},value:" + juce::String(db) + "},{position:{ticks:3840,millis:2000},value:" + juce::String(db) + "}];"
                                             "return {ok: await L.commit(l,'Draw automation')};")["ok"];
    };
    ASSERT_TRUE(draw("{type:'TRACK',parameterId:'volume'}", -12.0));
    ASSERT_TRUE(draw("{type:'INSERT',insertId:'util',parameterId:'gain'}", -6.0));
    ASSERT_TRUE((bool) pageScriptResult(view, "return {ok: await window.__tarnvelleAutomation.setMode('" + busId + "','touch')};")["ok"]);
    ASSERT_EQ(trackOf(view, busId)["automationLanes"].size(), 2) << juce::JSON::toString(trackOf(view, busId));
    EXPECT_NEAR(bounceDb(view).first, -36.06, 0.1) << "the bus plays its lanes";

    ASSERT_TRUE(saveSession(view, "Bus lane", false));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('.strips [data-testid=strip]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pageSays(view, "!!" + strip(busId) + "&&document.querySelector('[data-testid=hydration]').hidden===true", 60000));

    // The engine holds the lanes and the mode again, the page shows the lanes, and the bounce plays them.
    ASSERT_TRUE(pumpUntil([&] { return trackOf(view, busId)["automationLanes"].size() == 2; }, 30000)) << juce::JSON::toString(trackOf(view, busId));
    // One reading of the bus is kept for the checks that follow, so the mode and the lanes are
    // taken from the same state.
    const auto bus = trackOf(view, busId);
    EXPECT_EQ(bus["automationMode"].toString(), "touch");
    juce::StringArray held;
    for (const auto& lane : *bus["automationLanes"].getArray())
        held.add(lane["target"]["parameterId"].toString() + "@" + juce::String((double) lane["points"][0]["value"]));
    // Sorted, so the order in which the engine lists its lanes does not matter: each is written as
    // parameter@first value, and "gain" comes before "volume".
    held.sort(false);
    EXPECT_EQ(held.joinIntoString(" "), "gain@-6 volume@-12");
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleAutomation.lanes.lanes('" + busId + "').length===2", 200));
    EXPECT_NEAR(bounceDb(view).first, -36.06, 0.1);

    // Switched off, the lanes hand their values over; the utility's gain put
    // back to 0 dB is what a reopened session plays, not the lane's value.
    ASSERT_TRUE((bool) pageScriptResult(view, "return {ok: await window.__tarnvelleAutomation.setMode('" + busId + "','off')};")["ok"]);
    // The mode is switched off first; with the lane still in charge of the gain, the bounce would
    // not show the value set here.
    pageScriptResult(view, bridgeCallScript("inserts.setParameter", "{insertId:'util',paramId:'gain',value:0}"));
    // An ASSERT, since the save that follows is worth testing only if this state was reached:
    // -36.06 here would mean that the lanes still play.
    ASSERT_NEAR(bounceDb(view).first, -30.06, 0.1) << "the handed-back volume and the gain set";
    ASSERT_TRUE(saveSession(view, "Bus lane off", true));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('.strips [data-testid=strip]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pageSays(view, "!!" + strip(busId) + "&&document.querySelector('[data-testid=hydration]').hidden===true", 60000));
    // Switching automation off keeps the lanes in the session, so both are expected again beside
    // the mode "off".
    ASSERT_TRUE(pumpUntil([&] { return trackOf(view, busId)["automationLanes"].size() == 2; }, 30000)) << juce::JSON::toString(trackOf(view, busId));
    EXPECT_EQ(trackOf(view, busId)["automationMode"].toString(), "off");
    // A reopened session that took the gain from its lane would bounce at -36.06 dB, 6 dB below
    // this.
    EXPECT_NEAR(bounceDb(view).first, -30.06, 0.1);
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error,[data-testid=notice].warning').length>0", 200)) << "the page showed no error";
    window.reset();
}

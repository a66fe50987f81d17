// A musician's evening with the real application on the virtual display: a
// session saved with its media, moved to another folder and opened there
// plays every region as before (a bounce compared sample for sample); a loop
// range switched off neither stops playback nor moves a take to its start; a
// tempo change reaches the page, which draws and saves the regions' new
// times; the meters of muted and soloed-out tracks show what reaches their
// bus; instruments, double-clicks, the bounce dialog and letter keys do what
// the user means; and from the smallest window (960x600) to 1920x1080 the
// web view cuts nothing off, hides no control under another and keeps the
// title bar on one line. Each step is read back from the engine.
#include "app/window/MainWindow.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "windows/TarnvelleWindowChrome.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// A device paced in real time, chosen as the saved driver so that the page's
// own start-up opens it: the transport moves as it would on a sound card.
struct PlayingDevice : PacedTestDevice
{
    // The device is registered and chosen by this one constant. It differs from the name used by
    // the mixer desk tests, so neither can pick up the other's device.
    static constexpr const char* typeName = "Paced Musician";

    PlayingDevice() : PacedTestDevice({ typeName, "Musician", -1, {} }) {}
};

// What the page shows that may stand in a gesture's way: for failure messages.
juce::String pageState(webview::WebView& view)
{
    // Counts the track rows and gathers the page's body class and the text of dialogs and notices
    // on view, each cut to 200 characters. An element that is not displayed has no client rects,
    // which is how closed dialogs are left out.
    return juce::JSON::toString(pageScriptResult(view, "return {rows:document.querySelectorAll('[data-testid=track-row]').length,busy:document.body.className,"
                                                       "shown:[...document.querySelectorAll('[role=dialog],.modal-backdrop,[data-testid=notice],.notice')]"
                                                       ".filter(d=>d.getClientRects().length).map(d=>d.textContent.slice(0,200))};", 10000));
}

// The tests of this binary share one HOME: the page opens the session the
// test before kept. Each test starts from a new, empty one.
bool startEmpty(webview::WebView& view)
{
    // Ready is said once the kept session is open.
    if (! pageSays(view, "document.body.dataset.ready==='true'&&document.querySelector('[data-testid=hydration]').hidden===true", 60000))
    {
        // ADD_FAILURE records the reason and goes on, so the function can still return false and
        // let the caller's ASSERT end the test.
        ADD_FAILURE() << "the page never settled";
        return false;
    }
    // Counts the engine's tracks without the master, which belongs to a new session too and would
    // otherwise keep the count from reaching 0.
    const auto userTracks = [&] {
        const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
        int n = 0;
        for (int i = 0; i < tracks.size(); ++i)
            n += tracks[i]["type"].toString() != "master" ? 1 : 0;
        return n;
    };
    if (userTracks() > 0)
    {
        evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
        // The outcome is not checked here: if the dialog does not come, the last condition below
        // fails and reports the page's state. Being in the document is not enough, as the dialog
        // may be there and hidden.
        pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')&&!document.querySelector('[data-testid=new-session-dialog]').hidden", 5000);
        // The "?." lets the script pass when the button is missing, so the fuller message at the
        // end is the one that is seen.
        evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]')?.click()");
        pumpUntil([&] { return userTracks() == 0; }, 30000);
    }
    // The engine and the page have to agree that there are no tracks; either may get there before
    // the other.
    if (userTracks() == 0 && pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000))
        return true;
    ADD_FAILURE() << "no new session: " << pageState(view);
    return false;
}

// Opens the application with its sound going to the paced device and starts from an empty session.
// It passes on the driver's name alone, so the caller has to have made a PlayingDevice first and
// keep it alive. A null pointer stands for any step that failed.
std::unique_ptr<MainWindow> openOnPlayingDevice()
{
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(PlayingDevice::typeName); });
    if (window == nullptr)
        return {};
    auto& view = window->getMainWebView();
    // The order matters: the page opens the audio as it starts, and the current device can be
    // judged once the session's audio is open. With no device at all the cast gives null as well,
    // so falling back to another driver or to none counts as a failure.
    if (! pageSays(view, "document.body.dataset.ready==='true'")
        || ! pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000)
        || dynamic_cast<audioengine::PacedAudioDevice*>(window->getEngineManager().getAudioDeviceManager().getCurrentAudioDevice()) == nullptr
        || ! startEmpty(view))
        return {};
    return window;
}

// Returns a copy of the list a bridge method answers with. An answer that is no list becomes an
// empty array, so callers can loop over it without a check; indexing an empty JUCE array gives a
// void value.
juce::Array<juce::var> listOf(webview::WebView& view, const juce::String& method)
{
    const auto list = pageScriptResult(view, bridgeCallScript(method));
    return list.isArray() ? *list.getArray() : juce::Array<juce::var>();
}

juce::var transportState(webview::WebView& view)
{
    return pageScriptResult(view, bridgeCallScript("transport.getState"));
}

// Positions count 960 ticks to a beat and 3840 to a bar of four beats, so bar 4 begins at 11520.
double positionTicks(webview::WebView& view)
{
    return (double) transportState(view)["position"]["ticks"];
}

// A key pressed with nothing focused, as after a click on the arrangement.
void press(webview::WebView& view, const juce::String& key, const juce::String& code, bool ctrl = false)
{
    // Sends the keydown alone, to the document. The key goes through JSON::toString so that any
    // character is quoted properly. Notes that need a release, and keys with Shift, are dispatched
    // by the tests themselves.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:" + juce::JSON::toString(key) + ",code:'" + code
                              + "',ctrlKey:" + (ctrl ? "true" : "false") + ",bubbles:true}))");
}

// A press on the ruler at `fromTicks`, dragged to `toTicks` (a click when they are equal).
void onRuler(webview::WebView& view, double fromTicks, double toTicks)
{
    // The page's own ticksToX places the pointer, so the gesture lands right at any zoom or
    // scroll. A drag from 0 to 3840 moves through 1920 first; with equal ends no pointermove is
    // sent, so that the page sees a click, which places the play head, and not a drag, which sets
    // a loop.
    evaluateAndWait(view, "{const tl=window.__tarnvelleTimeline;const c=tl.rulerCanvas;const r=c.getBoundingClientRect();"
                          "const at=(t)=>({clientX:r.left+tl.ticksToX(t)+1,clientY:r.top+r.height-4,pointerId:1,button:0,buttons:1,bubbles:true});"
                          "c.dispatchEvent(new PointerEvent('pointerdown',at(" + juce::String(fromTicks) + ")));"
                          + (fromTicks != toTicks ? "c.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String((fromTicks + toTicks) / 2.0) + ")));"
                                                    "c.dispatchEvent(new PointerEvent('pointermove',at(" + juce::String(toTicks) + ")));"
                                                  : juce::String())
                          + "c.dispatchEvent(new PointerEvent('pointerup',at(" + juce::String(toTicks) + ")));}");
}

juce::String newTrack(webview::WebView& view, const juce::String& button)
{
    // The ids known before the click are noted, as the new track is found by being the one not
    // among them. That holds wherever the engine puts it in its list.
    juce::StringArray before;
    for (const auto& t : listOf(view, "tracks.getAll"))
        before.add(t["id"].toString());
    // Waiting for one row more than there were lets the helper be used again in a session that
    // already has tracks.
    const int rows = (int) pageScriptResult(view, "return [document.querySelectorAll('[data-testid=track-row]').length];")[0];
    evaluateAndWait(view, "document.querySelector('[data-testid=" + button + "]').click()");
    if (! pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===" + juce::String(rows + 1), 30000))
    {
        ADD_FAILURE() << "no track from " << button << ": " << pageState(view);
        return {};
    }
    for (const auto& t : listOf(view, "tracks.getAll"))
        if (! before.contains(t["id"].toString()))
            return t["id"].toString();
    // Reached when the page shows a row the engine does not list as new; the empty id fails the
    // caller's check.
    return {};
}

// A stereo sine of `hz` at 0.25, `seconds` long, at 48 kHz.
juce::File tone(const juce::File& file, double hz, double seconds)
{
    return writeStereoWav(file, 48000.0, 24, (int) (seconds * 48000.0), [hz](int i) {
        return 0.25f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * hz * (double) i / 48000.0);
    });
}

// Imports a file as a clip and lays one region of it on the track. The start is in ticks, while
// endKey says what the end is measured in: "endMillis" with 2000 suits audio whose length is in
// seconds, "endTicks" with 3840 fills a bar.
bool importRegion(webview::WebView& view, const juce::String& trackId, const juce::File& file, const juce::String& clipId,
                  double startTicks, const juce::String& endKey, double end)
{
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(file.getFullPathName()) + ",clipId:'" + clipId + "'}"));
    if (! (bool) imported["success"])
        return false;
    const auto made = pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'" + clipId + "',startTicks:"
                                                                                  + juce::String(startTicks) + "," + endKey + ":" + juce::String(end) + "}"));
    return made["id"].toString().isNotEmpty();
}

// Bounces from tick 0 and copies the result to a place the test owns, so that a later bounce
// cannot replace a file still to be compared. An empty File is returned on failure, for which
// existsAsFile is false.
juce::File bounceMix(webview::WebView& view, double endTicks, const juce::File& keep)
{
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:" + juce::String(endTicks)
                                                                                   + ",sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    const juce::File file(bounced["filePath"].toString());
    if (! (bool) bounced["success"] || ! file.existsAsFile() || ! file.copyFileTo(keep))
        return {};
    return keep;
}

// Saves from the File menu entry `entry` into `folder` under `name` through the name dialog.
bool saveInto(webview::WebView& view, const juce::String& entry, const juce::String& name, const juce::File& folder)
{
    // The menu and its entry are clicked in one script, then the name field is waited for, since
    // the dialog is put up by the page in its own time.
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=" + entry + "]').click()");
    if (! pageSays(view, "!!document.querySelector('[data-testid=field-name]')"))
        return false;
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value=" + juce::JSON::toString(name)
                              + ";document.querySelector('[data-testid=field-folder]').value=" + juce::JSON::toString(folder.getFullPathName())
                              + ";document.querySelector('[data-testid=dialog-ok]').click()");
    // The session gets a folder of its own name: "Slower" saved into sessions becomes
    // sessions/Slower/Slower.tvs. The page naming exactly that path is the sign that the save is
    // done.
    return pageSays(view, "window.__tarnvelleRegions.savedPath()===" + juce::JSON::toString(folder.getChildFile(name).getChildFile(name + ".tvs").getFullPathName()), 60000);
}

// The page's meter frames, their peak per track since the last reset.
const char* framePeaksScript = "window.__peaks={};window.__frames=0;tarnvelle.on('meterFrame',d=>{if(!d||!Array.isArray(d.tracks))return;"
                               "window.__frames++;for(const t of d.tracks){const p=Math.max(t.peakL||0,t.peakR||0);"
                               "window.__peaks[t.trackId]=Math.max(window.__peaks[t.trackId]||0,p);}});";

// The largest peak of each track over the next 20 meter frames.
std::map<juce::String, double> peaksOverFrames(webview::WebView& view, const juce::StringArray& trackIds)
{
    // The frame under way when the change was made may still hold what came before.
    evaluateAndWait(view, "window.__frames=0;");
    // Three frames are let go by before the peaks are cleared, so a frame filled before a mute or
    // solo took hold does not count towards the result.
    pumpUntil([&] { return (int) pageScriptResult(view, "return [window.__frames];")[0] >= 3; }, 30000);
    evaluateAndWait(view, "window.__peaks={};window.__frames=0;");
    pumpUntil([&] { return (int) pageScriptResult(view, "return [window.__frames];")[0] >= 20; }, 30000);
    std::map<juce::String, double> peaks;
    // A track that had no peak reads 0, through the "||0". The page must have run framePeaksScript
    // once beforehand; this function clears the counters and does not add the listener.
    for (const auto& id : trackIds)
        peaks[id] = (double) pageScriptResult(view, "return [window.__peaks['" + id + "']||0];")[0];
    return peaks;
}
} // namespace

// Bounces a session, saves it with its media, takes away both the folder it was saved in and the
// original recordings, then opens it from the new place and bounces again. With the old paths
// leading nowhere, the second bounce can match the first if the session finds its audio relative
// to its own file.
TEST(MusicianInApplication, ASessionSavedWithMediaMovedAndOpenedPlaysEveryRegionAsBefore)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));

    // Four files imported from a folder of their own, one region each.
    const auto sources = folder / "recordings";
    sources.createDirectory();
    // Each file has its own pitch, so clips mixed up on reopening would change the bounce and not
    // pass unnoticed.
    const double hz[] = { 220.0, 330.0, 440.0, 550.0 };
    for (int i = 0; i < 4; ++i)
    {
        const auto trackId = newTrack(view, "add-audio-track");
        ASSERT_TRUE(trackId.isNotEmpty());
        // The regions begin 500 ms apart, 960 ticks being a beat at 120 BPM, and each lasts the
        // two seconds of its file: the last runs from 1500 to 3500 ms. The bounce of 7680 ticks is
        // four seconds long and so takes in all of them, overlaps included.
        ASSERT_TRUE(importRegion(view, trackId, tone(sources.getChildFile("Take " + juce::String(i + 1) + ".wav"), hz[i], 2.0),
                                 "take-" + juce::String(i + 1), 960.0 * i, "endMillis", 2000.0 + 500.0 * i));
    }
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===4", 30000));
    // Taken before the save, so it is the session as it was made that the reopened one is measured
    // against.
    const auto before = bounceMix(view, 7680.0, folder / "before.wav");
    ASSERT_TRUE(before.existsAsFile());

    // Saved with its media, the session's folder holds the files.
    const auto sessions = folder / "sessions";
    ASSERT_TRUE(saveInto(view, "save-session-media", "Mix Sixteen", sessions));
    const auto saved = juce::JSON::parse(sessions.getChildFile("Mix Sixteen/Mix Sixteen.tvs"));
    ASSERT_EQ(saved["clips"].size(), 4) << juce::JSON::toString(saved["clips"]);
    for (const auto& c : *saved["clips"].getArray())
    {
        // The path has to be relative and to lead to a real file from the session's own folder; a
        // relative path alone would not show that the media was copied.
        EXPECT_TRUE(c["relativePath"].toString().startsWith("audio-files/")) << juce::JSON::toString(c);
        EXPECT_TRUE(sessions.getChildFile("Mix Sixteen").getChildFile(c["relativePath"].toString()).existsAsFile()) << juce::JSON::toString(c);
    }

    // The folder goes elsewhere and the originals are gone, as on another computer.
    const auto elsewhere = folder / "elsewhere";
    elsewhere.createDirectory();
    const auto moved = elsewhere.getChildFile("Mix Sixteen");
    ASSERT_TRUE(sessions.getChildFile("Mix Sixteen").moveFileTo(moved));
    // The originals are moved away as well. Left in place, they could be found by their absolute
    // paths and the test would pass without using the copies.
    ASSERT_TRUE(sources.moveFileTo(folder / "recordings gone"));

    // Made before the Open entry is clicked, as it carries the path of the moved session that the
    // opening is to arrive at.
    DialogAnswers answers(folder / "bin", moved.getChildFile("Mix Sixteen.tvs"));
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(moved.getChildFile("Mix Sixteen.tvs").getFullPathName()), 60000))
        << "the moved session opened";
    // The size is asked first, because none_of is true for an empty list and would end the wait
    // before any region was there.
    ASSERT_TRUE(pumpUntil([&] {
        const auto regions = listOf(view, "regions.getAll");
        return regions.size() == 4 && std::none_of(regions.begin(), regions.end(), [](const juce::var& r) { return (bool) r["audioMissing"]; });
    }, 60000)) << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")))
               << juce::JSON::toString(pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent);"));
    // That no audio is missing does not say where it was found, so each clip's file has to lie
    // inside the moved folder.
    for (const auto& c : listOf(view, "clips.getAll"))
        EXPECT_TRUE(juce::File(c["url"].toString()).isAChildOf(moved)) << juce::JSON::toString(c);
    EXPECT_FALSE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>/missing/i.test(n.textContent))", 500))
        << "no file is said to be missing";

    // What plays now is what played before the move.
    const auto after = bounceMix(view, 7680.0, folder / "after.wav");
    ASSERT_TRUE(after.existsAsFile());
    int channelsBefore = 0, channelsAfter = 0;
    const auto a = samplesOf(before, channelsBefore);
    const auto b = samplesOf(after, channelsAfter);
    // Channels and lengths must match before the loop, which runs over the first bounce and
    // indexes the second with the same number. An empty pair is ruled out too, as it would have no
    // differing samples.
    ASSERT_EQ(channelsBefore, channelsAfter);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    // Samples are compared exactly, with no margin, since nothing but the files' place has
    // changed. They are counted to the end so that the message tells a click from a wrong file.
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differing += a[i] != b[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "of " << a.size() << " samples";
    // Two silent bounces would also be equal, so the second one has to have a level.
    EXPECT_GT(fileRmsDb(after, 0.1, 2.0), -30.0) << "the bounce is not silence";
    window.reset();
}

// A loop that is switched off keeps its range, and the test shows that the range then has no hold
// on the transport: first while playing from beyond its end, then while recording there. Both
// start at bar 4, tick 11520, well past the range's end at 3840.
TEST(MusicianInApplication, ALoopRangeSwitchedOffNeitherStopsPlaybackNorMovesATakeToItsStart)
{
    PlayingDevice device;
    auto window = openOnPlayingDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // A loop over bar 1 dragged on the ruler, then switched off with L: the range stays.
    onRuler(view, 0.0, 3840.0);
    // The transport reports its loop as an object while looping is on and as void when it is off;
    // the range itself is asked of the engine, which keeps it in both cases.
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isObject(); }, 30000)) << "the drag set a loop";
    press(view, "l", "KeyL");
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isVoid(); }, 30000)) << "L switched looping off";
    ASSERT_TRUE(engine.getLoopTickRange().has_value()) << "the range is kept";

    // Played from bar 4, past the range's end: playback goes on from there.
    const double bar4 = 3.0 * 3840.0;
    // Equal ends make this a click on the ruler, which moves the play head and leaves the range
    // alone.
    onRuler(view, bar4, bar4);
    // Half a beat, 480 ticks, is allowed for, since a click lands on a pixel and not on an exact
    // tick.
    ASSERT_TRUE(pumpUntil([&] { return std::abs(positionTicks(view) - bar4) < 480.0; }, 30000)) << positionTicks(view);
    press(view, " ", "Space");
    // The wait also ends when playback has stopped, so a stop is seen at once instead of after 30
    // seconds. The checks below then tell which of the two it was.
    ASSERT_TRUE(pumpUntil([&] {
        const auto state = transportState(view);
        return ! (bool) state["isPlaying"] || (double) state["position"]["ticks"] > bar4 + 1920.0;
    }, 30000));
    auto state = transportState(view);
    EXPECT_TRUE((bool) state["isPlaying"]) << juce::JSON::toString(state);
    EXPECT_GT((double) state["position"]["ticks"], bar4 + 1920.0) << "half a bar on from bar 4";
    // Playback is stopped before the take is prepared, so that the recording starts from a play
    // head at rest.
    press(view, " ", "Space");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isPlaying"]; }, 30000));

    // An armed track recording from bar 4 records there, on past bar 5.
    const auto trackId = newTrack(view, "add-audio-track");
    ASSERT_TRUE(trackId.isNotEmpty());
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + trackId + "\"]')";
    // The list of inputs is filled after the row appears. The device's inputs have to be in it
    // before one can be chosen.
    ASSERT_TRUE(pageSays(view, "[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000));
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    // The track is armed once the engine has the device as its input; armed earlier, it might
    // record from no input.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& t : listOf(view, "tracks.getAll"))
            if (t["id"].toString() == trackId)
                return t["inputRouting"]["type"].toString() == "device";
        return false;
    }, 30000));
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, row + ".querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    // Playing moved the play head on, so it is put back at bar 4 for the take.
    onRuler(view, bar4, bar4);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(positionTicks(view) - bar4) < 480.0; }, 30000));
    press(view, "r", "KeyR");
    // Waits for tick 15840, half a beat beyond bar 5 at 15360, or for the recording to end by
    // itself. The check after it asks for bar 5 alone.
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = transportState(view);
        return ! (bool) s["isRecording"] || (double) s["position"]["ticks"] > bar4 + 3840.0 + 480.0;
    }, 30000));
    state = transportState(view);
    EXPECT_TRUE((bool) state["isRecording"]) << juce::JSON::toString(state);
    EXPECT_GT((double) state["position"]["ticks"], bar4 + 3840.0) << "recording went on past bar 5";
    press(view, "r", "KeyR");
    // The region appears some time after the key that ends the recording, so it is waited for
    // before its edges are read.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& r : listOf(view, "regions.getAll"))
            if (r["trackId"].toString() == trackId)
                return true;
        return false;
    }, 30000)) << "the take was kept";
    for (const auto& r : listOf(view, "regions.getAll"))
        if (r["trackId"].toString() == trackId)
        {
            // A take moved to the start of the unused range would begin at 0, far outside this
            // margin around 11520.
            EXPECT_NEAR((double) r["start"]["ticks"], bar4, 480.0) << juce::JSON::toString(r);
            EXPECT_GT((double) r["end"]["ticks"], bar4 + 3840.0) << juce::JSON::toString(r);
        }
    forgetChosenDevice(engine);
    window.reset();
}

// A change of tempo leaves ticks and milliseconds in a new relation, and the engine works out the
// regions' new times. The test follows them from the engine to the page's own list, the inspector
// and the saved file.
TEST(MusicianInApplication, ATempoChangeMovesTheRegionsThePageDrawsAndSaves)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));

    // A four-second loop at 120 BPM (two bars), duplicated to bar 3, and a MIDI region.
    const auto audio = newTrack(view, "add-audio-track");
    ASSERT_TRUE(audio.isNotEmpty());
    // Four seconds at 120 BPM are eight beats, 7680 ticks, so the copy made with Ctrl+D right
    // after it starts at bar 3.
    ASSERT_TRUE(importRegion(view, audio, tone(folder / "Loop.wav", 110.0, 4.0), "loop", 0.0, "endMillis", 4000.0));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 30000));
    const auto first = listOf(view, "regions.getAll")[0]["id"].toString();
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + first + "'])");
    press(view, "d", "KeyD", true);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 30000)) << "Ctrl+D duplicated the region";
    juce::String second;
    // With two regions in the session, the copy is the one whose id is not the first's.
    for (const auto& r : listOf(view, "regions.getAll"))
        if (r["id"].toString() != first)
            second = r["id"].toString();
    ASSERT_NEAR((double) engineRegion(view, second)["start"]["ticks"], 7680.0, 1.0);
    const auto keys = newTrack(view, "add-instrument-track");
    ASSERT_TRUE(keys.isNotEmpty());
    ASSERT_EQ(pageScriptResult(view, bridgeCallScript("regions.createMidi", "{trackId:'" + keys + "',regionId:'keys',startTicks:3840,endTicks:7680}"))["id"].toString(), "keys");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===3", 30000));

    // 100 BPM typed into the transport bar.
    evaluateAndWait(view, "{const t=document.querySelector('[data-testid=tempo]');t.focus();t.value='100';t.blur();}");
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) transportState(view)["tempoBpm"] - 100.0) < 1e-6; }, 30000));
    // Tick 7680 is eight beats, which took 4000 ms at 120 BPM and takes 8 * 600 = 4800 ms at 100.
    ASSERT_NEAR((double) engineRegion(view, second)["start"]["millis"], 4800.0, 1.0) << "the engine keeps bar 3";

    // The page holds the engine's times: drawn, shown in the inspector, saved.
    const auto samePlace = [&] {
        // True when each region of the engine is found in the page's list with the same start and
        // end, both in ticks and in milliseconds, to within half a unit. It is polled, because the
        // page hears of the new times after the engine has them.
        const auto page = pageScriptResult(view, "return window.__tarnvelleRegions.regions().map(r=>({id:r.id,s:r.startTicks,e:r.endTicks,sm:r.startMillis,em:r.endMillis}));");
        for (const auto& r : listOf(view, "regions.getAll"))
        {
            // Stays false if the page has no region of that id, so one missing from the page
            // counts as a difference.
            bool found = false;
            for (const auto& p : *page.getArray())
                if (p["id"] == r["id"])
                    found = std::abs((double) p["s"] - (double) r["start"]["ticks"]) < 0.5 && std::abs((double) p["e"] - (double) r["end"]["ticks"]) < 0.5
                            && std::abs((double) p["sm"] - (double) r["start"]["millis"]) < 0.5 && std::abs((double) p["em"] - (double) r["end"]["millis"]) < 0.5;
            if (! found)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(pumpUntil(samePlace, 30000)) << juce::JSON::toString(pageScriptResult(view, "return window.__tarnvelleRegions.regions().map(r=>[r.id,r.startTicks,r.endTicks,r.startMillis,r.endMillis]);"))
                                              << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")));
    // Audio keeps its length in seconds, so it covers fewer ticks at a slower tempo: four seconds
    // at 100 BPM are 6400 ticks, and the end comes to 14080 where it was 15360.
    EXPECT_NEAR((double) engineRegion(view, second)["end"]["ticks"], 7680.0 + 4.0 * 100.0 / 60.0 * 960.0, 1.0) << "four seconds of audio at 100 BPM";
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + second + "'])");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-start-time]').textContent==='0:04.800'", 10000))
        << juce::JSON::toString(pageScriptResult(view, "return [document.querySelector('[data-testid=inspector-start-time]').textContent];"));

    ASSERT_TRUE(saveInto(view, "save-session-as", "Slower", folder / "sessions"));
    // The file is read directly from disk, so what is compared is what was written and not what
    // the page says it saved.
    const auto saved = juce::JSON::parse((folder / "sessions").getChildFile("Slower/Slower.tvs"));
    EXPECT_NEAR((double) saved["tempo"], 100.0, 1e-6);
    ASSERT_EQ(saved["regions"].size(), 3);
    for (const auto& r : *saved["regions"].getArray())
    {
        const auto engineSide = engineRegion(view, r["id"].toString());
        // Both edges are compared in both units: a file with fresh ticks beside the milliseconds
        // of the old tempo would pass on ticks alone.
        for (const auto* edge : { "start", "end" })
        {
            EXPECT_NEAR((double) r[edge]["ticks"], (double) engineSide[edge]["ticks"], 0.5) << edge << " " << juce::JSON::toString(r);
            EXPECT_NEAR((double) r[edge]["millis"], (double) engineSide[edge]["millis"], 0.5) << edge << " " << juce::JSON::toString(r);
        }
    }
    window.reset();
}

// Takes the peaks of two playing tracks after each change: as they are, one muted, the other
// soloed, and metered before the fader. The steps build on one another, so track a is still soloed
// out when the pre-fader reading is taken.
TEST(MusicianInApplication, MetersOfMutedAndSoloedOutTracksShowWhatReachesTheirBus)
{
    PlayingDevice device;
    TempFolder folder;
    auto window = openOnPlayingDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();

    // Two tracks playing tones under a loop.
    const auto a = newTrack(view, "add-audio-track");
    const auto b = newTrack(view, "add-audio-track");
    ASSERT_TRUE(a.isNotEmpty() && b.isNotEmpty());
    ASSERT_TRUE(importRegion(view, a, tone(folder / "a.wav", 440.0, 2.0), "a", 0.0, "endTicks", 3840.0));
    ASSERT_TRUE(importRegion(view, b, tone(folder / "b.wav", 660.0, 2.0), "b", 0.0, "endTicks", 3840.0));
    // The loop keeps both tones sounding for as long as the test measures; without it the play
    // head would leave the regions after two seconds.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    // Run once, since each run adds another listener that would count every frame again.
    evaluateAndWait(view, framePeaksScript);
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) transportState(view)["isPlaying"]; }, 30000));
    auto peaks = peaksOverFrames(view, { a, b });
    // The tones peak at 0.25 in their files, so 0.05 leaves room for the pan law and still tells a
    // signal from a meter at rest.
    ASSERT_GT(peaks[a], 0.05);
    ASSERT_GT(peaks[b], 0.05);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=meter-prefader]').textContent.includes('post-fader')"));

    const auto strip = [](const juce::String& id) { return "document.querySelector('[data-testid=strip][data-track-id=\"" + id + "\"]')"; };
    // Reads a flag from the engine, so the peaks are taken after a click has taken effect and not
    // just after the button was drawn.
    const auto flag = [&](const juce::String& id, const char* key) {
        return (bool) pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + id + "'}"))[key];
    };

    // Muted from its strip: the track's meter rests, the other plays on.
    evaluateAndWait(view, strip(a) + ".querySelector('[data-testid=mixer-mute]').click()");
    ASSERT_TRUE(pumpUntil([&] { return flag(a, "isMuted"); }, 30000));
    peaks = peaksOverFrames(view, { a, b });
    // Exactly 0 is asked for: a muted track adds nothing to its meter, and the frames from before
    // the mute were passed over by peaksOverFrames.
    EXPECT_EQ(peaks[a], 0.0) << "a muted track sends nothing on";
    EXPECT_GT(peaks[b], 0.05);

    // The other soloed: the first, unmuted again, is still not heard, nor shown.
    evaluateAndWait(view, strip(a) + ".querySelector('[data-testid=mixer-mute]').click();" + strip(b) + ".querySelector('[data-testid=mixer-solo]').click()");
    // Both changes are waited for together. Measured before the unmute arrived, the silence of
    // track a would be the mute's and say nothing about the solo.
    ASSERT_TRUE(pumpUntil([&] { return ! flag(a, "isMuted") && flag(b, "isSoloed"); }, 30000));
    peaks = peaksOverFrames(view, { a, b });
    EXPECT_EQ(peaks[a], 0.0) << "a track soloed out sends nothing on";
    EXPECT_GT(peaks[b], 0.05);

    // Before the fader the meters show each track's own signal, heard or not.
    evaluateAndWait(view, "document.querySelector('[data-testid=meter-prefader]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=meter-prefader]').textContent.includes('pre-fader')", 30000));
    peaks = peaksOverFrames(view, { a, b });
    // Track a is still soloed out here, and the same track that read 0 a moment ago now shows its
    // own signal.
    EXPECT_GT(peaks[a], 0.05);
    EXPECT_GT(peaks[b], 0.05);
    // Switched back, so that the photograph shows the mixer with its usual post-fader meters.
    evaluateAndWait(view, "document.querySelector('[data-testid=meter-prefader]').click()");
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-meters-solo.png"));
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    forgetChosenDevice(engine);
    window.reset();
}

// One session carries all the steps, so their order counts: the track made from the browser is
// undone, redone and given another instrument, then takes the double-clicked region, and is saved
// before the keys and the bounce dialog are tried.
TEST(MusicianInApplication, InstrumentsDoubleClicksTheBounceDialogAndLetterKeysDoWhatTheUserMeans)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));
    const auto userTracks = [&] {
        juce::Array<juce::var> out;
        for (const auto& t : listOf(view, "tracks.getAll"))
            if (t["type"].toString() != "master")
                out.add(t);
        return out;
    };
    // A value set from a script fires no input event, so one is sent for the browser to filter its
    // list.
    const auto search = [&](const juce::String& text) {
        evaluateAndWait(view, "{const s=document.querySelector('[data-testid=plugin-search]');s.value=" + juce::JSON::toString(text)
                                  + ";s.dispatchEvent(new Event('input',{bubbles:true}));}");
    };
    // Highlights a plugin by a press and release at one point. The row is waited for first, as the
    // search may still be bringing it up, and false is returned if it does not come.
    const auto pick = [&](const juce::String& type) {
        const auto row = "document.querySelector('[data-testid=plugin-row][data-plugin-type=\"" + type + "\"]')";
        if (! pageSays(view, "!!" + row, 60000))
            return false;
        // The release goes to the document and not to the row. With no movement in between, the
        // gesture is a click that highlights and not the start of a drag.
        evaluateAndWait(view, "{const r=" + row + ";const b=r.getBoundingClientRect();const at={clientX:b.left+b.width/2,clientY:b.top+b.height/2,button:0,pointerId:1,bubbles:true};"
                              "r.dispatchEvent(new PointerEvent('pointerdown',at));document.dispatchEvent(new PointerEvent('pointerup',at));}");
        return true;
    };

    // The instrument highlighted is the one the button adds; one undo takes the track away.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    search("synth");
    ASSERT_TRUE(pick("SYNTH"));
    search("drum machine");
    // SYNTH is still the last one picked, but the new search no longer lists it. The button has to
    // be off, or it would add an instrument the user cannot see.
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=browser-add-instrument-track]').disabled===true", 10000))
        << "a highlight the search hid is not added";
    ASSERT_TRUE(pick("DRUM_MACHINE"));
    evaluateAndWait(view, "document.querySelector('[data-testid=browser-add-instrument-track]').click()");
    // One insert and one track are asked for together, which also shows that the synth picked
    // before was not added beside the drum machine.
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1 && userTracks().size() == 1; }, 60000));
    const auto trackId = userTracks()[0]["id"].toString();
    EXPECT_EQ(userTracks()[0]["name"].toString(), "Drum Machine");
    EXPECT_EQ(insertsOf(view)[0]["pluginType"].toString(), "DRUM_MACHINE");
    const auto insertId = insertsOf(view)[0]["id"].toString();
    // The undo step is waited for by its label, because Ctrl+Z pressed before it was recorded
    // would have nothing of this to undo.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Add instrument track Drum Machine'", 30000));
    press(view, "z", "KeyZ", true);
    ASSERT_TRUE(pumpUntil([&] { return userTracks().isEmpty() && insertsOf(view).size() == 0; }, 30000)) << "the undo took the track and its instrument";
    // Sent here directly, as press has no way to hold Shift.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'Z',code:'KeyZ',ctrlKey:true,shiftKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return userTracks().size() == 1 && insertsOf(view).size() == 1; }, 60000)) << "the redo brought both back";
    // The redo has to bring back the same ids and not make new things like the old, since whatever
    // refers to the track or its insert does so by id.
    EXPECT_EQ(userTracks()[0]["id"].toString(), trackId);
    EXPECT_EQ(insertsOf(view)[0]["id"].toString(), insertId);

    // Its instrument replaced, the track named after it takes the new one's name.
    pageScriptResult(view, bridgeCallScript("inserts.delete", "{insertId:'" + insertId + "'}"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000));
    search("synth");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=plugin-row][data-plugin-type=SYNTH]')", 30000));
    // A double-click on the row loads the plugin without the button. There is one track without an
    // instrument to take it.
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-row][data-plugin-type=SYNTH]').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    // The count is part of the condition: a second track named "Synth" would not be a replacement.
    ASSERT_TRUE(pumpUntil([&] { return userTracks().size() == 1 && userTracks()[0]["name"].toString() == "Synth"; }, 60000))
        << juce::JSON::toString(userTracks());
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");

    // A double-click late in a grid cell makes the region in that cell.
    const auto step = (double) pageScriptResult(view, "const p=window.__tarnvelleTimeline.pixelsPerBeat;return [[120,240,480,960,1920].find(s=>s/960*p>=12)];")[0];
    const auto ppb = (double) pageScriptResult(view, "return [window.__tarnvelleTimeline.pixelsPerBeat];")[0];
    // Five pixels before the end of the cell that begins at tick 5760. At 40 pixels to a beat, the
    // smallest step of at least 12 pixels is 480 ticks, and the pointer stands at 6240 - 120 =
    // 6120. Rounding to the nearest line would give 6240; the cell's own start is 5760.
    const auto at = 5760.0 + step - 5.0 / ppb * 960.0;
    // The x comes from the lanes canvas and the y from the track's row, because the canvas has no
    // element for each track to aim at.
    evaluateAndWait(view, "{const tl=window.__tarnvelleTimeline;const c=tl.lanesCanvas;const lr=c.getBoundingClientRect();"
                          "const row=document.querySelector('[data-testid=track-row]').getBoundingClientRect();"
                          "c.dispatchEvent(new MouseEvent('dblclick',{clientX:lr.left+tl.ticksToX(" + juce::String(at) + "),clientY:row.top+row.height/2,bubbles:true}));}");
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").size() == 1; }, 30000));
    EXPECT_EQ((double) listOf(view, "regions.getAll")[0]["start"]["ticks"], 5760.0) << "pointer at " << at;

    // Typing on after a dialog closed does nothing; back on the arrangement, keys act.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'S',code:'KeyS',ctrlKey:true,shiftKey:true,bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')", 30000));
    // The folder is given in full, so the save does not depend on what the dialog proposes.
    evaluateAndWait(view, "{const f=document.querySelector('[data-testid=field-name]');f.focus();f.value='Night';"
                          "document.querySelector('[data-testid=field-folder]').value=" + juce::JSON::toString(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("musician-sessions").getFullPathName())
                          + ";document.querySelector('[data-testid=dialog-ok]').click();}");
    // The name dialog has done its work once the path is known. The keys that follow arrive
    // straight after it, as from someone still typing.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('/Night.tvs')", 30000));
    press(view, "x", "KeyX");
    press(view, "m", "KeyM");
    // The page is given a second to react, and false is what is wanted: neither the mixer that X
    // opens nor a marker from M may appear.
    EXPECT_FALSE(pageSays(view, "!document.querySelector('[data-testid=mixer]').hidden||window.__tarnvelleRegions.markers().length>0", 1000))
        << "X and M did nothing right after the dialog";
    // A press near the foot of the lanes, 20 pixels above the edge, where it touches the
    // arrangement without landing on the one track at the top.
    evaluateAndWait(view, "{const c=window.__tarnvelleTimeline.lanesCanvas;const r=c.getBoundingClientRect();"
                          "c.dispatchEvent(new PointerEvent('pointerdown',{clientX:r.left+400,clientY:r.bottom-20,button:0,pointerId:1,bubbles:true}));"
                          "c.dispatchEvent(new PointerEvent('pointerup',{clientX:r.left+400,clientY:r.bottom-20,button:0,pointerId:1,bubbles:true}));}");
    press(view, "x", "KeyX");
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=mixer]').hidden", 10000)) << "X works once the arrangement is used";

    // The bounce of a new session starts from the mix.
    press(view, "b", "KeyB", true);
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-dialog]').hidden", 30000));
    // The kind is set to stems and the dialog closed without bouncing, so that there is a choice
    // for the new session to let go of.
    evaluateAndWait(view, "{const k=document.querySelector('[data-testid=bounce-kind]');k.value='stems';k.dispatchEvent(new Event('change'));"
                          "document.querySelector('[data-testid=bounce-close]').click();}");
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')&&!document.querySelector('[data-testid=new-session-dialog]').hidden", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return userTracks().isEmpty(); }, 30000));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true", 30000));
    press(view, "b", "KeyB", true);
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-dialog]').hidden", 30000));
    // The same page is still running, so a choice kept from the last session would show "stems"
    // here.
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=bounce-kind]').value==='mix'", 5000));
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-close]').click()");
    window.reset();
}

// Goes through four window sizes and three views at each. A script run in the page returns a list
// of the faults it found, so an empty list is a pass and a failure names the elements.
TEST(MusicianInApplication, FromTheSmallestWindowToADesktopTheArrangementMixerAndAudioSettingsCutNothingOff)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startEmpty(view));
    // Two tracks, the bus added below and the master make the four strips that the mixer's script
    // counts.
    ASSERT_FALSE(newTrack(view, "add-audio-track").isEmpty());
    ASSERT_FALSE(newTrack(view, "add-instrument-track").isEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=mixer]').hidden", 10000));
    ASSERT_FALSE(addBusFromMixer(view, "Drums").isEmpty());

    // What lies outside its bar or the window, a label on two lines, a text cut short.
    const juce::String clipped = "const out=[];const inside=(sel,within)=>{const box=document.querySelector(within).getBoundingClientRect();"
                                 "for(const e of document.querySelectorAll(sel)){if(!e.getClientRects().length)continue;const r=e.getBoundingClientRect();"
                                 "if(r.left<box.left-0.5||r.right>box.right+0.5||r.right>innerWidth+0.5||r.bottom>innerHeight+0.5)out.push((e.dataset.testid||e.className||e.tagName)+' at '+Math.round(r.left)+'-'+Math.round(r.right));}};"
                                 "const wrapped=(sel)=>{for(const b of document.querySelectorAll(sel))if(b.getClientRects().length&&(b.getBoundingClientRect().height>32||b.scrollHeight>b.clientHeight+1))out.push('two lines: '+b.textContent);};"
                                 "const cut=(sel)=>{for(const e of document.querySelectorAll(sel))if(e.getClientRects().length&&e.scrollWidth>e.clientWidth+1)out.push('cut: '+(e.dataset.testid||e.className)+' '+e.scrollWidth+'>'+e.clientWidth);};"
                                 // A control another one lies over: what the window shows at its middle is not it.
                                 "const covered=(sel)=>{for(const e of document.querySelectorAll(sel)){if(!e.getClientRects().length)continue;const r=e.getBoundingClientRect();"
                                 "const at=document.elementFromPoint(r.left+r.width/2,r.top+r.height/2);if(!at||!(e.contains(at)||at.contains(e)))out.push('covered: '+(e.dataset.testid||e.className)+' by '+(at?.dataset?.testid||at?.className));}};";
    // The smallest window the layout holds (the window cannot be made smaller), laptops and a desktop.
    window->setBoundsConstrained({ 0, 0, 640, 480 });
    // A window of 640 by 480 was asked for, so standing at the minimum width shows that the limit
    // holds it.
    EXPECT_EQ(window->getWidth(), TarnvelleWindowChrome::mainWindowMinimumWidth);
    for (const auto& [width, height] : { std::pair { TarnvelleWindowChrome::mainWindowMinimumWidth, 600 }, std::pair { 1100, 700 }, std::pair { 1280, 720 }, std::pair { 1920, 1080 } })
    {
        const auto size = juce::String(width) + "x" + juce::String(height);
        window->setBounds(0, 0, width, height);
        // The window's new size reaches the page some time later. Measured before that, the
        // elements would still be laid out for the size before.
        ASSERT_TRUE(pageSays(view, "innerWidth===" + juce::String(width) + "&&innerHeight===" + juce::String(height), 30000))
            << juce::JSON::toString(pageScriptResult(view, "return [innerWidth,innerHeight];"));
        evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
        // The helper functions come first in the script and the calls are appended to it. Elements
        // not displayed are skipped, and half a pixel to a pixel is allowed for rounding. A button
        // counts as two lines above 32 pixels, or when its content is taller than itself.
        const auto arrange = pageScriptResult(view, clipped + "inside('.transport > *:not(.spacer), .transport button','.transport');"
                                                    "inside('.headers-toolbar > *','.headers-toolbar');wrapped('.transport button, .headers-toolbar button, .titlebar .title-action');"
                                                    "inside('.titlebar > *:not(.drag-space), .titlebar button','.titlebar');"
                                                    "covered('.transport button, .transport input, .titlebar button');"
                                                    "cut('.transport, .headers-toolbar, .headers-toolbar .section-title, .titlebar');return out;");
        EXPECT_EQ(arrange.size(), 0) << size << " arrangement: " << juce::JSON::toString(arrange);
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-" + size + ".png"));

        evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
        ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=mixer]').hidden", 10000));
        // The strips' heights are rounded and must come to one value. For the status bar, a
        // strip's bottom is cut to that of its nearest ancestor that does not show overflow, so a
        // strip that scrolls within its panel is not taken for one that runs over the bar.
        const auto mixer = pageScriptResult(view, clipped + "inside('.mixer-toolbar > *, .transport .tabs','#app');wrapped('.transport button, .mixer-toolbar button');"
                                                  "cut('.transport');"
                                                  // The tracks', the bus's and the master's strips, each as tall as the others.
                                                  "const tall=[...document.querySelectorAll('[data-testid=strip]')].map(e=>(e.classList.contains('master')?'master':e.classList.contains('bus')?'bus':'track')+' '+Math.round(e.getBoundingClientRect().height));"
                                                  "if(tall.length!==4||new Set(tall.map(t=>t.split(' ')[1])).size!==1)out.push('strip heights: '+tall.join(', '));"
                                                  // What a strip shows ends above the status bar (where taller, it scrolls).
                                                  "const foot=document.querySelector('.statusbar').getBoundingClientRect().top;"
                                                  "for(const e of document.querySelectorAll('[data-testid=strip]')){let b=e.getBoundingClientRect().bottom;"
                                                  "for(let a=e.parentElement;a;a=a.parentElement)if(getComputedStyle(a).overflowY!=='visible'){b=Math.min(b,a.getBoundingClientRect().bottom);break;}"
                                                  "if(b>foot+0.5)out.push('strip over the status bar: '+e.querySelector('[data-testid=strip-name]')?.textContent);}"
                                                  "return out;");
        EXPECT_EQ(mixer.size(), 0) << size << " mixer: " << juce::JSON::toString(mixer);
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-mixer-" + size + ".png"));
        evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");

        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
        // The dialog opens before its contents are complete, so the latency field is waited for
        // too; measured earlier, it would be left out.
        ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=device-settings]').hidden&&!!document.querySelector('[data-testid=latency-manual]')", 30000));
        const auto settings = pageScriptResult(view, clipped + "inside('[data-testid=device-settings] :is(input, select, button)','[data-testid=device-settings]');"
                                                     "cut('[data-testid=device-settings]');return out;");
        EXPECT_EQ(settings.size(), 0) << size << " audio settings: " << juce::JSON::toString(settings);
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-audio-settings-" + size + ".png"));
        // Closed before the next size, where an open dialog would lie over the transport's buttons
        // and be reported as covering them.
        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-close]').click()");
    }
    window.reset();
}

// A MIDI loop take of two passes is a region holding two takes, named after
// the take it plays: "take 2" as recorded, kept as "take 2" when Take 1 was
// chosen in the take menu. It takes the chosen take's name; undo chooses the
// take played before again, with its name, where it used to write that
// take's notes over the take chosen.
TEST(MusicianInApplication, AChosenTakeOfALoopRegionGivesTheRegionItsName)
{
    // Recording needs a transport that moves in real time, so this test runs on the paced device.
    // It is made before the window that chooses it.
    PlayingDevice device;
    auto window = openOnPlayingDevice();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    const auto trackId = newTrack(view, "add-instrument-track");
    ASSERT_TRUE(trackId.isNotEmpty());
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + trackId + "\"]')";
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, row + ".querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    // A loop of one bar (2 s), two passes with a note in each.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    // The range and the looping are set apart, as a range alone does not make the transport loop.
    pageScriptResult(view, bridgeCallScript("transport.setLoopEnabled", "{enabled:true}"));
    ASSERT_TRUE(pumpUntil([&] { return transportState(view)["loop"].isObject(); }, 30000));
    // Pressed before the recording starts, so that the letter keys A and D sent in the passes are
    // played as notes.
    press(view, "k", "KeyK", true);
    press(view, "r", "KeyR");
    ASSERT_TRUE(pumpUntil([&] { return (bool) transportState(view)["isRecording"]; }, 30000));
    const auto millis = [&] { return (double) transportState(view)["position"]["millis"]; };
    // Plays one note in the pass under way. The press waits for 300 to 1000 ms of the two-second
    // loop, so that the note and its release stay clear of the loop's ends. Returning after 1400
    // ms means that the next call cannot find its window until the loop has come round again.
    const auto noteInPass = [&](const juce::String& key, const juce::String& code) {
        if (! pumpUntil([&] { const auto ms = millis(); return ms >= 300.0 && ms < 1000.0; }, 30000))
            return false;
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + key + "',code:'" + code + "',bubbles:true}))");
        // The note is held for 200 ms by running the message loop and not by sleeping, so that the
        // application goes on handling messages in the meantime.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keyup',{key:'" + key + "',code:'" + code + "',bubbles:true}))");
        return pumpUntil([&] { return millis() >= 1400.0; }, 30000);
    };
    ASSERT_TRUE(noteInPass("a", "KeyA"));
    ASSERT_TRUE(noteInPass("d", "KeyD"));
    press(view, "r", "KeyR");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) transportState(view)["isRecording"]; }, 30000));

    // Looks the region up anew at each call and asks for two takes, so a region still being put
    // together is passed over. A void value means that it is not there yet.
    const auto region = [&] {
        for (const auto& r : listOf(view, "regions.getAll"))
            if (r["trackId"].toString() == trackId && r["midiTakes"].size() >= 2)
                return r;
        return juce::var();
    };
    ASSERT_TRUE(pumpUntil([&] { return region().isObject(); }, 30000)) << juce::JSON::toString(listOf(view, "regions.getAll"));
    const auto regionId = region()["id"].toString();
    // The number of takes is read and not assumed to be two: if the stop comes late, a third pass
    // may have begun. The names and indexes below are worked out from it.
    const auto takes = region()["midiTakes"].size();
    juce::String trackName;
    for (const auto& t : listOf(view, "tracks.getAll"))
        if (t["id"].toString() == trackId)
            trackName = t["name"].toString();
    EXPECT_EQ(region()["name"].toString(), trackName + " take " + juce::String(takes)) << "named after the take it plays";

    // The take is a step of its own once its recording is done.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + regionId + "'])");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=take-select]').hidden", 30000));
    // The menu's values count from 0 and the names from 1, so value "0" is "take 1".
    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=take-select]');s.value='0';s.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (int) region()["activeMidiTake"] == 0; }, 30000));
    EXPECT_EQ(region()["name"].toString(), trackName + " take 1") << juce::JSON::toString(region());
    // The notes of all the takes are kept as text, to be compared whole after the undo.
    const auto takesHeld = juce::JSON::toString(region()["midiTakes"]);

    // Undone: the take played before and its name come back, every take's notes as they were.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Choose take'", 30000))
        << pageScriptResult(view, "return {label:window.__tarnvelleRegions.nextUndoLabel()};")["label"].toString();
    press(view, "z", "KeyZ", true);
    // The last take is the one that played before the choice, index takes - 1 in the engine and in
    // the menu.
    ASSERT_TRUE(pumpUntil([&] { return (int) region()["activeMidiTake"] == takes - 1; }, 30000)) << juce::JSON::toString(region());
    EXPECT_EQ(region()["name"].toString(), trackName + " take " + juce::String(takes));
    EXPECT_EQ(juce::JSON::toString(region()["midiTakes"]), takesHeld) << "no take written over by another";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=take-select]').value==='" + juce::String(takes - 1) + "'", 30000));
    forgetChosenDevice(engine);
    window.reset();
}

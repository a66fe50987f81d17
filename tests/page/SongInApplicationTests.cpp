// A short song made in the real application on the virtual display, the way
// a musician makes one, with the engine read back through the page's bridge
// after every gesture: an instrument track playing the built-in synth, an
// empty MIDI region made by double-clicking its lane, four notes drawn with
// the Draw tool, an audio file imported from the File menu, an EQ from the
// plug-in browser, a bus and a send made with the mixer's controls, a volume
// lane with one point clicked into it, a lane of the EQ's band 4 gain, a
// bounce through its dialog, a save,
// a quit through the quit question, and the session opened again by a new
// process, where the engine holds the same song and its bounce plays the
// part as before.
#include "app/window/MainWindow.h"

#include "tests/support/ChildRole.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// What the engine holds of the song, in the fields a session keeps, read
// through the page's bridge and put in a stable order.
juce::var songState(webview::WebView& view)
{
    return pageScriptResult(view,
        "const g=async(m,p)=>{const r=await tarnvelle.call(m,p||{});const v=r&&r.result!==undefined?r.result:r;"
        "return v&&typeof v.resourcePath==='string'?await (await fetch(v.resourcePath)).json():v;};"
        "const byId=(a,b)=>String(a.id)<String(b.id)?-1:1;"
        "const tracks=(await g('tracks.getAll')).map(t=>({id:String(t.id),name:t.name,type:t.type,isBus:!!t.isBus,channelCount:t.channelCount,"
        "pan:t.pan,channelPans:t.channelPans,mode:t.automationMode,output:t.outputRouting})).sort(byId);"
        "const regions=(await g('regions.getAll')).map(r=>({id:r.id,trackId:String(r.trackId),clipId:r.clipId||'',start:r.start.ticks,end:r.end.ticks,"
        "notes:(r.midiNotes||[]).map(n=>[n.pitch,n.startTicks,n.durationTicks,n.velocity]).sort((a,b)=>a[1]-b[1])})).sort(byId);"
        "const inserts=(await g('inserts.getAll')).map(i=>({id:i.id,trackId:String(i.trackId),type:i.pluginType,slot:i.slotIndex,bypassed:i.bypassed,"
        "parameters:Object.fromEntries(Object.entries(i.parameters||{}).sort())})).sort(byId);"
        "const sends=(await g('sends.getAll')).map(s=>({id:s.id,from:String(s.sourceTrackId),to:String(s.destinationTrackId),levelDb:s.levelDb,"
        "preFader:s.preFader,bypassed:s.bypassed})).sort(byId);"
        "const lanes=(await g('automation.getLanes',{trackId:''})).map(l=>({id:l.id,trackId:String(l.trackId),target:l.target,bypassed:l.bypassed,"
        "points:l.points.map(p=>[p.position.ticks,p.value])})).sort(byId);"
        "return {tracks,regions,inserts,sends,lanes};");
}

juce::var withId(const juce::var& list, const juce::String& key, const juce::String& value)
{
    if (auto* a = list.getArray())
        for (const auto& item : *a)
            if (item[juce::Identifier(key)].toString() == value)
                return item;
    return {};
}

juce::String clickScript(const juce::String& selector)
{
    return "document.querySelector('" + selector + "').click()";
}

juce::String trackRow(const juce::String& trackId)
{
    return "[data-testid=track-row][data-track-id=\"" + trackId + "\"]";
}

// A click on an automation lane's canvas (a page expression) on beat 2, at a
// fraction of its height from the top, as the pointer gives it; answers where.
juce::String clickLaneOnBeatTwoScript(const juce::String& canvas, double fromTop)
{
    return "const c=" + canvas + ";const r=c.getBoundingClientRect();"
           "const x=r.left+window.__tarnvelleTimeline.ticksToX(960),y=r.top+r.height*" + juce::String(fromTop) + ";"
           "for(const t of ['pointerdown','pointerup'])c.dispatchEvent(new PointerEvent(t,{clientX:x,clientY:y,pointerId:1,button:0,bubbles:true}));"
           "return {x,y,h:r.height};";
}

// Bounces the whole session through the bounce dialog (Ctrl+B) with no tail;
// the desktop's save dialog answers with the file. True once it is saved.
bool bounceFromDialog(webview::WebView& view)
{
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}))");
    if (! pageSays(view, "!document.querySelector('[data-testid=bounce-dialog]').hidden"))
        return false;
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-tail]').value='0';" + clickScript("[data-testid=bounce-start]"));
    const auto saved = pageSays(view, "!!document.querySelector('[data-testid=bounce-saved-path]')", 120000);
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-done]')?.click()");
    return saved;
}

// The song's bars: the part at bar 2, four notes a beat apart; the imported
// tone a second long at the start; 120 BPM, so bar 2 starts at 2 s.
constexpr double partStartTicks = 3840.0;
const juce::String drawnNotes = "[[60,0],[64,960],[67,1920],[72,2880]]";
const juce::String expectedNotes = "60@0+240 64@960+240 67@1920+240 72@2880+240";
constexpr float toneAmplitude = 0.05f;
} // namespace

// Run by SongInApplication in a new process: the session opened from the
// File menu, the engine's song written where the parent reads it, the same
// bounce through the dialog, and a picture of the song as it came back.
TARNVELLE_CHILD_ROLE(SongReopened)
{
    const auto named = [](const char* name) {
        const char* path = std::getenv(name);
        return path != nullptr && juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
    };
    const auto session = named("TARNVELLE_SONG_SESSION"), stateFile = named("TARNVELLE_SONG_STATE"), bounce = named("TARNVELLE_SONG_BOUNCE");
    ASSERT_TRUE(session.existsAsFile() && stateFile != juce::File() && bounce != juce::File()) << "the parent names the files";
    TempFolder folder;
    DialogAnswers answers(folder / "bin", session, bounce);

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, clickScript("[data-testid=file-menu]") + ";" + clickScript("[data-testid=open-session]"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(session.getFullPathName())
                                   + "&&document.querySelector('[data-testid=hydration]').hidden", 120000));
    // Everything the file holds is made: two inserts, two regions, the send and the lanes.
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = songState(view);
        return s["inserts"].size() == 2 && s["regions"].size() == 2 && s["sends"].size() == 1 && s["lanes"].size() == 2;
    }, 120000)) << juce::JSON::toString(songState(view));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 10000)) << "just opened: nothing unsaved";
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].warning,[data-testid=notice].error').length>0", 200))
        << evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')")->toString();
    ASSERT_TRUE(stateFile.replaceWithText(juce::JSON::toString(songState(view))));

    ASSERT_TRUE(bounceFromDialog(view)) << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    ASSERT_TRUE(bounce.existsAsFile());

    // The song as it came back, its automation lanes shown.
    const auto audioTrack = pageScriptResult(view, "return [document.querySelectorAll('[data-testid=track-row]')[1].dataset.trackId];")[0].toString();
    if (! pageSays(view, "!!document.querySelector('[data-testid=lane-canvas]')", 2000))
    {
        evaluateAndWait(view, "document.querySelector('" + trackRow(audioTrack) + "').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',bubbles:true}))");
        pageSays(view, "!!document.querySelector('[data-testid=lane-canvas]')", 10000);
    }
    dismissNotices(view);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-song-reopened.png"));
    window.reset();
}

TEST(SongInApplication, ASongMadeFromThePageIsHeldByTheEngineAfterEachStepAndComesBackWholeInANewProcess)
{
    TempFolder folder;
    const auto tone = writeStereoWav(folder / "tone.wav", 48000.0, 24, 48000, [](int i) {
        return toneAmplitude * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f * (float) i / 48000.0f);
    });
    const auto mixFile = folder / "Song mix.wav";
    DialogAnswers answers(folder / "bin", tone, mixFile);

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    // 1. An instrument track playing the built-in synth, from the plug-in browser.
    evaluateAndWait(view, clickScript("[data-testid=open-plugin-browser]"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 30000)) << "the catalog lists the synth";
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000)) << "the synth was put on a new track";
    evaluateAndWait(view, clickScript("[data-testid=plugin-browser-close]"));
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    const auto synthTrack = engineCall(view, "tracks.getAll")[0];
    const auto synthId = synthTrack["id"].toString();
    EXPECT_EQ(synthTrack["type"].toString(), "midi") << juce::JSON::toString(synthTrack);
    const auto synth = insertsOf(view)[0];
    EXPECT_EQ(synth["pluginType"].toString(), "SYNTH");
    EXPECT_EQ(synth["trackId"].toString(), synthId) << "the synth is on the new track";

    // 2. An empty MIDI region of one bar, made by double-clicking the lane at bar 2.
    evaluateAndWait(view, doubleClickLane(juce::String(partStartTicks)));
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 1; }, 30000)) << "a region was made";
    const auto part = engineCall(view, "regions.getAll")[0];
    const auto partId = part["id"].toString();
    EXPECT_EQ(part["trackId"].toString(), synthId);
    EXPECT_EQ((double) part["start"]["ticks"], partStartTicks);
    EXPECT_EQ((double) part["end"]["ticks"], partStartTicks + 3840.0);
    EXPECT_EQ(part["midiNotes"].size(), 0) << "empty";
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + partId + "')"));

    // 3. Four notes drawn with the Draw tool in the MIDI editor window, one a beat.
    evaluateAndWait(view, doubleClickRegion(partId));
    auto* editor = editorShowing(partId);
    ASSERT_NE(editor, nullptr) << "the editor shows the new region";
    auto& editorPage = *editor->webView;
    evaluateAndWait(editorPage, clickScript("[data-testid=tool-draw]"));
    ASSERT_TRUE(pageSays(editorPage, "document.querySelector('[data-testid=tool-draw]').classList.contains('active')"));
    const auto off = drawNotes(editorPage, drawnNotes);
    EXPECT_EQ(off["off"].size(), 0) << "every beat is on the roll: " << juce::JSON::toString(off);
    ASSERT_TRUE(pumpUntil([&] { return noteList(engineRegion(view, partId)["midiNotes"]) == expectedNotes; }, 30000))
        << noteList(engineRegion(view, partId)["midiNotes"]);
    evaluateAndWait(editorPage, clickScript("[data-testid=editor-close]"));
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") == nullptr; }, 30000));

    // 4. A second of a 440 Hz tone imported from the File menu at the play
    // head (the start): it goes on a new audio track.
    evaluateAndWait(view, clickScript("[data-testid=file-menu]") + ";" + clickScript("[data-testid=import-audio]"));
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 2; }, 60000)) << "the file was imported";
    const auto tracks = engineCall(view, "tracks.getAll");
    ASSERT_EQ(tracks.size(), 3) << "the synth, a new audio track and the master: " << juce::JSON::toString(tracks);
    const auto audioId = tracks[1]["id"].toString();
    EXPECT_EQ(tracks[1]["type"].toString(), "audio");
    const auto regions = engineCall(view, "regions.getAll");
    juce::var toneRegion;
    for (const auto& r : *regions.getArray())
        if (r["id"].toString() != partId)
            toneRegion = r;
    EXPECT_EQ(toneRegion["trackId"].toString(), audioId);
    EXPECT_EQ((double) toneRegion["start"]["ticks"], 0.0);
    EXPECT_NEAR((double) toneRegion["end"]["ticks"], 1920.0, 1.0) << "a second at 120 BPM";
    EXPECT_TRUE(toneRegion["clipId"].toString().isNotEmpty());
    EXPECT_EQ(noteList(engineRegion(view, partId)["midiNotes"]), expectedNotes) << "the part is untouched";

    // 5. The built-in EQ from the browser on the audio track, selected by a click on its row.
    evaluateAndWait(view, "document.querySelector('" + trackRow(audioId) + "').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
    evaluateAndWait(view, clickScript("[data-testid=open-plugin-browser]"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=EQ]')", 30000));
    evaluateAndWait(view, "document.querySelector('[data-plugin-type=EQ]').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 2; }, 30000)) << "the EQ was inserted";
    evaluateAndWait(view, clickScript("[data-testid=plugin-browser-close]"));
    const auto eq = withId(insertsOf(view), "pluginType", "EQ");
    EXPECT_EQ(eq["trackId"].toString(), audioId) << juce::JSON::toString(insertsOf(view));
    EXPECT_EQ((int) eq["slotIndex"], 0);
    EXPECT_FALSE((bool) eq["bypassed"]);
    EXPECT_EQ(withId(insertsOf(view), "pluginType", "SYNTH")["trackId"].toString(), synthId);

    // 6. A bus and a post-fader send at 0 dB to it, from the mixer's controls.
    evaluateAndWait(view, clickScript("[data-testid=view-mix]"));
    const auto busId = addBusFromMixer(view, "Verb");
    ASSERT_TRUE(busId.isNotEmpty()) << "a bus strip showed";
    const auto bus = engineCall(view, "tracks.getById", "{trackId:'" + busId + "'}");
    EXPECT_TRUE((bool) bus["isBus"]) << juce::JSON::toString(bus);
    EXPECT_EQ(bus["name"].toString(), "Verb");
    ASSERT_TRUE(addSendFromMixer(view, audioId, busId));
    const auto sends = engineCall(view, "sends.getAll");
    ASSERT_EQ(sends.size(), 1) << juce::JSON::toString(sends);
    EXPECT_EQ(sends[0]["sourceTrackId"].toString(), audioId);
    EXPECT_EQ(sends[0]["destinationTrackId"].toString(), busId);
    EXPECT_NEAR((double) sends[0]["levelDb"], 0.0, 1e-6);
    EXPECT_FALSE((bool) sends[0]["preFader"]);
    evaluateAndWait(view, clickScript("[data-testid=view-arrange]"));

    // 7. The audio track's volume lane, shown with A and its menu, and one point clicked into it on beat 2.
    evaluateAndWait(view, "document.querySelector('" + trackRow(audioId) + "').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',bubbles:true}))");
    const juce::String menu = "document.querySelector('[data-testid=lane-track-bar][data-track-id=\"" + audioId + "\"] [data-testid=lane-target-menu]')";
    ASSERT_TRUE(pageSays(view, "!!" + menu, 30000)) << "the track's lanes show";
    evaluateAndWait(view, "{const m=" + menu + ";const o=[...m.options].find(o=>o.textContent.startsWith('Volume'));m.value=o.value;m.dispatchEvent(new Event('change',{bubbles:true}));}");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=lane-canvas]').length===1", 30000)) << "the volume lane shows";
    const auto clicked = pageScriptResult(view, clickLaneOnBeatTwoScript("document.querySelector('[data-testid=lane-canvas]')", 0.6));
    juce::var lanes;
    ASSERT_TRUE(pumpUntil([&] {
        lanes = engineCall(view, "automation.getLanes", "{trackId:'" + audioId + "'}");
        return lanes.size() == 1 && lanes[0]["points"].size() == 1;
    }, 30000)) << juce::JSON::toString(lanes) << " after a click at " << juce::JSON::toString(clicked);
    EXPECT_EQ(lanes[0]["target"]["type"].toString(), "TRACK");
    EXPECT_EQ(lanes[0]["target"]["parameterId"].toString(), "volume");
    EXPECT_EQ((double) lanes[0]["points"][0]["position"]["ticks"], 960.0) << "on beat 2";
    const auto volumeDb = (double) lanes[0]["points"][0]["value"];
    EXPECT_LT(volumeDb, 0.0) << "below the middle of the lane is quieter";
    EXPECT_GT(volumeDb, -60.0);
    EXPECT_EQ(pageScriptResult(view, "return {label:window.__tarnvelleRegions.nextUndoLabel()};")["label"].toString(), "Add automation point");

    // The EQ's band 4 gain from the same menu, named there and on its lane as
    // the EQ's window names it; the engine, which counts the bands from 0,
    // holds the lane on the id "band3Gain". Kept: a session with a plug-in
    // lane opens again with nothing unsaved.
    const juce::String bandOption = menu + ".querySelector('option[data-insert-id=\"" + eq["id"].toString() + "\"][data-parameter-id=band3Gain]')";
    EXPECT_EQ(pageScriptResult(view, "const o=" + bandOption + ";return [o?o.textContent:'no such entry'];")[0].toString(), "Band 4 Gain");
    // The menu's entries as a list for the picture, a copy over the lanes (a
    // drop-down's list is the desktop's, outside the window's picture).
    evaluateAndWait(view, "{const c=" + menu + ".cloneNode(true);c.id='lane-menu-picture';c.size=20;c.value=" + bandOption + ".value;"
                          "Object.assign(c.style,{position:'fixed',left:'300px',top:'110px',zIndex:'1000',height:'auto',width:'240px'});"
                          "document.body.append(c);c.querySelector('option:checked').scrollIntoView({block:'center'});}");
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-lane-menu.png"));
    evaluateAndWait(view, "document.getElementById('lane-menu-picture').remove()");
    evaluateAndWait(view, "{const m=" + menu + ";m.value=" + bandOption + ".value;m.dispatchEvent(new Event('change',{bubbles:true}));}");
    const juce::String bandRow = "[...document.querySelectorAll('[data-testid=lane-row]')].find(r=>r.querySelector('[data-testid=lane-label]').textContent==='EQ: Band 4 Gain')";
    ASSERT_TRUE(pageSays(view, "!!" + bandRow, 30000)) << evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=lane-label]')].map(l=>l.textContent).join(' | ')")->toString();
    pageScriptResult(view, clickLaneOnBeatTwoScript("document.querySelector('[data-testid=lane-strip][data-lane-id=\"'+" + bandRow + ".dataset.laneId+'\"] [data-testid=lane-canvas]')", 0.5));
    juce::var bandLane;
    ASSERT_TRUE(pumpUntil([&] {
        lanes = engineCall(view, "automation.getLanes", "{trackId:'" + audioId + "'}");
        bandLane = withId(lanes, "name", "EQ: Band 4 Gain");
        return lanes.size() == 2 && bandLane["points"].size() == 1;
    }, 30000)) << juce::JSON::toString(lanes);
    EXPECT_EQ(bandLane["target"]["type"].toString(), "INSERT");
    EXPECT_EQ(bandLane["target"]["insertId"].toString(), eq["id"].toString());
    EXPECT_EQ(bandLane["target"]["parameterId"].toString(), "band3Gain");
    EXPECT_NEAR((double) bandLane["points"][0]["value"], 0.0, 0.5);
    EXPECT_EQ(pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=lane-label]')].map(l=>l.textContent);").size(), 2);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-song-lanes.png"));

    // 8. The mix bounced through its dialog and saved where the desktop's dialog says.
    ASSERT_TRUE(bounceFromDialog(view)) << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    ASSERT_TRUE(mixFile.existsAsFile());
    // The synth's notes on the beats of bar 2, and the tone at its lane's
    // level: a mono track centred at the -3 dB pan law and the bus fed the
    // same, so the left channel peaks at sqrt(2) times the tone times the
    // lane's gain, an RMS of the tone's peak times that gain.
    const std::vector<double> beats { 2.0, 2.5, 3.0, 3.5 };
    const auto onsets = onsetsNear(mixFile, beats);
    ASSERT_EQ(onsets.size(), beats.size());
    for (size_t i = 0; i < beats.size(); ++i)
        EXPECT_NEAR(onsets[i], beats[i], 0.02) << "note " << i;
    EXPECT_NEAR(fileRmsDb(mixFile, 0.2, 0.8), 20.0 * std::log10(toneAmplitude) + volumeDb, 0.5) << "the lane's " << volumeDb << " dB";

    // 9. Saved from the File menu: nothing is left unsaved and the engine holds what it held.
    const auto made = songState(view);
    ASSERT_TRUE(saveSession(view, "Song", false));
    const juce::File sessionFile(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
    ASSERT_TRUE(sessionFile.existsAsFile());
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 10000));
    const auto document = juce::JSON::parse(sessionFile);
    EXPECT_EQ(document["buses"].size(), 1) << sessionFile.loadFileAsString().substring(0, 3000);
    EXPECT_EQ(document["sends"].size(), 1);
    EXPECT_EQ(juce::JSON::toString(songState(view)), juce::JSON::toString(made));
    dismissNotices(view);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-song-made.png"));

    // 10. Quit with the window's close button. Saved, there is nothing to ask: the quit
    // goes on at once, the engine is released and the window closes.
    bool quitAsked = false;
    window->quitApplication = [&] { quitAsked = true; };
    evaluateAndWait(view, clickScript(".win-close"));
    ASSERT_TRUE(pumpUntil([&] { return quitAsked; }, 120000)) << window->shutdownLog.joinIntoString("\n");
    EXPECT_TRUE(window->isQuitConfirmed());
    EXPECT_EQ(window->getShutdownStage(), MainWindow::complete);
    EXPECT_TRUE(window->isEngineReleased());
    EXPECT_FALSE(window->exitedWithBusyWorkers());
    window.reset();

    // 11. A new process opens the file from the File menu: the engine holds the same song.
    const auto stateFile = folder / "reopened.json";
    const auto reopenedMix = folder / "Song mix reopened.wav";
    setenv("TARNVELLE_SONG_SESSION", sessionFile.getFullPathName().toRawUTF8(), 1);
    setenv("TARNVELLE_SONG_STATE", stateFile.getFullPathName().toRawUTF8(), 1);
    setenv("TARNVELLE_SONG_BOUNCE", reopenedMix.getFullPathName().toRawUTF8(), 1);
    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    const bool started = child.start(juce::StringArray { self, "--tarnvelle-child-role=SongReopened" });
    for (auto* name : { "TARNVELLE_SONG_SESSION", "TARNVELLE_SONG_STATE", "TARNVELLE_SONG_BOUNCE" })
        unsetenv(name);
    ASSERT_TRUE(started);
    const auto output = child.readAllProcessOutput();
    ASSERT_EQ(child.getExitCode(), 0u) << output.getLastCharacters(6000);

    const auto reopened = juce::JSON::parse(stateFile);
    for (auto* part : { "tracks", "regions", "inserts", "sends", "lanes" })
        EXPECT_EQ(juce::JSON::toString(reopened[part]), juce::JSON::toString(made[part])) << part;
    // Played the same: as long, the part on the same beats, and the whole mix
    // (the tone with its bus through the send, and the part) at the same level.
    int channelsBefore = 0, channelsAfter = 0;
    const auto samplesBefore = samplesOf(mixFile, channelsBefore), samplesAfter = samplesOf(reopenedMix, channelsAfter);
    EXPECT_EQ(samplesAfter.size(), samplesBefore.size());
    EXPECT_EQ(channelsAfter, channelsBefore);
    const auto onsetsAgain = onsetsNear(reopenedMix, beats);
    ASSERT_EQ(onsetsAgain.size(), beats.size());
    for (size_t i = 0; i < beats.size(); ++i)
        EXPECT_NEAR(onsetsAgain[i], beats[i], 0.02) << "note " << i << " after reopening";
    const auto wholeRmsDb = [](const std::vector<float>& samples) {
        double sum = 0.0;
        for (const auto sample : samples)
            sum += (double) sample * sample;
        return 10.0 * std::log10(sum / (double) std::max<size_t>(samples.size(), 1) + 1e-30);
    };
    EXPECT_NEAR(wholeRmsDb(samplesAfter), wholeRmsDb(samplesBefore), 0.1) << "the whole mix's level";
    EXPECT_NEAR(fileRmsDb(reopenedMix, 0.2, 0.8), fileRmsDb(mixFile, 0.2, 0.8), 0.1) << "the tone and its bus";
    EXPECT_NEAR(fileRmsDb(reopenedMix, 2.0, 3.9), fileRmsDb(mixFile, 2.0, 3.9), 0.1) << "the part's level";
}

// Writing a part in the real application on the virtual display: an empty
// MIDI region made by double-clicking an instrument lane, four notes drawn in
// the MIDI editor window where the musician sees them, and the notes found
// where they were drawn in the editor, its event list, the arrangement and
// the engine after the editor was closed and opened again, and heard there in
// a bounce; a MIDI file imported through the File menu shows in the same
// places; drawing outside the region and a region of 20,000 notes; notes
// moved, lengthened, given a velocity, deleted, copied, pasted, cut and
// duplicated with the editor's own keys, undone and redone, and heard where
// they then lie; a chord's velocities set one note at a time; snapping and
// quantizing (in the editor and its Operations tool) in a region that starts
// between the grid's lines; notes edited under a live transposition heard as
// they then are, also once the session was opened again; controller events
// drawn in the controller lane, undone and redone one at a time, and a
// sustain pedal heard holding a note, also once the session was opened
// again; chosen notes transposed and edited in the tool windows keeping
// their ids, and an Operations preview that ends with its window; a pitch
// bend and a pedal heard, also in a preview.
#include "app/window/MainWindow.h"
#include "windows/MidiEditorWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
void photograph(juce::Rectangle<int> bounds, const juce::String& name)
{
    const auto png = juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile(name);
    png.getParentDirectory().createDirectory();
    pumpUntil([] { return false; }, 300);
    juce::ChildProcess grab;
    if (grab.start(juce::StringArray { "import", "-window", "root", "-crop",
                                       juce::String(bounds.getWidth()) + "x" + juce::String(bounds.getHeight()) + "+"
                                           + juce::String(bounds.getX()) + "+" + juce::String(bounds.getY()),
                                       png.getFullPathName() }))
        grab.waitForProcessToFinish(30000);
}

// For each note of the region, how bright the arrangement draws the spot
// where the note should be (three channels summed; the region's body is dark).
juce::var arrangedNoteBrightness(webview::WebView& view, const juce::String& regionId)
{
    return pageScriptResult(view, "await new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r)));"
                                  "const r=window.__tarnvelleRegions.regions().find(x=>x.id==='" + regionId + "');"
                                  "const b=window.__tarnvelleRegions.waveBox(r.id);const tl=window.__tarnvelleTimeline;const c=tl.lanesCanvas;"
                                  "const g=c.getContext('2d');const dpr=c.width/c.clientWidth;const ps=r.midiNotes.map(n=>n.pitch);"
                                  "const lo=Math.min(...ps),hi=Math.max(...ps);const h=Math.max(1,b.h/Math.max(12,hi-lo+1));"
                                  "return {values:r.midiNotes.map(n=>{const x=tl.ticksToX(r.startTicks+n.startTicks-r.offsetTicks);"
                                  "const y=b.y+b.h-(n.pitch-lo+1)*h;let most=0;for(let dx=1;dx<4;dx++)for(let dy=0;dy<h;dy++){"
                                  "const d=g.getImageData(Math.round((x+dx)*dpr),Math.round((y+dy)*dpr),1,1).data;most=Math.max(most,d[0]+d[1]+d[2]);}return most;})};");
}

// Whether each note the editor holds is drawn inside the piano roll as shown.
juce::String notesOnRoll(webview::WebView& page)
{
    return pageScriptResult(page, "const e=window.__tarnvelleMidiEditor;const rr=document.querySelector('[data-testid=piano-roll]').getBoundingClientRect();"
                                  "return {out:e.notes().map(n=>{const p=e.point(n.pitch,n.startTicks);return p.x>rr.left+64&&p.x<rr.right&&p.y>rr.top&&p.y<rr.bottom;}).join(',')};")["out"].toString();
}

juce::File writeMidiFile(const juce::File& file, const std::vector<std::pair<int, int>>& pitchAndBeat, int beatsLong = 1)
{
    juce::MidiMessageSequence track;
    for (auto [pitch, beat] : pitchAndBeat)
    {
        track.addEvent(juce::MidiMessage::noteOn(1, pitch, (juce::uint8) 96), beat * 480.0);
        track.addEvent(juce::MidiMessage::noteOff(1, pitch), beat * 480.0 + beatsLong * 240.0);
    }
    track.updateMatchedPairs();
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(480);
    midi.addTrack(track);
    file.deleteFile();
    juce::FileOutputStream out(file);
    midi.writeTo(out);
    return file;
}
// A new instrument track playing the built-in synth (from the plug-in
// browser), an empty region of one bar at bar 3 and the editor open on it;
// an empty region id when a step failed.
struct Part
{
    juce::String regionId;
    MidiEditorWindow* editor = nullptr;
};

Part synthPartInEditor(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    if (! pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 20000))
        return {};
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    if (! pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("inserts.getAll")).size() == 1; }, 20000))
        return {};
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    if (! pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"))
        return {};
    evaluateAndWait(view, doubleClickLane("7680"));
    if (! pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 20000))
        return {};
    Part part { pageScriptResult(view, bridgeCallScript("regions.getAll"))[0]["id"].toString() };
    evaluateAndWait(view, doubleClickRegion(part.regionId));
    part.editor = editorShowing(part.regionId);
    return part.editor != nullptr ? part : Part {};
}

// The engine's notes of the region as "pitch@start+duration/velocity", sorted.
juce::String heldNotes(webview::WebView& view, const juce::String& regionId)
{
    juce::StringArray out;
    const auto notes = engineRegion(view, regionId)["midiNotes"];
    if (auto* list = notes.getArray())
        for (const auto& n : *list)
            out.add(juce::String((int) n["pitch"]) + "@" + juce::String((int) n["startTicks"]) + "+" + juce::String((int) n["durationTicks"]) + "/"
                    + juce::String((int) n["velocity"]));
    out.sort(true);
    return out.joinIntoString(" ");
}

// The main page's next undo label, waited for until it is the one wanted:
// the engine can hold an edit a moment before the page's history names it.
juce::String nextUndoLabel(webview::WebView& view, const juce::String& wanted)
{
    juce::String label;
    pumpUntil([&] {
        label = pageScriptResult(view, "return {label:window.__tarnvelleRegions.nextUndoLabel()};")["label"].toString();
        return label == wanted;
    }, 20000);
    return label;
}

// A press on the editor's roll at (pitch, ticks), dragged to (toPitch, toTicks) when they differ, with Shift when asked.
void pressRoll(webview::WebView& page, int pitch, int ticks, int toPitch, int toTicks, bool shift = false)
{
    pageScriptResult(page, "const e=window.__tarnvelleMidiEditor;const roll=document.querySelector('[data-testid=piano-roll]');"
                           "const a=e.point(" + juce::String(pitch) + "," + juce::String(ticks) + "),b=e.point(" + juce::String(toPitch) + "," + juce::String(toTicks) + ");"
                           "const ev=(p,t)=>new PointerEvent(t,{clientX:p.x,clientY:p.y,pointerId:1,button:0,buttons:1,shiftKey:" + (shift ? "true" : "false") + ",bubbles:true});"
                           "roll.dispatchEvent(ev(a,'pointerdown'));roll.dispatchEvent(ev({x:(a.x+b.x)/2,y:(a.y+b.y)/2},'pointermove'));"
                           "roll.dispatchEvent(ev(b,'pointermove'));roll.dispatchEvent(ev(b,'pointerup'));return {};");
}

// A press on the velocity lane under the start of a note at `ticks`, `fraction` of the way up.
void pressVelocityLane(webview::WebView& page, int ticks, double fraction)
{
    pageScriptResult(page, "const e=window.__tarnvelleMidiEditor;const rr=document.querySelector('[data-testid=piano-roll]').getBoundingClientRect();"
                           "const lane=document.querySelector('[data-testid=velocity-lane]');const lr=lane.getBoundingClientRect();const p=e.point(60," + juce::String(ticks) + ");"
                           "for(const t of ['pointerdown','pointerup'])lane.dispatchEvent(new PointerEvent(t,{clientX:lr.left+p.x-rr.left,clientY:lr.top+lr.height*"
                               + juce::String(1.0 - fraction) + ",pointerId:1,button:0,bubbles:true}));return {};");
}

// A key pressed in the editor's page.
void pressKey(webview::WebView& page, const juce::String& name, bool ctrl, bool shift = false)
{
    pageScriptResult(page, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + name + "',code:'" + (name.length() == 1 ? "Key" + name.toUpperCase() : name)
                               + "',ctrlKey:" + (ctrl ? "true" : "false") + ",shiftKey:" + (shift ? "true" : "false") + ",bubbles:true,cancelable:true}));return {};");
}
} // namespace

TEST(MidiEditorInApplication, NotesDrawnInANewRegionStayWhereTheyWereDrawnAndPlayThere)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    // An instrument track playing the built-in synth, from the plug-in browser.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 20000)) << "the catalog lists the synth";
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("inserts.getAll")).size() == 1; }, 20000))
        << "the synth was put on a new instrument track";
    const auto track = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0];
    const auto trackId = track["id"].toString();
    EXPECT_EQ(pageScriptResult(view, bridgeCallScript("inserts.getAll"))[0]["pluginType"].toString(), "SYNTH");
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));

    // A double-click on the empty lane at bar 3 makes a region of one bar there.
    evaluateAndWait(view, doubleClickLane("7680"));
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 20000)) << "a region was made";
    const auto made = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    const auto regionId = made["id"].toString();
    EXPECT_EQ(made["trackId"].toString(), trackId);
    EXPECT_EQ((double) made["start"]["ticks"], 7680.0);
    EXPECT_EQ((double) made["end"]["ticks"], 11520.0);
    EXPECT_EQ(made["midiNotes"].size(), 0);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + regionId + "')"));
    EXPECT_EQ(nextUndoLabel(view, "New MIDI region"), "New MIDI region");

    // A double-click on the region opens the editor on it, scrolled to it and named by track and place.
    evaluateAndWait(view, doubleClickRegion(regionId));
    auto* editor = editorShowing(regionId);
    ASSERT_NE(editor, nullptr) << "the editor shows the new region";
    auto* page = editor->webView;
    const auto title = pageScriptResult(*page, "return window.__tarnvelleMidiEditor.view();")["title"].toString();
    EXPECT_EQ(title, track["name"].toString() + " \u00b7 MIDI region 1 \u00b7 bar 3");

    // Four notes on the four beats, drawn one after the other without waiting.
    const juce::String drawn = "[[60,0],[64,960],[67,1920],[72,2880]]";
    const auto off = drawNotes(*page, drawn);
    EXPECT_EQ(off["off"].size(), 0) << "every beat of the region is on screen: " << juce::JSON::toString(off);
    const juce::String expected = "60@0+240 64@960+240 67@1920+240 72@2880+240";
    ASSERT_TRUE(pumpUntil([&] { return noteList(engineRegion(view, regionId)["midiNotes"]) == expected; }, 20000))
        << noteList(engineRegion(view, regionId)["midiNotes"]);

    // Closed and opened again: the same notes in the editor, its event list, the arrangement and the engine.
    evaluateAndWait(*page, "document.querySelector('[data-testid=editor-close]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") == nullptr; }, 20000));
    evaluateAndWait(view, doubleClickRegion(regionId));
    editor = editorShowing(regionId);
    ASSERT_NE(editor, nullptr);
    page = editor->webView;
    EXPECT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.notes().map(n=>n.pitch+'@'+n.startTicks+'+'+n.durationTicks).sort().join(' ')==='" + expected + "'", 10000));
    // The editor scrolls to the region once its roll is laid out, which a busy machine puts a little later.
    EXPECT_TRUE(pumpUntil([&] { return notesOnRoll(*page) == "true,true,true,true"; }, 20000)) << "the notes are on screen: " << notesOnRoll(*page);
    evaluateAndWait(*page, "document.querySelector('[data-testid=open-eventList]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") != nullptr && openSurfaceWindow("midi-tool")->revealed; }, 30000));
    auto* list = openSurfaceWindow("midi-tool");
    EXPECT_TRUE(pageSays(*list->webView, "[...document.querySelectorAll('[data-testid=event-table] tr[data-note-id]')].map(r=>r.querySelector('[data-testid=event-startTicks]').value).join(',')==='0,960,1920,2880'", 20000))
        << "the event list lists the notes in order";
    const auto bright = arrangedNoteBrightness(view, regionId);
    ASSERT_EQ(bright["values"].size(), 4) << juce::JSON::toString(bright);
    for (const auto& v : *bright["values"].getArray())
        EXPECT_GT((int) v, 450) << "the arrangement draws each note: " << juce::JSON::toString(bright);
    dismissNotices(view);
    photograph(window->getScreenBounds(), "in-application-midi-drawn-with-event-list.png");
    evaluateAndWait(*list->webView, "document.querySelector('[data-testid=tool-close]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") == nullptr; }, 20000));
    photograph(editor->getScreenBounds(), "in-application-midi-editor-drawn.png");

    // Heard where they were drawn: bar 3 starts at 4 s at 120 BPM, a beat is half a second.
    const auto bounce = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:11520,tailSeconds:0}"), 120000);
    ASSERT_TRUE((bool) bounce["success"]) << juce::JSON::toString(bounce);
    const std::vector<double> beats { 4.0, 4.5, 5.0, 5.5 };
    const auto onsets = onsetsNear(juce::File(bounce["filePath"].toString()), beats);
    ASSERT_EQ(onsets.size(), beats.size());
    for (size_t i = 0; i < beats.size(); ++i)
        EXPECT_NEAR(onsets[i], beats[i], 0.02) << "note " << i;
    window.reset();
}

TEST(MidiEditorInApplication, AnImportedMidiFileShowsInTheEditorItsEventListAndTheArrangement)
{
    TempFolder folder;
    const auto file = writeMidiFile(folder / "riff.mid", { { 60, 0 }, { 62, 1 }, { 64, 2 }, { 65, 3 }, { 67, 4 }, { 69, 5 }, { 71, 6 }, { 72, 7 } });
    DialogAnswers answers(folder / "bin", file);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    // The play head at bar 5: the import lands there.
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:15360}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='5.1.1'", 10000));

    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=import-midi]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000)) << "the file was imported";
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    const auto regionId = region["id"].toString();
    EXPECT_EQ((double) region["start"]["ticks"], 15360.0);
    ASSERT_EQ(region["midiNotes"].size(), 8) << juce::JSON::toString(region);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + regionId + "'&&r.midiNotes&&r.midiNotes.length===8)", 10000));
    const auto bright = arrangedNoteBrightness(view, regionId);
    ASSERT_EQ(bright["values"].size(), 8) << juce::JSON::toString(bright);
    for (const auto& v : *bright["values"].getArray())
        EXPECT_GT((int) v, 450) << "the arrangement draws each note: " << juce::JSON::toString(bright);

    evaluateAndWait(view, doubleClickRegion(regionId));
    auto* editor = editorShowing(regionId);
    ASSERT_NE(editor, nullptr);
    auto* page = editor->webView;
    EXPECT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.notes().length===8"));
    EXPECT_TRUE(pumpUntil([&] { return notesOnRoll(*page) == "true,true,true,true,true,true,true,true"; }, 20000))
        << "every note is on screen: " << notesOnRoll(*page);
    evaluateAndWait(*page, "document.querySelector('[data-testid=open-eventList]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") != nullptr && openSurfaceWindow("midi-tool")->revealed; }, 30000));
    auto* list = openSurfaceWindow("midi-tool");
    EXPECT_TRUE(pageSays(*list->webView, "document.querySelectorAll('[data-testid=event-table] tr[data-note-id]').length===8", 20000));
    dismissNotices(view);
    photograph(window->getScreenBounds(), "in-application-midi-imported.png");
    window.reset();
}

TEST(MidiEditorInApplication, NotesOutsideTheRegionAreRefusedWithASentenceAndTwentyThousandNotesQuantizeWhole)
{
    // 20,000 notes, one every 24 ticks and none on the sixteenth grid.
    TempFolder folder;
    juce::MidiMessageSequence sequence;
    for (int i = 0; i < 20000; ++i)
    {
        sequence.addEvent(juce::MidiMessage::noteOn(1, 36 + i % 48, (juce::uint8) 90), i * 12.0 + 3.0);
        sequence.addEvent(juce::MidiMessage::noteOff(1, 36 + i % 48), i * 12.0 + 13.0);
    }
    sequence.updateMatchedPairs();
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote(480);
    midi.addTrack(sequence);
    const auto file = folder / "long.mid";
    {
        juce::FileOutputStream out(file);
        midi.writeTo(out);
    }
    DialogAnswers answers(folder / "bin", file);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    // Imported at bar 2.
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:3840}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='2.1.1'", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=import-midi]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 120000)) << "the file was imported";
    const auto imported = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    const auto regionId = imported["id"].toString();
    const auto endBar = juce::String(juce::roundToInt((double) imported["end"]["ticks"]) / 3840 + 1) + ".1.1";
    ASSERT_EQ(engineRegion(view, regionId)["midiNotes"].size(), 20000);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + regionId + "')", 30000));
    evaluateAndWait(view, doubleClickRegion(regionId));
    auto* editor = editorShowing(regionId);
    ASSERT_NE(editor, nullptr);
    auto* page = editor->webView;
    ASSERT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.notes().length===20000", 30000));

    // Before the region's start and past its end: a sentence, and nothing sent.
    const auto outside = pageScriptResult(*page, "const e=window.__tarnvelleMidiEditor;const roll=document.querySelector('[data-testid=piano-roll]');"
                                                 "const p=e.point(60,-480);for(const t of ['pointerdown','pointerup'])roll.dispatchEvent(new PointerEvent(t,{clientX:p.x,clientY:p.y,pointerId:1,button:0,bubbles:true}));"
                                                 "return {status:e.view().status,notes:e.notes().length};");
    EXPECT_EQ(outside["status"].toString(), "Draw inside the region: from 2.1.1 up to " + endBar + ".");
    EXPECT_EQ((int) outside["notes"], 20000);
    photograph(editor->getScreenBounds(), "in-application-midi-outside-refused.png");

    // A window asking for a note of no length, or one past the end, is told why and nothing changes.
    const auto before = pageScriptResult(view, "return {sequence:window.__tarnvelleRegions.sequence()};");
    const std::pair<const char*, const char*> refused[] {
        { "short", "{id:'z',pitch:60,startTicks:0,durationTicks:0.4}" },
        { "late", "{id:'p',pitch:60,startTicks:9600000,durationTicks:240}" },
    };
    for (auto [requestId, note] : refused)
    {
        pageScriptResult(*page, "await tarnvelle.call('midiEditorWindow.request',{trackId:'" + trackId + "',request:{op:'upsert',regionId:'" + regionId
                                    + "',midiNotes:[" + note + "],requestId:'" + requestId + "'}});return {};");
        const juce::String result = "window.__tarnvelleRecording.midiEditor.context().lastResult";
        ASSERT_TRUE(pageSays(view, result + "?.requestId==='" + requestId + "'", 10000)) << requestId;
        const auto answer = pageScriptResult(view, "return " + result + ";");
        EXPECT_FALSE((bool) answer["ok"]) << requestId;
        EXPECT_TRUE(answer["error"].toString().endsWith(" Nothing was changed.")) << answer["error"].toString();
    }
    EXPECT_EQ(pageScriptResult(view, "return window.__tarnvelleRecording.midiEditor.context().lastResult;")["error"].toString(),
              "Notes go inside the region, from 2.1.1 up to " + endBar + ". Nothing was changed.");
    EXPECT_EQ(pageScriptResult(view, "return {sequence:window.__tarnvelleRegions.sequence()};")["sequence"], before["sequence"]);
    EXPECT_EQ(engineRegion(view, regionId)["midiNotes"].size(), 20000);

    // Quantize with nothing chosen moves every note to the sixteenth grid, in one step.
    evaluateAndWait(*page, "document.querySelector('[data-testid=quantize]').click()");
    ASSERT_TRUE(pumpUntil([&] {
        const auto notes = engineRegion(view, regionId)["midiNotes"];
        if (notes.size() != 20000)
            return false;
        for (const auto& n : *notes.getArray())
            if (((int) n["startTicks"]) % 240 != 0)
                return false;
        return true;
    }, 120000)) << "every note on the grid";
    EXPECT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.view().status==='Quantized 20000 of 20000 notes to the 1/16 grid.'", 30000))
        << pageScriptResult(*page, "return window.__tarnvelleMidiEditor.view();")["status"].toString();
    EXPECT_EQ(nextUndoLabel(view, "Quantize"), "Quantize");
    window.reset();
}

TEST(MidiEditorInApplication, NotesMovedResizedDeletedCopiedAndPastedStayInTheirRegionUndoStepByStepAndPlayWhereTheyLie)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    const auto regionId = part.regionId;
    auto* editor = part.editor;
    auto* page = editor->webView;
    ASSERT_EQ(drawNotes(*page, "[[60,0],[64,960],[67,1920],[72,2880]]")["off"].size(), 0);

    const auto regionCount = [&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size(); };
    const auto held = [&] { return heldNotes(view, regionId); };
    const auto holds = [&](const juce::String& want) { return pumpUntil([&] { return held() == want; }, 20000); };
    ASSERT_TRUE(holds("60@0+240/100 64@960+240/100 67@1920+240/100 72@2880+240/100")) << held();

    const auto press = [&](int pitch, int ticks, int toPitch, int toTicks, bool shift = false) { pressRoll(*page, pitch, ticks, toPitch, toTicks, shift); };
    const auto key = [&](const juce::String& name, bool ctrl, bool shift = false) { pressKey(*page, name, ctrl, shift); };
    const auto status = [&] { return pageScriptResult(*page, "return window.__tarnvelleMidiEditor.view();")["status"].toString(); };

    // Moved a semitone up and a sixteenth later, by the note's middle.
    press(64, 1020, 65, 1260);
    ASSERT_TRUE(holds("60@0+240/100 65@1200+240/100 67@1920+240/100 72@2880+240/100")) << held();
    // Made a sixteenth longer by its end, the last pixels of the note as drawn.
    press(67, 2110, 67, 2350);
    ASSERT_TRUE(holds("60@0+240/100 65@1200+240/100 67@1920+480/100 72@2880+240/100")) << held();
    EXPECT_EQ(nextUndoLabel(view, "Resize notes"), "Resize notes");
    // Half way up the velocity lane under the first note.
    pressVelocityLane(*page, 0, 0.5);
    ASSERT_TRUE(pumpUntil([&] { return held().startsWith("60@0+240/6") || held().startsWith("60@0+240/5"); }, 20000)) << held();
    const auto halfVelocity = held().fromFirstOccurrenceOf("/", false, false).upToFirstOccurrenceOf(" ", false, false);
    // Chosen and deleted.
    press(72, 2940, 72, 2940);
    key("Delete", false);
    ASSERT_TRUE(holds("60@0+240/" + halfVelocity + " 65@1200+240/100 67@1920+480/100")) << held();

    // Undo and redo from the editor's keys, one gesture a step.
    key("z", true);
    ASSERT_TRUE(holds("60@0+240/" + halfVelocity + " 65@1200+240/100 67@1920+480/100 72@2880+240/100")) << held();
    key("z", true);
    ASSERT_TRUE(holds("60@0+240/100 65@1200+240/100 67@1920+480/100 72@2880+240/100")) << held();
    key("z", true, true);
    ASSERT_TRUE(holds("60@0+240/" + halfVelocity + " 65@1200+240/100 67@1920+480/100 72@2880+240/100")) << held();

    // Two notes chosen, copied and pasted at the play head, half way through the third beat:
    // notes, not the region around them, and the copies keep their velocity.
    const juce::String four = "60@0+240/" + halfVelocity + " 65@1200+240/100 67@1920+480/100 72@2880+240/100";
    press(60, 60, 60, 60);
    press(65, 1260, 65, 1260, true);
    ASSERT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.selection().length===2"));
    key("c", true);
    pageScriptResult(view, bridgeCallScript("transport.seek", "{ticks:" + juce::String(7680 + 2400) + "}"));
    ASSERT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.playTicks()===" + juce::String(7680 + 2400), 10000));
    key("v", true);
    const juce::String six = "60@0+240/" + halfVelocity + " 60@2400+240/" + halfVelocity + " 65@1200+240/100 65@3600+240/100 67@1920+480/100 72@2880+240/100";
    ASSERT_TRUE(holds(six)) << held() << " " << status();
    EXPECT_EQ(regionCount(), 1) << "the paste made no region in the arrangement";
    EXPECT_EQ(nextUndoLabel(view, "Paste notes"), "Paste notes");

    // The pasted notes stay chosen: a cut takes them, and only them, away; undone it brings them back.
    ASSERT_TRUE(pageSays(*page, "window.__tarnvelleMidiEditor.selection().length===2"));
    key("x", true);
    ASSERT_TRUE(holds(four)) << held();
    EXPECT_EQ(regionCount(), 1) << "the cut left the region where it was";
    key("z", true);
    ASSERT_TRUE(holds(six)) << held();
    // A duplicate follows the chosen note, in the same region.
    press(72, 2940, 72, 2940);
    key("d", true);
    ASSERT_TRUE(holds(six + " 72@3120+240/100")) << held();
    EXPECT_EQ(regionCount(), 1) << "the duplicate made no region in the arrangement";
    dismissNotices(view);
    photograph(editor->getScreenBounds(), "in-application-midi-editor-pasted.png");
    key("z", true);
    ASSERT_TRUE(holds(six)) << held();

    // Heard where they lie: bar 3 starts at 4 s, a beat lasts half a second.
    const auto bounce = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:11520,tailSeconds:0}"), 120000);
    ASSERT_TRUE((bool) bounce["success"]) << juce::JSON::toString(bounce);
    const juce::File wav(bounce["filePath"].toString());
    // Where a note starts after silence (the synth's release lasts about a
    // fifth of a second): the first, the moved one and the last pasted one.
    for (const double onset : { 4.0, 4.625, 5.875 })
    {
        EXPECT_LT(fileRmsDb(wav, onset - 0.05, onset - 0.01), -60.0) << "silent before " << onset << " s";
        EXPECT_GT(fileRmsDb(wav, onset, onset + 0.05), -35.0) << "a note at " << onset << " s";
    }
    EXPECT_LT(fileRmsDb(wav, 4.4, 4.6), -60.0) << "nothing between the first note and the moved one";
    // The first note at about half the velocity of the moved one, which had its full 100.
    EXPECT_LT(fileRmsDb(wav, 4.0, 4.05), fileRmsDb(wav, 4.625, 4.675) - 2.0);
    window.reset();
}

TEST(MidiEditorInApplication, TheVelocityLaneChangesTheChordNoteChosenInTheRoll)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    const auto holds = [&](const juce::String& want) { return pumpUntil([&] { return heldNotes(view, part.regionId) == want; }, 20000); };

    // A chord on the first beat: the bars of its notes stand on one spot of the lane.
    ASSERT_EQ(drawNotes(page, "[[60,0],[64,0],[67,0]]")["off"].size(), 0);
    ASSERT_TRUE(holds("60@0+240/100 64@0+240/100 67@0+240/100")) << heldNotes(view, part.regionId);
    // Each note of the chord in turn (middle, top, bottom) chosen in the roll, then a quarter of the way up the lane.
    juce::String low;
    for (const int pitch : { 64, 67, 60 })
    {
        pressRoll(page, pitch, 60, pitch, 60);
        ASSERT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.selection().length===1")) << pitch;
        pressVelocityLane(page, 0, 0.25);
        ASSERT_TRUE(pumpUntil([&] { return ! heldNotes(view, part.regionId).contains(juce::String(pitch) + "@0+240/100"); }, 20000))
            << pitch << ": " << heldNotes(view, part.regionId);
        if (low.isEmpty())
            low = heldNotes(view, part.regionId).fromFirstOccurrenceOf(juce::String(pitch) + "@0+240/", false, false).upToFirstOccurrenceOf(" ", false, false);
        const juce::String quiet = "+240/" + low, loud = "+240/100";
        const auto want = juce::String("60@0") + (pitch == 60 ? quiet : loud) + " 64@0" + quiet + " 67@0" + (pitch == 64 ? loud : quiet);
        EXPECT_TRUE(holds(want)) << pitch << ": " << heldNotes(view, part.regionId);
    }
    window.reset();
}

// A muted note and a played one (each with how it was played) moved,
// lengthened, given a velocity in the editor and each step undone and
// redone: every note keeps its "muted" and "performance" as the engine
// holds them.
TEST(MidiEditorInApplication, EditsKeepANotesMuteAndHowItWasPlayed)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    pageScriptResult(view, bridgeCallScript("regions.setMidiNotes", "{regionId:'" + part.regionId + "',midiNotes:["
                                            "{pitch:60,startTicks:0,durationTicks:240,velocity:90,muted:true,performance:{startTicks:7,durationTicks:230,velocity:88,pitch:60}},"
                                            "{pitch:64,startTicks:960,durationTicks:240,velocity:100,performance:{startTicks:951,durationTicks:250,velocity:103,pitch:64}}]}"));
    ASSERT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.notes().length===2", 20000));

    // Each note as "pitch@start+duration/velocity", then "muted" and how it was played where the engine holds them.
    const auto held = [&] {
        juce::StringArray out;
        const auto notes = engineRegion(view, part.regionId)["midiNotes"];
        if (auto* list = notes.getArray())
            for (const auto& n : *list)
            {
                const auto& p = n["performance"];
                out.add(juce::String((int) n["pitch"]) + "@" + juce::String((int) n["startTicks"]) + "+" + juce::String((int) n["durationTicks"]) + "/"
                        + juce::String((int) n["velocity"]) + ((bool) n["muted"] ? " muted" : "")
                        + (p.isObject() ? " played " + p["startTicks"].toString() + "+" + p["durationTicks"].toString() + "/" + p["velocity"].toString() + "@"
                                              + p["pitch"].toString()
                                        : juce::String()));
            }
        out.sort(true);
        return out.joinIntoString(" | ");
    };
    const auto holds = [&](const juce::String& want) { return pumpUntil([&] { return held() == want; }, 20000); };
    const juce::String muted = " muted played 7+230/88@60", played = " played 951+250/103@64";
    const std::vector<juce::String> states {
        "60@0+240/90" + muted + " | 64@960+240/100" + played,
        "62@240+240/90" + muted + " | 64@960+240/100" + played,   // the muted note moved
        "62@240+240/90" + muted + " | 64@960+480/100" + played,   // the played one lengthened
    };
    ASSERT_TRUE(holds(states[0])) << held();
    pressRoll(page, 60, 60, 62, 300);
    ASSERT_TRUE(holds(states[1])) << held();
    pressRoll(page, 64, 1150, 64, 1390);
    ASSERT_TRUE(holds(states[2])) << held();
    // The played note chosen and given a velocity half way up the lane.
    pressRoll(page, 64, 1000, 64, 1000);
    pressVelocityLane(page, 960, 0.5);
    ASSERT_TRUE(pumpUntil([&] { return held() != states[2]; }, 20000)) << held();
    const auto quieter = held();
    EXPECT_TRUE(quieter.startsWith("62@240+240/90" + muted + " | 64@960+480/") && quieter.endsWith(played)) << quieter;

    pressKey(page, "z", true);
    EXPECT_TRUE(holds(states[2])) << "velocity undone: " << held();
    pressKey(page, "z", true);
    EXPECT_TRUE(holds(states[1])) << "lengthening undone: " << held();
    pressKey(page, "z", true);
    EXPECT_TRUE(holds(states[0])) << "move undone: " << held();
    pressKey(page, "z", true, true);
    EXPECT_TRUE(holds(states[1])) << "move redone: " << held();
    window.reset();
}

TEST(MidiEditorInApplication, InARegionStartingOffTheGridNotesSnapAndQuantizeToTheSongsGrid)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    // Made with the arrangement's snapping off, half a sixteenth after bar 3.
    evaluateAndWait(view, "document.querySelector('[data-testid=snap-toggle]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.snap.enabled===false"));
    evaluateAndWait(view, doubleClickLane("7800"));
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 20000));
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    const auto regionId = region["id"].toString();
    const auto start = juce::roundToInt((double) region["start"]["ticks"]);
    ASSERT_NE(start % 240, 0) << "the region starts off the sixteenth grid: " << start;
    evaluateAndWait(view, doubleClickRegion(regionId));
    auto* editor = editorShowing(regionId);
    ASSERT_NE(editor, nullptr);
    auto& page = *editor->webView;
    // Where each note lies on the song's timeline, sorted.
    const auto onTimeline = [&] {
        juce::StringArray out;
        const auto notes = engineRegion(view, regionId)["midiNotes"];
        if (auto* list = notes.getArray())
            for (const auto& n : *list)
                out.add(juce::String((int) n["pitch"]) + "@" + juce::String(start + (int) n["startTicks"]) + "+" + juce::String((int) n["durationTicks"]));
        out.sort(true);
        return out.joinIntoString(" ");
    };
    const auto lies = [&](const juce::String& want) { return pumpUntil([&] { return onTimeline() == want; }, 20000); };

    // Drawn on the 1/16 grid a little after 3.1.2: it starts on the grid line there and ends on the next.
    const auto sixteenth = 7680 + 240;
    ASSERT_EQ(drawNotes(page, "[[60," + juce::String(sixteenth + 60 - start) + "]]")["off"].size(), 0);
    ASSERT_TRUE(lies("60@" + juce::String(sixteenth) + "+240")) << onTimeline();
    // Drawn with snapping off and quantized: to the song's nearest sixteenth.
    pageScriptResult(page, "const s=document.querySelector('[data-testid=snap-grid]');s.value='0';s.dispatchEvent(new Event('change'));return {};");
    ASSERT_EQ(drawNotes(page, "[[67," + juce::String(7680 + 1000 - start) + "]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return onTimeline().contains("67@"); }, 20000));
    evaluateAndWait(page, "document.querySelector('[data-testid=quantize]').click()");
    ASSERT_TRUE(lies("60@" + juce::String(sixteenth) + "+240 67@" + juce::String(7680 + 960) + "+240")) << onTimeline();
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.view().status==='Quantized 1 of 2 notes to the 1/16 grid.'"))
        << "the note drawn on the grid stayed: " << pageScriptResult(page, "return window.__tarnvelleMidiEditor.view();")["status"].toString();
    photograph(editor->getScreenBounds(), "in-application-midi-editor-region-off-the-grid.png");

    // The same with the Operations tool's quantize, on a third note drawn off the grid.
    ASSERT_EQ(drawNotes(page, "[[72," + juce::String(7680 + 1930 - start) + "]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return onTimeline().contains("72@"); }, 20000));
    evaluateAndWait(page, "document.querySelector('[data-testid=open-eventOperations]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") != nullptr && openSurfaceWindow("midi-tool")->revealed; }, 30000));
    auto& tool = *openSurfaceWindow("midi-tool")->webView;
    ASSERT_TRUE(pageSays(tool, "!!document.querySelector('[data-testid=op-apply]')", 20000));
    evaluateAndWait(tool, "{const o=document.querySelector('[data-testid=operation]');o.value='quantize';o.dispatchEvent(new Event('change'));"
                          "const g=document.querySelector('[data-testid=op-grid]');g.value='240';g.dispatchEvent(new Event('change'));}");
    // The button shows before the tool has read its region, when a press does nothing: pressed until it did.
    const juce::String three = "60@" + juce::String(sixteenth) + "+240 67@" + juce::String(7680 + 960) + "+240 72@" + juce::String(7680 + 1920) + "+240";
    EXPECT_TRUE(pumpUntil([&] {
        evaluateAndWait(tool, "document.querySelector('[data-testid=op-apply]').click()");
        return pumpUntil([&] { return onTimeline() == three; }, 2000);
    }, 30000)) << onTimeline();
    window.reset();
}

TEST(MidiEditorInApplication, WithALiveTransposeNotesDrawnLaterArePlayedAnUndoneOneIsNotAndTheSessionOpensWithIt)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    const auto holds = [&](const juce::String& want) { return pumpUntil([&] { return heldNotes(view, part.regionId) == want; }, 20000); };
    // Bar 3 starts at 4 s: the loudness of the first and the third beat.
    const auto beatsHeard = [&] {
        const auto bounce = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:11520,tailSeconds:0}"), 120000);
        const juce::File wav(bounce["filePath"].toString());
        return std::pair { fileRmsDb(wav, 4.0, 4.1), fileRmsDb(wav, 5.0, 5.1) };
    };

    ASSERT_EQ(drawNotes(page, "[[60,0]]")["off"].size(), 0);
    ASSERT_TRUE(holds("60@0+240/100")) << heldNotes(view, part.regionId);
    // An octave up while playing, from the editor's Live field.
    evaluateAndWait(page, "{const t=document.querySelector('[data-testid=rt-transpose]');t.value='12';t.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) engineRegion(view, part.regionId)["hasPlaybackMidi"]; }, 20000)) << "the region plays its live list";
    ASSERT_EQ(drawNotes(page, "[[64,1920]]")["off"].size(), 0);
    ASSERT_TRUE(holds("60@0+240/100 64@1920+240/100")) << heldNotes(view, part.regionId);
    // The live list follows the notes once the engine's list is back on the page.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + part.regionId + "'&&r.midiNotes.length===2)"));
    ASSERT_TRUE(pumpUntil([&] { return beatsHeard().second > -35.0; }, 20000)) << "the note drawn after the change is heard: " << beatsHeard().second;
    EXPECT_GT(beatsHeard().first, -35.0);

    pressKey(page, "z", true);
    ASSERT_TRUE(holds("60@0+240/100")) << heldNotes(view, part.regionId);
    ASSERT_TRUE(pumpUntil([&] { return beatsHeard().second < -60.0; }, 20000)) << "the undone note is silent: " << beatsHeard().second;
    EXPECT_GT(beatsHeard().first, -35.0);

    // Saved and opened again: the region plays its live list again.
    ASSERT_TRUE(saveSession(view, "live", false));
    const juce::File saved(pageScriptResult(view, "return {p:window.__tarnvelleRegions.savedPath()};")["p"].toString());
    TempFolder folder;
    DialogAnswers answers(folder / "bin", saved);
    const auto generation = [&] { return (int) pageScriptResult(view, bridgeCallScript("engine.getEditGeneration"))["generation"]; };
    const auto before = generation();
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pumpUntil([&] { return generation() > before; }, 60000)) << "the file was opened into a new edit";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden&&window.__tarnvelleRegions.regions().length===1", 60000));
    const auto reopened = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0]["id"].toString();
    EXPECT_TRUE(pumpUntil([&] { return (bool) engineRegion(view, reopened)["hasPlaybackMidi"]; }, 20000)) << juce::JSON::toString(engineRegion(view, reopened));
    window.reset();
}

namespace
{
// A press on the controller lane at `ticks` of the region, `fraction` of the
// way up, after choosing the lane's controller `kind` ("cc:64", "pitchBend").
void pressControllerLane(webview::WebView& page, const juce::String& kind, int ticks, double fraction)
{
    pageScriptResult(page, "const e=window.__tarnvelleMidiEditor;const rr=document.querySelector('[data-testid=piano-roll]').getBoundingClientRect();"
                           "const k=document.querySelector('[data-testid=controller-kind]');if(k.value!=='" + kind + "'){k.value='" + kind + "';k.dispatchEvent(new Event('change'));}"
                           "const lane=document.querySelector('[data-testid=controller-lane]');const lr=lane.getBoundingClientRect();const p=e.point(60," + juce::String(ticks) + ");"
                           "lane.dispatchEvent(new PointerEvent('pointerdown',{clientX:lr.left+p.x-2-rr.left,clientY:lr.top+lr.height*" + juce::String(1.0 - fraction)
                               + ",pointerId:1,button:0,bubbles:true}));return {};");
}

// The engine's controller events of the region as "kind@ticks=value#id", sorted by place.
juce::String heldControllers(webview::WebView& view, const juce::String& regionId, bool withIds = false)
{
    juce::StringArray out;
    const auto events = engineRegion(view, regionId)["midiControllers"];
    if (auto* list = events.getArray())
        for (const auto& c : *list)
        {
            const auto type = c["type"].toString();
            out.add((type == "cc" ? "cc" + juce::String((int) c["controller"]) : type) + "@" + juce::String((int) c["ticks"]) + "=" + juce::String((int) c["value"])
                    + (withIds ? "#" + c["id"].toString() : juce::String()));
        }
    return out.joinIntoString(" ");
}
} // namespace

TEST(MidiEditorInApplication, ControllersDrawnInTheLaneAreHeldUndoneAndRedoneOneStepEach)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    const auto held = [&] { return heldControllers(view, part.regionId); };

    ASSERT_EQ(drawNotes(page, "[[60,0]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return heldNotes(view, part.regionId) == "60@0+240/100"; }, 20000)) << heldNotes(view, part.regionId);
    // Pressed one after the other without waiting for the engine, as a hand draws a lane.
    pressControllerLane(page, "cc:64", 0, 1.0);
    pressControllerLane(page, "cc:64", 1920, 0.0);
    pressControllerLane(page, "pitchBend", 960, 0.75);
    ASSERT_TRUE(pumpUntil([&] { return held().contains("cc64@0=127 pitchBend@960=") && held().endsWith(" cc64@1920=0"); }, 20000)) << held();
    // Pressed again at the same place: the point there takes the new value and keeps its id.
    const auto pedalUpId = engineRegion(view, part.regionId)["midiControllers"][2]["id"].toString();
    pressControllerLane(page, "cc:64", 1920, 1.0);
    ASSERT_TRUE(pumpUntil([&] { return held().endsWith(" cc64@1920=127"); }, 20000)) << held();
    EXPECT_EQ(held().indexOf("@1920"), held().lastIndexOf("@1920")) << "one event at the place: " << held();
    EXPECT_EQ(engineRegion(view, part.regionId)["midiControllers"][2]["id"].toString(), pedalUpId);
    pressControllerLane(page, "cc:1", 480, 0.5);
    ASSERT_TRUE(pumpUntil([&] { return held().contains("cc1@480="); }, 20000)) << held();
    const auto four = heldControllers(view, part.regionId, true);
    EXPECT_EQ(nextUndoLabel(view, "Add controller event"), "Add controller event");
    dismissNotices(view);
    photograph(part.editor->getScreenBounds(), "in-application-midi-editor-controllers.png");

    pressKey(page, "z", true);
    EXPECT_TRUE(pumpUntil([&] { return ! held().contains("cc1@"); }, 20000)) << held();
    EXPECT_EQ(heldNotes(view, part.regionId), "60@0+240/100") << "the undo took the controller event, not the note";
    pressKey(page, "z", true, true);
    EXPECT_TRUE(pumpUntil([&] { return heldControllers(view, part.regionId, true) == four; }, 20000)) << heldControllers(view, part.regionId, true) << " / " << four;
    window.reset();
}

TEST(MidiEditorInApplication, ASustainPedalDrawnInTheLaneHoldsTheNoteInTheBounceAlsoOnceTheSessionIsOpenedAgain)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    // A sixteenth at bar 3 (4 s at 120 BPM) ends at 4.125 s and has faded by 4.4 s unless the pedal holds it.
    const auto heldLate = [&] {
        const auto bounce = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:11520,tailSeconds:0}"), 120000);
        return fileRmsDb(juce::File(bounce["filePath"].toString()), 4.6, 4.8);
    };
    ASSERT_EQ(drawNotes(page, "[[60,0]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return heldNotes(view, part.regionId) == "60@0+240/100"; }, 20000)) << heldNotes(view, part.regionId);
    EXPECT_LT(heldLate(), -60.0) << "without the pedal the note has ended";
    pressControllerLane(page, "cc:64", 0, 1.0);
    pressControllerLane(page, "cc:64", 1920, 0.0);
    ASSERT_TRUE(pumpUntil([&] { return heldControllers(view, part.regionId) == "cc64@0=127 cc64@1920=0"; }, 20000)) << heldControllers(view, part.regionId);
    EXPECT_GT(heldLate(), -35.0) << "the pedal holds the note on";
    const auto ids = heldControllers(view, part.regionId, true);

    ASSERT_TRUE(saveSession(view, "pedal", false));
    const juce::File saved(pageScriptResult(view, "return {p:window.__tarnvelleRegions.savedPath()};")["p"].toString());
    TempFolder folder;
    DialogAnswers answers(folder / "bin", saved);
    const auto generation = [&] { return (int) pageScriptResult(view, bridgeCallScript("engine.getEditGeneration"))["generation"]; };
    const auto before = generation();
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pumpUntil([&] { return generation() > before; }, 60000)) << "the file was opened into a new edit";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden&&window.__tarnvelleRegions.regions().length===1", 60000));
    const auto reopened = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0]["id"].toString();
    EXPECT_EQ(heldControllers(view, reopened, true), ids) << "the same events with the same ids";
    EXPECT_GT(heldLate(), -35.0) << "the pedal still holds the note";
    window.reset();
}

namespace
{
// The editor's tool window `tool` opened from its button, once its page can act.
webview::WebView* openTool(webview::WebView& page, const juce::String& tool, const juce::String& ready)
{
    evaluateAndWait(page, "document.querySelector('[data-testid=open-" + tool + "]').click()");
    if (! pumpUntil([] { return openSurfaceWindow("midi-tool") != nullptr && openSurfaceWindow("midi-tool")->revealed; }, 30000))
        return nullptr;
    auto* view = openSurfaceWindow("midi-tool")->webView;
    return pageSays(*view, ready, 20000) ? view : nullptr;
}

// The engine's notes of the region as "pitch@start/velocity#id", sorted.
juce::String notesWithIds(webview::WebView& view, const juce::String& regionId)
{
    juce::StringArray out;
    const auto notes = engineRegion(view, regionId)["midiNotes"];
    if (auto* list = notes.getArray())
        for (const auto& n : *list)
            out.add(juce::String((int) n["pitch"]) + "@" + juce::String((int) n["startTicks"]) + "/" + juce::String((int) n["velocity"]) + "#" + n["id"].toString());
    out.sort(true);
    return out.joinIntoString(" ");
}
} // namespace

TEST(MidiEditorInApplication, ChosenNotesTransposedAndEditedInTheToolsKeepTheirIdsAndAPreviewEndsWithItsWindow)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    ASSERT_EQ(drawNotes(page, "[[60,0],[64,960],[67,1920]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return heldNotes(view, part.regionId) == "60@0+240/100 64@960+240/100 67@1920+240/100"; }, 20000)) << heldNotes(view, part.regionId);
    const auto idOf = [&](int startTicks) {
        const auto notes = engineRegion(view, part.regionId)["midiNotes"];
        for (int i = 0; i < notes.size(); ++i)
            if ((int) notes[i]["startTicks"] == startTicks)
                return notes[i]["id"].toString();
        return juce::String();
    };
    const juce::String ids[] { idOf(0), idOf(960), idOf(1920) };
    const auto holds = [&](const juce::String& want) { return pumpUntil([&] { return notesWithIds(view, part.regionId) == want; }, 20000); };

    // The first two chosen in the roll and put up a fourth by the Operations tool.
    pressRoll(page, 60, 60, 60, 60);
    pressRoll(page, 64, 1020, 64, 1020, true);
    ASSERT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.selection().length===2"));
    auto* operations = openTool(page, "eventOperations", "!!document.querySelector('[data-testid=op-apply]')");
    ASSERT_NE(operations, nullptr);
    evaluateAndWait(*operations, "{const o=document.querySelector('[data-testid=operation]');o.value='transpose';o.dispatchEvent(new Event('change'));"
                                 "const s=document.querySelector('[data-testid=op-semitones]');s.value='5';s.dispatchEvent(new Event('change'));}");
    const juce::String up = "65@0/100#" + ids[0] + " 67@1920/100#" + ids[2] + " 69@960/100#" + ids[1];
    EXPECT_TRUE(pumpUntil([&] {
        evaluateAndWait(*operations, "document.querySelector('[data-testid=op-apply]').click()");
        return pumpUntil([&] { return notesWithIds(view, part.regionId) == up; }, 2000);
    }, 30000)) << notesWithIds(view, part.regionId);
    EXPECT_EQ(nextUndoLabel(view, "Transpose"), "Transpose");

    // Heard before it is applied, then the tool closed from its own button: the region plays its notes again.
    evaluateAndWait(*operations, "{const s=document.querySelector('[data-testid=op-semitones]');s.value='12';s.dispatchEvent(new Event('change'));"
                                 "document.querySelector('[data-testid=op-preview]').click();}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) engineRegion(view, part.regionId)["hasPlaybackMidi"]; }, 20000)) << "the preview is heard";
    evaluateAndWait(*operations, "document.querySelector('[data-testid=tool-close]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") == nullptr; }, 20000));
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) engineRegion(view, part.regionId)["hasPlaybackMidi"]; }, 20000)) << "the preview ended with its window";
    EXPECT_EQ(notesWithIds(view, part.regionId), up) << "the preview changed no note";

    // The last note given a velocity and a later start in the event list, then deleted there.
    auto* list = openTool(page, "eventList", "document.querySelectorAll('[data-testid=event-table] tr[data-note-id]').length===3");
    ASSERT_NE(list, nullptr);
    const auto setCell = [&](const juce::String& id, const juce::String& cell, int value) {
        evaluateAndWait(*list, "{const i=document.querySelector('[data-testid=event-table] tr[data-note-id=\"" + id + "\"] [data-testid=event-" + cell + "]');"
                               "i.value='" + juce::String(value) + "';i.dispatchEvent(new Event('change'));}");
    };
    setCell(ids[2], "velocity", 50);
    ASSERT_TRUE(holds("65@0/100#" + ids[0] + " 67@1920/50#" + ids[2] + " 69@960/100#" + ids[1])) << notesWithIds(view, part.regionId);
    ASSERT_TRUE(pageSays(*list, "document.querySelector('[data-testid=event-table] tr[data-note-id=\"" + ids[2] + "\"] [data-testid=event-velocity]').value==='50'"));
    // Typed past the region's end, with the cell still being typed in: refused, and the cell shows the start the note kept.
    const auto startCell = "document.querySelector('[data-testid=event-table] tr[data-note-id=\"" + ids[2] + "\"] [data-testid=event-startTicks]')";
    evaluateAndWait(*list, "{const i=" + startCell + ";i.focus();i.value='5000';i.dispatchEvent(new Event('change'));}");
    EXPECT_TRUE(pageSays(*list, startCell + ".value==='1920'&&document.activeElement===" + startCell, 20000))
        << pageScriptResult(*list, "return {v:" + startCell + ".value};")["v"].toString();
    EXPECT_EQ(notesWithIds(view, part.regionId), "65@0/100#" + ids[0] + " 67@1920/50#" + ids[2] + " 69@960/100#" + ids[1]);
    evaluateAndWait(*list, "document.activeElement.blur()");
    setCell(ids[2], "startTicks", 2400);
    ASSERT_TRUE(holds("65@0/100#" + ids[0] + " 67@2400/50#" + ids[2] + " 69@960/100#" + ids[1])) << notesWithIds(view, part.regionId);
    ASSERT_TRUE(pageSays(*list, "document.querySelector('[data-testid=event-table] tr[data-note-id=\"" + ids[2] + "\"] [data-testid=event-startTicks]').value==='2400'"));
    evaluateAndWait(*list, "document.querySelector('[data-testid=event-table] tr[data-note-id=\"" + ids[2] + "\"] [data-testid=event-delete]').click()");
    ASSERT_TRUE(holds("65@0/100#" + ids[0] + " 69@960/100#" + ids[1])) << notesWithIds(view, part.regionId);
    dismissNotices(view);
    photograph(window->getScreenBounds(), "in-application-midi-event-list-edited.png");

    // Undone step by step back to before the transposition, the ids as they were.
    for (const auto& want : { "65@0/100#" + ids[0] + " 67@2400/50#" + ids[2] + " 69@960/100#" + ids[1],
                              "65@0/100#" + ids[0] + " 67@1920/50#" + ids[2] + " 69@960/100#" + ids[1], up,
                              "60@0/100#" + ids[0] + " 64@960/100#" + ids[1] + " 67@1920/100#" + ids[2] })
    {
        pressKey(page, "z", true);
        EXPECT_TRUE(holds(want)) << notesWithIds(view, part.regionId) << " / " << want;
    }

    // A preview still heard when the editor itself closes ends with it.
    evaluateAndWait(*list, "document.querySelector('[data-testid=tool-close]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") == nullptr; }, 20000));
    operations = openTool(page, "eventOperations", "!!document.querySelector('[data-testid=op-preview]')");
    ASSERT_NE(operations, nullptr);
    EXPECT_TRUE(pumpUntil([&] {
        evaluateAndWait(*operations, "{const o=document.querySelector('[data-testid=operation]');o.value='transpose';o.dispatchEvent(new Event('change'));"
                                     "const s=document.querySelector('[data-testid=op-semitones]');s.value='12';s.dispatchEvent(new Event('change'));"
                                     "document.querySelector('[data-testid=op-preview]').click();}");
        return pumpUntil([&] { return (bool) engineRegion(view, part.regionId)["hasPlaybackMidi"]; }, 2000);
    }, 30000)) << "the preview is heard";
    evaluateAndWait(page, "document.querySelector('[data-testid=editor-close]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") == nullptr; }, 20000));
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) engineRegion(view, part.regionId)["hasPlaybackMidi"]; }, 20000)) << "the preview ended with the editor";
    window.reset();
}

namespace
{
// The pitch of a WAV file's left channel between two times, in Hz, from its
// rising zero crossings (0 when it cannot be read).
double pitchOf(const juce::File& wav, double fromSeconds, double toSeconds)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(wav));
    if (reader == nullptr)
        return 0.0;
    const auto frames = (int) ((toSeconds - fromSeconds) * reader->sampleRate);
    juce::AudioBuffer<float> buffer((int) reader->numChannels, frames);
    reader->read(&buffer, 0, frames, (juce::int64) (fromSeconds * reader->sampleRate), true, true);
    int first = -1, last = -1, crossings = 0;
    for (int i = 1; i < frames; ++i)
        if (buffer.getSample(0, i - 1) < 0.0f && buffer.getSample(0, i) >= 0.0f)
        {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    return crossings > 0 ? crossings * reader->sampleRate / (last - first) : 0.0;
}
} // namespace

TEST(MidiEditorInApplication, APitchBendAndAPedalDrawnInTheLaneAreHeardAlsoInAnOperationsPreview)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& page = *part.editor->webView;
    // A sixteenth of middle C at bar 3 (4 s at 120 BPM) as a bounce plays it:
    // its pitch, and how loud it still is after it ended, unless a pedal holds it.
    struct Heard
    {
        double pitch, late;
    };
    const auto heard = [&] {
        const auto bounce = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:11520,tailSeconds:0}"), 120000);
        const juce::File wav(bounce["filePath"].toString());
        return Heard { pitchOf(wav, 4.02, 4.12), fileRmsDb(wav, 4.6, 4.8) };
    };
    ASSERT_EQ(drawNotes(page, "[[60,0]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return heldNotes(view, part.regionId) == "60@0+240/100"; }, 20000)) << heldNotes(view, part.regionId);
    EXPECT_NEAR(heard().pitch, 261.6, 3.0);
    // The wheel at the top bends two semitones up; the pedal holds the note to the third beat.
    pressControllerLane(page, "cc:64", 0, 1.0);
    pressControllerLane(page, "cc:64", 1920, 0.0);
    pressControllerLane(page, "pitchBend", 0, 1.0);
    ASSERT_TRUE(pumpUntil([&] { return heldControllers(view, part.regionId).contains("pitchBend@0=8191")
                                       && heldControllers(view, part.regionId).contains("cc64@0=127") && heldControllers(view, part.regionId).endsWith(" cc64@1920=0"); }, 20000))
        << heldControllers(view, part.regionId);
    auto now = heard();
    EXPECT_NEAR(now.pitch, 293.7, 3.0);
    EXPECT_GT(now.late, -35.0);
    // The bend undone is no longer heard: the synth does not keep the wheel where the last bounce left it.
    pressKey(page, "z", true);
    ASSERT_TRUE(pumpUntil([&] { return ! heldControllers(view, part.regionId).contains("pitchBend"); }, 20000)) << heldControllers(view, part.regionId);
    EXPECT_NEAR(heard().pitch, 261.6, 3.0);
    pressKey(page, "z", true, true);
    ASSERT_TRUE(pumpUntil([&] { return heldControllers(view, part.regionId).contains("pitchBend@0=8191"); }, 20000)) << heldControllers(view, part.regionId);

    // An octave up in the Operations tool, heard before it is applied: bent and held as the region is.
    auto* operations = openTool(page, "eventOperations", "!!document.querySelector('[data-testid=op-preview]')");
    ASSERT_NE(operations, nullptr);
    EXPECT_TRUE(pumpUntil([&] {
        evaluateAndWait(*operations, "{const o=document.querySelector('[data-testid=operation]');o.value='transpose';o.dispatchEvent(new Event('change'));"
                                     "const s=document.querySelector('[data-testid=op-semitones]');s.value='12';s.dispatchEvent(new Event('change'));"
                                     "document.querySelector('[data-testid=op-preview]').click();}");
        return pumpUntil([&] { return (bool) engineRegion(view, part.regionId)["hasPlaybackMidi"]; }, 2000);
    }, 30000)) << "the preview is heard";
    now = heard();
    EXPECT_NEAR(now.pitch, 587.3, 6.0);
    EXPECT_GT(now.late, -35.0) << "the pedal holds the previewed note";
    window.reset();
}

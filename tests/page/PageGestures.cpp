/*
 * Drives the application's pages in tests by running scripts that dispatch DOM events, then reads
 * the outcome back from the page, the engine or a rendered audio file. Most gestures follow one
 * pattern: fire the event, then wait with a time limit until the page or engine shows its effect,
 * because the work finishes later than the script. Failure generally comes back as a null pointer,
 * an empty value or false, so callers must check it. Several helpers wait for exact counts and so
 * depend on the session's starting state, which startNewSession empties. DialogAnswers changes the
 * process environment for as long as it lives.
 */
#include "PageGestures.h"

#include "ApplicationUnderTest.h"
#include "app/window/MainWindow.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarnvelle::test
{
DialogAnswers::DialogAnswers(const juce::File& bin, const juce::File& answer, const juce::File& saveAnswer)
    : oldPath(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
{
    bin.createDirectory();
    const auto zenity = bin.getChildFile("zenity");
    juce::String script = "#!/bin/sh\n";
    // With a save answer given, the script scans its arguments for --save and prints that answer
    // and exits. Any other call falls through to the plain answer, so one script serves both open
    // and save dialogs.
    if (saveAnswer != juce::File())
        script << "for a in \"$@\"; do [ \"$a\" = --save ] && { printf '%s\\n' '" << saveAnswer.getFullPathName() << "'; exit 0; }; done\n";
    script << "printf '%s\\n' '" << answer.getFullPathName() << "'\n";
    zenity.replaceWithText(script, false, false, "\n");
    zenity.setExecutePermission(true);
    // The folder goes in front of the old value, so this zenity is found before an installed one
    // while the other commands still resolve.
    setenv("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
    ::unsetenv("KDE_FULL_SESSION");
}

// Puts back the PATH read at construction. Objects with overlapping lifetimes must therefore end
// in reverse order of creation, or a stale value is restored.
DialogAnswers::~DialogAnswers()
{
    setenv("PATH", oldPath.toRawUTF8(), 1);
}

InsertManager::PluginEditorWindow* openInsertWindow(MainWindow& window, webview::WebView& view, const juce::String& insertId)
{
    // The slot shows once the page has the insert list the engine pushed.
    const auto name = "document.querySelector('[data-testid=insert-slot][data-insert-id=\"" + insertId + "\"] .insert-name')";
    if (! pageSays(view, "!!" + name, 30000))
        return nullptr;
    // The event has to bubble so that a listener on an element above the name also receives it.
    evaluateAndWait(view, name + ".dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    auto& manager = window.getInsertManager();
    // A window can exist before it is usable, so the wait also requires its surface to be ready
    // and its content to be set. The manager is asked afresh on each pass because the window may
    // not exist yet.
    if (! pumpUntil([&] {
            auto* editor = manager.getEditorWindow(insertId);
            return editor != nullptr && editor->surfaceReady && editor->getContent() != nullptr;
        }, 30000))
        return nullptr;
    return manager.getEditorWindow(insertId);
}

// Waits in two stages: first for the native window to be revealed, then for its page to report
// this region. The second stage matters when the editor is already open on another region, since
// the first then passes at once.
midieditorwindow::MidiEditorWindow* editorShowing(const juce::String& regionId)
{
    if (! pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000))
        return nullptr;
    auto* editor = openSurfaceWindow("midi-editor");
    if (! pageSays(*editor->webView, "!!window.__tarnvelleMidiEditor&&window.__tarnvelleMidiEditor.regionId()==='" + regionId + "'", 20000))
        return nullptr;
    return editor;
}

// Builds an instrument track with one region and opens that region in the editor. The waits demand
// exactly one insert, one track row and one region, so the session must hold none of these at the
// start. An empty SynthPart means some step failed.
SynthPart synthPartInEditor(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    if (! pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 20000))
        return {};
    // The row is selected with a pointerdown and pointerup pair, and the add button is clicked in
    // the same script, after the selection.
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    // Asks the engine rather than the page, so the browser is closed only after the insert really
    // exists.
    if (! pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("inserts.getAll")).size() == 1; }, 20000))
        return {};
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    if (! pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"))
        return {};
    evaluateAndWait(view, doubleClickLane("7680"));
    if (! pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 20000))
        return {};
    SynthPart part { pageScriptResult(view, bridgeCallScript("regions.getAll"))[0]["id"].toString() };
    evaluateAndWait(view, doubleClickRegion(part.regionId));
    part.editor = editorShowing(part.regionId);
    return part.editor != nullptr ? part : SynthPart {};
}

// Every tool is looked up under the same window name, so a revealed window does not prove that the
// wanted tool is loaded. The ready expression, evaluated in the tool's own page, decides that.
webview::WebView* openTool(webview::WebView& editorPage, const juce::String& tool, const juce::String& ready)
{
    evaluateAndWait(editorPage, "document.querySelector('[data-testid=open-" + tool + "]').click()");
    if (! pumpUntil([] { return openSurfaceWindow("midi-tool") != nullptr && openSurfaceWindow("midi-tool")->revealed; }, 30000))
        return nullptr;
    auto* view = openSurfaceWindow("midi-tool")->webView;
    return pageSays(*view, ready, 20000) ? view : nullptr;
}

// Returns a script, not a result. The tick is turned into canvas pixels and shifted by the
// canvas's left edge, plus 4 pixels to land just inside the position; the height is the middle of
// the first track row. The outer braces keep the constants local, so the script can run repeatedly
// in one page.
juce::String doubleClickLane(const juce::String& ticks)
{
    return "{const tl=window.__tarnvelleTimeline;const c=tl.lanesCanvas;const lr=c.getBoundingClientRect();"
           "const row=document.querySelector('[data-testid=track-row]').getBoundingClientRect();"
           "c.dispatchEvent(new MouseEvent('dblclick',{clientX:lr.left+tl.ticksToX(" + ticks + ")+4,clientY:row.top+row.height/2,bubbles:true}));}";
}

// Aims at the centre of the region's box, whose coordinates are relative to the canvas. With the
// canvas at left 200 and a box at x 100 of width 40, the click lands at 320.
juce::String doubleClickRegion(const juce::String& regionId)
{
    return "{const b=window.__tarnvelleRegions.waveBox('" + regionId + "');const c=window.__tarnvelleTimeline.lanesCanvas;"
           "const lr=c.getBoundingClientRect();c.dispatchEvent(new MouseEvent('dblclick',{clientX:lr.left+b.x+b.w/2,clientY:lr.top+b.y+b.h/2,bubbles:true}));}";
}

// Maps frequency and gain to a 600 by 240 drawing, then to the screen through the SVG's matrix.
// Frequency is logarithmic from 20 Hz to 20 kHz, so 200 Hz lies at x 200 and 2 kHz at 400; gain
// runs from +24 dB at y 0 to -24 dB at 240, so +12 dB lies at 60. The middle move uses the
// geometric mean of the frequencies, which is halfway on that axis. Without release the pointer
// stays down, so a test can look at the state during the drag.
juce::String dragEqHandle(int band, double fromHz, double fromDb, double toHz, double toDb, bool release)
{
    const auto point = [](double hz, double db) { return "at(" + juce::String(hz) + "," + juce::String(db) + ")"; };
    return "{const svg=document.querySelector('[data-testid=eq-graph]');const m=svg.getScreenCTM();"
           "const at=(hz,db)=>({clientX:m.a*600*Math.log(hz/20)/Math.log(1000)+m.e,clientY:m.d*(120-db/24*120)+m.f,"
           "pointerId:1,button:0,buttons:1,bubbles:true});"
           "const h=document.querySelector('[data-testid=eq-handle][data-band=\"" + juce::String(band) + "\"]');"
           "h.dispatchEvent(new PointerEvent('pointerdown'," + point(fromHz, fromDb) + "));"
           "h.dispatchEvent(new PointerEvent('pointermove'," + point(std::sqrt(fromHz * toHz), (fromDb + toDb) / 2.0) + "));"
           "h.dispatchEvent(new PointerEvent('pointermove'," + point(toHz, toDb) + "));"
           + (release ? "h.dispatchEvent(new PointerEvent('pointerup'," + point(toHz, toDb) + "));" : juce::String()) + "}";
}

// Takes a JavaScript array of pitch and tick pairs, such as [[60,0],[64,480]], and clicks each
// place. The returned off list is empty on success; after a timeout it names the places still
// outside the roll, with their pixel positions.
juce::var drawNotes(webview::WebView& editor, const juce::String& pitchesAndTicks)
{
    // The editor scrolls to its region once the roll is laid out, which a busy
    // machine puts later than the window's showing: nothing is pressed until
    // every place is on the roll.
    const auto script = "const e=window.__tarnvelleMidiEditor;const roll=document.querySelector('[data-testid=piano-roll]');const rr=roll.getBoundingClientRect();"
                        "const places=" + pitchesAndTicks + ".map(([pitch,t])=>[pitch,t,e.point(pitch,t)]);"
                        "const off=places.filter(([,,p])=>p.x<rr.left+64||p.x>rr.right||p.y<rr.top||p.y>rr.bottom).map(([pitch,t,p])=>[pitch,t,p.x,p.y]);"
                        "if(!off.length)for(const [,,p] of places)for(const type of ['pointerdown','pointerup'])"
                        "roll.dispatchEvent(new PointerEvent(type,{clientX:p.x,clientY:p.y,pointerId:1,button:0,bubbles:true}));"
                        "return {off};";
    juce::var result;
    // The pass that finds every place visible is also the one that presses them, and it ends the
    // loop, so retries draw no note twice. The isArray check is needed because a missing off value
    // also has size 0 and would pass for success.
    pumpUntil([&] {
        result = pageScriptResult(editor, script);
        return result["off"].isArray() && result["off"].size() == 0;
    }, 20000);
    return result;
}

// Gives notes a comparable text form of pitch@start+duration, whatever order they arrive in. The
// sort is by text, not by number, so pitch 100 comes before pitch 60, and expected strings must
// follow that.
juce::String noteList(const juce::var& notes)
{
    juce::StringArray out;
    if (auto* list = notes.getArray())
        for (const auto& n : *list)
            out.add(juce::String((int) n["pitch"]) + "@" + juce::String((double) n["startTicks"]) + "+" + juce::String((double) n["durationTicks"]));
    out.sort(true);
    return out.joinIntoString(" ");
}

juce::var engineCall(webview::WebView& view, const juce::String& method, const juce::String& params)
{
    return pageScriptResult(view, bridgeCallScript(method, params));
}

// A reply lacking these fields converts to 0, so a failed call looks the same as a transport at
// the start.
double enginePositionTicks(webview::WebView& view)
{
    return (double) engineCall(view, "transport.getState")["position"]["ticks"];
}

// Returns a void value when no region has this id.
juce::var engineRegion(webview::WebView& view, const juce::String& regionId)
{
    const auto all = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    if (auto* list = all.getArray())
        for (const auto& r : *list)
            if (r["id"].toString() == regionId)
                return r;
    return {};
}

void dismissNotices(webview::WebView& view)
{
    // offsetParent is null for an element that is not displayed, so hidden notices are left alone.
    evaluateAndWait(view, "for(const b of document.querySelectorAll('button'))if(b.textContent==='Dismiss'&&b.offsetParent)b.click();");
}

bool saveSession(webview::WebView& view, const juce::String& name, bool asNew)
{
    evaluateAndWait(view, juce::String("document.querySelector('[data-testid=") + (asNew ? "save-session-as" : "save-session") + "]').click()");
    if (! pageSays(view, "!!document.querySelector('[data-testid=field-name]')"))
        return false;
    // JSON quoting turns the name into a valid script string even if it contains quotes or
    // backslashes.
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value=" + juce::JSON::toString(name)
                              + ";document.querySelector('[data-testid=dialog-ok]').click()");
    return pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('/" + name + ".tvs')", 30000);
}

// Adds an audio track, imports a generated tone and places it at tick 0. Returns the track's id,
// or an empty string if a step fails.
juce::String trackWithToneRegion(webview::WebView& view, const juce::File& folder, double sampleRate, int bitsPerSample)
{
    const auto idsOfTracks = [&] {
        juce::StringArray ids;
        const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"), 30000);
        for (int i = 0; i < tracks.size(); ++i)
            ids.add(tracks[i]["id"].toString());
        return ids;
    };
    // The new track is identified by comparing the engine's ids before and after, so tracks
    // already in the session do no harm.
    const auto before = idsOfTracks();
    const int rows = (int) pageScriptResult(view, "return [document.querySelectorAll('[data-testid=track-row]').length];")[0];
    if (! addAudioTrackFromPage(view, rows + 1))
        return {};
    juce::String trackId;
    for (const auto& id : idsOfTracks())
        if (! before.contains(id))
            trackId = id;
    // The frame count equals the sample rate, so the tone lasts one second at any rate.
    const auto tone = writeStereoWav(folder.getChildFile("tone.wav"), sampleRate, bitsPerSample, (int) sampleRate,
                                     [](int i) { return 0.25f * std::sin((float) i * 0.05f); });
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"), 30000);
    if (trackId.isEmpty() || ! (bool) imported["success"])
        return {};
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startTicks:0,endTicks:1920}"), 30000);
    // The reply to the create call is not examined; the region appearing on the page is the proof.
    if (! pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.trackId==='" + trackId + "')"))
        return {};
    return trackId;
}

// Returns the id of the last bus strip once the count has grown by one, which relies on a new bus
// being shown after the existing ones.
juce::String addBusFromMixer(webview::WebView& view, const juce::String& name)
{
    const auto before = (int) pageScriptResult(view, "return [document.querySelectorAll('[data-testid=strip].bus').length];")[0];
    evaluateAndWait(view, "{const n=document.querySelector('[data-testid=bus-name]');n.value=" + juce::JSON::toString(name)
                              + ";document.querySelector('[data-testid=add-bus]').click();}");
    if (! pageSays(view, "document.querySelectorAll('[data-testid=strip].bus').length===" + juce::String(before + 1)))
        return {};
    // JSON texts at the top level are objects or arrays for the framework's reader.
    return pageScriptResult(view, "return [[...document.querySelectorAll('[data-testid=strip].bus')].pop().dataset.trackId];")[0].toString();
}

bool addSendFromMixer(webview::WebView& view, const juce::String& trackId, const juce::String& busId)
{
    const auto strip = "[data-testid=strip][data-track-id=\"" + trackId + "\"]";
    const auto before = (int) pageScriptResult(view, "return [document.querySelectorAll('" + strip + " [data-testid=send]').length];")[0];
    // Setting a value from script raises no event, so the change event is dispatched by hand. It
    // does not bubble, so the listener must be on the element itself.
    evaluateAndWait(view, "{const s=document.querySelector('" + strip + " [data-testid=add-send]');s.value='" + busId
                              + "';s.dispatchEvent(new Event('change'));}");
    return pageSays(view, "document.querySelectorAll('" + strip + " [data-testid=send]').length===" + juce::String(before + 1));
}

// Leaves the page in the arrange view with no track except the master, in the engine as well as on
// the page. A failure is recorded in the test and also returned as false, because ADD_FAILURE does
// not stop the caller.
bool startNewSession(webview::WebView& view)
{
    if (! pageSays(view, "document.body.dataset.ready==='true'&&document.querySelector('[data-testid=hydration]').hidden===true", 60000))
    {
        ADD_FAILURE() << "the page never settled";
        return false;
    }
    evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
    const auto userTracks = [&] {
        const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
        int n = 0;
        for (int i = 0; i < tracks.size(); ++i)
            n += tracks[i]["type"].toString() != "master" ? 1 : 0;
        return n;
    };
    // An already empty session is kept, which avoids the dialog and its waits.
    if (userTracks() > 0 || pageScriptResult(view, bridgeCallScript("markers.getAll")).size() > 0)
    {
        evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
        // The result is ignored and the click below tolerates a missing button, since the track
        // count afterwards decides success.
        pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')&&!document.querySelector('[data-testid=new-session-dialog]').hidden", 5000);
        evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]')?.click()");
        pumpUntil([&] { return userTracks() == 0; }, 30000);
    }
    if (userTracks() == 0 && pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===0&&document.querySelector('[data-testid=hydration]').hidden===true", 30000))
        return true;
    ADD_FAILURE() << "no new session";
    return false;
}

// For each expected time, finds the first loud moment from 0.15 s before it. The search has no
// upper limit, so a late sound is reported with its real time, and -1 means none was found. An
// unreadable file gives an empty list instead.
std::vector<double> onsetsNear(const juce::File& wav, const std::vector<double>& expectedSeconds)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(wav));
    std::vector<double> found;
    if (reader == nullptr)
        return found;
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    // Levels are taken in steps of 5 ms, 240 samples at 48 kHz, which is also the resolution of
    // the answers. Only the first channel is measured.
    const int window = (int) (reader->sampleRate * 0.005);
    std::vector<float> rms;
    for (int start = 0; start + window <= buffer.getNumSamples(); start += window)
        rms.push_back(buffer.getRMSLevel(0, start, window));
    if (rms.empty())
        return found;
    const auto loudest = *std::max_element(rms.begin(), rms.end());
    for (auto expected : expectedSeconds)
    {
        double at = -1.0;
        // An onset expected at 1.0 s is searched from about step 170, or 0.85 s; the max keeps
        // early times from going below the start. The threshold is relative to the file's loudest
        // step, so overall gain does not matter.
        for (auto i = (size_t) std::max(0.0, (expected - 0.15) / 0.005); i < rms.size(); ++i)
            if (rms[i] > loudest / 3.0f)
            {
                at = (double) i * 0.005;
                break;
            }
        found.push_back(at);
    }
    return found;
}

// Returns the samples interleaved, frame by frame: for stereo, left 0, right 0, left 1, right 1.
// If the file cannot be read, the result is empty and channels keeps the caller's value.
std::vector<float> samplesOf(const juce::File& file, int& channels)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return {};
    channels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer(channels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::vector<float> out;
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(buffer.getSample(c, i));
    return out;
}

// Measures the first channel only, between two times of which the second must be later. An
// unreadable file gives NAN, which fails any less-than or greater-than check.
double fileRmsDb(const juce::File& file, double fromSeconds, double toSeconds)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return NAN;
    const auto from = (juce::int64) (fromSeconds * reader->sampleRate);
    const auto frames = (int) ((toSeconds - fromSeconds) * reader->sampleRate);
    juce::AudioBuffer<float> buffer((int) reader->numChannels, frames);
    reader->read(&buffer, 0, frames, from, true, true);
    double sum = 0.0;
    for (int i = 0; i < frames; ++i)
        sum += (double) buffer.getSample(0, i) * buffer.getSample(0, i);
    // The factor is 10 because the sum holds squares; a sine of amplitude 0.25 has a mean square
    // of 0.03125, about -15 dB. The tiny addend makes silence read as -300 dB rather than minus
    // infinity.
    return 10.0 * std::log10(sum / frames + 1e-30);
}
} // namespace tarnvelle::test

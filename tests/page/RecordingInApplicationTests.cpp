// Recording controls and the MIDI editor window of the page inside the real
// application on the virtual display: an arm refused for a track without an
// input shows the engine's sentence at the button, and a note drawn on the
// MIDI editor window's own page reaches the engine through the main page and
// comes back in the window's region list.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "windows/MidiEditorWindow.h"

#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
juce::var pageJson(webview::WebView& view, const juce::String& asyncBody)
{
    evaluateAndWait(view, "window.__result=undefined;(async()=>{" + asyncBody + "})().then("
                          "r=>{window.__result=JSON.stringify(r===undefined?null:r);},"
                          "e=>{window.__result=JSON.stringify({failed:String(e)});});");
    if (! pageSays(view, "window.__result!==undefined"))
        return {};
    return juce::JSON::parse(evaluateAndWait(view, "window.__result")->toString());
}

juce::String call(const juce::String& method, const juce::String& params = "{}")
{
    return "const r=await tarnvelle.call('" + method + "'," + params + ");"
           "const v=r&&r.result!==undefined?r.result:r;"
           "if(v&&typeof v.resourcePath==='string'){return await (await fetch(v.resourcePath)).json();}"
           "return v;";
}

MidiEditorWindow* editorWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* found = dynamic_cast<MidiEditorWindow*>(desktop.getComponent(i)))
            if (! found->closing && found->pageUrl.contains("tarnvelleSurface=midi-editor"))
                return found;
    return nullptr;
}

std::unique_ptr<MainWindow> openApplication()
{
    useWebViewTestHost();
    auto window = std::make_unique<MainWindow>("Tarnvelle Pro");
    if (! window->createInitialEdit())
        return {};
    window->startMainTimer();
    window->loadFrontend();
    window->setVisible(true);
    return window;
}
} // namespace

TEST(RecordingInApplication, ArmingATrackWithoutAnInputShowsTheEnginesSentenceAtTheButton)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-audio-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));

    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=input-select]');s.value='none';s.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] {
        const auto tracks = pageJson(view, call("tracks.getAll"));
        return tracks[0]["inputRouting"]["type"].toString() == "none";
    }, 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "(()=>{const e=document.querySelector('[data-testid=arm-refusal]');"
                               "return !e.hidden&&/ can't be record-enabled because it has No Input\\. Choose an input for /.test(e.textContent);})()", 10000))
        << juce::JSON::toString(pageJson(view, "return document.querySelector('[data-testid=arm-refusal]').textContent;"));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='false'"));
    EXPECT_FALSE((bool) pageJson(view, call("tracks.getAll"))[0]["isArmed"]);
    window.reset();
}

TEST(RecordingInApplication, ANoteDrawnInTheMidiEditorWindowReachesTheEngineAndTheWindowsRegionList)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    const auto trackId = pageJson(view, call("tracks.getAll"))[0]["id"].toString();
    ASSERT_TRUE(trackId.isNotEmpty());
    const auto created = pageJson(view, call("regions.createMidi", "{trackId:'" + trackId + "',regionId:'keys-1',startTicks:0,endTicks:7680}"));
    ASSERT_EQ(created["id"].toString(), "keys-1") << juce::JSON::toString(created);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='keys-1')", 10000));

    // Ctrl+E on the selected region opens the editor window on its track.
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['keys-1']);"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return editorWindow() != nullptr && editorWindow()->revealed; }, 60000)) << "the editor's page never reported ready";
    juce::Component::SafePointer<MidiEditorWindow> editor(editorWindow());
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor&&window.__tarnvelleMidiEditor.regionId()==='keys-1'", 20000))
        << "the main page published the region to edit";

    evaluateAndWait(page, "{const p=window.__tarnvelleMidiEditor.point(67,960);const roll=document.querySelector('[data-testid=piano-roll]');"
                          "for(const t of ['pointerdown','pointerup'])roll.dispatchEvent(new PointerEvent(t,{clientX:p.x,clientY:p.y,pointerId:1,button:0,bubbles:true}));}");
    ASSERT_TRUE(pumpUntil([&] {
        const auto regions = pageJson(view, call("regions.getAll"));
        const auto* notes = regions[0]["midiNotes"].getArray();
        return notes != nullptr && notes->size() == 1 && (int) (*notes)[0]["pitch"] == 67 && (int) (*notes)[0]["startTicks"] == 960;
    }, 20000)) << juce::JSON::toString(pageJson(view, call("regions.getAll")));
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.notes().some(n=>n.pitch===67&&n.startTicks===960)", 10000))
        << "the window's region list shows the note";
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()")) << "the edit is one undo step on the main page";
    window.reset();
}

TEST(RecordingInApplication, AWaitForNoteTakeStartsWithTheFirstNoteOfTheOnScreenKeyboard)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 20000)) << "the page opened the session's devices";
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 10000));
    evaluateAndWait(view, "{const b=document.querySelector('[data-testid=wait-for-note]');b.checked=true;b.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageJson(view, call("transport.getState"))["midiRecord"]["waitForNote"]; }, 10000));

    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=waiting-for-note]').hidden", 10000))
        << juce::JSON::toString(pageJson(view, call("transport.getState")));
    EXPECT_TRUE((bool) pageJson(view, call("transport.getState"))["isWaitingForNote"]) << "the take waits for its first note";

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',code:'KeyA',bubbles:true}));");
    ASSERT_TRUE(pumpUntil([&] {
        const auto state = pageJson(view, call("transport.getState"));
        return (bool) state["isRecording"] && ! (bool) state["isWaitingForNote"] && (bool) state["isPlaying"];
    }, 10000)) << "the first note started the take";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=waiting-for-note]').hidden", 10000));
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keyup',{key:'a',code:'KeyA',bubbles:true}));");
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) pageJson(view, call("transport.getState"))["isRecording"]; }, 10000));
    window.reset();
}

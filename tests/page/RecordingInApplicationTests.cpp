// Recording controls and the MIDI editor window of the page inside the real
// application on the virtual display: an arm refused for a track without an
// input shows the engine's sentence at the button, a note drawn on the MIDI
// editor window's own page reaches the engine through the main page and comes
// back in the window's region list, and on a device whose input hears its own
// output the page's calibration measures the round trip and a take recorded
// after a count-in lands where the audio it heard was played; MIDI played over
// a loop is merged pass by pass and shown on the loop while it records; a
// take cut short by the program being killed keeps its audio in its file, one
// under way when the quit goes on without the page keeps its whole file, one
// under way when the page's renderer dies is a region of the page loaded
// again, deleting the track that records ends the take first, and a MIDI take
// recorded in 7/8 quantizes to the beats of its bars; MIDI played without
// recording is captured into a region of whole bars; a MIDI take over a
// region replaces or merges and is undone; a discarded MIDI loop take leaves
// none of its merged passes behind.
#include "app/boot/StartupProject.h"
#include "app/window/MainWindow.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "engine/EngineManager.h"
#include "windows/MidiEditorWindow.h"

#include "tests/support/ChildRole.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sys/mount.h>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
// A device paced in real time whose input hears its own output 480 samples
// (10 ms) later, as a cable from an output to an input would. Registered
// before the window builds its device types, and chosen as the saved driver so
// that the page's own start-up opens it.
struct LoopbackDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Loopback";
    static constexpr int delaySamples = 480;

    LoopbackDevice() : PacedTestDevice({ typeName, "Loop", delaySamples }) {}
};

// Samples the session's paced device has played; 0 without one.
juce::int64 samplesPlayed(EngineManager& engine)
{
    auto* device = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
    return device != nullptr ? device->getSamplesCalledBack() : 0;
}

// Waits until the session's device has played an eighth of a second more:
// a note held this long lasts whatever the page's delays, also where a loop
// takes the transport back.
bool waitAnEighthOfDeviceTime(EngineManager& engine)
{
    const auto from = samplesPlayed(engine);
    return pumpUntil([&] { return samplesPlayed(engine) >= from + 6000; }, 30000);
}

// A key of the on-screen keyboard, held until the engine has its note and
// the device has played an eighth of a second, however long the page takes
// to pass the key on, then released until the engine has let the note go.
void playKey(webview::WebView& view, EngineManager& engine, const juce::String& code, const juce::String& key)
{
    const auto event = [&](const char* type) {
        evaluateAndWait(view, juce::String("document.dispatchEvent(new KeyboardEvent('") + type + "',{key:'" + key + "',code:'" + code
                                  + "',bubbles:true}))");
    };
    event("keydown");
    EXPECT_TRUE(pumpUntil([&] { return engine.heldKeyboardNotes.size() == 1; }, 30000)) << key << " reached the engine";
    EXPECT_TRUE(waitAnEighthOfDeviceTime(engine)) << "the device played on";
    event("keyup");
    EXPECT_TRUE(pumpUntil([&] { return engine.heldKeyboardNotes.empty(); }, 30000)) << key << " was released";
}

// Stereo, 48 kHz: silence, then a 1 kHz square wave of ±0.5 from `onsetSeconds`
// on, so that its first sample is sharp.
juce::File writeBurst(const juce::File& file, double onsetSeconds, double seconds)
{
    const int onset = (int) (onsetSeconds * 48000.0);
    return writeStereoWav(file, 48000.0, 24, (int) (seconds * 48000.0), [onset](int i) {
        return i < onset ? 0.0f : (((i - onset) / 24) % 2 == 0 ? 0.5f : -0.5f);
    });
}

// The first frame from `from` on whose first channel is louder than the level; -1 when none.
juce::int64 firstLoudFrame(const juce::File& file, juce::int64 from, float level, double& rate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return -1;
    rate = reader->sampleRate;
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    for (auto i = juce::jmax((juce::int64) 0, from); i < buffer.getNumSamples(); ++i)
        if (std::abs(buffer.getSample(0, (int) i)) > level)
            return i;
    return -1;
}
} // namespace

TEST(RecordingInApplication, ACalibratedLoopbackTakeAfterACountInLandsWhereItsAudioWasPlayed)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000)) << "the page opened the session's devices";
    ASSERT_NE(dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice()), nullptr)
        << "the loopback device is the session's";

    // The calibration wizard measures the cable's 10 ms, which then shifts new takes.
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=calibrate]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=calibrate]').click();"
                          "document.querySelector('[data-testid=calibration-start]').click()");
    ASSERT_TRUE(pageSays(view, "['done','failed'].includes(document.querySelector('[data-testid=calibration]').dataset.state)", 30000));
    const auto wizard = evaluateAndWait(view, "document.querySelector('[data-testid=calibration]').dataset.state+': '+"
                                              "document.querySelector('[data-testid=calibration-text]').textContent")
                            .value_or(juce::var())
                            .toString();
    ASSERT_TRUE(wizard.startsWith("done: Measured 10.00 ms round trip")) << wizard.toStdString();
    EXPECT_NEAR((double) pageScriptResult(view, bridgeCallScript("latency.getInfo"))["manualAdjustMs"], 10.0, 1e-6);
    evaluateAndWait(view, "{const b=document.querySelector('[data-testid=latency-shift]');b.checked=true;b.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("latency.getInfo"))["manualRegionShiftEnabled"]; }, 30000));

    // A source track plays a burst three seconds in; the take track records the
    // loopback input from 2.5 s on (a take at 0 could not move 10 ms earlier).
    const auto burst = writeBurst(folder / "burst.wav", 3.0, 6.0);
    const auto source = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Source',channelCount:2}"))["id"].toString();
    ASSERT_TRUE(source.isNotEmpty());
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(burst.getFullPathName()) + ",clipId:'burst'}"))["success"]);
    ASSERT_TRUE(pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + source + "',clipId:'burst',startTicks:0,endMillis:6000}"))["id"].toString().isNotEmpty());
    const auto take = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Take',channelCount:2}"))["id"].toString();
    ASSERT_TRUE(take.isNotEmpty());
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + take + "\"]')";
    ASSERT_TRUE(pageSays(view, "!!" + row + "&&[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000));
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] {
        const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
        for (const auto& t : tracks.isArray() ? *tracks.getArray() : juce::Array<juce::var>())
            if (t["id"].toString() == take)
                return t["inputRouting"]["type"].toString() == "device";
        return false;
    }, 30000));
    // Heard through the speakers, the take's input would feed itself: the
    // take track is muted (it still records).
    pageScriptResult(view, bridgeCallScript("tracks.setInputMonitor", "{trackId:'" + take + "',enabled:false}"));
    ASSERT_TRUE(pageScriptResult(view, bridgeCallScript("tracks.setMute", "{trackId:'" + take + "',muted:true}")).isObject());
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, row + ".querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000))
        << evaluateAndWait(view, row + ".querySelector('[data-testid=arm-refusal]').textContent+' | '+[...document.querySelectorAll('.notice')].map(n=>n.textContent).join(' / ')").value_or(juce::var()).toString().toStdString();

    // One bar of count-in, then about two seconds of take, from the page's buttons.
    pageScriptResult(view, bridgeCallScript("transport.seek", "{millis:2500}"));
    evaluateAndWait(view, "document.querySelector('[data-testid=count-in]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["countInEnabled"]; }, 30000));
    evaluateAndWait(view, "window.__completes=[];tarnvelle.on('recordingComplete',async d=>{"
                          "window.__completes.push(d&&typeof d.resourcePath==='string'?await (await fetch(d.resourcePath)).json():d);});"
                          "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=count-display]').hidden", 30000)) << "the count shows";
    ASSERT_TRUE(pumpUntil([&] {
        const auto state = pageScriptResult(view, bridgeCallScript("transport.getState"));
        return (bool) state["isRecording"] && ! (bool) state["isCountingIn"] && (double) state["position"]["millis"] >= 4700.0;
    }, 30000)) << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("transport.getState")));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);
    const auto completes = pageScriptResult(view, "return window.__completes;");
    ASSERT_EQ(completes.size(), 1) << juce::JSON::toString(completes);
    const auto& done = completes[0];
    EXPECT_TRUE((bool) done["isAudio"]);
    EXPECT_EQ(done["trackId"].toString(), take);
    EXPECT_GE((double) done["durationSec"], 2.0);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().includes(" + juce::JSON::toString(done["regionId"]) + ")", 30000))
        << "the new region is selected";

    // The burst's first loud sample in the take sits where the burst was played.
    juce::var region;
    const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
        if (r["id"] == done["regionId"])
            region = r;
    ASSERT_TRUE(region.isObject()) << juce::JSON::toString(regions);
    const double regionStart = (double) region["start"]["millis"] / 1000.0;
    const auto clipOffset = region["clipStartOffset"];
    const double offset = (clipOffset.isObject() ? (double) clipOffset["millis"] : (double) clipOffset) / 1000.0;
    double rate = 0.0;
    // Searched from 2.75 s of timeline on, clear of the count-in's last click.
    const auto from = (juce::int64) std::llround((2.75 - regionStart + offset) * 48000.0);
    const auto frame = firstLoudFrame(juce::File(done["filePath"].toString()), from, 0.1f, rate);
    ASSERT_GE(frame, 0) << "the take holds the burst";
    const double heardAt = regionStart - offset + (double) frame / rate;
    EXPECT_NEAR(heardAt, 3.0, 0.001) << "region start " << regionStart << " s, offset " << offset << " s, frame " << frame;

    pageScriptResult(view, bridgeCallScript("transport.setCountIn", "{enabled:false}"));
    forgetChosenDevice(engine);
    window.reset();
}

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
        const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
        return tracks[0]["inputRouting"]["type"].toString() == "none";
    }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "(()=>{const e=document.querySelector('[data-testid=arm-refusal]');"
                               "return !e.hidden&&/ can't be record-enabled because it has No Input\\. Choose an input for /.test(e.textContent);})()", 30000))
        << juce::JSON::toString(pageScriptResult(view, "return document.querySelector('[data-testid=arm-refusal]').textContent;"));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='false'"));
    EXPECT_FALSE((bool) pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["isArmed"]);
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
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    ASSERT_TRUE(trackId.isNotEmpty());
    const auto created = pageScriptResult(view, bridgeCallScript("regions.createMidi", "{trackId:'" + trackId + "',regionId:'keys-1',startTicks:0,endTicks:7680}"));
    ASSERT_EQ(created["id"].toString(), "keys-1") << juce::JSON::toString(created);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='keys-1')", 30000));

    // Ctrl+E on the selected region opens the editor window on its track.
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['keys-1']);"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000)) << "the editor's page never reported ready";
    juce::Component::SafePointer<MidiEditorWindow> editor(openSurfaceWindow("midi-editor"));
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor&&window.__tarnvelleMidiEditor.regionId()==='keys-1'", 30000))
        << "the main page published the region to edit";

    evaluateAndWait(page, "{const p=window.__tarnvelleMidiEditor.point(67,960);const roll=document.querySelector('[data-testid=piano-roll]');"
                          "for(const t of ['pointerdown','pointerup'])roll.dispatchEvent(new PointerEvent(t,{clientX:p.x,clientY:p.y,pointerId:1,button:0,bubbles:true}));}");
    ASSERT_TRUE(pumpUntil([&] {
        const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
        const auto* notes = regions[0]["midiNotes"].getArray();
        return notes != nullptr && notes->size() == 1 && (int) (*notes)[0]["pitch"] == 67 && (int) (*notes)[0]["startTicks"] == 960;
    }, 30000)) << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")));
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.notes().some(n=>n.pitch===67&&n.startTicks===960)", 30000))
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
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000)) << "the page opened the session's devices";
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    evaluateAndWait(view, "{const b=document.querySelector('[data-testid=wait-for-note]');b.checked=true;b.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["midiRecord"]["waitForNote"]; }, 30000));

    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=waiting-for-note]').hidden", 30000))
        << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("transport.getState")));
    EXPECT_TRUE((bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isWaitingForNote"]) << "the take waits for its first note";

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',code:'KeyA',bubbles:true}));");
    ASSERT_TRUE(pumpUntil([&] {
        const auto state = pageScriptResult(view, bridgeCallScript("transport.getState"));
        return (bool) state["isRecording"] && ! (bool) state["isWaitingForNote"] && (bool) state["isPlaying"];
    }, 30000)) << "the first note started the take";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=waiting-for-note]').hidden", 30000));
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keyup',{key:'a',code:'KeyA',bubbles:true}));");
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isRecording"]; }, 30000));
    window.reset();
}

// The MIDI editor window open on the track that records: its page shows the
// take growing, note by note as they are played on the musical keyboard, and
// its play head moving with the engine's; once stopped, the take is the
// region the editor edits.
TEST(RecordingInApplication, TheMidiEditorWindowShowsATakeGrowAndItsPlayHeadMoveWhileItRecords)
{
    LoopbackDevice paced; // paced in real time, so the transport moves as it would
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));

    // Ctrl+E opens the editor on the selected (new) track, which has no region yet.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000))
        << "the editor's page never reported ready";
    juce::Component::SafePointer<MidiEditorWindow> editor(openSurfaceWindow("midi-editor"));
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor", 30000));
    const auto take = [&] { return pageScriptResult(page, "return window.__tarnvelleMidiEditor.liveTake();"); };
    const auto playTicks = [&] { return (double) pageScriptResult(page, "return [window.__tarnvelleMidiEditor.playTicks()];")[0]; };
    const auto play = [&](const juce::String& code, const juce::String& key) { playKey(view, engine, code, key); };

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                          "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isRecording"]; }, 30000));

    // The take reaches the editor and grows while nothing is played yet.
    ASSERT_TRUE(pumpUntil([&] { return take().isObject() && (double) take()["endTicks"] > 0.0; }, 30000)) << juce::JSON::toString(take());
    const double firstEnd = take()["endTicks"], firstHead = playTicks();
    play("KeyA", "a");
    ASSERT_TRUE(pumpUntil([&] {
        const auto t = take();
        return t.isObject() && t["notes"].size() == 1 && (double) t["endTicks"] > firstEnd + 480.0;
    }, 30000)) << juce::JSON::toString(take());
    EXPECT_EQ((int) take()["notes"][0]["pitch"], 60) << juce::JSON::toString(take());
    EXPECT_GE((double) take()["notes"][0]["startTicks"], firstEnd) << "played after the first reading";
    EXPECT_TRUE(pumpUntil([&] { return playTicks() > firstHead + 480.0; }, 30000)) << "the play head moves: " << playTicks();
    play("KeyD", "d");
    ASSERT_TRUE(pumpUntil([&] { return take().isObject() && take()["notes"].size() == 2; }, 30000)) << juce::JSON::toString(take());
    const double secondEnd = take()["endTicks"];
    EXPECT_TRUE(pumpUntil([&] { return take().isObject() && (double) take()["endTicks"] > secondEnd; }, 30000)) << "it goes on growing";
    // The play head stands where the engine's transport is (the page moves it on between states):
    // between the engine's positions just before and just after it is read, however long each
    // reading takes. A page a busy machine held back catches up at its next frames, so the
    // reading is taken again until it does.
    const auto engineTicks = [&] { return (double) pageScriptResult(view, bridgeCallScript("transport.getState"))["position"]["ticks"]; };
    double engineBefore = 0.0, head = 0.0, engineAfter = 0.0;
    EXPECT_TRUE(pumpUntil([&] {
        engineBefore = engineTicks();
        head = playTicks();
        engineAfter = engineTicks();
        return head >= engineBefore - 960.0 && head <= engineAfter + 960.0;
    }, 30000)) << "the head was at " << head << ", the engine at " << engineBefore << " to " << engineAfter;
    photograph(*editor, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-midi-editor-live-take.png"));

    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isRecording"]; }, 30000));
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.liveTake()===null", 30000)) << "the live take gives way to the recorded region";
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.regionId()!==''&&window.__tarnvelleMidiEditor.notes().length===2", 30000))
        << juce::JSON::toString(pageScriptResult(page, "return window.__tarnvelleMidiEditor.notes();"));
    forgetChosenDevice(engine);
    window.reset();
}

TEST(RecordingInApplication, MidiLoopPassesAreMergedAndShownOnTheLoopWhileTheLoopRecords)
{
    LoopbackDevice paced;   // paced in real time; nothing here listens to its input
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    evaluateAndWait(view, "{const b=document.querySelector('[data-testid=midi-merge]');b.checked=true;b.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["midiRecord"]["merge"]; }, 30000));
    // A two-second loop (120 BPM) from the start.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    pageScriptResult(view, bridgeCallScript("transport.setLoopEnabled", "{enabled:true}"));
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("transport.getState"))["loop"].isObject(); }, 30000));

    const auto positionMs = [&] { return (double) pageScriptResult(view, bridgeCallScript("transport.getState"))["position"]["millis"]; };
    const auto play = [&](const juce::String& code, const juce::String& key) { playKey(view, engine, code, key); };
    const auto liveNotes = [&] {
        return pageScriptResult(view, "const r=window.__tarnvelleRegions.regions().find(x=>x.id==='rec_" + trackId + "');"
                              "return r?{start:r.startTicks,end:r.endTicks,notes:r.midiNotes.map(n=>[n.pitch,n.startTicks])}:null;");
    };

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                          "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isRecording"]; }, 30000));

    // Pass 0: note 60 about half a second in.
    ASSERT_TRUE(pumpUntil([&] { const auto ms = positionMs(); return ms >= 400.0 && ms < 1200.0; }, 30000));
    play("KeyA", "a");
    // Pass 1 (the play head wrapped): note 64 about half a second in. The wrap
    // is seen as a position below the one before: a slow machine's readings
    // can all miss the end of the loop.
    double lastMs = positionMs();
    ASSERT_TRUE(pumpUntil([&] {
        const auto ms = positionMs();
        const bool wrapped = ms < lastMs;
        lastMs = ms;
        return wrapped;
    }, 30000));
    ASSERT_TRUE(pumpUntil([&] { const auto ms = positionMs(); return ms >= 400.0 && ms < 1200.0; }, 30000));
    play("KeyD", "d");

    // The live region lies on the loop and holds both passes' notes at their places in it.
    ASSERT_TRUE(pumpUntil([&] {
        const auto live = liveNotes();
        return live.isObject() && live["notes"].size() == 2;
    }, 30000)) << juce::JSON::toString(liveNotes()) << "\nthe engine's regions: " << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")))
               << "\nthe transport: " << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("transport.getState")));
    const auto live = liveNotes();
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-midi-loop-passes.png"));
    EXPECT_EQ((double) live["start"], 0.0);
    EXPECT_EQ((double) live["end"], 3840.0) << "after the first pass it covers the whole loop";
    for (const auto& n : *live["notes"].getArray())
    {
        EXPECT_TRUE((int) n[0] == 60 || (int) n[0] == 64) << juce::JSON::toString(live);
        EXPECT_GE((double) n[1], 0.0);
        EXPECT_LT((double) n[1], 3840.0) << juce::JSON::toString(live);
    }
    // Pass 0 is already merged into a region of the track while the loop plays on.
    ASSERT_TRUE(pumpUntil([&] {
        const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
        for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
            if (r["trackId"].toString() == trackId && ! r["id"].toString().startsWith("rec_"))
                for (const auto& n : r["midiNotes"].isArray() ? *r["midiNotes"].getArray() : juce::Array<juce::var>())
                    if ((int) n["pitch"] == 60)
                        return true;
        return false;
    }, 30000)) << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")));

    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isRecording"]; }, 30000));
    EXPECT_TRUE(pageSays(view, "!window.__tarnvelleRegions.regions().some(r=>r.id.startsWith('rec_'))", 30000));
    forgetChosenDevice(engine);
    window.reset();
}

namespace
{
// Every "recordingComplete" in window.__completes, read from its snapshot when it came as one.
const juce::String completesScript = "window.__completes=[];tarnvelle.on('recordingComplete',async d=>{"
                                     "window.__completes.push(d&&typeof d.resourcePath==='string'?await (await fetch(d.resourcePath)).json():d);});";

// A session saved as `name`, with a source track playing a burst and a take
// track that records the loopback input, armed from its button.
struct TakeSession
{
    TakeSession(webview::WebView& v, TempFolder& folder, const juce::String& name) : view(v)
    {
        const auto burst = writeBurst(folder / "burst.wav", 0.5, 8.0);
        source = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Source',channelCount:2}"))["id"].toString();
        pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(burst.getFullPathName()) + ",clipId:'burst'}"));
        pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + source + "',clipId:'burst',startTicks:0,endMillis:8000}"));
        take = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Vox',channelCount:2}"))["id"].toString();
        row = "document.querySelector('.track-row[data-track-id=\"" + take + "\"]')";
        pageSays(view, "!!" + row + "&&[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000);
        evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                              "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
        pumpUntil([&] { return track()["inputRouting"]["type"].toString() == "device"; }, 30000);
        // Heard through the speakers, the take's input would feed itself.
        pageScriptResult(view, bridgeCallScript("tracks.setMute", "{trackId:'" + take + "',muted:true}"));
        evaluateAndWait(view, "document.querySelector('[data-testid=save-session-as]').click()");
        pageSays(view, "!!document.querySelector('[data-testid=field-name]')");
        evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='" + name + "';document.querySelector('[data-testid=dialog-ok]').click()");
        pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('/" + name + ".tvs')", 30000);
        folderOfSession = juce::File(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString()).getParentDirectory();
    }

    juce::var track() const
    {
        return pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + take + "'}"));
    }

    juce::var state() const { return pageScriptResult(view, bridgeCallScript("transport.getState")); }

    webview::WebView& view;
    juce::String source, take, row;
    juce::File folderOfSession;
};
} // namespace

TEST(RecordingInApplication, ATakeShowsItsStateAsItRecordsStopsAtOnceAndLandsInTheSessionsFolder)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Takes");
    ASSERT_TRUE(session.folderOfSession.isDirectory());
    const auto arm = session.row + ".querySelector('[data-testid=arm]')";

    // The button lights in the click's own frame, marked pending until the
    // engine answers; a second click meanwhile does not turn it back.
    const auto atClick = pageScriptResult(view, "const b=" + arm + ";b.click();const lit=[b.classList.contains('active'),b.classList.contains('pending')];"
                                                "b.click();return lit;");
    EXPECT_TRUE((bool) atClick[0] && (bool) atClick[1]) << juce::JSON::toString(atClick);
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    ASSERT_TRUE(pageSays(view, "!" + arm + ".classList.contains('pending')&&" + arm + ".getAttribute('aria-pressed')==='true'", 30000));
    EXPECT_TRUE((bool) session.track()["isArmed"]) << "still armed";

    // Nothing plays into the input yet: the engine's notice is said beside the track.
    ASSERT_TRUE(pageSays(view, "!" + session.row + ".querySelector('[data-testid=track-notice]').hidden", 30000))
        << "the input's silence is said at the track";
    EXPECT_TRUE(pageSays(view, session.row + ".querySelector('[data-testid=track-notice]').textContent.includes('No sound from the audio input')"));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-input-silent.png"));

    // Recording: the live take reaches the play head, not beyond, and has its waveform.
    evaluateAndWait(view, completesScript + "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 1500.0; }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRecording.live.peakCount('" + session.take + "')>10", 30000));
    const auto liveEnd = [&] {
        return (double) pageScriptResult(view, "const r=window.__tarnvelleRegions.regions().find(x=>x.id==='rec_" + session.take + "');"
                                               "return [r?r.endTicks:-1];")[0];
    };
    // However late the page hears of it, the take reaches where the play head was.
    const auto reached = (double) session.state()["position"]["ticks"];
    ASSERT_TRUE(pumpUntil([&] { return liveEnd() >= reached - 480.0; }, 30000)) << "the live take grows with the play head";
    const auto end = liveEnd();
    const auto playhead = (double) session.state()["position"]["ticks"];
    EXPECT_LE(end, playhead + 480.0) << "the take is no longer than what was recorded";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-live-take.png"));

    // One click on Stop stops the take.
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) session.state()["isRecording"]; }, 30000)) << "one Stop ends the take";
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    const auto take = pageScriptResult(view, "return window.__completes[0];");
    const juce::File file(take["filePath"].toString());
    EXPECT_EQ(file.getParentDirectory().getFullPathName(), session.folderOfSession.getChildFile("audio-files").getFullPathName());
    EXPECT_EQ(file.getFileName(), "Takes_Vox_Take_1.wav");

    // The finished take is drawn from its peaks, not marked as having none.
    const auto regionId = take["regionId"].toString();
    ASSERT_TRUE(pageSays(view, "(window.__tarnvelleRegions.regions().find(r=>r.id===" + juce::JSON::toString(regionId) + ")||{}).peaksFile!=null", 30000))
        << juce::JSON::toString(pageScriptResult(view, "return window.__tarnvelleRegions.regions();"));
    // The take is named after its track, in the engine as on the page.
    juce::String engineName;
    const auto listed = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    if (const auto* list = listed.getArray())
        for (const auto& r : *list)
            if (r["id"].toString() == regionId)
                engineName = r["name"].toString();
    EXPECT_EQ(engineName, "Vox take 1");
    evaluateAndWait(view, "window.__tarnvelleRegions.select([" + juce::JSON::toString(regionId) + "])");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-title]').textContent==='Vox take 1'", 10000));
    pumpUntil([] { return false; }, 500);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-take-done.png"));
    forgetChosenDevice(engine);
    window.reset();
}

// A full disk used to go unsaid: the take kept recording into nothing, and
// its region claimed the whole take while its file held only the start.
TEST(RecordingInApplication, ATakeOnAFullDiskKeepsWhatWasWrittenAndSaysSo)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Full disk");
    const auto takes = session.folderOfSession.getChildFile("audio-files");
    ASSERT_TRUE(takes.isDirectory());
    // Room for about half a second of a 48 kHz stereo 24-bit take.
    if (::mount("tmpfs", takes.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=160k") != 0)
    {
        forgetChosenDevice(engine);
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    struct Unmount { juce::File at; ~Unmount() { ::umount2(at.getFullPathName().toRawUTF8(), MNT_DETACH); } } unmount { takes };

    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    // Notices go away after a few seconds: every text shown is kept as it appears.
    evaluateAndWait(view, completesScript + "window.__warnings=[];tarnvelle.on('recordingWarning',d=>window.__warnings.push(d));"
                          "window.__noticeTexts=[];new MutationObserver(()=>{for(const n of document.querySelectorAll('[data-testid=notice]'))"
                          "window.__noticeTexts.push(n.textContent)}).observe(document.body,{subtree:true,childList:true,characterData:true});"
                          "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 2500.0; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) session.state()["isRecording"]; }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    const auto done = pageScriptResult(view, "return window.__completes[0];");

    // The region is no longer than its file.
    const juce::File file(done["filePath"].toString());
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto opened = audioengine::AudioFileOpener::open(formats, file);
    ASSERT_TRUE((bool) opened) << "what was written is a readable file: " << opened.reason << " " << juce::JSON::toString(done);
    const auto fileSeconds = (double) opened.reader->lengthInSamples / opened.reader->sampleRate;
    EXPECT_LT(fileSeconds, 1.5) << "the disk held only the start";
    juce::var region;
    const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
        if (r["id"] == done["regionId"])
            region = r;
    ASSERT_TRUE(region.isObject()) << "what was written is kept: " << juce::JSON::toString(regions);
    const auto regionSeconds = ((double) region["end"]["millis"] - (double) region["start"]["millis"]) / 1000.0;
    EXPECT_LE(regionSeconds, fileSeconds + 0.001);
    EXPECT_GT(regionSeconds, 0.1);

    // Said on the page, at the track and as a notice.
    ASSERT_TRUE(pageSays(view, "window.__warnings.some(w=>w.code==='recording-disk-full')", 30000));
    EXPECT_TRUE(pageSays(view, "window.__noticeTexts.some(t=>t.includes('The disk is full'))"));
    EXPECT_TRUE(pageSays(view, session.row + ".querySelector('[data-testid=track-notice]').dataset.code==='recording-disk-full'"))
        << "said at the track that recorded";
    EXPECT_EQ(pageScriptResult(view, bridgeCallScript("regions.getAll")).size(), 2) << "the source's region is untouched";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-disk-full.png"));
    forgetChosenDevice(engine);
    window.reset();
}

// A folder moved while recording used to pass for a full disk: the take was
// dropped with "What was written is kept". It ends as a region playing the
// file where it is now, and the page says where.
TEST(RecordingInApplication, ATakeWhoseFolderIsMovedWhileRecordingEndsAtItsNewPlaceAndSaysSo)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Moved");
    const auto takes = session.folderOfSession.getChildFile("audio-files");
    const auto moved = session.folderOfSession.getChildFile("audio-files moved");
    ASSERT_TRUE(takes.isDirectory());

    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, completesScript + "window.__warnings=[];tarnvelle.on('recordingWarning',d=>window.__warnings.push(d));"
                          "window.__noticeTexts=[];new MutationObserver(()=>{for(const n of document.querySelectorAll('[data-testid=notice]'))"
                          "window.__noticeTexts.push(n.textContent)}).observe(document.body,{subtree:true,childList:true,characterData:true});"
                          "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 1000.0; }, 30000));
    ASSERT_TRUE(takes.moveFileTo(moved));
    ASSERT_TRUE(pumpUntil([&] { return (double) session.state()["position"]["millis"] >= 2500.0; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) session.state()["isRecording"]; }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    const auto done = pageScriptResult(view, "return window.__completes[0];");

    const juce::File file(done["filePath"].toString());
    EXPECT_EQ(file.getParentDirectory(), moved) << "the region plays the take where it is now";
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto opened = audioengine::AudioFileOpener::open(formats, file);
    ASSERT_TRUE((bool) opened);
    EXPECT_GT((double) opened.reader->lengthInSamples / opened.reader->sampleRate, 2.0) << "the whole take, after the move too";
    EXPECT_GT((double) done["durationSec"], 2.0);

    ASSERT_TRUE(pageSays(view, "window.__warnings.some(w=>w.code==='recording-file-moved')", 30000));
    EXPECT_TRUE(pageSays(view, "window.__noticeTexts.some(t=>t.includes(" + juce::JSON::toString(file.getFullPathName()) + "))"))
        << "the page says where the take is";
    EXPECT_FALSE(pageSays(view, "window.__warnings.some(w=>w.code==='recording-disk-full')", 500)) << "no disk filled up";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-take-moved.png"));
    forgetChosenDevice(engine);
    window.reset();
}

namespace
{
// The killed run's take, in the session folder it saved on the shared HOME.
juce::File killedTakeFolder()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Documents/Tarnvelle Pro/Sessions/Killed/audio-files");
}
constexpr double killedTakeSeconds = 3.0;
} // namespace

// Run by RecordingInApplication in a new process on the test's HOME: records
// the loopback input from the start and is killed once its take's file says
// it holds three seconds of audio.
TARNVELLE_CHILD_ROLE(RecordingKilledMidTake)
{
    ASSERT_NE(std::getenv("TARNVELLE_KILLED_TAKE_HOME"), nullptr);
    setenv("HOME", std::getenv("TARNVELLE_KILLED_TAKE_HOME"), 1);
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Killed");
    ASSERT_EQ(session.folderOfSession.getChildFile("audio-files"), killedTakeFolder());
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.state()["isRecording"]; }, 30000));
    // Killed once the file, read as the next start reads it, holds three seconds.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    ASSERT_TRUE(pumpUntil([&] {
        const auto files = killedTakeFolder().findChildFiles(juce::File::findFiles, false, "*.wav");
        if (files.size() != 1)
            return false;
        const auto opened = audioengine::AudioFileOpener::open(formats, files[0]);
        return opened && (double) opened.reader->lengthInSamples >= killedTakeSeconds * 48000.0;
    }, 60000)) << "the take's file says how much it holds while it records";
    std::raise(SIGKILL);
    ADD_FAILURE() << "the program lived on";
}

// A take used to keep its audio on the disk under a header that claimed none
// until the take stopped, so a run that died while recording left a file of
// nothing.
TEST(RecordingInApplication, ATakeCutShortByTheProgramBeingKilledKeepsItsAudioForTheNextStart)
{
    setenv("TARNVELLE_KILLED_TAKE_HOME", juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toRawUTF8(), 1);
    // A signal has no exit code: the kill reads as status 0, a failed step as 1.
    const int status = ChildRole::run("RecordingKilledMidTake", 180000);
    unsetenv("TARNVELLE_KILLED_TAKE_HOME");
    ASSERT_EQ(status, 0);
    const auto files = killedTakeFolder().findChildFiles(juce::File::findFiles, false, "*.wav");
    ASSERT_EQ(files.size(), 1) << "the take's file is there";
    const auto take = files[0];

    // What the file said it held before the kill is readable, with the burst
    // where it was played: 0.5 s in, heard 10 ms later through the cable.
    double rate = 0.0;
    const auto frame = firstLoudFrame(take, 0, 0.1f, rate);
    ASSERT_GE(frame, 0) << "the file holds the audio recorded before the kill";
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(frame, 24000 + LoopbackDevice::delaySamples);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto opened = audioengine::AudioFileOpener::open(formats, take);
    ASSERT_TRUE((bool) opened) << opened.reason;
    EXPECT_GE((double) opened.reader->lengthInSamples / 48000.0, killedTakeSeconds);

    // The next start takes the file in as any audio file.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(take.getFullPathName()) + ",clipId:'kept'}"));
    EXPECT_TRUE((bool) imported["success"]) << juce::JSON::toString(imported);
    window.reset();
}

namespace
{
// Each region's track, clip, start, end and where its content begins on the
// timeline (start less offset), in milliseconds, by id.
std::map<juce::String, std::array<double, 3>> placesOf(const juce::var& regions, std::map<juce::String, juce::String>& clips)
{
    std::map<juce::String, std::array<double, 3>> places;
    for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
    {
        const auto offset = r["clipStartOffset"];
        const double start = r["start"]["millis"], end = r["end"]["millis"];
        const double offsetMs = offset.isObject() ? (double) offset["millis"] : 0.0;
        places[r["id"].toString()] = { start, end, start - offsetMs };
        clips[r["id"].toString()] = r["trackId"].toString() + "/" + r["clipId"].toString();
    }
    return places;
}
} // namespace

// Undo and redo used to put regions back on whole ticks: a take punched in
// while playing, and what is left of the region it recorded over, came back
// up to half a tick (a dozen samples) from where they were recorded, each
// part of the old region's audio shifted on its own.
TEST(RecordingInApplication, ATakePunchedInOverARegionComesBackByUndoAndRedoToTheSample)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Overdub");
    // An earlier take on the track, from 0 to 60 s, recorded over from the
    // middle: however late the page's Record and Stop reach the engine on a
    // busy machine, the take stays inside it and leaves both its ends.
    const auto earlier = writeBurst(folder / "earlier.wav", 0.5, 60.0);
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(earlier.getFullPathName()) + ",clipId:'earlier'}"))["success"]);
    ASSERT_TRUE(pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + session.take + "',clipId:'earlier',startTicks:0,endMillis:60000}"))["id"]
                    .toString().isNotEmpty());
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    const auto regions = [&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")); };
    std::map<juce::String, juce::String> clipsBefore, clipsAfter, clipsUndone, clipsRedone;
    const auto before = placesOf(regions(), clipsBefore);

    // Record pressed while playing: the take begins wherever the play head was.
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (double) session.state()["position"]["millis"] >= 1300.0; }, 30000));
    evaluateAndWait(view, completesScript + "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 2800.0; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    const auto after = placesOf(regions(), clipsAfter);
    const auto takeFile = juce::File(pageScriptResult(view, "return window.__completes[0];")["filePath"].toString());
    ASSERT_EQ(after.size(), 4u) << "the source, the take and the old region's two ends: " << juce::JSON::toString(regions());

    const auto same = [](const auto& expected, const auto& actual, const char* what) {
        ASSERT_EQ(expected.size(), actual.size()) << what;
        for (const auto& [id, place] : expected)
        {
            ASSERT_EQ(actual.count(id), 1u) << what << ": " << id;
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(actual.at(id)[(size_t) i], place[(size_t) i], 1e-6) << what << ": " << id << (i == 0 ? " start" : i == 1 ? " end" : " content");
        }
    };
    evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
    ASSERT_TRUE(pumpUntil([&] { std::map<juce::String, juce::String> c; return placesOf(regions(), c).size() == before.size(); }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canRedo()", 30000));
    same(before, placesOf(regions(), clipsUndone), "undone");
    EXPECT_EQ(clipsUndone, clipsBefore);
    EXPECT_TRUE(takeFile.existsAsFile()) << "an undone take keeps its file for the redo";

    evaluateAndWait(view, "document.querySelector('[data-testid=edit-redo]').click()");
    ASSERT_TRUE(pumpUntil([&] { std::map<juce::String, juce::String> c; return placesOf(regions(), c).size() == after.size(); }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()&&!window.__tarnvelleRegions.canRedo()", 30000));
    same(after, placesOf(regions(), clipsRedone), "redone");
    EXPECT_EQ(clipsRedone, clipsAfter);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-take-redone.png"));
    forgetChosenDevice(engine);
    window.reset();
}

// A device that stopped during a take used to stop the engine's transport
// under the recorder, which went on saying it recorded: Stop found nothing
// to stop, and the take never became a region of its own.
TEST(RecordingInApplication, ATakeWhoseDeviceStopsKeepsWhatWasRecordedAndThePageSaysSo)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Unplugged");
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, completesScript + "window.__noticeTexts=[];new MutationObserver(()=>{for(const n of document.querySelectorAll('[data-testid=notice]'))"
                          "window.__noticeTexts.push(n.textContent)}).observe(document.body,{subtree:true,childList:true,characterData:true});"
                          "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 2000.0; }, 30000));
    auto* device = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
    ASSERT_NE(device, nullptr);
    device->simulateDeviceLoss("the device was unplugged");

    // The take ends by itself, and is listed and undone as any take.
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000)) << juce::JSON::toString(session.state());
    EXPECT_FALSE((bool) session.state()["isRecording"]);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=record]').getAttribute('aria-pressed')==='false'", 30000));
    const auto done = pageScriptResult(view, "return window.__completes[0];");
    EXPECT_EQ(done["trackId"].toString(), session.take);
    EXPECT_TRUE((bool) done["isAudio"]) << juce::JSON::toString(done);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    EXPECT_TRUE(pageSays(view, "!window.__tarnvelleRegions.regions().some(r=>r.id.startsWith('rec_'))", 30000)) << "the live take gave way";
    juce::var region;
    const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
        if (r["id"] == done["regionId"])
            region = r;
    ASSERT_TRUE(region.isObject()) << juce::JSON::toString(regions);
    EXPECT_EQ(region["name"].toString(), "Vox take 1");
    EXPECT_EQ((double) region["start"]["millis"], 0.0);

    // Its file holds what the device delivered before it stopped, in place.
    const juce::File file(done["filePath"].toString());
    double rate = 0.0;
    EXPECT_EQ(firstLoudFrame(file, 0, 0.1f, rate), 24000 + LoopbackDevice::delaySamples);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto opened = audioengine::AudioFileOpener::open(formats, file);
    ASSERT_TRUE((bool) opened) << opened.reason;
    const auto fileSeconds = (double) opened.reader->lengthInSamples / opened.reader->sampleRate;
    EXPECT_GE(fileSeconds, 2.0);
    EXPECT_NEAR(((double) region["end"]["millis"] - (double) region["start"]["millis"]) / 1000.0, fileSeconds, 0.001);

    EXPECT_TRUE(pageSays(view, "window.__noticeTexts.some(t=>t.includes('Tarnvelle Pro lost the audio device (the device was unplugged)')"
                               "&&t.includes('What was recorded until then is kept'))", 30000))
        << juce::JSON::toString(pageScriptResult(view, "return [...new Set(window.__noticeTexts)];"));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-device-stopped-take.png"));
    forgetChosenDevice(engine);
    window.reset();
}

// Quitting or asking for a new session while a take recorded used to say
// there was nothing unsaved, and the new session then threw the take away,
// its file deleted: the take now ends as a take first, and the question
// offers to save the session with it.
TEST(RecordingInApplication, ATakeUnderWayWhenTheSessionIsLeftEndsAsATakeAndIsOfferedForSaving)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Replaced");
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, completesScript);
    const auto recordFor = [&](double ms) {
        evaluateAndWait(view, "window.__completes=[];document.querySelector('[data-testid=record]').click()");
        return pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= ms; }, 30000);
    };

    // Quitting while it records: the take ends, and the question offers to save it.
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 30000)) << "saved before the take";
    ASSERT_TRUE(recordFor(1000.0));
    evaluateAndWait(view, "document.querySelector('.win-close').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=quit-dialog]').hidden", 30000));
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=quit-save]').hidden"));
    EXPECT_TRUE(pageSays(view, "window.__completes.length===1&&window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=quit-cancel]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-dialog]').hidden"));
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 30000));

    // A new session asked for while it records.
    pageScriptResult(view, bridgeCallScript("transport.seek", "{millis:0}"));
    ASSERT_TRUE(recordFor(2000.0));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    const auto dialog = "document.querySelector('[data-testid=new-session-dialog]')";
    ASSERT_TRUE(pageSays(view, "!" + juce::String(dialog) + ".hidden", 30000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('#new-text').textContent==='The changes to \"Replaced\" are not saved. An empty session replaces it.'"))
        << evaluateAndWait(view, "document.querySelector('#new-text').textContent").value_or(juce::var()).toString();
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=new-save]').hidden"));
    EXPECT_FALSE((bool) session.state()["isRecording"]) << "the take ended";
    ASSERT_TRUE(pageSays(view, "window.__completes.length===1&&window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    const auto done = pageScriptResult(view, "return window.__completes[0];");
    const juce::File take(done["filePath"].toString());
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-new-session-after-take.png"));

    // Saved first, the session's file holds the take, and its audio is kept.
    evaluateAndWait(view, "document.querySelector('[data-testid=new-save]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 0; }, 30000)) << "the new session replaced it";
    EXPECT_TRUE(take.existsAsFile());
    const auto document = juce::JSON::parse(session.folderOfSession.getChildFile("Replaced.tvs"));
    juce::StringArray clips;
    for (const auto& r : document["regions"].isArray() ? *document["regions"].getArray() : juce::Array<juce::var>())
        clips.add(r["clipId"].toString());
    EXPECT_TRUE(clips.contains(done["clipId"].toString())) << juce::JSON::toString(document["regions"]);
    forgetChosenDevice(engine);
    window.reset();
}

// A take recorded again at once, before the one before it was finished,
// used to leave neither take undoable: both shared one list of the regions
// before them, which the first take's step used up.
TEST(RecordingInApplication, TakesRecordedOneRightAfterTheOtherAreEachOneUndoStep)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Retake");
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, completesScript + "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 1000.0; }, 30000));
    // Record pressed to stop, and again as soon as the button shows the stop.
    evaluateAndWait(view, "(async()=>{const b=document.querySelector('[data-testid=record]');b.click();"
                          "while(b.getAttribute('aria-pressed')==='true')await new Promise(r=>setTimeout(r,5));"
                          "b.click();})()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 2500.0; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pageSays(view, "window.__completes.length===2", 30000));
    const auto completes = pageScriptResult(view, "return window.__completes.map(c=>c.regionId);");
    const auto first = completes[0].toString(), second = completes[1].toString();
    ASSERT_TRUE(first.isNotEmpty() && second.isNotEmpty() && first != second) << juce::JSON::toString(completes);
    const auto listed = [&](const juce::String& id) {
        return (bool) pageScriptResult(view, "return [window.__tarnvelleRegions.regions().some(r=>r.id===" + juce::JSON::toString(id) + ")];")[0];
    };
    ASSERT_TRUE(pumpUntil([&] { return listed(first) && listed(second); }, 30000));

    // Each take is its own step: the second goes first, then the first. (The
    // page selects a take once it is a step.)
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().includes(" + juce::JSON::toString(second) + ")", 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! listed(second); }, 30000)) << "the second take is undone";
    EXPECT_TRUE(listed(first));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! listed(first); }, 30000)) << "then the first";
    forgetChosenDevice(engine);
    window.reset();
}

// A quit that went on without the page answering (its renderer died while
// the quit question was pending, which confirms the quit at once) used to
// throw the take under way away with the edit, deleting its file: less than
// a killed run leaves.
TEST(RecordingInApplication, ATakeUnderWayWhenTheQuitGoesOnWithoutThePageKeepsItsWholeFile)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Unanswered");
    const auto audioFiles = session.folderOfSession.getChildFile("audio-files");
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 2000.0; }, 30000));
    const auto recordedSeconds = engine.getEdit()->getTransport().getPosition().inSeconds();

    forgetChosenDevice(engine);
    bool quit = false;
    window->quitApplication = [&quit] { quit = true; };
    window->confirmQuit();
    ASSERT_TRUE(pumpUntil([&] { return quit && window->isClosed(); }, 60000)) << "the teardown ran to its end";
    window.reset();

    const auto files = audioFiles.findChildFiles(juce::File::findFiles, false, "*.wav");
    ASSERT_EQ(files.size(), 1) << "the take's file is kept";
    double rate = 0.0;
    EXPECT_EQ(firstLoudFrame(files[0], 0, 0.1f, rate), 24000 + LoopbackDevice::delaySamples) << "with the burst where it was played";
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto opened = audioengine::AudioFileOpener::open(formats, files[0]);
    ASSERT_TRUE((bool) opened) << opened.reason;
    // Closed whole: it holds all that was recorded, not only what its last
    // half-second note of its length said.
    EXPECT_GE((double) opened.reader->lengthInSamples / 48000.0, recordedSeconds);
}

// Deleting the track that records, mid-take, used to leave the take running
// with nothing to say for it: no "recordingComplete" ever came, so the page
// kept the region list from before it for the next take's undo step.
TEST(RecordingInApplication, DeletingTheTrackThatRecordsEndsTheTakeFirst)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Deleted");
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, completesScript + "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 1000.0; }, 30000));

    // The take being recorded counts as the track's region: the page asks first.
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=delete]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=track-delete-confirm]')", 30000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-recording-track-delete-asked.png"));
    evaluateAndWait(view, "document.querySelector('[data-testid=track-delete-confirm]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('.track-row[data-track-id=\"" + session.take + "\"]')", 30000)) << "the track is gone";
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) session.state()["isRecording"]; }, 30000)) << "the take ended with its track";
    ASSERT_TRUE(pageSays(view, "window.__completes.length===1", 30000)) << "the take was reported";
    const auto complete = pageScriptResult(view, "return window.__completes[0];");
    EXPECT_EQ(complete["trackId"].toString(), session.take);
    // The take's region went with its track: the report names none that no list holds.
    EXPECT_FALSE(complete.hasProperty("regionId")) << juce::JSON::toString(complete);
    EXPECT_EQ(complete["createdRegionIds"].size(), 0) << juce::JSON::toString(complete);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=record]').getAttribute('aria-pressed')==='false'", 30000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-recording-track-deleted.png"));
    forgetChosenDevice(engine);
    window.reset();
}

// The MIDI editor's quantize grid used to count quarter notes from the song's
// start whatever the signature: in 7/8 bar 2 begins three and a half quarters
// in, so a quarter grid put its notes half a beat off the bar's beats.
TEST(RecordingInApplication, AMidiTakeRecordedInSevenEightQuantizesToTheBeatsOfItsBars)
{
    LoopbackDevice paced; // paced in real time, so the transport moves as it would
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto state = [&] { return pageScriptResult(view, bridgeCallScript("transport.getState")); };
    // 7/8 at 60 beats a minute: bar 2 lasts three and a half seconds, time
    // enough for a busy machine to play its notes inside it.
    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=time-signature]');s.focus();s.value='7/8';s.blur();"
                          "const t=document.querySelector('[data-testid=tempo]');t.focus();t.value='60';t.blur();}");
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = state();
        return (int) s["timeSignature"]["numerator"] == 7 && (int) s["timeSignature"]["denominator"] == 8 && std::abs((double) s["tempoBpm"] - 60.0) < 0.01;
    }, 30000)) << juce::JSON::toString(state());
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000));
    juce::Component::SafePointer<MidiEditorWindow> editor(openSurfaceWindow("midi-editor"));
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor", 30000));

    // Bar 2 of 7/8 runs from 3360 to 6720 ticks: two notes played in it with
    // the on-screen keyboard's requests, sent straight to the bridge so that
    // they land where the transport is however slowly a busy machine runs
    // the page, each held for an eighth of a second of the device's time.
    const auto now = [&] { return engine.timeToTicks(engine.getEdit()->getTransport().getPosition()); };
    const auto request = [&](const juce::String& method, const juce::String& params) {
        window->handleBridgeMessage({ juce::String("{\"method\":\"" + method + "\",\"id\":\"key\",\"params\":" + params + "}") },
                                    [](const juce::var&) {}, {}, nullptr);
    };
    const auto playAfter = [&](double ticks, int pitch) {
        const bool reached = pumpUntil([&] { return now() >= ticks; }, 30000);
        request("midi.virtualNoteOn", "{\"pitch\":" + juce::String(pitch) + ",\"velocity\":100}");
        const bool held = waitAnEighthOfDeviceTime(engine);
        request("midi.virtualNoteOff", "{\"pitch\":" + juce::String(pitch) + "}");
        return reached && held && pumpUntil([&] { return engine.heldKeyboardNotes.empty(); }, 30000);
    };
    evaluateAndWait(view, completesScript + "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                                            "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) state()["isRecording"]; }, 30000));
    ASSERT_TRUE(playAfter(3400.0, 60));
    ASSERT_TRUE(playAfter(4360.0, 64));
    ASSERT_TRUE(pumpUntil([&] { return (double) state()["position"]["ticks"] >= 5600.0; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pageSays(view, "window.__completes.length===1", 30000));
    const auto regionId = pageScriptResult(view, "return window.__completes[0];")["regionId"].toString();
    ASSERT_TRUE(regionId.isNotEmpty());
    ASSERT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.regionId()===" + juce::JSON::toString(regionId) + "&&window.__tarnvelleMidiEditor.notes().length===2", 30000));

    // The notes' places on the song's timeline, as the engine holds them, by pitch.
    const auto onTimeline = [&] {
        std::map<int, int> places;
        const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
        for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
            if (r["id"].toString() == regionId)
                for (const auto& n : r["midiNotes"].isArray() ? *r["midiNotes"].getArray() : juce::Array<juce::var>())
                    places[(int) n["pitch"]] = juce::roundToInt((double) r["start"]["ticks"] + (double) n["startTicks"]);
        return places;
    };
    const auto text = [](const std::map<int, int>& places) {
        juce::String out;
        for (auto [pitch, ticks] : places)
            out << pitch << "@" << ticks << " ";
        return out;
    };
    // The quarter grid of 7/8: each bar's quarters counted from its own line,
    // the bar's last step half as long. Inside bar 2 every one of its steps
    // lies an eighth off the quarters counted from the song's start.
    const auto nearestQuarterOfItsBar = [](int ticks) {
        int best = 0;
        for (int bar = 0; bar <= 3; ++bar)
            for (int step : { 0, 960, 1920, 2880 })
                if (std::abs(bar * 3360 + step - ticks) < std::abs(best - ticks))
                    best = bar * 3360 + step;
        return best;
    };
    // The take is a step of the undo history before it is edited.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 20000));
    const auto played = onTimeline();
    ASSERT_EQ(played.size(), 2u) << text(played);
    std::map<int, int> wanted;
    for (auto [pitch, ticks] : played)
    {
        ASSERT_TRUE(ticks > 3400 && ticks < 6480) << "played inside bar 2: " << text(played);
        wanted[pitch] = nearestQuarterOfItsBar(ticks);
    }
    pageScriptResult(page, "const s=document.querySelector('[data-testid=quantize-grid]');s.value='960';s.dispatchEvent(new Event('change'));return {};");
    evaluateAndWait(page, "document.querySelector('[data-testid=quantize]').click()");
    EXPECT_TRUE(pumpUntil([&] { return onTimeline() == wanted; }, 20000)) << "played at " << text(played) << "quantized to " << text(onTimeline());
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.view().status.endsWith('notes to the 1/4 grid.')"));
    photograph(*editor, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-midi-editor-seven-eight-quantized.png"));

    // Undone, and quantized again with the Operations tool's quarter grid.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Quantize'", 20000));
    pageScriptResult(page, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',code:'KeyZ',ctrlKey:true,bubbles:true,cancelable:true}));return {};");
    ASSERT_TRUE(pumpUntil([&] { return onTimeline() == played; }, 20000)) << text(onTimeline());
    evaluateAndWait(page, "document.querySelector('[data-testid=open-eventOperations]').click()");
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") != nullptr && openSurfaceWindow("midi-tool")->revealed; }, 30000));
    auto& tool = *openSurfaceWindow("midi-tool")->webView;
    ASSERT_TRUE(pageSays(tool, "!!document.querySelector('[data-testid=op-apply]')", 20000));
    evaluateAndWait(tool, "{const o=document.querySelector('[data-testid=operation]');o.value='quantize';o.dispatchEvent(new Event('change'));"
                          "const g=document.querySelector('[data-testid=op-grid]');g.value='960';g.dispatchEvent(new Event('change'));}");
    // The button shows before the tool has read its region, when a press does nothing: pressed until it did.
    EXPECT_TRUE(pumpUntil([&] {
        evaluateAndWait(tool, "document.querySelector('[data-testid=op-apply]').click()");
        return pumpUntil([&] { return onTimeline() != played; }, 2000);
    }, 30000));
    EXPECT_TRUE(pumpUntil([&] { return onTimeline() == wanted; }, 20000)) << "played at " << text(played) << "quantized to " << text(onTimeline());
    forgetChosenDevice(engine);
    window.reset();
}

// What was played while the transport played without recording becomes a
// region of whole bars at a press on Capture, one undo step.
TEST(RecordingInApplication, NotesPlayedWithoutRecordingAreCapturedIntoARegionOfWholeBars)
{
    LoopbackDevice paced;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto state = [&] { return pageScriptResult(view, bridgeCallScript("transport.getState")); };
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    const auto play = [&](const juce::String& code, const juce::String& key) { playKey(view, engine, code, key); };
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                          "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (double) state()["position"]["ticks"] >= 1000.0; }, 30000));
    ASSERT_FALSE((bool) state()["isRecording"]);
    play("KeyA", "a");
    play("KeyD", "d");
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) state()["isPlaying"]; }, 30000));

    evaluateAndWait(view, "document.querySelector('[data-testid=capture-midi]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 30000)) << "the capture made a region";
    const auto region = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0];
    juce::StringArray pitches;
    for (const auto& n : region["midiNotes"].isArray() ? *region["midiNotes"].getArray() : juce::Array<juce::var>())
        pitches.add(juce::String((int) n["pitch"]));
    EXPECT_EQ(pitches.joinIntoString(" "), "60 64") << juce::JSON::toString(region);
    const auto start = juce::roundToInt((double) region["start"]["ticks"]), end = juce::roundToInt((double) region["end"]["ticks"]);
    EXPECT_EQ(start % 3840, 0) << start;
    EXPECT_EQ(end % 3840, 0) << end;
    EXPECT_GT(end, start);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Capture MIDI'", 20000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-midi-captured.png"));
    evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
    EXPECT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 0; }, 30000)) << "undone";

    // Captured again right away: nothing is left to capture.
    evaluateAndWait(view, "document.querySelector('[data-testid=capture-midi]').click()");
    EXPECT_TRUE(pageSays(view, "document.body.textContent.includes('Nothing was played to capture.')", 20000));
    forgetChosenDevice(engine);
    window.reset();
}

// A MIDI take recorded over a region replaces what the region held over the
// take's range, or joins it with "Merge into existing notes"; either way
// the take is one undo step that gives the region its notes back.
TEST(RecordingInApplication, AMidiTakeOverARegionReplacesOrMergesAndItsUndoGivesTheNotesBack)
{
    LoopbackDevice paced;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto state = [&] { return pageScriptResult(view, bridgeCallScript("transport.getState")); };
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    // Five bars: a note early in the first, one in the fifth, far enough
    // behind the take for a busy machine's late stop.
    pageScriptResult(view, bridgeCallScript("regions.createMidi", "{trackId:'" + trackId + "',regionId:'part',startTicks:0,endTicks:19200,"
                                                                  "midiNotes:[{pitch:48,startTicks:480,durationTicks:240,velocity:90},{pitch:50,startTicks:15360,durationTicks:240,velocity:90}]}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='part')", 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    // Every note on the track's regions as pitch@timeline-start, sorted.
    const auto heard = [&] {
        juce::StringArray out;
        const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
        for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
            for (const auto& n : r["midiNotes"].isArray() ? *r["midiNotes"].getArray() : juce::Array<juce::var>())
                out.add(juce::String((int) n["pitch"]) + "@" + juce::String(juce::roundToInt((double) r["start"]["ticks"] + (double) n["startTicks"]) / 240 * 240));
        out.sort(true);
        return out.joinIntoString(" ");
    };
    const auto before = heard();
    ASSERT_EQ(before, "48@480 50@15360");
    evaluateAndWait(view, completesScript + "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));");

    for (const bool merge : { false, true })
    {
        SCOPED_TRACE(merge ? "merged" : "replaced");
        evaluateAndWait(view, "{const b=document.querySelector('[data-testid=midi-merge]');if(b.checked!==" + juce::String(merge ? "true" : "false")
                                  + "){b.checked=" + (merge ? "true" : "false") + ";b.dispatchEvent(new Event('change'));}}");
        ASSERT_TRUE(pumpUntil([&] { return (bool) state()["midiRecord"]["merge"] == merge; }, 30000));
        pageScriptResult(view, bridgeCallScript("transport.seek", "{millis:0}"));
        evaluateAndWait(view, "window.__completes=[];document.querySelector('[data-testid=record]').click()");
        ASSERT_TRUE(pumpUntil([&] { return (bool) state()["isRecording"] && (double) state()["position"]["ticks"] >= 1000.0; }, 30000));
        playKey(view, engine, "KeyA", "a");
        ASSERT_TRUE(pumpUntil([&] { return (double) state()["position"]["ticks"] >= 3000.0; }, 30000));
        evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
        ASSERT_TRUE(pageSays(view, "window.__completes.length===1", 30000));
        ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Record'", 30000));
        const auto after = heard();
        EXPECT_EQ(after.contains("48@480"), merge) << after;
        EXPECT_TRUE(after.contains("50@15360")) << "the note after the take stays: " << after;
        EXPECT_TRUE(after.contains("60@")) << "the take's note is there: " << after;
        evaluateAndWait(view, "document.querySelector('[data-testid=edit-undo]').click()");
        EXPECT_TRUE(pumpUntil([&] { return heard() == before; }, 30000)) << "undone: " << heard();
        ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().filter(r=>r.trackId==='" + trackId + "').length===1", 30000));
    }
    forgetChosenDevice(engine);
    window.reset();
}

// A MIDI loop take thrown away with Discard leaves nothing behind, also the
// passes already merged into the track's regions while the loop played.
TEST(RecordingInApplication, ADiscardedMidiLoopTakeLeavesNoneOfItsMergedPassesBehind)
{
    LoopbackDevice paced;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto state = [&] { return pageScriptResult(view, bridgeCallScript("transport.getState")); };
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    evaluateAndWait(view, "document.querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000));
    evaluateAndWait(view, "{const b=document.querySelector('[data-testid=midi-merge]');b.checked=true;b.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (bool) state()["midiRecord"]["merge"]; }, 30000));
    // Four bars, so that a key a busy machine's page passes on late still
    // falls inside the first pass rather than across its end.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:15360}"));
    pageScriptResult(view, bridgeCallScript("transport.setLoopEnabled", "{enabled:true}"));
    ASSERT_TRUE(pumpUntil([&] { return state()["loop"].isObject(); }, 30000));
    const auto notesOnTrack = [&] {
        int count = 0;
        const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
        for (const auto& r : regions.isArray() ? *regions.getArray() : juce::Array<juce::var>())
            if (r["trackId"].toString() == trackId && ! r["id"].toString().startsWith("rec_"))
                count += r["midiNotes"].size();
        return count;
    };

    evaluateAndWait(view, completesScript + "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                                            "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) state()["isRecording"]; }, 30000));
    ASSERT_TRUE(pumpUntil([&] { const auto ms = (double) state()["position"]["millis"]; return ms >= 400.0 && ms < 1200.0; }, 30000));
    playKey(view, engine, "KeyA", "a");
    ASSERT_TRUE(pumpUntil([&] { return notesOnTrack() == 1; }, 30000)) << "pass 0 was merged while the loop plays on";

    evaluateAndWait(view, "document.querySelector('[data-testid=discard-take]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=discard-confirm]')", 20000));
    evaluateAndWait(view, "document.querySelector('[data-testid=discard-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) state()["isRecording"]; }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__completes.length===1&&window.__completes[0].wasDiscarded===true", 30000));
    EXPECT_TRUE(pumpUntil([&] { return notesOnTrack() == 0; }, 30000)) << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")));
    EXPECT_TRUE(pageSays(view, "!window.__tarnvelleRegions.regions().some(r=>r.trackId==='" + trackId + "'&&r.midiNotes&&r.midiNotes.length)", 30000));
    forgetChosenDevice(engine);
    window.reset();
}

// The page's renderer dying mid-take stops the transport; the page that is
// loaded again must still hold the take as a region of its track, with its
// file, and show the session as unsaved.
TEST(RecordingInApplication, ATakeUnderWayWhenTheInterfaceDiesIsARegionOfThePageLoadedAgain)
{
    LoopbackDevice loopback;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(LoopbackDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    TakeSession session(view, folder, "Renderer");
    const auto audioFiles = session.folderOfSession.getChildFile("audio-files");
    evaluateAndWait(view, session.row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) session.track()["isArmed"]; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = session.state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 2000.0; }, 30000));

    view.terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return ! engine.getEdit()->getTransport().isRecording(); }, 30000)) << "the take ended";
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000)) << "the page came back";
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    const auto takeRegions = [&] {
        juce::StringArray ids;
        const auto all = pageScriptResult(view, bridgeCallScript("regions.getAll"));
        if (auto* list = all.getArray())
            for (const auto& r : *list)
                if (r["trackId"].toString() == session.take)
                    ids.add(r["id"].toString());
        return ids;
    };
    ASSERT_TRUE(pumpUntil([&] { return takeRegions().size() == 1; }, 30000))
        << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("regions.getAll")));
    const auto files = audioFiles.findChildFiles(juce::File::findFiles, false, "*.wav");
    ASSERT_EQ(files.size(), 1) << "the take's file is kept";
    const auto clips = pageScriptResult(view, bridgeCallScript("clips.getAll"));
    const auto regionId = takeRegions()[0];
    const auto region = engineRegion(view, regionId);
    bool playsTheTake = false;
    for (const auto& c : clips.isArray() ? *clips.getArray() : juce::Array<juce::var>())
        if (c["id"] == region["clipId"])
            playsTheTake = juce::JSON::toString(c).contains(files[0].getFileName());
    EXPECT_TRUE(playsTheTake) << juce::JSON::toString(region) << juce::JSON::toString(clips);
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id===" + juce::JSON::toString(regionId) + ")", 30000))
        << "the page shows the take";
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=unsaved-marker]').hidden", 30000)) << "the take is not in the file yet";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-recording-renderer-died.png"));
    forgetChosenDevice(engine);
    window.reset();
}

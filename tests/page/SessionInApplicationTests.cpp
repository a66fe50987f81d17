// A session's audio and windows inside the real application on the virtual
// display: a region stretched with the dialog's own defaults keeps its place
// and length; the MIDI editor window's play head follows a playing transport;
// after the machine slept with a dead audio callback the device comes back
// while the page shows its notice, and the page returns to normal.
#include "app/window/MainWindow.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "windows/MidiEditorWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
// A device paced in real time, chosen as the saved driver so that the page's
// own start-up opens it; forgotten again for the later tests of the process.
struct PacedDevice : PacedTestDevice
{
    // The constructor and the saved driver setting both use this constant; if the two names
    // differed, the start-up would not find the device type.
    static constexpr const char* typeName = "Paced Session";

    PacedDevice() : PacedTestDevice({ typeName, "Session" }) {}

    // Removes both traces, the chosen driver type and the stored device setup. It needs a live
    // engine, so the tests call it before they reset the window that the engine belongs to.
    static void forget(EngineManager& engine)
    {
        engine.setChosenDriverTypeSetting({});
        engine.getEngine().getPropertyStorage().removeProperty("audio_device_setup");
    }
};

// The framework log's lines, as the device code writes them from any thread.
struct WakeLog : juce::Logger
{
    // The framework keeps a plain pointer and does not own the logger, so the destructor must take
    // it back before the object goes. Lines are collected from this moment on, and nothing written
    // earlier can satisfy a search.
    WakeLog() { juce::Logger::setCurrentLogger(this); }
    ~WakeLog() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& line) override
    {
        const juce::ScopedLock sl(lock);
        lines.add(line);
    }
    bool contains(const juce::String& part)
    {
        const juce::ScopedLock sl(lock);
        for (const auto& line : lines)
            if (line.contains(part))
                return true;
        return false;
    }
    juce::String text()
    {
        const juce::ScopedLock sl(lock);
        return lines.joinIntoString("\n");
    }
    juce::CriticalSection lock;
    juce::StringArray lines;
};

// Asks the engine through the bridge, not the page's own copy. When the reply is no list or holds
// no such id the result is an empty var; reading a property of that gives another empty var, so
// callers can poll without checking first.
juce::var regionNamed(webview::WebView& view, const juce::String& id)
{
    const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    if (auto* list = regions.getArray())
        for (const auto& r : *list)
            if (r["id"].toString() == id)
                return r;
    return {};
}
} // namespace

TEST(SessionInApplication, StretchingWithTheDialogsDefaultsKeepsTheRegionWhereAndAsLongAsItWas)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    TempFolder folder;
    // Two seconds of tone at 44100 Hz, the same length as the region from 1000 to 3000 ms made
    // from it below. The region therefore covers the whole clip.
    const auto tone = writeStereoWav(folder / "tone.wav", 44100.0, 16, 44100 * 2, [](int i) {
        return 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f * (float) i / 44100.0f);
    });
    // The path goes through the JSON writer so that quotes, backslashes or other special
    // characters in it cannot break the script.
    pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"));
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',regionId:'r1',startMillis:1000,endMillis:3000}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='r1')", 10000));
    const auto before = regionNamed(view, "r1");
    ASSERT_TRUE(before.isObject());

    // The region's menu, "Stretch and pitch…", and the dialog accepted as it opens.
    evaluateAndWait(view, "{const box=window.__tarnvelleRegions.waveBox('r1');const lanes=document.querySelector('[data-testid=lanes]');"
                          "const rect=lanes.getBoundingClientRect();"
                          "lanes.dispatchEvent(new MouseEvent('contextmenu',{clientX:rect.left+box.x+box.w/2,clientY:rect.top+box.y+box.h/2,bubbles:true,cancelable:true}));}");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-stretch]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-stretch]').click()");
    // Confirms that the dialog opened with a factor of 1. No field is touched before OK is
    // clicked, so the stretch runs on what the dialog offers by itself.
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=field-factor]')?.value==='1'", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=dialog-ok]').click()");

    juce::var after;
    // The region keeps its id and changes its clip, so the new clip's prefix is the sign that the
    // stretch has been applied. Each round overwrites the variable, which leaves the matching
    // state for the checks below, or the last one seen for the failure message.
    ASSERT_TRUE(pumpUntil([&] {
        after = regionNamed(view, "r1");
        return after["clipId"].toString().startsWith("clip-stretched-");
    }, 60000)) << juce::JSON::toString(after);
    // The start must be untouched, while the end may move by up to half a millisecond: 2999.6
    // passes and 2999.4 does not. The end is compared with the requested 3000 as well, so a region
    // that was already wrong before the stretch is noticed too.
    EXPECT_EQ((double) after["start"]["millis"], (double) before["start"]["millis"]);
    EXPECT_NEAR((double) after["end"]["millis"], (double) before["end"]["millis"], 0.5);
    EXPECT_NEAR((double) after["end"]["millis"], 3000.0, 0.5);
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='r1'&&r.endTicks>r.startTicks)", 10000))
        << "the page still shows the region";
    window.reset();
}

TEST(SessionInApplication, TheMidiEditorWindowsPlayHeadFollowsPlayback)
{
    PacedDevice paced;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(PacedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // A ready page does not yet mean an open device, and the transport's progress below depends on
    // audio running.
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 20000));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=add-instrument-track]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    pageScriptResult(view, bridgeCallScript("regions.createMidi", "{trackId:'" + trackId + "',regionId:'keys-1',startTicks:0,endTicks:38400}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='keys-1')", 10000));

    // The region is selected first because the shortcut carries no region of its own and acts on
    // the selection.
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['keys-1']);"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'e',code:'KeyE',ctrlKey:true,bubbles:true}))");
    // The window can exist before it is revealed, so both are awaited; the null check comes first
    // because the second call is dereferenced.
    ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-editor") != nullptr && openSurfaceWindow("midi-editor")->revealed; }, 60000));
    // This pointer turns null if the window is deleted, but the page reference taken from it does
    // not, so the reference is valid only while the editor stays open.
    juce::Component::SafePointer<MidiEditorWindow> editor(openSurfaceWindow("midi-editor"));
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor&&window.__tarnvelleMidiEditor.regionId()==='keys-1'", 20000));
    // The listener is added before playback starts so that the first positions are not missed.
    // Events without a position are skipped, which keeps the list to plain tick numbers that can
    // be compared.
    evaluateAndWait(page, "window.__heads=[];window.tarnvelle.on('transportState',d=>{if(d&&d.position)window.__heads.push(d.position.ticks);});");

    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 10000));
    // Over a few seconds of playback the editor hears at least two positions,
    // the later one further on, and draws its play head there.
    EXPECT_TRUE(pageSays(page, "window.__heads.length>=2&&window.__heads[window.__heads.length-1]>window.__heads[0]", 20000))
        << juce::JSON::toString(pageScriptResult(page, "return window.__heads;"));
    EXPECT_TRUE(pageSays(page, "window.__tarnvelleMidiEditor.playTicks()>0", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    PacedDevice::forget(engine);
    window.reset();
}

TEST(SessionInApplication, AfterASleepWithADeadCallbackTheDeviceComesBackWhileThePageSaysSo)
{
    PacedDevice paced;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(PacedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 20000));
    // The cast gives access to the call that freezes this device. Recovery replaces the device, so
    // the pointer is not used after the freeze; later checks ask the manager for the current one.
    auto* before = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
    ASSERT_NE(before, nullptr);

    WakeLog log;
    // The page notes every state of its notice.
    evaluateAndWait(view, "window.__shown=[];const layer=document.querySelector('[data-testid=device-recovery]');"
                          "new MutationObserver(()=>window.__shown.push(layer.hidden?'hidden':'shown')).observe(layer,{attributes:true,attributeFilter:['hidden']});");

    // The machine sleeps: the wall clock jumps an hour past the monotonic
    // one, and the driver does not come back.
    before->freezeCallbacks();
    // Shared with the clock function stored in the window, which may still be called after this
    // scope has dropped its own reference. It starts at 0, so installing the clock is not itself a
    // jump.
    const auto jump = std::make_shared<std::atomic<juce::int64>>(0);
    window->wakeWallMs = [jump] { return juce::Time::currentTimeMillis() + jump->load(); };
    // The condition is never true, so this simply runs the message loop for 100 ms. That gives the
    // window time to read the unshifted clock; a jump made at once could be part of its first
    // reading and go unnoticed.
    pumpUntil([] { return false; }, 100);
    jump->store(3600 * 1000);

    // The trailing space lets this match any closing line that starts with Recovery, not just the
    // successful one. A recovery that ends otherwise stops the wait early, and the checks that
    // follow then print the log.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("[wake-recovery] Recovery "); }, 30000)) << log.text();
    EXPECT_TRUE(log.contains("[wake-recovery] The audio callback did not resume")) << log.text();
    EXPECT_TRUE(log.contains("[wake-recovery] Recovery finished")) << log.text();
    EXPECT_FALSE(window->getWakeRecovery().isRecovering());

    // A new device runs, and the page showed its notice and took it down again.
    ASSERT_NE(engine.getAudioDeviceManager().getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE(log.contains("[wake-recovery] Reopening 'Session In' + 'Session Out' at 48000 Hz")) << log.text();
    EXPECT_TRUE(engine.sessionAudioOpen);
    // Taken as a baseline after the recovery. A count above zero could stem from before the sleep,
    // so only growth from here shows that callbacks are arriving.
    const auto samples = engine.getEngineAudioDevices().getEngineDeviceManager().getSamplesProcessed();
    EXPECT_TRUE(pumpUntil([&] { return engine.getEngineAudioDevices().getEngineDeviceManager().getSamplesProcessed() > samples; }, 10000))
        << "the callback runs again";
    // Compares the whole history, not the present state: the notice must appear once and go once.
    // One that flickered, or was never shown, gives a different list and fails.
    EXPECT_TRUE(pageSays(view, "JSON.stringify(window.__shown)==='[\"shown\",\"hidden\"]'", 10000))
        << juce::JSON::toString(pageScriptResult(view, "return window.__shown;"));
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice] .notice-text')].some(e=>/running again/.test(e.textContent))", 10000));
    EXPECT_TRUE(pageScriptResult(view, bridgeCallScript("transport.getState")).isObject()) << "requests are served again";
    PacedDevice::forget(engine);
    window.reset();
}

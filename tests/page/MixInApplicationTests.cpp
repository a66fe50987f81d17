// The mix as a musician hears it, inside the real application on a device
// paced in real time whose output the test records: a send made with the
// mixer's own controls reaches its bus meter at the track's level, soloing
// the bus plays what is sent to it at the device, and a bounce of the same
// session has the level the device played.
#include "app/window/MainWindow.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "PageGestures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// The page's meter frames, their peak per track since the last reset.
const char* framePeaksScript = "window.__peaks={};window.__frames=0;tarnvelle.on('meterFrame',d=>{if(!d||!Array.isArray(d.tracks))return;"
                               "window.__frames++;"
                               "for(const t of d.tracks){const p=Math.max(t.peakL||0,t.peakR||0);"
                               "window.__peaks[t.trackId]=Math.max(window.__peaks[t.trackId]||0,p);}});";

double framePeak(webview::WebView& view, const juce::String& trackId)
{
    return (double) pageScriptResult(view, "return [window.__peaks['" + trackId + "']||0];")[0];
}

int frameCount(webview::WebView& view)
{
    return (int) pageScriptResult(view, "return [window.__frames];")[0];
}

double toDb(double gain)
{
    return 20.0 * std::log10(gain + 1e-30);
}
} // namespace

TEST(MixInApplication, ASendFromTheMixerIsHeardAtItsBusSoloedAtTheDeviceAndInTheBounce)
{
    CapturedDevice device;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(CapturedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    ASSERT_NE(dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice()), nullptr);

    // A track from the page's button, a bus and a send from the mixer's controls.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    const auto busId = addBusFromMixer(view, "Verb");
    ASSERT_TRUE(busId.isNotEmpty());
    ASSERT_TRUE(addSendFromMixer(view, trackId, busId));
    const auto sends = pageScriptResult(view, bridgeCallScript("sends.getAll"));
    ASSERT_EQ(sends.size(), 1) << juce::JSON::toString(sends);
    EXPECT_EQ(sends[0]["destinationTrackId"].toString(), busId);
    EXPECT_EQ(sends[0]["sourceTrackId"].toString(), trackId);
    EXPECT_NEAR((double) sends[0]["levelDb"], 0.0, 1e-6);
    EXPECT_FALSE((bool) sends[0]["preFader"]);

    // A 1 kHz tone of peak 0.5 looped under the play head.
    const auto tone = writeStereoWav(folder / "tone.wav", 48000.0, 24, 2 * 48000, [](int i) {
        return 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * 1000.0f * (float) i / 48000.0f);
    });
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"))["success"]);
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startTicks:0,endTicks:3840}"));
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    evaluateAndWait(view, framePeaksScript);
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isPlaying"]; }, 30000));

    // The bus meter reads what the track's meter reads: a post-fader send at 0 dB.
    ASSERT_TRUE(pumpUntil([&] { return framePeak(view, trackId) > 0.1; }, 30000)) << "the track's meter moves";
    evaluateAndWait(view, "window.__peaks={};window.__frames=0;");
    ASSERT_TRUE(pumpUntil([&] { return frameCount(view) >= 20; }, 30000)) << "meter frames keep coming while playing";
    const auto trackDb = toDb(framePeak(view, trackId)), busDb = toDb(framePeak(view, busId));
    EXPECT_NEAR(trackDb, toDb(0.5 * std::sqrt(0.5)), 0.5) << "a mono track of a 0.5 tone at the -3 dB pan law";
    EXPECT_NEAR(busDb, trackDb, 0.5) << "the bus meter follows the send";

    // Soloed from its strip, the bus alone is played: the send's signal, not silence.
    const auto busStrip = "[data-testid=strip][data-track-id=\"" + busId + "\"]";
    evaluateAndWait(view, "document.querySelector('" + busStrip + " [data-testid=mixer-solo]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + busId + "'}"))["isSoloed"]; }, 30000));
    // Past the solo's one-block ramp: what the device plays from then on.
    device.restart();
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= 3 * 480; }, 30000));
    device.restart();
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= 48000; }, 30000)) << "a second played";
    const auto soloDb = device.rmsDb();
    EXPECT_NEAR(soloDb, toDb(0.5 * std::sqrt(0.5)) - 3.0103, 0.2) << "the send's tone at the device";

    // The same session bounced: the same level as played.
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:3840,sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    ASSERT_TRUE((bool) bounced["success"]) << juce::JSON::toString(bounced);
    const auto bounceDb = fileRmsDb(juce::File(bounced["filePath"].toString()), 0.25, 1.75);
    EXPECT_NEAR(bounceDb, soloDb, 0.1) << "what is heard is what is rendered";

    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-bus-soloed.png"));
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";
    forgetChosenDevice(engine);
    window.reset();
}

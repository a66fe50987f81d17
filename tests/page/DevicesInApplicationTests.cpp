// The audio devices as a musician meets them in the real application: the
// input, output and buffer size chosen in the page's audio settings are the
// ones the engine plays on, the session keeps its pitch across a buffer and a
// sample-rate change, the choice comes back after a restart, and a device that
// does not open is said in words while the session plays on.
#include "app/window/MainWindow.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/engine/PropertyStorage.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// A paced device type with two of everything, two rates and four buffer
// sizes, whose "Broken Out" refuses to open as a device held by another
// program does. What it plays on its left channel is kept.
struct StudioDevices : PlayedAudio
{
    // The tests choose the driver by this same string and compare the engine's current type with
    // it.
    static constexpr const char* typeName = "Paced Studio";

    // Devices that refuse to open, read each time the application builds its types.
    std::map<juce::String, juce::String> failures { { "Broken Out", "Device or resource busy" } };

    // Registers the type with the device manager, so a StudioDevices has to exist before the
    // application is opened.
    StudioDevices()
    {
        // The factory holds `this`, and so does the output tap of the types it builds. The object
        // therefore has to outlive the windows that use them, which is why the tests declare it
        // before the window.
        audioengine::DeviceManager::addExtraDeviceTypeFactory([this] {
            audioengine::PacedAudioDeviceType::Options o;
            o.typeName = typeName;
            o.paced = true;
            // With these two rates, 96000 Hz is a rate the device cannot run, and whichever of the
            // two is current, the other is there to change to. The tests rely on both.
            o.rates = { 44100.0, 48000.0 };
            o.bufferSizes = { 128, 256, 480, 512 };
            // The tests expect the first output and the first input to be the ones opened when
            // nothing was chosen. "Broken Out" is offered like the others and fails only when it
            // is opened.
            o.outputNames = { "Studio Out", "Desk Out", "Broken Out" };
            o.inputNames = { "Studio In", "Desk In" };
            // Copied when the factory runs, so a change to `failures` counts from the next time
            // the types are built and not for types that already exist.
            o.openFailures = failures;
            o.outputTap = [this](const juce::AudioBuffer<float>& out, int channels, int samples) { take(out, channels, samples); };
            return std::make_unique<audioengine::PacedAudioDeviceType>(o);
        });
    }

    // Takes the factory away with the object it points to, so that a later test cannot build a
    // type through a dead `this`.
    ~StudioDevices() { audioengine::DeviceManager::clearExtraDeviceTypeFactories(); }
};

// Gives the setup by value as the device manager has it now. Call it again after a change, and use
// it beside `shown` to compare the engine with the page.
juce::AudioDeviceManager::AudioDeviceSetup setupOf(MainWindow& window)
{
    return window.getEngineManager().getAudioDeviceManager().getAudioDeviceSetup();
}

// Chooses `value` in the settings' select `testId` as a person does, then
// waits until the dialog has applied it.
void choose(webview::WebView& view, const juce::String& testId, const juce::String& value)
{
    // Setting a select's value from a script fires no event, so the change event is sent by hand.
    // The JSON quoting turns the value into a script literal, whatever characters it holds.
    evaluateAndWait(view, "{const s=document.querySelector('[data-testid=" + testId + "]');s.value=" + juce::JSON::toString(value)
                              + ";s.dispatchEvent(new Event('change'));}");
    // The result of the wait is not passed on: a dialog still busy after 30 seconds shows up in
    // the checks the caller makes next.
    pageSays(view, "!document.querySelector('[data-testid=device-settings]').classList.contains('busy')", 30000);
}

// Reads the control once, without waiting, so the page must already have settled. The script wraps
// the value in an array, whose first element is taken.
juce::String shown(webview::WebView& view, const juce::String& testId)
{
    return pageScriptResult(view, "return [document.querySelector('[data-testid=" + testId + "]').value];")[0].toString();
}

// A quiet 441 Hz tone on a new track, looped over its four seconds.
juce::String toneTrack(webview::WebView& view, TempFolder& folder)
{
    // At 44100 Hz a 441 Hz cycle is exactly 100 samples, so the four seconds (176400 samples) hold
    // 1764 whole cycles. The loop's end meets its start at the same phase, and the repeat does not
    // disturb the count of zero crossings.
    const auto tone = writeStereoWav(folder / "tone441.wav", 44100.0, 24, 44100 * 4, [](int i) {
        return 0.25f * std::sin(2.0f * juce::MathConstants<float>::pi * 441.0f * (float) i / 44100.0f);
    });
    // An empty id tells the caller that a step failed. The tests assert that it is not empty.
    if (! addAudioTrackFromPage(view, 1))
        return {};
    const auto tracks = pageScriptResult(view, bridgeCallScript("tracks.getAll"));
    // The first track in the list is taken for the one just added, so this is meant for a new
    // session without other tracks.
    const auto trackId = tracks[0]["id"].toString();
    // The clip id is picked here and used again for the region below, so the import's reply is
    // read only for its success.
    const auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone441'}"));
    if (! (bool) imported["success"])
        return {};
    // The reply is not looked at. A region that was not made is caught by the last line, which
    // waits for it to reach the page.
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone441',startMillis:0,endMillis:4000}"));
    // The loop of 7680 ticks spans the region's four seconds, which makes 1920 ticks a second.
    // Playback can then go on for as long as a test needs the tone.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:7680}"));
    return pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.trackId==='" + trackId + "')") ? trackId : juce::String();
}

// The tone heard over half a second of the device's own time.
double heardFrequency(StudioDevices& devices, double rate)
{
    // Drops what was kept so far, so that sound from before a device change cannot enter the
    // measurement.
    devices.restart();
    // Waits for samples and not for time: at 48000 Hz it needs more than 24000 of them, and a slow
    // machine just waits longer. If none arrive within 30 seconds, the frequency comes out as 0
    // and the caller's check fails.
    pumpUntil([&] { return devices.count() > (size_t) (rate * 0.5); }, 30000);
    // The `rate` given must be the one the device runs at. A 44100 Hz file played at 48000 Hz
    // without conversion would measure 441 * 48000 / 44100 = 480 Hz, far outside the 3 Hz the
    // tests allow.
    return devices.frequencyAt(rate);
}

// The choice of device outlives the application, so a test calls this before it closes its last
// window. Otherwise the next start would open this test's device.
void forget(MainWindow& window)
{
    forgetChosenDevice(window.getEngineManager());
}
} // namespace

// Runs the application twice over one StudioDevices. The first run changes output, input and
// buffer size while the session plays, and the second has to find the same choices without being
// told.
TEST(DevicesInApplication, TheDevicesChosenInTheSettingsPlayTheSessionAtItsPitchAndComeBackAfterARestart)
{
    StudioDevices devices;
    TempFolder folder;
    {
        auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
        ASSERT_NE(window, nullptr);
        auto& engine = window->getEngineManager();
        auto& view = window->getMainWebView();
        ASSERT_TRUE(startNewSession(view));
        // The device opens on its own time after the session appears, so its names are read only
        // once the engine reports it open.
        ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
        EXPECT_EQ(setupOf(*window).outputDeviceName, "Studio Out");
        EXPECT_EQ(setupOf(*window).inputDeviceName, "Studio In");

        ASSERT_TRUE(toneTrack(view, folder).isNotEmpty());
        evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
        ASSERT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 30000));
        ASSERT_NE(engine.getAudioDeviceManager().getCurrentAudioDevice(), nullptr);
        // Measured before any change, this shows that the tone and the capture work, so a wrong
        // pitch later points to the change.
        EXPECT_NEAR(heardFrequency(devices, engine.getAudioDeviceManager().getCurrentAudioDevice()->getCurrentSampleRate()), 441.0, 3.0);

        // The settings show what the engine runs.
        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
        // Waits for the dialog to be filled. The controls after it are read once, without waiting.
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Studio Out'"));
        EXPECT_EQ(shown(view, "audio-input"), "Studio In");
        EXPECT_EQ(shown(view, "driver-type"), StudioDevices::typeName);

        // Another output and input: the engine opens them and the settings show them.
        choose(view, "audio-output", "Desk Out");
        // `choose` waits for the page, and this waits for the engine. Both have to arrive before
        // the next control is changed.
        ASSERT_TRUE(pumpUntil([&] { return setupOf(*window).outputDeviceName == "Desk Out"; }, 30000));
        choose(view, "audio-input", "Desk In");
        ASSERT_TRUE(pumpUntil([&] { return setupOf(*window).inputDeviceName == "Desk In"; }, 30000));
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=device-error]').hidden===true", 10000))
            << pageScriptResult(view, "return [document.querySelector('[data-testid=device-error]').textContent];")[0].toString();
        EXPECT_EQ(shown(view, "audio-output"), "Desk Out");
        EXPECT_EQ(shown(view, "audio-input"), "Desk In");
        // Compared with the engine's own number, since no buffer size has been chosen yet and the
        // test does not presume one.
        EXPECT_EQ(shown(view, "buffer-size"), juce::String(setupOf(*window).bufferSize));
        // Playback may go on or stop when the devices change, and either is accepted here. What
        // must hold is that the button agrees with the transport.
        const bool playing = engine.getEdit()->getTransport().isPlaying();
        EXPECT_TRUE(pageSays(view, juce::String("document.querySelector('[data-testid=play]').classList.contains('active')===") + (playing ? "true" : "false"), 10000))
            << "the play button says what the transport does (" << (playing ? "playing" : "stopped") << ")";
        // The play button is a toggle, so it is clicked only when stopped. A click during playback
        // would stop it.
        if (! playing)
            evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
        ASSERT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 30000));

        // A smaller buffer while the session plays: it plays on, at its pitch.
        choose(view, "buffer-size", "256");
        ASSERT_TRUE(pumpUntil([&] { return setupOf(*window).bufferSize == 256; }, 30000));
        // Fetched after the change and not kept from before, because a new setup may come with a
        // new device object.
        auto* device = engine.getAudioDeviceManager().getCurrentAudioDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getCurrentBufferSizeSamples(), 256);
        EXPECT_EQ(shown(view, "buffer-size"), "256");
        EXPECT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 10000)) << "after the buffer size";
        EXPECT_NEAR(heardFrequency(devices, device->getCurrentSampleRate()), 441.0, 3.0);

        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-device-settings.png"));
        // Playing here, so this click stops the transport before the new session is started.
        evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");

        // A new session plays on the same devices.
        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-close]').click()");
        ASSERT_TRUE(startNewSession(view));
        ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
        EXPECT_EQ(setupOf(*window).outputDeviceName, "Desk Out");
        EXPECT_EQ(setupOf(*window).inputDeviceName, "Desk In");
        EXPECT_EQ(setupOf(*window).bufferSize, 256);
        // Ends the first run. `devices` and its factory live outside this block, so the second run
        // finds the same device type.
        window.reset();
    }

    // The next start opens what was chosen, and the settings say so.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    // This start was given no driver type, so the name can only come from what the first run
    // stored.
    EXPECT_EQ(engine.getAudioDeviceManager().getCurrentAudioDeviceType(), StudioDevices::typeName);
    EXPECT_EQ(setupOf(*window).outputDeviceName, "Desk Out");
    EXPECT_EQ(setupOf(*window).inputDeviceName, "Desk In");
    EXPECT_EQ(setupOf(*window).bufferSize, 256);
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
    // The dialog gets time to fill before the input and the buffer size are read once below.
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Desk Out'", 30000));
    EXPECT_EQ(shown(view, "audio-input"), "Desk In");
    EXPECT_EQ(shown(view, "buffer-size"), "256");
    forget(*window);
    window.reset();
}

// Takes a playing session through a rate the device runs, a rate it cannot run, and the banner's
// button that resolves the difference.
TEST(DevicesInApplication, TheSessionRateReopensTheDeviceOrBlocksPlayUntilTheBannersRateIsTaken)
{
    StudioDevices devices;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    ASSERT_TRUE(toneTrack(view, folder).isNotEmpty());
    // Belongs to the session that is open now. The reference is good for the whole test because no
    // other session is started in it.
    auto& transport = engine.getEdit()->getTransport();
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return transport.isPlaying(); }, 30000));

    // Gives 0 when there is no device or it is not playing, so a match with a real rate also shows
    // that the device runs.
    auto deviceRate = [&] {
        auto* device = engine.getAudioDeviceManager().getCurrentAudioDevice();
        return device != nullptr && device->isPlaying() ? device->getCurrentSampleRate() : 0.0;
    };
    // Picks the rate that is not in use, so the request forces a real change: 48000 when the
    // device is at 44100, otherwise 44100.
    const auto other = deviceRate() == 44100.0 ? 48000.0 : 44100.0;

    // A rate the device runs: it reopens there and the session plays on at its pitch.
    const auto changed = pageScriptResult(view, bridgeCallScript("devices.setSessionSampleRate", "{sampleRate:" + juce::String(other) + "}"));
    EXPECT_TRUE((bool) changed["success"]) << juce::JSON::toString(changed);
    EXPECT_EQ((double) changed["sampleRate"], other);
    // The reply leaves this field out when the device runs the session's rate.
    EXPECT_TRUE(changed["sampleRateMismatch"].isVoid() || changed["sampleRateMismatch"].isUndefined()) << juce::JSON::toString(changed);
    // Read at once, without waiting: the device must already be at the new rate when the call has
    // answered.
    EXPECT_EQ(deviceRate(), other);
    EXPECT_TRUE(pumpUntil([&] { return transport.isPlaying(); }, 10000)) << "playback starts again after the reopen";
    // The file stays at 44100 Hz whichever rate the device has, so the right pitch here means that
    // playback follows the new rate.
    EXPECT_NEAR(heardFrequency(devices, other), 441.0, 3.0);

    // A rate the device cannot run: play stops and is refused, and the banner says why.
    const auto blocked = pageScriptResult(view, bridgeCallScript("devices.setSessionSampleRate", "{sampleRate:96000}"));
    // The call succeeds even though the device does not offer 96000 Hz: the session takes the
    // rate, and the mismatch comes back in the same reply.
    EXPECT_TRUE((bool) blocked["success"]) << juce::JSON::toString(blocked);
    EXPECT_EQ(blocked["sampleRateMismatch"]["reason"].toString(), "deviceCannotRunSessionRate") << juce::JSON::toString(blocked);
    EXPECT_TRUE(pumpUntil([&] { return ! transport.isPlaying(); }, 10000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=rate-mismatch-banner]').hidden===false", 30000));
    const auto bannerText = pageScriptResult(view, "return [document.querySelector('[data-testid=rate-mismatch-text]').textContent];")[0].toString();
    // The banner has to name both rates, the session's 96000 and the one the device still runs.
    EXPECT_TRUE(bannerText.contains("96000") && bannerText.contains(juce::String((int) other))) << bannerText;
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    // The condition is never true, so this just runs the message loop for half a second. A
    // playback that started wrongly gets the time to show itself.
    pumpUntil([] { return false; }, 500);
    EXPECT_FALSE(transport.isPlaying()) << "play is refused while the rates differ";
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=play]').classList.contains('active')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    // Unlike the play button, the record button has to give its reason in a notice, and that must
    // name the session's rate.
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>n.textContent.includes('Cannot record: This session is 96000 Hz'))", 10000))
        << juce::JSON::toString(pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent);"));
    EXPECT_FALSE(transport.isRecording()) << "record is refused while the rates differ";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-rate-mismatch.png"));

    // The banner's button takes the device's rate: the block goes and play works.
    evaluateAndWait(view, "document.querySelector('[data-testid=use-device-rate]').click()");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=rate-mismatch-banner]').hidden===true", 30000));
    // A void value means that nothing blocks playback. The session's rate is then the device's and
    // no longer 96000.
    EXPECT_TRUE(engine.serializeSampleRateBlock().isVoid());
    EXPECT_EQ(engine.getSessionSampleRate(), other);
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    EXPECT_TRUE(pumpUntil([&] { return transport.isPlaying(); }, 10000));
    // Stops the playback that was just proved to work before the choice is forgotten and the
    // window closed.
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    forget(*window);
    window.reset();
}

// Chooses an output that refuses to open while the session plays, then starts the application
// again to see which output it opens.
TEST(DevicesInApplication, AnOutputThatDoesNotOpenIsSaidAndTheSessionStaysOnTheOutputItHad)
{
    StudioDevices devices;
    TempFolder folder;
    {
        auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
        ASSERT_NE(window, nullptr);
        auto& engine = window->getEngineManager();
        auto& view = window->getMainWebView();
        ASSERT_TRUE(startNewSession(view));
        ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
        // The id is kept to check later that the track's region came through the failed change.
        const auto trackId = toneTrack(view, folder);
        ASSERT_TRUE(trackId.isNotEmpty());
        evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
        ASSERT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 30000));

        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Studio Out'"));
        choose(view, "audio-output", "Broken Out");
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=device-error]').hidden===false", 30000));
        // The message has to carry the device's own reason, the text given for "Broken Out" in
        // `failures`.
        const auto said = pageScriptResult(view, "return [document.querySelector('[data-testid=device-error]').textContent];")[0].toString();
        EXPECT_TRUE(said.contains("Device or resource busy")) << said;

        // The output it had runs again, the settings show it, and the session is whole.
        EXPECT_EQ(setupOf(*window).outputDeviceName, "Studio Out");
        // An open session alone would not show that the old output runs again, so the device
        // itself is asked whether it plays.
        EXPECT_TRUE(engine.sessionAudioOpen);
        ASSERT_NE(engine.getAudioDeviceManager().getCurrentAudioDevice(), nullptr);
        EXPECT_TRUE(engine.getAudioDeviceManager().getCurrentAudioDevice()->isPlaying());
        EXPECT_EQ(shown(view, "audio-output"), "Studio Out");
        EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.trackId==='" + trackId + "')"));
        // The failed change may have stopped the transport. The button is clicked only in that
        // case, since a click during playback would stop it.
        if (! engine.getEdit()->getTransport().isPlaying())
            evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
        ASSERT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 30000));
        // Hearing the tone at its pitch shows that sound really reaches the old output, which the
        // names alone do not.
        EXPECT_NEAR(heardFrequency(devices, engine.getAudioDeviceManager().getCurrentAudioDevice()->getCurrentSampleRate()), 441.0, 3.0);
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-device-refused.png"));
        evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
        // Closed without forgetting the choice, because the next start has to read what was
        // stored.
        window.reset();
    }

    // The refused output is not what the next start opens.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    ASSERT_TRUE(pageSays(window->getMainWebView(), "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    EXPECT_EQ(setupOf(*window).outputDeviceName, "Studio Out");
    // Forgotten only now, after the second start has used it.
    forget(*window);
    window.reset();
}

// Takes the device away during playback and brings the session back through the settings, first on
// another output and then on the lost one.
TEST(DevicesInApplication, AfterTheDeviceStoppedAnOutputChosenInTheSettingsBringsTheSessionBack)
{
    StudioDevices devices;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    ASSERT_TRUE(toneTrack(view, folder).isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    auto& transport = engine.getEdit()->getTransport();
    ASSERT_TRUE(pumpUntil([&] { return transport.isPlaying(); }, 30000));

    // Only the paced device can act out a loss, so the cast has to succeed. The pointer is not
    // used again after the loss, since a new device may take its place.
    auto* lost = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
    ASSERT_NE(lost, nullptr);
    lost->simulateDeviceLoss("the device was unplugged");
    EXPECT_TRUE(pumpUntil([&] { return ! transport.isPlaying(); }, 10000));
    // The notice must repeat the reason given with the loss.
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>n.textContent.includes('the device was unplugged'))", 30000));
    // Asks the application through the bridge at each call, so it can be polled while the device
    // comes back.
    auto ready = [&] { return (bool) pageScriptResult(view, bridgeCallScript("devices.getReadiness"))["ready"]; };
    EXPECT_FALSE(ready());

    // As the notice says: another output from the settings, then the first one again.
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
    // The select still names the lost output, so Desk Out comes first in the loop below. That
    // makes the return to Studio Out a real change.
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Studio Out'"));
    for (auto* output : { "Desk Out", "Studio Out" })
    {
        SCOPED_TRACE(output);
        choose(view, "audio-output", output);
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=device-error]').hidden===true", 10000));
        EXPECT_EQ(setupOf(*window).outputDeviceName, output);
        // Both sides are needed: the engine holds the session's device open, and the bridge tells
        // the page it is ready.
        EXPECT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen && ready(); }, 10000)) << "the session's devices are open again";
        // `count` grows as long as nothing calls `restart`, so the difference is what was played
        // since this line. 4800 samples are a tenth of a second at 48000 Hz, and they show that
        // the device really runs and is not merely open.
        const auto before = devices.count();
        EXPECT_TRUE(pumpUntil([&] { return devices.count() > before + 4800; }, 10000)) << "the device runs";
    }
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-device-back.png"));

    // The session plays again, and a sample-rate change can reopen the device.
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-close]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    EXPECT_TRUE(pumpUntil([&] { return transport.isPlaying(); }, 10000));
    auto* device = engine.getAudioDeviceManager().getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_NEAR(heardFrequency(devices, device->getCurrentSampleRate()), 441.0, 3.0);
    // Once more the rate that is not in use, so that the device has to reopen after it was lost
    // and replaced.
    const auto other = device->getCurrentSampleRate() == 44100.0 ? 48000.0 : 44100.0;
    const auto changed = pageScriptResult(view, bridgeCallScript("devices.setSessionSampleRate", "{sampleRate:" + juce::String(other) + "}"));
    EXPECT_TRUE((bool) changed["success"]) << juce::JSON::toString(changed);
    EXPECT_EQ((double) changed["sampleRate"], other) << juce::JSON::toString(changed);
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    forget(*window);
    window.reset();
}

// Feeds the input a tone of known pitch and listens for it on the output: before monitoring, while
// monitoring, on a second input device and after monitoring is switched off.
TEST(DevicesInApplication, AMonitoredArmedTrackPlaysItsInputAndKeepsDoingSoOnAnotherInputDevice)
{
    StudioDevices devices;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    // A piece of script that finds the track's row. The tests below add the button they want to
    // click to its end.
    const auto row = "document.querySelector('[data-testid=track-row][data-track-id=\"" + trackId + "\"]')";
    // Reads the track's state through the bridge at each call, so the waits below see what the
    // application holds and not just how a button looks.
    auto track = [&] { return pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + trackId + "'}")); };

    // The input sings at a pitch of its own.
    auto feed = [&](double hz) {
        // Looked up at each call, because choosing another input can replace the device and its
        // generator with it.
        auto* device = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
        if (device == nullptr)
            return 0.0;
        const auto rate = device->getCurrentSampleRate();
        // The channel is ignored, so all channels carry the same tone. The rate is captured to
        // turn the sample number into time: 1000 Hz at 48000 Hz makes one cycle in 48 samples.
        device->setInputGenerator([hz, rate](int, juce::int64 i) { return 0.25f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate); });
        return rate;
    };
    auto rate = feed(1000.0);
    ASSERT_GT(rate, 0.0);
    // Silence has no zero crossings, and with fewer than ten the measurement gives 0. The input
    // already sings here, so this shows that it does not reach the output by itself.
    EXPECT_NEAR(heardFrequency(devices, rate), 0.0, 0.5) << "nothing is heard before the track monitors";

    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) track()["isArmed"]; }, 30000)) << juce::JSON::toString(track());
    evaluateAndWait(view, row + ".querySelector('[data-testid=monitor]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) track()["inputMonitor"]; }, 30000)) << juce::JSON::toString(track());
    EXPECT_NEAR(heardFrequency(devices, rate), 1000.0, 5.0) << "the monitored input is heard";

    // Another input device from the settings: the track monitors that one.
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-input]').value==='Studio In'"));
    choose(view, "audio-input", "Desk In");
    // Read once, because `choose` has already waited for the dialog to apply the change.
    ASSERT_EQ(setupOf(*window).inputDeviceName, "Desk In");
    // A different pitch from before, so that sound from the first input cannot pass for the
    // second. The rate is taken again in case the change of device brought another one.
    rate = feed(500.0);
    ASSERT_GT(rate, 0.0);
    // The track has to keep its armed and monitoring state across the change without being clicked
    // again.
    EXPECT_TRUE((bool) track()["isArmed"]) << juce::JSON::toString(track());
    EXPECT_TRUE((bool) track()["inputMonitor"]) << juce::JSON::toString(track());
    // Each poll starts a new half-second capture, so a measurement that still spans the change is
    // followed by a fresh one. The message measures once more to show what is heard now.
    EXPECT_TRUE(pumpUntil([&] { return std::abs(heardFrequency(devices, rate) - 500.0) < 5.0; }, 10000))
        << "heard " << heardFrequency(devices, rate) << " Hz";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-monitoring.png"));

    // Monitoring off: silence again.
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-close]').click()");
    evaluateAndWait(view, row + ".querySelector('[data-testid=monitor]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) track()["inputMonitor"]; }, 30000));
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) track()["isArmed"]; }, 30000));
    // Comparing with exactly 0.0 works because the measurement returns that very value below ten
    // crossings. It is polled since the first capture may still hold the end of the tone.
    EXPECT_TRUE(pumpUntil([&] { return heardFrequency(devices, rate) == 0.0; }, 10000));
    forget(*window);
    window.reset();
}

// Saves Desk Out as the choice in one run and makes it refuse to open in the next.
TEST(DevicesInApplication, ASavedOutputThatNoLongerOpensAtTheNextStartIsSaid)
{
    StudioDevices devices;
    {
        auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(startNewSession(view));
        ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
        evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Studio Out'"));
        choose(view, "audio-output", "Desk Out");
        // Makes sure the choice really was taken, since the second run has to start from it.
        ASSERT_EQ(setupOf(*window).outputDeviceName, "Desk Out");
        // The choice is left stored on purpose: the next start has to look for it.
        window.reset();
    }

    // Another program holds it now.
    devices.failures["Desk Out"] = "Device or resource busy";
    // The types are built anew for this start, and the factory then copies the entry just added to
    // `failures`.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // The saved output cannot open, and still the session must get a device.
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));

    // The session plays on the type's default output, and the page says why.
    EXPECT_EQ(setupOf(*window).outputDeviceName, "Studio Out");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=other-output-banner]').hidden===false", 30000));
    const auto said = pageScriptResult(view, "return [document.querySelector('[data-testid=other-output-text]').textContent];")[0].toString();
    // The text has to say that the saved output is missing and name the one that plays instead.
    EXPECT_TRUE(said.contains("is not available") && said.contains("Studio Out")) << said;
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-saved-output-gone.png"));

    // A new session keeps playing on the output that opened.
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    ASSERT_TRUE(startNewSession(view));
    // There is no event to wait for here, because the point is that nothing changes. One second
    // gives a late attempt at the saved output the time to show.
    pumpUntil([] { return false; }, 1000);
    EXPECT_TRUE(engine.sessionAudioOpen);
    EXPECT_EQ(setupOf(*window).outputDeviceName, "Studio Out");
    const auto before = devices.count();
    // Names and flags could be right on a device that stands still, so new samples are awaited as
    // well.
    EXPECT_TRUE(pumpUntil([&] { return devices.count() > before + 4800; }, 10000)) << "the device runs";

    // Choosing the output that plays takes the banner down.
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Studio Out'"));
    // Desk Out still refuses, so the dialog shows the error and falls back. Choosing Studio Out
    // afterwards is then a real choice, and it has to clear the banner.
    choose(view, "audio-output", "Desk Out");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=device-error]').hidden===false", 30000));
    choose(view, "audio-output", "Studio Out");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=other-output-banner]').hidden===true", 30000));
    forget(*window);
    window.reset();
}

// Tries four changes that would need the device reopened during a take and expects each to be
// refused. A session rate the device cannot run is then accepted, and it has to end the take
// without losing it.
TEST(DevicesInApplication, DeviceChangesWhileATakeRecordsAreRefusedInWordsAndARateBlockEndsTheTakeWhole)
{
    StudioDevices devices;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    // Kept for the whole test: the same pointer later shows that a refused change did not replace
    // the device.
    auto* device = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
    ASSERT_NE(device, nullptr);
    const auto rate = device->getCurrentSampleRate();
    // Gives the take something to record, so that the level of the finished file can be checked at
    // the end.
    device->setInputGenerator([rate](int, juce::int64 i) { return 0.25f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 300.0 * (double) i / rate); });
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    const auto row = "document.querySelector('[data-testid=track-row][data-track-id=\"" + trackId + "\"]')";
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + trackId + "'}"))["isArmed"]; }, 30000));

    // The listener is in place before the click on record, so the end of the take cannot be
    // missed. An event may carry its data itself or name a resource to fetch, and either way the
    // data ends up in `__completes`.
    evaluateAndWait(view, "window.__completes=[];tarnvelle.on('recordingComplete',async d=>{"
                          "window.__completes.push(d&&typeof d.resourcePath==='string'?await (await fetch(d.resourcePath)).json():d);});"
                          "document.querySelector('[data-testid=record]').click()");
    auto& transport = engine.getEdit()->getTransport();
    ASSERT_TRUE(pumpUntil([&] { return transport.isRecording(); }, 30000));

    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-open]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=audio-output]').value==='Studio Out'"));
    struct Change
    {
        const char* control;
        const char* value;
    };
    // One change for each control, all to values the device offers, so the running take is the
    // reason they are refused.
    for (const auto& change : { Change { "audio-output", "Desk Out" }, Change { "audio-input", "Desk In" }, Change { "buffer-size", "256" } })
    {
        SCOPED_TRACE(change.control);
        choose(view, change.control, change.value);
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=device-error]').hidden===false"
                                   "&&document.querySelector('[data-testid=device-error]').textContent.includes('Stop recording before changing the audio device')", 10000))
            << pageScriptResult(view, "return [document.querySelector('[data-testid=device-error]').textContent];")[0].toString();
        EXPECT_TRUE(transport.isRecording()) << "the take goes on";
        // Compares the device object itself: reopening with another one would show even if the
        // names were the same.
        EXPECT_EQ(engine.getAudioDeviceManager().getCurrentAudioDevice(), device) << "the device was left as it runs";
    }
    // The selects must go back to what runs and not stay on the refused values.
    EXPECT_EQ(shown(view, "audio-output"), "Studio Out");
    EXPECT_EQ(shown(view, "audio-input"), "Studio In");
    EXPECT_EQ(shown(view, "buffer-size"), juce::String(device->getCurrentBufferSizeSamples()));
    // The other rate the device offers would need it reopened, so this is refused like the changes
    // in the dialog.
    const auto rateChange = pageScriptResult(view, bridgeCallScript("devices.setSessionSampleRate", "{sampleRate:" + juce::String(rate == 44100.0 ? 48000 : 44100) + "}"));
    EXPECT_FALSE((bool) rateChange["success"]) << juce::JSON::toString(rateChange);
    EXPECT_TRUE(transport.isRecording());
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-device-while-recording.png"));

    // A session rate the device cannot run needs no reopen, so it is taken:
    // its block stops the take, which is kept whole, and the banner says so.
    pumpUntil([&] { return transport.getPosition().inSeconds() > 2.0; }, 30000);
    evaluateAndWait(view, "document.querySelector('[data-testid=device-settings-close]').click()");
    // The reply is read for both facts: that the rate was taken and that a recording was stopped
    // for it.
    const auto blocked = pageScriptResult(view, bridgeCallScript("devices.setSessionSampleRate", "{sampleRate:96000}"));
    EXPECT_TRUE((bool) blocked["success"]) << juce::JSON::toString(blocked);
    ASSERT_TRUE(pumpUntil([&] { return ! transport.isRecording(); }, 30000));
    EXPECT_TRUE((bool) blocked["sampleRateMismatch"]["recordingStopped"]) << juce::JSON::toString(blocked);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=rate-mismatch-text]').textContent.includes('Recording was stopped')", 30000));
    // The finished take is announced after the transport has stopped, and its data may have to be
    // fetched first, so it is awaited separately.
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    const auto take = pageScriptResult(view, "return window.__completes[0];");
    const juce::File file(take["filePath"].toString());
    // A sine with a peak of 0.25 has an RMS of about 0.177, or -15 dB, so -20 leaves some room
    // while silence fails. The wait for more than two seconds of take above makes sure that the
    // stretch from 0.5 to 1.5 seconds exists.
    EXPECT_GT(fileRmsDb(file, 0.5, 1.5), -20.0) << file.getFullPathName();
    // A file alone is not enough: the region the event names must also be in the page's session.
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id===" + juce::JSON::toString(take["regionId"].toString()) + ")", 30000))
        << "the take is a region of the session";
    forget(*window);
    window.reset();
}


// Acts out a sleep by freezing the device and moving the clock the window reads, then expects
// playback to go on without a click.
TEST(DevicesInApplication, ASessionPlayingWhenTheMachineSleptPlaysOnAtItsPitchOnceTheDeviceIsBack)
{
    StudioDevices devices;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(StudioDevices::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    ASSERT_TRUE(toneTrack(view, folder).isNotEmpty());
    auto* before = dynamic_cast<audioengine::PacedAudioDevice*>(engine.getAudioDeviceManager().getCurrentAudioDevice());
    ASSERT_NE(before, nullptr);
    // Taken before the sleep and used for the measurement at the end, so the device also has to
    // come back at this rate.
    const auto rate = before->getCurrentSampleRate();
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    auto& transport = engine.getEdit()->getTransport();
    ASSERT_TRUE(pumpUntil([&] { return transport.isPlaying() && transport.getPosition().inSeconds() > 1.0; }, 30000));

    // The machine sleeps: the wall clock jumps an hour and the driver does not come back.
    before->freezeCallbacks();
    // Where playback stood when the driver fell silent. The position after waking is held against
    // it.
    const auto frozenAt = transport.getPosition().inSeconds();
    const auto playedBefore = devices.count();
    // Shared with the function below, which stays in the window. If the test ends early, the
    // window is destroyed after this variable, and the shared number is still there for it.
    const auto jump = std::make_shared<std::atomic<juce::int64>>(0);
    window->wakeWallMs = [jump] { return juce::Time::currentTimeMillis() + jump->load(); };
    // Lets the window run for a moment on the replaced clock before it leaps, so the hour then
    // comes as a jump.
    pumpUntil([] { return false; }, 100);
    jump->store(3600 * 1000);
    // Wants more than a second of new samples and the recovery finished. Samples alone could
    // arrive while the window is still at work on the device.
    ASSERT_TRUE(pumpUntil([&] { return devices.count() > playedBefore + (size_t) rate && ! window->getWakeRecovery().isRecovering(); }, 30000))
        << "a device runs again";

    // Playback goes on from where it was, at the tone's pitch, and the page says it plays.
    EXPECT_TRUE(pumpUntil([&] { return transport.isPlaying(); }, 10000));
    // The allowance of 1.5 seconds leaves room for what was played between the device's return and
    // this line.
    EXPECT_NEAR(transport.getPosition().inSeconds(), frozenAt, 1.5) << "no jump back to the start";
    // A device back at another rate would show here too: at 44100 Hz, measured as if it were
    // 48000, the tone would come out as 480 Hz.
    EXPECT_NEAR(heardFrequency(devices, rate), 441.0, 3.0);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=play]').classList.contains('active')", 10000));
    // The session plays at this point, so the click stops it before the window closes.
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    forget(*window);
    window.reset();
}

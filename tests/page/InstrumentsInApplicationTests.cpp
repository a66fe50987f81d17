// The built-in instruments in the real application: every pad of the drum
// machine's window is heard at a real-time device, and so is a note typed in
// the synth's window or the MIDI editor's, until its key goes up; sample
// content installed from the plug-in manager's catalog (served on loopback,
// the zones over HTTPS) plays in the sampler and the drum sampler, and each
// instrument's window says its content is ready, the drum sampler's kit and a
// sampler instrument chosen by an old name included.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "services/HttpsFetch.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "PageGestures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::var call(webview::WebView& view, const juce::String& method, const juce::String& params = "{}", int timeoutMs = 30000)
{
    return pageScriptResult(view, bridgeCallScript(method, params), timeoutMs);
}

// A second of a mono sine at half scale, as a WAV file's bytes.
std::string sineWav(double hz)
{
    juce::MemoryBlock block;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::MemoryOutputStream(block, false), 48000.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> samples(1, 48000);
        for (int i = 0; i < samples.getNumSamples(); ++i)
            samples.setSample(0, i, 0.5f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / 48000.0));
        writer->writeFromAudioSampleBuffer(samples, 0, samples.getNumSamples());
    }
    return { (const char*) block.getData(), block.getSize() };
}

// A new instrument track playing the built-in `type`, from the plug-in
// browser; the instrument's insert, void when none came.
juce::var instrumentTrackFromBrowser(webview::WebView& view, const juce::String& type)
{
    evaluateAndWait(view, "if(document.querySelector('[data-testid=plugin-browser]').hidden)document.querySelector('[data-testid=open-plugin-browser]').click()");
    const auto row = "document.querySelector('[data-testid=plugin-row][data-plugin-type=" + type + "]')";
    if (! pageSays(view, "!!" + row, 30000))
        return {};
    const auto before = insertsOf(view).size();
    evaluateAndWait(view, "{const row=" + row + ";for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    if (! pumpUntil([&] { return insertsOf(view).size() == before + 1; }, 30000))
        return {};
    const auto inserts = insertsOf(view);
    for (const auto& i : *inserts.getArray())
        if (i["pluginType"].toString() == type)
            return i;
    return {};
}


// Installs the catalog's instruments `ids` from the plug-in manager, which
// must show the catalog; true once each row says it is ready.
bool install(webview::WebView& view, const juce::StringArray& ids)
{
    juce::String rows;
    for (const auto& id : ids)
        rows << (rows.isEmpty() ? "" : ",") << "'[data-testid=instrument-row][data-instrument-id=\"" << id << "\"]'";
    evaluateAndWait(view, "[" + rows + "].forEach(r=>document.querySelector(r).querySelector('[data-testid=instrument-install]').click())");
    const auto ready = pageSays(view, "[" + rows + "].every(r=>document.querySelector(r+' [data-testid=instrument-state]').dataset.state==='ready')", 60000);
    EXPECT_TRUE(ready) << evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=instrument-row]')].map(r=>r.textContent).join(' | ')")->toString();
    return ready;
}

juce::String contentLines(webview::WebView& page)
{
    return evaluateAndWait(page, "[...document.querySelectorAll('[data-testid=content-line]')].map(l=>l.textContent).join(' | ')")->toString();
}

// The whole session's first two seconds, bounced; the file, or none when the bounce failed.
juce::File bounceTwoSeconds(webview::WebView& view)
{
    const auto bounced = call(view, "bounce.mix", "{startTicks:0,endTicks:3840,sampleRate:48000,bitDepth:32,tailSeconds:0}", 120000);
    return (bool) bounced["success"] ? juce::File(bounced["filePath"].toString()) : juce::File();
}

double bouncedDb(webview::WebView& view)
{
    return fileRmsDb(bounceTwoSeconds(view), 0.0, 2.0);
}

// The amplitude of `hz` in a bounce's left channel from 0.2 s to 0.8 s (a Goertzel filter).
double toneIn(const juce::File& wav, double hz)
{
    int channels = 0;
    const auto samples = samplesOf(wav, channels);
    if (channels <= 0 || samples.size() < (size_t) (0.8 * 48000.0) * (size_t) channels)
        return -1.0;
    const int from = (int) (0.2 * 48000.0), count = (int) (0.6 * 48000.0);
    const double w = 2.0 * juce::MathConstants<double>::pi * hz / 48000.0;
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double s = samples[(size_t) (from + i) * (size_t) channels] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2.0 * std::sqrt(s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / count;
}
} // namespace

TEST(InstrumentsInApplication, EveryPadOfTheDrumMachinesWindowIsHeard)
{
    CapturedDevice device;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(CapturedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));

    const auto drums = instrumentTrackFromBrowser(view, "DRUM_MACHINE");
    ASSERT_TRUE(drums.isObject()) << "the drum machine came on a track";
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    auto* drumWindow = openInsertWindow(*window, view, drums["id"].toString());
    ASSERT_NE(drumWindow, nullptr);
    auto& page = *drumWindow->getContent()->webView;
    const auto pads = pageScriptResult(page, "return [...document.querySelectorAll('[data-testid=keyboard] [data-testid=key]')].map(k=>[Number(k.dataset.note),k.textContent]);");
    ASSERT_GT(pads.size(), 0);
    photograph(*drumWindow, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-drum-machine.png"));

    // Each pad held a tenth of a second and let go: the device plays its hit,
    // louder than what still rings of the hits before.
    device.restart();
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= 4800; }, 30000));
    for (const auto& pad : *pads.getArray())
    {
        const auto key = "document.querySelector('[data-testid=key][data-note=\"" + pad[0].toString() + "\"]')";
        const auto pressed = device.count();
        evaluateAndWait(page, key + ".dispatchEvent(new PointerEvent('pointerdown',{button:0,bubbles:true}))");
        ASSERT_TRUE(pumpUntil([&] { return device.count() >= pressed + 4800; }, 30000));
        evaluateAndWait(page, key + ".dispatchEvent(new PointerEvent('pointerup',{button:0,bubbles:true}))");
        ASSERT_TRUE(pumpUntil([&] { return device.count() >= pressed + 24000; }, 30000));
        const auto before = device.peak(pressed - 2400, pressed), after = device.peak(pressed, pressed + 24000);
        EXPECT_GT(after, std::max(0.01f, 1.5f * before)) << "the pad " << pad[1].toString() << " (" << pad[0].toString() << ") is heard";
    }
    forgetChosenDevice(engine);
    window.reset();
}

// Musical typing with the on-screen keyboard shown while the synth's window,
// then the MIDI editor window, has the keys: a key pressed there plays while
// it is held, also in a window just opened, and its release ends the note.
TEST(InstrumentsInApplication, KeysTypedInTheSynthsAndTheEditorsWindowsPlayAndStop)
{
    CapturedDevice device;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(CapturedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto synth = instrumentTrackFromBrowser(view, "SYNTH");
    ASSERT_TRUE(synth.isObject());
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=onscreen-keyboard]').hidden"));
    auto* synthWindow = openInsertWindow(*window, view, synth["id"].toString());
    ASSERT_NE(synthWindow, nullptr);
    auto& page = *synthWindow->getContent()->webView;
    // Where the device first played above a level since its restart, once it
    // has: a key reaches the engine through two pages, late under load.
    const auto onset = [&](float level) -> std::optional<size_t> {
        if (! pumpUntil([&] { return device.peak(0, device.count()) > level; }, 30000))
            return std::nullopt;
        size_t at = 0;
        while (device.peak(at, at + 1) <= level)
            ++at;
        return at;
    };
    // 'A' held in the synth's window plays middle C; let go, the note ends
    // with the synth's release, and the device is silent a second later.
    device.restart();
    evaluateAndWait(page, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',code:'KeyA',bubbles:true}))");
    const auto played = onset(0.05f);
    ASSERT_TRUE(played.has_value()) << "the key plays";
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= *played + 76800; }, 30000));
    EXPECT_GT(device.peak(*played + 72000, *played + 76800), 0.05f) << "the key held still plays a second and a half on";
    const auto released = device.count();
    evaluateAndWait(page, "document.dispatchEvent(new KeyboardEvent('keyup',{key:'a',code:'KeyA',bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= released + 96000; }, 30000));
    EXPECT_LT(device.peak(released + 48000, released + 96000), 1e-4f) << "the note ended when the key went up";
    evaluateAndWait(page, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'w',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return window->getInsertManager().getEditorWindow(synth["id"].toString()) == nullptr; }, 30000));

    // The same in the MIDI editor window of a region on the synth's track.
    const auto region = call(view, "regions.createMidi", "{trackId:'" + synth["trackId"].toString() + "',startTicks:0,endTicks:3840}");
    const auto regionId = region["id"].toString();
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + regionId + "')", 30000));
    evaluateAndWait(view, doubleClickRegion(regionId));
    auto* editor = editorShowing(regionId);
    ASSERT_NE(editor, nullptr) << "the editor shows the region";
    auto& editorPage = *editor->webView;
    device.restart();
    evaluateAndWait(editorPage, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'a',code:'KeyA',bubbles:true}))");
    const auto playedInEditor = onset(0.05f);
    ASSERT_TRUE(playedInEditor.has_value()) << "the key plays in the editor";
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= *playedInEditor + 76800; }, 30000));
    EXPECT_GT(device.peak(*playedInEditor + 72000, *playedInEditor + 76800), 0.05f) << "the key held in the editor still plays a second and a half on";
    const auto releasedInEditor = device.count();
    evaluateAndWait(editorPage, "document.dispatchEvent(new KeyboardEvent('keyup',{key:'a',code:'KeyA',bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return device.count() >= releasedInEditor + 96000; }, 30000));
    EXPECT_LT(device.peak(releasedInEditor + 48000, releasedInEditor + 96000), 1e-4f) << "the note ended when the key went up in the editor";
    forgetChosenDevice(engine);
    window.reset();
}

TEST(InstrumentsInApplication, SampleContentInstalledFromTheManagerPlaysAndTheWindowsSayItIsReady)
{
    TempFolder folder;
    const auto certificate = TestCertificate::create();
    certificate.writeAuthorityFile(folder / "ca.pem");
    const auto piano = sineWav(440.0), sax = sineWav(660.0);
    LoopbackHttpsServer samples(certificate, [&](const HttpRequest& r) {
        LoopbackHttpsServer::Response response;
        response.body = r.path.startsWith("/sax/") ? sax : piano;
        response.headers.set("Content-Type", "audio/wav");
        return response;
    });
    HttpsFetch::setCertificateAuthorityFileForTesting(folder / "ca.pem");
    // The kit's zones are its nine slots, kick first.
    juce::String kitZones;
    for (int slot = 0; slot < 9; ++slot)
        kitZones << (slot > 0 ? "," : "") << "{\"url\":\"" << samples.baseUrl() << "/kit/" << slot << ".wav\",\"note\":" << slot << "}";
    const juce::String catalog = "{\"instruments\":["
                                 "{\"id\":\"grand-piano\",\"name\":\"Grand Piano\",\"definition\":{\"zones\":[{\"url\":\"" + samples.baseUrl() + "/piano/a4.wav\",\"note\":69}]}},"
                                 "{\"id\":\"saxophone-alto\",\"name\":\"Alto Sax\",\"definition\":{\"zones\":[{\"url\":\"" + samples.baseUrl() + "/sax/a4.wav\",\"note\":69}]}},"
                                 "{\"id\":\"drum-kit:rx11-classic\",\"name\":\"RX11 Classic\",\"definition\":{\"zones\":[" + kitZones + "]}}]}";
    LoopbackHttpServer catalogServer([&](const HttpRequest&, juce::StreamingSocket& client) {
        juce::StringPairArray headers;
        headers.set("Access-Control-Allow-Origin", "*");
        LoopbackHttpServer::writeResponse(client, 200, "application/json", juce::MemoryBlock(catalog.toRawUTF8(), catalog.getNumBytesAsUTF8()), headers);
    });

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    // The catalog read at its address in the manager; the piano and the kit installed from it.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-manager]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=instrument-catalog-address]')"));
    evaluateAndWait(view, "{document.querySelector('[data-testid=instrument-catalog-address]').value='" + catalogServer.baseUrl() + "/catalog.json';"
                          "document.querySelector('[data-testid=instrument-catalog-load]').click();}");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=instrument-row]').length===3", 30000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=instrument-catalog-status]').textContent")->toString();
    ASSERT_TRUE(install(view, { "grand-piano", "drum-kit:rx11-classic" }));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");

    // A drum sampler on its own track plays its default kit from a region of a kick and a snare.
    const auto drums = instrumentTrackFromBrowser(view, "DRUM_SAMPLER");
    ASSERT_TRUE(drums.isObject()) << "the drum sampler came on a track";
    EXPECT_EQ(drums["parameters"]["kit"].toString(), "rx11-classic");
    const auto drumsId = drums["id"].toString();
    call(view, "regions.createMidi", "{trackId:'" + drums["trackId"].toString() + "',startTicks:0,endTicks:3840,"
                                     "midiNotes:[{pitch:36,startTicks:0,durationTicks:240,velocity:100},{pitch:38,startTicks:1920,durationTicks:240,velocity:100}]}");
    EXPECT_GT(bouncedDb(view), -30.0) << "the kit is heard";

    // Its window says the kit it plays is ready.
    auto* drumWindow = openInsertWindow(*window, view, drumsId);
    ASSERT_NE(drumWindow, nullptr);
    auto& drumPage = *drumWindow->getContent()->webView;
    EXPECT_TRUE(pageSays(drumPage, "document.querySelector('[data-testid=content-line]')?.dataset.state==='ready'", 30000)) << contentLines(drumPage);
    EXPECT_EQ(contentLines(drumPage), "rx11-classic: ready");
    photograph(*drumWindow, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-drum-sampler.png"));
    evaluateAndWait(drumPage, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'w',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return window->getInsertManager().getEditorWindow(drumsId) == nullptr; }, 30000));

    // A sampler whose second slot is given the alto saxophone by its old name,
    // typed into the window, before it is installed: its line says so, and
    // says it is ready once the manager installed it; both slots are heard.
    const auto sampler = instrumentTrackFromBrowser(view, "INSTRUMENT_SAMPLER");
    ASSERT_TRUE(sampler.isObject()) << "the sampler came on a track";
    const auto samplerId = sampler["id"].toString();
    call(view, "tracks.setMute", "{trackId:'" + drums["trackId"].toString() + "',muted:true}");
    call(view, "regions.createMidi", "{trackId:'" + sampler["trackId"].toString() + "',startTicks:0,endTicks:3840,"
                                     "midiNotes:[{pitch:69,startTicks:0,durationTicks:1920,velocity:100}]}");
    const auto pianoAlone = bounceTwoSeconds(view);
    EXPECT_GT(toneIn(pianoAlone, 440.0), 0.05) << "the piano is heard";
    EXPECT_LT(toneIn(pianoAlone, 660.0), 0.005);
    auto* samplerWindow = openInsertWindow(*window, view, samplerId);
    ASSERT_NE(samplerWindow, nullptr);
    auto& samplerPage = *samplerWindow->getContent()->webView;
    evaluateAndWait(samplerPage, "{const e=document.querySelector('[data-param-id=instrument2] [data-testid=param-input]');e.value='alto-sax';"
                                 "e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    EXPECT_TRUE(pumpUntil([&] { return call(view, "inserts.getById", "{insertId:'" + samplerId + "'}")["parameters"]["instrument2"].toString() == "alto-sax"; }, 30000));
    EXPECT_TRUE(pageSays(samplerPage, "[...document.querySelectorAll('[data-testid=content-line]')].map(l=>l.dataset.state).join()==='ready,missing'", 30000))
        << contentLines(samplerPage);
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-manager]').click()");
    ASSERT_TRUE(install(view, { "saxophone-alto" }));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");
    EXPECT_TRUE(pageSays(samplerPage, "[...document.querySelectorAll('[data-testid=content-line]')].map(l=>l.dataset.state).join()==='ready,ready'", 30000))
        << contentLines(samplerPage);
    EXPECT_EQ(contentLines(samplerPage), "grand-piano: ready | alto-sax: ready");
    const auto layered = bounceTwoSeconds(view);
    EXPECT_GT(toneIn(layered, 660.0), 0.05) << "the saxophone is heard";
    EXPECT_GT(toneIn(layered, 440.0), 0.05) << "with the piano";
    photograph(*samplerWindow, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-sampler.png"));
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";
    window.reset();
    HttpsFetch::setCertificateAuthorityFileForTesting({});
}

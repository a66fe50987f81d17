// Built-in effects put on a track from the browser in the real application,
// their controls typed into in their windows, and the mix bounced: what the
// bounce holds changes as the controls say, and each entry shows its value
// in the unit the engine uses. A chain built in the effect designer's window
// is saved with the session, heard after it is opened again, and comes back
// with an undone delete or add. While the session plays, a value typed and a
// chain built are heard at the device.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "PageGestures.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double rate = 48000.0;

// A bounce read back: frames of left and right.
struct Bounce
{
    std::vector<float> left, right;

    // Amplitude of one frequency in a channel between two times, by
    // projection onto sine and cosine.
    double amplitude(bool rightChannel, double hz, double from, double to) const
    {
        const auto& x = rightChannel ? right : left;
        const int a = (int) (from * rate), b = std::min((int) x.size(), (int) (to * rate));
        double s = 0, c = 0;
        for (int i = a; i < b; ++i)
        {
            const double ph = 2.0 * juce::MathConstants<double>::pi * hz * i / rate;
            s += x[(size_t) i] * std::sin(ph);
            c += x[(size_t) i] * std::cos(ph);
        }
        return b > a ? 2.0 * std::sqrt(s * s + c * c) / (b - a) : 0.0;
    }

    double peak(bool rightChannel, double from, double to) const
    {
        const auto& x = rightChannel ? right : left;
        float p = 0;
        for (int i = (int) (from * rate); i < std::min((int) x.size(), (int) (to * rate)); ++i)
            p = std::max(p, std::abs(x[(size_t) i]));
        return p;
    }

    // Time of the largest sample between two times.
    double peakTime(bool rightChannel, double from, double to) const
    {
        const auto& x = rightChannel ? right : left;
        float p = -1;
        int at = 0;
        for (int i = (int) (from * rate); i < std::min((int) x.size(), (int) (to * rate)); ++i)
            if (std::abs(x[(size_t) i]) > p)
            {
                p = std::abs(x[(size_t) i]);
                at = i;
            }
        return at / rate;
    }
};

juce::String entry(const juce::String& paramId)
{
    return "document.querySelector('[data-param-id=\"" + paramId + "\"] [data-testid=param-entry]')";
}

// A stereo track holding, for one second, 100 Hz on both sides and 5 kHz in
// opposite phase on the right (the side signal), then a click at 1.5 s and
// silence to 3 s.
juce::String sourceTrack(webview::WebView& view, const juce::File& folder)
{
    const auto track = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Source',channelCount:2}"));
    const auto trackId = track["id"].toString();
    juce::AudioBuffer<float> source(2, (int) (3 * rate));
    source.clear();
    for (int i = 0; i < (int) rate; ++i)
    {
        const auto lo = 0.1f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 100.0 * i / rate);
        const auto hi = 0.1f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 5000.0 * i / rate);
        source.setSample(0, i, lo + hi);
        source.setSample(1, i, lo - hi);
    }
    source.setSample(0, (int) (1.5 * rate), 0.5f);
    source.setSample(1, (int) (1.5 * rate), 0.5f);
    const auto wav = folder.getChildFile("source.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(new juce::FileOutputStream(wav), rate, 2, 32, {}, 0));
        if (writer == nullptr || ! writer->writeFromAudioSampleBuffer(source, 0, source.getNumSamples()))
            return {};
    }
    if (! (bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'src'}"))["success"])
        return {};
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'src',startTicks:0,endTicks:5760}"));
    if (! pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.trackId==='" + trackId + "')"))
        return {};
    return trackId;
}

// The three seconds of the mix, bounced at 48 kHz in floats.
Bounce bounceMix(webview::WebView& view)
{
    const auto r = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:5760,sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    int channels = 0;
    const auto s = samplesOf(juce::File(r["filePath"].toString()), channels);
    Bounce b;
    for (size_t i = 0; channels >= 2 && i + 1 < s.size(); i += (size_t) channels)
    {
        b.left.push_back(s[i]);
        b.right.push_back(s[i + 1]);
    }
    return b;
}

double ratioDb(double a, double b)
{
    return 20.0 * std::log10((a + 1e-12) / (b + 1e-12));
}
} // namespace

// Each effect from the browser, its values typed in its window's list (a
// switch clicked): the entry shows the value in the unit the engine uses,
// the engine holds it, and the bounce changes as the control says. Steps of
// one effect follow each other in the same window, so that a control moved
// is heard against the step before.
TEST(EffectsInApplication, ValuesTypedInTheWindowsShowTheirUnitsAndAreHeardInTheBounce)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(sourceTrack(view, folder.file()).isNotEmpty());
    const auto dry = bounceMix(view);
    ASSERT_EQ(dry.left.size(), (size_t) (3 * rate));
    ASSERT_NEAR(dry.amplitude(false, 100, 0.2, 0.9), 0.1, 1e-3);

    struct Typed
    {
        const char* param;
        const char* text; // typed; "click" clicks the switch on
        double engine;
        const char* shown; // the entry's text after the engine answered; "" for a switch
    };
    using Check = std::function<void(const Bounce& before, const Bounce& now)>;
    struct Step
    {
        std::vector<Typed> typed;
        Check check;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const auto lo = [](const Bounce& b) { return b.amplitude(false, 100, 0.2, 0.9); };
    const auto hi = [](const Bounce& b) { return b.amplitude(false, 5000, 0.2, 0.9); };
    const auto echoAt = [](const Bounce& b) { return b.peakTime(false, 1.55, 3.0); };
    // The reverberated click's energy from 0.5 s after it.
    const auto lateTail = [](const Bounce& b) { return b.peak(false, 2.0, 3.0); };
    const std::vector<Case> cases {
        { "Utility", { { { { "gain", "-6", -6.0, "-6.0 dB" } }, [&](const Bounce&, const Bounce& b) {
              EXPECT_NEAR(ratioDb(lo(b), lo(dry)), -6.0, 0.05);
              EXPECT_NEAR(ratioDb(hi(b), hi(dry)), -6.0, 0.05);
          } } } },
        { "EQ", { { { { "band0Enabled", "click", 1.0, "" }, { "band0Freq", "1k", 1000.0, "1000 Hz" } }, [&](const Bounce&, const Bounce& b) {
              EXPECT_LT(ratioDb(lo(b), lo(dry)), -30.0) << "the low cut at 1 kHz takes 100 Hz away";
              EXPECT_NEAR(ratioDb(hi(b), hi(dry)), 0.0, 0.5) << "and keeps 5 kHz";
          } } } },
        { "Delay", {
              { { { "delayTimeLeft", "400", 400.0, "400 ms" }, { "delayTimeRight", "400", 400.0, "400 ms" }, { "feedback", "0", 0.0, "0 %" }, { "mix", "50", 50.0, "50 %" } },
                [&](const Bounce&, const Bounce& b) { EXPECT_NEAR(echoAt(b), 1.9, 0.002); } },
              { { { "delayTimeLeft", "0.7 s", 700.0, "700 ms" }, { "delayTimeRight", "700", 700.0, "700 ms" } },
                [&](const Bounce&, const Bounce& b) { EXPECT_NEAR(echoAt(b), 2.2, 0.002) << "the echo moved with the time"; } },
              // Synchronised, a quarter note at the session's 120 BPM.
              { { { "tempoSync", "click", 1.0, "" }, { "noteValueLeft", "2", 2.0, "2" }, { "noteValueRight", "2", 2.0, "2" } },
                [&](const Bounce&, const Bounce& b) { EXPECT_NEAR(echoAt(b), 2.0, 0.002) << "the echo follows the tempo"; } },
          } },
        { "Reverb", {
              { { { "decay", "0.5", 0.5, "0.5 s" } }, [&](const Bounce&, const Bounce& b) { EXPECT_GT(lateTail(b), 0.0); } },
              { { { "decay", "5000 ms", 5.0, "5.0 s" } }, [&](const Bounce& before, const Bounce& b) {
                    EXPECT_GT(lateTail(b), 4.0 * lateTail(before)) << "a longer decay rings on longer";
                } },
          } },
        { "Compressor", { { { { "threshold", "-40", -40.0, "-40.0 dB" }, { "ratio", "4:1", 4.0, "4.0:1" }, { "attack", "1", 1.0, "1 ms" } },
                            [&](const Bounce&, const Bounce& b) { EXPECT_LT(ratioDb(lo(b), lo(dry)), -10.0) << "a tone far above the threshold is held down"; } } } },
        { "Chorus", { { { { "depth", "60", 60.0, "60 %" } }, [&](const Bounce&, const Bounce& b) {
              EXPECT_LT(ratioDb(hi(b), hi(dry)), -1.0) << "the swept copy blurs 5 kHz";
          } } } },
        { "Stereo Imager", { { { { "width", "0", 0.0, "0 %" } }, [&](const Bounce&, const Bounce& b) {
              EXPECT_LT(hi(b), 1e-3) << "no side signal is left";
              EXPECT_NEAR(ratioDb(lo(b), lo(dry)), 0.0, 0.1);
          } } } },
        { "Guitar Amp", {
              { { { "presence", "60", 60.0, "60" }, { "master", "50", 50.0, "50" } }, [&](const Bounce&, const Bounce& b) { EXPECT_GT(lo(b), 0.01); } },
              { { { "master", "25", 25.0, "25" } }, [&](const Bounce& before, const Bounce& b) {
                    EXPECT_NEAR(ratioDb(lo(b), lo(before)), -12.04, 0.1) << "a master of 25 is 12 dB below 50";
                } },
          } },
        { "Bass Amp", { { { { "inputGain", "-3", -3.0, "-3.0 dB" }, { "mix", "0", 0.0, "0 %" }, { "gateThreshold", "-70", -70.0, "-70.0 dB" } },
                          [&](const Bounce&, const Bounce& b) { EXPECT_NEAR(ratioDb(lo(b), lo(dry)), 0.0, 0.1) << "no wet share plays the track as it is"; } } } },
    };

    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(addFromBrowser(view, c.name, c.name));
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
        const auto id = insertsOf(view)[0]["id"].toString();
        const auto engineValue = [&](const char* param) {
            return (double) pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + id + "'}"))["parameters"][param];
        };
        auto* w = openInsertWindow(*window, view, id);
        ASSERT_NE(w, nullptr);
        auto& page = *w->getContent()->webView;
        // The EQ opens on its curve; its list is a tab away.
        evaluateAndWait(page, "document.querySelector('[data-testid=face-tab-list]')?.click()");
        Bounce before = dry;
        for (const auto& step : c.steps)
        {
            for (const auto& t : step.typed)
            {
                const juce::String control = "document.querySelector('[data-param-id=\"" + juce::String(t.param) + "\"] [data-testid=param-"
                                             + (juce::String(t.text) == "click" ? "input" : "entry") + "]')";
                ASSERT_TRUE(pageSays(page, "!!" + control, 30000)) << t.param;
                if (juce::String(t.text) == "click")
                    evaluateAndWait(page, control + ".click()");
                else
                    evaluateAndWait(page, "{const e=" + control + ";e.value=" + juce::JSON::toString(t.text)
                                              + ";e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
                EXPECT_TRUE(pumpUntil([&] { return std::abs(engineValue(t.param) - t.engine) < 1e-4; }, 30000))
                    << t.param << ": the engine holds " << engineValue(t.param);
                if (*t.shown != 0)
                {
                    EXPECT_TRUE(pageSays(page, control + ".value===" + juce::JSON::toString(t.shown), 30000))
                        << t.param << " shows " << evaluateAndWait(page, control + ".value")->toString();
                }
            }
            const auto now = bounceMix(view);
            ASSERT_EQ(now.left.size(), dry.left.size());
            step.check(before, now);
            before = now;
        }
        photograph(*w, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile(juce::String("in-application-effect-") + juce::String(c.name).replaceCharacter(' ', '-') + ".png"));
        pageScriptResult(view, bridgeCallScript("inserts.delete", "{insertId:'" + id + "'}"));
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000));
    }
    window.reset();
}


// The designer's window sets its chain straight in the engine; the main
// page, which writes the session, used to keep the empty chain the insert
// was made with, so that the saved session opened again played dry; and an
// undone and redone add brought the designer back empty.
TEST(EffectsInApplication, AChainBuiltInTheDesignersWindowIsSavedHeardAfterOpeningAndBackAfterUndoAndRedo)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(sourceTrack(view, folder.file()).isNotEmpty());
    const auto level = [&] { return bounceMix(view).amplitude(false, 100, 0.2, 0.9); };
    const auto dry = level();
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(addFromBrowser(view, "FX Designer", "FX Designer"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    const auto id = insertsOf(view)[0]["id"].toString();
    ASSERT_TRUE(saveSession(view, "Designer", true));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 30000));

    // A block from the window: a gain module, set to -6 dB.
    const auto paramsShown = [&](webview::WebView& page) {
        return evaluateAndWait(page, "[...document.querySelectorAll('[data-testid=fx-param]')].map(e=>e.dataset.key+'='+e.value).join(',')")->toString();
    };
    {
        auto* w = openInsertWindow(*window, view, id);
        ASSERT_NE(w, nullptr);
        auto& page = *w->getContent()->webView;
        evaluateAndWait(page, "document.querySelector('[data-testid=fx-add-block]').click()");
        const juce::String gain = "document.querySelector('[data-testid=fx-param][data-key=gainDb]')";
        ASSERT_TRUE(pageSays(page, "!!" + gain, 30000));
        evaluateAndWait(page, "{const e=" + gain + ";e.value='-6';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
        ASSERT_TRUE(pageSays(page, gain + ".value==='-6'", 30000)) << paramsShown(page);
        photograph(*w, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-effect-designer.png"));
    }
    EXPECT_NEAR(ratioDb(level(), dry), -6.0, 0.05) << "the chain plays";
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=unsaved-marker]').hidden", 30000)) << "the chain is a change to save";

    // The chain is no step of its own: Ctrl+Z takes the designer away, and
    // Ctrl+Y brings it back with the chain it had.
    const auto chainHeld = [&] {
        const auto list = insertsOf(view);
        return list.size() == 1 && list[0]["parameters"]["chainJson"].toString().contains("gainDb");
    };
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Add FX Designer'", 30000));
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000));
    EXPECT_NEAR(ratioDb(level(), dry), 0.0, 0.05);
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'y',ctrlKey:true,bubbles:true}))");
    EXPECT_TRUE(pumpUntil(chainHeld, 30000)) << juce::JSON::toString(insertsOf(view));
    EXPECT_NEAR(ratioDb(level(), dry), -6.0, 0.05) << "the redone designer plays its chain";

    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 30000)) << "saved";
    const juce::File sessionFile(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
    EXPECT_TRUE(juce::JSON::toString(juce::JSON::parse(sessionFile)["inserts"]).contains("gainDb")) << "the saved insert holds the chain";
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true"));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 60000));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true"));
    EXPECT_NEAR(ratioDb(level(), dry), -6.0, 0.05) << "the opened session plays the chain";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", 30000)) << "opening it changed nothing";
    {
        auto* w = openInsertWindow(*window, view, id);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(pageSays(*w->getContent()->webView, "document.querySelector('[data-testid=fx-param][data-key=gainDb]')?.value==='-6'", 30000))
            << "the window shows " << paramsShown(*w->getContent()->webView);
    }

    // Deleted from the rack and undone: the chain comes back and plays.
    evaluateAndWait(view, "document.querySelector('[data-testid=insert-slot][data-insert-id=\"" + id + "\"] [data-testid=insert-delete]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=insert-delete-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=insert-delete-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000));
    EXPECT_NEAR(ratioDb(level(), dry), 0.0, 0.05);
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',ctrlKey:true,bubbles:true}))");
    EXPECT_TRUE(pumpUntil(chainHeld, 30000)) << juce::JSON::toString(insertsOf(view));
    EXPECT_NEAR(ratioDb(level(), dry), -6.0, 0.05) << "the chain plays again";
    window.reset();
}

// While a looped tone plays through the test device: the Utility's gain
// typed in its window and a designer's chain built in its own window (a new
// rack swapped in under the running audio) each change what the device plays.
TEST(EffectsInApplication, ValuesAndChainsChangedWhilePlayingAreHeardAtTheDevice)
{
    CapturedDevice device;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(CapturedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Tone',channelCount:2}"))["id"].toString();
    const auto tone = writeStereoWav(folder / "tone.wav", 48000.0, 24, 2 * 48000, [](int i) {
        return 0.25f * std::sin(2.0f * juce::MathConstants<float>::pi * 100.0f * (float) i / 48000.0f);
    });
    ASSERT_TRUE((bool) pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(tone.getFullPathName()) + ",clipId:'tone'}"))["success"]);
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'tone',startTicks:0,endTicks:3840}"));
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:3840}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1"));

    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(addFromBrowser(view, "Utility", "Utility"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
    const auto utilityId = insertsOf(view)[0]["id"].toString();
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("transport.getState"))["isPlaying"]; }, 30000));
    // Half a second played from a tenth of a second after now: past any ramp.
    const auto playedDb = [&] {
        device.restart();
        if (! pumpUntil([&] { return device.count() >= 4800; }, 30000))
            return 0.0;
        device.restart();
        if (! pumpUntil([&] { return device.count() >= 24000; }, 30000))
            return 0.0;
        return device.rmsDb();
    };
    const auto open = playedDb();
    EXPECT_NEAR(open, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 0.3) << "the tone plays through the Utility as it is";

    auto* utility = openInsertWindow(*window, view, utilityId);
    ASSERT_NE(utility, nullptr);
    evaluateAndWait(*utility->getContent()->webView, "{const e=" + entry("gain") + ";e.value='-12';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    ASSERT_TRUE(pumpUntil([&] {
        return (double) pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + utilityId + "'}"))["parameters"]["gain"] == -12.0;
    }, 30000));
    EXPECT_NEAR(playedDb(), open - 12.0, 0.3) << "the typed gain is heard";

    ASSERT_TRUE(addFromBrowser(view, "FX Designer", "FX Designer"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 2; }, 30000));
    juce::String designerId;
    const auto both = insertsOf(view);
    for (const auto& i : *both.getArray())
        if (i["pluginType"].toString() == "TARNVELLE_FX_DESIGNER")
            designerId = i["id"].toString();
    auto* designer = openInsertWindow(*window, view, designerId);
    ASSERT_NE(designer, nullptr);
    auto& page = *designer->getContent()->webView;
    evaluateAndWait(page, "document.querySelector('[data-testid=fx-add-block]').click()");
    const juce::String gain = "document.querySelector('[data-testid=fx-param][data-key=gainDb]')";
    ASSERT_TRUE(pageSays(page, "!!" + gain, 30000));
    EXPECT_NEAR(playedDb(), open - 12.0, 0.3) << "a block at 0 dB changes nothing";
    evaluateAndWait(page, "{const e=" + gain + ";e.value='-6';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    ASSERT_TRUE(pageSays(page, gain + ".value==='-6'", 30000));
    EXPECT_NEAR(playedDb(), open - 18.0, 0.3) << "the chain's gain is heard";
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    forgetChosenDevice(engine);
    window.reset();
}

// The designer's window stayed at the size of its first draw: from the third
// module on the chain ran past its bottom, which did not scroll. It grows
// with each module up to the screen's work area, and then its page scrolls to
// the last module's parameters.
TEST(EffectsInApplication, TheDesignersWindowGrowsWithItsModulesToTheWorkAreaAndThenScrolls)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(sourceTrack(view, folder.file()).isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(addFromBrowser(view, "FX Designer", "FX Designer"));
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    auto* w = openInsertWindow(*window, view, insertsOf(view)[0]["id"].toString());
    ASSERT_NE(w, nullptr);
    auto& page = *w->getContent()->webView;
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(w->getScreenBounds());
    ASSERT_NE(display, nullptr);
    const auto area = display->userArea;
    const auto modules = [&] { return (int) pageScriptResult(page, "return {n: document.querySelectorAll('[data-testid=fx-module]').length};")["n"]; };

    // Compressors (several parameters each), block after block of eight.
    std::vector<int> heights;
    for (int n = 1; n <= 16; ++n)
    {
        const auto before = w->getHeight();
        if (n % 8 == 1)
            evaluateAndWait(page, "document.querySelector('[data-testid=fx-add-block]').click()");
        else
            evaluateAndWait(page, "{const b=[...document.querySelectorAll('[data-testid=fx-block]')].pop();const t=b.querySelector('[data-testid=fx-module-type]');"
                                  "t.value='compressor';b.querySelector('[data-testid=fx-add-module]').click();}");
        ASSERT_TRUE(pumpUntil([&] { return modules() == n; }, 30000)) << n;
        // The window follows the page's request, or stays at the work area's size.
        pumpUntil([&] { return w->getHeight() > before; }, n == 1 ? 2000 : 10000);
        heights.push_back(w->getHeight());
        if (w->getScreenBounds().getBottom() >= area.getBottom() - 40 && w->getHeight() == before)
            break;
    }
    ASSERT_GE(heights.size(), 4u);
    for (size_t i = 2; i < heights.size() - 1; ++i)
        EXPECT_GT(heights[i], heights[i - 1]) << "module " << i + 1 << " grows the window";
    EXPECT_TRUE(area.contains(w->getScreenBounds())) << w->getScreenBounds().toString() << " inside " << area.toString();
    EXPECT_GT(w->getHeight(), area.getHeight() / 2) << "the window took the room the screen has";

    // Past the work area the page scrolls: the last module's parameters come into view.
    EXPECT_TRUE(pageSays(page, "(()=>{const b=document.querySelector('[data-testid=builtin-surface]');return b.scrollHeight>b.clientHeight+20;})()", 10000))
        << "the chain is taller than the window";
    const auto lastInView = pageScriptResult(page, "const b=document.querySelector('[data-testid=builtin-surface]');b.scrollTop=b.scrollHeight;"
                                                   "await new Promise(r=>requestAnimationFrame(r));"
                                                   "const p=[...document.querySelectorAll('[data-testid=fx-param]')].pop().getBoundingClientRect();"
                                                   "return {bottom:p.bottom,height:innerHeight,scrolled:b.scrollTop};");
    EXPECT_GT((double) lastInView["scrolled"], 0.0);
    EXPECT_LE((double) lastInView["bottom"], (double) lastInView["height"]) << juce::JSON::toString(lastInView);
    photograph(*w, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-effect-designer-long-chain.png"));
    window.reset();
}

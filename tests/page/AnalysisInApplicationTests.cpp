// Analysis and measurement from the page inside the real application on the
// virtual display, against fixtures whose answers are known: a click at 128
// BPM and a C major progression analysed from the region menu and the
// detected tempo applied; loudness of a ruler selection before and after a
// tempo change, mastering figures of a -23 LUFS file and of a 16-bit file
// clipped at both rails; Normalise after the region was lengthened; Warp to
// grid of the click in a slower session; keys and modes of generated music.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double twoPi = 6.283185307179586;

juce::String regionMenuAt(const juce::String& regionId)
{
    return "{const c=document.querySelector('[data-testid=lanes]');const r=c.getBoundingClientRect();"
           "const b=window.__tarnvelleRegions.waveBox('" + regionId + "');"
           "c.dispatchEvent(new MouseEvent('contextmenu',{bubbles:true,cancelable:true,button:2,clientX:r.left+b.x+b.w/2,clientY:r.top+b.y+b.h/2}));}";
}

juce::String text(webview::WebView& view, const juce::String& selector)
{
    return evaluateAndWait(view, "document.querySelector('" + selector + "')?.textContent ?? '(none)'")->toString();
}

juce::String notices(webview::WebView& view)
{
    return evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')")->toString();
}

// A region over a new clip of `file` on the track from `startMillis` to
// `endMillis`, once the page shows it.
bool regionOver(webview::WebView& view, const juce::String& trackId, const juce::File& file, const juce::String& id,
                int startMillis, int endMillis)
{
    pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(file.getFullPathName()) + ",clipId:'clip-" + id + "'}"));
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'clip-" + id + "',regionId:'" + id
                                                                  + "',startMillis:" + juce::String(startMillis) + ",endMillis:" + juce::String(endMillis) + "}"));
    return pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='" + id + "')", 10000);
}

// Chooses `testId` from the region's menu.
void fromRegionMenu(webview::WebView& view, const juce::String& regionId, const juce::String& testId)
{
    evaluateAndWait(view, regionMenuAt(regionId));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=" + testId + "]')", 10000)) << testId;
    evaluateAndWait(view, "document.querySelector('[data-testid=" + testId + "]').click()");
}

const juce::File artefacts { TARNVELLE_PAGE_ARTEFACTS };

// A bright tone (partials 1 to 8 at 1/n), as synthesizers and strings have:
// the fifth partial of each note sounds its major third.
double brightTone(double midiNote, double t)
{
    const auto f = 440.0 * std::pow(2.0, (midiNote - 69.0) / 12.0);
    double v = 0.0;
    for (int n = 1; n <= 8; ++n)
        v += std::sin(twoPi * f * n * t) / n;
    return v;
}

// Noise in -1..1 from the sample index alone.
double noiseAt(juce::int64 i)
{
    auto x = (juce::uint64) i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31, x *= 0xBF58476D1CE4E5B9ull, x ^= x >> 27;
    return (double) (x >> 11) / (double) (1ull << 53) * 2.0 - 1.0;
}
} // namespace

TEST(AnalysisInApplication, TempoAndKeyOfRegionsAreShownAsAnsweredAndTheTempoIsApplied)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    const double period = 60.0 / 128.0;
    const auto click = writeStereoWav(folder / "click 128.wav", 44100.0, 24, 44100 * 16, [=](int i) {
        const auto since = std::fmod((double) i / 44100.0, period);
        return since < 0.02 ? (float) (0.8 * std::exp(-since * 200.0) * std::sin(twoPi * 1000.0 * since)) : 0.0f;
    });
    // I - IV - V - I in C major, two seconds a chord, struck on every beat.
    const double chords[4][4] = { { 48, 60, 64, 67 }, { 53, 60, 65, 69 }, { 55, 59, 62, 67 }, { 48, 60, 64, 67 } };
    const auto progression = writeStereoWav(folder / "c major.wav", 44100.0, 24, 44100 * 16, [&](int i) {
        const auto t = (double) i / 44100.0;
        double v = 0.0;
        for (const auto note : chords[(i / 88200) % 4])
            v += std::sin(twoPi * 440.0 * std::pow(2.0, (note - 69.0) / 12.0) * t);
        return (float) (0.15 * v * std::exp(-2.0 * std::fmod(t, 0.5)));
    });
    ASSERT_TRUE(regionOver(view, trackId, click, "click", 0, 16000));
    ASSERT_TRUE(addAudioTrackFromPage(view, 2));
    const auto chordTrackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[1]["id"].toString();
    ASSERT_TRUE(regionOver(view, chordTrackId, progression, "chords", 0, 16000));
    dismissNotices(view);

    // The badge says the engine's tempo to a tenth; Set session tempo applies it.
    const auto answered = (double) pageScriptResult(view, bridgeCallScript("regions.analyzeAudio", "{regionId:'click',type:'tempo'}"), 60000)["bpm"];
    EXPECT_NEAR(answered, 128.0, 1.0);
    fromRegionMenu(view, "click", "menu-tempo-key");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=region-badge]')?.dataset.regionId==='click'", 60000)) << notices(view);
    EXPECT_TRUE(text(view, "[data-testid=region-badge-text]").startsWith(juce::String(std::round(answered * 10.0) / 10.0) + " BPM"))
        << text(view, "[data-testid=region-badge-text]");
    evaluateAndWait(view, "document.querySelector('[data-testid=badge-set-tempo]').click()");
    ASSERT_TRUE(pumpUntil([&] {
        return std::abs((double) pageScriptResult(view, bridgeCallScript("transport.getState"))["tempoBpm"] - answered) < 1.0e-6;
    }, 10000)) << juce::JSON::toString(pageScriptResult(view, bridgeCallScript("transport.getState")));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=tempo]').value==='128'", 10000));

    // Tempo and key, then key by halves, of the progression: C major throughout, named clearly.
    fromRegionMenu(view, "chords", "menu-tempo-key");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=region-badge]')?.dataset.regionId==='chords'", 60000)) << notices(view);
    EXPECT_TRUE(text(view, "[data-testid=region-badge-text]").contains("C major (confidence")) << text(view, "[data-testid=region-badge-text]");
    evaluateAndWait(view, "document.querySelector('[data-testid=badge-close]').click()");
    fromRegionMenu(view, "chords", "menu-key-halves");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=region-badge]')?.dataset.regionId==='chords'", 60000)) << notices(view);
    const auto halves = text(view, "[data-testid=region-badge-text]");
    EXPECT_TRUE(halves.startsWith("First half: C major (confidence") && halves.contains("; second half: C major (confidence")) << halves;
    photograph(*window, artefacts.getChildFile("in-application-key-by-halves.png"));
    window.reset();
}

TEST(AnalysisInApplication, MeasurementsOfASelectionFollowTheTempoAndFilesShowTheirFigures)
{
    TempFolder folder;
    const double minus23 = std::pow(10.0, -23.0 / 20.0);
    const auto lufsFile = writeStereoWav(folder / "minus 23.wav", 48000.0, 24, 48000 * 20, [=](int i) {
        return (float) (minus23 * std::sin(twoPi * 997.0 * i / 48000.0));
    });
    const auto clippedFile = writeStereoWav(folder / "clipped.wav", 44100.0, 16, 44100, [](int i) {
        return (i / 50) % 2 == 0 ? 1.0f : -1.0f;
    });
    const auto answerFile = folder / "answer";
    // The dialog answers whichever file the test names last.
    DialogAnswers answers(folder / "bin", answerFile);
    const auto zenity = (folder / "bin").getChildFile("zenity");
    zenity.replaceWithText("#!/bin/sh\ncat '" + answerFile.getFullPathName() + "'\n", false, false, "\n");
    zenity.setExecutePermission(true);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    // A stereo track, so that the levels reach the mix without a pan law.
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Sine',channelCount:2}"))["id"].toString();
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    // Silence, four seconds of a sine peaking at -20 dBFS from 2 s on, silence.
    const auto sine = writeStereoWav(folder / "sine.wav", 44100.0, 24, 44100 * 8, [](int i) {
        return i >= 88200 && i < 88200 * 3 ? (float) (0.1 * std::sin(twoPi * 1000.0 * i / 44100.0)) : 0.0f;
    });
    ASSERT_TRUE(regionOver(view, trackId, sine, "sine", 0, 8000));
    dismissNotices(view);

    // Shift and drag on the ruler over bar 2 (2 s to 4 s at 120 BPM).
    evaluateAndWait(view, "{const ruler=document.querySelector('[data-testid=ruler]');const r=ruler.getBoundingClientRect();const tl=window.__tarnvelleTimeline;"
                          "const ev=(type,t)=>ruler.dispatchEvent(new PointerEvent(type,{bubbles:true,cancelable:true,button:0,shiftKey:true,pointerId:1,clientX:r.left+tl.ticksToX(t),clientY:r.top+5}));"
                          "ev('pointerdown',3840);ev('pointermove',5000);ev('pointermove',7680);ev('pointerup',7680);}");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=selection-range]').dataset.endTicks==='7680'", 10000));

    const auto measureLoudness = [&] {
        evaluateAndWait(view, "document.querySelector('[data-testid=loudness-status]').textContent='';"
                              "document.querySelector('[data-testid=loudness-measure]').click()");
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=loudness-status]').textContent==='Measured.'", 60000))
            << text(view, "[data-testid=loudness-status]");
        return text(view, "[data-testid=loudness-row][data-track-id=\"" + trackId + "\"]");
    };
    evaluateAndWait(view, "document.querySelector('[data-testid=analysis-open]').click();"
                          "document.querySelector('[data-testid=loudness-track][data-track-id=\"" + trackId + "\"]').click();"
                          "{const s=document.querySelector('[data-testid=loudness-range]');s.value='selection';s.dispatchEvent(new Event('change'));}");
    // The whole bar holds the sine: -23 dBFS RMS, -20 dBFS peak.
    EXPECT_EQ(measureLoudness(), "SineIntegrated RMS -23.0 dBFSMaximum peak -20.0 dBFSClipped samples 0");
    // At 60 BPM the same bar is 4 s to 8 s, half of it sine: 3 dB less.
    pageScriptResult(view, bridgeCallScript("transport.setTempo", "{bpm:60}"));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=tempo]').value==='60'", 10000));
    EXPECT_EQ(measureLoudness(), "SineIntegrated RMS -26.0 dBFSMaximum peak -20.0 dBFSClipped samples 0");
    photograph(*window, artefacts.getChildFile("in-application-loudness-after-tempo.png"));

    // Mastering figures of files chosen in the desktop's dialog.
    const auto analyseFile = [&](const juce::File& file) {
        answerFile.replaceWithText(file.getFullPathName() + "\n");
        evaluateAndWait(view, "document.querySelector('[data-testid=mastering-figures]').replaceChildren();"
                              "document.querySelector('[data-testid=mastering-choose]').click()");
        EXPECT_TRUE(pageSays(view, "/SHA-256/.test(document.querySelector('[data-testid=mastering-figures]').textContent)", 60000))
            << text(view, "[data-testid=mastering-status]");
        return text(view, "[data-testid=mastering-figures]");
    };
    evaluateAndWait(view, "document.querySelector('[data-testid=analysis-tab-mastering]').click()");
    const auto loud = analyseFile(lufsFile);
    EXPECT_TRUE(loud.contains("Integrated loudness -23.0 LUFS (9.0 LU below -14 LUFS)")) << loud;
    EXPECT_TRUE(loud.contains("True peak -23.0 dBTP (within -1 dBTP)")) << loud;
    EXPECT_TRUE(loud.contains("20.00 s, 48000 Hz, 2 ch, 24-bit")) << loud;
    const auto clipped = analyseFile(clippedFile);
    EXPECT_TRUE(clipped.contains("Clipped samples 88200")) << clipped;
    EXPECT_TRUE(clipped.contains("(above the -1 dBTP ceiling)")) << clipped;
    window.reset();
}

// Normalise used the peak measured before the region was lengthened over a
// louder part, and raised that part 13 dB past full scale.
TEST(AnalysisInApplication, NormaliseMeasuresTheRegionAgainOnceItPlaysMoreOfItsClip)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    // Two seconds peaking at -20 dBFS, then two at -6 dBFS.
    const auto file = writeStereoWav(folder / "quiet then loud.wav", 44100.0, 24, 44100 * 4, [](int i) {
        return (float) ((i < 88200 ? 0.1 : 0.5) * std::sin(twoPi * 440.0 * i / 44100.0));
    });
    pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(file.getFullPathName()) + ",clipId:'ql'}"));
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'ql',regionId:'q1',startTicks:0,endMillis:2000}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='q1')", 10000));
    dismissNotices(view);

    const auto clipGain = [&] { return (double) engineRegion(view, "q1")["clipGain"]; };
    // The first bar only: its peak goes to -1 dBFS.
    evaluateAndWait(view, regionMenuAt("q1"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-normalise]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-normalise]').click()");
    ASSERT_TRUE(pumpUntil([&] { return clipGain() > 0.1; }, 30000)) << juce::JSON::toString(engineRegion(view, "q1"));
    EXPECT_NEAR(clipGain(), 19.0, 0.05);

    // Two bars through the inspector, then Normalise again: the loud part's peak goes to -1 dBFS.
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=region-inspector]').hidden", 10000));
    evaluateAndWait(view, "{const i=document.querySelector('[data-testid=inspector-length]');i.value='2|0|0';i.dispatchEvent(new Event('change'));}");
    ASSERT_TRUE(pumpUntil([&] { return (double) engineRegion(view, "q1")["end"]["millis"] > 3999.0; }, 10000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='q1'&&r.endMillis>3999)", 10000));
    evaluateAndWait(view, regionMenuAt("q1"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-normalise]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-normalise]').click()");
    ASSERT_TRUE(pumpUntil([&] { return clipGain() < 18.0; }, 30000)) << juce::JSON::toString(engineRegion(view, "q1"));
    EXPECT_NEAR(clipGain(), -1.0 - 20.0 * std::log10(0.5), 0.05);
    window.reset();
}

// Warp to grid of a 128 BPM click in a 120 BPM session renders it longer; the
// region used to keep its old length and cut off the last beats.
TEST(AnalysisInApplication, WarpToGridKeepsEveryBeatOfTheRegionAndUndoesAsOneStep)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    const double period = 60.0 / 128.0;
    const auto click = writeStereoWav(folder / "click 128.wav", 44100.0, 24, 44100 * 16, [=](int i) {
        const auto since = std::fmod((double) i / 44100.0, period);
        return since < 0.02 ? (float) (0.8 * std::exp(-since * 200.0) * std::sin(twoPi * 1000.0 * since)) : 0.0f;
    });
    ASSERT_TRUE(regionOver(view, trackId, click, "click", 0, 16000));
    dismissNotices(view);

    fromRegionMenu(view, "click", "menu-warp");
    ASSERT_TRUE(pumpUntil([&] { return engineRegion(view, "click")["clipId"].toString() != "clip-click"; }, 60000)) << notices(view);
    juce::var warped;
    // The warped clip lasts the click's 16 s at 120 BPM, and the region plays all of it.
    ASSERT_TRUE(pumpUntil([&] {
        warped = engineRegion(view, "click");
        return std::abs((double) warped["end"]["millis"] - (double) warped["clipDuration"]["millis"]) < 10.0;
    }, 10000)) << juce::JSON::toString(warped);
    EXPECT_NEAR((double) warped["clipDuration"]["millis"], 16000.0 * 128.0 / 120.0, 60.0) << juce::JSON::toString(warped);
    EXPECT_EQ((double) warped["start"]["millis"], 0.0);

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',code:'KeyZ',ctrlKey:true,bubbles:true}))");
    juce::var undone;
    ASSERT_TRUE(pumpUntil([&] {
        undone = engineRegion(view, "click");
        return undone["clipId"].toString() == "clip-click" && std::abs((double) undone["end"]["millis"] - 16000.0) < 1.0;
    }, 10000)) << juce::JSON::toString(undone);
    window.reset();
}

// Keys and modes of generated music, as the region's tempo and key and its
// key by halves read them. A minor arpeggios over their bass, with the
// harmonic-minor dominant (E with G#) in every round, were read as A major.
TEST(AnalysisInApplication, KeysAndModesOfGeneratedMusicReadRight)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();

    constexpr double rate = 44100.0, beat = 60.0 / 96.0, bar = 4.0 * beat;
    constexpr int frames = (int) (8 * bar * rate);
    using Chords = std::vector<std::vector<double>>;
    // Four bars repeated, a chord a bar: its notes as eighths over the root
    // below, struck on every beat.
    const auto arpeggios = [&](const Chords& chords, const std::vector<double>& bass) {
        return [=](int i) {
            const auto t = (double) i / rate;
            const auto b = (size_t) (t / bar) % chords.size();
            const auto inBar = std::fmod(t, bar), sinceEighth = std::fmod(t, beat / 2.0), sinceBeat = std::fmod(t, beat);
            const auto note = chords[b][(size_t) (inBar / (beat / 2.0)) % chords[b].size()];
            return (float) (0.12 * brightTone(note, sinceEighth) * std::exp(-4.0 * sinceEighth)
                            + 0.15 * brightTone(bass[b], t) * std::exp(-2.0 * sinceBeat));
        };
    };
    // Held chords: I - IV - I - V in E-flat major, a bar each.
    const auto strings = [&](int i) {
        const double chords[4][4] = { { 51, 63, 67, 70 }, { 56, 68, 72, 75 }, { 51, 63, 67, 70 }, { 58, 70, 74, 77 } };
        const auto t = (double) i / rate;
        double v = 0.0;
        for (const auto note : chords[(size_t) (t / bar) % 4])
            v += brightTone(note, t);
        return (float) (0.08 * v);
    };
    // A kick on 1 and 3, a noise snare on 2 and 4, hats on the eighths.
    const auto drums = [&](int i) {
        const auto t = (double) i / rate;
        const auto sinceBeat = std::fmod(t, beat), sinceEighth = std::fmod(t, beat / 2.0);
        const bool kick = (int) (std::fmod(t, bar) / beat) % 2 == 0;
        double v = kick ? 0.8 * std::exp(-9.0 * sinceBeat) * std::sin(twoPi * (45.0 * sinceBeat + 5.25 * (1.0 - std::exp(-20.0 * sinceBeat))))
                        : 0.5 * std::exp(-18.0 * sinceBeat) * noiseAt(i);
        v += 0.25 * std::exp(-60.0 * sinceEighth) * (noiseAt(i + 7) - noiseAt(i + 6));
        return (float) (0.6 * v);
    };

    struct Row
    {
        const char* what;
        std::function<float(int)> sample;
        const char* root; // as the region's analysis spells it, then the halves
        const char* halvesRoot;
        const char* quality;
        bool clear;
    };
    const Row rows[] = {
        { "A minor with its harmonic-minor dominant",
          arpeggios({ { 57, 60, 64, 69 }, { 62, 65, 69, 74 }, { 52, 56, 59, 64 }, { 57, 60, 64, 69 } }, { 45, 38, 40, 45 }), "A", "A", "minor", true },
        { "A minor without the raised seventh",
          arpeggios({ { 57, 60, 64, 69 }, { 62, 65, 69, 74 }, { 52, 55, 59, 64 }, { 57, 60, 64, 69 } }, { 45, 38, 40, 45 }), "A", "A", "minor", true },
        { "C minor with its harmonic-minor dominant",
          arpeggios({ { 60, 63, 67, 72 }, { 53, 56, 60, 65 }, { 55, 59, 62, 67 }, { 60, 63, 67, 72 } }, { 48, 41, 43, 48 }), "C", "C", "minor", true },
        { "G major", arpeggios({ { 55, 59, 62, 67 }, { 60, 64, 67, 72 }, { 62, 66, 69, 74 }, { 55, 59, 62, 67 } }, { 43, 36, 38, 43 }),
          "G", "G", "major", true },
        { "E-flat major strings", strings, "Eb", "D#", "major", true },
        { "a drum loop", drums, nullptr, nullptr, nullptr, false },
    };
    int n = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        const auto id = "key" + juce::String(++n);
        const auto file = writeStereoWav(folder / (id + ".wav"), rate, 24, frames, row.sample);
        ASSERT_TRUE(regionOver(view, trackId, file, id, 0, (int) (8 * bar * 1000.0)));
        const auto region = pageScriptResult(view, bridgeCallScript("regions.analyzeAudio", "{regionId:'" + id + "',type:'key'}"), 60000)["keySignature"];
        const auto halves = pageScriptResult(view, bridgeCallScript("tempo.analyzeKey", "{filePath:" + juce::JSON::toString(file.getFullPathName()) + "}"), 60000)["segments"];
        ASSERT_EQ(halves.size(), 2) << juce::JSON::toString(halves);
        for (const auto& [key, root] : { std::pair { region, row.root }, std::pair { halves[0], row.halvesRoot }, std::pair { halves[1], row.halvesRoot } })
        {
            EXPECT_EQ((bool) key["clear"], row.clear) << juce::JSON::toString(key);
            if (! row.clear)
                continue;
            EXPECT_EQ(key["root"].toString() + " " + key["quality"].toString(), juce::String(root) + " " + row.quality) << juce::JSON::toString(key);
        }
        pageScriptResult(view, bridgeCallScript("regions.delete", "{regionId:'" + id + "'}"));
    }

    // The badge of the first says so.
    const auto file = writeStereoWav(folder / "a minor.wav", rate, 24, frames, rows[0].sample);
    ASSERT_TRUE(regionOver(view, trackId, file, "aminor", 0, (int) (8 * bar * 1000.0)));
    dismissNotices(view);
    fromRegionMenu(view, "aminor", "menu-tempo-key");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=region-badge]')?.dataset.regionId==='aminor'", 60000)) << notices(view);
    EXPECT_TRUE(text(view, "[data-testid=region-badge-text]").contains(" · A minor (confidence")) << text(view, "[data-testid=region-badge-text]");
    photograph(*window, artefacts.getChildFile("in-application-a-minor-badge.png"));
    window.reset();
}

// A 128 BPM loop, a kick on every second beat and hats on the eighths,
// warped in a 120 BPM session: each kick of the rendered audio lands on the
// session's grid. The warp moved every detected beat (each up to a detection
// frame off) onto the grid from the first on, and left kicks up to 46 ms off;
// the warped region showed "No waveform".
TEST(AnalysisInApplication, WarpToGridPutsEveryKickOfASteadyLoopOnTheSessionsGrid)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    const auto trackId = pageScriptResult(view, bridgeCallScript("tracks.getAll"))[0]["id"].toString();
    ASSERT_EQ((double) pageScriptResult(view, bridgeCallScript("transport.getState"))["tempoBpm"], 120.0);

    constexpr double rate = 44100.0, beat = 60.0 / 128.0;
    constexpr int beats = 64;
    const auto loop = writeStereoWav(folder / "loop 128.wav", rate, 24, (int) std::lround(beats * beat * rate), [&](int i) {
        const auto t = (double) i / rate;
        const auto sinceBeat = std::fmod(t, beat), sinceEighth = std::fmod(t, beat / 2.0);
        const bool kick = (int) (t / beat) % 2 == 0;
        double v = kick ? 0.8 * std::exp(-9.0 * sinceBeat) * std::sin(twoPi * (45.0 * sinceBeat + 5.25 * (1.0 - std::exp(-20.0 * sinceBeat)))) : 0.0;
        v += 0.1 * std::exp(-60.0 * sinceEighth) * (noiseAt(i + 7) - noiseAt(i + 6));
        return (float) v;
    });
    ASSERT_TRUE(regionOver(view, trackId, loop, "loop", 0, (int) std::lround(beats * beat * 1000.0)));
    dismissNotices(view);

    fromRegionMenu(view, "loop", "menu-warp");
    ASSERT_TRUE(pumpUntil([&] { return engineRegion(view, "loop")["clipId"].toString() != "clip-loop"; }, 60000)) << notices(view);
    juce::var warped;
    ASSERT_TRUE(pumpUntil([&] {
        warped = engineRegion(view, "loop");
        return std::abs((double) warped["end"]["millis"] - (double) warped["clipDuration"]["millis"]) < 10.0;
    }, 10000)) << juce::JSON::toString(warped);
    EXPECT_EQ((double) warped["start"]["millis"], 0.0);
    EXPECT_NEAR((double) warped["clipDuration"]["millis"], beats * 500.0, 5.0) << juce::JSON::toString(warped);

    // The rendered clip the region now plays from its start.
    juce::File rendered;
    const auto clips = pageScriptResult(view, bridgeCallScript("clips.getAll"));
    if (const auto* list = clips.getArray())
        for (const auto& clip : *list)
            if (clip["id"].toString() == warped["clipId"].toString())
                rendered = juce::File(clip["url"].toString());
    ASSERT_TRUE(rendered.existsAsFile()) << rendered.getFullPathName();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(rendered));
    ASSERT_NE(reader, nullptr);
    juce::AudioBuffer<float> audio((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    // A kick's onset: the first sample above half its peak level after a
    // quarter of a second below it (the hats stay under it).
    std::vector<double> onsets;
    const auto at = reader->sampleRate;
    int quiet = (int) at;
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        if (std::abs(audio.getSample(0, i)) < 0.4f)
            ++quiet;
        else
        {
            if (quiet >= (int) (0.25 * at))
                onsets.push_back((double) i / at);
            quiet = 0;
        }
    }
    ASSERT_EQ(onsets.size(), (size_t) beats / 2) << juce::JSON::toString(warped);
    double worst = 0.0;
    for (size_t k = 0; k < onsets.size(); ++k)
    {
        // Kicks on every second beat of 120 BPM: a second apart.
        EXPECT_NEAR(onsets[k], (double) k, 0.005) << "kick " << k;
        worst = std::max(worst, std::abs(onsets[k] - (double) k));
    }
    std::cout << "worst kick off the grid: " << worst * 1000.0 << " ms\n";

    // The warped region draws its waveform.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.waveform('loop')==='peaks'", 30000))
        << evaluateAndWait(view, "window.__tarnvelleRegions.waveform('loop')")->toString();
    photograph(*window, artefacts.getChildFile("in-application-warped-loop.png"));
    window.reset();
}

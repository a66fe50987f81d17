// Bounces and measurements from the page inside the real application on the
// virtual display: a 4 s sine at bar 1 bounced through the dialog and saved
// through the desktop's save dialog (a fake zenity first on PATH), its digest
// and loudness checked against the file itself, track loudness per interval,
// a cancelled long bounce, and the beats of a click track drawn on its region;
// stems into a folder that holds a file of a stem's name, without track
// effects and cancelled; one track's range over the whole session; a bounce
// asked for while a take records; and renders that a full or read-only disk
// cannot hold.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <ebur128.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cmath>
#include <cstdlib>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// A stereo WAV at 44.1 kHz from a function of the sample index.
juce::File writeWav(const juce::File& file, int frames, const std::function<float(int)>& sample)
{
    return writeStereoWav(file, 44100.0, 24, frames, sample);
}

double integratedLufs(const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return NAN;
    const auto channels = (unsigned) reader->numChannels;
    auto* state = ebur128_init(channels, (unsigned long) reader->sampleRate, EBUR128_MODE_I);
    juce::AudioBuffer<float> buffer((int) channels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    std::vector<float> interleaved((size_t) buffer.getNumSamples() * channels);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (unsigned c = 0; c < channels; ++c)
            interleaved[(size_t) i * channels + c] = buffer.getSample((int) c, i);
    ebur128_add_frames_float(state, interleaved.data(), (size_t) buffer.getNumSamples());
    double lufs = NAN;
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

struct PathPrefix
{
    explicit PathPrefix(const juce::File& bin) : old(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        setenv("PATH", (bin.getFullPathName() + ":" + old).toRawUTF8(), 1);
    }
    ~PathPrefix() { setenv("PATH", old.toRawUTF8(), 1); }
    juce::String old;
};
} // namespace

TEST(PageInApplication, ASineBouncedFromThePageIsSavedMeasuredAndItsBeatsDrawn)
{
    TempFolder folder;
    const auto target = folder / "Saved mix.wav";
    const auto bin = folder / "bin";
    bin.createDirectory();
    // The desktop's save dialog answers with the target at once.
    const auto zenity = bin.getChildFile("zenity");
    zenity.replaceWithText("#!/bin/sh\nprintf '%s\\n' '" + target.getFullPathName() + "'\n",
                           false, false, "\n");
    zenity.setExecutePermission(true);
    PathPrefix path(bin);
    ::unsetenv("KDE_FULL_SESSION");

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // A stereo track, so that the sine reaches the mix without a pan law.
    const auto track = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Sine',channelCount:2}"));
    const auto trackId = track["id"].toString();
    ASSERT_TRUE(trackId.isNotEmpty()) << juce::JSON::toString(track);
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));

    const auto sine = writeWav(folder / "sine.wav", 4 * 44100, [](int i) {
        return 0.1f * std::sin(2.0f * juce::MathConstants<float>::pi * 1000.0f * (float) i / 44100.0f);
    });
    auto imported = pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(sine.getFullPathName()) + ",clipId:'sine'}"));
    ASSERT_TRUE((bool) imported["success"]) << juce::JSON::toString(imported);
    auto region = pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'sine',startTicks:0,endMillis:4000}"));
    ASSERT_TRUE(region["id"].toString().isNotEmpty()) << juce::JSON::toString(region);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1"));

    // The mix through the dialog: tail 0, saved where the dialog says.
    evaluateAndWait(view, "window.__mixProgress=[];tarnvelle.on('bounceMixProgress',d=>window.__mixProgress.push(d));"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-dialog]').hidden"));
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-tail]').value='0';document.querySelector('[data-testid=bounce-start]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=bounce-saved-path]')", 60000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    EXPECT_EQ(evaluateAndWait(view, "document.querySelector('[data-testid=bounce-rendered]').textContent")->toString(), "Rendered 4.00 s.");
    ASSERT_TRUE(target.existsAsFile());
    juce::FileInputStream saved(target);
    const auto sha = juce::SHA256(saved).toHexString();
    EXPECT_EQ(evaluateAndWait(view, "document.querySelector('[data-testid=bounce-saved-sha]').textContent")->toString(), "SHA-256 " + sha);

    // The saved file's mastering analysis agrees with libebur128.
    const auto analysed = pageScriptResult(view, bridgeCallScript("audio.analyzeFile", "{filePath:" + juce::JSON::toString(target.getFullPathName()) + ",expectedSha256:'" + sha + "'}"));
    ASSERT_TRUE(analysed.hasProperty("integratedLufs")) << juce::JSON::toString(analysed);
    EXPECT_NEAR((double) analysed["integratedLufs"], integratedLufs(target), 0.1);
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-analyse]').click()");
    EXPECT_TRUE(pageSays(view, "/LUFS/.test(document.querySelector('[data-testid=mastering-lufs]')?.textContent||'')", 30000));

    // Track loudness per 100 ms interval: -20 dB peak and -23 dB RMS in every full interval.
    const auto loud = pageScriptResult(view, bridgeCallScript("metering.measureTrackLoudness", "{trackIds:['" + trackId + "'],startTicks:0,endTicks:7680,intervalMs:100}"), 60000);
    const auto levels = loud["tracks"][0];
    ASSERT_TRUE(levels["rmsDb"].isArray()) << juce::JSON::toString(loud);
    for (int i = 0; i < 39; ++i)
    {
        EXPECT_NEAR((double) levels["peakDb"][i], -20.0, 0.1) << i;
        EXPECT_NEAR((double) levels["rmsDb"][i], -23.0, 0.1) << i;
    }

    // A 30-minute bounce (1,796 s of range at 120 BPM and a 4 s tail)
    // reports progress and is cancelled while it renders (silence renders
    // fast: minutes of it may pass between two of the timer's pushes).
    evaluateAndWait(view, "window.__mixProgress=[];window.__long=tarnvelle.call('bounce.mix',{endTicks:3448320,tailSeconds:4})");
    ASSERT_TRUE(pageSays(view, "window.__mixProgress.length>0&&window.__mixProgress.every(p=>p.totalSeconds===1800)", 30000))
        << evaluateAndWait(view, "JSON.stringify(window.__mixProgress)")->toString();
    const auto cancel = pageScriptResult(view, bridgeCallScript("bounce.cancel"), 60000);
    EXPECT_EQ(juce::JSON::toString(cancel, true), "{\"cancelled\": true, \"stopped\": true}");

    // Beats of a 120 BPM click track, drawn half a second apart.
    const auto click = writeWav(folder / "click.wav", 8 * 44100, [](int i) { return (i % 22050) < 441 ? 0.8f * std::sin((float) i) : 0.0f; });
    pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(click.getFullPathName()) + ",clipId:'click'}"));
    auto clickRegion = pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'click',startTicks:15360,endMillis:16000}"));
    const auto clickId = clickRegion["id"].toString();
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2"));
    pageScriptResult(view, "const r=window.__tarnvelleRegions.regions().find(x=>x.id==='" + clickId + "');"
                     "await window.__tarnvelleAnalysis.regionAnalysis.beats(r);", 120000);
    const auto beats = pageScriptResult(view, "return window.__tarnvelleAnalysis.beatTicks('" + clickId + "');");
    ASSERT_GE(beats.size(), 8) << juce::JSON::toString(beats);
    // Each beat lands within one analysis frame (about 23 ms, 45 ticks); on average they are 0.5 s apart.
    for (int i = 1; i < beats.size(); ++i)
        EXPECT_NEAR((double) beats[i] - (double) beats[i - 1], 960.0, 50.0) << i;
    const auto n = beats.size();
    EXPECT_NEAR(((double) beats[n - 1] - (double) beats[0]) / (n - 1), 960.0, 10.0);
    window.reset();
}

namespace
{
// The stems the bounce keeps for itself between the render and the copy.
juce::Array<juce::File> privateStems()
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory)
        .getChildFile("Tarnvelle Pro").getChildFile("Stems")
        .findChildFiles(juce::File::findFiles, false, "*");
}

// Track `name` with a one-second stereo sine of `peak` at bar 1.
juce::String sineTrack(webview::WebView& view, const juce::File& folder, const juce::String& name, float peak, float hz)
{
    const auto track = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'" + name + "',channelCount:2}"));
    const auto trackId = track["id"].toString();
    const auto wav = writeWav(folder.getChildFile(name + " source.wav"), 44100, [=](int i) {
        return peak * std::sin(2.0f * juce::MathConstants<float>::pi * hz * (float) i / 44100.0f);
    });
    const auto clipId = name.toLowerCase();
    pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'" + clipId + "'}"));
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + trackId + "',clipId:'" + clipId + "',startTicks:0,endMillis:1000}"));
    return trackId;
}

float peakOf(const juce::File& file, int& frames)
{
    int channels = 0;
    const auto samples = samplesOf(file, channels);
    frames = channels > 0 ? (int) samples.size() / channels : 0;
    float peak = 0.0f;
    for (auto s : samples)
        peak = std::max(peak, std::abs(s));
    return peak;
}

const juce::String startStems = "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}));"
                                "{const k=document.querySelector('[data-testid=bounce-kind]');k.value='stems';k.dispatchEvent(new Event('change'));"
                                "document.querySelector('[data-testid=bounce-tail]').value='0';"
                                "document.querySelector('[data-testid=bounce-start]').click();}";
} // namespace

// Stems used to be copied over files of the same name in the chosen folder
// without a word, and the rendered copies stayed in the temporary folder,
// so that the next bounce's stems came out as "Kick (1).wav".
TEST(PageBounceInApplication, StemsAskBeforeReplacingFilesInTheChosenFolderAndLeaveNoCopiesBehind)
{
    TempFolder folder;
    const auto out = folder / "Stems out";
    out.createDirectory();
    const auto ownKick = out.getChildFile("Kick.wav");
    ownKick.replaceWithText("the drummer's own take");
    DialogAnswers answers(folder / "bin", out);

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    sineTrack(view, folder.file(), "Kick", 0.1f, 100.0f);
    sineTrack(view, folder.file(), "Bass", 0.2f, 55.0f);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2"));
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===2"));

    // The folder holds a Kick.wav of the user's: the dialog asks, and nothing is copied meanwhile.
    evaluateAndWait(view, startStems);
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=bounce-replace]')", 60000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    EXPECT_TRUE(pageSays(view, "/Kick\\.wav/.test(document.querySelector('[data-testid=bounce-save-status]').textContent)"))
        << "the question names the file it would replace";
    EXPECT_EQ(ownKick.loadFileAsString(), "the drummer's own take");
    EXPECT_FALSE(out.getChildFile("Bass.wav").exists()) << "nothing is copied before the answer";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-stems-replace.png"));

    // Not replaced: the folder stays as it was, and the stems are gone.
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-keep]').click()");
    ASSERT_TRUE(pageSays(view, "/^Not saved/.test(document.querySelector('[data-testid=bounce-save-status]').textContent)", 30000));
    EXPECT_EQ(ownKick.loadFileAsString(), "the drummer's own take");
    EXPECT_FALSE(out.getChildFile("Bass.wav").exists());
    ASSERT_TRUE(pumpUntil([] { return privateStems().isEmpty(); }, 10000)) << privateStems()[0].getFullPathName();
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-done]').click()");

    // Again, replaced: each stem carries its own track, a second long.
    evaluateAndWait(view, startStems);
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=bounce-replace]')", 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-replace]').click()");
    ASSERT_TRUE(pageSays(view, "/^Copied 2 of 2 stems/.test(document.querySelector('[data-testid=bounce-save-status]').textContent)", 30000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    int frames = 0;
    EXPECT_NEAR(peakOf(ownKick, frames), 0.1f, 0.002f);
    EXPECT_EQ(frames, 44100);
    EXPECT_NEAR(peakOf(out.getChildFile("Bass.wav"), frames), 0.2f, 0.002f);
    EXPECT_EQ(frames, 44100);
    EXPECT_EQ(out.findChildFiles(juce::File::findFiles, false, "*").size(), 2) << "no \"(1)\" copies";
    ASSERT_TRUE(pumpUntil([] { return privateStems().isEmpty(); }, 10000)) << privateStems()[0].getFullPathName();
    window.reset();
}

// A mix whose last part found the renders folder's disk full used to be
// reported as rendered and offered for saving, its end missing: the file's
// writer lost the part it still held when it was closed.
TEST(PageBounceInApplication, AMixTheDiskCannotHoldIsReportedAsNotRenderedAndLeavesNothing)
{
    TempFolder folder;
    const auto saved = folder / "Mix.wav";
    DialogAnswers answers(folder / "bin", folder.file(), saved);
    const auto renders = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Tarnvelle Pro").getChildFile("Renders");
    ASSERT_TRUE(renders.createDirectory());

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // 3.7 s of 24-bit stereo at 44.1 kHz: 979,124 bytes.
    const auto track = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Sine',channelCount:2}"));
    const auto sine = writeWav(folder / "sine.wav", 3 * 44100 + 30870, [](int i) { return 0.1f * std::sin((float) i * 0.05f); });
    pageScriptResult(view, bridgeCallScript("clips.import", "{filePath:" + juce::JSON::toString(sine.getFullPathName()) + ",clipId:'sine'}"));
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + track["id"].toString() + "',clipId:'sine',startTicks:0,endMillis:3700}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1"));

    // The loop: 198,450 frames, of which the normalised copy's writer still
    // holds the last 11,052 bytes when it closes.
    pageScriptResult(view, bridgeCallScript("transport.setLoop", "{startTicks:0,endTicks:8640}"));
    struct Case
    {
        const char* options;
        const char* why;
        const char* said;
        const char* range = "session";
        bool normalise = false;
    };
    const Case cases[] = {
        // The writer's last 256 KiB do not fit: every earlier piece did.
        { "size=900k", "the end does not fit", "Renders: the disk is full." },
        { "size=300k", "full half-way", "Renders: the disk is full." },
        { "ro,size=2m", "read-only", "No writable folder is available for the bounced audio" },
        // Room for the render (291 pages) and all of its normalised copy but its last 11,052 bytes (290 pages).
        { "size=2324k", "the normalised copy's end does not fit", "Failed to normalize rendered file", "loop", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        saved.deleteFile();
        if (::mount("tmpfs", renders.getFullPathName().toRawUTF8(), "tmpfs", 0, c.options) != 0)
            GTEST_SKIP() << "cannot mount a small file system here";
        struct Unmount { juce::File at; ~Unmount() { ::umount2(at.getFullPathName().toRawUTF8(), MNT_DETACH); } } unmount { renders };

        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}));"
                              "document.querySelector('[data-testid=bounce-tail]').value='0';"
                              "document.querySelector('[data-testid=bounce-range]').value='" + juce::String(c.range) + "';"
                              "document.querySelector('[data-testid=bounce-normalize]').checked=" + juce::String(c.normalise ? "true" : "false") + ";"
                              "document.querySelector('[data-testid=bounce-start]').click()");
        ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-error]').hidden"
                                   "||!document.querySelector('[data-testid=bounce-result]').hidden", 60000));
        EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-error]').hidden", 0))
            << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=bounce-error]').textContent.includes(" + juce::JSON::toString(juce::String(c.said)) + ")", 0))
            << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-error]').textContent")->toString();
        if (juce::String(c.why) == "the end does not fit")
            photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-bounce-disk-full.png"));
        EXPECT_TRUE(pumpUntil([&] { return renders.findChildFiles(juce::File::findFiles, false, "*").isEmpty(); }, 10000))
            << "no half file, no empty name, no render that is not offered: " << renders.findChildFiles(juce::File::findFiles, false, "*")[0].getFileName();
        EXPECT_FALSE(saved.exists());
        evaluateAndWait(view, "document.querySelector('[data-testid=bounce-close]').click()");
    }
    window.reset();
}

// One track's range over the whole session used to be refused with
// "Invalid bounce range": the session's range reached the engine as 0 to 0,
// which only the mix and the stems read as the whole session.
TEST(PageBounceInApplication, OneTracksRangeOverTheWholeSessionHoldsThatTrackAlone)
{
    TempFolder folder;
    const auto saved = folder / "Bass.wav";
    DialogAnswers answers(folder / "bin", folder.file(), saved);

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    sineTrack(view, folder.file(), "Kick", 0.1f, 100.0f);
    const auto bass = sineTrack(view, folder.file(), "Bass", 0.2f, 55.0f);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2"));
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===2"));

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}));"
                          "{const k=document.querySelector('[data-testid=bounce-kind]');k.value='track';k.dispatchEvent(new Event('change'));"
                          "document.querySelector('[data-testid=bounce-track]').value='" + bass + "';}");
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=bounce-range]').value==='session'", 0));
    // Shown: laid out and not kept unseen (the dialog keeps the room of the choices a kind does not use).
    const juce::String shown = "((e)=>e.getClientRects().length>0&&getComputedStyle(e).visibility!=='hidden')";
    EXPECT_TRUE(pageSays(view, "!" + shown + "(document.querySelector('[data-testid=bounce-tail]').closest('label'))", 0))
        << "a track's range keeps its own tail: the dialog offers none";
    EXPECT_TRUE(pageSays(view, shown + "(document.querySelector('[data-testid=bounce-stem-options]'))"
                               "&&" + shown + "(document.querySelector('[data-testid=bounce-masterEffects]').closest('label'))", 0))
        << "the effects it renders with are shown";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-bounce-track.png"));
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-start]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=bounce-saved-path]')", 60000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();

    // The bass alone, from the session's start: a second of it, then its tail.
    int channels = 0;
    const auto samples = samplesOf(saved, channels);
    ASSERT_EQ(channels, 2);
    const auto frames = (int) samples.size() / 2;
    EXPECT_EQ(frames, 6 * 44100) << "the region's second and the five seconds a track's range keeps";
    float peak = 0.0f, after = 0.0f;
    for (int i = 0; i < frames; ++i)
        (i < 44100 ? peak : after) = std::max(i < 44100 ? peak : after, std::abs(samples[(size_t) i * 2]));
    EXPECT_NEAR(peak, 0.2f, 0.002f) << "the bass, without the kick";
    EXPECT_LT(after, 1.0e-4f);
    EXPECT_NEAR(std::abs(samples[2 * 441]), 0.2f * std::abs(std::sin(2.0f * juce::MathConstants<float>::pi * 55.0f * 441.0f / 44100.0f)), 0.002f)
        << "it starts where the session starts";
    window.reset();
}

// Stems without their track effects used to leave out what makes a track's
// sound: an instrument's stem failed with "Didn't find any audio to render",
// and a stereo track's pan was dropped.
TEST(PageBounceInApplication, StemsWithoutTrackEffectsKeepInstrumentsAndPans)
{
    TempFolder folder;
    const auto out = folder / "Stems out";
    out.createDirectory();
    DialogAnswers answers(folder / "bin", out);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    // The built-in synth on an instrument track, one note in a region of one bar.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 60000));
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));"
                          "document.querySelector('[data-testid=browser-add-instrument-track]').click();}");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("inserts.getAll")).size() == 1; }, 60000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1"));
    evaluateAndWait(view, doubleClickLane("0"));
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("regions.getAll")).size() == 1; }, 60000));
    const auto part = pageScriptResult(view, bridgeCallScript("regions.getAll"))[0]["id"].toString();
    pageScriptResult(view, bridgeCallScript("regions.setMidiNotes", "{regionId:'" + part + "',midiNotes:[{pitch:60,startTicks:0,durationTicks:960,velocity:100}]}"));

    // A stereo track panned hard left, both of its channels.
    const auto left = sineTrack(view, folder.file(), "Left", 0.2f, 220.0f);
    for (const auto* channel : { "0", "1" })
        pageScriptResult(view, bridgeCallScript("tracks.setPan", "{trackId:'" + left + "',pan:-1,channelIndex:" + channel + "}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2"));
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===2"));

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}));"
                          "{const k=document.querySelector('[data-testid=bounce-kind]');k.value='stems';k.dispatchEvent(new Event('change'));"
                          "document.querySelector('[data-testid=bounce-trackEffects]').checked=false;"
                          "for(const c of document.querySelectorAll('[data-testid=bounce-stem-track]'))c.checked=true;"
                          "document.querySelector('[data-testid=bounce-tail]').value='0';"
                          "document.querySelector('[data-testid=bounce-start]').click();}");
    ASSERT_TRUE(pageSays(view, "/^(Copied|Rendered 0)/.test(document.querySelector('[data-testid=bounce-save-status]')?.textContent||'')", 60000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    EXPECT_TRUE(pageSays(view, "/^Copied 2 of 2 stems/.test(document.querySelector('[data-testid=bounce-save-status]').textContent)", 0))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();

    int frames = 0;
    const auto synth = out.getChildFile(pageScriptResult(view, bridgeCallScript("tracks.getAll"))[1]["name"].toString() + ".wav");
    EXPECT_GT(peakOf(synth, frames), 0.01f) << synth.getFileName() << ": the instrument plays";
    int channels = 0;
    const auto panned = samplesOf(out.getChildFile("Left.wav"), channels);
    ASSERT_EQ(channels, 2);
    float leftPeak = 0.0f, rightPeak = 0.0f;
    for (size_t i = 0; i + 1 < panned.size(); i += 2)
    {
        leftPeak = std::max(leftPeak, std::abs(panned[i]));
        rightPeak = std::max(rightPeak, std::abs(panned[i + 1]));
    }
    EXPECT_GT(leftPeak, 0.1f);
    EXPECT_LT(rightPeak, 1.0e-4f) << "panned hard left";
    window.reset();
}

// A bounce asked for while a take recorded used to stop the transport and
// throw the take away (its file deleted): it is refused until the take ends.
TEST(PageBounceInApplication, ABounceAskedForWhileATakeRecordsIsRefusedAndTheTakeIsKept)
{
    static constexpr const char* deviceType = "Paced Bounce Loopback";
    PacedTestDevice device({ deviceType, "Loop", 480 });
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(deviceType); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto state = [&] { return pageScriptResult(view, bridgeCallScript("transport.getState")); };

    // Something to bounce, and a take track on the device's input, in a saved
    // session, armed and recording.
    sineTrack(view, folder.file(), "Sine", 0.1f, 440.0f);
    const auto take = pageScriptResult(view, bridgeCallScript("tracks.create", "{type:'audio',name:'Vox',channelCount:2}"))["id"].toString();
    const juce::String row = "document.querySelector('.track-row[data-track-id=\"" + take + "\"]')";
    ASSERT_TRUE(pageSays(view, "!!" + row + "&&[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000));
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    pageScriptResult(view, bridgeCallScript("tracks.setMute", "{trackId:'" + take + "',muted:true}"));
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session-as]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Take and bounce';document.querySelector('[data-testid=dialog-ok]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('/Take and bounce.tvs')", 30000));
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) pageScriptResult(view, bridgeCallScript("tracks.getById", "{trackId:'" + take + "'}"))["isArmed"]; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(pumpUntil([&] { const auto s = state(); return (bool) s["isRecording"] && (double) s["position"]["millis"] >= 1000.0; }, 30000));

    // Bounce: refused, said, and the take goes on.
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}));"
                          "document.querySelector('[data-testid=bounce-start]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-error]').hidden", 30000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    EXPECT_EQ(evaluateAndWait(view, "document.querySelector('[data-testid=bounce-error]').textContent")->toString(),
              "A recording is running; stop it before bouncing.");
    EXPECT_TRUE((bool) state()["isRecording"]) << "the take records on";
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-close]').click()");

    // Stopped: the take is a region of its track.
    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) state()["isRecording"]; }, 30000));
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.trackId==='" + take + "')", 30000)) << "the take was kept";
    forgetChosenDevice(engine);
    window.reset();
}

// Stems a cancelled bounce had already rendered used to stay in the engine's
// own folder, so that the next bounce's stems came out as "First (1).wav".
TEST(PageBounceInApplication, ACancelledStemsBounceLeavesNoStemsBehind)
{
    TempFolder folder;
    DialogAnswers answers(folder / "bin", folder.file());
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // A quarter of an hour long, so that the second stem is still rendering
    // when the cancel its first progress sets off arrives.
    sineTrack(view, folder.file(), "First", 0.1f, 100.0f);
    const auto second = sineTrack(view, folder.file(), "Second", 0.1f, 200.0f);
    pageScriptResult(view, bridgeCallScript("regions.create", "{trackId:'" + second + "',clipId:'second',startTicks:1728000,endTicks:1729920}"));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===3"));
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===2"));

    evaluateAndWait(view, "window.__firstDone=null;tarnvelle.on('bounceProgress',d=>{if(d.currentTrackIndex===1&&window.__firstDone===null){"
                          "window.__firstDone=true;"
                          "document.querySelector('[data-testid=bounce-cancel]').click();}});"
                          "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',ctrlKey:true,bubbles:true}));"
                          "{const k=document.querySelector('[data-testid=bounce-kind]');k.value='stems';k.dispatchEvent(new Event('change'));"
                          "for(const c of document.querySelectorAll('[data-testid=bounce-stem-track]'))c.checked=true;"
                          "document.querySelector('[data-testid=bounce-bitDepth]').value='16';"
                          "document.querySelector('[data-testid=bounce-tail]').value='0';"
                          "document.querySelector('[data-testid=bounce-start]').click();}");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=bounce-error]').hidden", 60000));
    EXPECT_EQ(evaluateAndWait(view, "document.querySelector('[data-testid=bounce-error]').textContent")->toString(), "Bounce cancelled.")
        << "cancelled while the second stem rendered";
    EXPECT_TRUE(pumpUntil([] { return privateStems().isEmpty(); }, 10000)) << privateStems()[0].getFileName();
    window.reset();
}

TEST(PageBounceInApplication, TheDialogKeepsItsSizeOffersOnlyTracksThatSoundTicksNoneAndClosesByItsKeys)
{
    TempFolder folder;
    const auto saved = folder / "Mix out.wav";
    DialogAnswers answers(folder / "bin", folder.file(), saved);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    // An audio track, the synth on an instrument track from the browser (which
    // says what its button needs while nothing is chosen) and an instrument
    // track with no instrument, which plays nothing.
    const auto vox = sineTrack(view, folder.file(), "Vox", 0.2f, 220.0f);
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-plugin-type=SYNTH]')", 60000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=browser-add-instrument-track]').disabled"
                               "&&document.querySelector('[data-testid=browser-add-instrument-hint]').getClientRects().length>0"
                               "&&document.querySelector('[data-testid=browser-add-instrument-hint]').textContent==='Choose an instrument in the list first.'"));
    evaluateAndWait(view, "{const row=document.querySelector('[data-plugin-type=SYNTH]');for(const t of ['pointerdown','pointerup'])row.dispatchEvent(new PointerEvent(t,{button:0,bubbles:true}));}");
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=browser-add-instrument-track]').disabled"
                               "&&document.querySelector('[data-testid=browser-add-instrument-hint]').getClientRects().length===0"));
    evaluateAndWait(view, "document.querySelector('[data-testid=browser-add-instrument-track]').click()");
    ASSERT_TRUE(pumpUntil([&] { return pageScriptResult(view, bridgeCallScript("inserts.getAll")).size() == 1; }, 60000));
    const auto synthTrack = pageScriptResult(view, bridgeCallScript("inserts.getAll"))[0]["trackId"].toString();
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=add-instrument-track]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===3"));
    // The audio track selected, as a click on its row (or its Solo) selects it.
    evaluateAndWait(view, "document.querySelector('[data-testid=track-row]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=track-row]').classList.contains('selected')"));

    const juce::String ctrlB = "(document.activeElement||document.body).dispatchEvent(new KeyboardEvent('keydown',{key:'b',code:'KeyB',ctrlKey:true,bubbles:true,cancelable:true}))";
    const juce::String openKeys = "document.dispatchEvent(new KeyboardEvent('keydown',{key:'b',code:'KeyB',ctrlKey:true,bubbles:true,cancelable:true}))";
    const juce::String shown = "!document.querySelector('[data-testid=bounce-dialog]').hidden";
    evaluateAndWait(view, openKeys);
    ASSERT_TRUE(pageSays(view, shown));
    const juce::String bounceButton = "JSON.stringify(document.querySelector('[data-testid=bounce-start]').getBoundingClientRect())";
    const auto atMix = pageScriptResult(view, "return [" + bounceButton + "];")[0].toString();
    for (const juce::String kind : { "stems", "track", "mix" })
    {
        SCOPED_TRACE(kind);
        evaluateAndWait(view, "{const k=document.querySelector('[data-testid=bounce-kind]');k.value='" + kind + "';k.dispatchEvent(new Event('change'));}");
        EXPECT_EQ(pageScriptResult(view, "return [" + bounceButton + "];")[0].toString(), atMix) << "the Bounce button stays where it was";
        if (kind == "stems")
        {
            // The audio track and the synth's, none ticked (the hint's every audio track).
            const auto offered = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=bounce-stem-track]')].map(c=>c.value+(c.checked?' ticked':''));");
            EXPECT_EQ(juce::JSON::toString(offered, true), juce::JSON::toString(juce::Array<juce::var> { vox, synthTrack }, true));
        }
    }
    // The Normalise box beside its word.
    const auto gap = pageScriptResult(view, "const c=document.querySelector('[data-testid=bounce-normalize]');const t=[...c.parentElement.childNodes].find(n=>n.nodeType===3&&n.textContent.trim());"
                                            "const range=document.createRange();range.selectNodeContents(t);return [range.getBoundingClientRect().left-c.getBoundingClientRect().right];")[0];
    EXPECT_LT((double) gap, 12.0) << "pixels between the box and its word";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-bounce-dialog.png"));

    // Ctrl+B, pressed in the dialog, closes it.
    evaluateAndWait(view, ctrlB);
    ASSERT_TRUE(pageSays(view, "!(" + shown + ")", 10000));

    // A mix bounced and saved: Escape closes the result.
    evaluateAndWait(view, openKeys);
    ASSERT_TRUE(pageSays(view, shown));
    evaluateAndWait(view, "document.querySelector('[data-testid=bounce-start]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=bounce-saved-path]')", 60000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=bounce-dialog]').textContent")->toString();
    EXPECT_TRUE(saved.existsAsFile());
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=bounce-dialog]').contains(document.activeElement)")) << "the keyboard is in the dialog";
    evaluateAndWait(view, "(document.activeElement||document.body).dispatchEvent(new KeyboardEvent('keydown',{key:'Escape',code:'Escape',bubbles:true,cancelable:true}))");
    EXPECT_TRUE(pageSays(view, "!(" + shown + ")", 10000));
    window.reset();
}

// Sessions that tell the truth, inside the real application: the title
// marks changes not in the file and follows Save As at once, a kept copy that
// differs from its file is said and both are offered at the next start, a
// track with regions is deleted only once asked, and a session using every
// saved field renders the same and writes the same document after it is
// opened again in a new process. Work is not lost: a missing audio file stays
// named when the session is saved, an edit made just before the process is
// killed comes back, a save to a full or read-only disk says so and leaves the
// file whole, a take still recording is not saved half made (nor thrown away
// by a quit), a session too large for the page's storage is kept in a file,
// changes the user chose not to save stay away at the next start, a change
// made while a save writes stays unsaved, and the count-in comes back as it
// was saved.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"

#include "tests/support/ChildRole.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include <sys/mount.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::String call(webview::WebView& view, const juce::String& method, const juce::String& params = "{}", int timeoutMs = 30000)
{
    return juce::JSON::toString(pageScriptResult(view, bridgeCallScript(method, params), timeoutMs), true);
}

juce::var callVar(webview::WebView& view, const juce::String& method, const juce::String& params = "{}", int timeoutMs = 30000)
{
    return pageScriptResult(view, bridgeCallScript(method, params), timeoutMs);
}

bool markerShown(webview::WebView& view, int timeoutMs = 10000)
{
    return pageSays(view, "!document.querySelector('[data-testid=unsaved-marker]').hidden", timeoutMs);
}

bool markerHidden(webview::WebView& view, int timeoutMs = 10000)
{
    return pageSays(view, "document.querySelector('[data-testid=unsaved-marker]').hidden", timeoutMs);
}

juce::String title(webview::WebView& view)
{
    return pageScriptResult(view, "return [document.querySelector('[data-testid=session-name]').textContent];")[0].toString();
}

double faderOf(webview::WebView& view, const juce::String& trackId)
{
    return (double) callVar(view, "tracks.getById", "{trackId:'" + trackId + "'}")["faderGain"];
}
} // namespace

TEST(SessionsInApplication, TheTitleMarksUnsavedChangesAndTheNextStartOffersTheRecoveredCopyOrTheFile)
{
    juce::String trackId;
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
        EXPECT_TRUE(markerHidden(view)) << "a new, empty session has nothing to save";

        ASSERT_TRUE(addAudioTrackFromPage(view, 1));
        trackId = callVar(view, "tracks.getAll")[0]["id"].toString();
        EXPECT_TRUE(markerShown(view)) << "a track added from the page is not in any file";

        // Save as names the window at once, and the mark goes.
        ASSERT_TRUE(saveSession(view, "Truth", true));
        EXPECT_EQ(title(view), "Truth");
        EXPECT_TRUE(markerHidden(view));

        // The fader moved from the mixer is a change like any other.
        evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
        evaluateAndWait(view, "{const f=document.querySelector('[data-testid=strip][data-track-id=\"" + trackId + "\"] [data-testid=fader]');"
                              "f.focus();f.dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowDown',bubbles:true}));}");
        ASSERT_TRUE(pumpUntil([&] { return std::abs(faderOf(view, trackId) + 1.0) < 0.01; }, 30000)) << "the engine's fader moved";
        EXPECT_TRUE(markerShown(view));
        // The kept copy holds the change before the window goes.
        ASSERT_TRUE(pageSays(view, "(localStorage.getItem('tarnvelle.session.v1')||'').includes('\"gainDb\":-1')"
                                   "&&localStorage.getItem('tarnvelle.session.v1.unsaved')==='1'", 30000));
        window.reset();
    }

    // The next start opens the kept copy, says that it differs from the file and offers both.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=choice-recovered]')", 30000)) << "the recovered copy is offered";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=choice-dialog]').textContent.includes('Truth.tvs')"));
    EXPECT_NEAR(faderOf(view, trackId), -1.0, 0.01) << "the recovered changes are open";
    EXPECT_TRUE(markerShown(view));
    EXPECT_EQ(title(view), "Truth");
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-recovered-copy.png"));

    // The saved file instead: the engine holds what the file holds, and nothing is unsaved.
    evaluateAndWait(view, "document.querySelector('[data-testid=choice-file]').click()");
    ASSERT_TRUE(pumpUntil([&] { return std::abs(faderOf(view, trackId)) < 0.01; }, 30000)) << "the file's fader";
    EXPECT_TRUE(markerHidden(view));
    EXPECT_EQ(title(view), "Truth");
    window.reset();
}

TEST(SessionsInApplication, ATrackWithRegionsIsDeletedOnlyOnceAskedAndClosingAndQuittingOfferToSave)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto trackId = trackWithToneRegion(view, folder.file(), 44100.0, 16);
    ASSERT_TRUE(trackId.isNotEmpty());

    const auto tracks = [&] { return callVar(view, "tracks.getAll").size(); };
    const juce::String deleteButton = "document.querySelector('[data-testid=track-row][data-track-id=\"" + trackId + "\"] [data-testid=delete]').click()";
    evaluateAndWait(view, deleteButton);
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=track-delete-dialog]')")) << "asked first";
    evaluateAndWait(view, "document.querySelector('[data-testid=track-delete-cancel]').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=track-delete-dialog]')"));
    EXPECT_EQ(tracks(), 2) << "cancelled: the track and its region stay";
    EXPECT_EQ(callVar(view, "regions.getAll").size(), 1);

    // The quit question offers to save, and Cancel keeps everything.
    evaluateAndWait(view, "document.querySelector('.win-close').click()");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=quit-dialog]').hidden"));
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=quit-save]').hidden"
                               "&&document.querySelector('[data-testid=quit-confirm]').textContent==='Quit without saving'"));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-quit-unsaved.png"));
    evaluateAndWait(view, "document.querySelector('[data-testid=quit-cancel]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-dialog]').hidden"));

    // Closing the session asks about the unsaved changes before anything closes.
    evaluateAndWait(view, "document.querySelector('[data-testid=close-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=choice-dialog]')"));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=picker]').hidden"));
    evaluateAndWait(view, "document.querySelector('[data-testid=choice-cancel]').click()");
    EXPECT_EQ(tracks(), 2) << "the session stays open";

    evaluateAndWait(view, deleteButton);
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=track-delete-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=track-delete-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return tracks() == 1; }, 30000)) << "confirmed: only the master is left";
    EXPECT_EQ(callVar(view, "regions.getAll").size(), 0);
    window.reset();
}

namespace
{
// The child's part: opening the session it is given, bouncing it and saving it again.
juce::String childSession()
{
    const char* path = std::getenv("TARNVELLE_REOPEN_SESSION");
    return path != nullptr ? juce::String(path) : juce::String();
}

// A bounce of the session's first bars in 32-bit float, copied to `to`.
void bounceTo(webview::WebView& view, const juce::File& to, double endTicks)
{
    const auto bounced = callVar(view, "bounce.mix", "{startTicks:0,endTicks:" + juce::String(endTicks) + ",sampleRate:44100,bitDepth:32,tailSeconds:1}", 180000);
    ASSERT_TRUE((bool) bounced["success"]) << juce::JSON::toString(bounced);
    ASSERT_TRUE(juce::File(bounced["filePath"].toString()).copyFileTo(to));
}

// Waits until an opened session's inserts are all made.
bool insertsMade(webview::WebView& view, int count)
{
    return pumpUntil([&] {
        const auto all = callVar(view, "inserts.getAll");
        return all.isArray() && all.size() == count;
    }, 60000);
}

constexpr double bounceEndTicks = 4 * 3840.0;
constexpr int insertCount = 3;
} // namespace

// Run by SessionsInApplication in a new process: reopens, bounces and saves
// the session it is given.
TARNVELLE_CHILD_ROLE(SessionsReopenBounceAndSave)
{
    const auto path = childSession();
    ASSERT_TRUE(path.isNotEmpty()) << "the parent names the session";
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    // Opened as a user opens a file: the desktop's chooser (a fake zenity
    // first on the PATH the parent gave) answers with the session's path.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(path)
                                   + "&&document.querySelector('[data-testid=hydration]').hidden", 120000));
    ASSERT_TRUE(insertsMade(view, insertCount));
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].warning,[data-testid=notice].error').length>0", 200))
        << evaluateAndWait(view, "[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')")->toString();
    EXPECT_TRUE(markerHidden(view)) << "a session just opened holds what its file holds";
    bounceTo(view, juce::File(std::getenv("TARNVELLE_REOPEN_BOUNCE")), bounceEndTicks);
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath()===" + juce::JSON::toString(path), 30000));
    window.reset();
}

// Every saved field, with values drawn from a seed (TARNVELLE_PROPERTY_SEED,
// 71 when unset): stereo and mono tracks with their pans, a bus fed by sends
// and a bus fed by an output route, inserts with changed parameters, a volume
// lane, markers, a MIDI part on the built-in synth, faded and looped regions,
// a transport loop and the tempo.
TEST(SessionsInApplication, ASessionUsingEverySavedFieldRendersBitIdenticallyAfterReopeningInANewProcess)
{
    const char* seedText = std::getenv("TARNVELLE_PROPERTY_SEED");
    const auto seed = (unsigned) (seedText != nullptr ? std::atoi(seedText) : 71);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto between = [&](double a, double b) { return std::round((a + (b - a) * std::uniform_real_distribution<double>(0.0, 1.0)(random)) * 100.0) / 100.0; };
    const auto text = [](double v) { return juce::String(v); };

    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    const auto chord = writeStereoWav(folder / "chord.wav", 44100.0, 24, 3 * 44100, [](int i) {
        const float t = (float) i / 44100.0f;
        return 0.2f * std::sin(2.0f * juce::MathConstants<float>::pi * 220.0f * t) + 0.1f * std::sin(2.0f * juce::MathConstants<float>::pi * 331.0f * t);
    });
    const auto pulse = writeStereoWav(folder / "pulse.wav", 44100.0, 16, 44100, [](int i) { return (i % 11025) < 2000 ? 0.5f * std::sin((float) i * 0.2f) : 0.0f; });
    for (auto [file, id] : { std::pair { chord, "chord" }, std::pair { pulse, "pulse" } })
        ASSERT_TRUE((bool) callVar(view, "clips.import", "{filePath:" + juce::JSON::toString(file.getFullPathName()) + ",clipId:'" + juce::String(id) + "'}")["success"]);

    const auto tempo = between(90, 140);
    call(view, "transport.setTempo", "{bpm:" + text(tempo) + "}");
    const auto stereo = callVar(view, "tracks.create", "{type:'audio',name:'Stereo',channelCount:2}")["id"].toString();
    const auto mono = callVar(view, "tracks.create", "{type:'audio',name:'Mono'}")["id"].toString();
    const auto synth = callVar(view, "tracks.create", "{type:'instrument',name:'Synth'}")["id"].toString();
    const auto verb = callVar(view, "buses.create", "{name:'Verb'}")["id"].toString();
    const auto group = callVar(view, "buses.create", "{name:'Group'}")["id"].toString();
    ASSERT_TRUE(stereo.isNotEmpty() && mono.isNotEmpty() && synth.isNotEmpty() && verb.isNotEmpty() && group.isNotEmpty());

    // Pans, faders and routes.
    call(view, "tracks.setPan", "{trackId:'" + stereo + "',pan:" + text(between(-1, 0)) + ",channelIndex:0}");
    call(view, "tracks.setPan", "{trackId:'" + stereo + "',pan:" + text(between(0, 1)) + ",channelIndex:1}");
    call(view, "tracks.setPan", "{trackId:'" + mono + "',pan:" + text(between(-1, 1)) + "}");
    call(view, "tracks.setGain", "{trackId:'" + mono + "',gainDb:" + text(between(-12, 0)) + "}");
    call(view, "tracks.setGain", "{trackId:'" + group + "',gainDb:" + text(between(-6, 0)) + "}");
    call(view, "tracks.setOutputRouting", "{trackId:'" + synth + "',routing:{type:'bus',targetId:'" + group + "'}}");
    ASSERT_TRUE(callVar(view, "sends.create", "{sourceTrackId:'" + mono + "',destinationTrackId:'" + verb + "',slotIndex:0,levelDb:" + text(between(-18, 0)) + "}").isObject());
    ASSERT_TRUE(callVar(view, "sends.create", "{sourceTrackId:'" + stereo + "',destinationTrackId:'" + verb + "',slotIndex:0,levelDb:" + text(between(-18, 0)) + ",preFader:true,channelPans:[-0.5,0.5]}").isObject());

    // Inserts with state: the synth, an EQ band and the bus's reverb.
    const auto insert = [&](const juce::String& trackId, const juce::String& type) {
        return callVar(view, "inserts.create", "{trackId:'" + trackId + "',pluginType:'" + type + "'}")["insertId"].toString();
    };
    insert(synth, "SYNTH");
    const auto eq = insert(mono, "EQ");
    const auto reverb = insert(verb, "REVERB");
    ASSERT_TRUE(insertsMade(view, insertCount));
    ASSERT_TRUE(callVar(view, "inserts.setParameter", "{insertId:'" + eq + "',paramId:'band3Gain',value:" + text(between(-9, 9)) + "}").isObject());
    ASSERT_TRUE(callVar(view, "inserts.setParameter", "{insertId:'" + reverb + "',paramId:'mix',value:" + text(between(20, 80)) + "}").isObject());

    // Regions: a faded chord, a looped pulse, four notes.
    ASSERT_TRUE(callVar(view, "regions.create", "{trackId:'" + stereo + "',clipId:'chord',startTicks:0,endTicks:7680,clipGain:" + text(between(-6, 3))
                                                    + ",fadeInMs:" + text(between(20, 400)) + ",fadeOutMs:" + text(between(20, 400)) + "}").isObject());
    ASSERT_TRUE(callVar(view, "regions.create", "{trackId:'" + mono + "',clipId:'pulse',startTicks:1920,endTicks:13440,loopEnabled:true,loopLengthTicks:1920}").isObject());
    juce::String notes;
    for (int n = 0; n < 4; ++n)
        notes << (n ? "," : "") << "{pitch:" << (57 + 3 * n) << ",startTicks:" << n * 960 << ",durationTicks:720,velocity:" << (70 + 10 * n) << "}";
    ASSERT_TRUE(callVar(view, "regions.createMidi", "{trackId:'" + synth + "',startTicks:3840,endTicks:7680,midiNotes:[" + notes + "]}").isObject());

    // A volume lane on the stereo track, markers, and the transport loop.
    // The lane is drawn as the page's own lane editor commits one.
    ASSERT_TRUE((bool) pageScriptResult(view, "const s=window.__tarnvelleAutomation.lanes;const l=s.createLane('" + stereo + "',{type:'TRACK',parameterId:'volume'});"
                                              "const ms=t=>t/960*60000/" + text(tempo) + ";"
                                              "l.points=[{position:{ticks:0,millis:0},value:0},{position:{ticks:7680,millis:ms(7680)},value:" + text(between(-24, -3)) + "}];"
                                              "return [await s.commit(l,'Add lane')];")[0]);
    call(view, "markers.add", "{markerId:'verse',name:'Verse',positionTicks:0}");
    call(view, "markers.add", "{markerId:'chorus',name:'Chorus',positionTicks:7680}");
    call(view, "transport.setLoop", "{startTicks:3840,endTicks:11520}");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===3&&window.__tarnvelleRegions.markers().length===2"));

    ASSERT_TRUE(saveSession(view, "Every field", true));
    const juce::File sessionFile(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
    const auto saved = sessionFile.loadFileAsString();
    const auto document = juce::JSON::parse(saved);
    juce::var stereoEntry;
    for (auto& t : *document["tracks"].getArray())
        if (t["id"].toString() == stereo)
            stereoEntry = t;
    EXPECT_EQ(stereoEntry["channelPans"].size(), 2) << "a stereo track's channel pans are written: " << juce::JSON::toString(stereoEntry);
    const auto before = folder / "before.wav";
    bounceTo(view, before, bounceEndTicks);
    window.reset();

    // A new process opens the file, bounces it and saves it where it was.
    const auto after = folder / "after.wav";
    const auto bin = folder / "bin";
    bin.createDirectory();
    const auto zenity = bin.getChildFile("zenity");
    zenity.replaceWithText("#!/bin/sh\nprintf '%s\\n' '" + sessionFile.getFullPathName() + "'\n", false, false, "\n");
    zenity.setExecutePermission(true);
    const juce::String path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);
    unsetenv("KDE_FULL_SESSION");
    setenv("TARNVELLE_REOPEN_SESSION", sessionFile.getFullPathName().toRawUTF8(), 1);
    setenv("TARNVELLE_REOPEN_BOUNCE", after.getFullPathName().toRawUTF8(), 1);
    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    const bool started = child.start(juce::StringArray { self, "--tarnvelle-child-role=SessionsReopenBounceAndSave" });
    unsetenv("TARNVELLE_REOPEN_SESSION");
    unsetenv("TARNVELLE_REOPEN_BOUNCE");
    setenv("PATH", path.toRawUTF8(), 1);
    ASSERT_TRUE(started);
    const auto output = child.readAllProcessOutput();
    ASSERT_EQ(child.getExitCode(), 0u) << output.getLastCharacters(6000);

    int channelsBefore = 0, channelsAfter = 0;
    const auto a = samplesOf(before, channelsBefore), b = samplesOf(after, channelsAfter);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0, first = a.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && differing++ == 0)
            first = i;
    EXPECT_EQ(differing, 0u) << "first at frame " << first / (size_t) juce::jmax(1, channelsBefore) << ": " << a[first] << " then " << b[first];
    double peak = 0.0;
    for (auto v : a)
        peak = std::max(peak, (double) std::abs(v));
    EXPECT_GT(peak, 0.05) << "the session sounds";
    // The document round-trips unchanged but for the peaks the reopening made
    // for the audio regions whose peaks this cache lacked.
    auto withoutPeaks = [](const juce::String& text, int& named) {
        auto document = juce::JSON::parse(text);
        if (auto* regions = document["regions"].getArray())
            for (auto& region : *regions)
                if (auto* object = region.getDynamicObject(); object != nullptr && object->hasProperty("peaksFile"))
                {
                    ++named;
                    object->removeProperty("peaksFile");
                }
        return juce::JSON::toString(document);
    };
    int namedBefore = 0, namedAfter = 0;
    const auto reopened = sessionFile.loadFileAsString();
    EXPECT_EQ(withoutPeaks(reopened, namedAfter), withoutPeaks(saved, namedBefore)) << "the document round-trips unchanged";
    int audioRegions = 0;
    const auto savedDocument = juce::JSON::parse(saved);
    if (const auto* regions = savedDocument["regions"].getArray())
        for (const auto& region : *regions)
            audioRegions += region.hasProperty("clipId") && ! region.hasProperty("midiNotes") ? 1 : 0;
    EXPECT_EQ(namedAfter, audioRegions) << "every audio region has its peaks once reopened";
}

// A document whose values the engine cannot hold (a hand-edited or damaged
// file) used to open clamped with no word: 1000 BPM for a tempo of 1e308, a
// track at +6 dB for a gain of 1e308. It opens the rest, says what it left
// out, and the engine holds the new session's values for those.
TEST(SessionsInApplication, ADocumentWithValuesTheEngineCannotHoldOpensTheRestAndSaysWhatItLeftOut)
{
    TempFolder folder;
    const auto sessionFile = folder / "Damaged.tvs";
    ASSERT_TRUE(sessionFile.replaceWithText(R"({"name": "Damaged", "tempo": 1e308,
        "timeSignature": {"numerator": 0, "denominator": 0}, "playheadTicks": 1e300,
        "tracks": [{"id": "999", "type": "master", "name": "Master", "channelCount": 2, "gainDb": 0},
                   {"id": "5", "type": "audio", "name": "Kept", "channelCount": 1, "gainDb": -6},
                   {"id": "6", "type": "audio", "name": "Loud", "channelCount": 1, "gainDb": 1e308}],
        "regions": [], "markers": [], "clips": []})"));

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));

    // Opened as a user opens a file: the desktop's chooser answers with its path.
    const auto bin = folder / "bin";
    bin.createDirectory();
    const auto zenity = bin.getChildFile("zenity");
    zenity.replaceWithText("#!/bin/sh\nprintf '%s\\n' '" + sessionFile.getFullPathName() + "'\n", false, false, "\n");
    zenity.setExecutePermission(true);
    const juce::String path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);
    unsetenv("KDE_FULL_SESSION");
    evaluateAndWait(view, "document.querySelector('[data-testid=open-session]').click()");
    const bool opened = pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(sessionFile.getFullPathName())
                                           + "&&document.querySelector('[data-testid=hydration]').hidden", 120000);
    setenv("PATH", path.toRawUTF8(), 1);
    ASSERT_TRUE(opened);

    const auto notices = [&] {
        return pageScriptResult(view, "return [[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')];")[0]
            .toString();
    };
    ASSERT_TRUE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice].warning')].some(n=>n.textContent.includes('could not be restored'))", 30000))
        << notices();
    for (const auto* said : { "tempo (tempo must be between 1 and 1000)",
                              "timeSignature (timeSignature.numerator must be a whole number between 1 and 64)",
                              "playhead (playheadTicks must be between -1000000000 and 1000000000)",
                              "track 6 (tracks[2].gainDb must be at most 6)" })
        EXPECT_TRUE(notices().contains(said)) << said << " in " << notices();
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-damaged-session.png"));

    // What the engine holds: the new session's transport, the good track as saved, no made-up one.
    const auto transport = callVar(view, "transport.getState");
    EXPECT_NEAR((double) transport["tempoBpm"], 120.0, 1e-9);
    EXPECT_EQ((int) transport["timeSignature"]["numerator"], 4);
    EXPECT_EQ((int) transport["timeSignature"]["denominator"], 4);
    EXPECT_NEAR((double) transport["position"]["ticks"], 0.0, 1e-9);
    const auto tracks = callVar(view, "tracks.getAll");
    juce::StringArray names;
    for (int i = 0; i < tracks.size(); ++i)
        names.add(tracks[i]["name"].toString());
    EXPECT_EQ(names.joinIntoString(","), "Kept,Master") << juce::JSON::toString(tracks, true);
    EXPECT_NEAR(faderOf(view, "5"), -6.0, 0.01);
    window.reset();
}

namespace
{
// Saves from the File menu into `folder` under `name`; true once the page says it wrote the file.
bool saveInto(webview::WebView& view, const juce::String& entry, const juce::String& name, const juce::File& folder)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=" + entry + "]').click()");
    if (! pageSays(view, "!!document.querySelector('[data-testid=field-name]')"))
        return false;
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value=" + juce::JSON::toString(name)
                              + ";document.querySelector('[data-testid=field-folder]').value=" + juce::JSON::toString(folder.getFullPathName())
                              + ";document.querySelector('[data-testid=dialog-ok]').click()");
    return pageSays(view, "window.__tarnvelleRegions.savedPath()===" + juce::JSON::toString(folder.getChildFile(name).getChildFile(name + ".tvs").getFullPathName()), 60000);
}

// Opens `file` from the File menu, the desktop's chooser answering with it.
bool openFromMenu(webview::WebView& view, const juce::File& bin, const juce::File& file)
{
    DialogAnswers answers(bin, file);
    const auto generation = (int) callVar(view, "engine.getEditGeneration")["generation"];
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    return pumpUntil([&] { return (int) callVar(view, "engine.getEditGeneration")["generation"] > generation; }, 60000)
        && pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(file.getFullPathName())
                              + "&&document.querySelector('[data-testid=hydration]').hidden", 120000);
}

juce::String notices(webview::WebView& view)
{
    return pageScriptResult(view, "return [[...document.querySelectorAll('[data-testid=notice]')].map(n=>n.textContent).join(' | ')];")[0].toString();
}
} // namespace

TEST(SessionsInApplication, ASessionWhoseAudioFileIsGoneStillNamesItWhenSavedAndPlaysItOnceItIsBack)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto media = folder / "media";
    media.createDirectory();
    const auto trackId = trackWithToneRegion(view, media, 44100.0, 16);
    ASSERT_TRUE(trackId.isNotEmpty());
    const auto sessions = folder / "sessions";
    ASSERT_TRUE(saveInto(view, "save-session-as", "Lost", sessions));
    const auto sessionFile = sessions.getChildFile("Lost/Lost.tvs");

    // The file goes, and the session opens again.
    const auto tone = media.getChildFile("tone.wav");
    const auto away = folder / "tone away.wav";
    ASSERT_TRUE(tone.moveFileTo(away));
    ASSERT_TRUE(openFromMenu(view, folder / "bin", sessionFile));
    ASSERT_TRUE(pumpUntil([&] {
        const auto regions = callVar(view, "regions.getAll");
        return regions.size() == 1 && (bool) regions[0]["audioMissing"];
    }, 30000)) << call(view, "regions.getAll");
    EXPECT_TRUE(notices(view).contains("missing")) << notices(view);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-missing-media.png"));

    // A change, then Save: the region and the file it plays are still in the document.
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    evaluateAndWait(view, "{const f=document.querySelector('[data-testid=strip][data-track-id=\"" + trackId + "\"] [data-testid=fader]');"
                          "f.focus();f.dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowDown',bubbles:true}));}");
    ASSERT_TRUE(markerShown(view));
    evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(markerHidden(view, 30000)) << notices(view);
    const auto saved = juce::JSON::parse(sessionFile);
    ASSERT_EQ(saved["regions"].size(), 1) << juce::JSON::toString(saved);
    EXPECT_EQ(saved["regions"][0]["clipId"].toString(), "tone");
    juce::StringArray clipPaths;
    if (auto* clips = saved["clips"].getArray())
        for (const auto& c : *clips)
            clipPaths.add(c["id"].toString() + "=" + c["path"].toString());
    EXPECT_EQ(clipPaths.joinIntoString(","), "tone=" + tone.getFullPathName()) << "the missing file is still named";

    // The file back where it was: the session opened again plays it.
    ASSERT_TRUE(away.moveFileTo(tone));
    ASSERT_TRUE(openFromMenu(view, folder / "bin", sessionFile));
    EXPECT_TRUE(pumpUntil([&] {
        const auto regions = callVar(view, "regions.getAll");
        return regions.size() == 1 && ! (bool) regions[0]["audioMissing"];
    }, 30000)) << call(view, "regions.getAll") << notices(view);
    window.reset();
}

namespace
{
// A device paced in real time, so that the transport plays.
struct PlayingDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Sessions Play";
    PlayingDevice() : PacedTestDevice({ typeName, "Play" }) {}
};
} // namespace

// Run by SessionsInApplication on its HOME: tracks added to a saved session,
// the last while the transport plays, then the process killed as a crash or a
// power cut would, once the page has kept the last one (or given up waiting).
TARNVELLE_CHILD_ROLE(SessionsKilledMidEdit)
{
    const char* home = std::getenv("TARNVELLE_KILLED_HOME");
    ASSERT_NE(home, nullptr);
    setenv("HOME", home, 1);
    PlayingDevice device;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(PlayingDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    ASSERT_TRUE(saveSession(view, "Killed", true));
    ASSERT_TRUE(addAudioTrackFromPage(view, 2));
    evaluateAndWait(view, "document.querySelector('[data-testid=play]').click()");
    ASSERT_TRUE(pumpUntil([&] { return engine.getEdit()->getTransport().isPlaying(); }, 30000));
    ASSERT_TRUE(addAudioTrackFromPage(view, 3));
    const auto tracks = callVar(view, "tracks.getAll");
    juce::String added;
    for (const auto& t : *tracks.getArray())
        if (t["type"].toString() == "audio")
            added = t["id"].toString();
    // Bounded only so that a page that never keeps it still ends here.
    const bool kept = pageSays(view, "(localStorage.getItem('tarnvelle.session.v1')||'').includes('\"id\":\"" + added + "\"')"
                                     "&&localStorage.getItem('tarnvelle.session.v1.unsaved')==='1'", 20000);
    juce::File(std::getenv("TARNVELLE_KILLED_MARK")).replaceWithText(juce::String(tracks.size()) + (kept ? " kept" : " lost"));
    ::raise(SIGKILL);
}

// Nothing saves a session by itself, but the page keeps a copy of it after
// every change, also while the transport plays; a process killed a moment
// later loses nothing of it.
TEST(SessionsInApplication, AnEditTheProcessWasKilledAfterIsThereAtTheNextStart)
{
    TempFolder folder;
    const auto mark = folder / "killed";
    setenv("TARNVELLE_KILLED_HOME", juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toRawUTF8(), 1);
    setenv("TARNVELLE_KILLED_MARK", mark.getFullPathName().toRawUTF8(), 1);
    ChildRole::run("SessionsKilledMidEdit", 180000);
    unsetenv("TARNVELLE_KILLED_HOME");
    unsetenv("TARNVELLE_KILLED_MARK");
    ASSERT_TRUE(mark.existsAsFile()) << "the child made its edits and was killed";
    const auto said = mark.loadFileAsString();
    EXPECT_TRUE(said.endsWith(" kept")) << said << ": the page kept the edit made while playing";
    const auto trackCount = said.getIntValue();

    // The same device is there at the next start, as it would be on the same computer.
    PlayingDevice device;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    EXPECT_TRUE(pumpUntil([&] { return callVar(view, "tracks.getAll").size() == trackCount; }, 30000)) << call(view, "tracks.getAll");
    EXPECT_TRUE(markerShown(view)) << "the recovered edits are not in the file";
    EXPECT_EQ(title(view), "Killed");
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}

// A save to a disk that is full, then to one mounted read-only: the page says
// the session was not saved, keeps it marked unsaved, and the file saved
// before is whole; once there is room again the save goes through.
TEST(SessionsInApplication, ASaveToAFullOrReadOnlyDiskSaysSoAndLeavesTheFileAsItWas)
{
    TempFolder folder;
    const auto sessions = folder / "sessions";
    sessions.createDirectory();
    if (::mount("tmpfs", sessions.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount { juce::File at; ~Unmount() { ::umount2(at.getFullPathName().toRawUTF8(), MNT_DETACH); } } unmount { sessions };

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto trackId = trackWithToneRegion(view, folder.file(), 44100.0, 16);
    ASSERT_TRUE(trackId.isNotEmpty());
    ASSERT_TRUE(saveInto(view, "save-session-as", "Full", sessions));
    const auto sessionFile = sessions.getChildFile("Full/Full.tvs");
    const auto before = sessionFile.loadFileAsString();
    ASSERT_TRUE(juce::JSON::parse(before).isObject());

    const auto notSaved = [](const juce::String& why) {
        return "[...document.querySelectorAll('[data-testid=notice].error')].some(n=>n.textContent.startsWith('The session was not saved')&&n.textContent.includes("
               + juce::JSON::toString(why) + "))";
    };
    const auto changeAndSave = [&](int presses) {
        evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
        evaluateAndWait(view, "{const f=document.querySelector('[data-testid=strip][data-track-id=\"" + trackId + "\"] [data-testid=fader]');"
                              "f.focus();for(let i=0;i<" + juce::String(presses) + ";i++)f.dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowDown',bubbles:true}));}");
        evaluateAndWait(view, "document.querySelector('[data-testid=view-arrange]').click()");
        // Notices shown before go, so that only what this save says is read.
        evaluateAndWait(view, "for(const b of document.querySelectorAll('[data-testid=notice] .notice-close'))b.click();");
        EXPECT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=notice]').length===0"));
        evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    };

    // The disk fills up.
    {
        juce::FileOutputStream filler(sessions.getChildFile("filler"));
        juce::HeapBlock<char> block(4096, true);
        while (filler.write(block, 4096) && filler.getPosition() < 1024 * 1024)
            filler.flush();
    }
    changeAndSave(1);
    ASSERT_TRUE(pageSays(view, notSaved("No space left on device"), 30000)) << notices(view);
    EXPECT_TRUE(markerShown(view)) << "still unsaved";
    EXPECT_EQ(sessionFile.loadFileAsString(), before) << "the file saved before is whole";
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-save-disk-full.png"));

    // Save as into the full disk: the session keeps its name and its file.
    evaluateAndWait(view, "for(const b of document.querySelectorAll('[data-testid=notice] .notice-close'))b.click();");
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=save-session-as]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Elsewhere';document.querySelector('[data-testid=dialog-ok]').click()");
    ASSERT_TRUE(pageSays(view, notSaved("No space left on device"), 30000)) << notices(view);
    EXPECT_EQ(title(view), "Full");
    EXPECT_EQ(pageScriptResult(view, "return [window.__tarnvelleRegions.sessionPath()];")[0].toString(), sessionFile.getFullPathName());

    // Read-only.
    ASSERT_TRUE(sessions.getChildFile("filler").deleteFile());
    ASSERT_EQ(::mount("tmpfs", sessions.getFullPathName().toRawUTF8(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
    changeAndSave(1);
    ASSERT_TRUE(pageSays(view, notSaved("Read-only file system"), 30000)) << notices(view);
    EXPECT_TRUE(markerShown(view));
    EXPECT_EQ(sessionFile.loadFileAsString(), before);

    // Room again: the save goes through.
    ASSERT_EQ(::mount("tmpfs", sessions.getFullPathName().toRawUTF8(), "tmpfs", MS_REMOUNT, "size=256k"), 0);
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    EXPECT_TRUE(markerHidden(view, 30000)) << notices(view);
    EXPECT_NE(sessionFile.loadFileAsString(), before);
    EXPECT_NEAR((double) juce::JSON::parse(sessionFile)["tracks"][0]["gainDb"], -2.0, 0.01) << sessionFile.loadFileAsString();
    window.reset();
}

namespace
{
struct RecordingDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Sessions Loopback";
    RecordingDevice() : PacedTestDevice({ typeName, "Rec", 480 }) {}
};

// When the page last finished a save: the time it wrote into the recent sessions' list.
juce::String lastSavedAt(const juce::File& sessionFile)
{
    const auto list = juce::JSON::parse(juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                                            .getChildFile(".config/Tarnvelle Pro/sessions-index.json"));
    if (const auto* entries = list.getArray())
        for (const auto& e : *entries)
            if (e["projectPath"].toString() == sessionFile.getFullPathName())
                return e["savedAt"].toString();
    return {};
}

// A session saved as `name` in `sessions` with a track recording the device's
// input, its take under way; the track's id, or empty when a step failed.
juce::String recordIntoSavedSession(webview::WebView& view, const juce::File& sessions, const juce::String& name)
{
    const auto take = callVar(view, "tracks.create", "{type:'audio',name:'Vox',channelCount:2}")["id"].toString();
    const auto row = "document.querySelector('.track-row[data-track-id=\"" + take + "\"]')";
    if (! pageSays(view, "!!" + row + "&&[..." + row + ".querySelector('[data-testid=input-select]').options].some(o=>o.value.startsWith('device:'))", 30000))
        return {};
    evaluateAndWait(view, "{const s=" + row + ".querySelector('[data-testid=input-select]');"
                          "s.value=[...s.options].find(o=>o.value.startsWith('device:')).value;s.dispatchEvent(new Event('change'));}");
    const auto track = [&] { return callVar(view, "tracks.getById", "{trackId:'" + take + "'}"); };
    if (! pumpUntil([&] { return track()["inputRouting"]["type"].toString() == "device"; }, 30000))
        return {};
    call(view, "tracks.setMute", "{trackId:'" + take + "',muted:true}");
    if (! saveInto(view, "save-session-as", name, sessions))
        return {};
    evaluateAndWait(view, row + ".querySelector('[data-testid=arm]').click()");
    if (! pumpUntil([&] { return (bool) track()["isArmed"]; }, 30000))
        return {};
    evaluateAndWait(view, "window.__completes=[];tarnvelle.on('recordingComplete',async d=>{"
                          "window.__completes.push(d&&typeof d.resourcePath==='string'?await (await fetch(d.resourcePath)).json():d);});"
                          "document.querySelector('[data-testid=record]').click()");
    if (! pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='rec_" + take + "'&&r.endTicks>r.startTicks+960)", 30000))
        return {};
    return take;
}
} // namespace

// A save while a take records writes the session as it was before the take:
// the take's region is not yet a region, and its file is still being written.
// Once the take stops it is an unsaved change like any other, and the next
// save keeps it, with its file.
TEST(SessionsInApplication, ASaveWhileATakeRecordsLeavesTheTakeOutUntilItHasStopped)
{
    RecordingDevice device;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(RecordingDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));

    const auto sessions = folder / "sessions";
    const auto take = recordIntoSavedSession(view, sessions, "Takes");
    ASSERT_TRUE(take.isNotEmpty());
    const auto sessionFile = sessions.getChildFile("Takes/Takes.tvs");

    // Saved while the take records.
    const auto before = lastSavedAt(sessionFile);
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pumpUntil([&] { return lastSavedAt(sessionFile) != before; }, 30000)) << notices(view);
    const auto whileRecording = juce::JSON::parse(sessionFile);
    EXPECT_EQ(whileRecording["regions"].size(), 0) << juce::JSON::toString(whileRecording["regions"]).substring(0, 2000);

    evaluateAndWait(view, "document.querySelector('[data-testid=stop]').click()");
    ASSERT_TRUE(pageSays(view, "window.__completes.length>=1", 30000));
    const auto done = pageScriptResult(view, "return window.__completes[0];");
    const auto regionId = done["regionId"].toString();
    ASSERT_TRUE(regionId.isNotEmpty()) << juce::JSON::toString(done);
    EXPECT_TRUE(markerShown(view)) << "the take is not in the file yet";
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id===" + juce::JSON::toString(regionId) + ")", 30000));

    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(markerHidden(view, 30000)) << notices(view);
    const auto saved = juce::JSON::parse(sessionFile);
    juce::StringArray ids;
    for (const auto& r : *saved["regions"].getArray())
        ids.add(r["id"].toString());
    EXPECT_EQ(ids.joinIntoString(","), regionId);
    bool named = false;
    for (const auto& c : *saved["clips"].getArray())
        named = named || juce::File(c["path"].toString()) == juce::File(done["filePath"].toString());
    EXPECT_TRUE(named) << juce::JSON::toString(saved["clips"]);
    forgetChosenDevice(engine);
    window.reset();
}

// The count-in switched on from the transport bar is part of the session: it
// used to be written as off whatever it was, so opening the session again (or
// the next start, from the kept copy) switched it off.
TEST(SessionsInApplication, TheCountInSwitchedOnIsOnAgainWhenTheSessionOpens)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto countIn = [&] { return (bool) callVar(view, "transport.getState")["countInEnabled"]; };
    ASSERT_FALSE(countIn());
    evaluateAndWait(view, "document.querySelector('[data-testid=count-in]').click()");
    ASSERT_TRUE(pumpUntil(countIn, 10000));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=count-in]').getAttribute('aria-pressed')==='true'"));
    const auto sessions = folder / "sessions";
    ASSERT_TRUE(saveInto(view, "save-session-as", "Counted", sessions));
    const auto file = sessions.getChildFile("Counted/Counted.tvs");
    EXPECT_TRUE((bool) juce::JSON::parse(file)["countInEnabled"]) << file.loadFileAsString();

    ASSERT_TRUE(openFromMenu(view, folder / "bin", file));
    EXPECT_TRUE(countIn()) << "the engine counts in again";
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=count-in]').getAttribute('aria-pressed')==='true'"));
    window.reset();
}

// Closing the session or quitting while a take records used to throw the take
// away without a word when nothing else was unsaved. The take is stopped and
// kept first, and the question then offers to save it.
TEST(SessionsInApplication, ClosingOrQuittingWhileATakeRecordsKeepsTheTakeAndOffersToSaveIt)
{
    RecordingDevice device;
    TempFolder folder;
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(RecordingDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& engine = window->getEngineManager();
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return engine.sessionAudioOpen; }, 30000));
    const auto sessions = folder / "sessions";
    const auto take = recordIntoSavedSession(view, sessions, "Quit take");
    ASSERT_TRUE(take.isNotEmpty());
    const auto sessionFile = sessions.getChildFile("Quit take/Quit take.tvs");
    bool quit = false;
    window->quitApplication = [&] { quit = true; };
    juce::StringArray takes;
    const auto landed = [&](int count) {
        if (! pageSays(view, "window.__completes.length>=" + juce::String(count), 30000))
            return false;
        const auto done = pageScriptResult(view, "return window.__completes[" + juce::String(count - 1) + "];");
        takes.add(done["regionId"].toString());
        return engineRegion(view, takes[count - 1]).isObject() && juce::File(done["filePath"].toString()).existsAsFile();
    };
    struct Step { const char* control; const char* question; const char* answer; };
    const Step steps[] = {
        { "[data-testid=close-session]", "!!document.querySelector('[data-testid=choice-dialog]')", "[data-testid=choice-cancel]" },
        { ".win-close", "!document.querySelector('[data-testid=quit-dialog]').hidden", "[data-testid=quit-save]" },
    };
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(steps[i].control);
        if (i > 0)
        {
            evaluateAndWait(view, "document.querySelector('[data-testid=record]').click()");
            ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().some(r=>r.id==='rec_" + take + "'&&r.endTicks>r.startTicks+960)", 30000));
        }
        evaluateAndWait(view, juce::String("document.querySelector('") + steps[i].control + "').click()");
        ASSERT_TRUE(pageSays(view, steps[i].question, 30000)) << "asked first";
        EXPECT_FALSE((bool) callVar(view, "transport.getState")["isRecording"]) << "the take stopped";
        EXPECT_TRUE(landed(i + 1)) << "the take is a region with its file";
        EXPECT_FALSE(window->isQuitConfirmed());
        if (i == 1)
            photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-quit-while-recording.png"));
        evaluateAndWait(view, juce::String("document.querySelector('") + steps[i].answer + "').click()");
    }
    EXPECT_EQ(callVar(view, "tracks.getAll").size(), 2) << "the cancelled close left the session open";

    // Saved and quit: the file holds both takes.
    ASSERT_TRUE(pumpUntil([&] { return quit; }, 120000)) << window->shutdownLog.joinIntoString("\n");
    const auto saved = juce::JSON::parse(sessionFile);
    juce::StringArray ids;
    for (const auto& r : *saved["regions"].getArray())
        ids.add(r["id"].toString());
    ids.sort(false);
    takes.sort(false);
    EXPECT_EQ(ids.joinIntoString(","), takes.joinIntoString(","));
    forgetChosenDevice(engine);
    window.reset();
}

// Changes the user chose not to save stay away at the next start, whichever
// way they were left: the kept copy for a crash used to come back with its
// unsaved mark after "Quit without saving". A killed run still brings them back.
TEST(SessionsInApplication, ChangesLeftWithoutSavingAreGoneAtTheNextStartAndAKillKeepsThem)
{
    struct Way
    {
        const char* name;
        // Clicks in order, each once the one before it showed what it waits for.
        std::vector<std::pair<const char*, const char*>> clicks;
        bool quits; // else the run is ended without a quit, as a kill ends it
        bool kept;
    };
    const Way ways[] = {
        { "Quit without saving", { { ".win-close", "!document.querySelector('[data-testid=quit-dialog]').hidden" },
                                   { "[data-testid=quit-confirm]", "" } }, true, false },
        { "Close session, Don't save, quit from the sessions",
          { { "[data-testid=close-session]", "!!document.querySelector('[data-testid=choice-discard]')" },
            { "[data-testid=choice-discard]", "!document.querySelector('[data-testid=picker]').hidden" },
            { ".win-close", "" } }, true, false },
        { "New session, Don't save, quit",
          { { "[data-testid=new-session]", "!document.querySelector('[data-testid=new-session-dialog]').hidden" },
            { "[data-testid=new-confirm]", "document.querySelectorAll('[data-testid=track-row]').length===0" },
            { ".win-close", "" } }, true, false },
        { "killed", {}, false, true },
    };
    TempFolder folder;
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.name);
        juce::String trackId;
        {
            auto window = openApplication();
            ASSERT_NE(window, nullptr);
            auto& view = window->getMainWebView();
            ASSERT_TRUE(startNewSession(view));
            trackId = trackWithToneRegion(view, folder.file(), 44100.0, 16);
            ASSERT_TRUE(trackId.isNotEmpty());
            ASSERT_TRUE(pageSays(view, "(localStorage.getItem('tarnvelle.session.v1')||'').includes('\"id\":\"" + trackId + "\"')"
                                       "&&localStorage.getItem('tarnvelle.session.v1.unsaved')==='1'", 30000)) << "kept for a crash";
            bool quit = false;
            window->quitApplication = [&] { quit = true; };
            for (const auto& [control, shows] : way.clicks)
            {
                evaluateAndWait(view, juce::String("document.querySelector('") + control + "').click()");
                if (*shows != 0)
                {
                    ASSERT_TRUE(pageSays(view, shows, 30000)) << control;
                }
            }
            if (way.quits)
            {
                ASSERT_TRUE(pumpUntil([&] { return quit; }, 60000)) << window->shutdownLog.joinIntoString("\n");
            }
            window.reset();
        }

        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'&&document.querySelector('[data-testid=hydration]').hidden", 60000));
        EXPECT_EQ(callVar(view, "tracks.getAll").size(), way.kept ? 2 : 1) << "the master, and the track when kept";
        EXPECT_EQ(callVar(view, "regions.getAll").size(), way.kept ? 1 : 0);
        EXPECT_TRUE(way.kept ? markerShown(view) : markerHidden(view));
        window.reset();
    }
}

// A session too large for the page's storage used to get no copy at all
// ("too large for its recovery copy"): it is kept in a file of its own, which
// the next start opens after a kill, and which "Quit without saving" removes,
// so that the start after that opens the session's file as it was saved.
TEST(SessionsInApplication, ASessionTooLargeForThePagesStorageIsKeptInAFileUntilItsChangesAreDiscarded)
{
    TempFolder folder;
    const auto sessions = folder / "sessions";
    const auto file = sessions.getChildFile("Big/Big.tvs");
    const auto lanes = [](webview::WebView& view, const juce::String& trackId) {
        return callVar(view, "tracks.getById", "{trackId:'" + trackId + "'}")["automationLanes"].size();
    };
    juce::String trackId, kept;
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
        ASSERT_TRUE(addAudioTrackFromPage(view, 1));
        trackId = callVar(view, "tracks.getAll")[0]["id"].toString();
        ASSERT_TRUE(saveInto(view, "save-session-as", "Big", sessions));

        // A volume lane of 100,000 points, drawn as the lane editor commits one: not saved.
        ASSERT_TRUE((bool) pageScriptResult(view, "const s=window.__tarnvelleAutomation.lanes;const l=s.createLane('" + trackId + "',{type:'TRACK',parameterId:'volume'});"
                                                  "l.points=Array.from({length:100000},(_,i)=>({position:{ticks:i*96,millis:i*50},value:-(i%24)}));"
                                                  "return [await s.commit(l,'Add lane')];", 120000)[0]);
        ASSERT_TRUE(pageSays(view, "!!localStorage.getItem('tarnvelle.session.v1.file')&&localStorage.getItem('tarnvelle.session.v1')===null"
                                   "&&localStorage.getItem('tarnvelle.session.v1.unsaved')==='1'", 60000)) << notices(view);
        kept = pageScriptResult(view, "return [localStorage.getItem('tarnvelle.session.v1.file')];")[0].toString();
        EXPECT_GT(juce::File(kept).getSize(), 1000000) << kept;
        EXPECT_FALSE(pageSays(view, "[...document.querySelectorAll('[data-testid=notice]')].some(n=>n.textContent.includes('recovery copy'))", 2000))
            << notices(view);
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-large-session-kept.png"));
        window.reset();
    }

    // After the kill the kept changes open, marked unsaved; then they are discarded.
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'&&document.querySelector('[data-testid=hydration]').hidden", 120000));
        EXPECT_TRUE(pumpUntil([&] { return lanes(view, trackId) == 1; }, 60000)) << "the lane came back";
        EXPECT_TRUE(markerShown(view));
        bool quit = false;
        window->quitApplication = [&] { quit = true; };
        evaluateAndWait(view, "document.querySelector('.win-close').click()");
        ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-confirm]').textContent==='Quit without saving'"));
        evaluateAndWait(view, "document.querySelector('[data-testid=quit-confirm]').click()");
        ASSERT_TRUE(pumpUntil([&] { return quit; }, 60000)) << window->shutdownLog.joinIntoString("\n");
        window.reset();
    }
    EXPECT_FALSE(juce::File(kept).exists()) << "the discarded changes' copy is gone";

    // The next start opens the saved file, without the lane, and asks nothing.
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(file.getFullPathName()), 60000));
    EXPECT_TRUE(pumpUntil([&] { return callVar(view, "tracks.getAll").size() == 2; }, 60000)) << call(view, "tracks.getAll");
    EXPECT_EQ(lanes(view, trackId), 0);
    EXPECT_FALSE(pageSays(view, "!!document.querySelector('[data-testid=choice-recovered]')", 2000)) << "no older copy is offered";
    EXPECT_TRUE(markerHidden(view));
    window.reset();
}

// A change made while a save is under way is not in the file that save
// writes: it used to be marked saved all the same once the save ended.
TEST(SessionsInApplication, AChangeMadeWhileTheSessionIsBeingWrittenStaysUnsaved)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    const auto trackId = callVar(view, "tracks.getAll")[0]["id"].toString();
    const auto sessions = folder / "sessions";
    ASSERT_TRUE(saveInto(view, "save-session-as", "Busy", sessions));
    const auto sessionFile = sessions.getChildFile("Busy/Busy.tvs");

    // The fader moves down a step as the page sends the session's file to be written.
    evaluateAndWait(view, "document.querySelector('[data-testid=view-mix]').click()");
    const auto fader = "document.querySelector('[data-testid=strip][data-track-id=\"" + trackId + "\"] [data-testid=fader]')";
    evaluateAndWait(view, "{const t=window.tarnvelle;const raw=t.callRaw.bind(t);window.__moved=false;"
                          "t.callRaw=(text)=>{const sent=raw(text);"
                          "if(!window.__moved&&typeof text==='string'&&text.includes('\"fs.writeFileAtomic\"')&&text.includes('Busy.tvs')){window.__moved=true;"
                          "const f=" + fader + ";f.focus();f.dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowDown',bubbles:true}));}"
                          "return sent;};}");
    const auto before = lastSavedAt(sessionFile);
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pumpUntil([&] { return lastSavedAt(sessionFile) != before; }, 30000)) << notices(view);
    ASSERT_TRUE(pageSays(view, "window.__moved"));
    ASSERT_TRUE(pumpUntil([&] { return std::abs(faderOf(view, trackId) + 1.0) < 0.01; }, 30000)) << "the engine's fader moved";
    EXPECT_NEAR((double) juce::JSON::parse(sessionFile)["tracks"][0]["gainDb"], 0.0, 0.01) << "the file holds what was read before the move";
    EXPECT_TRUE(markerShown(view)) << "the move is not in the file";
    window.reset();
}

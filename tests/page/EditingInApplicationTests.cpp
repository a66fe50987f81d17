// Editing audio on the timeline as a musician does, in the real application:
// each gesture is made on the page and then read back from the engine, and
// where it matters what the result plays is checked in a bounce.
#include "app/window/MainWindow.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "GeneratedSession.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include <sys/stat.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// Every region as the engine holds it, in time order: id, track (its row), span, offset, fades, crossfade (ms) and gain.
juce::String regionState(webview::WebView& view, const juce::var& rows)
{
    const auto list = engineCall(view, "regions.getAll");
    if (! list.isArray())
        return "unreadable";
    juce::Array<juce::var> sorted(*list.getArray());
    std::sort(sorted.begin(), sorted.end(), [](const juce::var& a, const juce::var& b) {
        return (double) a["start"]["ticks"] < (double) b["start"]["ticks"]
               || ((double) a["start"]["ticks"] == (double) b["start"]["ticks"] && a["id"].toString() < b["id"].toString());
    });
    juce::StringArray out;
    for (const auto& r : sorted)
    {
        const auto ms = [&](const char* key) { return juce::String(juce::roundToInt((double) r[key]["millis"])); };
        int row = -1;
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].toString() == r["trackId"].toString())
                row = i;
        out.add(r["id"].toString() + "@" + juce::String(row) + ":" + juce::String(juce::roundToInt((double) r["start"]["ticks"])) + "-"
                + juce::String(juce::roundToInt((double) r["end"]["ticks"])) + "+" + juce::String(juce::roundToInt((double) r["clipStartOffset"]["ticks"]))
                + " in" + ms("fadeIn") + " out" + ms("fadeOut") + " x" + ms("crossfadeIn") + " g" + juce::String((double) r["clipGain"], 2));
    }
    return out.joinIntoString(" | ");
}

void key(webview::WebView& view, const juce::String& k, bool ctrl = false, bool shift = false)
{
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:" + (ctrl ? "true" : "false")
                              + ",shiftKey:" + (shift ? "true" : "false") + ",bubbles:true}))");
}

void select(webview::WebView& view, const juce::String& ids)
{
    evaluateAndWait(view, "window.__tarnvelleRegions.select([" + ids + "])");
}

// A region's body pressed at `where` (0 its start edge, 0.5 its middle, 1
// its end edge) and dragged by `ticks` to the right and `rows` track rows
// down, then let go: a move from the middle, a trim from an edge.
juce::String dragRegion(const juce::String& regionId, double ticks, int rows = 0, double where = 0.5)
{
    return "{const c=document.querySelector('[data-testid=lanes]');const r=c.getBoundingClientRect();"
           "const g=window.__tarnvelleRegions.regions().find(x=>x.id==='" + regionId + "');"
           "const w=window.__tarnvelleRegions.waveBox('" + regionId + "');"
           "const rowH=document.querySelector('[data-testid=track-row]').getBoundingClientRect().height;"
           "const dx=" + juce::String(ticks) + "*w.w/(g.endTicks-g.startTicks),dy=" + juce::String(rows) + "*rowH;"
           "const x=r.left+w.x+Math.min(w.w-2,Math.max(2,w.w*" + juce::String(where) + ")),y=r.top+w.y+w.h*0.7;"
           "const at=(px,py)=>({bubbles:true,button:0,pointerId:1,clientX:px,clientY:py});"
           "c.dispatchEvent(new PointerEvent('pointerdown',at(x,y)));"
           "for(let i=1;i<=8;i++)c.dispatchEvent(new PointerEvent('pointermove',at(x+dx*i/8,y+dy*i/8)));"
           "c.dispatchEvent(new PointerEvent('pointerup',at(x+dx,y+dy)));}";
}

// Types `value` into the inspector's field `field` for the selected region.
void typeInInspector(webview::WebView& view, const juce::String& field, const juce::String& value)
{
    evaluateAndWait(view, "{const i=document.querySelector('[data-testid=inspector-" + field + "]');i.value=" + juce::JSON::toString(value)
                              + ";i.dispatchEvent(new Event('change'));}");
}

// The mix bounced from the session's start to `endTicks` at 48 kHz in floats, as interleaved samples (empty when it failed).
std::vector<float> bounce(webview::WebView& view, double endTicks, int& channels)
{
    const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:" + juce::String(endTicks)
                                                                                   + ",sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
    if (! (bool) bounced["success"])
    {
        ADD_FAILURE() << "the bounce failed: " << juce::JSON::toString(bounced);
        return {};
    }
    return samplesOf(juce::File(bounced["filePath"].toString()), channels);
}

// The largest difference between two bounces (infinity when their lengths differ).
float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size() || a.empty())
        return std::numeric_limits<float>::infinity();
    float most = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

struct Session
{
    std::unique_ptr<MainWindow> window;
    juce::var rows;
};

// The application on a new session with `tracks` audio tracks added from the page.
bool openWithTracks(Session& s, int tracks)
{
    s.window = openApplication();
    if (s.window == nullptr)
        return false;
    auto& view = s.window->getMainWebView();
    if (! startNewSession(view))
        return false;
    for (int n = 1; n <= tracks; ++n)
        if (! addAudioTrackFromPage(view, n))
            return false;
    s.rows = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=track-row]')].map(r=>r.dataset.trackId);");
    return s.rows.size() == tracks;
}
} // namespace

// Two regions meeting at bar 2 crossfaded from the inspector, the left one's
// own fade-out back when that is undone, each half shown as its region's
// fade, heard level across the junction;
// then, one gesture at a time, either region deleted, split at the play head
// or trimmed at the junction, the right one or both dragged along, each undone,
// redone and undone again: the engine holds the pair exactly as before with
// its crossfade, and the bounce plays the same samples as before the gesture.
TEST(EditingInApplication, EditsOfACrossfadedPairAreUndoneBackToTheCrossfade)
{
    TempFolder folder;
    // Four seconds of a 380 Hz sine, loud enough that a missing fade shows in the mix.
    const auto wav = writeStereoWav(folder / "Pad.wav", 48000.0, 24, 4 * 48000, [](int i) { return 0.5f * std::sin((float) i * 0.05f); });
    Session s;
    ASSERT_TRUE(openWithTracks(s, 1));
    auto& view = s.window->getMainWebView();
    const auto track = s.rows[0].toString();
    ASSERT_TRUE((bool) engineCall(view, "clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'pad'}")["success"]);
    engineCall(view, "regions.create", "{trackId:'" + track + "',regionId:'left',clipId:'pad',startTicks:0,endTicks:3840}");
    engineCall(view, "regions.create", "{trackId:'" + track + "',regionId:'right',clipId:'pad',startTicks:3840,endTicks:7680,clipStartOffsetTicks:3840}");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 20000));

    // The left region fades out of its own before the crossfade takes that over.
    select(view, "'left'");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=region-inspector]').hidden", 10000));
    typeInInspector(view, "fadeOut", "100");
    const auto fading = juce::String("left@0:0-3840+0 in0 out100 x0 g0.00 | right@0:3840-7680+3840 in0 out0 x0 g0.00");
    ASSERT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == fading; }, 30000)) << regionState(view, s.rows);
    select(view, "'right'");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-crossfade]').value==='0'", 10000));
    typeInInspector(view, "crossfade", "250");
    const auto crossfaded = juce::String("left@0:0-3840+0 in0 out0 x0 g0.00 | right@0:3840-7680+3840 in0 out0 x250 g0.00");
    ASSERT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == crossfaded; }, 30000)) << regionState(view, s.rows);
    // Undone, the left region's own fade-out is back; redone, the crossfade.
    key(view, "z", true);
    EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == fading; }, 30000))
        << "crossfade undone\n  now:  " << regionState(view, s.rows) << "\n  want: " << fading;
    key(view, "Z", true, true);
    ASSERT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == crossfaded; }, 30000)) << "crossfade redone: " << regionState(view, s.rows);
    // The inspector shows each region's half as its fade, said to be the
    // crossfade, and the left region's half changes the crossfade.
    const auto inspectorShows = [&](const char* field, const char* value) {
        return pageSays(view, juce::String("(()=>{const i=document.querySelector('[data-testid=inspector-") + field + "]');"
                                  "return i.value==='" + value + "'&&i.closest('label').textContent.includes('crossfade');})()", 10000);
    };
    EXPECT_TRUE(inspectorShows("fadeIn", "250")) << "the right region's fade-in";
    select(view, "'left'");
    EXPECT_TRUE(inspectorShows("fadeOut", "250")) << "the left region's fade-out";
    typeInInspector(view, "fadeOut", "300");
    EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == crossfaded.replace("x250", "x300"); }, 30000)) << regionState(view, s.rows);
    key(view, "z", true);
    ASSERT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == crossfaded; }, 30000)) << "fade-out half undone: " << regionState(view, s.rows);
    int channels = 0;
    const auto heard = bounce(view, 7680, channels);
    ASSERT_FALSE(heard.empty());
    // The left region fades out over the crossfade: in its last 10 ms it is nearly silent.
    const auto rms = [&](const std::vector<float>& mix, double from) {
        double sum = 0.0;
        const auto first = (size_t) std::lround(from * 48000.0);
        for (size_t i = first; i < first + 480; ++i)
            sum += (double) mix[i * (size_t) channels] * mix[i * (size_t) channels];
        return std::sqrt(sum / 480.0);
    };
    // The two halves of the one file overlap over the crossfade: the mix
    // stays at the sine's level through the junction.
    const auto junction = (double) engineRegion(view, "right")["start"]["millis"] / 1000.0;
    for (const double at : { junction - 0.01, junction, junction + 0.1, junction + 0.24 })
        EXPECT_LT(std::abs(juce::Decibels::gainToDecibels(rms(heard, at) / rms(heard, junction / 2))), 0.5)
            << "level through the crossfade at " << at << " s";

    struct Gesture
    {
        const char* what;
        std::function<void()> make;
        juce::String after = {}; // where the gesture's result is known: the engine's regions after it, copies named "*"
    };
    const Gesture gestures[] = {
        // The copy starts where the right region ends but takes no crossfade
        // with it: the right region gets no fade-out nobody asked for.
        { "duplicate the right region", [&] { select(view, "'right'"); key(view, "d", true); },
          crossfaded + " | *@0:7680-11520+3840 in0 out0 x0 g0.00" },
        { "delete the left region", [&] { select(view, "'left'"); key(view, "Delete"); } },
        { "drag the right region a bar later", [&] { select(view, "'right'"); evaluateAndWait(view, dragRegion("right", 3840)); } },
        { "drag both regions a bar later", [&] { select(view, "'left','right'"); evaluateAndWait(view, dragRegion("left", 3840)); } },
        { "split the left region at the play head", [&] {
              engineCall(view, "transport.seek", "{ticks:1920}");
              pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='1.3.1'", 10000);
              select(view, "'left'");
              key(view, "s");
          } },
        { "split the right region at the play head", [&] {
              engineCall(view, "transport.seek", "{ticks:5760}");
              pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='2.3.1'", 10000);
              select(view, "'right'");
              key(view, "s");
          } },
        { "delete the right region", [&] { select(view, "'right'"); key(view, "Delete"); } },
        { "trim the right region's start later", [&] { select(view, "'right'"); evaluateAndWait(view, dragRegion("right", 960, 0, 0.0)); } },
        { "trim the left region's end earlier", [&] { select(view, "'left'"); evaluateAndWait(view, dragRegion("left", -960, 0, 1.0)); } },
    };
    for (const auto& g : gestures)
    {
        SCOPED_TRACE(g.what);
        g.make();
        ASSERT_TRUE(pumpUntil([&] { return regionState(view, s.rows) != crossfaded; }, 30000)) << "the gesture changed the engine's regions";
        const auto after = regionState(view, s.rows);
        std::cout << g.what << ": " << after << std::endl;
        if (g.after.isNotEmpty())
        {
            auto named = after;
            const auto list = engineCall(view, "regions.getAll");
            for (const auto& r : *list.getArray())
                if (r["id"].toString() != "left" && r["id"].toString() != "right")
                    named = named.replace(r["id"].toString() + "@", "*@");
            EXPECT_EQ(named, g.after);
        }
        ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canUndo()", 10000));
        key(view, "z", true);
        EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == crossfaded; }, 30000))
            << "undone\n  now:  " << regionState(view, s.rows) << "\n  want: " << crossfaded;
        EXPECT_LT(largestDifference(bounce(view, 7680, channels), heard), 1.0e-5f) << "the undone pair plays as before";
        ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.canRedo()", 10000));
        key(view, "Z", true, true);
        EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == after; }, 30000))
            << "redone\n  now:  " << regionState(view, s.rows) << "\n  want: " << after;
        key(view, "z", true);
        EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == crossfaded; }, 30000))
            << "undone again\n  now:  " << regionState(view, s.rows) << "\n  want: " << crossfaded;
        if (regionState(view, s.rows) != crossfaded)
        {
            // Put back by hand so that the next gesture starts from the pair.
            const auto left = engineCall(view, "regions.getAll");
            for (const auto& r : *left.getArray())
                engineCall(view, "regions.delete", "{regionId:'" + r["id"].toString() + "'}");
            engineCall(view, "regions.create", "{trackId:'" + track + "',regionId:'left',clipId:'pad',startTicks:0,endTicks:3840}");
            engineCall(view, "regions.create", "{trackId:'" + track + "',regionId:'right',clipId:'pad',startTicks:3840,endTicks:7680,clipStartOffsetTicks:3840,crossfadeInMs:250}");
            ASSERT_EQ(regionState(view, s.rows), crossfaded);
        }
    }
    dismissNotices(view);
    photograph(*s.window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-editing-crossfade.png"));
    s.window.reset();
}

namespace
{
// The interleaved samples of `mix` from `fromSeconds` for `seconds`, at 48 kHz.
std::vector<float> slice(const std::vector<float>& mix, int channels, double fromSeconds, double seconds)
{
    const auto first = (size_t) std::lround(fromSeconds * 48000.0) * (size_t) channels;
    const auto count = (size_t) std::lround(seconds * 48000.0) * (size_t) channels;
    if (first + count > mix.size())
        return {};
    return { mix.begin() + (std::ptrdiff_t) first, mix.begin() + (std::ptrdiff_t) (first + count) };
}

void pressTrackRow(webview::WebView& view, const juce::String& trackId)
{
    evaluateAndWait(view, "document.querySelector('.track-row[data-track-id=\"" + trackId + "\"]').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}))");
}

void seekTo(webview::WebView& view, double ticks, const juce::String& shown)
{
    engineCall(view, "transport.seek", "{ticks:" + juce::String(ticks) + "}");
    pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='" + shown + "'", 10000);
}
} // namespace

// A region given a gain and fades in the inspector, then copied and pasted
// at the play head onto the second track, copied there by a Ctrl-drag and
// moved there by a drag: each lands where the gesture put it with its slice
// of the file, its gain and its fades, and plays exactly what the original
// played; every step is undone and redone to what the engine held, the
// session saved and opened again holds the same and plays the same, and so
// does the moved region split at the play head.
TEST(EditingInApplication, ARegionCopiedPastedAndDraggedOntoAnotherTrackPlaysThereAsItDidHere)
{
    TempFolder folder;
    // A sine that swells over its four seconds, so that a slice from the wrong place of the file plays differently.
    const auto wav = writeStereoWav(folder / "Swell.wav", 48000.0, 24, 4 * 48000,
                                    [](int i) { return 0.5f * std::sin((float) i * 0.05f) * (float) i / (4.0f * 48000.0f); });
    Session s;
    ASSERT_TRUE(openWithTracks(s, 2));
    auto& view = s.window->getMainWebView();
    const auto upper = s.rows[0].toString();
    const auto lower = s.rows[1].toString();
    ASSERT_TRUE((bool) engineCall(view, "clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'swell'}")["success"]);
    engineCall(view, "regions.create", "{trackId:'" + upper + "',regionId:'a',clipId:'swell',startTicks:0,endTicks:3840,clipStartOffsetTicks:960}");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 20000));

    std::vector<juce::String> states;
    std::vector<juce::String> labels;
    const auto reached = [&](const juce::String& what, const juce::String& want) {
        const auto ok = pumpUntil([&] { return regionState(view, s.rows) == want; }, 30000);
        EXPECT_TRUE(ok) << what << "\n  now:  " << regionState(view, s.rows) << "\n  want: " << want;
        return ok && pageSays(view, "window.__tarnvelleRegions.regions().length===" + juce::String(juce::StringArray::fromTokens(want, "|", "").size()), 20000);
    };

    int channels = 0;
    const auto plainMix = bounce(view, 4800, channels);
    const auto plain = slice(plainMix, channels, 0.0, 2.0);
    ASSERT_FALSE(plain.empty());
    select(view, "'a'");
    ASSERT_TRUE(pageSays(view, "!document.querySelector('[data-testid=region-inspector]').hidden", 10000));
    typeInInspector(view, "gain", "-6");
    ASSERT_TRUE(reached("gain", "a@0:0-3840+960 in0 out0 x0 g-6.00"));
    typeInInspector(view, "fadeIn", "100");
    ASSERT_TRUE(reached("fade in", "a@0:0-3840+960 in100 out0 x0 g-6.00"));
    typeInInspector(view, "fadeOut", "300");
    const auto original = juce::String("a@0:0-3840+960 in100 out300 x0 g-6.00");
    ASSERT_TRUE(reached("fade out", original));
    const auto heardMix = bounce(view, 4800, channels);
    const auto heard = slice(heardMix, channels, 0.0, 2.0);
    ASSERT_FALSE(heard.empty());
    // Heard at half the level (-6 dB) once the fade-in is over, and faded in and out at its ends.
    for (const size_t frame : { (size_t) 12000, (size_t) 48000, (size_t) 80000 })
        EXPECT_NEAR(heard[frame * (size_t) channels], 0.501f * plain[frame * (size_t) channels], 1.0e-4f) << frame;
    EXPECT_NEAR(heard[2400 * (size_t) channels], 0.5f * 0.501f * plain[2400 * (size_t) channels], 1.0e-3f) << "half-way through the fade-in";
    EXPECT_NEAR(heard[(96000 - 7200) * (size_t) channels], 0.5f * 0.501f * plain[(96000 - 7200) * (size_t) channels], 1.0e-3f)
        << "half-way through the fade-out";
    states.push_back(original);

    // Copied, the lower track chosen, and pasted at bar 3.
    key(view, "c", true);
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "clipboard.getText")["text"].toString().contains("tarnvelle.regions"); }, 30000));
    pressTrackRow(view, lower);
    seekTo(view, 7680, "3.1.1");
    key(view, "v", true);
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 2; }, 30000));
    const auto withPasted = engineCall(view, "regions.getAll");
    juce::String pasted;
    for (const auto& r : *withPasted.getArray())
        if (r["id"].toString() != "a")
            pasted = r["id"].toString();
    const auto afterPaste = original + " | " + pasted + "@1:7680-11520+960 in100 out300 x0 g-6.00";
    ASSERT_TRUE(reached("paste onto the lower track", afterPaste));
    states.push_back(afterPaste);
    labels.push_back("paste");

    // Ctrl-dragged a bar right and a track down: a copy there, the original where it was.
    select(view, "'a'");
    evaluateAndWait(view, juce::String(dragRegion("a", 3840, 1)).replace("button:0,", "button:0,ctrlKey:true,"));
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 3; }, 30000));
    const auto withCopy = engineCall(view, "regions.getAll");
    juce::String copied;
    for (const auto& r : *withCopy.getArray())
        if (r["id"].toString() != "a" && r["id"].toString() != pasted)
            copied = r["id"].toString();
    const auto afterCopy = original + " | " + copied + "@1:3840-7680+960 in100 out300 x0 g-6.00 | " + pasted + "@1:7680-11520+960 in100 out300 x0 g-6.00";
    ASSERT_TRUE(reached("Ctrl-drag onto the lower track", afterCopy));
    states.push_back(afterCopy);
    labels.push_back("copy by dragging");

    // Dragged a track down: it moves there, beside the copy.
    select(view, "'a'");
    evaluateAndWait(view, dragRegion("a", 0, 1));
    const auto afterMove = "a@1:0-3840+960 in100 out300 x0 g-6.00 | " + copied + "@1:3840-7680+960 in100 out300 x0 g-6.00 | " + pasted
                           + "@1:7680-11520+960 in100 out300 x0 g-6.00";
    ASSERT_TRUE(reached("drag onto the lower track", afterMove));
    states.push_back(afterMove);
    labels.push_back("move by dragging");
    dismissNotices(view);
    photograph(*s.window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-editing-other-track.png"));

    // Each of the three plays what the original played.
    const auto playsAsOriginal = [&](const char* when) {
        const auto mix = bounce(view, 12480, channels);
        for (const double at : { 0.0, 2.0, 4.0 })
            EXPECT_LT(largestDifference(slice(mix, channels, at, 2.0), heard), 1.0e-5f) << when << ": the region at " << at << " s";
    };
    playsAsOriginal("after the edits");

    for (int i = (int) labels.size() - 1; i >= 0; --i)
    {
        key(view, "z", true);
        reached("undo of " + labels[(size_t) i], states[(size_t) i]);
    }
    for (size_t i = 0; i < labels.size(); ++i)
    {
        key(view, "Z", true, true);
        reached("redo of " + labels[i], states[i + 1]);
    }
    playsAsOriginal("redone");

    ASSERT_TRUE(saveSession(view, "Copies", false));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 0; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    reached("opened again", afterMove);
    playsAsOriginal("opened again");

    // Split in the middle, the region plays on as it did: the fade-out goes with its right piece.
    // (Clicked first: the keyboard left in the track list since the paste does not split.)
    seekTo(view, 1920, "1.3.1");
    evaluateAndWait(view, dragRegion("a", 0));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().join()==='a'", 10000));
    key(view, "s");
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 4; }, 30000));
    EXPECT_TRUE(regionState(view, s.rows).startsWith("a@1:0-1920+960 in100 out0 x0 g-6.00 | ")) << regionState(view, s.rows);
    EXPECT_TRUE(regionState(view, s.rows).contains("@1:1920-3840+2880 in0 out300 x0 g-6.00 | ")) << regionState(view, s.rows);
    playsAsOriginal("split");
    s.window.reset();
}

namespace
{
// Opens the context menu of a region where it is drawn, as a right-click does.
juce::String openRegionMenu(const juce::String& regionId)
{
    return "{const lanes=document.querySelector('[data-testid=lanes]');const box=window.__tarnvelleRegions.waveBox('" + regionId + "');"
           "const rect=lanes.getBoundingClientRect();"
           "lanes.dispatchEvent(new MouseEvent('contextmenu',{clientX:rect.left+box.x+box.w/2,clientY:rect.top+box.y+box.h/2,bubbles:true,cancelable:true}));}";
}

// The file of the pool's clip `clipId` (none when the pool has no such clip).
juce::File clipFile(webview::WebView& view, const juce::String& clipId)
{
    const auto pool = engineCall(view, "clips.getAll");
    for (int i = 0; i < pool.size(); ++i)
        if (pool[i]["id"].toString() == clipId)
            return juce::File(pool[i]["url"].toString());
    return {};
}

bool openMostRecent(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-recent]').click()");
    if (! pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"))
        return false;
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    return true;
}
} // namespace

// Regions of two tracks copied together and pasted with a lower track
// chosen land on that track and the one below it, each at its place
// relative to the play head; pasted again onto the last track, the one that
// would go below it is left out. Undone, only the originals are left.
TEST(EditingInApplication, RegionsCopiedFromTwoTracksArePastedFromTheChosenTrackDown)
{
    TempFolder folder;
    const auto wav = writeStereoWav(folder / "Tone.wav", 48000.0, 24, 4 * 48000, [](int i) { return 0.3f * std::sin((float) i * 0.03f); });
    Session s;
    ASSERT_TRUE(openWithTracks(s, 3));
    auto& view = s.window->getMainWebView();
    ASSERT_TRUE((bool) engineCall(view, "clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'tone'}")["success"]);
    engineCall(view, "regions.create", "{trackId:'" + s.rows[1].toString() + "',regionId:'b',clipId:'tone',startTicks:0,endTicks:1920}");
    engineCall(view, "regions.create", "{trackId:'" + s.rows[0].toString() + "',regionId:'a',clipId:'tone',startTicks:960,endTicks:2880}");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 20000));
    const auto original = regionState(view, s.rows);
    ASSERT_EQ(original, "b@1:0-1920+0 in0 out0 x0 g0.00 | a@0:960-2880+0 in0 out0 x0 g0.00");

    select(view, "'b','a'");
    key(view, "c", true);
    ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "clipboard.getText")["text"].toString().contains("tarnvelle.regions"); }, 30000));
    const auto pasted = [&]() {
        juce::String named = regionState(view, s.rows);
        const auto list = engineCall(view, "regions.getAll");
        for (const auto& r : *list.getArray())
            if (r["id"].toString() != "a" && r["id"].toString() != "b")
                named = named.replace(r["id"].toString() + "@", "*@");
        return named;
    };
    struct Paste
    {
        int row;
        double at;
        const char* bars;
        juce::String after;
    };
    const Paste pastes[] = {
        { 1, 7680, "3.1.1", original + " | *@2:7680-9600+0 in0 out0 x0 g0.00 | *@1:8640-10560+0 in0 out0 x0 g0.00" },
        { 2, 15360, "5.1.1", original + " | *@2:7680-9600+0 in0 out0 x0 g0.00 | *@1:8640-10560+0 in0 out0 x0 g0.00"
                                 + " | *@2:16320-18240+0 in0 out0 x0 g0.00" },
    };
    for (const auto& p : pastes)
    {
        SCOPED_TRACE(p.bars);
        pressTrackRow(view, s.rows[p.row].toString());
        seekTo(view, p.at, p.bars);
        key(view, "v", true);
        EXPECT_TRUE(pumpUntil([&] { return pasted() == p.after; }, 30000)) << "\n  now:  " << pasted() << "\n  want: " << p.after;
    }
    key(view, "z", true);
    key(view, "z", true);
    EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == original; }, 30000)) << regionState(view, s.rows);
    s.window.reset();
}

// A region stretched to twice its length, and one inverted, from its menu:
// the engine holds it on a file of its own (twice as long when stretched,
// cutting the region after it where it grows over it), undo gives back the
// original with that region and redo the result; saved, the session keeps
// the processed audio in its own folder, so that once the temporary file is
// gone (a restart clears it) the session opened again still plays it. Also
// where another user's folder of that name in the temporary folder is in the
// way, so that the engine writes to a folder of its own beside it.
TEST(EditingInApplication, AStretchOrAnInvertFromTheRegionMenuIsUndoneRedoneAndKeptInTheSavedSession)
{
    struct Job
    {
        const char* menuEntry;
        const char* folderName;
        const char* clipPrefix;
        const char* label;
        const char* result;
    };
    const Job jobs[] = {
        // Stretched over half the region after it, it cuts that half away.
        { "menu-stretch", "tarnvelle_time_stretch", "clip-stretched-", "Stretch and pitch", "p@0:3840-7680+0 in0 out0 x0 g0.00 | n@0:7680-8640+1920 in0 out0 x0 g0.00" },
        { "menu-invert", "tarnvelle_phase_invert", "clip-inverted-", "Invert phase", "p@0:3840-5760+0 in0 out0 x0 g0.00 | n@0:5760-8640+0 in0 out0 x0 g0.00" },
    };
    for (const auto& job : jobs)
        for (const bool folderTaken : { false, true })
        {
            SCOPED_TRACE(juce::String(job.menuEntry) + (folderTaken ? ", the temporary folder's name taken" : ", the temporary folder free"));
            const auto temporary = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(job.folderName);
            if (folderTaken)
            {
                ASSERT_TRUE(temporary.createDirectory());
                ASSERT_EQ(::chmod(temporary.getFullPathName().toRawUTF8(), 0755), 0);
            }
            TempFolder folder;
            const auto wav = writeStereoWav(folder / "Phrase.wav", 48000.0, 24, 2 * 48000,
                                            [](int i) { return 0.4f * std::sin((float) i * 0.04f) * (i < 48000 ? 1.0f : 0.5f); });
            Session s;
            ASSERT_TRUE(openWithTracks(s, 1));
            auto& view = s.window->getMainWebView();
            ASSERT_TRUE((bool) engineCall(view, "clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'phrase'}")["success"]);
            engineCall(view, "regions.create", "{trackId:'" + s.rows[0].toString() + "',regionId:'p',clipId:'phrase',startTicks:3840,endTicks:5760}");
            engineCall(view, "regions.create", "{trackId:'" + s.rows[0].toString() + "',regionId:'n',clipId:'phrase',startTicks:5760,endTicks:8640}");
            ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===2", 20000));
            const auto original = regionState(view, s.rows);
            ASSERT_EQ(original, "p@0:3840-5760+0 in0 out0 x0 g0.00 | n@0:5760-8640+0 in0 out0 x0 g0.00");
            int channels = 0;
            const auto before = bounce(view, 8640, channels);

            evaluateAndWait(view, openRegionMenu("p"));
            ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=" + juce::String(job.menuEntry) + "]')", 10000));
            evaluateAndWait(view, "document.querySelector('[data-testid=" + juce::String(job.menuEntry) + "]').click()");
            if (juce::String(job.menuEntry) == "menu-stretch")
            {
                ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-factor]')", 10000));
                evaluateAndWait(view, "document.querySelector('[data-testid=field-factor]').value='2';document.querySelector('[data-testid=dialog-ok]').click()");
            }
            ASSERT_TRUE(pumpUntil([&] { return engineRegion(view, "p")["clipId"].toString().startsWith(job.clipPrefix); }, 60000))
                << juce::JSON::toString(engineRegion(view, "p"));
            const auto processedState = regionState(view, s.rows);
            EXPECT_EQ(processedState, job.result);
            const auto processedClip = engineRegion(view, "p")["clipId"].toString();
            const auto processed = clipFile(view, processedClip);
            EXPECT_TRUE(processed.existsAsFile()) << processed.getFullPathName();
            const auto heard = bounce(view, 8640, channels);
            ASSERT_FALSE(heard.empty());
            EXPECT_GT(largestDifference(slice(heard, channels, 2.0, 2.0), std::vector<float>(2 * 48000 * (size_t) channels, 0.0f)), 0.05f)
                << "the result plays";
            EXPECT_GT(largestDifference(heard, before), 0.05f) << "the result plays differently from the original";

            ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()===" + juce::JSON::toString(job.label), 20000));
            key(view, "z", true);
            EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == original && engineRegion(view, "p")["clipId"].toString() == "phrase"; }, 30000))
                << "undone: " << regionState(view, s.rows) << " on " << engineRegion(view, "p")["clipId"].toString();
            EXPECT_LT(largestDifference(bounce(view, 8640, channels), before), 1.0e-5f) << "undone, it plays as before";
            key(view, "Z", true, true);
            EXPECT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == processedState && engineRegion(view, "p")["clipId"].toString() == processedClip; }, 30000))
                << "redone: " << regionState(view, s.rows) << " on " << engineRegion(view, "p")["clipId"].toString();

            ASSERT_TRUE(saveSession(view, juce::String(job.clipPrefix) + (folderTaken ? "beside" : "own"), false));
            // What a restart does to the temporary folder.
            ASSERT_TRUE(processed.deleteFile());
            ASSERT_TRUE(startNewSession(view));
            ASSERT_TRUE(pumpUntil([&] { return engineCall(view, "regions.getAll").size() == 0; }, 30000));
            ASSERT_TRUE(openMostRecent(view));
            ASSERT_TRUE(pumpUntil([&] { return regionState(view, s.rows) == processedState; }, 30000)) << regionState(view, s.rows);
            EXPECT_FALSE((bool) engineRegion(view, "p")["audioMissing"]) << juce::JSON::toString(engineRegion(view, "p"));
            EXPECT_LT(largestDifference(bounce(view, 8640, channels), heard), 1.0e-5f) << "the session opened again plays the result";
            // The next start opens an empty session, not this one without its source file.
            ASSERT_TRUE(startNewSession(view));
            s.window.reset();
            ::chmod(temporary.getFullPathName().toRawUTF8(), 0700);
        }
}

namespace
{
// The markers as the engine holds them, in time order: "name@ticks".
juce::String markerState(webview::WebView& view)
{
    const auto list = engineCall(view, "markers.getAll");
    if (! list.isArray())
        return "unreadable";
    juce::Array<juce::var> sorted(*list.getArray());
    std::sort(sorted.begin(), sorted.end(), [](const juce::var& a, const juce::var& b) { return (double) a["position"]["ticks"] < (double) b["position"]["ticks"]; });
    juce::StringArray out;
    for (const auto& m : sorted)
        out.add(m["name"].toString() + "@" + juce::String(juce::roundToInt((double) m["position"]["ticks"])));
    return out.joinIntoString(" | ");
}

// A script with `x` (the ruler's own x of the marker at `ticks`, from the
// region "scale" drawn from 0 to 3840 ticks, a bar, `w` its box), `ruler`
// (its canvas) and `rect` (where that lies) defined.
juce::String atMarker(double ticks, const juce::String& body)
{
    return "{const ruler=document.querySelector('[data-testid=ruler]');const rect=ruler.getBoundingClientRect();"
           "const lanes=document.querySelector('[data-testid=lanes]').getBoundingClientRect();const w=window.__tarnvelleRegions.waveBox('scale');"
           "const x=lanes.left-rect.left+w.x+" + juce::String(ticks) + "*w.w/3840;" + body + "}";
}
} // namespace

// Markers added at the play head with M, jumped to with "." and ",", one
// dragged along the ruler, one renamed and one deleted from its menu, each
// read back from the engine; then undone and redone step by step, and the
// session saved and opened again with them as left.
TEST(EditingInApplication, MarkersAreAddedJumpedToMovedRenamedAndDeletedWithUndoAndASave)
{
    Session s;
    ASSERT_TRUE(openWithTracks(s, 1));
    auto& view = s.window->getMainWebView();
    TempFolder folder;
    const auto wav = writeStereoWav(folder / "Scale.wav", 48000.0, 16, 2 * 48000, [](int i) { return 0.1f * std::sin((float) i * 0.05f); });
    ASSERT_TRUE((bool) engineCall(view, "clips.import", "{filePath:" + juce::JSON::toString(wav.getFullPathName()) + ",clipId:'scale'}")["success"]);
    engineCall(view, "regions.create", "{trackId:'" + s.rows[0].toString() + "',regionId:'scale',clipId:'scale',startTicks:0,endTicks:3840}");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 20000));

    std::vector<juce::String> states { markerState(view) };
    std::vector<juce::String> labels;
    const auto reached = [&](const juce::String& what, const juce::String& want) {
        const auto ok = pumpUntil([&] { return markerState(view) == want; }, 30000);
        EXPECT_TRUE(ok) << what << "\n  now:  " << markerState(view) << "\n  want: " << want;
        return ok && pageSays(view, "window.__tarnvelleRegions.markers().length===" + juce::String(want.isEmpty() ? 0 : juce::StringArray::fromTokens(want, "|", "").size()), 20000);
    };
    const auto step = [&](const juce::String& what, const juce::String& want) {
        labels.push_back(what);
        states.push_back(want);
        return reached(what, want);
    };

    seekTo(view, 3840, "2.1.1");
    key(view, "m");
    ASSERT_TRUE(step("add at bar 2", "Marker 1@3840"));
    seekTo(view, 11520, "4.1.1");
    key(view, "m");
    ASSERT_TRUE(step("add at bar 4", "Marker 1@3840 | Marker 2@11520"));

    seekTo(view, 0, "1.1.1");
    // The page's frames held back while it jumps, as on a busy machine: each
    // jump starts from the place the one before reached, which the page has
    // from the engine's answer before it draws it.
    evaluateAndWait(view, "window.__heldFrames=[];window.__requestFrame=window.requestAnimationFrame;"
                          "window.requestAnimationFrame=(f)=>{window.__heldFrames.push(f);return 0;}");
    for (const auto& [k, ticks] : { std::pair { ".", 3840.0 }, std::pair { ".", 11520.0 }, std::pair { ",", 3840.0 }, std::pair { ",", 3840.0 } })
    {
        key(view, k);
        EXPECT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - ticks) < 1.0; }, 20000)) << "\"" << k << "\" to " << ticks << ": " << enginePositionTicks(view);
    }
    evaluateAndWait(view, "window.requestAnimationFrame=window.__requestFrame;for(const f of window.__heldFrames.splice(0))window.requestAnimationFrame(f);");

    // The first marker's flag dragged a bar right, to bar 3.
    evaluateAndWait(view, atMarker(3840, "const y=rect.top+6,x0=rect.left+x+8,bar=w.w;"
                                         "const at=(px)=>({bubbles:true,button:0,pointerId:1,clientX:px,clientY:y});"
                                         "ruler.dispatchEvent(new PointerEvent('pointerdown',at(x0)));"
                                         "for(let i=1;i<=8;i++)ruler.dispatchEvent(new PointerEvent('pointermove',at(x0+bar*i/8)));"
                                         "ruler.dispatchEvent(new PointerEvent('pointerup',at(x0+bar)));"));
    ASSERT_TRUE(step("drag to bar 3", "Marker 1@7680 | Marker 2@11520"));

    // The second one renamed from its menu.
    evaluateAndWait(view, atMarker(11520, "ruler.dispatchEvent(new MouseEvent('contextmenu',{clientX:rect.left+x+8,clientY:rect.top+6,bubbles:true,cancelable:true}));"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-rename-marker]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-rename-marker]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Chorus';document.querySelector('[data-testid=dialog-ok]').click()");
    ASSERT_TRUE(step("rename", "Marker 1@7680 | Chorus@11520"));

    // The first one deleted from its menu.
    evaluateAndWait(view, atMarker(7680, "ruler.dispatchEvent(new MouseEvent('contextmenu',{clientX:rect.left+x+8,clientY:rect.top+6,bubbles:true,cancelable:true}));"));
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=menu-delete-marker]')", 10000));
    evaluateAndWait(view, "document.querySelector('[data-testid=menu-delete-marker]').click()");
    ASSERT_TRUE(step("delete", "Chorus@11520"));
    dismissNotices(view);
    photograph(*s.window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-editing-markers.png"));

    for (int i = (int) labels.size() - 1; i >= 0; --i)
    {
        key(view, "z", true);
        reached("undo of " + labels[(size_t) i], states[(size_t) i]);
    }
    for (size_t i = 0; i < labels.size(); ++i)
    {
        key(view, "Z", true, true);
        reached("redo of " + labels[i], states[i + 1]);
    }

    ASSERT_TRUE(saveSession(view, "Marked", false));
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(reached("a new session", ""));
    ASSERT_TRUE(openMostRecent(view));
    reached("opened again", states.back());
    s.window.reset();
}

// A selection far past what one request holds, in the real application: a
// copy reaches the clipboard whole, a paste and a cut bring back and take
// away exactly what was copied, and deleting, undoing and redoing it are each
// one edit of the engine, its playback rebuilt once.
TEST(EditingInApplication, ALargeSelectionIsCopiedPastedAndCutWholeAndDeletedUndoneAndRedoneAsOneEditEach)
{
    TempFolder folder;
    GeneratedSessionShape shape;
    shape.audioTracks = 2;
    shape.audioRegionsPerTrack = 12;
    shape.audioFiles = 3;
    shape.midiTracks = 2;
    shape.midiRegionsPerTrack = 2;
    shape.notesPerMidiRegion = 300;
    const int total = shape.regionCount();
    const auto file = writeGeneratedSession(folder.file(), "Large Selection", shape);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    DialogAnswers answers(folder / "bin", file);
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(file.getFullPathName())
                                   + "&&window.__tarnvelleRegions.regions().length===" + juce::String(total), 60000));

    // Each region as track, start (from `origin`), length, file and notes; sorted.
    const auto described = [&](double from, double origin) {
        juce::StringArray out;
        const auto list = engineCall(view, "regions.getAll");
        for (int i = 0; i < list.size(); ++i)
        {
            const auto& r = list[i];
            const auto start = (double) r["start"]["ticks"];
            if (start < from)
                continue;
            out.add(r["trackId"].toString() + "@" + juce::String(juce::roundToInt(start - origin)) + "+"
                    + juce::String(juce::roundToInt((double) r["end"]["ticks"] - start)) + " " + r["clipId"].toString() + " "
                    + noteList(r["midiNotes"]));
        }
        out.sort(true);
        return out;
    };
    // The waveforms are drawn (their peaks files registered on the clips) before anything is timed.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().every(r=>r.midiNotes||r.peaksFile)", 60000));
    const auto original = described(0.0, 0.0);
    ASSERT_EQ(original.size(), total);
    ASSERT_TRUE(original.joinIntoString("|").contains("@0+30720")) << "MIDI regions with their notes";

    // Select all, then Delete, Undo and Redo: each one edit, one rebuild.
    auto& transport = window->getEngineManager().getEdit()->getTransport();
    const auto settled = [&] {
        for (int before = -1; before != transport.getNumRebuilds();)
        {
            before = transport.getNumRebuilds();
            pumpUntil([] { return false; }, 1000);
        }
    };
    const auto count = [&] { return engineCall(view, "regions.getAll").size(); };
    const auto step = [&](const juce::String& k, bool ctrl, bool shift, int regions, const juce::String& pageAlso) {
        settled();
        const int before = transport.getNumRebuilds();
        key(view, k, ctrl, shift);
        EXPECT_TRUE(pumpUntil([&] { return count() == regions; }, 60000)) << k;
        EXPECT_TRUE(pageSays(view, pageAlso, 60000)) << k;
        settled();
        return transport.getNumRebuilds() - before;
    };
    key(view, "a", true);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().length===" + juce::String(total)));
    EXPECT_EQ(step("Delete", false, false, 0, "window.__tarnvelleRegions.canUndo()"), 1);
    EXPECT_EQ(step("z", true, false, total, "window.__tarnvelleRegions.canRedo()"), 1);
    EXPECT_EQ(described(0.0, 0.0), original);
    EXPECT_EQ(step("z", true, true, 0, "!window.__tarnvelleRegions.canRedo()"), 1);
    key(view, "z", true);
    ASSERT_TRUE(pumpUntil([&] { return count() == total; }, 60000));

    // Copied whole, then pasted after the session: the copies are the originals.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===" + juce::String(total)));
    key(view, "a", true);
    key(view, "c", true);
    ASSERT_TRUE(pumpUntil([&] {
        const auto text = engineCall(view, "clipboard.getText")["text"].toString();
        return juce::JSON::parse(text)["regions"].size() == total;
    }, 60000)) << "the clipboard holds every region: " << engineCall(view, "clipboard.getText")["text"].toString().length() << " characters";
    ASSERT_GT(engineCall(view, "clipboard.getText")["text"].toString().getNumBytesAsUTF8(), 16384u);
    const double pasteAt = 4.0 * 30720.0;
    engineCall(view, "transport.seek", "{ticks:" + juce::String(pasteAt) + "}");
    ASSERT_TRUE(pumpUntil([&] { return std::abs(enginePositionTicks(view) - pasteAt) < 1.0; }, 30000));
    pumpUntil([] { return false; }, 500);
    key(view, "v", true);
    ASSERT_TRUE(pumpUntil([&] { return count() == 2 * total; }, 60000));
    EXPECT_EQ(described(pasteAt, pasteAt), original);

    // The paste's regions, still selected, cut: gone, and on the clipboard.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().length===" + juce::String(total)));
    key(view, "x", true);
    ASSERT_TRUE(pumpUntil([&] { return count() == total; }, 60000));
    EXPECT_EQ(described(0.0, 0.0), original);
    EXPECT_EQ(juce::JSON::parse(engineCall(view, "clipboard.getText")["text"].toString())["regions"].size(), total);
    window.reset();
}

// A deletion of many regions is undone from the clips the engine held for it
// (no notes sent again), and after many more the oldest from the page's own
// copy of them: every undo brings back exactly what stood before, as the
// engine lists it, notes and all. After the session is opened again there is
// nothing to undo, and the engine refuses a token of the old session whole.
TEST(EditingInApplication, ADeletionIsUndoneFromWhatTheEngineHeldOrElseFromThePagesCopyExactly)
{
    TempFolder folder;
    GeneratedSessionShape shape;
    shape.audioTracks = 2;
    shape.audioRegionsPerTrack = 8;
    shape.audioFiles = 2;
    shape.midiTracks = 2;
    shape.midiRegionsPerTrack = 2;
    shape.notesPerMidiRegion = 200;
    const int total = shape.regionCount();
    const auto file = writeGeneratedSession(folder.file(), "Held", shape);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    DialogAnswers answers(folder / "bin", file);
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===" + juce::String(total), 60000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().every(r=>r.midiNotes||r.peaksFile)", 60000));

    // Every region as the engine lists it, whole, in id order.
    const auto exact = [&] {
        juce::StringArray out;
        const auto list = engineCall(view, "regions.getAll");
        for (int i = 0; i < list.size(); ++i)
            out.add(juce::JSON::toString(list[i], true));
        out.sort(false);
        return out.joinIntoString("\n");
    };
    const auto count = [&] { return engineCall(view, "regions.getAll").size(); };
    const auto original = exact();
    ASSERT_TRUE(original.contains("\"midiNotes\": [{")) << "MIDI regions with their notes";

    // The page's calls by method, counted from here.
    evaluateAndWait(view, "{window.__calls={};const t=window.tarnvelle;const raw=t.callRaw;t.callRaw=(text)=>{"
                          "const m=/\"method\":\"([^\"]*)/.exec(text.slice(0,80))[1];window.__calls[m]=(window.__calls[m]||0)+1;return raw(text);};}");
    const auto calls = [&](const juce::String& method) {
        return (int) pageScriptResult(view, "const n=(window.__calls||{})[" + juce::JSON::toString(method) + "]||0;return [n];")[0];
    };
    const auto forget = [&] { evaluateAndWait(view, "for(const k in window.__calls)delete window.__calls[k]"); };
    const auto gesture = [&](const juce::String& k, bool ctrl, bool shift, int regions, const juce::String& pageAlso) {
        key(view, k, ctrl, shift);
        EXPECT_TRUE(pumpUntil([&] { return count() == regions; }, 60000)) << k;
        EXPECT_TRUE(pageSays(view, pageAlso, 60000)) << k;
    };

    // All of it deleted, undone, redone and undone: each undo by what the engine held.
    key(view, "a", true);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().length===" + juce::String(total)));
    gesture("Delete", false, false, 0, "window.__tarnvelleRegions.canUndo()");
    forget();
    gesture("z", true, false, total, "window.__tarnvelleRegions.canRedo()");
    EXPECT_EQ(exact(), original);
    EXPECT_EQ(calls("regions.restoreDeleted"), 1);
    EXPECT_EQ(calls("bridge.writeRequestResource"), 0) << "the notes were not sent again";
    gesture("z", true, true, 0, "!window.__tarnvelleRegions.canRedo()");
    forget();
    gesture("z", true, false, total, "window.__tarnvelleRegions.canRedo()");
    EXPECT_EQ(exact(), original);
    EXPECT_EQ(calls("regions.restoreDeleted"), 1);
    EXPECT_EQ(calls("bridge.writeRequestResource"), 0);

    // Nine deletions of two regions each, then nine undos: the engine holds
    // the newest eight; the oldest comes back from the page's copy.
    const auto ids = pageScriptResult(view, "return window.__tarnvelleRegions.regions().map(r=>r.id).sort();");
    ASSERT_EQ(ids.size(), total);
    ASSERT_GE(total, 18);
    int left = total;
    for (int n = 0; n < 9; ++n)
    {
        select(view, juce::JSON::toString(ids[2 * n]) + "," + juce::JSON::toString(ids[2 * n + 1]));
        ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().length===2"));
        left -= 2;
        gesture("Delete", false, false, left, "window.__tarnvelleRegions.regions().length===" + juce::String(left));
    }
    forget();
    for (int n = 0; n < 9; ++n)
    {
        left += 2;
        gesture("z", true, false, left, "window.__tarnvelleRegions.regions().length===" + juce::String(left));
    }
    EXPECT_EQ(exact(), original);
    EXPECT_EQ(calls("regions.restoreDeleted"), 9) << "eight brought back, the ninth refused";
    EXPECT_FALSE((bool) pageScriptResult(view, "return [window.__tarnvelleRegions.canUndo()];")[0]);

    // Deleted and held, saved, and another session opened: nothing to undo,
    // and a token of the session before is refused whole.
    select(view, juce::JSON::toString(ids[0]) + "," + juce::JSON::toString(ids[1]));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().length===2"));
    gesture("Delete", false, false, total - 2, "window.__tarnvelleRegions.canUndo()");
    const auto held = engineCall(view, "regions.batch", "{calls:[{method:'regions.delete',params:{regionId:" + juce::JSON::toString(ids[2])
                                                            + "}},{method:'regions.delete',params:{regionId:" + juce::JSON::toString(ids[3]) + "}}]}");
    const auto token = held["heldToken"].toString();
    ASSERT_TRUE(token.isNotEmpty()) << juce::JSON::toString(held);
    ASSERT_TRUE(pumpUntil([&] { return count() == total - 4; }, 60000));
    ASSERT_TRUE(saveSession(view, "Held again", true));
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-session]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.sessionPath()===" + juce::JSON::toString(file.getFullPathName())
                                   + "&&window.__tarnvelleRegions.regions().length===" + juce::String(total), 60000));
    EXPECT_FALSE((bool) pageScriptResult(view, "return [window.__tarnvelleRegions.canUndo()];")[0]);
    const auto refused = engineCall(view, "regions.restoreDeleted", "{token:" + juce::JSON::toString(token) + "}");
    EXPECT_EQ(refused["error"]["code"].toString(), "NOT_FOUND") << juce::JSON::toString(refused);
    // The opened session's audio regions name their peak files once the
    // peaks are found again, which a busy machine can leave until later.
    EXPECT_TRUE(pumpUntil([&] { return exact() == original; }, 60000));
    EXPECT_EQ(exact(), original);
    window.reset();
}

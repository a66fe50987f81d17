// Takes as a musician records them in the real application on the virtual
// display, on a device the test steps block by block, so that every gesture
// lands at a sample it knows: a count-in from the song's start clicks its bar
// before the start and the take begins at 1.1.1, with the transport counting
// in until then; a key of the on-screen keyboard lands where the player heard
// the song when it went down, the device's output latency taken off; and an
// input capture placed on the timeline is kept with the session's takes.
// The engine is read back after each gesture.
#include "app/window/MainWindow.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/RecordingManager.h"

#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "PacedTestDevice.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr int block = 480;

// A stepped device whose left output is kept, with `latency` samples of output latency.
struct SteppedDevice : PlayedAudio
{
    static constexpr const char* typeName = "Stepped Takes";

    explicit SteppedDevice(int latency)
        : device({ typeName, "Steps", -1,
                   [this](const juce::AudioBuffer<float>& out, int channels, int samples) { take(out, channels, samples); }, true,
                   latency })
    {
    }

    PacedTestDevice device;
};

struct SteppedSession
{
    std::unique_ptr<MainWindow> window;
    audioengine::PacedAudioDevice* device = nullptr;

    webview::WebView& view() { return window->getMainWebView(); }
    EngineManager& engine() { return window->getEngineManager(); }
    juce::var state() { return engineCall(view(), "transport.getState"); }

    // Steps `blocks` blocks, letting the message loop run between them.
    void step(int blocks)
    {
        for (int i = 0; i < blocks; ++i)
        {
            device->step(1);
            if (i % 20 == 19)
                juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
    }

    // Waits for a condition while the device stands still.
    bool until(const std::function<bool()>& condition) { return pumpUntil(condition, 30000); }

    ~SteppedSession()
    {
        if (window != nullptr)
        {
            forgetChosenDevice(engine());
            window.reset();
        }
    }
};

// The application on the stepped device, a new session, and the device
// stepped now and then while the page starts.
bool open(SteppedSession& s)
{
    s.window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(SteppedDevice::typeName); });
    if (s.window == nullptr)
        return false;
    if (! pageSays(s.view(), "document.body.dataset.ready==='true'") || ! pumpUntil([&] { return s.engine().sessionAudioOpen; }, 30000))
        return false;
    s.device = dynamic_cast<audioengine::PacedAudioDevice*>(s.engine().getAudioDeviceManager().getCurrentAudioDevice());
    return s.device != nullptr && startNewSession(s.view());
}

// A new instrument track from the page's button, armed from its row; its id.
juce::String armedInstrumentTrack(SteppedSession& s)
{
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=add-instrument-track]').click()");
    if (! pageSays(s.view(), "document.querySelectorAll('[data-testid=track-row] [data-testid=arm]').length===1"))
        return {};
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=arm]').click()");
    if (! pageSays(s.view(), "document.querySelector('[data-testid=arm]').getAttribute('aria-pressed')==='true'", 30000))
        return {};
    return engineCall(s.view(), "tracks.getAll")[0]["id"].toString();
}

const juce::String completesScript = "window.__completes=[];tarnvelle.on('recordingComplete',async d=>{"
                                     "window.__completes.push(d&&typeof d.resourcePath==='string'?await (await fetch(d.resourcePath)).json():d);});";

// A key of the on-screen keyboard (musical typing) going down or up.
void typeKey(SteppedSession& s, bool down)
{
    evaluateAndWait(s.view(), juce::String("document.dispatchEvent(new KeyboardEvent('") + (down ? "keydown" : "keyup")
                                  + "',{key:'a',code:'KeyA',bubbles:true}))");
}

// The keyboard's note as the engine holds it while it is held: true once the engine has it.
bool engineHoldsKey(SteppedSession& s, bool held)
{
    return s.until([&] { return ! s.engine().heldKeyboardNotes.empty() == held; });
}

// Stops the take from the record button; the notes of its region on the
// song's timeline, in ticks, and the region's start.
std::vector<double> stopAndReadNotes(SteppedSession& s, double& regionStart)
{
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=record]').click()");
    // The stop waits for the engine's next blocks to end the take.
    if (! s.until([&] {
            s.step(1);
            return (bool) pageScriptResult(s.view(), "return [window.__completes.length===1];")[0];
        }))
        return {};
    const auto regionId = pageScriptResult(s.view(), "return window.__completes[0];")["regionId"].toString();
    std::vector<double> starts;
    const auto region = engineRegion(s.view(), regionId);
    regionStart = (double) region["start"]["ticks"];
    for (const auto& n : region["midiNotes"].isArray() ? *region["midiNotes"].getArray() : juce::Array<juce::var>())
        starts.push_back(regionStart + (double) n["startTicks"]);
    return starts;
}
} // namespace

TEST(TakeTimingInApplication, ACountInFromTheTopClicksItsBarBeforeTheSongAndTheTakeStartsAtBarOne)
{
    SteppedDevice played(0);
    SteppedSession s;
    ASSERT_TRUE(open(s));
    ASSERT_TRUE(armedInstrumentTrack(s).isNotEmpty());
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=count-in]').click()");
    ASSERT_TRUE(s.until([&] { return (bool) s.state()["countInEnabled"]; }));
    ASSERT_EQ((double) s.state()["position"]["ticks"], 0.0);
    ASSERT_FALSE((bool) s.state()["metronomeEnabled"]);

    // Record at 1.1.1 (120 BPM, 4/4): a bar of 2 s, 200 blocks, counts in first.
    evaluateAndWait(s.view(), completesScript + "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                                                "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(s.until([&] { return (bool) s.state()["isRecording"]; }));
    played.restart();
    // The display counts the clicks as they come (a beat is 50 blocks).
    for (auto [reached, beat] : { std::pair(1, 1), std::pair(60, 2), std::pair(100, 3), std::pair(199, 4) })
    {
        s.step(reached - (int) (played.count() / block));
        const auto state = s.state();
        EXPECT_TRUE((bool) state["isCountingIn"]) << "block " << reached << ": " << juce::JSON::toString(state);
        EXPECT_EQ((double) state["position"]["ticks"], 0.0) << "block " << reached;
        EXPECT_EQ((int) state["countInBeat"], beat) << "block " << reached;
        EXPECT_TRUE(pageSays(s.view(), "document.querySelector('[data-testid=count-display]').textContent==='Count-in " + juce::String(beat) + "'", 30000))
            << "block " << reached << " shows " << pageScriptResult(s.view(), "return [document.querySelector('[data-testid=count-display]').textContent];")[0].toString();
        EXPECT_EQ(pageScriptResult(s.view(), "return [document.querySelector('[data-testid=position-bars]').textContent];")[0].toString(), "1.1.1");
        if (reached == 100)
            photograph(*s.window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-count-in-from-the-top.png"));
    }
    // Past the bar the take runs and the transport moves on.
    s.step(210 - 199);
    ASSERT_TRUE(s.until([&] { return ! (bool) s.state()["isCountingIn"]; })) << juce::JSON::toString(s.state());
    EXPECT_TRUE((bool) s.state()["isRecording"]);
    EXPECT_NEAR((double) s.state()["position"]["ticks"], 10.0 * block / 48000.0 * 1920.0, 20.0);

    // Four clicks, a beat apart, all before the song's start (the click is
    // off, so none once the take runs).
    const auto click = [&](int beat) { return played.peak((size_t) beat * 24000, (size_t) beat * 24000 + 2000); };
    for (int beat = 0; beat < 4; ++beat)
    {
        EXPECT_GT(click(beat), 0.05f) << "count-in click " << beat + 1;
        EXPECT_LT(played.peak((size_t) beat * 24000 + 4000, (size_t) beat * 24000 + 22000), 1e-3f) << "silent after click " << beat + 1;
    }
    EXPECT_LT(click(4), 1e-3f) << "no click at the take's start";

    // A key played one beat after the count (sample 120000 from the play
    // start) lands on beat 2 of bar 1.
    s.step(250 - (int) (played.count() / block));
    typeKey(s, true);
    ASSERT_TRUE(engineHoldsKey(s, true));
    s.step(20);
    typeKey(s, false);
    ASSERT_TRUE(engineHoldsKey(s, false));
    s.step(20);
    double regionStart = -1.0;
    const auto notes = stopAndReadNotes(s, regionStart);
    EXPECT_EQ(regionStart, 0.0) << "the take starts at 1.1.1";
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NEAR(notes[0], 960.0, block / 48000.0 * 1920.0) << "within a block of beat 2";
    EXPECT_FALSE((bool) s.state()["isCountingIn"]);
}

// A tempo change while counting in from the top used to leave the count-in
// running on in seconds: its remaining clicks came at the new tempo's beats
// before the song's start, fewer or more than the bar had left. The count
// keeps its clicks, at the new tempo, and the take still starts at 1.1.1.
TEST(TakeTimingInApplication, ATempoChangeDuringACountInFromTheTopKeepsTheClicksItHasLeft)
{
    SteppedDevice played(0);
    SteppedSession s;
    ASSERT_TRUE(open(s));
    ASSERT_TRUE(armedInstrumentTrack(s).isNotEmpty());
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=count-in]').click()");
    ASSERT_TRUE(s.until([&] { return (bool) s.state()["countInEnabled"]; }));
    evaluateAndWait(s.view(), completesScript + "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                                                "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(s.until([&] { return (bool) s.state()["isRecording"]; }));
    played.restart();

    // 120 BPM: two clicks, then 60 blocks in (1.2 beats) the tempo halves,
    // typed into the transport bar's tempo field.
    s.step(60);
    ASSERT_EQ((int) s.state()["countInBeat"], 2);
    evaluateAndWait(s.view(), "{const t=document.querySelector('[data-testid=tempo]');t.focus();t.value='60';t.blur();}");
    ASSERT_TRUE(s.until([&] { return (double) s.state()["tempoBpm"] == 60.0; })) << juce::JSON::toString(s.state());
    auto state = s.state();
    EXPECT_TRUE((bool) state["isCountingIn"]) << juce::JSON::toString(state);
    EXPECT_EQ((int) state["countInBeat"], 2) << "the count stays on its click";
    EXPECT_TRUE(pageSays(s.view(), "document.querySelector('[data-testid=count-display]').textContent==='Count-in 2'", 30000));

    // 2.8 beats are left, now 2.8 s: clicks 3 and 4 come 0.8 s and 1.8 s
    // after the change, and the take starts a second after the last.
    const size_t change = 60 * block, third = change + 38400, fourth = third + 48000, takeStart = fourth + 48000;
    s.step((int) (third / block) + 5 - (int) (played.count() / block));
    EXPECT_EQ((int) s.state()["countInBeat"], 3);
    EXPECT_TRUE(pageSays(s.view(), "document.querySelector('[data-testid=count-display]').textContent==='Count-in 3'", 30000));
    s.step((int) (takeStart / block) - 2 - (int) (played.count() / block));
    state = s.state();
    EXPECT_TRUE((bool) state["isCountingIn"]) << juce::JSON::toString(state);
    EXPECT_EQ((int) state["countInBeat"], 4);
    s.step(12);
    ASSERT_TRUE(s.until([&] { return ! (bool) s.state()["isCountingIn"]; })) << juce::JSON::toString(s.state());
    EXPECT_TRUE((bool) s.state()["isRecording"]);
    EXPECT_NEAR((double) s.state()["position"]["ticks"], (double) (played.count() - takeStart) / 48000.0 * 960.0, 1.0) << "1.1.1 came at the sample counted";

    const auto clickAt = [&](size_t at) { return played.peak(at, at + 2000); };
    EXPECT_GT(clickAt(0), 0.05f) << "click 1";
    EXPECT_GT(clickAt(24000), 0.05f) << "click 2";
    EXPECT_LT(played.peak(24000 + 4000, third - 200), 1e-3f) << "no click between the second and the third";
    EXPECT_GT(clickAt(third), 0.05f) << "click 3";
    EXPECT_LT(played.peak(third + 4000, fourth - 200), 1e-3f) << "no click between the third and the fourth";
    EXPECT_GT(clickAt(fourth), 0.05f) << "click 4";
    EXPECT_LT(played.peak(fourth + 4000, played.count()), 1e-3f) << "no click after the fourth, none at the take's start";

    // The take, stopped, starts at 1.1.1.
    typeKey(s, true);
    ASSERT_TRUE(engineHoldsKey(s, true));
    s.step(20);
    typeKey(s, false);
    ASSERT_TRUE(engineHoldsKey(s, false));
    s.step(10);
    double regionStart = -1.0;
    const auto notes = stopAndReadNotes(s, regionStart);
    EXPECT_EQ(regionStart, 0.0) << "the take starts at 1.1.1";
    EXPECT_EQ(notes.size(), 1u);
}

TEST(TakeTimingInApplication, AnOnScreenKeyLandsWhereThePlayerHeardTheSongWhenItWentDown)
{
    // 50 ms of output latency: what the player hears is 2400 samples behind
    // what the device is handed.
    constexpr int latency = 2400;
    SteppedDevice played(latency);
    SteppedSession s;
    ASSERT_TRUE(open(s));
    ASSERT_TRUE(armedInstrumentTrack(s).isNotEmpty());
    ASSERT_FALSE((bool) s.state()["countInEnabled"]);
    evaluateAndWait(s.view(), completesScript + "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',ctrlKey:true,bubbles:true}));"
                                                "document.querySelector('[data-testid=record]').click()");
    ASSERT_TRUE(s.until([&] { return (bool) s.state()["isRecording"]; }));

    // Pressed when the device has played 100 blocks (1 s): the player hears 0.95 s.
    s.step(100);
    typeKey(s, true);
    ASSERT_TRUE(engineHoldsKey(s, true));
    s.step(25);
    typeKey(s, false);
    ASSERT_TRUE(engineHoldsKey(s, false));
    s.step(10);
    double regionStart = -1.0;
    const auto notes = stopAndReadNotes(s, regionStart);
    ASSERT_EQ(notes.size(), 1u);
    const double heard = (100.0 * block - latency) / 48000.0 * 1920.0;
    EXPECT_NEAR(notes[0], heard, 0.010 * 1920.0) << "within 10 ms of the heard sample's tick " << heard;
}

namespace
{
// A capture from the page's Sample button over `blocks` blocks, placed on the
// timeline from the offer that follows; true once the engine holds its region.
bool captureAndPlace(SteppedSession& s, int blocks)
{
    auto& capture = s.window->getRecordingManager().getAuxiliaryCapture();
    const auto regionsBefore = engineCall(s.view(), "regions.getAll").size();
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=input-capture]').click()");
    if (! s.until([&] { return capture.isCapturing(); }))
        return false;
    s.step(blocks);
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=input-capture]').click()");
    if (! pageSays(s.view(), "!!document.querySelector('[data-testid=capture-place]')", 30000))
        return false;
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=capture-place]').click()");
    return s.until([&] { return engineCall(s.view(), "regions.getAll").size() == regionsBefore + 1; });
}

// The engine's clip files, by path.
juce::StringArray clipFiles(SteppedSession& s)
{
    juce::StringArray paths;
    const auto clips = engineCall(s.view(), "clips.getAll");
    for (const auto& c : clips.isArray() ? *clips.getArray() : juce::Array<juce::var>())
        paths.add(c["url"].toString());
    paths.sort(false);
    return paths;
}
} // namespace

TEST(TakeTimingInApplication, PlacedInputCapturesAreKeptWithTheSessionsTakesAndOpenAgain)
{
    SteppedDevice played(0);
    SteppedSession s;
    ASSERT_TRUE(open(s));
    ASSERT_TRUE(saveSession(s.view(), "Captured", false));
    const juce::File sessionFile(pageScriptResult(s.view(), "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
    const auto audioFiles = sessionFile.getSiblingFile("audio-files");

    // Two captures placed: each leaves the temporary folder for the
    // session's audio-files under a name of its own.
    ASSERT_TRUE(captureAndPlace(s, 50));
    ASSERT_TRUE(captureAndPlace(s, 100));
    const auto files = clipFiles(s);
    ASSERT_EQ(files.size(), 2) << files.joinIntoString(" | ").toStdString();
    EXPECT_EQ(files[0], audioFiles.getChildFile("input-capture(2).wav").getFullPathName());
    EXPECT_EQ(files[1], audioFiles.getChildFile("input-capture.wav").getFullPathName());
    EXPECT_NE(juce::File(files[0]).getSize(), juce::File(files[1]).getSize()) << "the second never overwrote the first";
    EXPECT_TRUE(AuxiliaryInputCapture::captureFolder().findChildFiles(juce::File::findFiles, false).isEmpty())
        << "nothing placed is left in the temporary folder";

    // Saved, the document names them there; a new session, then the saved
    // one opened again, plays them from there.
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(s.until([&] { return sessionFile.loadFileAsString().contains("input-capture(2).wav"); }));
    EXPECT_TRUE(sessionFile.loadFileAsString().contains(juce::JSON::toString(audioFiles.getChildFile("input-capture.wav").getFullPathName())));
    ASSERT_TRUE(startNewSession(s.view()));
    ASSERT_TRUE(s.until([&] { return engineCall(s.view(), "regions.getAll").size() == 0; }));
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(s.view(), "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(s.view(), "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(s.until([&] { return engineCall(s.view(), "regions.getAll").size() == 2; }));
    EXPECT_EQ(clipFiles(s), files);
}

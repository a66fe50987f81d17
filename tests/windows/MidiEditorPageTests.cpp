// The MIDI editor and a MIDI tool window through the real main window: the
// main page's calls and the windows' gates, then the windows' own pages on
// the virtual display reporting ready, receiving relayed pushes, talking to
// each other, photographed, and closed from the editor's page.
#include "app/window/MainWindow.h"
#include "audioengine/model/Edit.h"
#include "bridge/PushChannel.h"
#include "engine/EngineManager.h"
#include "tests/support/JsonValues.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/MidiEditorWindow.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
struct MidiEditorPageFixture : ::testing::Test
{
    void SetUp() override
    {
        useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        window->setPushScriptSink([this](const juce::String& script) {
            mainPushes.add(tarnvelle::bridge::PushChannel::envelopeOfScript(script));
        });
        ASSERT_TRUE(window->createInitialEdit());
        window->getEngineManager().createTrack("midi", "Keys", -1, "11", {}, {}, 0);
        window->getEngineManager().createTrack("midi", "Bass", -1, "12", {}, {}, 0);
    }

    void TearDown() override { window.reset(); }

    juce::var call(const juce::String& method, const juce::var& params = {}, const juce::String& source = {})
    {
        return window->dispatchCommand(method, params, source);
    }

    // A request through the envelope from a window's source key, with its gate.
    juce::var request(const juce::String& source, const juce::String& method, const juce::var& params)
    {
        const auto text = juce::JSON::toString(jsonObject({ { "method", method }, { "id", "r" }, { "params", params } }), true);
        juce::var reply;
        bool answered = false;
        juce::Component stand;
        window->handleBridgeMessage({ juce::var(text) }, [&](const juce::var& r) {
            answered = true;
            reply = r.isString() ? juce::JSON::parse(r.toString()) : r;
        }, source, juce::Component::SafePointer<juce::Component>(&stand));
        pumpUntil([&] { return answered; }, 5000);
        return reply.hasProperty("error") ? reply : reply["result"];
    }

    bool mainPushed(const juce::String& event) const
    {
        for (const auto& push : mainPushes)
            if (push.startsWith("{\"event\":\"" + event + "\""))
                return true;
        return false;
    }

    // The open window whose page address shows the surface (and tool); null when none.
    static MidiEditorWindow* findWindow(const juce::String& surface, const juce::String& tool = {})
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* found = dynamic_cast<MidiEditorWindow*>(desktop.getComponent(i)))
                if (! found->closing && found->pageUrl.contains("tarnvelleSurface=" + surface)
                    && (tool.isEmpty() || found->pageUrl.contains("tool=" + tool)))
                    return found;
        return nullptr;
    }
    static MidiEditorWindow* editorWindow() { return findWindow("midi-editor"); }
    static MidiEditorWindow* toolWindow() { return findWindow("midi-tool", "eventList"); }

    std::unique_ptr<MainWindow> window;
    juce::StringArray mainPushes;
};

// Distinct colours in a photograph of the window's screen area; retried for
// some seconds, because other tests' windows share the display and a loaded
// machine paints a freshly revealed page late.
size_t coloursOnScreen(juce::Component& target, const juce::String& name)
{
    const auto png = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(name + ".png");
    size_t best = 0;
    for (int attempt = 0; attempt < 30 && best <= 3; ++attempt)
    {
        png.deleteFile();
        target.toFront(false);
        pumpUntil([] { return false; }, 300);
        const auto bounds = target.getScreenBounds();
        juce::ChildProcess grab;
        if (! grab.start(juce::StringArray { "import", "-window", "root", "-crop",
                                             juce::String(bounds.getWidth()) + "x" + juce::String(bounds.getHeight()) + "+"
                                                 + juce::String(bounds.getX()) + "+" + juce::String(bounds.getY()),
                                             png.getFullPathName() }))
            return 0;
        grab.waitForProcessToFinish(30000);
        const auto image = juce::ImageFileFormat::loadFrom(png);
        std::set<juce::uint32> colours;
        for (int y = 0; image.isValid() && y < image.getHeight(); y += 2)
            for (int x = 0; x < image.getWidth(); x += 2)
                colours.insert(image.getPixelAt(x, y).getARGB());
        best = std::max(best, colours.size());
    }
    return best;
}
} // namespace

TEST_F(MidiEditorPageFixture, TheMainPageOpensAndTheWindowsAreHeldToTheirFamilyAndTracks)
{
    EXPECT_EQ(errorMessage(call("midiEditor.openWindow", jsonObject({ { "keepOnTop", true } }))), "trackId is required");
    EXPECT_EQ(errorMessage(call("midiEditorWindow.ready", jsonObject({ { "trackId", "11" } }))),
              "This command is only available from the MIDI editor window.");
    EXPECT_EQ(errorMessage(call("midiEditor.openWindow", jsonObject({ { "trackId", "11" } }), "insert-1")),
              "This command is not available from a plugin window.");
    EXPECT_TRUE(editorWindow() == nullptr && toolWindow() == nullptr);

    const auto opened = call("midiEditor.openWindow", juce::JSON::parse(R"({"trackId": 5, "trackIds": [5, "", 7, 7]})"));
    EXPECT_EQ(juce::JSON::toString(opened, true), R"({"opened": true, "trackId": "5"})");
    EXPECT_EQ(juce::JSON::toString(call("midiEditor.getWindowState")["trackIds"], true), R"(["5", "7"])");
    ASSERT_NE(editorWindow(), nullptr);

    // The envelope's gates use the open window's tracks.
    const juce::String editorSource = "#midi-editor-window", toolSource = "#midi-tool-window:eventList";
    EXPECT_EQ(errorMessage(request(editorSource, "tracks.delete", jsonObject({ { "trackId", "5" } }))),
              "This command is not available from the MIDI editor window.");
    EXPECT_EQ(errorMessage(request(editorSource, "midi.previewNote", jsonObject({ { "trackId", "11" } }))),
              "trackId must name the MIDI editor window's own track");
    EXPECT_EQ(request(editorSource, "midiEditorWindow.openTool", jsonObject({ { "trackId", "7" }, { "tool", "eventList" } })), juce::var(true));
    EXPECT_NE(toolWindow(), nullptr);
    EXPECT_EQ(errorMessage(request(toolSource, "midiEditorWindow.close", jsonObject({ { "trackId", "5" } }))),
              "This command is not available from a MIDI tool window.");

    EXPECT_EQ(call("midiEditor.closeWindow"), juce::var(true));
    EXPECT_TRUE(editorWindow() == nullptr && toolWindow() == nullptr);
    EXPECT_TRUE(mainPushed("midiEditorWindowEvent"));
    EXPECT_EQ(errorMessage(call("midiToolWindow.getState", {}, toolSource)), "The MIDI tool window is not open.");
    EXPECT_EQ(errorMessage(request(editorSource, "midiEditorWindow.ready", jsonObject({ { "trackId", "5" } }))),
              "trackId must name the MIDI editor window's own track");
}

TEST_F(MidiEditorPageFixture, TheEditorAndAToolLoadTheirPagesTalkAndCloseFromThePage)
{
    ASSERT_EQ(call("midiEditor.openWindow", jsonObject({ { "trackId", "11" }, { "title", "Keys" } }))["opened"], juce::var(true));
    juce::Component::SafePointer<MidiEditorWindow> editor(editorWindow());
    ASSERT_NE(editor.getComponent(), nullptr);
    EXPECT_TRUE(editor->pageUrl.contains("tarnvelleSurface=midi-editor"));

    // Its page reports ready (with its track) and is revealed.
    ASSERT_TRUE(pumpUntil([&] { return editor != nullptr && editor->revealed; }, 60000)) << "the editor's page never reported ready";
    EXPECT_EQ(editor->getAlpha(), 1.0f);
    auto& editorPage = *editor->webView;

    // Relayed pushes: the track list and, the editor being open, the plain region list.
    call("tracks.setName", jsonObject({ { "trackId", "11" }, { "name", "Keys 2" } }));
    EXPECT_TRUE(pageSays(editorPage, "tarnvelle.receivedEvents.indexOf('trackList') >= 0", 30000));
    ASSERT_FALSE(call("regions.createMidi", jsonObject({ { "trackId", "11" }, { "regionId", "m1" }, { "startTicks", 0 }, { "endTicks", 1920 } }))
                     .hasProperty("error"));
    window->pushRegionListIfChanged(false);
    EXPECT_TRUE(mainPushed("regionListV2"));
    EXPECT_TRUE(pageSays(editorPage, "tarnvelle.receivedEvents.indexOf('regionList') >= 0", 30000));

    // A tool opened from the editor's page loads its own page, is revealed and talks to the editor.
    evaluateAndWait(editorPage, "tarnvelle.call('midiEditorWindow.openTool', {trackId: '11', tool: 'eventList'}); true");
    ASSERT_TRUE(pumpUntil([&] { return toolWindow() != nullptr && toolWindow()->revealed; }, 60000))
        << "the tool's page never reported ready";
    juce::Component::SafePointer<MidiEditorWindow> tool(toolWindow());
    evaluateAndWait(*tool->webView, "tarnvelle.call('midiToolWindow.toEditor', {message: 'hello'}); true");
    EXPECT_TRUE(pageSays(editorPage, "tarnvelle.receivedEvents.indexOf('midiToolWindowEvent') >= 0", 30000));

    pumpUntil([] { return false; }, 500); // let the pages paint
    EXPECT_GT(coloursOnScreen(*editor, "midi-editor-window"), 3u) << "the editor window is blank";

    // Closed from its own page: the tool goes with it and the main page hears of it.
    evaluateAndWait(editorPage, "tarnvelle.call('midiEditorWindow.close', {trackId: '11'}); true");
    EXPECT_TRUE(pumpUntil([&] { return editor == nullptr && tool == nullptr; }, 30000));
    EXPECT_TRUE(editorWindow() == nullptr && toolWindow() == nullptr);
    EXPECT_TRUE(mainPushed("midiEditorWindowEvent"));
}

// The tools opened from the buttons of a short editor's toolbar: each stands
// clear of the toolbar (its close button never where the editor's buttons
// are), one beside the other, and says in its strip which tool it is.
TEST_F(MidiEditorPageFixture, ToolsOpenClearOfTheEditorsToolbarUnderTheirOwnNames)
{
    const auto bounds = jsonObject({ { "x", 200 }, { "y", 150 }, { "width", 640 }, { "height", 400 } });
    ASSERT_EQ(call("midiEditor.openWindow", jsonObject({ { "trackId", "11" }, { "title", "Keys" }, { "bounds", bounds } }))["opened"], juce::var(true));
    juce::Component::SafePointer<MidiEditorWindow> editor(editorWindow());
    ASSERT_TRUE(pumpUntil([&] { return editor != nullptr && editor->revealed; }, 60000)) << "the editor's page never reported ready";
    auto& editorPage = *editor->webView;
    ASSERT_TRUE(pageSays(editorPage, "!!document.querySelector('.editor-toolbar')", 30000));

    // The toolbar on the screen: the page's own rectangle of it, moved by where its view stands.
    const auto box = pageScriptResult(editorPage, "const r=document.querySelector('.editor-toolbar').getBoundingClientRect();"
                                                  "return [Math.floor(r.left),Math.floor(r.top),Math.ceil(r.width),Math.ceil(r.height)];");
    ASSERT_EQ(box.size(), 4);
    const auto toolbar = juce::Rectangle<int>((int) box[0], (int) box[1], (int) box[2], (int) box[3]) + editorPage.getScreenPosition();

    juce::Array<juce::Rectangle<int>> opened;
    for (const auto& [tool, button, title] : { std::tuple { "eventOperations", "Operations", "Event Operations" },
                                               std::tuple { "eventList", "List", "MIDI Event List" } })
    {
        SCOPED_TRACE(tool);
        evaluateAndWait(editorPage, juce::String("[...document.querySelectorAll('.editor-toolbar button')].find(b=>b.textContent==='") + button
                                        + "').click(); true");
        ASSERT_TRUE(pumpUntil([&] { return findWindow("midi-tool", tool) != nullptr && findWindow("midi-tool", tool)->revealed; }, 60000))
            << "the tool's page never reported ready";
        auto* window = findWindow("midi-tool", tool);
        const auto at = window->getScreenBounds();
        EXPECT_FALSE(at.intersects(toolbar)) << "the " << title << " window at " << at.toString() << " covers the toolbar at " << toolbar.toString();
        for (const auto& other : opened)
            EXPECT_NE(at.getTopLeft(), other.getTopLeft()) << "stands right over the tool opened before it";
        opened.add(at);
        EXPECT_TRUE(pageSays(*window->webView, "document.querySelector('.floating-title')?.textContent===" + juce::JSON::toString(juce::String(title)), 30000))
            << pageScriptResult(*window->webView, "return document.querySelector('.floating-title')?.textContent ?? '';").toString();
    }
}

// The transport as the editor window gets it from the main window's pushes:
// a changed state at once, a position moved while stopped once 100 ms have
// passed (not when it moved less than 0.5 ms), and while playing a position
// away from where playback would have carried it within 100 ms; the editor's
// play head stands at the position it was sent.
TEST_F(MidiEditorPageFixture, TheEditorGetsTheTransportAtTheWindowsCadenceAndItsPlayHeadStandsThere)
{
    ASSERT_EQ(call("midiEditor.openWindow", jsonObject({ { "trackId", "11" }, { "title", "Keys" } }))["opened"], juce::var(true));
    juce::Component::SafePointer<MidiEditorWindow> editor(editorWindow());
    ASSERT_TRUE(pumpUntil([&] { return editor != nullptr && editor->revealed; }, 60000)) << "the editor's page never reported ready";
    auto& page = *editor->webView;
    ASSERT_TRUE(pageSays(page, "!!window.__tarnvelleMidiEditor", 30000));

    double clockMs = 10000.0;
    window->hiResNowMs = [&clockMs] { return clockMs; };
    auto& transport = window->getEngineManager().getEdit()->getTransport();
    const auto received = [&](const char* event) {
        return (int) pageScriptResult(page, juce::String("return [tarnvelle.receivedEvents.filter(e=>e==='") + event + "').length];")[0];
    };
    // Everything pushed before a track list that the page then shows has arrived.
    int renames = 0;
    const auto transportStatesSoFar = [&] {
        const int before = received("trackList");
        call("tracks.setName", jsonObject({ { "trackId", "11" }, { "name", "Keys " + juce::String(++renames) } }));
        EXPECT_TRUE(pumpUntil([&] { return received("trackList") > before; }, 30000));
        return received("transportState");
    };

    struct Step
    {
        const char* what;
        bool play;
        double seekSeconds; // below 0: no seek
        double advanceMs;
        bool goesOut;
    };
    const Step steps[] = {
        { "the first state", false, 1.0, 0.0, true },
        { "stopped, 0.6 ms on, 50 ms later", false, 1.0006, 50.0, false },
        { "and once 100 ms have passed", false, 1.0006, 60.0, true },
        { "0.4 ms on, 200 ms later", false, 1.001, 200.0, false },
        { "nothing moved", false, -1.0, 5000.0, false },
        { "playing: a changed state", true, -1.0, 10.0, true },
        // Without a device the position stands still: playback would have carried it on.
        { "playing, 40 ms later", true, -1.0, 40.0, false },
        { "playing, 110 ms later: its position is corrected", true, -1.0, 70.0, true },
        { "and 60 ms after that", true, -1.0, 60.0, false },
    };
    int sent = transportStatesSoFar();
    for (const auto& step : steps)
    {
        if (step.play && ! transport.isPlaying())
            transport.play(false);
        if (step.seekSeconds >= 0.0)
            transport.setPosition(audioengine::TimePosition::fromSeconds(step.seekSeconds));
        clockMs += step.advanceMs;
        window->pushTransportStateIfChanged();
        const int now = transportStatesSoFar();
        EXPECT_EQ(now - sent, step.goesOut ? 1 : 0) << step.what;
        sent = now;
        if (! step.goesOut)
            continue;
        // Playing, the page moves its play head on from the position it was sent.
        const double shown = pageScriptResult(page, "return [window.__tarnvelleMidiEditor.playTicks()];")[0];
        const double engine = window->getAuthoritativeTransportState()["position"]["ticks"];
        if (step.play)
            EXPECT_GE(shown, engine) << step.what;
        else
            EXPECT_EQ(shown, engine) << step.what;
    }
    transport.stop(false, false);
}

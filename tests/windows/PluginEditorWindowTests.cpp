// The plug-in editor window on the virtual display with editors made in
// process: sizing to the page and to the native editor inside a fixed work
// area, the reveal rules, pushed events and web process deaths on a test clock.
#include "plugins/inserts/PluginEditorWindow.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"

#include <gtest/gtest.h>

namespace
{
// Opens plug-in editor windows, hands them editors of chosen sizes and checks the resulting
// bounds, visibility, pushed scripts and recovery reports. The fixture replaces the display's work
// area with a rectangle and the window's callbacks with counters and lists. A test usually sets
// the work area, opens a window, attaches an editor and then calls timerCallback itself, so that
// ticks come when the test wants them. The processor has no function beyond giving the editors
// something to belong to.
struct SizedProcessor : juce::AudioProcessor
{
    const juce::String getName() const override { return "Sized"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

// An editor of a given size that records the scale factors the host asks for.
struct SizedEditor : juce::AudioProcessorEditor
{
    SizedEditor(juce::AudioProcessor& processor, int w, int h, bool resizable) : juce::AudioProcessorEditor(processor)
    {
        // This flag decides how an oversized editor is treated: a resizable one is shrunk by the
        // window, a fixed one is asked for a scale.
        setResizable(resizable, false);
        setSize(w, h);
    }
    // The base class is not called and the size stays as it is, so an editor asked to scale down
    // remains too large. The scale test depends on that.
    void setScaleFactor(float scale) override { scales.push_back(scale); }
    std::vector<float> scales;
};

struct CapturingLogger : juce::Logger
{
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

using EditorWindow = InsertManager::PluginEditorWindow;

struct EditorWindowFixture : ::testing::Test
{
    void SetUp() override
    {
        tarnvelle::test::useWebViewTestHost();
        // The lambda reads workArea at the time of the call, so a test can change the rectangle
        // before it opens its next window.
        EditorWindow::workAreaSourceForTesting() = [this](juce::Component&) { return workArea; };
        juce::Logger::setCurrentLogger(&logger);
    }
    void TearDown() override
    {
        // The window goes first, while the work area source and the logger are still in place.
        // Both are global and refer to this fixture, so they must be reset before it is destroyed.
        window.reset();
        EditorWindow::workAreaSourceForTesting() = nullptr;
        juce::Logger::setCurrentLogger(nullptr);
    }

    EditorWindow& open(bool nativeChrome)
    {
        // The new window is fully built before the assignment destroys the previous one, so for a
        // moment both exist. nativeChrome also selects the page: false loads builtin-plugin, true
        // loads external-plugin-chrome.
        window = std::make_unique<EditorWindow>(
            "Sized", "insert-1", nativeChrome,
            [](const juce::String&, juce::Component::SafePointer<juce::Component>) { return tarnvelle::webview::WebView::Options(); },
            [](const juce::String& surface, const juce::String& id) { return "test://" + surface + "/" + id; }, nullptr,
            [this](EditorWindow&) { ++closeRequests; }, [this] { ++attachRequests; });
        // Set after construction, so scripts holds only what is pushed from here on. The list
        // belongs to the fixture and keeps growing across windows.
        window->pushScriptSink = [this](const juce::String& script) { scripts.add(script); };
        window->reportRendererDeath = [this](const juce::String&, const juce::String& recovery) { recoveries.add(recovery); };
        return *window;
    }

    SizedEditor* attach(int w, int h, bool resizable)
    {
        auto editor = std::make_unique<SizedEditor>(processor, w, h, resizable);
        auto* raw = editor.get();
        // The window takes a unique_ptr to the base class by reference, so the editor is moved
        // into a variable of exactly that type. The raw pointer returned below does not own it and
        // is valid only while the window keeps the editor.
        std::unique_ptr<juce::AudioProcessorEditor> handed(editor.release());
        juce::String error;
        EXPECT_TRUE(window->attachNativeEditor(handed, error)) << error;
        return raw;
    }

    juce::Rectangle<int> workArea { 0, 0, 1920, 1080 };
    CapturingLogger logger;
    SizedProcessor processor;
    std::unique_ptr<EditorWindow> window;
    juce::StringArray scripts, recoveries;
    int closeRequests = 0, attachRequests = 0;
};
} // namespace

TEST_F(EditorWindowFixture, ABuiltInPageIsSizedToItsContentAndFixed)
{
    auto& w = open(false);
    EXPECT_EQ(w.pageUrl, "test://builtin-plugin/insert-1");
    // The width of 200 is raised to 320, and the height of 100 to 240, the third argument.
    w.fitContentSizeIntoWorkArea(200, 100, 240, true);
    EXPECT_EQ(w.getWidth(), 320);
    EXPECT_EQ(w.getHeight(), 240);
    auto* limits = w.getConstrainer();
    ASSERT_NE(limits, nullptr);
    // Equal minimum and maximum in both directions are what makes the window fixed.
    EXPECT_EQ(limits->getMinimumWidth(), limits->getMaximumWidth());
    EXPECT_EQ(limits->getMinimumHeight(), limits->getMaximumHeight());

    w.fitContentSizeIntoWorkArea(5000, 300, 240, true);
    // A margin of 20 is kept on both sides: 1920 - 2 x 20 = 1880, so x can't be below 20.
    EXPECT_EQ(w.getWidth(), 1880);
    EXPECT_GE(w.getX(), 20);
}

TEST_F(EditorWindowFixture, NativeEditorsAreFittedGrownOrShrunkOnceAndCentred)
{
    // A resizable 400 x 150 editor: height raised to 180, then the strip and the border.
    open(true);
    EXPECT_EQ(window->pageUrl, "test://external-plugin-chrome/insert-1");
    attach(400, 150, true);
    // The border adds 12 in total: 400 + 12 = 412. In height the strip adds 76 more: 180 + 76 + 12
    // = 268.
    EXPECT_EQ(window->getBounds().getWidth(), 412);
    EXPECT_EQ(window->getBounds().getHeight(), 268);

    // A host-resizable 3000 x 1000 editor is shrunk once to the work area's width and centred.
    open(true);
    auto* wide = attach(3000, 1000, true);
    // Attaching leaves a fit pending, and this tick carries it out.
    window->timerCallback();
    // The width is limited to 1920 - 12 = 1908, and the height follows in proportion: 1000 x 1908
    // / 3000 = 636. With strip and border the window is 636 + 76 + 12 = 724 high, centred at (1080
    // - 724) / 2 = 178.
    EXPECT_EQ(window->getBounds(), juce::Rectangle<int>(0, 178, 1920, 724));
    EXPECT_EQ(wide->getWidth(), 1908);
    EXPECT_EQ(wide->getHeight(), 636);
    // The window could resize this editor itself, so it must not ask for a scale as well.
    EXPECT_TRUE(wide->scales.empty());
}

TEST_F(EditorWindowFixture, AFixedEditorTooLargeForTheWorkAreaIsAskedForAScaleOnce)
{
    open(true);
    auto* editor = attach(2500, 1500, false);
    // Several ticks are needed to show that the request is not repeated, although the editor
    // ignores it and the fit runs again on each of them.
    for (int tick = 0; tick < 3; ++tick)
        window->timerCallback();
    ASSERT_EQ(editor->scales.size(), 1u);
    // The height decides: 1500 x 0.668 = 1002, which with the strip of 76 makes 1078 of the 1080
    // available. The width would come down to 1670, well inside 1920.
    EXPECT_FLOAT_EQ(editor->scales[0], 0.668f);
    EXPECT_EQ(logger.lines.joinIntoString("\n"),
              "[InsertManager] plug-in window: editor 2500x1500 is too large for the work area; asking host scale 0.668");
    EXPECT_TRUE(window->fitPending); // re-fitted on every tick while it stays too large
}

// The fit that follows an editor's opening (on the window's next tick, late
// on a busy machine, or on every tick while a fixed editor stays too large)
// centres the window only while it stands where it opened: a window the user
// has moved meanwhile stays where it was put, kept inside the work area.
TEST_F(EditorWindowFixture, AWindowMovedBeforeItsPendingFitStaysWhereItWasPut)
{
    struct Case
    {
        const char* what;
        int width, height;
        bool resizable;
        juce::Rectangle<int> area;
    };
    // The first case has one pending fit that ends; in the second the editor stays too large, so
    // the fit comes back on later ticks and gets more chances to move the window.
    const Case cases[] = {
        { "an editor that fits, on the tick after it opened", 400, 150, true, { 0, 0, 1920, 1080 } },
        { "a fixed editor too tall for the work area, on every tick", 400, 1500, false, { 0, 0, 1920, 1080 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        workArea = c.area;
        open(true);
        attach(c.width, c.height, c.resizable);
        ASSERT_TRUE(window->fitPending);
        const auto opened = window->getPosition();
        // The move has to come before the first tick, while the fit is still pending. Only x is
        // compared afterwards, because keeping a tall window inside the work area can change y.
        window->setTopLeftPosition(opened.x - 300, window->getY());
        for (int tick = 0; tick < 3; ++tick)
            window->timerCallback();
        EXPECT_EQ(window->getX(), opened.x - 300) << "opened at " << opened.toString();
    }
}

TEST_F(EditorWindowFixture, ANativeChromeWindowIsRevealedOnlyOnceThePageAndTheEditorAreReady)
{
    open(true);
    // Until it is revealed the window is kept fully transparent, so the alpha value tells whether
    // the reveal has happened.
    EXPECT_EQ(window->getAlpha(), 0.0f);
    window->presentReady = true;
    window->revealSurfaceIfReady();
    EXPECT_EQ(window->getAlpha(), 0.0f);
    window->markWebSurfaceReady();
    EXPECT_EQ(window->getAlpha(), 0.0f); // no editor yet: it is asked for
    // The request for an editor is not expected at once but waited for, and the count of 1 then
    // shows that it was made only once.
    tarnvelle::test::pumpUntil([this] { return attachRequests > 0; }, 2000);
    EXPECT_EQ(attachRequests, 1);
    attach(400, 150, true);
    // Attaching supplies the last missing condition and reveals the window in the same call,
    // without a tick.
    EXPECT_EQ(window->getAlpha(), 1.0f);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->lastStatus, "ready");

    // An error without an editor reveals too, with its state.
    open(true);
    // Both page conditions are set directly and no reveal is asked for, so the change of alpha
    // below is the work of emitError.
    window->surfaceReady = window->presentReady = true;
    window->emitError("The plugin editor could not be opened.");
    EXPECT_TRUE(window->editorFailed);
    EXPECT_EQ(window->getAlpha(), 1.0f);
    EXPECT_TRUE(scripts[scripts.size() - 1].contains("The plugin editor could not be opened."));
}

TEST_F(EditorWindowFixture, ThePageCoversTheEditorAtAWorkableSizeAndGivesTheWindowBackAsItWas)
{
    struct Case
    {
        int editorWidth, editorHeight;
        bool resizable;
        juce::Rectangle<int> area;
        juce::Point<int> coveredContent; // the content's size while the page covers the editor
    };
    // The page asks for 520 x 388: grown to it, never shrunk below a larger
    // editor's window, and held inside the work area.
    const Case cases[] = { { 400, 150, true, { 0, 0, 1920, 1080 }, { 520, 388 } },
                           { 400, 150, false, { 0, 0, 1920, 1080 }, { 520, 388 } },
                           { 900, 600, true, { 0, 0, 1920, 1080 }, { 900, 676 } },
                           { 400, 150, false, { 0, 0, 1920, 300 }, { 520, 300 } } };
    // In the third case the editor's window is already larger than the page's request: 600 + 76 =
    // 676 exceeds 388, and 900 exceeds 520. In the last the work area is only 300 high, which cuts
    // 388 to 300.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.editorWidth) + "x" + juce::String(c.editorHeight) + (c.resizable ? " resizable" : " fixed") + " in "
                     + c.area.toString());
        workArea = c.area;
        open(true);
        auto* editor = attach(c.editorWidth, c.editorHeight, c.resizable);
        // Lets the pending fit finish first, so that the bounds saved next are the settled ones
        // the window must return to.
        window->timerCallback();
        auto* content = window->getContent();
        const auto bounds = window->getBounds();
        const auto editorBounds = editor->getBoundsInParent();
        auto* limits = window->getConstrainer();
        ASSERT_NE(limits, nullptr);
        // Packs the four limits into one rectangle, minimums as left and top, maximums as right
        // and bottom, so that a single comparison covers them.
        const auto limitsBefore = juce::Rectangle<int>::leftTopRightBottom(limits->getMinimumWidth(), limits->getMinimumHeight(),
                                                                           limits->getMaximumWidth(), limits->getMaximumHeight());

        window->showPageOverEditor(520, 388);
        EXPECT_TRUE(content->isPageCoveringEditor());
        EXPECT_EQ(juce::Point<int>(content->getWidth(), content->getHeight()), c.coveredContent);
        EXPECT_TRUE(c.area.contains(window->getBounds()));
        EXPECT_EQ(content->webView->getBoundsInParent(), content->getLocalBounds());
        window->timerCallback(); // the editor's size is not followed meanwhile
        EXPECT_EQ(juce::Point<int>(content->getWidth(), content->getHeight()), c.coveredContent);
        EXPECT_EQ(editor->getBoundsInParent(), editorBounds) << "the editor is neither moved nor resized";
        // Covering must leave the same editor object attached, not remove or recreate it.
        EXPECT_EQ(content->nativeEditor.get(), editor);

        window->showEditorBelowStrip();
        EXPECT_FALSE(content->isPageCoveringEditor());
        EXPECT_EQ(window->getBounds(), bounds);
        EXPECT_EQ(juce::Rectangle<int>::leftTopRightBottom(limits->getMinimumWidth(), limits->getMinimumHeight(), limits->getMaximumWidth(),
                                                            limits->getMaximumHeight()),
                  limitsBefore);
        EXPECT_EQ(editor->getBoundsInParent(), editorBounds);
        // Uncovered, the web view shrinks back to the strip at the top and leaves the rest of the
        // content to the editor.
        EXPECT_EQ(content->webView->getBoundsInParent(), juce::Rectangle<int>(0, 0, content->getWidth(), EditorWindow::chromeHeight));
        window->showEditorBelowStrip(); // twice changes nothing
        EXPECT_EQ(window->getBounds(), bounds);
    }
}

TEST_F(EditorWindowFixture, PushedEventsUpToTheLimitArrive)
{
    open(false);
    auto textOf = [](const juce::String& padding) {
        auto message = std::make_unique<juce::DynamicObject>();
        message->setProperty("event", "e");
        message->setProperty("data", padding);
        return juce::JSON::toString(juce::var(message.release()));
    };
    // The bytes of the message around an empty padding. As "a" takes one byte in JSON, a padding
    // of 16384 - base gives exactly 16384 bytes, the largest message that still arrives.
    const auto base = (int) textOf({}).getNumBytesAsUTF8();
    window->emitEvent("e", juce::String::repeatedString("a", 16384 - base));
    EXPECT_EQ(scripts.size(), 1);
    // One byte over the limit: the event is dropped whole, not cut short, so the count stays at 1.
    window->emitEvent("e", juce::String::repeatedString("a", 16385 - base));
    EXPECT_EQ(scripts.size(), 1);
    // The script first checks that the page has defined the receiving function, so a push to a
    // page that hasn't does nothing.
    EXPECT_TRUE(scripts[0].startsWith("if(window.__tarnvelle_push__) window.__tarnvelle_push__("));
}

TEST_F(EditorWindowFixture, TheFourthWebProcessDeathWithinTwoMinutesClosesTheWindow)
{
    struct Case
    {
        std::vector<juce::int64> deathsSeconds;
        juce::String lastRecovery;
        bool closes;
    };
    // Deaths older than two minutes no longer count. At 125 seconds and at 121 the one at 0 has
    // expired, so only three remain and the page is reloaded; at 30 all four count and the window
    // closes.
    const Case cases[] = { { { 0, 10, 20 }, "reloaded", false },
                           { { 0, 10, 20, 30 }, "closed_window", true },
                           { { 0, 10, 20, 125 }, "reloaded", false },
                           { { 0, 10, 20, 121 }, "reloaded", false } };
    for (const auto& c : cases)
    {
        open(false);
        // The counter belongs to the fixture, so the close request of the second case would
        // otherwise be counted in the third.
        closeRequests = 0;
        recoveries.clear();
        juce::int64 now = 0;
        window->wallClockMs = [&now] { return now; };
        for (auto seconds : c.deathsSeconds)
        {
            now = seconds * 1000;
            window->handleRendererTerminated("crashed");
        }
        // The close request arrives later, so it is waited for. Where none is expected, 100 ms
        // give a wrong one time to show up.
        tarnvelle::test::pumpUntil([this] { return closeRequests > 0; }, c.closes ? 2000 : 100);
        EXPECT_EQ(recoveries[recoveries.size() - 1], c.lastRecovery);
        EXPECT_EQ(closeRequests > 0, c.closes);
        // The death that closes the window does not load the page again: four deaths give 3 loads
        // there, while three deaths without a close also give 3.
        EXPECT_EQ(window->pageLoads, c.closes ? (int) c.deathsSeconds.size() - 1 : (int) c.deathsSeconds.size());
    }
}

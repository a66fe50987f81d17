// The MIDI editor's tool windows under a window manager (openbox, started on
// the virtual display by the test), used with the display's own pointer and
// keys: a tool window closed from the editor's toolbar, its own close button
// or Cancel leaves the roll beneath as it was; Ctrl+Z in a field of the
// Operations tool undoes the typing while the text differs from what was
// applied, and the edit once it is what was applied.
#include "app/window/MainWindow.h"
#include "windows/MidiEditorWindow.h"

#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "DesktopUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;
using tarnvelle::midieditorwindow::MidiEditorWindow;

namespace
{
// Where the middle of the element `selector` of a window's page stands on the screen.
std::optional<juce::Point<int>> middleOf(XServer& x, MidiEditorWindow& window, const juce::String& selector)
{
    auto* embedded = window.webView != nullptr ? window.webView->getEmbeddedComponent() : nullptr;
    const auto view = embedded != nullptr ? x.positionIn(embedded->getHostWindowID(), x.root()) : std::nullopt;
    const auto r = pageScriptResult(*window.webView, "const e=document.querySelector('" + selector + "');if(!e)return null;const r=e.getBoundingClientRect();"
                                                     "return [Math.round(r.left+r.width/2),Math.round(r.top+r.height/2)];");
    if (! view || ! r.isArray() || r.size() != 2)
        return std::nullopt;
    return *view + juce::Point<int>((int) r[0], (int) r[1]);
}

// A click as a hand makes one: moved there, pressed, held a moment, let go.
void click(Hand& hand, juce::Point<int> at)
{
    hand.moveTo(at);
    pumpUntil([] { return false; }, 100);
    hand.press();
    pumpUntil([] { return false; }, 80);
    hand.release();
}

MidiEditorWindow* toolShowing()
{
    auto* tool = openSurfaceWindow("midi-tool");
    return tool != nullptr && tool->revealed ? tool : nullptr;
}

// The notes of the engine's region as "pitch@start", sorted.
juce::String notesOf(webview::WebView& view, const juce::String& regionId)
{
    juce::StringArray out;
    const auto notes = engineRegion(view, regionId)["midiNotes"];
    if (auto* list = notes.getArray())
        for (const auto& n : *list)
            out.add(juce::String((int) n["pitch"]) + "@" + juce::String((int) n["startTicks"]));
    out.sort(true);
    return out.joinIntoString(" ");
}
} // namespace

TEST(MidiToolWindowsUnderWindowManager, AToolWindowClosedFromTheToolbarItsCloseButtonOrCancelLeavesTheRollAsItWas)
{
    WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox (tools/packages.txt) runs on the display";
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& editor = *part.editor;
    XServer x;
    Hand hand(x.display);
    // Every press the roll is given, however it came.
    evaluateAndWait(*editor.webView, "window.__rollPresses=0;document.querySelector('[data-testid=piano-roll]').addEventListener('pointerdown',()=>window.__rollPresses++,true);");
    const auto rollPresses = [&] { return (int) pageScriptResult(*editor.webView, "return {n:window.__rollPresses};")["n"]; };
    const auto button = middleOf(x, editor, "[data-testid=open-eventOperations]");
    ASSERT_TRUE(button.has_value());

    for (const juce::String closer : { "open-eventOperations", "tool-close", "op-cancel" })
    {
        click(hand, *button);
        ASSERT_TRUE(pumpUntil([] { return toolShowing() != nullptr; }, 30000)) << "the Operations window opened";
        // Its page has read the region: nothing moves on it any more.
        ASSERT_TRUE(pageSays(*toolShowing()->webView, "document.querySelector('[data-testid=op-target]')?.textContent==='The region has no notes yet.'", 20000));
        const auto at = closer == "open-eventOperations" ? button : middleOf(x, *toolShowing(), "[data-testid=" + closer + "]");
        ASSERT_TRUE(at.has_value()) << closer;
        click(hand, *at);
        ASSERT_TRUE(pumpUntil([] { return openSurfaceWindow("midi-tool") == nullptr; }, 20000)) << closer << " closed the window";
        EXPECT_TRUE(pageSays(*editor.webView, "!document.querySelector('[data-testid=open-eventOperations]').classList.contains('active')")) << closer;
    }
    // A turn of the page's work later, nothing reached the roll.
    pumpUntil([] { return false; }, 500);
    EXPECT_EQ(rollPresses(), 0);
    EXPECT_EQ(notesOf(view, part.regionId), "");

    // The roll where the window stood takes a click as ever: the press above would have shown.
    const auto note = pageScriptResult(*editor.webView, "const p=window.__tarnvelleMidiEditor.point(60,0);return [Math.round(p.x)+4,Math.round(p.y)];");
    auto* embedded = editor.webView->getEmbeddedComponent();
    const auto origin = x.positionIn(embedded->getHostWindowID(), x.root());
    ASSERT_TRUE(origin.has_value());
    click(hand, *origin + juce::Point<int>((int) note[0], (int) note[1]));
    EXPECT_TRUE(pumpUntil([&] { return notesOf(view, part.regionId) == "60@0"; }, 20000)) << notesOf(view, part.regionId);
    window.reset();
}

TEST(MidiToolWindowsUnderWindowManager, CtrlZInAnOperationsFieldUndoesTheTypingThenTheAppliedEdit)
{
    WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox (tools/packages.txt) runs on the display";
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    const auto part = synthPartInEditor(view);
    ASSERT_NE(part.editor, nullptr) << "a synth track with an empty region in the editor";
    auto& editor = *part.editor;
    ASSERT_EQ(drawNotes(*editor.webView, "[[60,0]]")["off"].size(), 0);
    ASSERT_TRUE(pumpUntil([&] { return notesOf(view, part.regionId) == "60@0"; }, 20000)) << notesOf(view, part.regionId);
    XServer x;
    Hand hand(x.display);
    const auto button = middleOf(x, editor, "[data-testid=open-eventOperations]");
    ASSERT_TRUE(button.has_value());
    click(hand, *button);
    ASSERT_TRUE(pumpUntil([] { return toolShowing() != nullptr; }, 30000));
    auto& tool = *toolShowing();
    auto& page = *tool.webView;
    ASSERT_TRUE(pageSays(page, "document.querySelector('[data-testid=op-target]').textContent==='On the region\\'s only note.'", 20000));
    evaluateAndWait(page, "{const o=document.querySelector('[data-testid=operation]');o.value='transpose';o.dispatchEvent(new Event('change'));}");
    const auto field = middleOf(x, tool, "[data-testid=op-semitones]");
    const auto apply = middleOf(x, tool, "[data-testid=op-apply]");
    ASSERT_TRUE(field && apply);
    const auto fieldSays = [&](const juce::String& text) {
        return pageSays(page, "document.activeElement===document.querySelector('[data-testid=op-semitones]')&&document.activeElement.value==='" + text + "'", 10000);
    };

    // Typed and not applied: Ctrl+Z takes the typing back, the note stays.
    click(hand, *field);
    hand.type("a", { "Control_L" });
    hand.type("5");
    ASSERT_TRUE(fieldSays("5")) << "the field has the keys: " << juce::JSON::toString(pageScriptResult(page, "return {a:document.activeElement?.dataset?.testid??document.activeElement?.tagName,v:document.querySelector('[data-testid=op-semitones]').value,f:document.hasFocus()};"));
    hand.type("z", { "Control_L" });
    EXPECT_TRUE(fieldSays("0")) << "the typing was undone: " << juce::JSON::toString(pageScriptResult(page, "return {a:document.activeElement?.dataset?.testid??document.activeElement?.tagName,v:document.querySelector('[data-testid=op-semitones]').value,f:document.hasFocus()};"));
    pumpUntil([] { return false; }, 500);
    EXPECT_EQ(notesOf(view, part.regionId), "60@0") << "the drawn note was not undone";

    // Applied: Ctrl+Z in the field undoes the transposition, Ctrl+Shift+Z makes it again.
    hand.type("a", { "Control_L" });
    hand.type("5");
    ASSERT_TRUE(fieldSays("5"));
    click(hand, *apply);
    ASSERT_TRUE(pumpUntil([&] { return notesOf(view, part.regionId) == "65@0"; }, 20000)) << notesOf(view, part.regionId);
    EXPECT_TRUE(pageSays(page, "document.querySelector('[data-testid=tool-status]').textContent==='Transposed 1 note by +5 semitones.'", 10000));
    click(hand, *field);
    ASSERT_TRUE(fieldSays("5"));
    hand.type("z", { "Control_L" });
    EXPECT_TRUE(pumpUntil([&] { return notesOf(view, part.regionId) == "60@0"; }, 20000)) << notesOf(view, part.regionId);
    EXPECT_TRUE(fieldSays("5")) << "the field keeps the number applied";
    hand.type("z", { "Control_L", "Shift_L" });
    EXPECT_TRUE(pumpUntil([&] { return notesOf(view, part.regionId) == "65@0"; }, 20000)) << notesOf(view, part.regionId);
    window.reset();
}

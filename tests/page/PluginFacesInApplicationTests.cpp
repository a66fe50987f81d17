// The built-in EQ's window in the real application: its face shows, a band's
// handle dragged moves the engine's frequency and gain, a typed Q reaches
// the engine and a value it cannot read is refused beside its field with
// the engine's value kept; a picture of the window goes to the artefacts. A
// handle still held when the window closes ends its drag as one undo step.
#include "app/window/MainWindow.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"

#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarnvelle;
using namespace tarnvelle::test;

TEST(PluginFacesInApplication, TheEqsHandleAndTypedValuesSetWhatTheEngineHolds)
{
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 120000));
    ASSERT_TRUE(addAudioTrackFromPage(view));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(addFromBrowser(view, "EQ", "EQ")) << "EQ is in the browser";
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=insert-slot]').length===1", 30000));
    const auto eqId = insertsOf(view)[0]["id"].toString();
    ASSERT_TRUE(eqId.isNotEmpty());
    const auto engineValue = [&](const char* id) {
        return (double) pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + eqId + "'}"))["parameters"][id];
    };

    evaluateAndWait(view, "document.querySelector('[data-testid=insert-slot][data-insert-id=\"" + eqId
                              + "\"] .insert-name').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    auto& manager = window->getInsertManager();
    ASSERT_TRUE(pumpUntil([&] {
        auto* editor = manager.getEditorWindow(eqId);
        return editor != nullptr && editor->surfaceReady;
    }, 30000)) << "the EQ's window reported ready";
    auto* eqWindow = manager.getEditorWindow(eqId);
    ASSERT_NE(eqWindow->getContent(), nullptr);
    auto& page = *eqWindow->getContent()->webView;
    ASSERT_TRUE(pageSays(page, "!!document.querySelector('[data-testid=eq-face]:not([hidden])')", 30000)) << "the EQ shows its curve";

    // Band 4's handle from 1 kHz at 0 dB to 2 kHz at +6 dB, as a pointer would move it.
    evaluateAndWait(page, dragEqHandle(4, 1000, 0, 2000, 6));
    double freq = 0, gain = 0;
    EXPECT_TRUE(pumpUntil([&] {
        freq = engineValue("band3Freq");
        gain = engineValue("band3Gain");
        return std::abs(freq / 2000.0 - 1.0) < 0.03 && std::abs(gain - 6.0) < 0.3;
    }, 30000)) << "the engine holds " << freq << " Hz, " << gain << " dB";

    // A Q typed with a decimal comma applies on Enter.
    const juce::String q = "document.querySelector('[data-testid=face-field][data-param=band3Q]')";
    evaluateAndWait(page, "{const e=" + q + ";e.value='2,5';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    // The engine keeps its values as floats.
    EXPECT_TRUE(pumpUntil([&] { return std::abs(engineValue("band3Q") - 2.5) < 1e-5; }, 30000)) << "the engine holds Q " << engineValue("band3Q");
    ASSERT_TRUE(pageSays(page, q + ".value==='2.50'", 30000));

    // "inf" is refused beside the field; the engine keeps its value.
    evaluateAndWait(page, "{const e=" + q + ";e.value='inf';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    EXPECT_TRUE(pageSays(page, "!document.querySelector('[data-testid=face-error][data-param=band3Q]').hidden", 30000));
    EXPECT_TRUE(pageSays(page, q + ".value==='2.50'", 30000));
    EXPECT_NEAR(engineValue("band3Q"), 2.5, 1e-5);

    photograph(*eqWindow, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-eq-face.png"));

    // Band 3's handle still held when Ctrl+W closes the window: the drag ends
    // with the window, as one undo step of what it moved, which takes the
    // engine back.
    evaluateAndWait(page, dragEqHandle(3, 500, 0, 700, -4, false));
    EXPECT_TRUE(pumpUntil([&] { return std::abs(engineValue("band2Gain") + 4.0) < 0.3; }, 30000)) << "the engine holds " << engineValue("band2Gain") << " dB";
    evaluateAndWait(page, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'w',ctrlKey:true,bubbles:true}))");
    ASSERT_TRUE(pumpUntil([&] { return manager.getEditorWindow(eqId) == nullptr; }, 30000)) << "the window closed";
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Change Band 3 Frequency and Gain of EQ'", 30000))
        << evaluateAndWait(view, "window.__tarnvelleRegions.nextUndoLabel()")->toString();
    evaluateAndWait(view, "document.body.dispatchEvent(new KeyboardEvent('keydown',{key:'z',ctrlKey:true,bubbles:true}))");
    EXPECT_TRUE(pumpUntil([&] { return std::abs(engineValue("band2Gain")) < 1e-6 && std::abs(engineValue("band2Freq") - 500.0) < 1e-3; }, 30000))
        << "undone: " << engineValue("band2Freq") << " Hz, " << engineValue("band2Gain") << " dB";
    EXPECT_NEAR(engineValue("band3Q"), 2.5, 1e-5) << "the step before stays";
    window.reset();
}

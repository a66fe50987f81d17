// The arrangement's details in the real application: a file imported from
// the File menu is named after it and, imported again over itself, goes after
// it; the inspector moves a region by a bar|beat|tick position; a track's
// colour stays with it when a track above it is deleted. Each step is read
// back from the engine.
#include "app/window/MainWindow.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::Array<juce::var> listOf(webview::WebView& view, const juce::String& method)
{
    const auto list = pageScriptResult(view, bridgeCallScript(method));
    return list.isArray() ? *list.getArray() : juce::Array<juce::var>();
}

juce::var userTrack(webview::WebView& view, const juce::String& id)
{
    for (const auto& t : listOf(view, "tracks.getAll"))
        if (t["id"].toString() == id)
            return t;
    return {};
}

void importFromFileMenu(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=import-audio]').click()");
}
} // namespace

TEST(ArrangeInApplication, ImportsAreNamedAndKeepClearTheInspectorMovesByBarsAndColoursStayWithTheirTracks)
{
    TempFolder folder;
    // One second: two beats at 120 BPM.
    const auto wav = writeStereoWav(folder / "Kick Loop.wav", 48000.0, 16, 48000, [](int i) { return 0.25f * std::sin((float) i * 0.05f); });
    DialogAnswers answers(folder / "bin", wav);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view, 1));
    ASSERT_TRUE(addAudioTrackFromPage(view, 2));
    const auto rows = pageScriptResult(view, "return [...document.querySelectorAll('[data-testid=track-row]')].map(r=>r.dataset.trackId);");
    ASSERT_EQ(rows.size(), 2);
    const auto first = rows[0].toString();
    const auto second = rows[1].toString();
    EXPECT_EQ(userTrack(view, first)["color"].toString(), "3B82F6") << "a new track keeps the colour it was given";
    EXPECT_EQ(userTrack(view, second)["color"].toString(), "22C55E");

    // The second track is selected (the last added) and the play head is at the start.
    importFromFileMenu(view);
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").size() == 1; }, 30000)) << "the file was imported";
    const auto kick = listOf(view, "regions.getAll")[0];
    EXPECT_EQ(kick["name"].toString(), "Kick Loop");
    EXPECT_EQ(kick["trackId"].toString(), second);
    EXPECT_EQ((double) kick["start"]["ticks"], 0.0);
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.regions().length===1", 10000));

    // Imported again at the same place, it goes after the first instead of covering it.
    importFromFileMenu(view);
    ASSERT_TRUE(pumpUntil([&] { return listOf(view, "regions.getAll").size() == 2; }, 30000));
    const auto both = listOf(view, "regions.getAll");
    for (const auto& r : both)
        if (r["id"].toString() != kick["id"].toString())
        {
            EXPECT_NEAR((double) r["start"]["ticks"], (double) kick["end"]["ticks"], 1.0) << juce::JSON::toString(r);
            EXPECT_EQ(r["name"].toString(), "Kick Loop");
        }
    EXPECT_TRUE(pageSays(view, "document.body.textContent.includes('Placed after the regions already there')", 10000));

    // The inspector moves the first region to bar 3.
    const auto kickId = kick["id"].toString();
    evaluateAndWait(view, "window.__tarnvelleRegions.select(['" + kickId + "'])");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-start]').value==='1|1|0'", 10000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-title]').textContent==='Kick Loop'"));
    evaluateAndWait(view, "{const i=document.querySelector('[data-testid=inspector-start]');i.value='3|1|0';i.dispatchEvent(new Event('change'));}");
    const auto moved = [&] {
        for (const auto& r : listOf(view, "regions.getAll"))
            if (r["id"].toString() == kickId)
                return r;
        return juce::var();
    };
    ASSERT_TRUE(pumpUntil([&] { return (double) moved()["start"]["ticks"] == 7680.0; }, 20000)) << juce::JSON::toString(moved());
    EXPECT_NEAR((double) moved()["end"]["ticks"], 7680.0 + 1920.0, 1.0) << "the move keeps the length";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=inspector-start]').value==='3|1|0'"
                               "&&document.querySelector('[data-testid=inspector-start-time]').textContent==='0:04.000'", 10000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-inspector.png"));

    // Deleting the first track leaves the second its colour and its regions.
    evaluateAndWait(view, "document.querySelector('.track-row[data-track-id=\"" + first + "\"] [data-testid=delete]').click()");
    ASSERT_TRUE(pumpUntil([&] { return userTrack(view, first).isVoid(); }, 20000)) << "the first track is gone";
    EXPECT_EQ(userTrack(view, second)["color"].toString(), "22C55E");
    EXPECT_EQ(listOf(view, "regions.getAll").size(), 2);
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=track-row]').length===1", 10000));
    EXPECT_TRUE(pageSays(view, "getComputedStyle(document.querySelector('[data-testid=track-row]')).getPropertyValue('--track-colour').trim().toLowerCase()==='#22c55e'"));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-arrange-after-delete.png"));
    window.reset();
}

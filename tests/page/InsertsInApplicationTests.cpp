// Inserts from the page inside the real application on the virtual display:
// a scan started from the plug-in manager finds the in-tree gain plug-in, the
// gain and the built-in EQ go on a track from the browser, both windows'
// pages report ready, a value typed on the gain's parameter page reaches the
// engine, the EQ's typed gain and a band handle's drag are each one step of
// the main page's undo, and the session saved and opened again brings both
// back with their values and the gain's state file; where the gain is not
// installed it comes back as a greyed placeholder. A bypass switched in a
// plug-in's window is a step of the main page's undo as the rack's is.
#include "app/window/MainWindow.h"
#include "engine/ScanWorkerOverride.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "settings/AppSettings.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"

#include "TestPluginPaths.h"
#include "tests/support/TempFolder.h"
#include "PageGestures.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::var insertOfType(const juce::var& list, const juce::String& pluginType)
{
    if (auto* a = list.getArray())
        for (auto& i : *a)
            if (i["pluginType"].toString() == pluginType)
                return i;
    return {};
}
} // namespace

TEST(InsertsInApplication, AScannedGainAndTheEqFromThePageKeepTheirValuesThroughSaveAndReopen)
{
    // The search folder holds a copy of the gain plug-in; this binary is no
    // scan worker, so the scanner starts the test worker instead.
    TempFolder folder;
    const auto pluginFolder = folder / "vst3";
    pluginFolder.createDirectory();
    ASSERT_TRUE(juce::File(plugins::vst3("TestGain")).copyDirectoryTo(pluginFolder.getChildFile("TestGain.vst3")));
    {
        auto settingsFile = settings::openAppSettings();
        ASSERT_NE(settingsFile, nullptr);
        settings::writePluginSearchFolders(*settingsFile, { pluginFolder.getFullPathName() });
        ASSERT_TRUE(settingsFile->save());
    }
    scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(addAudioTrackFromPage(view));

    // The scan from the plug-in manager; its end brings the catalog again.
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-manager]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=scan]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=scan]').click()");
    ASSERT_TRUE(pumpUntil([&] {
        const auto scanned = pageScriptResult(view, bridgeCallScript("plugins.getScanned"));
        if (auto* rows = scanned.getArray())
            for (auto& r : *rows)
                if (r["name"].toString() == "TestGain")
                    return true;
        return false;
    }, 120000)) << "the scan found the gain";
    ASSERT_TRUE(pumpUntil([&] { return ! (bool) pageScriptResult(view, bridgeCallScript("plugins.getScanStatus"))["scanning"]; }, 60000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=scanned-list]').textContent.includes('TestGain')", 30000))
        << "the manager lists what the scan found";
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-manager-close]').click()");

    ASSERT_TRUE(addFromBrowser(view, "TestGain", "TestGain")) << "TestGain is in the browser";
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=insert-slot]').length===1", 30000)) << "the gain is in the rack";
    ASSERT_TRUE(addFromBrowser(view, "EQ", "EQ")) << "EQ is in the browser";
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=insert-slot]').length===2", 30000)) << "the EQ is in the rack";
    const auto inserts = insertsOf(view);
    const auto eq = insertOfType(inserts, "EQ");
    const auto gain = inserts[0]["id"] == eq["id"] ? inserts[1] : inserts[0];
    ASSERT_TRUE(gain.isObject() && eq.isObject()) << juce::JSON::toString(inserts);
    ASSERT_TRUE((bool) gain["isExternal"]) << juce::JSON::toString(gain);
    const auto gainId = gain["id"].toString();
    const auto eqId = eq["id"].toString();

    // Both windows' pages report ready.
    auto* eqWindow = openInsertWindow(*window, view, eqId);
    ASSERT_NE(eqWindow, nullptr) << "the EQ's page reported ready";
    auto* gainWindow = openInsertWindow(*window, view, gainId);
    ASSERT_NE(gainWindow, nullptr) << "the gain's chrome reported ready";
    ASSERT_TRUE(pumpUntil([&] { return gainWindow->lastStatus.isNotEmpty() && gainWindow->lastStatus != "loading"; }, 30000));
    EXPECT_NE(gainWindow->lastStatus, "error") << gainWindow->lastMessage;
    EXPECT_NE(gainWindow->lastStatus, "editorCrashed");

    // "-6" typed on the gain's parameter page: -60..+12 dB, so -6 dB is 0.75 of the range.
    ASSERT_NE(gainWindow->getContent(), nullptr);
    auto& gainPage = *gainWindow->getContent()->webView;
    evaluateAndWait(gainPage, "document.querySelector('[data-testid=chrome-parameters]').click()");
    // The plug-in's one parameter; its id is the host's, whatever the format makes of it.
    const juce::String entry = "document.querySelector('[data-testid=schema-row] [data-testid=schema-entry]')";
    ASSERT_TRUE(pageSays(gainPage, "!!" + entry, 30000)) << "the parameter page lists the gain";
    const auto paramName = pageScriptResult(gainPage, "return [document.querySelector('[data-testid=schema-row]').dataset.paramId];")[0].toString();
    ASSERT_TRUE(paramName.isNotEmpty());
    const juce::Identifier paramId(paramName);
    evaluateAndWait(gainPage, "{const e=" + entry + ";e.value='-6';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    double typed = -1.0;
    EXPECT_TRUE(pumpUntil([&] {
        typed = (double) pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + gainId + "'}"))["parameters"][paramId];
        return std::abs(typed - 0.75) < 0.01;
    }, 30000)) << "the engine holds " << typed << " for " << paramId.toString();

    // The gain's window closed from its strip, so that the EQ's is seen whole in its picture.
    evaluateAndWait(gainPage, "document.querySelector('[data-testid=chrome-close]').click()");
    ASSERT_TRUE(pumpUntil([&] {
        auto* w = window->getInsertManager().getEditorWindow(gainId);
        return w == nullptr || ! w->isVisible();
    }, 30000)) << "the gain's window closed";

    // A value of the EQ set from its own page.
    auto& eqPage = *eqWindow->getContent()->webView;
    const juce::String eqEntry = "document.querySelector('[data-param-id=\"band3Gain\"] [data-testid=param-entry]')";
    ASSERT_TRUE(pageSays(eqPage, "!!" + eqEntry, 30000));
    evaluateAndWait(eqPage, "{const e=" + eqEntry + ";e.value='4.5';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    EXPECT_TRUE(pumpUntil([&] {
        return std::abs((double) pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + eqId + "'}"))["parameters"]["band3Gain"] - 4.5) < 1e-6;
    }, 30000)) << "the EQ's band gain reached the engine";

    // The EQ's change is one step of the main page's history, undone and redone through the engine.
    const auto key = [&](const juce::String& k, bool ctrl) {
        evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'" + k + "',ctrlKey:" + (ctrl ? "true" : "false") + ",bubbles:true}))");
    };
    const auto eqValue = [&](const char* id) { return (double) pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + eqId + "'}"))["parameters"][id]; };
    const auto band3Gain = [&] { return eqValue("band3Gain"); };
    const auto undoLabelIs = [&](const juce::String& label) { return pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='" + label + "'", 30000); };
    // The gain's typed value is a step of its own: wait for the EQ's to be the
    // newest. The label names the band as the EQ's window does.
    ASSERT_TRUE(undoLabelIs("Change Band 4 Gain of EQ")) << "the gesture reached the main page";
    key("z", true);
    EXPECT_TRUE(pumpUntil([&] { return band3Gain() == 0.0; }, 30000)) << "Ctrl+Z put the band back";
    key("y", true);
    EXPECT_TRUE(pumpUntil([&] { return band3Gain() == 4.5; }, 30000)) << "Ctrl+Y set it again";

    // Band 3's handle dragged on the curve from 500 Hz at 0 dB to 700 Hz at
    // -6 dB moves two values, and is one step: one Ctrl+Z puts both back.
    evaluateAndWait(eqPage, "document.querySelector('[data-testid=face-tab-curve]').click()");
    evaluateAndWait(eqPage, dragEqHandle(3, 500, 0, 700, -6));
    double draggedFreq = 0, draggedGain = 0;
    EXPECT_TRUE(pumpUntil([&] {
        draggedFreq = eqValue("band2Freq");
        draggedGain = eqValue("band2Gain");
        return std::abs(draggedFreq / 700.0 - 1.0) < 0.03 && std::abs(draggedGain + 6.0) < 0.3;
    }, 30000)) << "the engine holds " << draggedFreq << " Hz, " << draggedGain << " dB";
    ASSERT_TRUE(undoLabelIs("Change Band 3 Frequency and Gain of EQ")) << "the drag reached the main page as one step";
    photograph(*eqWindow, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-eq-drag.png"));
    key("z", true);
    EXPECT_TRUE(pumpUntil([&] { return eqValue("band2Freq") == 500.0 && eqValue("band2Gain") == 0.0; }, 30000))
        << "one Ctrl+Z left " << eqValue("band2Freq") << " Hz, " << eqValue("band2Gain") << " dB";
    EXPECT_TRUE(undoLabelIs("Change Band 4 Gain of EQ")) << "the step before the drag is next";
    EXPECT_EQ(band3Gain(), 4.5);
    key("y", true);
    EXPECT_TRUE(pumpUntil([&] { return eqValue("band2Freq") == draggedFreq && eqValue("band2Gain") == draggedGain; }, 30000))
        << "one Ctrl+Y left " << eqValue("band2Freq") << " Hz, " << eqValue("band2Gain") << " dB";
    const auto savedInserts = insertsOf(view);

    // Saved from the page: the gain's state goes into a file beside the session.
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Inserts test';document.querySelector('[data-testid=dialog-ok]').click()");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('/Inserts test/Inserts test.tvs')", 30000)) << "saved";
    const juce::File sessionFile(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString());
    const auto document = juce::JSON::parse(sessionFile);
    juce::var savedGain;
    if (auto* entries = document["inserts"].getArray())
        for (auto& e : *entries)
            if (e["id"].toString() == gainId)
                savedGain = e;
    ASSERT_TRUE(savedGain.isObject()) << sessionFile.loadFileAsString().substring(0, 2000);
    const auto reference = savedGain["externalStateRef"];
    ASSERT_TRUE(reference.isObject()) << juce::JSON::toString(savedGain);
    EXPECT_TRUE(sessionFile.getParentDirectory().getChildFile(reference["path"].toString()).existsAsFile());

    // A new session, then the saved one from Open Recent.
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000)) << "a new, empty session";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true"));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 2; }, 60000)) << "both inserts came back";
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=insert-slot]').length===2", 30000));

    const auto reopened = insertsOf(view);
    const auto gainAgain = insertOfType(reopened, gain["pluginType"].toString());
    const auto eqAgain = insertOfType(reopened, "EQ");
    EXPECT_EQ(gainAgain["id"].toString(), gainId);
    EXPECT_EQ(eqAgain["id"].toString(), eqId);
    EXPECT_FALSE(gainAgain.hasProperty("unavailable")) << juce::JSON::toString(gainAgain);
    EXPECT_NEAR((double) gainAgain["parameters"][paramId], 0.75, 0.01) << juce::JSON::toString(gainAgain);
    // Values come back through the engine's own setter, which holds each on
    // its step: a default between steps (a Q of 0.707 with steps of 0.01)
    // returns as its nearest step.
    const auto eqSaved = insertOfType(savedInserts, "EQ")["parameters"];
    ASSERT_NE(eqSaved.getDynamicObject(), nullptr);
    for (auto& [name, value] : eqSaved.getDynamicObject()->getProperties())
        EXPECT_NEAR((double) eqAgain["parameters"][name], (double) value, 0.0051) << name.toString();
    EXPECT_EQ((double) eqAgain["parameters"]["band3Gain"], 4.5);
    EXPECT_EQ((int) gainAgain["slotIndex"], (int) gain["slotIndex"]);
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";

    // Deleted from the rack and undone: each comes back with its id, slot and
    // values, the gain from the state file written at the delete.
    for (const auto& [id, check] : { std::pair<juce::String, std::function<bool(const juce::var&)>> {
                                         eqId, [](const juce::var& i) { return (double) i["parameters"]["band3Gain"] == 4.5; } },
                                     std::pair<juce::String, std::function<bool(const juce::var&)>> {
                                         gainId, [&](const juce::var& i) { return std::abs((double) i["parameters"][paramId] - 0.75) < 0.01; } } })
    {
        const auto before = pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + id + "'}"));
        evaluateAndWait(view, "document.querySelector('[data-testid=insert-slot][data-insert-id=\"" + id + "\"] [data-testid=insert-delete]').click()");
        ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=insert-delete-confirm]')"));
        evaluateAndWait(view, "document.querySelector('[data-testid=insert-delete-confirm]').click()");
        ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000)) << "deleted " << id;
        key("z", true);
        juce::var back;
        EXPECT_TRUE(pumpUntil([&] {
            back = pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + id + "'}"));
            return back.isObject() && check(back);
        }, 30000)) << "undone: " << juce::JSON::toString(back);
        EXPECT_EQ((int) back["slotIndex"], (int) before["slotIndex"]);
        EXPECT_FALSE(back.hasProperty("unavailable"));
    }
    EXPECT_FALSE(pageSays(view, "document.querySelectorAll('[data-testid=notice].error').length>0", 200)) << "the page showed no error";

    // The same session where the gain is not installed: it returns greyed, as a placeholder with its reason.
    auto missing = juce::JSON::parse(sessionFile);
    if (auto* entries = missing["inserts"].getArray())
        for (auto& e : *entries)
            if (e["id"].toString() == gainId)
                for (auto* key : { "pluginType", "pluginId", "pluginPath", "pluginUniqueId" })
                {
                    e.getDynamicObject()->setProperty(key, "VST3-NotInstalled-0000");
                    e["keepWhenUnavailable"].getDynamicObject()->setProperty(key, "VST3-NotInstalled-0000");
                }
    ASSERT_TRUE(sessionFile.replaceWithText(juce::JSON::toString(missing)));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=new-confirm]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=new-confirm]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 0; }, 30000));
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=hydration]').hidden===true"));
    evaluateAndWait(view, "document.querySelector('[data-testid=open-recent]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=recent-item]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=recent-item]').click()");
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 2; }, 60000)) << "both inserts came back";
    const auto placeholder = insertOfType(insertsOf(view), "VST3-NotInstalled-0000");
    EXPECT_TRUE(placeholder["unavailable"].isObject()) << juce::JSON::toString(placeholder);
    EXPECT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=insert-slot][data-insert-id=\"" + gainId + "\"].unavailable')", 30000))
        << "the placeholder is greyed in the rack";
    window.reset();
    scanWorkerOverrideForTests() = {};
}

// A bypass switched in a plug-in's window is the newest step of the main
// page's history, as the rack's switch is: Ctrl+Z switches the plug-in on
// again (heard in a bounce), not the value typed before it.
TEST(InsertsInApplication, ABypassSwitchedInThePluginWindowIsUndoneFirst)
{
    TempFolder folder;
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(trackWithToneRegion(view, folder.file(), 48000.0, 24).isNotEmpty());
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    ASSERT_TRUE(addFromBrowser(view, "Utility", "Utility")) << "the Utility is in the browser";
    ASSERT_TRUE(pumpUntil([&] { return insertsOf(view).size() == 1; }, 30000));
    evaluateAndWait(view, "document.querySelector('[data-testid=plugin-browser-close]').click()");
    const auto id = insertsOf(view)[0]["id"].toString();
    const auto engineInsert = [&] { return pageScriptResult(view, bridgeCallScript("inserts.getById", "{insertId:'" + id + "'}")); };
    // The peak of the bounced tone, in dB.
    const auto bouncedPeakDb = [&] {
        const auto bounced = pageScriptResult(view, bridgeCallScript("bounce.mix", "{startTicks:0,endTicks:1920,sampleRate:48000,bitDepth:32,tailSeconds:0}"), 120000);
        int channels = 0;
        float peak = 0.0f;
        for (auto v : samplesOf(juce::File(bounced["filePath"].toString()), channels))
            peak = std::max(peak, std::abs(v));
        return 20.0 * std::log10(peak + 1e-12);
    };

    auto* utility = openInsertWindow(*window, view, id);
    ASSERT_NE(utility, nullptr) << "the Utility's page reported ready";
    auto& page = *utility->getContent()->webView;
    const juce::String entry = "document.querySelector('[data-param-id=\"gain\"] [data-testid=param-entry]')";
    ASSERT_TRUE(pageSays(page, "!!" + entry, 30000));
    evaluateAndWait(page, "{const e=" + entry + ";e.value='12';e.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));}");
    ASSERT_TRUE(pumpUntil([&] { return (double) engineInsert()["parameters"]["gain"] == 12.0; }, 30000));
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Change Gain of Utility'", 30000));
    const auto boosted = bouncedPeakDb();

    evaluateAndWait(page, "document.querySelector('[data-testid=window-bypass]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (bool) engineInsert()["bypassed"]; }, 30000)) << "the window's switch bypassed the Utility";
    EXPECT_TRUE(pageSays(view, "window.__tarnvelleRegions.nextUndoLabel()==='Bypass Utility'", 30000))
        << evaluateAndWait(view, "window.__tarnvelleRegions.nextUndoLabel()")->toString();
    EXPECT_NEAR(bouncedPeakDb(), boosted - 12.0, 0.1) << "bypassed, the tone plays as it is";

    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'z',ctrlKey:true,bubbles:true}))");
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) engineInsert()["bypassed"]; }, 30000)) << "Ctrl+Z switched the Utility on again";
    EXPECT_EQ((double) engineInsert()["parameters"]["gain"], 12.0) << "the typed gain stays";
    EXPECT_TRUE(pageSays(page, "document.querySelector('[data-testid=window-bypass]').getAttribute('aria-checked')==='false'", 30000));
    EXPECT_NEAR(bouncedPeakDb(), boosted, 0.1);
    evaluateAndWait(view, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'y',ctrlKey:true,bubbles:true}))");
    EXPECT_TRUE(pumpUntil([&] { return (bool) engineInsert()["bypassed"]; }, 30000)) << "Ctrl+Y bypassed it again";
    window.reset();
}

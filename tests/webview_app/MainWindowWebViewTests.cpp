// The main window's web view end to end: the embedded page talks to the
// bridge, pushes and file drops reach it, and a dead host is recovered.
#include "app/window/MainWindow.h"

#include "app/webview/ResourceProvider.h"

#include "platform/webview/WebViewHostConnection.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct MainWindowFixture : ::testing::Test
{
    void SetUp() override
    {
        useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        window->loadFrontend();
        ASSERT_TRUE(pageSays(window->getMainWebView(), "document.getElementById('status').textContent==='Connected.'"));
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        window.reset();
    }

    std::unique_ptr<MainWindow> window;
};
} // namespace

TEST_F(MainWindowFixture, TheEmbeddedPageGetsBridgeRepliesAndPushes)
{
    auto& view = window->getMainWebView();
    evaluateAndWait(view, "tarnvelle.call('no.such.method',{}).then(function(r){window.__reply=r;});");
    ASSERT_TRUE(pageSays(view, "window.__reply!==undefined"));
    EXPECT_TRUE(evaluateAndWait(view, "JSON.stringify(window.__reply)")->toString().isNotEmpty());

    window->pushToJS("testEvent", juce::var("hello"));
    ASSERT_TRUE(pageSays(view, "tarnvelle.receivedEvents.indexOf('testEvent')>=0"));
}

TEST_F(MainWindowFixture, DroppedFilesReachThePageAndMidiBecomesReadable)
{
    TempFolder folder;
    const auto wav = folder.write("A.WAV", "RIFF");
    const auto midi = folder.write("B.MIDI", "MThd");
    folder.write("notes.txt", "x");

    auto& view = window->getMainWebView();
    view.simulateFileDrop({ juce::URL(wav).toString(false), juce::URL(midi).toString(false),
                            juce::URL(folder / "notes.txt").toString(false) },
                          30, 40);
    ASSERT_TRUE(pageSays(view, "document.getElementById('events').textContent.indexOf('Dropped: A.WAV, B.MIDI')>=0"));

    const auto path = "/tarnvelle/selected-midi/" + juce::URL::addEscapeChars(midi.getFullPathName(), false);
    ASSERT_TRUE(window->getResource(path).has_value());
    EXPECT_FALSE(window->getResource("/tarnvelle/selected-midi/" + juce::URL::addEscapeChars(wav.getFullPathName(), false)).has_value());
}

TEST_F(MainWindowFixture, AKilledHostReloadsThePageAndShowsTheRestartedNotice)
{
    webview::HostConnection::instance().killHostForTesting();
    ASSERT_TRUE(pumpUntil([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }, 30000));
    auto* box = dynamic_cast<juce::AlertWindow*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getName(), "Tarnvelle's interface was restarted");
    EXPECT_TRUE(pageSays(window->getMainWebView(), "document.getElementById('status').textContent==='Connected.'"));
}

namespace
{
juce::AlertWindow* currentBox()
{
    auto* manager = juce::ModalComponentManager::getInstance();
    return manager->getNumModalComponents() > 0 ? dynamic_cast<juce::AlertWindow*>(manager->getModalComponent(0)) : nullptr;
}

bool boxTitled(const juce::String& title, int timeoutMs = 30000)
{
    return pumpUntil([&] { auto* box = currentBox(); return box != nullptr && box->getName() == title; }, timeoutMs);
}
} // namespace

TEST_F(MainWindowFixture, TheFourthDeathInTwoMinutesAsksAndReloadStartsOver)
{
    auto& view = window->getMainWebView();
    for (int death = 1; death <= 3; ++death)
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpUntil([] { return currentBox() == nullptr; }, 2000);
        view.terminateWebProcess();
        ASSERT_TRUE(boxTitled("Tarnvelle's interface was restarted")) << "death " << death;
        ASSERT_TRUE(pageSays(view, "document.getElementById('status').textContent==='Connected.'"));
    }

    view.terminateWebProcess();
    ASSERT_TRUE(boxTitled("Tarnvelle's interface keeps stopping"));

    // "Reload": the page comes back with the notice, and the count starts over.
    juce::TextButton* reload = nullptr;
    for (auto* child : currentBox()->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child); button != nullptr && button->getButtonText() == "Reload")
            reload = button;
    ASSERT_NE(reload, nullptr);
    reload->triggerClick();
    ASSERT_TRUE(boxTitled("Tarnvelle's interface was restarted"));
    ASSERT_TRUE(pageSays(view, "document.getElementById('status').textContent==='Connected.'"));

    // The next death reloads on its own again: a new restarted notice replaces the old one.
    juce::Component::SafePointer<juce::AlertWindow> previous(currentBox());
    view.terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return previous == nullptr && currentBox() != nullptr; }, 30000));
    EXPECT_EQ(currentBox()->getName(), "Tarnvelle's interface was restarted");
}

// A page's request that is being served while the window goes is either
// served in full before any of its parts go or turned away: the web views'
// resource thread used to read the snapshot store after it was destroyed.
TEST_F(MainWindowFixture, AResourceServedWhileTheWindowGoesFindsItsPartsAlive)
{
    const auto snapshot = window->storeBridgeSnapshotJson("{\"kept\":true}")["resourcePath"].toString();
    const auto catalog = "/" + window->getResourceProvider().storePluginCatalog("[]");
    ASSERT_TRUE(window->getResource(catalog).has_value());

    // The snapshot's lookup holds the resource thread until the window has
    // turned later calls away (the gate shut), or until its parts went (the
    // content component goes just before the main view).
    std::atomic<bool> entered { false }, partsAliveAtLookup { false };
    auto* w = window.get();
    w->getResourceProvider().setSnapshotLookup([w, catalog, &entered, &partsAliveAtLookup](const juce::String& path) {
        entered = true;
        while (w->getContentComponent() != nullptr && w->getResource(catalog).has_value())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        partsAliveAtLookup = w->getContentComponent() != nullptr;
        return w->findBridgeSnapshot(path);
    });
    evaluateAndWait(window->getMainWebView(), "fetch('" + webview::WebView::getResourceProviderRoot() + snapshot + "');");
    ASSERT_TRUE(pumpUntil([&] { return entered.load(); }, 30000)) << "the page's request reached the lookup";

    window.reset();
    EXPECT_TRUE(partsAliveAtLookup.load());
}
